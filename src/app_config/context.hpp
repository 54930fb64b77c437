#pragma once
// The application context: the one value the desktop shell is given at start-up. The
// program's identity, its window "main", where the front end comes from, the packaging
// and updater settings, and the access-control tables of the shell's built-in commands.
// All of it is fixed when the program is built; nothing is read from disk, the registry
// or the environment.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/command_permissions.hpp"
#include "app_config/plugin_catalogue.hpp"
#include "app_config/version.hpp"
#include "core/error.hpp"

namespace tavik::app_config {

// ---- parsed values ---------------------------------------------------------------------

// An absolute hierarchical address "scheme://host[:port]/path[?query][#fragment]". The
// scheme and host are lower-cased, a scheme's default port is dropped, and an empty path
// is "/".
struct Url {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path = "/";
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool operator==(const Url&) const = default;
};
Result<Url> parse_url(std::string_view text);
// The address written back: "http://localhost:1421/".
std::string url_text(const Url& url);

// ---- the configuration record ----------------------------------------------------------

struct Position {
    double x = 0;
    double y = 0;
};
struct Size {
    double width = 0;
    double height = 0;
};
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};
enum class Theme : std::uint8_t { light, dark };
enum class TitleBarStyle : std::uint8_t { visible, transparent, overlay };
enum class ScrollBarStyle : std::uint8_t { standard, fluent_overlay };  // "default", "fluentOverlay"
enum class BackgroundThrottling : std::uint8_t { disabled, suspend, throttle };

// One window record; the comment on each field is its key in the record. Sizes and
// positions are in the shell's units; an absent setting leaves the shell's own behaviour.
struct WindowConfig {
    std::string label;                                    // label
    bool create = true;                                   // create
    std::string url;                                      // url: a path in the asset table
    std::optional<std::string> user_agent;                // userAgent
    bool drag_drop_enabled = true;                        // dragDropEnabled
    bool center = false;                                  // center
    std::optional<double> x, y;                           // x, y
    double width = 800, height = 600;                     // width, height
    std::optional<double> min_width, min_height;          // minWidth, minHeight
    std::optional<double> max_width, max_height;          // maxWidth, maxHeight
    std::optional<Size> prevent_overflow;                 // preventOverflow
    bool resizable = true;                                // resizable
    bool maximizable = true;                              // maximizable
    bool minimizable = true;                              // minimizable
    bool closable = true;                                 // closable
    std::string title;                                    // title
    bool fullscreen = false;                              // fullscreen
    bool focus = true;                                    // focus
    bool focusable = true;                                // focusable
    bool transparent = false;                             // transparent
    bool maximized = false;                               // maximized
    bool visible = true;                                  // visible
    bool decorations = true;                              // decorations
    bool always_on_bottom = false;                        // alwaysOnBottom
    bool always_on_top = false;                           // alwaysOnTop
    bool visible_on_all_workspaces = false;               // visibleOnAllWorkspaces
    bool content_protected = false;                       // contentProtected
    bool skip_taskbar = false;                            // skipTaskbar
    std::optional<std::string> window_classname;          // windowClassname
    std::optional<Theme> theme;                           // theme
    TitleBarStyle title_bar_style = TitleBarStyle::visible;  // titleBarStyle
    std::optional<Position> traffic_light_position;       // trafficLightPosition
    bool hidden_title = false;                            // hiddenTitle
    bool accept_first_mouse = false;                      // acceptFirstMouse
    std::optional<std::string> tabbing_identifier;        // tabbingIdentifier
    std::optional<std::string> additional_browser_args;   // additionalBrowserArgs
    bool shadow = true;                                   // shadow
    std::optional<std::vector<std::string>> window_effects;  // windowEffects
    bool incognito = false;                               // incognito
    std::optional<std::string> parent;                    // parent
    std::optional<std::string> proxy_url;                 // proxyUrl
    bool zoom_hotkeys_enabled = false;                    // zoomHotkeysEnabled
    bool browser_extensions_enabled = false;              // browserExtensionsEnabled
    bool use_https_scheme = false;                        // useHttpsScheme
    std::optional<bool> devtools;                         // devtools
    std::optional<Rgba> background_color;                 // backgroundColor
    std::optional<BackgroundThrottling> background_throttling;  // backgroundThrottling
    bool javascript_disabled = false;                     // javascriptDisabled
    bool allow_link_preview = true;                       // allowLinkPreview
    bool disable_input_accessory_view = false;            // disableInputAccessoryView
    std::optional<std::string> data_directory;            // dataDirectory
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;  // dataStoreIdentifier
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;  // scrollBarStyle
    std::optional<std::string> activity_name;             // activityName
    std::optional<std::string> created_by_activity_name;  // createdByActivityName
    std::optional<std::string> requested_by_scene_identifier;  // requestedBySceneIdentifier
    bool general_autofill_enabled = true;                 // generalAutofillEnabled
};

// How the page and the shell talk: directly, with no isolating frame between them.
enum class ScriptPattern : std::uint8_t { brownfield };

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool disable_csp_modification = false;
    bool asset_protocol_enabled = false;  // page access to local files
    std::vector<std::string> asset_protocol_scope;
    ScriptPattern pattern = ScriptPattern::brownfield;
    std::vector<std::string> capabilities;  // none: the grants are compiled in
    std::optional<std::map<std::string, std::string>> headers;
};

