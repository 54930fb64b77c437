#pragma once
// The native menu bar as widgets: built from the structure and texts of menu.hpp, rebuilt
// when the page sends its own texts (`apply_menu`), with each item keeping its toolkit id
// across rebuilds so that a shortcut or a click always names the same item.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <wx/frame.h>
#include <wx/webview.h>

#include "app/menu.hpp"

namespace tavik::app {

class MenuBar {
public:
    // Puts a bar with `labels`, in the language last given, on `frame`, replacing the one
    // it had.
    void install(wxFrame& frame, const MenuLabels& labels);
    // `apply_menu`: {labels, lang?}. The language names the texts of the predefined
    // entries; without it they stay as they were. Errors in the command layer's words.
    std::expected<void, std::string> apply(wxFrame& frame, const nlohmann::json& args);

    // The page's id of an item the page gave ("open-file"); none for a predefined entry.
    const std::string* item_of(int toolkit_id) const;
    // The toolkit id of the item the page calls `item`.
    std::optional<int> toolkit_id_of(std::string_view item) const;
    // The language the page last gave.
    const std::string& lang() const { return lang_; }

private:
    std::map<std::string, int, std::less<>> item_ids_;
    std::map<int, std::string> item_names_;
    std::string lang_ = "en";
};

// The predefined entries act through the window itself: quit, the edit commands on the
// page, minimize, maximize, close the active window, About. False for any other id.
// About speaks `lang`, the page's language.
bool run_predefined_entry(int toolkit_id, wxFrame& main, wxWebView& view, std::string_view app_name,
                          std::string_view version, std::string_view lang);

}  // namespace tavik::app
