#pragma once
// The manual window's choices, apart from the window itself: which language file to show,
// and the script that hands its bytes to the viewer page. The Markdown travels as base64
// inside the script, so the viewer page needs no access to the disk or the back end.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik::app {

// One of "en", "zh-Hans", "zh-Hant", "ja", "ko", "de", "fr", "es", by exact comparison of
// the whole text; everything else (zh-TW, ja-JP, JA, "") is "en".
std::string_view manual_language(std::string_view lang);

struct ManualPage {
    std::filesystem::path markdown;  // the file to show
    std::string code;                // the language it is in
};

// `<code>.md` in `folder` when it is a regular file, else "en.md" with the code "en".
// Error: "manual markdown not found: {path of <code>.md} (and no en.md fallback either)".
std::expected<ManualPage, std::string> choose_manual_page(const std::filesystem::path& folder,
                                                          std::string_view code);

// The shell's resource folder of a program whose file lies in `exe_dir`: an installed
// program's `../share/tavik-qc`; a program of the build tree `build_dir` (none: not built
// for running there) reads the build tree's when it has no installed one. An installed
// program whose resources are gone (its release removed under it) keeps its own folder, so
// that what it says names where they should be, not a build tree.
std::filesystem::path manual_resource_dir(const std::filesystem::path& exe_dir, const std::filesystem::path& build_dir);

// The file read whole as raw bytes. Error: "failed to read {path}: {system error}".
std::expected<std::string, std::string> read_manual_bytes(const std::filesystem::path& file);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// The script run when the viewer page's document is loaded: it calls the page's
// renderBase64Markdown with the base64 text and {product, lang, title}, and with the main
// window's `theme` ("light" or "dark"; empty follows the system), which it also sets on the
// document's root at once, so the page is never drawn in the other theme first.
std::string manual_init_script(std::string_view markdown_bytes, std::string_view code, std::string_view theme = {});

// The script that shows the viewer page in `theme` ("light" or "dark"; empty: the system's).
std::string manual_theme_script(std::string_view theme);

// The script that shows another manual page in a viewer already loaded (the main window's
// language changed): the page's text in language `code`, from its top.
std::string manual_render_script(std::string_view markdown_bytes, std::string_view code);

// "file:///…" for an absolute path, with every byte outside the unreserved set and "/"
// percent-encoded. Error: "bad viewer path" for a relative path.
std::expected<std::string, std::string> file_url(const std::filesystem::path& path);

inline constexpr std::string_view kManualWindowLabel = "manual";
inline constexpr std::string_view kManualTitle = "TAVIK QC Manual";

// The manual window's title in the page's language (one of manual_language's codes; any
// other text gives the English title), whichever language the manual's page falls back to.
std::string_view manual_title(std::string_view lang);

// Where a window of `size` opens next to `owner` (both in screen pixels) within `screen`:
// beside the owner on its right, else on its left, when it fits there whole; otherwise
// centred on the owner, kept inside the screen.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};
ScreenRect place_beside(const ScreenRect& owner, int width, int height, const ScreenRect& screen);

}  // namespace tavik::app