struct AppSection {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::optional<std::string> tray_icon;
    bool with_global_api = false;   // the shell's script interface as a global of the page
    bool macos_private_api = false;
    bool enable_gtk_app_id = false;
};

struct BuildSection {
    // Development builds load the front end from this server instead of the asset table.
    std::optional<Url> dev_url;
    std::string frontend_dist;  // the built front end whose files make up the asset table
    std::optional<std::string> runner;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
    std::optional<std::vector<std::string>> features;
    bool remove_unused_commands = false;
    std::vector<std::string> additional_watch_folders;
};

enum class BundleTargets : std::uint8_t { all };
enum class WebviewInstallMode : std::uint8_t { download_bootstrapper, embed_bootstrapper, offline_installer, fixed_runtime, skip };

struct WindowsBundle {
    WebviewInstallMode webview_install_mode = WebviewInstallMode::download_bootstrapper;
    bool webview_install_silent = true;
    bool tsp = false;
    bool allow_downgrades = true;
    std::optional<std::string> digest_algorithm;
    std::optional<std::string> certificate_thumbprint;
    std::optional<std::string> timestamp_url;
    std::optional<std::string> sign_command;
};
struct MacosBundle {
    std::string minimum_system_version;
    Size dmg_window;
    Position dmg_app_position;
    Position dmg_applications_folder_position;
};
struct BundleSection {
    bool active = true;
    BundleTargets targets = BundleTargets::all;
    bool create_updater_artifacts = false;
    std::vector<std::string> icons;
    bool use_local_tools_dir = false;
    std::optional<std::string> publisher, homepage, copyright, license, license_file, category;
    std::optional<std::string> short_description, long_description;
    std::optional<std::vector<std::string>> file_associations, resources, external_bin;
    WindowsBundle windows;
    MacosBundle macos;
    std::string ios_minimum_system_version;
    std::string linux_rpm_release;
    std::uint32_t android_min_sdk_version = 0;
};

struct Config {
    std::string identifier;
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> schema;
    AppSection app;
    BuildSection build;
    BundleSection bundle;
    // Plugin name to its settings as compact JSON text (only "updater").
    std::map<std::string, std::string, std::less<>> plugins;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view crate_name;  // the package name
};

// An RGBA image whose pixels live in the program's static data.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The compressed front-end files by path ("index.html", "assets/app.js"), pointing at
// data compiled into the program.
using AssetTable = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;

struct AccessControl {
    PermissionCatalogue catalogue;
    CommandPermissions permissions;
};

struct ApplicationContext {
    Config config;
    PackageInfo package;
    Icon default_window_icon;
    std::optional<Icon> app_icon;  // absent
    AssetTable assets;
    ScriptPattern pattern = ScriptPattern::brownfield;
    AccessControl access;
    std::optional<std::vector<std::string>> global_api_scripts;  // absent
};

// ---- building it ------------------------------------------------------------------------

inline constexpr std::string_view kIdentifier = "com.brelion.tavik.qc";
inline constexpr std::string_view kProductName = "TAVIK QC";
inline constexpr std::string_view kVersionText = "1.0.14";
inline constexpr std::string_view kDevUrlText = "http://localhost:1421";
// The release endpoint and the public key of update signatures. The values here are
// placeholders until the release owner's own are built in with the CMake options
// TAVIK_UPDATE_ENDPOINT and TAVIK_UPDATE_PUBKEY (see docs/updates.md). The key is a public key,
// not a secret: it belongs in the program.
#ifdef TAVIK_UPDATE_ENDPOINT
inline constexpr std::string_view kUpdateEndpoint = TAVIK_UPDATE_ENDPOINT;
#else
inline constexpr std::string_view kUpdateEndpoint = "https://tavik.app/updates/qc/latest.json";
#endif
// The base64 text of the minisign public-key file.
#ifdef TAVIK_UPDATE_PUBKEY
inline constexpr std::string_view kUpdaterPubkey = TAVIK_UPDATE_PUBKEY;
#else
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDE1Rjc4REVGMzJCMTM1QgpSV1JiRXl2ejNuaGZRVnpJSWs0L1h0QkZV"
    "bkhpRW91NjRGSlZ0bCsyam0xNjQvOEpFN2I2WS80Swo=";
#endif

// The default window icon: 16 × 16 RGBA, 1,024 bytes of static data.
Icon default_window_icon();

// The whole context in one pass. It has no error result: a compiled-in value that fails
// to parse ends the process with status 101 (see build_fatal.hpp).
ApplicationContext generate_context(AssetTable assets);

// What start-up calls: `generate_context` on a thread of its own with an 8 MiB stack,
// waited for. A thread that cannot be started ends the process with status 101 after
// "unable to create thread with 8MiB stack".
ApplicationContext generate_context_on_startup_thread(AssetTable assets);

// What the program says of itself (in a problem report): the configured product name
// (none when the configuration has none), the package name and the package version.
struct AppIdentity {
    std::optional<std::string> product_name;
    std::string package_name;
    SemVer version;
    bool operator==(const AppIdentity&) const = default;
};
AppIdentity app_identity(const ApplicationContext& ctx);
// The same values taken straight from the compiled-in settings, without building the
// whole context.
AppIdentity builtin_app_identity();

// The updater's settings as the update commands read them from the plugin settings.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = false;
};
Result<UpdaterSettings> updater_settings(const Config& config);
// The compiled-in updater settings, without building the whole context.
UpdaterSettings builtin_updater_settings();

}  // namespace tavik::app_config
