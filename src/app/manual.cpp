/*
 * Finds and reads the manual's Markdown for a language, wraps it in script text for the viewer
 * page, and works out where the manual window goes. manual_language reduces a language to a known
 * code, and choose_manual_page turns a code into a file, with English as the fallback. The bytes
 * travel base64-encoded inside the init or render script. Both script builders insert the code as
 * it stands, and the theme likewise, so callers must pass values from the fixed sets.
 */
#include "app/manual.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/io.hpp"

namespace tavik::app {

std::string_view manual_language(std::string_view lang) {
    static constexpr std::array<std::string_view, 7> kOthers = {"zh-Hans", "zh-Hant", "ja", "ko", "de", "fr", "es"};
    for (auto code : kOthers) {
        // The match is exact, so "de-AT" or "DE" falls through to "en". Returning `code` and not
        // `lang` gives a view of static text that outlives the caller's string.
        if (lang == code) return code;
    }
    return "en";
}

std::string_view manual_title(std::string_view lang) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTitles = {{
            {"de", "TAVIK-QC-Handbuch"},
            {"fr", "Manuel de TAVIK QC"},
            {"es", "Manual de TAVIK QC"},
            {"ja", "TAVIK QC \u30de\u30cb\u30e5\u30a2\u30eb"},
            {"ko", "TAVIK QC \uc124\uba85\uc11c"},
            {"zh-Hant", "TAVIK QC \u4f7f\u7528\u624b\u518a"},
            {"zh-Hans", "TAVIK QC \u4f7f\u7528\u624b\u518c"},
    }};
    for (const auto& [code, title] : kTitles)
        if (lang == code) return title;
    return kManualTitle;
}

ScreenRect place_beside(const ScreenRect& owner, int width, int height, const ScreenRect& screen) {
    const int gap = 8;
    // When the window is larger than the screen, `hi` falls below `lo` and the window is pinned to
    // the top or left edge.
    const auto clamp = [](int v, int lo, int hi) { return hi < lo ? lo : std::min(std::max(v, lo), hi); };
    const int y = clamp(owner.y, screen.y, screen.y + screen.height - height);
    // Right of the owner is tried first, then left. On a screen 1920 wide with an owner 800 wide
    // and a manual 600 wide, an owner at 100 needs 1508 and puts the manual at 908; an owner at
    // 1000 would need 2408, so the manual goes left to 392.
    if (owner.x + owner.width + gap + width <= screen.x + screen.width)
        return {owner.x + owner.width + gap, y, width, height};
    if (owner.x - gap - width >= screen.x) return {owner.x - gap - width, y, width, height};
    // Neither side has room: centred over the owner, then pushed back onto the screen.
    return {clamp(owner.x + (owner.width - width) / 2, screen.x, screen.x + screen.width - width),
            clamp(owner.y + (owner.height - height) / 2, screen.y, screen.y + screen.height - height), width, height};
}

namespace {
bool is_page_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}
}  // namespace

std::expected<ManualPage, std::string> choose_manual_page(const std::filesystem::path& folder,
                                                          std::string_view code) {
    auto candidate = folder / (std::string(code) + ".md");
    if (is_page_file(candidate)) return ManualPage{candidate, std::string(code)};
    auto fallback = folder / "en.md";
    // The code returned is that of the page actually found, not the one asked for.
    if (is_page_file(fallback)) return ManualPage{fallback, "en"};
    return std::unexpected(
        fmt::format("manual markdown not found: {} (and no en.md fallback either)", candidate.string()));
}

std::filesystem::path manual_resource_dir(const std::filesystem::path& exe_dir, const std::filesystem::path& build_dir) {
    const auto installed = exe_dir.parent_path() / "share" / "tavik-qc";
    std::error_code ec;
    // An installed tree wins whenever its resources exist; the build folder counts only for a
    // program that runs from inside it.
    if (std::filesystem::is_directory(installed / "resources", ec) || build_dir.empty()) return installed;
    // Compared by path component, without touching the disk: "/b/app" against "/b" gives "app",
    // while "/usr/bin" gives "../usr/bin" and is outside.
    const auto inside = exe_dir.lexically_normal().lexically_relative(build_dir.lexically_normal());
    return !inside.empty() && *inside.begin() != ".." ? build_dir : installed;
}

std::expected<std::string, std::string> read_manual_bytes(const std::filesystem::path& file) {
    auto in = ReadFile::open(file);
    auto bytes = in ? read_up_to(*in, std::numeric_limits<std::size_t>::max()) : std::unexpected(in.error());
    if (!bytes) return std::unexpected(fmt::format("failed to read {}: {}", file.string(), bytes.error().full()));
    return std::move(*bytes);
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read out as four groups of six. The casts through unsigned
        // char keep a byte of 0x80 or more from being sign-extended over its neighbours.
        const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string manual_theme_script(std::string_view theme) {
    // On the root itself, not through the viewer's script: it may run before the page has loaded.
    if (theme.empty()) return "document.documentElement.removeAttribute('data-theme');";
    return fmt::format("document.documentElement.setAttribute('data-theme','{}');", theme);
}

std::string manual_render_script(std::string_view markdown_bytes, std::string_view code) {
    // As manual_init_script: base64 and the eight codes hold no quote or backslash.
    return fmt::format("renderBase64Markdown('{}',{{product:'tavik-qc',lang:'{}',title:'TAVIK QC Manual'}});"
                       "window.scrollTo(0,0);",
                       base64_encode(markdown_bytes), code);
}

// Rendering waits for DOMContentLoaded, so that the viewer's function can be defined by then. An
// empty theme leaves out both the attribute and the option.
std::string manual_init_script(std::string_view markdown_bytes, std::string_view code, std::string_view theme) {
    // No value needs escaping: base64, the eight codes and the two themes hold no quote or backslash.
    return fmt::format(
        "{}window.addEventListener('DOMContentLoaded',function(){{renderBase64Markdown('{}',{{product:'tavik-qc',"
        "lang:'{}',title:'TAVIK QC Manual'{}}});}});",
        theme.empty() ? std::string() : manual_theme_script(theme), base64_encode(markdown_bytes), code,
        theme.empty() ? std::string() : fmt::format(",theme:'{}'", theme));
}

std::expected<std::string, std::string> file_url(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (!path.is_absolute() || text.empty()) return std::unexpected(std::string("bad viewer path"));
    std::string out = "file://";
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace tavik::app
