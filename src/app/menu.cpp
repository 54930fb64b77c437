/*
 * Holds the menu's content and the rules for its texts, without touching a widget. The page's
 * labels are read into `MenuLabels`, which `menu_model` places in a fixed structure; stock entries
 * carry just their kind there, and `predefined_label` supplies their text by language.
 * `mnemonic_labels` and `toolkit_accelerator` then turn texts and shortcuts into the toolkit's
 * syntax. No state is kept between calls, but several tables are matched by position, so their
 * orders have to change together.
 */
#include "app/menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json_fields.hpp"

namespace tavik::app {

namespace {

// Gives the member at position `i`, in the order of `kMenuLabelFields`: 3 is `open_file` in both.
// Swapping two entries in one list alone would put texts under the wrong labels without any error.
// `i` must be below 15, and the pointer lasts as long as `l`.
std::string* field(MenuLabels& l, std::size_t i) {
    std::array<std::string*, 15> fields = {&l.settings,  &l.check_updates, &l.file,         &l.open_file,
                                           &l.open_folder, &l.export_report, &l.edit,       &l.view,
                                           &l.home,      &l.toggle_theme,  &l.window,       &l.help,
                                           &l.manual,    &l.tutorial,      &l.report_problem};
    return fields[i];
}

}  // namespace

// Besides being the default texts, these are the English source from which `MenuBar::install`
// takes letters for labels that have none of their own. A member left out here would be an empty
// text, not a compile error.
MenuLabels default_menu_labels() {
    return MenuLabels{
        .settings = "Settings\u2026",
        .check_updates = "Check for Updates\u2026",
        .file = "File",
        .open_file = "Open File\u2026",
        .open_folder = "Open Folder\u2026",
        .export_report = "Export Report\u2026",
        .edit = "Edit",
        .view = "View",
        .home = "Go to Start",
        .toggle_theme = "Toggle Light / Dark",
        .window = "Window",
        .help = "Help",
        .manual = "TAVIK QC Manual",
        .tutorial = "Interactive Tutorial",
        .report_problem = "Report a Problem\u2026",
    };
}

// Each field description points at its member of `out`, so the reader fills the record in place.
// After an error `out` may be partly filled, and it is dropped in favour of the error.
std::expected<MenuLabels, std::string> deserialize_menu_labels(const nlohmann::json& value) {
    MenuLabels out;
    std::array<json::ValueField, kMenuLabelFields.size()> fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
        fields[i] = {kMenuLabelFields[i], true, json::set(*field(out, i), json::text_value)};
    if (auto r = json::read_value_record(value, fields, fields.size(), "struct MenuLabels"); !r)
        return std::unexpected(r.error());
    return out;
}

// The labels affect texts alone, never the number, order or ids of entries. Two models built from
// different labels therefore match index by index, which `MenuBar::install` relies on to pair a
// text with its English one.
std::vector<Submenu> menu_model(const MenuLabels& l) {
    auto item = [](std::string_view id, const std::string& text, std::string_view accel = {}) {
        // `StockEntry::quit` is a filler in items and separators; look at `kind` before reading
        // `stock`.
        return MenuEntry{EntryKind::item, std::string(id), text, std::string(accel), StockEntry::quit};
    };
    auto sep = [] { return MenuEntry{EntryKind::separator, {}, {}, {}, StockEntry::quit}; };
    auto stock = [](StockEntry s) { return MenuEntry{EntryKind::stock, {}, {}, {}, s}; };
    return {
        {l.file,
         {item("open-file", l.open_file, "CmdOrCtrl+O"), item("open-folder", l.open_folder, "CmdOrCtrl+Shift+O"), sep(),
          item("export-report", l.export_report, "CmdOrCtrl+E"), sep(), item("settings", l.settings, "CmdOrCtrl+,"),
          sep(), stock(StockEntry::quit)}},
        {l.edit,
         {stock(StockEntry::undo), stock(StockEntry::redo), sep(), stock(StockEntry::cut), stock(StockEntry::copy),
          stock(StockEntry::paste), stock(StockEntry::select_all)}},
        {l.view, {item("home", l.home, "CmdOrCtrl+Shift+H"), item("toggle-theme", l.toggle_theme)}},
        {l.window,
         {stock(StockEntry::minimize), stock(StockEntry::maximize), sep(), stock(StockEntry::close_window)}},
        {l.help,
         {item("help-manual", l.manual), item("help-tutorial", l.tutorial), sep(),
          item("check-updates", l.check_updates), item("report-problem", l.report_problem), sep(),
          stock(StockEntry::about)}},
    };
}

// The code is compared whole, so "de-AT" gets English. The views returned point at literals and
// stay valid for the program's whole run.
std::string_view predefined_label(StockEntry entry, std::string_view lang) {
    // One row per language, in the order of StockEntry: quit, undo, redo, cut, copy, paste,
    // select all, minimize, maximize, close window, about.
    struct Row {
        std::string_view lang;
        // The length equals the number of `StockEntry` values. A row with fewer texts would still
        // compile and give empty labels, so a new entry needs a text in every row.
        std::array<std::string_view, 11> texts;
    };
    static constexpr std::array<Row, 8> kRows = {{
        {"en", {"Quit", "Undo", "Redo", "Cut", "Copy", "Paste", "Select All", "Minimize", "Maximize", "Close Window",
                "About TAVIK QC"}},
        {"de", {"Beenden", "R\u00fcckg\u00e4ngig", "Wiederholen", "Ausschneiden", "Kopieren", "Einf\u00fcgen", "Alles ausw\u00e4hlen",
                "Minimieren", "Maximieren", "Fenster schlie\u00dfen", "\u00dcber TAVIK QC"}},
        {"fr", {"Quitter", "Annuler", "R\u00e9tablir", "Couper", "Copier", "Coller", "Tout s\u00e9lectionner",
                "R\u00e9duire", "Agrandir", "Fermer la fen\u00eatre", "\u00c0 propos de TAVIK QC"}},
        {"es", {"Salir", "Deshacer", "Rehacer", "Cortar", "Copiar", "Pegar", "Seleccionar todo", "Minimizar",
                "Maximizar", "Cerrar ventana", "Acerca de TAVIK QC"}},
        {"ja", {"\u7d42\u4e86", "\u5143\u306b\u623b\u3059", "\u3084\u308a\u76f4\u3059", "\u5207\u308a\u53d6\u308a",
                "\u30b3\u30d4\u30fc", "\u8cbc\u308a\u4ed8\u3051", "\u3059\u3079\u3066\u9078\u629e",
                "\u6700\u5c0f\u5316", "\u6700\u5927\u5316", "\u30a6\u30a3\u30f3\u30c9\u30a6\u3092\u9589\u3058\u308b",
                "TAVIK QC \u306b\u3064\u3044\u3066"}},
        {"ko", {"\uc885\ub8cc", "\uc2e4\ud589 \ucde8\uc18c", "\ub2e4\uc2dc \uc2e4\ud589", "\uc798\ub77c\ub0b4\uae30",
                "\ubcf5\uc0ac", "\ubd99\uc5ec\ub123\uae30", "\ubaa8\ub450 \uc120\ud0dd",
                "\ucd5c\uc18c\ud654", "\ucd5c\ub300\ud654", "\ucc3d \ub2eb\uae30",
                "TAVIK QC \uc815\ubcf4"}},
        {"zh-Hant", {"\u7d50\u675f", "\u5fa9\u539f", "\u91cd\u505a", "\u526a\u4e0b", "\u8907\u88fd", "\u8cbc\u4e0a",
                     "\u5168\u9078", "\u6700\u5c0f\u5316", "\u6700\u5927\u5316",
                     "\u95dc\u9589\u8996\u7a97", "\u95dc\u65bc TAVIK QC"}},
        {"zh-Hans", {"\u9000\u51fa", "\u64a4\u9500", "\u91cd\u505a", "\u526a\u5207", "\u590d\u5236", "\u7c98\u8d34",
                     "\u5168\u9009", "\u6700\u5c0f\u5316", "\u6700\u5927\u5316", "\u5173\u95ed\u7a97\u53e3",
                     "\u5173\u4e8e TAVIK QC"}},
    }};
    // The enum value is the column: `copy` is 4, which in the "de" row is "Kopieren".
    const auto index = static_cast<std::size_t>(entry);
    for (const auto& row : kRows)
        if (row.lang == lang) return row.texts[index];
    // The fallback is taken by position, so English has to stay the first row.
    return kRows[0].texts[index];
}

// Same lookup as `predefined_label`: an exact match of the code, else the first row, which must
// remain English.
AboutTexts about_texts(std::string_view lang) {
    static constexpr std::array<std::pair<std::string_view, AboutTexts>, 8> kRows = {{
            {"en", {"Version", "Close"}},
            {"de", {"Version", "Schlie\u00dfen"}},
            {"fr", {"Version", "Fermer"}},
            {"es", {"Versi\u00f3n", "Cerrar"}},
            {"ja", {"\u30d0\u30fc\u30b8\u30e7\u30f3", "\u9589\u3058\u308b"}},
            {"ko", {"\ubc84\uc804", "\ub2eb\uae30"}},
            {"zh-Hant", {"\u7248\u672c", "\u95dc\u9589"}},
            {"zh-Hans", {"\u7248\u672c", "\u5173\u95ed"}},
    }};
    for (const auto& [code, texts] : kRows)
        if (code == lang) return texts;
    return kRows[0].second;
}

// The fallback is put in before the doubling, so an "&" in it is escaped as well: "Q&A" becomes
// "Q&&A". With both texts empty the result is empty.
std::string toolkit_label(std::string_view text, std::string_view fallback) {
    if (text.empty()) text = fallback;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

// Goes through the texts in order, and earlier ones have first choice: "Open File…" takes O, so
// "Open Folder…" passes on to F and becomes "Open &Folder…". The result has one label per text at
// the same position, which the caller counts on.
std::vector<std::string> mnemonic_labels(std::span<const std::string> texts, std::span<const std::string> english) {
    // ASCII letters alone count. The bytes of a multi-byte UTF-8 character are never letters, so
    // an "&" cannot land in the middle of one.
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    // Articles and prepositions are no word a user looks for ("Ouvrir un &dossier…").
    constexpr std::array<std::string_view, 12> kSmallWords = {"un", "une", "le", "la", "les", "de", "des", "du", "el", "al", "of", "the"};
    const auto lower = [](std::string_view w) {
        std::string out(w);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    };
    // The letters given out so far in this list, as capitals, so that "f" and "F" count as the
    // same key.
    std::string taken;
    // The first free letter that starts a word ("Open &Folder…"), a word that starts with
    // another letter giving its next one ("Ü&ber"), past the small words and the words of
    // `skip`; else the first free letter.
    const auto first_free = [&](std::string_view text, std::string_view skip) -> std::size_t {
        const auto free = [&](std::size_t i) { return letter(text[i]) && taken.find(upper(text[i])) == std::string::npos; };
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t space = text.find(' ', start);
            const std::size_t stop = space == std::string_view::npos ? text.size() : space;
            const std::string_view word = text.substr(start, stop - start);
            const std::size_t i = start;
            // Moved on before the `continue` lines below, which would otherwise loop forever.
            // Without a further space this steps past the end and finishes the loop.
            start = stop + 1;
            if (word.empty() || std::ranges::find(kSmallWords, lower(word)) != kSmallWords.end()) continue;
            // A substring search: for "TAVIK QC マニュアル" with the English "TAVIK QC Manual", the
            // first two words are found in the label and passed over, leaving M.
            if (!skip.empty() && skip.find(word) != std::string_view::npos) continue;
            // A word that starts with a letter offers that letter or nothing; its inner letters
            // wait for the last resort below.
            if (letter(word[0])) {
                if (free(i)) return i;
                continue;
            }
            for (std::size_t j = i; j < stop; ++j)
                if (free(j)) return j;
        }
        // Last resort: any free letter, even inside small words or words of `skip`. If none is
        // left, the label has to do without.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (free(i)) return i;
        return std::string_view::npos;
    };
    // Chinese, Japanese and Korean (from U+3000 on, a lead byte of E3 or above): such a label
    // takes its letter in brackets at its end even where it holds a Latin name ("TAVIK QC
    // マニュアル(&M)"), as every other entry of its menu does.
    const auto cjk = [](std::string_view text) {
        // The upper bound leaves out four-byte characters such as emoji. The "…" starts with E2
        // and so does not make a Western label count as one of these. The cast is needed where
        // `char` is signed.
        return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xE3 && static_cast<unsigned char>(c) < 0xF0; });
    };
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (std::size_t n = 0; n < texts.size(); ++n) {
        // A list of English texts shorter than `texts` is allowed; the labels beyond it have no
        // English text to fall back on.
        const std::string_view own = n < english.size() ? std::string_view(english[n]) : std::string_view();
        const std::string_view text = texts[n].empty() ? own : std::string_view(texts[n]);
        const bool bracketed = cjk(text);
        const std::size_t at = bracketed ? std::string_view::npos : first_free(text, {});
        std::string label;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // `at` counts in `text`, not in `label`, which grows with each added "&"; hence the
            // mark is set while copying.
            if (i == at) label += '&';
            label += text[i];
            if (text[i] == '&') label += '&';
        }
        if (at != std::string_view::npos) {
            // A Western text with no free letter also reaches the English branch, there with
            // nothing to skip.
            taken += upper(text[at]);
        } else if (const std::size_t key = first_free(own, bracketed ? text : std::string_view()); key != std::string_view::npos) {
            // Before a closing ellipsis, as "ファイルを開く(&O)…"; the English words the label
            // keeps as they are ("TAVIK QC") give no letter.
            constexpr std::string_view ellipsis = "\u2026";
            // The ellipsis is three bytes long, so its size is subtracted, not one: "開く…" with
            // "Open" becomes "開く(&O)…".
            const std::size_t end = label.ends_with(ellipsis) ? label.size() - ellipsis.size() : label.size();
            label.insert(end, fmt::format("(&{})", upper(own[key])));
            taken += upper(own[key]);
        }
        // Added even when no letter was found, so the positions still match those of `texts`.
        out.push_back(std::move(label));
    }
    return out;
}

// Replaces the prefix alone: "CmdOrCtrl+," becomes "Ctrl+,". Other text, the empty one included,
// comes back unchanged.
std::string toolkit_accelerator(std::string_view accelerator) {
    constexpr std::string_view cmd = "CmdOrCtrl";
    if (accelerator.starts_with(cmd)) return "Ctrl" + std::string(accelerator.substr(cmd.size()));
    return std::string(accelerator);
}

}  // namespace tavik::app
