/*
 * Expands constant tables of command names into a map of plugins, each with generated allow and
 * deny permissions and a default set, and answers lookups on that map. The default sets are
 * separate hand-kept tables whose members are plain strings; they are resolved only when a set is
 * expanded, so a misspelt member surfaces there and not while the catalogue is built. Expansion
 * walks sets depth first and returns pointers into the catalogue, which therefore has to outlive
 * the result.
 */
#include "app_config/plugin_catalogue.hpp"

#include <algorithm>
#include <array>

namespace tavik::app_config {

namespace {

using sv = std::string_view;

// ---- commands of each plugin ----------------------------------------------------------

constexpr std::array<sv, 15> kAppCommands = {
    "app_hide",      "app_show",        "bundle_type",         "default_window_icon",       "fetch_data_store_identifiers",
    "identifier",    "name",            "register_listener",   "remove_data_store",         "remove_listener",
    "set_app_theme", "set_dock_visibility", kShellVersionCommand, "supports_multiple_windows", "version",
};
// The sizes in these tables are written out by hand. An extra entry does not compile, but a
// missing one leaves an empty name at the end, from which build_manifest would make a permission
// called "allow-".
constexpr std::array<sv, 4> kEventCommands = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<sv, 5> kImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<sv, 22> kMenuCommands = {
    "append",          "create_default",
    "get",             "insert",
    "is_checked",      "is_enabled",
    "items",           "new",
    "popup",           "prepend",
    "remove",          "remove_at",
    "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled",     "set_icon",
    "set_text",        "text",
};
constexpr std::array<sv, 8> kPathCommands = {"basename", "dirname", "extname", "is_absolute",
                                             "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<sv, 1> kResourcesCommands = {"close"};
// Names such as "new" and "set_icon" recur in several tables without clashing, because each plugin
// keeps its permissions in a map of its own.
constexpr std::array<sv, 12> kTrayCommands = {
    "get_by_id",    "new",        "remove_by_id",        "set_icon",
    "set_icon_as_template", "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
constexpr std::array<sv, 18> kWebviewCommands = {
    "clear_all_browsing_data", "create_webview",        "create_webview_window",
    "get_all_webviews",        "internal_toggle_devtools", "print",
    "reparent",                "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus",       "set_webview_position",  "set_webview_size",
    "set_webview_zoom",        "webview_close",         "webview_hide",
    "webview_position",        "webview_show",          "webview_size",
};
constexpr std::array<sv, 78> kWindowCommands = {
    "activity_name",        "available_monitors",    "center",
    "close",                "create",                "current_monitor",
    "cursor_position",      "destroy",               "get_all_windows",
    "hide",                 "inner_position",        "inner_size",
    "internal_toggle_maximize", "is_always_on_top",  "is_closable",
    "is_decorated",         "is_enabled",            "is_focused",
    "is_fullscreen",        "is_maximizable",        "is_maximized",
    "is_minimizable",       "is_minimized",          "is_resizable",
    "is_visible",           "maximize",              "minimize",
    "monitor_from_point",   "outer_position",        "outer_size",
    "primary_monitor",      "request_user_attention", "scale_factor",
    "scene_identifier",     "set_always_on_bottom",  "set_always_on_top",
    "set_background_color", "set_badge_count",       "set_badge_label",
    "set_closable",         "set_content_protected", "set_cursor_grab",
    "set_cursor_icon",      "set_cursor_position",   "set_cursor_visible",
    "set_decorations",      "set_effects",           "set_enabled",
    "set_focus",            "set_focusable",         "set_fullscreen",
    "set_icon",             "set_ignore_cursor_events", "set_max_size",
    "set_maximizable",      "set_min_size",          "set_minimizable",
    "set_overlay_icon",     "set_position",          "set_progress_bar",
    "set_resizable",        "set_shadow",            "set_simple_fullscreen",
    "set_size",             "set_size_constraints",  "set_skip_taskbar",
    "set_theme",            "set_title",             "set_title_bar_style",
    "set_visible_on_all_workspaces", "show",         "start_dragging",
    "start_resize_dragging", "theme",                "title",
    "toggle_maximize",      "unmaximize",            "unminimize",
};
// Asking and confirming have no command here; build_manifest adds their permissions on top of
// "message".
constexpr std::array<sv, 3> kDialogCommands = {"message", "open", "save"};
constexpr std::array<sv, 3> kOpenerCommands = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::array<sv, 4> kUpdaterCommands = {"check", "download", "download_and_install", "install"};

// ---- default sets, members in their stored order --------------------------------------

constexpr std::array<sv, 9> kCoreDefault = {
    "core:path:default",  "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",     "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};
// Leaves out 7 of the 15 commands, among them hiding the app, setting its theme and removing a
// data store. Each entry has to equal what permission_id makes of a command, so renaming
// kShellVersionCommand means changing "allow-shell-version" too.
constexpr std::array<sv, 8> kAppDefault = {
    "allow-version",    "allow-name",              "allow-shell-version",   "allow-identifier",
    "allow-bundle-type", "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows",
};
constexpr std::array<sv, 4> kEventDefault = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};
constexpr std::array<sv, 5> kImageDefault = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                             "allow-size"};
// Covers all 22 menu commands, in another order than the command table. Expansion returns
// permissions in the order of this list.
constexpr std::array<sv, 22> kMenuDefault = {
    "allow-new",         "allow-append",          "allow-prepend",
    "allow-insert",      "allow-remove",          "allow-remove-at",
    "allow-items",       "allow-get",             "allow-popup",
    "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
    "allow-text",        "allow-set-text",        "allow-is-enabled",
    "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked",
    "allow-set-icon",
};
constexpr std::array<sv, 8> kPathDefault = {"allow-resolve-directory", "allow-resolve", "allow-normalize",
                                            "allow-join",              "allow-dirname", "allow-extname",
                                            "allow-basename",          "allow-is-absolute"};
constexpr std::array<sv, 1> kResourcesDefault = {"allow-close"};
constexpr std::array<sv, 12> kTrayDefault = {
    "allow-new",        "allow-get-by-id",    "allow-remove-by-id",     "allow-set-icon",
    "allow-set-menu",   "allow-set-tooltip",  "allow-set-title",        "allow-set-visible",
    "allow-set-temp-dir-path", "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};
// Only 4 of the 18 commands: three queries and the devtools toggle. Creating, closing, moving or
// resizing a webview needs a permission of its own.
constexpr std::array<sv, 4> kWebviewDefault = {"allow-get-all-webviews", "allow-webview-position",
                                               "allow-webview-size", "allow-internal-toggle-devtools"};
// 28 of the 78 commands: queries, plus the internal maximize toggle at the end. A new setter added
// to kWindowCommands stays outside the default until it is listed here as well.
constexpr std::array<sv, 28> kWindowDefault = {
    "allow-get-all-windows",   "allow-scale-factor",     "allow-inner-position",
    "allow-outer-position",    "allow-inner-size",       "allow-outer-size",
    "allow-is-fullscreen",     "allow-is-minimized",     "allow-is-maximized",
    "allow-is-focused",        "allow-is-decorated",     "allow-is-resizable",
    "allow-is-maximizable",    "allow-is-minimizable",   "allow-is-closable",
    "allow-is-visible",        "allow-is-enabled",       "allow-title",
    "allow-current-monitor",   "allow-primary-monitor",  "allow-monitor-from-point",
    "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top",  "allow-activity-name",    "allow-scene-identifier",
    "allow-internal-toggle-maximize",
};
constexpr std::array<sv, 3> kDialogDefault = {"allow-message", "allow-save", "allow-open"};
// "allow-open-url" names the command but carries no addresses, while "allow-default-urls" carries
// addresses but names no command; the set needs both to express opening the usual links. Opening a
// path is not part of it.
constexpr std::array<sv, 3> kOpenerDefault = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
constexpr std::array<sv, 4> kUpdaterDefault = {"allow-check", "allow-download", "allow-install",
                                               "allow-download-and-install"};

// The addresses any page of the program may open with the system's handler.
constexpr std::array<sv, 4> kDefaultUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

// Holds views only. They stay valid because the tables behind them have static storage; a spec
// built from a temporary string or vector would dangle.
struct PluginSpec {
    sv key;
    std::span<const sv> commands;
    std::span<const sv> default_members;
};

// In key order, the order the catalogue is built in.
const std::array<PluginSpec, 13> kPlugins = {{
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"dialog", kDialogCommands, kDialogDefault},
    {"opener", kOpenerCommands, kOpenerDefault},
    {"updater", kUpdaterCommands, kUpdaterDefault},
}};

// "allow-" or "deny-" and the command with hyphens for underscores.
std::string permission_id(sv prefix, sv command) {
    // "set_as_app_menu" with "allow-" gives "allow-set-as-app-menu". Nothing has to turn this back
    // into a command name, since the permission stores the original spelling beside its
    // identifier.
    std::string id(prefix);
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

// The braces fill the members by position: identifier, allowed commands, denied commands, then the
// two scopes, left absent. The first two lists have the same type, so swapping them would compile
// and turn a grant into a denial.
Permission allow(sv id, sv command) { return Permission{std::string(id), {std::string(command)}, {}, {}, {}}; }
Permission deny(sv id, sv command) { return Permission{std::string(id), {}, {std::string(command)}, {}, {}}; }

// The key is copied out first because the permission itself is moved into the map. An identifier
// that is already present is replaced without an error.
void insert(PluginManifest& m, Permission p) {
    auto id = p.identifier;
    m.permissions.insert_or_assign(std::move(id), std::move(p));
}

// Two permissions per command make 2 * 173 = 346 over all plugins; the four dialog extras and the
// one opener extra bring the catalogue to 351. For "core", which has no commands, the loop adds
// nothing and only the default set remains.
PluginManifest build_manifest(const PluginSpec& spec) {
    PluginManifest m;
    m.default_set = PermissionSet{"default", "", {spec.default_members.begin(), spec.default_members.end()}};
    for (sv c : spec.commands) {
        insert(m, allow(permission_id("allow-", c), c));
        insert(m, deny(permission_id("deny-", c), c));
    }
    if (spec.key == "dialog") {
        // Asking and confirming are message dialogs with other buttons.
        for (sv id : {sv("allow-ask"), sv("allow-confirm")}) insert(m, allow(id, "message"));
        // Both ids deny the "message" command as a whole, just as "deny-message" does.
        for (sv id : {sv("deny-ask"), sv("deny-confirm")}) insert(m, deny(id, "message"));
    } else if (spec.key == "opener") {
        // A permission with a scope and no commands: the four patterns go into the allowed scope,
        // and the denied scope stays absent.
        std::vector<ScopeEntry> urls;
        for (sv u : kDefaultUrls) urls.push_back({"url", std::string(u)});
        insert(m, Permission{"allow-default-urls", {}, {}, std::move(urls), {}});
    }
    return m;
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue c;
    for (const auto& spec : kPlugins) c.insert_or_assign(std::string(spec.key), build_manifest(spec));
    return c;
}

// The map compares with std::less<>, so the view is looked up without building a std::string. The
// pointer refers to the map's own entry and lasts until that entry is erased or the catalogue is
// destroyed.
const PluginManifest* find_manifest(const PermissionCatalogue& c, std::string_view plugin_key) {
    auto it = c.find(plugin_key);
    return it == c.end() ? nullptr : &it->second;
}

const Permission* find_permission(const PermissionCatalogue& c, std::string_view plugin_key,
                                  std::string_view identifier) {
    // A missing plugin and a missing permission both come back as nullptr, so a caller that has to
    // tell them apart must call find_manifest itself.
    const auto* m = find_manifest(c, plugin_key);
    if (m == nullptr) return nullptr;
    auto it = m->permissions.find(identifier);
    return it == m->permissions.end() ? nullptr : &it->second;
}

const PermissionSet* find_set(const PermissionCatalogue& c, std::string_view plugin_key,
                              std::string_view identifier) {
    const auto* m = find_manifest(c, plugin_key);
    if (m == nullptr) return nullptr;
    // The default set lives outside the map of named sets and is answered first, so an entry
    // stored in that map under "default" would not be reached.
    if (identifier == "default") return m->default_set ? &*m->default_set : nullptr;
    auto it = m->sets.find(identifier);
    return it == m->sets.end() ? nullptr : &it->second;
}

std::optional<QualifiedRef> split_qualified(std::string_view reference) {
    // Searching from the end matters because plugin keys may hold a colon themselves; a search
    // from the front would cut "core:path:default" into "core" and "path:default".
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Both parts are views into the argument and must not outlive it. A reference ending in a
    // colon gives an empty identifier, not nullopt.
    return QualifiedRef{reference.substr(0, colon), reference.substr(colon + 1)};
}

std::string_view command_plugin_name(std::string_view plugin_key) {
    constexpr std::string_view core = "core:";
    // The colon is part of the prefix, so the plain key "core" is returned unchanged, as are
    // "dialog" and the like. The result is a view into the argument.
    return plugin_key.starts_with(core) ? plugin_key.substr(core.size()) : plugin_key;
}

std::string command_key(std::string_view plugin_key, std::string_view command) {
    return fmt::format("plugin:{}|{}", command_plugin_name(plugin_key), command);
}

namespace {

// Appends the permissions of one set to out and calls itself for each qualified member. The active
// list holds the sets on the current path from the outermost one down, so it serves to detect
// cycles and not to remove duplicates.
Status expand_into(const PermissionCatalogue& c, std::string_view plugin_key, std::string_view set_id,
                   std::vector<std::string>& active, std::vector<ReachedPermission>& out) {
    const auto* set = find_set(c, plugin_key, set_id);
    // An unknown plugin ends up here too, as find_set returns nullptr for either case.
    if (set == nullptr) return failf("unknown permission set {}:{}", plugin_key, set_id);
    auto name = fmt::format("{}:{}", plugin_key, set_id);
    if (std::ranges::find(active, name) != active.end()) {
        return failf("permission set {} includes itself", name);
    }
    active.push_back(name);
    for (const auto& member : set->members) {
        // A colon alone marks a member as a set. A permission of another plugin cannot be listed
        // this way: "core:window:allow-title" would be looked up as a set and fail as unknown.
        if (auto ref = split_qualified(member)) {
            // Sharing both lists gives one flat result in depth-first order. For the default set
            // of "core" that is 8 permissions from path, 4 from event, 28 from window and so on,
            // 92 in all.
            if (auto s = expand_into(c, ref->plugin_key, ref->identifier, active, out); !s) return s;
            continue;
        }
        const auto* p = find_permission(c, plugin_key, member);
        if (p == nullptr) return failf("unknown permission {}:{}", plugin_key, member);
        out.push_back({std::string(plugin_key), p});
    }
    // Removing the name on the way out lets a sibling member reach the same set again, in which
    // case its permissions appear twice. The error returns skip this step, which does no harm
    // because expand_set discards the list.
    active.pop_back();
    return {};
}

}  // namespace

Result<std::vector<ReachedPermission>> expand_set(const PermissionCatalogue& c, std::string_view plugin_key,
                                                  std::string_view set_identifier) {
    std::vector<std::string> active;
    std::vector<ReachedPermission> out;
    // A failure anywhere drops what was collected so far; the caller gets the complete expansion
    // or just the error.
    if (auto s = expand_into(c, plugin_key, set_identifier, active, out); !s) return std::unexpected(s.error());
    return out;
}

}  // namespace tavik::app_config
