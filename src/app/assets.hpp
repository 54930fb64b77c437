#pragma once
// The page as the window gets it: the front-end files are stored brotli-compressed in the
// program and served on "tavik://app/…". A request is answered with the file decompressed,
// its MIME type and the page's Content-Security-Policy; any other address is a 404.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config/context.hpp"

namespace tavik::app {

inline constexpr std::string_view kAppScheme = "tavik";
// Everything the page may load or be: the app's own origin. A secure origin, so module
// scripts, local storage and crypto.randomUUID work.
inline constexpr std::string_view kAppOrigin = "tavik://app";
inline constexpr std::string_view kAppStartUrl = "tavik://app/index.html";

// The page's own policy (its index.html carries it too): only its own script, style sheet,
// font and pictures, a background picture as a blob, and nothing fetched.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' blob:; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The files built into this program ("/index.html", "/assets/…").
app_config::AssetTable embedded_assets();

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// By the file's extension; "application/octet-stream" for one not listed.
std::string_view mime_type(std::string_view path);

// Whether an address lies in the app's origin ("tavik://app/…").
bool is_app_url(std::string_view url);

struct AssetResponse {
    int status = 404;
    std::string reason = "Not Found";
    std::string mime = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to one request of the web view: "tavik://app/" and "tavik://app/index.html"
// give the page; a query or fragment is ignored; a path is looked up exactly.
AssetResponse serve_asset(const app_config::AssetTable& assets, std::string_view url);

}  // namespace tavik::app
