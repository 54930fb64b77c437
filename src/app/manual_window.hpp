#pragma once
// The manual window: the program's manual in the page's language, in a window of its own
// that stays on its one page. A second request raises the window that is open, in the
// language it has.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <wx/window.h>

class wxWebView;

namespace tavik::app {

class ManualWindow {
public:
    // `resource_dir` holds "resources/manual"; none: beside the program (installed, or in
    // the build tree).
    explicit ManualWindow(std::optional<std::filesystem::path> resource_dir) : resource_dir_(std::move(resource_dir)) {}

    // `open_manual`: {lang}. The window is titled in that language and opens beside `owner`
    // (the main window), or centred on it when the screen has no room beside it. Errors:
    // the command layer's for the argument, or why the manual's files could not be read.
    // `theme` ("light" or "dark", optional): the main window's theme, which the manual shows
    // too (absent: the system's); an open window takes it as well.
    std::expected<void, std::string> open(const nlohmann::json& args, wxWindow* owner = nullptr);

    // `manual_theme`: {theme}. The main window's theme changed: an open manual follows it;
    // with none open there is nothing to do.
    std::expected<void, std::string> follow_theme(const nlohmann::json& args);

    // `manual_language`: {lang}. The main window's language changed: an open manual shows its
    // page in that language, titled in it, from the top; with none open, or one already in
    // that language, there is nothing to do. Errors as for `open`.
    std::expected<void, std::string> follow_language(const nlohmann::json& args);

private:
    std::optional<std::filesystem::path> resource_dir_;
    std::string code_;           // the language of the page the open window shows
    wxWindow* frame_ = nullptr;  // the open window, until it is destroyed
    wxWebView* view_ = nullptr;  // its page
};

}  // namespace tavik::app
