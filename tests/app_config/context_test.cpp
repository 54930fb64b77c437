/*
 * Checks the constants the program starts with and the parsers that read them. Generating a
 * context joins the configuration, package data, window icon, page assets and command permissions
 * into one value, which is compared here field by field. The updater's entry travels in it as JSON
 * text, and updater_settings turns that into fields or names what is wrong. The address parser is
 * tested apart, on the development address and on malformed input.
 */
#include "app_config/context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tavik::app_config {
namespace TAVIK_UNITY_ID {

TEST(Context, TheBuiltInIdentityIsTheOneOfTheContext) {
    const AppIdentity id = builtin_app_identity();
    // Compares the whole identity along both routes, so a value changed in one of them only fails
    // here. The empty asset table shows that the identity does not depend on the page's files.
    EXPECT_EQ(id, app_identity(generate_context({})));
    EXPECT_EQ(id.product_name, "TAVIK QC");
    EXPECT_EQ(id.package_name, "tavik-qc-gui");
    EXPECT_EQ(semver_text(id.version), "1.0.14");
}

TEST(Context, ParsesAddresses) {
    auto dev = parse_url(kDevUrlText);
    ASSERT_TRUE(dev) << dev.error().full();
    EXPECT_EQ(dev->scheme, "http");
    EXPECT_EQ(dev->port, 1421);
    EXPECT_EQ(dev->path, "/");
    EXPECT_EQ(url_text(*dev), "http://localhost:1421/");
    // Writing an address back normalises it: scheme and host are lowered and port 443 is dropped
    // as the default of https, while the path keeps its capital "G" and query and fragment stay.
    // Port 1421 above is not the default of http and so remains.
    EXPECT_EQ(url_text(*parse_url("HTTPS://Example.ORG:443/Get?os=win#latest")), "https://example.org/Get?os=win#latest");

    // "localhost:1421" has no scheme in front, so "localhost" itself is taken for one and the
    // error asks for the slashes after it. 65536 is one above the highest port number.
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"localhost:1421", "address \"localhost:1421\": expected \"//\" after the scheme"},
        {"/index.html", "address \"/index.html\": relative address without a base"},
        {"http://:1421/", "address \"http://:1421/\": empty host"},
        {"http://localhost:65536/", "address \"http://localhost:65536/\": invalid port number"},
        {"http://localhost:14a1/", "address \"http://localhost:14a1/\": invalid port number"},
        {"http://user@localhost/", "address \"http://user@localhost/\": credentials are not supported"},
    };
    for (const auto& [text, error] : bad) {
        auto r = parse_url(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().full(), error);
    }
}

// Lives as long as the program, which matters because the asset table refers to these bytes; the
// test below compares the addresses to prove that they are not copied.
constexpr std::array<std::uint8_t, 3> kIndexBytes = {0x1f, 0x8b, 0x08};

