#pragma once
// The permission catalogue of the shell's 13 built-in plugins: for each plugin the
// permissions by which a grant names its commands ("allow-set-title", "deny-set-title")
// and its default set. Built once from constants; read-only afterwards.
//
// Plugin keys: "core:app" … "core:window" for the nine core plugins (whose command keys
// carry the name without "core:", as in "plugin:window|title"), "core" for the plugin
// that only groups their default sets, and "dialog", "opener", "updater".
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavik::app_config {

// One scope entry: a map with a single member, "path" (a file-system path pattern) or
// "url" (an address pattern), holding a glob pattern.
struct ScopeEntry {
    std::string member;
    std::string pattern;
    bool operator==(const ScopeEntry&) const = default;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;  // command names, empty rather than absent
    std::vector<std::string> denied_commands;
    // Absent (not empty) wherever a permission carries no scope.
    std::optional<std::vector<ScopeEntry>> allowed_scope;
    std::optional<std::vector<ScopeEntry>> denied_scope;
};

struct PermissionSet {
    std::string identifier;
    std::string description;  // empty throughout the catalogue
    // A permission identifier of the set's own plugin, or a qualified reference
    // "plugin-key:identifier" naming a set of another plugin.
    std::vector<std::string> members;
};

struct PluginManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;  // byte order of identifiers
    std::map<std::string, PermissionSet, std::less<>> sets;      // named sets (none here)
};

// Ordered by byte-wise comparison of the plugin keys.
using PermissionCatalogue = std::map<std::string, PluginManifest, std::less<>>;

// The name of the shell's own version command of `core:app`.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The whole catalogue: 13 plugins, 351 permissions, 13 default sets.
PermissionCatalogue build_permission_catalogue();

// Lookups by exact, case-sensitive key; nullptr when absent.
const PluginManifest* find_manifest(const PermissionCatalogue& c, std::string_view plugin_key);
const Permission* find_permission(const PermissionCatalogue& c, std::string_view plugin_key,
                                  std::string_view identifier);
// "default" yields the default set; any other identifier a named set.
const PermissionSet* find_set(const PermissionCatalogue& c, std::string_view plugin_key,
                              std::string_view identifier);

// A qualified reference split at its last colon ("core:path:default" gives "core:path"
// and "default"); nullopt when it holds no colon.
struct QualifiedRef {
    std::string_view plugin_key;
    std::string_view identifier;
};
std::optional<QualifiedRef> split_qualified(std::string_view reference);

// The command key of a plugin's command: "plugin:", the plugin key without a leading
// "core:", "|" and the command ("core:menu", "append" gives "plugin:menu|append").
std::string command_key(std::string_view plugin_key, std::string_view command);
// The plugin name that command keys and global scopes carry ("core:menu" gives "menu").
std::string_view command_plugin_name(std::string_view plugin_key);

// A permission reached by expanding a set, with the plugin it belongs to.
struct ReachedPermission {
    std::string plugin_key;
    const Permission* permission = nullptr;  // points into the catalogue
};

// Walk a set's members in order, expanding qualified references to sets of other
// plugins in turn. An unknown plugin, set or permission, or a set reached again while it
// is being expanded, is an error.
Result<std::vector<ReachedPermission>> expand_set(const PermissionCatalogue& c, std::string_view plugin_key,
                                                  std::string_view set_identifier);

}  // namespace tavik::app_config
