/*
 * Builds the native menu bar from the menu model and carries out its stock entries. `apply` reads
 * the page's request, stores its language and calls `install`, which builds a whole new bar and
 * swaps it for the old one. Items get toolkit ids that are kept in two mirrored maps across
 * rebuilds, so a chosen id can be turned into the model's id and back. Stock entries use the
 * toolkit's own fixed ids instead, which `run_predefined_entry` acts on.
 */
#include "app/menu_bar.hpp"

#include <utility>

#include <fmt/format.h>
#include <wx/menu.h>

#include "app/about_box.hpp"
#include "app/desktop.hpp"
#include "commands/context.hpp"

namespace tavik::app {

namespace {

// The toolkit's id of a predefined entry (its action: run_predefined_entry) and its
// shortcut.
std::pair<int, std::string_view> stock_item(StockEntry entry) {
    // Has no default case, so a compiler can warn when a new entry is missing here. Such an entry
    // also needs its action in `run_predefined_entry`.
    switch (entry) {
        case StockEntry::quit: return {wxID_EXIT, "Ctrl+Q"};
        case StockEntry::undo: return {wxID_UNDO, "Ctrl+Z"};
        case StockEntry::redo: return {wxID_REDO, "Ctrl+Shift+Z"};
        case StockEntry::cut: return {wxID_CUT, "Ctrl+X"};
        case StockEntry::copy: return {wxID_COPY, "Ctrl+C"};
        case StockEntry::paste: return {wxID_PASTE, "Ctrl+V"};
        case StockEntry::select_all: return {wxID_SELECTALL, "Ctrl+A"};
        case StockEntry::minimize: return {wxID_ICONIZE_FRAME, ""};
        case StockEntry::maximize: return {wxID_MAXIMIZE_FRAME, ""};
        case StockEntry::close_window: return {wxID_CLOSE, "Ctrl+W"};
        case StockEntry::about: return {wxID_ABOUT, ""};
    }
    return {wxID_ANY, ""};
}

}  // namespace

void MenuBar::install(wxFrame& frame, const MenuLabels& labels) {
    const auto model = menu_model(labels);
    // Has the same shape as `model`, so the indices `s` and `i` below pick the English counterpart
    // of each text.
    const auto fallback_model = menu_model(default_menu_labels());
    // Each entry's text in the page's language and in English, for its mnemonic.
    const auto text_of = [&](const MenuEntry& e) {
        return e.kind == EntryKind::stock ? std::string(predefined_label(e.stock, lang_)) : e.text;
    };
    const auto english_of = [&](const MenuEntry& e) {
        return e.kind == EntryKind::stock ? std::string(predefined_label(e.stock, "en")) : e.text;
    };
    std::vector<std::string> titles, english_titles;
    for (std::size_t s = 0; s < model.size(); ++s) {
        titles.push_back(model[s].title);
        english_titles.push_back(fallback_model[s].title);
    }
    // Titles and the entries of each menu are lettered separately: a letter may recur in different
    // menus but not within one list.
    const auto title_labels = mnemonic_labels(titles, english_titles);
    auto* bar = new wxMenuBar();
    for (std::size_t s = 0; s < model.size(); ++s) {
        std::vector<std::string> texts, english;
        for (std::size_t i = 0; i < model[s].entries.size(); ++i) {
            if (model[s].entries[i].kind == EntryKind::separator) continue;
            texts.push_back(text_of(model[s].entries[i]));
            english.push_back(english_of(fallback_model[s].entries[i]));
        }
        const auto entry_labels = mnemonic_labels(texts, english);
        // Counts labels, not entries, since separators have none: in the File menu "export-report"
        // is entry 3 but label 2. Each case that shows a text has to advance it.
        std::size_t next = 0;
        auto* menu = new wxMenu();
        for (std::size_t i = 0; i < model[s].entries.size(); ++i) {
            const auto& e = model[s].entries[i];
            switch (e.kind) {
                case EntryKind::separator: menu->AppendSeparator(); break;
                case EntryKind::item: {
                    // An item keeps the id from an earlier install, so handlers bound to it still
                    // work after a change of language.
                    auto [it, added] = item_ids_.try_emplace(e.id, 0);
                    if (added) {
                        it->second = wxWindow::NewControlId();
                        item_names_[it->second] = e.id;
                    }
                    wxString label = from_utf8(entry_labels[next++]);
                    // The toolkit takes what follows the tab as the shortcut. It is converted
                    // here, while the stock shortcuts are already in the toolkit's form.
                    if (!e.accelerator.empty()) label += "\t" + from_utf8(toolkit_accelerator(e.accelerator));
                    menu->Append(it->second, label);
                    break;
                }
                case EntryKind::stock: {
                    const auto [id, accelerator] = stock_item(e.stock);
                    wxString label = from_utf8(entry_labels[next++]);
                    if (!accelerator.empty()) label += "\t" + from_utf8(accelerator);
                    menu->Append(id, label);
                    break;
                }
            }
        }
        bar->Append(menu, from_utf8(title_labels[s]));
    }
    // Fetched before the swap, after which the frame would return the new bar. The frame does not
    // delete a bar it has replaced, so that is done here; on the first install it is null, which
    // `delete` accepts.
    wxMenuBar* old = frame.GetMenuBar();
    frame.SetMenuBar(bar);
    delete old;
}

std::expected<void, std::string> MenuBar::apply(wxFrame& frame, const nlohmann::json& args) {
    // Arguments that are not an object are reported like an object without "labels".
    const auto labels = args.is_object() ? args.find("labels") : args.end();
    if (labels == args.end()) {
        return std::unexpected(invalid_args_text("labels", "apply_menu", missing_key_text("apply_menu", "labels")));
    }
    auto read = deserialize_menu_labels(*labels);
    if (!read) return std::unexpected(invalid_args_text("labels", "apply_menu", read.error()));
    // Set after the labels have been accepted, so a refused request changes nothing, and before
    // `install`, which reads it. A missing or non-text "lang" keeps the earlier language.
    if (auto lang = args.find("lang"); lang != args.end() && lang->is_string()) lang_ = lang->get<std::string>();
    install(frame, *read);
    return {};
}

// Null for an id that belongs to no item, such as a stock entry's. The pointer refers to the text
// inside the map.
const std::string* MenuBar::item_of(int toolkit_id) const {
    const auto it = item_names_.find(toolkit_id);
    return it != item_names_.end() ? &it->second : nullptr;
}

// Empty until an install has given the item its id.
std::optional<int> MenuBar::toolkit_id_of(std::string_view item) const {
    const auto it = item_ids_.find(item);
    return it != item_ids_.end() ? std::optional<int>(it->second) : std::nullopt;
}

// Editing goes to `view` and window actions to `main`, except for closing. The result tells
// whether the id was a stock one; false means nothing was done.
bool run_predefined_entry(int toolkit_id, wxFrame& main, wxWebView& view, std::string_view app_name,
                          std::string_view version, std::string_view lang) {
    switch (toolkit_id) {
        case wxID_EXIT: main.Close(); return true;
        case wxID_UNDO: view.Undo(); return true;
        case wxID_REDO: view.Redo(); return true;
        case wxID_CUT: view.Cut(); return true;
        case wxID_COPY: view.Copy(); return true;
        case wxID_PASTE: view.Paste(); return true;
        case wxID_SELECTALL: view.SelectAll(); return true;
        case wxID_ICONIZE_FRAME: main.Iconize(); return true;
        // One entry for both directions: a maximized window is restored.
        case wxID_MAXIMIZE_FRAME: main.Maximize(!main.IsMaximized()); return true;
        case wxID_CLOSE:
            // Closes the top-level window in use, which need not be the main one; without an
            // active window the main one is closed.
            if (auto* active = wxGetActiveWindow(); active != nullptr && wxGetTopLevelParent(active) != nullptr) {
                wxGetTopLevelParent(active)->Close();
            } else {
                main.Close();
            }
            return true;
        case wxID_ABOUT: {
            const AboutTexts words = about_texts(lang);
            // A named variable, so its text outlives the call that shows it.
            const std::string version_line = fmt::format("{} {}", words.version, version);
            show_about_box(main, {predefined_label(StockEntry::about, lang), app_name, version_line, words.close});
            return true;
        }
        default: return false;
    }
}

}  // namespace tavik::app