TEST(Context, BuildsTheWholeContextFromConstants) {
    const AssetTable assets = {{"index.html", kIndexBytes}};
    const auto ctx = generate_context_on_startup_thread(assets);
    const auto& c = ctx.config;

    EXPECT_EQ(c.identifier, "com.brelion.tavik.qc");
    EXPECT_EQ(c.identifier.size(), 20u);
    EXPECT_EQ(c.product_name, "TAVIK QC");
    EXPECT_EQ(c.version, "1.0.14");
    EXPECT_FALSE(c.main_binary_name);

    // Has to hold before windows[0] is used below.
    ASSERT_EQ(c.app.windows.size(), 1u);
    const auto& w = c.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "TAVIK QC");
    EXPECT_EQ(w.url, "index.html");
    // Several flags share one expectation here and in the next two lines, so a failure tells that
    // one of them is off but not which.
    EXPECT_TRUE(w.create && w.center && w.visible && w.focus && w.focusable && w.decorations && w.shadow);
    EXPECT_TRUE(w.resizable && w.minimizable && w.maximizable && w.closable && w.drag_drop_enabled);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
    // The window test measures the same sizes on the screen, 880 by 780 and at least 720 by 560,
    // so a change has to be made there too.
    EXPECT_EQ(w.width, 880.0);
    EXPECT_EQ(w.height, 780.0);
    EXPECT_EQ(w.min_width, 720.0);
    EXPECT_EQ(w.min_height, 560.0);
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.theme || w.devtools);

    EXPECT_FALSE(c.app.security.csp || c.app.security.dev_csp || c.app.tray_icon);
    EXPECT_FALSE(c.app.security.asset_protocol_enabled);
    // The configuration names no capabilities of its own; the grants come with the context in
    // ctx.access, checked at the end.
    EXPECT_TRUE(c.app.security.capabilities.empty());
    EXPECT_EQ(ctx.pattern, ScriptPattern::brownfield);

    ASSERT_TRUE(c.build.dev_url);
    EXPECT_EQ(url_text(*c.build.dev_url), "http://localhost:1421/");
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                        "icons/icon.ico", "icons/icon.png"}));
    EXPECT_TRUE(c.bundle.windows.allow_downgrades);

    ASSERT_EQ(c.plugins.size(), 1u);
    // The entry is kept as text and compared character by character, so the order of its keys and
    // the lack of spaces count.
    EXPECT_EQ(c.plugins.at("updater"),
              std::string("{\"endpoints\":[\"") + std::string(kUpdateEndpoint) + "\"],\"pubkey\":\"" +
                  std::string(kUpdaterPubkey) + "\",\"requireSignedVersion\":true}");
    auto updater = updater_settings(c);
    ASSERT_TRUE(updater) << updater.error().full();
    ASSERT_EQ(updater->endpoints.size(), 1u);
    EXPECT_EQ(updater->endpoints[0].size(), 40u);
    EXPECT_TRUE(updater->endpoints[0].starts_with("https://"));
    EXPECT_TRUE(updater->endpoints[0].ends_with("/updates/qc/latest.json"));
    // A padded base64 text has a length divisible by four, as 152 is.
    EXPECT_EQ(updater->pubkey.size(), 152u);
    // base64 of "untrusted comment: minisign public key "
    EXPECT_TRUE(updater->pubkey.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkg"));
    EXPECT_TRUE(updater->require_signed_version);

    EXPECT_EQ(ctx.package.name, "TAVIK QC");
    // The two empty texts are the pre-release and the build metadata.
    EXPECT_EQ(ctx.package.version, (SemVer{1, 0, 14, "", ""}));
    EXPECT_EQ(ctx.package.crate_name, "tavik-qc-gui");
    EXPECT_EQ(ctx.package.description, "TAVIK QC");

    EXPECT_FALSE(ctx.app_icon);
    EXPECT_FALSE(ctx.global_api_scripts);
    EXPECT_EQ(ctx.default_window_icon.width, 16u);
    EXPECT_EQ(ctx.default_window_icon.height, 16u);
    // 16 by 16 pixels of four bytes each make 1024. The check has to come before the two bytes
    // below are read.
    ASSERT_EQ(ctx.default_window_icon.rgba.size(), 1024u);
    EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);                 // a transparent corner
    // The fourth byte of a pixel is its opacity. Row 8, column 8 is pixel 136, so its opacity
    // stands at 136 * 4 + 3 = 547.
    EXPECT_EQ(ctx.default_window_icon.rgba[(8 * 16 + 8) * 4 + 3], 0xff);  // an opaque middle
    EXPECT_EQ(ctx.default_window_icon.rgba.data(), default_window_icon().rgba.data());  // referenced, not copied

    ASSERT_EQ(ctx.assets.size(), 1u);
    EXPECT_EQ(ctx.assets.at("index.html").data(), kIndexBytes.data());
    // The same counts are pinned in the tests of the catalogue and of the permissions, so adding a
    // plugin or a grant means changing them in both places.
    EXPECT_EQ(ctx.access.catalogue.size(), 13u);
    EXPECT_EQ(ctx.access.permissions.allowed_commands.size(), 99u);
}

TEST(Context, UpdaterSettingsRefuseMalformedEntries) {
    // A fresh configuration has no "updater" entry, which is reported differently from one that
    // cannot be read.
    Config c;
    EXPECT_EQ(updater_settings(c).error().full(), "updater settings: missing");
    c.plugins["updater"] = R"({"endpoints":"https://x/","pubkey":"k"})";
    EXPECT_EQ(updater_settings(c).error().full(), "updater settings: `endpoints` is not a list");
    // The endpoint list is empty but still a list, so the error that comes back is the one about
    // the flag.
    c.plugins["updater"] = R"({"endpoints":[],"pubkey":"k","requireSignedVersion":"yes"})";
    EXPECT_EQ(updater_settings(c).error().full(), "updater settings: `requireSignedVersion` is not true or false");
    c.plugins["updater"] = "{";
    EXPECT_EQ(updater_settings(c).error().full(), "updater settings: not a JSON object");
}

}  // namespace
}  // namespace tavik::app_config
