/*
 * Checks which commands a window may call, and what the opener may open, against the permission
 * table built into the program. A call first goes to judge_call, which answers with a route and
 * the grants that let it pass, or with an error. For opener commands gather_scope then collects
 * the scope that goes with the accepted call, and check_open_path or check_open_url holds the path
 * or address against it. The tests share one table through permissions(), except the deny test,
 * which resolves its own from a short list of grants. Refusals are compared as whole texts, so
 * rewording a message breaks tests here.
 */
#include "app_config/command_permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tavik::app_config {
namespace TAVIK_UNITY_ID {

// Built on the first call and then shared by reference. It is const, so no test can change what a
// later one sees and the tests may run in any order.
const CommandPermissions& permissions() {
    static const CommandPermissions p = build_command_permissions();
    return p;
}

// Fills in the label "main" twice and a local origin, the combination the built-in grants are
// written for. A test that needs another label or a remote origin spells out the whole CommandCall
// instead.
CommandCall from_main(std::string_view command) { return {command, "main", "main", LocalOrigin{}}; }

TEST(CommandPermissions, GrantsNinetyNineKeysToWindowMainOnly) {
    const auto& p = permissions();
    EXPECT_EQ(p.allowed_commands.size(), 99u);
    EXPECT_TRUE(p.denied_commands.empty());
    // The table does not list the program's own commands. This is why check_file passes in the
    // next test although it has no key here.
    EXPECT_FALSE(p.program_commands_listed);

    std::size_t grants = 0;
    std::set<std::string> plugins;
    for (const auto& [key, list] : p.allowed_commands) {
        SCOPED_TRACE(key);
        // Cuts the plugin name out of the key: "plugin:" is 7 characters long, so in
        // "plugin:window|title" the bar stands at 13 and substr(7, 6) gives "window".
        plugins.insert(key.substr(7, key.find('|') - 7));
        // A key holds one entry for each grant that reaches it, so a command granted along two
        // ways has two. That is expected of the window commands and of open_url; the other keys
        // have one.
        const std::size_t expected = key.starts_with("plugin:window|") || key == "plugin:opener|open_url" ? 2 : 1;
        EXPECT_EQ(list.size(), expected);
        for (const auto& g : list) {
            EXPECT_TRUE(std::holds_alternative<LocalContext>(g.context));
            // Stops the test before windows[0] is read from an empty list.
            ASSERT_EQ(g.windows.size(), 1u);
            EXPECT_EQ(g.windows[0].text, "main");
            EXPECT_TRUE(g.webviews.empty());
            // The id is the key into command_scopes, where the path patterns of open_path are
            // looked up below under 1. The other commands carry no id and so have no command scope
            // of their own.
            EXPECT_EQ(g.scope_id, key == "plugin:opener|open_path" ? std::optional<std::uint64_t>(1) : std::nullopt);
        }
        grants += list.size();
    }
    // Follows from the counts above: 28 window keys and open_url with two grants each make 58, and
    // the remaining 70 of the 99 keys add one each.
    EXPECT_EQ(grants, 128u);
    EXPECT_EQ(plugins, (std::set<std::string>{"app", "dialog", "event", "image", "menu", "opener", "path",
                                              "resources", "tray", "webview", "window"}));
    EXPECT_TRUE(p.allowed_commands.contains("plugin:webview|set_webview_focus"));
    EXPECT_TRUE(p.allowed_commands.contains("plugin:app|shell_version"));

    ASSERT_EQ(p.command_scopes.size(), 1u);
    EXPECT_EQ(p.command_scopes.at(1).allow, (std::vector<ScopeEntry>{{"path", "$TEMP/tavik-qc-*.html"},
                                                                   {"path", "$TEMP/tavik-qc-*/tavik-qc-*.html"}}));
    EXPECT_TRUE(p.command_scopes.at(1).deny.empty());
    // Global scopes are keyed by plugin, not by command. The web, mail and phone patterns
    // therefore sit under "opener" and not under an id like the paths of open_path.
    ASSERT_EQ(p.global_scopes.size(), 1u);
    EXPECT_EQ(p.global_scopes.at("opener").allow,
              (std::vector<ScopeEntry>{{"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}}));
    EXPECT_TRUE(p.global_scopes.at("opener").deny.empty());
}

TEST(CommandPermissions, AllowsTheFrontEndsCallsAndRefusesTheRest) {
    for (const char* cmd : {"plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_path",
                            "plugin:opener|open_url", "plugin:event|listen", "plugin:event|unlisten",
                            "plugin:app|name", "plugin:app|version", "plugin:opener|reveal_item_in_dir"}) {
        auto a = judge_call(permissions(), from_main(cmd));
        ASSERT_TRUE(a) << a.error().full();
        EXPECT_EQ(a->route, CallRoute::builtin_command);
        EXPECT_FALSE(a->grants.empty());
    }
    // A name without the "plugin:" prefix takes the other route: it needs no key in the table as
    // long as the call is local. The same command from a remote origin is among the refused calls
    // below.
    auto program = judge_call(permissions(), from_main("check_file"));
    ASSERT_TRUE(program);
    EXPECT_EQ(program->route, CallRoute::program_command);

    const RemoteOrigin remote{"https://example.org/"};
    // The first four rows name commands without a grant; the updater is known to the catalogue,
    // yet nothing grants it. "plugin:Dialog|open" differs from a granted key only in case, so keys
    // are compared exactly. The last three rows use commands that pass from the local main window
    // and change only the label or the origin.
    const std::vector<std::pair<CommandCall, const char*>> refused = {
        {from_main("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL"},
        {from_main("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL"},
        {from_main("plugin:updater|download_and_install"),
         "Command plugin:updater|download_and_install not allowed by ACL"},
        {from_main("plugin:webview|create_webview_window"),
         "Command plugin:webview|create_webview_window not allowed by ACL"},
        {from_main("plugin:Dialog|open"), "Command plugin:Dialog|open not allowed by ACL"},
        {{"plugin:dialog|open", "manual", "manual", LocalOrigin{}}, "Command plugin:dialog|open not allowed by ACL"},
        {{"plugin:dialog|open", "main", "main", remote}, "Command plugin:dialog|open not allowed by ACL"},
        {{"check_file", "main", "main", remote}, "Command check_file not allowed by ACL"},
    };
    for (const auto& [call, text] : refused) {
        auto a = judge_call(permissions(), call);
        ASSERT_FALSE(a) << call.command;
        EXPECT_EQ(a.error().full(), text);
    }
}

TEST(CommandPermissions, DenyOverridesAllow) {
    const std::vector<PermissionGrant> grants = {
        {"core:window:default", {}},
        {"core:window:deny-title", {}},
        {"core:default", {}},
    };
    auto p = resolve_grants(build_permission_catalogue(), grants, "main");
    ASSERT_TRUE(p) << p.error().full();
    ASSERT_EQ(p->denied_commands.size(), 1u);
    // The deny does not take the allow entries away. Both remain, one through core:window:default
    // and one through core:default, which includes the window set, and it is judge_call that lets
    // the deny win.
    EXPECT_EQ(p->allowed_commands.at("plugin:window|title").size(), 2u);
    EXPECT_EQ(judge_call(*p, from_main("plugin:window|title")).error().full(),
              "Command plugin:window|title not allowed by ACL");
    // A deny reaches its own command only; another one from the same default set still passes.
    EXPECT_TRUE(judge_call(*p, from_main("plugin:window|scale_factor")));

    // A name the catalogue does not know fails the whole resolution instead of being skipped, so a
    // misspelt grant cannot go unnoticed.
    auto unknown = resolve_grants(build_permission_catalogue(), std::vector<PermissionGrant>{{"opener:allow-all", {}}},
                                  "main");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().full(), "unknown permission opener:allow-all");
    // The window label is parsed as a glob pattern as well. In "ma[in" the bracket at position 2,
    // counted from 0, is never closed, and the glob error is passed on behind "window pattern: ".
    auto bad_window = resolve_grants(build_permission_catalogue(), grants, "ma[in");
    ASSERT_FALSE(bad_window);
    EXPECT_EQ(bad_window.error().full(), "window pattern: glob pattern \"ma[in\": unclosed character class at position 2");
}

// Takes the two steps that come before a check: the call must be accepted before there are grants
// whose scope can be gathered. The plugin is fixed to "opener", so the helper suits only that
// plugin's commands.
AccessScope scope_of(std::string_view command) {
    auto access = judge_call(permissions(), from_main(command));
    EXPECT_TRUE(access);
    return gather_scope(permissions(), *access, "opener");
}

TEST(CommandPermissions, OpenerOpensReportsInTheTemporaryDirectoryOnly) {
    // The brackets and the closing slash are deliberate. Brackets are special in a pattern, so the
    // directory has to be taken literally when it replaces $TEMP, and the slash must not double
    // the one that follows $TEMP.
    const ScopeVariables vars{"/tmp/qc [1]/"};
    const auto scope = scope_of("plugin:opener|open_path");
    struct Row {
        const char* path;
        // The program to open the path with, when the caller names one.
        std::optional<std::string_view> with;
        const char* error;  // nullptr: opens
    };
    // The two patterns allow a report directly in the directory or exactly one tavik-qc- folder
    // below it, because a star stops at a slash; "tavik-qc-1000/x/" is one level too deep.
    // "/tmp/qc 1/" would match if "[1]" were read as a character class. In the last row the path
    // alone would pass, and only the named program gets it refused.
    const std::vector<Row> rows = {
        {"/tmp/qc [1]/tavik-qc-Song.final.html", {}, nullptr},
        {"/tmp/qc [1]/tavik-qc-.wav.html", {}, nullptr},
        {"/tmp/qc [1]/tavik-qc-batch-Album.Deluxe.html", {}, nullptr},
        {"/tmp/qc [1]/tavik-qc-1000/tavik-qc-Song.html", {}, nullptr},
        {"/tmp/qc [1]/tavik-qc-1000/x/tavik-qc-Song.html", {},
         "Not allowed to open path /tmp/qc [1]/tavik-qc-1000/x/tavik-qc-Song.html"},
        {"/tmp/qc [1]/other/tavik-qc-Song.html", {}, "Not allowed to open path /tmp/qc [1]/other/tavik-qc-Song.html"},
        {"/tmp/qc 1/tavik-qc-Song.html", {}, "Not allowed to open path /tmp/qc 1/tavik-qc-Song.html"},
        {"/home/u/Documents/tavik-qc-Song.html", {}, "Not allowed to open path /home/u/Documents/tavik-qc-Song.html"},
        {"/tmp/qc [1]/setup.exe", {}, "Not allowed to open path /tmp/qc [1]/setup.exe"},
        {"/tmp/qc [1]/sub/tavik-qc-a.html", {}, "Not allowed to open path /tmp/qc [1]/sub/tavik-qc-a.html"},
        {"/tmp/qc [1]/tavik-qc-../../etc/tavik-qc-a.html", {},
         "Not allowed to open path /tmp/qc [1]/tavik-qc-../../etc/tavik-qc-a.html"},
        {"/tmp/qc [1]/tavik-qc-Song.html", "cmd", "Not allowed to open path /tmp/qc [1]/tavik-qc-Song.html with cmd"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto s = check_open_path(scope, r.path, r.with, vars);
        if (r.error == nullptr) {
            EXPECT_TRUE(s) << s.error().full();
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().full(), r.error);
        }
    }
    // Paths outside a deny entry's reach pass; inside it a deny wins over any allow.
    const AccessScope with_deny{{{"path", "$TEMP/**"}}, {{"path", "$TEMP/private/**"}}};
    EXPECT_TRUE(check_open_path(with_deny, "/tmp/x/a.txt", {}, {"/tmp/x"}));
    EXPECT_FALSE(check_open_path(with_deny, "/tmp/x/private/a.txt", {}, {"/tmp/x"}));
    // A pattern judges text: climbing out of the directory never counts as below it.
    EXPECT_FALSE(check_open_path(with_deny, "/tmp/x/../../etc/passwd", {}, {"/tmp/x"}));
}

TEST(CommandPermissions, OpenerOpensFourAddressForms) {
    const auto scope = scope_of("plugin:opener|open_url");
    for (const char* url : {"mailto:qc@example.org?subject=TAVIK%20QC%20problem&body=Version%201.0.14",
                            "https://example.org/download/qc?os=win#latest", "http://localhost:1421/", "tel:+491234"}) {
        EXPECT_TRUE(check_open_url(scope, url, {})) << url;
    }
    for (const char* url : {"file:///C:/Windows/System32/calc.exe", "javascript:alert(1)", "HTTPS://example.org/",
                            "ms-settings:display"}) {
        auto s = check_open_url(scope, url, {});
        ASSERT_FALSE(s) << url;
        EXPECT_EQ(s.error().full(), std::string("Not allowed to open url ") + url);
    }
    // The command scope of open_path names paths only; it lends open_url nothing.
    EXPECT_FALSE(check_open_url(scope_of("plugin:opener|open_path"), "/tmp/tavik-qc-a.html", {}));
}

}  // namespace
}  // namespace tavik::app_config
