/*
 * Converts text between UTF-8 and wxString, builds the program's icon from raw pixels, and passes
 * an address or file to GIO's default handler. The launch works from the target's original bytes,
 * while the copy in an error text is made valid UTF-8. Launch failures are returned as text, not
 * shown.
 */
#include "app/desktop.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <gio/gio.h>
#include <wx/bitmap.h>
#include <wx/image.h>

#include "app_config/context.hpp"
#include "core/text.hpp"

namespace tavik::app {

wxString from_utf8(std::string_view s) {
    const std::string valid = utf8_lossy(s);
    return wxString::FromUTF8(valid.data(), valid.size());
}

std::string to_utf8(const wxString& s) {
    const auto buf = s.utf8_str();
    return std::string(buf.data(), buf.length());
}

wxIcon program_icon() {
    const auto icon = app_config::default_window_icon();
    wxImage img(static_cast<int>(icon.width), static_cast<int>(icon.height));
    img.InitAlpha();
    // Pixels run row by row, four bytes each in the order red, green, blue, alpha. In an icon 32
    // wide, i = 33 is x 1, y 1 and starts at byte 132.
    for (std::uint32_t i = 0; i < icon.width * icon.height; ++i) {
        const int x = static_cast<int>(i % icon.width);
        const int y = static_cast<int>(i / icon.width);
        img.SetRGB(x, y, icon.rgba[4 * i], icon.rgba[4 * i + 1], icon.rgba[4 * i + 2]);
        img.SetAlpha(x, y, icon.rgba[4 * i + 3]);
    }
    wxIcon out;
    out.CopyFromBitmap(wxBitmap(img));
    return out;
}

std::expected<void, std::string> open_with_system(const std::string& target, bool is_url) {
    std::string uri = target;
    if (!is_url) {
        GError* error = nullptr;
        // GLib accepts only an absolute path here and escapes what a URI cannot hold. The returned
        // string and any error must be freed by this function.
        gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, &error);
        if (file_uri == nullptr) {
            std::string why = error != nullptr ? error->message : "not an absolute path";
            if (error != nullptr) g_error_free(error);
            return std::unexpected(fmt::format("could not open {}: {}", utf8_lossy(target), utf8_lossy(why)));
        }
        uri = file_uri;
        g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string why = error != nullptr ? error->message : "no program is registered for it";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(fmt::format("no program opened {}: {}", utf8_lossy(target), utf8_lossy(why)));
    }
    return {};
}

}  // namespace tavik::app
