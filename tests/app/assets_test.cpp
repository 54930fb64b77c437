/*
 * Checks how the page's built files are served from the table embedded in the program. The build's
 * output folder is the reference: each file in it is requested by address and compared with the
 * bytes on disk, and the remaining tests cover refused addresses, MIME types and damaged
 * compressed data.
 */
#include "app/assets.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace tavik::app {
namespace TAVIK_UNITY_ID {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name is matched with its case, and a missing header reads as empty text, just like one
// without a value.
std::string header(const AssetResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k == name) return v;
    }
    return {};
}

TEST(Assets, EveryBuiltFileIsServedByteForByte) {
    const std::filesystem::path dist = TAVIK_UI_DIST_DIR;
    const auto table = embedded_assets();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Table keys are paths below the output folder with a leading slash: assets/a.js there
        // becomes /assets/a.js.
        const std::string path = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
        // This asserts rather than expects because table.at(path) below needs the key.
        ASSERT_TRUE(table.contains(path)) << path;
        const auto r = serve_asset(table, std::string(kAppOrigin) + path);
        EXPECT_EQ(r.status, 200) << path;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole files.
        EXPECT_TRUE(r.body == read_file(entry.path())) << path << " differs after decompression";
        EXPECT_EQ(r.mime, mime_type(path));
        EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy);
        // Stored compressed: the table holds brotli, not the file itself.
        EXPECT_EQ(brotli_decompress(table.at(path)).value(), r.body);
    }
    // Each file on disk was found in the table, so equal counts mean that the table holds nothing
    // else.
    EXPECT_EQ(files, table.size());
    ASSERT_TRUE(table.contains("/index.html"));
    EXPECT_EQ(serve_asset(table, "tavik://app/").body, serve_asset(table, "tavik://app/index.html").body);
    // The query and the fragment take no part in the lookup.
    EXPECT_EQ(serve_asset(table, "tavik://app/index.html?x=1#top").status, 200);
    EXPECT_EQ(serve_asset(table, "tavik://app/index.html").mime, "text/html");
}

TEST(Assets, AnyOtherAddressIsNotFound) {
    const auto table = embedded_assets();
    // Paths must match a key exactly: case, doubled or trailing slashes, .. and escapes (%69 is
    // the letter i) are not normalised. The scheme and the host must match whole, so application
    // does not pass for app.
    for (const char* url : {"tavik://app/missing.js", "tavik://app/index.html/", "tavik://app//index.html",
                            "tavik://app/assets/", "tavik://app/INDEX.HTML", "tavik://app/%69ndex.html",
                            "tavik://other/index.html", "tavik://app", "tavik://application/index.html",
                            "https://app/index.html", "tavik://app/../index.html"}) {
        const auto r = serve_asset(table, url);
        EXPECT_EQ(r.status, 404) << url;
        EXPECT_TRUE(r.body.empty()) << url;
        EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy) << url;
    }
}

TEST(Assets, MimeTypesByExtension) {
    // Only a dot in the last path segment counts, so /dir.js/file has no extension, and .JS is not
    // .js.
    const struct {
        const char* path;
        const char* mime;
    } cases[] = {{"/index.html", "text/html"},
                 {"/assets/index-B6.js", "text/javascript"},
                 {"/assets/index-B6.css", "text/css"},
                 {"/assets/TAVIKDisplay-Regular.otf", "font/otf"},
                 {"/a.woff2", "font/woff2"},
                 {"/logo.svg", "image/svg+xml"},
                 {"/noext", "application/octet-stream"},
                 {"/dir.js/file", "application/octet-stream"},
                 {"/a.JS", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.mime) << c.path;
}

TEST(Assets, BrokenCompressedDataIsAnErrorNotACrash) {
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    EXPECT_FALSE(brotli_decompress(garbage));
    app_config::AssetTable table{{"/index.html", std::span<const std::uint8_t>(garbage)}};
    // The key exists, so the failure is a 500 and not the 404 of an unknown address.
    EXPECT_EQ(serve_asset(table, "tavik://app/index.html").status, 500);
    // A stream cut short is refused too.
    const auto good = embedded_assets().at("/index.html");
    EXPECT_FALSE(brotli_decompress(good.first(good.size() / 2)));
    // No input is not an empty file: even an empty brotli stream takes at least one byte.
    EXPECT_FALSE(brotli_decompress({}));
}

}  // namespace
}  // namespace tavik::app
