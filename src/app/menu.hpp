#pragma once
// The native menu bar as plain data: its fifteen texts (`MenuLabels`), their English
// defaults, the reader of the texts the page sends with `apply_menu`, and the fixed
// structure (items, ids, order, separators, shortcuts) that the window turns into widgets.
// Nothing here needs a display.
#include <array>
#include <span>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::app {

struct MenuLabels {
    std::string settings;
    std::string check_updates;
    std::string file;
    std::string open_file;
    std::string open_folder;
    std::string export_report;
    std::string edit;
    std::string view;
    std::string home;
    std::string toggle_theme;
    std::string window;
    std::string help;
    std::string manual;
    std::string tutorial;
    std::string report_problem;
    bool operator==(const MenuLabels&) const = default;
};

// The field names in declaration order, which is also the order of the array form.
inline constexpr std::array<std::string_view, 15> kMenuLabelFields = {
    "settings", "check_updates", "file",   "open_file", "open_folder", "export_report", "edit",          "view",
    "home",     "toggle_theme",  "window", "help",      "manual",      "tutorial",      "report_problem"};

MenuLabels default_menu_labels();

// Reads the `labels` argument: an object with the fifteen fields (other keys skipped) or an
// array of fifteen strings in field order. Errors: "invalid type: {found}, expected a
// string", "missing field `{name}`", "invalid length {n}, expected {…}", "invalid type:
// {found}, expected struct MenuLabels".
std::expected<MenuLabels, std::string> deserialize_menu_labels(const nlohmann::json& value);

// ---- structure ---------------------------------------------------------------------------

// Entries whose text and action belong to the menu facility itself.
enum class StockEntry { quit, undo, redo, cut, copy, paste, select_all, minimize, maximize, close_window, about };

enum class EntryKind { item, separator, stock };

struct MenuEntry {
    EntryKind kind = EntryKind::item;
    std::string id;           // item: the id the "menu" event carries
    std::string text;         // item: the label as given
    std::string accelerator;  // item: "CmdOrCtrl+O", or empty
    StockEntry stock = StockEntry::quit;
};

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

// File, Edit, View, Window, Help with their entries in order.
std::vector<Submenu> menu_model(const MenuLabels& labels);

// The text of a predefined entry in the page's language ("en", "de", "fr", "es", "ja",
// "ko", "zh-Hant", "zh-Hans"); English for any other code. The toolkit's own catalogues
// follow the system's locale, not the language chosen in the page, so the menu carries
// these few texts itself.
std::string_view predefined_label(StockEntry entry, std::string_view lang);

// The About box's own words in the page's language: "Version" before the number, and its
// button, since the toolkit's About box speaks the system's language.
struct AboutTexts {
    std::string_view version;
    std::string_view close;
};
AboutTexts about_texts(std::string_view lang);

// A label as the widget toolkit should get it: "&" doubled (it would otherwise mark a
// mnemonic and vanish), and an empty text replaced by `fallback` so that the entry stays
// visible and can be chosen.
std::string toolkit_label(std::string_view text, std::string_view fallback);

// "CmdOrCtrl+Shift+O" in the toolkit's own accelerator syntax ("Ctrl+Shift+O").
std::string toolkit_accelerator(std::string_view accelerator);

// The toolkit labels of one menu's entries (or of the bar's titles), each with a mnemonic
// that no other label of the list takes: "&" before the first free letter of the text that
// starts a word, else before its first free letter ("&Fichier", "Open &Folder…"); a text
// without a free Latin letter (Chinese, Japanese, Korean) takes the first free letter of its
// English text in brackets, before a closing "…" ("ファイル(&F)", "ファイルを開く(&O)…"), as
// those desktops show it. An empty text stands for its English one; "&" typed in a text is
// shown as typed.
std::vector<std::string> mnemonic_labels(std::span<const std::string> texts, std::span<const std::string> english);

}  // namespace tavik::app
