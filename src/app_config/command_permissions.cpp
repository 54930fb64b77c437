/*
 * Turns permission grants into tables of allowed and denied commands and judges calls against
 * them. resolve_grants fills the tables and scopes; judge_call picks the route and hands back the
 * grants that let the call through; gather_scope joins their scopes with the plugin's own, and
 * check_open_path or check_open_url tests a target against the result. The grants in a CallAccess
 * point into the CommandPermissions, which must stay alive and unchanged until gather_scope is
 * done.
 */
#include "app_config/command_permissions.hpp"

#include <algorithm>
#include <array>

#include "app_config/build_fatal.hpp"

namespace tavik::app_config {

namespace {

// A set is looked up before a single permission, so the set wins where both bear the same name.
Result<std::vector<ReachedPermission>> reach(const PermissionCatalogue& c, std::string_view reference) {
    auto ref = split_qualified(reference);
    if (!ref) return failf("permission reference {} names no plugin", reference);
    if (find_set(c, ref->plugin_key, ref->identifier) != nullptr) {
        return expand_set(c, ref->plugin_key, ref->identifier);
    }
    const auto* p = find_permission(c, ref->plugin_key, ref->identifier);
    if (p == nullptr) return failf("unknown permission {}", reference);
    return std::vector<ReachedPermission>{{std::string(ref->plugin_key), p}};
}

void append(std::vector<ScopeEntry>& to, const std::optional<std::vector<ScopeEntry>>& from) {
    if (from) to.insert(to.end(), from->begin(), from->end());
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return glob_matches(p, label); });
}

// The origin must fit the grant's context, and then either label is enough, the webview's or the
// window's. A grant with both lists empty lets nothing through.
bool grant_passes(const CommandGrant& g, const CommandCall& call) {
    const bool origin_ok = std::visit(
        [&](const auto& ctx) {
            using C = std::decay_t<decltype(ctx)>;
            if constexpr (std::is_same_v<C, LocalContext>) {
                return std::holds_alternative<LocalOrigin>(call.origin);
            } else {
                const auto* remote = std::get_if<RemoteOrigin>(&call.origin);
                return remote != nullptr && glob_matches(ctx.url, remote->url);
            }
        },
        g.context);
    return origin_ok && (any_matches(g.webviews, call.webview) || any_matches(g.windows, call.window));
}

std::vector<const CommandGrant*> passing(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
                                         const CommandCall& call) {
    std::vector<const CommandGrant*> out;
    auto it = table.find(call.command);
    if (it == table.end()) return out;
    for (const auto& g : it->second) {
        if (grant_passes(g, call)) out.push_back(&g);
    }
    return out;
}

// Whether a path climbs out of where it seems to point: a pattern judges the text, so
// "$TEMP/../x" must not count as below the temporary directory.
bool has_parent_component(std::string_view path) {
    // Pieces between separators are compared whole: "/tmp/../x" gives "", "tmp", ".." and is
    // caught at the third, while "a..b" is one piece and passes. The loop ends because `start`
    // goes one past the size after the last piece.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_path_separator(path[end])) ++end;
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// A "path" entry's pattern with its leading variable replaced by its value, taken
// literally whatever characters the value holds. nullopt for an unknown variable.
std::optional<std::string> expand_path_pattern(std::string_view pattern, const ScopeVariables& vars) {
    if (!pattern.starts_with('$')) return std::string(pattern);
    constexpr std::string_view temp = "$TEMP";
    if (!pattern.starts_with(temp) || vars.temp_dir.empty()) return std::nullopt;
    auto rest = pattern.substr(temp.size());
    if (!rest.empty() && !is_path_separator(rest.front())) return std::nullopt;
    std::string_view dir = vars.temp_dir;
    while (dir.size() > 1 && is_path_separator(dir.back())) dir.remove_suffix(1);
    // With the root as the directory, "$TEMP/a" would become "//a"; dropping the lone separator
    // gives "/a". With "/tmp/", the trimming above leads to "/tmp/a".
    if (dir.size() == 1 && is_path_separator(dir.front()) && !rest.empty()) dir = {};
    return escape_glob(dir) + std::string(rest);
}

// `vars` also picks the kind of match: with it the pattern is a path and may start with a
// variable, without it plain text. An entry that cannot be expanded or parsed matches nothing.
bool entry_matches(const ScopeEntry& e, std::string_view member, std::string_view value, const ScopeVariables* vars) {
    if (e.member != member) return false;
    std::optional<std::string> pattern = vars != nullptr ? expand_path_pattern(e.pattern, *vars) : e.pattern;
    if (!pattern) return false;
    auto parsed = parse_glob(*pattern, vars != nullptr ? GlobMode::path : GlobMode::text);
    return parsed && glob_matches(*parsed, value);
}

Status check_open(const AccessScope& scope, std::string_view member, std::string_view value,
                  std::optional<std::string_view> with, const ScopeVariables* vars) {
    auto matches = [&](const ScopeEntry& e) { return entry_matches(e, member, value, vars); };
    // A request that names a program to open with is refused whatever the scope says. Otherwise
    // one allow entry must match and no deny entry may, so an empty scope refuses everything.
    const bool allowed = !with && !(vars != nullptr && has_parent_component(value)) &&
                         std::ranges::any_of(scope.allow, matches) && !std::ranges::any_of(scope.deny, matches);
    if (allowed) return {};
    auto message = fmt::format("Not allowed to open {} {}", member, value);
    if (with) message += fmt::format(" with {}", *with);
    return fail(std::move(message));
}

}  // namespace

