#include "app/menu.hpp"

#include "core/json_fields.hpp"

namespace tavik::app {

namespace {

std::string* field(MenuLabels& l, std::size_t i) {
    std::array<std::string*, 15> fields = {&l.settings,  &l.check_updates, &l.file,         &l.open_file,
                                           &l.open_folder, &l.export_report, &l.edit,       &l.view,
                                           &l.home,      &l.toggle_theme,  &l.window,       &l.help,
                                           &l.manual,    &l.tutorial,      &l.report_problem};
    return fields[i];
}

}  // namespace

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

std::expected<MenuLabels, std::string> deserialize_menu_labels(const nlohmann::json& value) {
    MenuLabels out;
    std::array<json::ValueField, kMenuLabelFields.size()> fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
        fields[i] = {kMenuLabelFields[i], true, json::set(*field(out, i), json::text_value)};
    if (auto r = json::read_value_record(value, fields, fields.size(), "struct MenuLabels"); !r)
        return std::unexpected(r.error());
    return out;
}

std::vector<Submenu> menu_model(const MenuLabels& l) {
    auto item = [](std::string_view id, const std::string& text, std::string_view accel = {}) {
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

std::string toolkit_accelerator(std::string_view accelerator) {
    constexpr std::string_view cmd = "CmdOrCtrl";
    if (accelerator.starts_with(cmd)) return "Ctrl" + std::string(accelerator.substr(cmd.size()));
    return std::string(accelerator);
}

}  // namespace tavik::app
