/*
 * Builds the fixed application context from compiled-in constants and reads pieces of it back.
 * Address and version texts go through their parsers, and the updater settings are stored as JSON
 * text under the plugin name "updater", from which updater_settings later recovers typed values.
 * Start-up runs the same construction on a separate thread and takes the result out once that
 * thread has been joined. The two builtin functions reach the same identity and updater values
 * without building a context, because they start from the same constants and helpers.
 */
#include "app_config/context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app_config/build_fatal.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace tavik::app_config {

// ---- addresses --------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unknown scheme has no default, so parse_url keeps any port written after it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

bool forbidden_in_host(char c) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
    // compare below the space and be refused as control characters.
    return static_cast<unsigned char>(c) <= ' ' || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    auto bad = [&](std::string_view why) { return failf("address \"{}\": {}", text, why); };
    Url u;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("relative address without a base");
    auto scheme = text.substr(0, colon);
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = scheme[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The first character must be a letter; digits, "+", "-" and "." are accepted from the
        // second one on.
        if (!alpha && (i == 0 || !(is_digit(c) || c == '+' || c == '-' || c == '.'))) return bad("invalid scheme");
    }
    u.scheme = ascii_lower(scheme);
    auto rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return bad("expected \"//\" after the scheme");
    rest.remove_prefix(2);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return bad("credentials are not supported");
    // The split is at the last colon, and a colon left in the host is then refused. "a:b:80"
    // therefore fails on host "a:b", and bracketed IPv6 hosts are refused as well.
    auto port_colon = authority.rfind(':');
    auto host = authority.substr(0, port_colon);
    if (host.empty()) return bad("empty host");
    for (char c : host) {
        if (forbidden_in_host(c)) return bad("invalid host character");
    }
    u.host = ascii_lower(host);
    if (port_colon != std::string_view::npos) {
        auto port = authority.substr(port_colon + 1);
        // A colon with nothing after it counts as no port.
        if (!port.empty()) {
            unsigned value = 0;
            auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            // The end pointer must reach the end of the text, which refuses "80x"; a number too
            // large for unsigned is reported through ec, and 70000 is caught by the range check.
            if (ec != std::errc{} || p != port.data() + port.size() || value > 65535) return bad("invalid port number");
            if (default_port(u.scheme) != value) u.port = static_cast<std::uint16_t>(value);
        }
    }
    // The fragment has to come off before the query, since a "?" after "#" belongs to the
    // fragment: "/a#b?c" has fragment "b?c" and no query.
    auto fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        u.fragment = std::string(rest.substr(fragment_at + 1));
        rest = rest.substr(0, fragment_at);
    }
    auto query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        u.query = std::string(rest.substr(query_at + 1));
        rest = rest.substr(0, query_at);
    }
    for (char c : rest) {
        if (static_cast<unsigned char>(c) <= ' ') return bad("invalid path character");
    }
    u.path = rest.empty() ? "/" : std::string(rest);
    return u;
}

// An empty query or fragment that is present still writes its "?" or "#", so parsing the result of
// a parsed address gives an equal value.
std::string url_text(const Url& url) {
    std::string out = fmt::format("{}://{}", url.scheme, url.host);
    if (url.port) out += fmt::format(":{}", *url.port);
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

// ---- the default window icon ------------------------------------------------------------

namespace {

// A teal Q on a near-black rounded square with transparent corners.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
    // Zero-filled, so a pixel the loop skips stays fully transparent.
    std::array<std::uint8_t, 16 * 16 * 4> px{};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Twice the coordinates of the pixel centre, so all distances stay integral.
            const int cx = 2 * x + 1, cy = 2 * y + 1;
            // Rounded corners: radius 3.5 pixels around (3.5, 3.5) … (12.5, 12.5).
            const int kx = cx < 7 ? 7 - cx : (cx > 25 ? cx - 25 : 0);
            const int ky = cy < 7 ? 7 - cy : (cy > 25 ? cy - 25 : 0);
            // The limit is 7 squared, the radius in doubled units. Pixel (1,0) has kx 4 and ky 6,
            // giving 52, and is cut; pixel (2,0) has 4 + 36 = 40 and stays. Three pixels are cut
            // at each corner.
            const bool inside = kx * kx + ky * ky <= 49;
            // The ring of the Q around (7.5, 7.5) between radius 3 and 5, and its tail.
            const int dx = cx - 16, dy = cy - 16;
            const int d2 = dx * dx + dy * dy;
            // Radii 3 and 5 become 6 and 10 in doubled units, hence the squares 36 and 100.
            const bool ring = d2 >= 36 && d2 <= 100;
            const bool tail = (x == y + 1 || x == y) && x >= 10 && x <= 13;
            std::uint8_t* p = &px[static_cast<std::size_t>(y * 16 + x) * 4];
            if (!inside) continue;  // transparent
            if (ring || tail) {
                p[0] = 0x1f, p[1] = 0xb5, p[2] = 0xa6;
            } else {
                p[0] = 0x14, p[1] = 0x16, p[2] = 0x19;
            }
            p[3] = 0xff;
        }
    }
    return px;
}

// Computed at compile time and kept in static storage, so the span inside an Icon stays valid for
// the whole run.
constexpr std::array<std::uint8_t, 16 * 16 * 4> kIconPixels = make_icon();