Result<CommandPermissions> resolve_grants(const PermissionCatalogue& catalogue, std::span<const PermissionGrant> grants,
                                          std::string_view window_pattern) {
    CommandPermissions out;
    std::uint64_t next_scope_id = 1;
    for (const auto& grant : grants) {
        auto reached = reach(catalogue, grant.reference);
        if (!reached) return std::unexpected(reached.error());
        std::optional<std::uint64_t> scope_id;
        // Only a grant with a scope of its own gets an id, counted from 1, by which gather_scope
        // finds the scope again. Among the grants of build_command_permissions that is the report
        // scope alone, with id 1.
        if (grant.allowed_scope) {
            scope_id = next_scope_id++;
            out.command_scopes[*scope_id] = AccessScope{*grant.allowed_scope, {}};
        }
        for (const auto& [plugin_key, permission] : *reached) {
            const auto& p = *permission;
            // A permission that names no command only carries scope entries, which then hold for
            // the whole plugin, whichever grant let a call through.
            if (p.allowed_commands.empty() && p.denied_commands.empty()) {
                auto& global = out.global_scopes[std::string(command_plugin_name(plugin_key))];
                append(global.allow, p.allowed_scope);
                append(global.deny, p.denied_scope);
                continue;
            }
            auto window = parse_glob(window_pattern);
            if (!window) return std::unexpected(window.error().context("window pattern"));
            // Grants and denials share one record, so a denial too holds only for local pages with
            // a matching label.
            CommandGrant g{LocalContext{}, {std::move(*window)}, {}, scope_id};
            for (const auto& c : p.allowed_commands) out.allowed_commands[command_key(plugin_key, c)].push_back(g);
            for (const auto& c : p.denied_commands) out.denied_commands[command_key(plugin_key, c)].push_back(g);
        }
    }
    return out;
}

CommandPermissions build_command_permissions() {
    // The shell's default sets, the window queries once more for window "main", the
    // opener with its report scope, and focusing a webview.
    std::vector<ScopeEntry> report_scope;
    for (auto pattern : kReportPathScopes) report_scope.push_back({"path", std::string(pattern)});
    const std::array<PermissionGrant, 7> grants = {{
        {"core:default", {}},
        {"core:window:default", {}},
        {"dialog:default", {}},
        {"opener:default", {}},
        {"opener:allow-open-url", {}},
        {"opener:allow-open-path", report_scope},
        {"core:webview:allow-set-webview-focus", {}},
    }};
    // A reference that names nothing in the catalogue ends the process here instead of leaving a
    // permission out.
    return expect_built(resolve_grants(build_permission_catalogue(), grants, kMainWindow));
}

Result<CallAccess> judge_call(const CommandPermissions& permissions, const CommandCall& call) {
    const bool local = std::holds_alternative<LocalOrigin>(call.origin);
    // The program's own commands skip the tables while they are not listed; the same name from a
    // remote origin goes on to them and needs a grant.
    if (!call.command.starts_with("plugin:") && local && !permissions.program_commands_listed) {
        return CallAccess{CallRoute::program_command, {}};
    }
    auto refused = [&] { return failf("Command {} not allowed by ACL", call.command); };
    // Denials come first: one that matches outweighs any number of grants.
    if (!passing(permissions.denied_commands, call).empty()) return refused();
    auto grants = passing(permissions.allowed_commands, call);
    if (grants.empty()) return refused();
    return CallAccess{CallRoute::builtin_command, std::move(grants)};
}

// `plugin` must have the form command_plugin_name gives, the key under which resolve_grants stored
// the plugin-wide scope. An entry gathered twice does no harm, since check_open only asks whether
// any matches.
AccessScope gather_scope(const CommandPermissions& permissions, const CallAccess& access, std::string_view plugin) {
    AccessScope out;
    auto add = [&](const AccessScope& s) {
        out.allow.insert(out.allow.end(), s.allow.begin(), s.allow.end());
        out.deny.insert(out.deny.end(), s.deny.begin(), s.deny.end());
    };
    for (const auto* g : access.grants) {
        if (!g->scope_id) continue;
        if (auto it = permissions.command_scopes.find(*g->scope_id); it != permissions.command_scopes.end()) {
            add(it->second);
        }
    }
    if (auto it = permissions.global_scopes.find(plugin); it != permissions.global_scopes.end()) add(it->second);
    return out;
}

Status check_open_path(const AccessScope& scope, std::string_view path, std::optional<std::string_view> with,
                       const ScopeVariables& vars) {
    return check_open(scope, "path", path, with, &vars);
}

// Null variables make this a text match: "$TEMP" is not expanded, and ".." in an address is no
// ground for refusal.
Status check_open_url(const AccessScope& scope, std::string_view url, std::optional<std::string_view> with) {
    return check_open(scope, "url", url, with, nullptr);
}

}  // namespace tavik::app_config
