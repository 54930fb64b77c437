#pragma once
// Which of the shell's built-in commands the front end may call, from which window and
// origin, and within which scopes; and the judgement of one call against that list.
//
// The program's own commands (check_file, list_specs, …) have no key here: a call of one
// of them from the program's own front end goes to the command handler untouched.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_config/glob.hpp"
#include "app_config/plugin_catalogue.hpp"
#include "core/error.hpp"

namespace tavik::app_config {

// Where a grant applies: the program's own front end, or pages at matching addresses.
struct LocalContext {};
struct RemoteContext {
    GlobPattern url;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct CommandGrant {
    ExecutionContext context = LocalContext{};
    std::vector<GlobPattern> windows;   // over window labels
    std::vector<GlobPattern> webviews;  // over webview labels
    std::optional<std::uint64_t> scope_id;  // a key of `command_scopes`
};

struct AccessScope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

struct CommandPermissions {
    // Command key ("plugin:dialog|open") to its grants, never an empty list.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
    std::map<std::uint64_t, AccessScope> command_scopes;
    // Plugin name as command keys carry it ("opener") to the scope of all its commands.
    std::map<std::string, AccessScope, std::less<>> global_scopes;
    // False: the list does not govern the program's own commands.
    bool program_commands_listed = false;
};

// The name of the one window the front end lives in.
inline constexpr std::string_view kMainWindow = "main";

// Opened reports are the only paths the front end hands to the system's handler: the
// export commands write them as "tavik-qc-…html" into the temporary directory, or into
// the user's private report folder "tavik-qc-{uid}" inside it.
inline constexpr std::array<std::string_view, 2> kReportPathScopes = {"$TEMP/tavik-qc-*.html",
                                                                      "$TEMP/tavik-qc-*/tavik-qc-*.html"};

// The list of the program: 99 command keys for window "main" and the local front end,
// opener paths only for reports (`kReportPathScopes`), opener addresses only of the
// forms "mailto:*", "tel:*", "http://*" and "https://*". Ends the process should a
// window pattern fail to parse (it cannot).
CommandPermissions build_command_permissions();

// One grant of the catalogue's names: a permission or a set, as a qualified reference
// ("core:default", "opener:allow-open-url"), with an allowed scope of its own.
struct PermissionGrant {
    std::string_view reference;
    std::optional<std::vector<ScopeEntry>> allowed_scope;
};

// Resolve grants for the windows matching `window_pattern` in the local context: every
// command that a reached permission allows or denies becomes a grant under its command
// key; a grant's own scope becomes a command scope (ids from 1 in grant order); the
// allowed and denied scope of a permission that names no command joins its plugin's
// global scope.
Result<CommandPermissions> resolve_grants(const PermissionCatalogue& catalogue, std::span<const PermissionGrant> grants,
                                          std::string_view window_pattern);

// ---- judging one call ----------------------------------------------------------------

struct LocalOrigin {};
struct RemoteOrigin {
    std::string url;
};
using CallOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandCall {
    std::string_view command;  // "plugin:dialog|open", or a program command's name
    std::string_view window;   // label of the calling window
    std::string_view webview;  // label of the calling webview
    CallOrigin origin;
};

enum class CallRoute : std::uint8_t {
    program_command,  // to the program's command handler
    builtin_command,  // to the shell's command, with the passing grants
};

struct CallAccess {
    CallRoute route = CallRoute::builtin_command;
    std::vector<const CommandGrant*> grants;  // point into the CommandPermissions judged against
};

// Judge a call: a denied grant that passes refuses it before the allowed ones are
// looked at; without a passing allowed grant it is refused with
// "Command {} not allowed by ACL".
Result<CallAccess> judge_call(const CommandPermissions& permissions, const CommandCall& call);

// The scope a built-in command works under: the command scopes of its passing grants,
// then the global scope of its plugin ("opener").
AccessScope gather_scope(const CommandPermissions& permissions, const CallAccess& access, std::string_view plugin);

// Values of the variables a path pattern may start with.
struct ScopeVariables {
    std::string temp_dir;  // "$TEMP"
};

// The opener's judgement of one argument. A path or address passes when an allow entry
// of its kind matches and no deny entry does; a path with a ".." component never passes,
// and neither does a call that names a program to open with (no entry allows one).
// Refusals: "Not allowed to open path {}" / "Not allowed to open url {}", followed by
// " with {}" when a program was named.
Status check_open_path(const AccessScope& scope, std::string_view path, std::optional<std::string_view> with,
                       const ScopeVariables& vars);
Status check_open_url(const AccessScope& scope, std::string_view url, std::optional<std::string_view> with);

}  // namespace tavik::app_config