constexpr std::string_view kAuthors = "Jonas Brelion";
constexpr std::string_view kDescription = "TAVIK QC";
constexpr std::string_view kPackageName = "tavik-qc-gui";

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.drag_drop_enabled = true;
    w.center = true;
    w.width = 880;
    w.height = 780;
    w.min_width = 720;
    w.min_height = 560;
    w.title = std::string(kProductName);
    w.title_bar_style = TitleBarStyle::visible;
    w.scroll_bar_style = ScrollBarStyle::standard;
    return w;  // every other key keeps its default: see the record's declaration
}

// The keys written here must match those updater_settings looks up. The inner blocks end the array
// before the next key is written, and the object before the text is taken.
std::string updater_plugin_json() {
    json::Writer w;
    {
        auto o = w.object();
        o.key("endpoints");
        {
            auto a = w.array();
            a.next().string(kUpdateEndpoint);
        }
        o.key("pubkey").string(kUpdaterPubkey);
        o.key("requireSignedVersion").boolean(true);
    }
    return w.take();
}

}  // namespace

Icon default_window_icon() { return Icon{kIconPixels, 16, 16}; }

AppIdentity app_identity(const ApplicationContext& ctx) {
    return AppIdentity{ctx.config.product_name, std::string(ctx.package.crate_name), ctx.package.version};
}

// Uses the same constants as generate_context, so the result equals app_identity of a generated
// context.
AppIdentity builtin_app_identity() {
    return AppIdentity{std::string(kProductName), std::string(kPackageName), expect_built(parse_semver(kVersionText))};
}

// ---- the context --------------------------------------------------------------------------

ApplicationContext generate_context(AssetTable assets) {
    ApplicationContext ctx;
    Config& c = ctx.config;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersionText);
    c.identifier = std::string(kIdentifier);

    c.app.windows = {main_window()};

    c.build.dev_url = expect_built(parse_url(kDevUrlText));
    c.build.frontend_dist = "../dist";

    c.bundle.active = true;
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                      "icons/icon.png"};
    c.bundle.windows = WindowsBundle{};
    c.bundle.macos = MacosBundle{"10.13", {660, 400}, {180, 170}, {480, 170}};
    c.bundle.ios_minimum_system_version = "14.0";
    c.bundle.linux_rpm_release = std::string{"1"};
    c.bundle.android_min_sdk_version = 24;

    c.plugins.emplace("updater", updater_plugin_json());

    ctx.assets = std::move(assets);

    ctx.package = PackageInfo{std::string(kProductName), expect_built(parse_semver(kVersionText)), kAuthors,
                              kDescription, kPackageName};

    ctx.access.catalogue = build_permission_catalogue();
    ctx.access.permissions = build_command_permissions();

    ctx.default_window_icon = default_window_icon();
    return ctx;
}

namespace {

// Lives on the stack of the starting thread, which joins the worker before the job goes out of
// scope. The result is optional because it is empty until the worker fills it.
struct StartupJob {
    AssetTable assets;
    std::optional<ApplicationContext> result;
};

void* run_startup_job(void* arg) {
    auto* job = static_cast<StartupJob*>(arg);
    job->result = generate_context(std::move(job->assets));
    return nullptr;
}

[[noreturn]] void thread_start_failed() {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    // _Exit runs no exit handlers and need not flush streams, so the message is flushed by hand.
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

ApplicationContext generate_context_on_startup_thread(AssetTable assets) {
    StartupJob job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) thread_start_failed();
    pthread_t thread;
    // The && skips thread creation when the stack size of 8 << 20 = 8,388,608 bytes is refused;
    // both failures leave started false.
    const bool started = pthread_attr_setstacksize(&attr, std::size_t{8} << 20) == 0 &&
                         pthread_create(&thread, &attr, run_startup_job, &job) == 0;
    // Destroying the attributes does not affect a thread already created with them.
    pthread_attr_destroy(&attr);
    if (!started) thread_start_failed();
    // The join must precede the read of job.result: it guarantees that the worker has finished and
    // that its writes are visible here.
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

Result<UpdaterSettings> updater_settings(const Config& config) {
    auto it = config.plugins.find("updater");
    if (it == config.plugins.end()) return fail("updater settings: missing");
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line turns into an error result.
    auto doc = nlohmann::json::parse(it->second, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("updater settings: not a JSON object");
    UpdaterSettings s;
    auto endpoints = doc.find("endpoints");
    if (endpoints == doc.end() || !endpoints->is_array()) return fail("updater settings: `endpoints` is not a list");
    for (const auto& e : *endpoints) {
        // The type is checked first because get would throw on an entry that is not a string. An
        // empty list passes and gives no endpoints.
        if (!e.is_string()) return fail("updater settings: an endpoint is not a text");
        s.endpoints.push_back(e.get<std::string>());
    }
    auto pubkey = doc.find("pubkey");
    if (pubkey == doc.end() || !pubkey->is_string()) return fail("updater settings: `pubkey` is not a text");
    s.pubkey = pubkey->get<std::string>();
    auto require = doc.find("requireSignedVersion");
    // This key may be absent, which leaves the field at its default of false; a value of another
    // type is an error.
    if (require != doc.end()) {
        if (!require->is_boolean()) return fail("updater settings: `requireSignedVersion` is not true or false");
        s.require_signed_version = require->get<bool>();
    }
    return s;
}

}  // namespace tavik::app_config

namespace tavik::app_config {

// Goes through the same JSON text and reader as a full context, so both ways give the same
// settings.
UpdaterSettings builtin_updater_settings() {
    Config c;
    c.plugins.emplace("updater", updater_plugin_json());
    return expect_built(updater_settings(c));
}

}  // namespace tavik::app_config
