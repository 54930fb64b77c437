/*
 * Answers the web view's requests from a table of brotli-compressed files. serve_asset starts from
 * a 404 response, puts the common headers on it and changes the status only once the path is
 * found, so refusals and failures carry the same policy as the page. The body is decompressed anew
 * for each request, and the MIME type comes from the path's extension.
 */
#include "app/assets.hpp"

#include <array>

#include <brotli/decode.h>

namespace tavik::app {

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::unexpected(std::string("brotli: out of memory"));
    std::string out;
    const std::uint8_t* next_in = compressed.data();
    std::size_t avail_in = compressed.size();
    std::array<std::uint8_t, 64 * 1024> buf{};
    // Set only to enter the loop.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole input is offered at once and the decoder advances next_in and avail_in itself, so
    // a round repeats only when the 64 KiB buffer was too small for the output. A request for more
    // input means truncated data and ends the loop.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    }
    // Bytes left over after a complete stream count as an error too.
    const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    // The error code lives in the decoder state, so the text is fetched before the state is
    // destroyed.
    const std::string why = r == BROTLI_DECODER_RESULT_ERROR
                                ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))
                                : std::string("truncated or trailing data");
    BrotliDecoderDestroyInstance(st);
    if (!ok) return std::unexpected("brotli: " + why);
    return out;
}

// Bare types: the engine takes the whole text as the type, and with "nosniff" a style
// sheet served as "text/css; charset=utf-8" would be dropped. The page and its files are
// UTF-8 anyway.
std::string_view mime_type(std::string_view path) {
    struct Kind {
        std::string_view ext, mime;
    };
    static constexpr std::array<Kind, 13> kKinds = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".otf", "font/otf"},
        {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must come after the last slash: "/a.min.js" gives ".js", but "/v1.2/readme" has no
    // extension. The comparison is case-sensitive, so ".PNG" gets the default type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        for (const auto& k : kKinds) {
            if (ext == k.ext) return k.mime;
        }
    }
    return "application/octet-stream";
}

bool is_app_url(std::string_view url) {
    return url.starts_with(kAppOrigin) && url.size() > kAppOrigin.size() && url[kAppOrigin.size()] == '/';
}

AssetResponse serve_asset(const app_config::AssetTable& assets, std::string_view url) {
    AssetResponse r;
    r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The page's script and style sheet are requested in CORS mode (crossorigin).
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    if (!is_app_url(url)) return r;
    std::string_view path = url.substr(kAppOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    // Replaced before the lookup, so that mime_type below sees ".html" as well.
    if (path == "/") path = "/index.html";
    const auto it = assets.find(path);
    if (it == assets.end()) return r;
    auto body = brotli_decompress(it->second);
    if (!body) {
        r.status = 500;
        r.reason = "Internal Server Error";
        r.body = body.error();
        return r;
    }
    r.status = 200;
    r.reason = "OK";
    r.mime = std::string(mime_type(path));
    r.body = std::move(*body);
    return r;
}

}  // namespace tavik::app
