/*
 * Checks the catalogue of permissions that each plugin defines and the functions that search it. A
 * reference such as "core:path:default" is split into plugin and identifier, which lead to a
 * permission or a set, and expand_set follows a set's members, across plugins if need be, down to
 * single permissions. command_key then joins plugin and command into the form "plugin:menu|new".
 * Counts and order are pinned as well as names.
 */
#include "app_config/plugin_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavik::app_config {
namespace TAVIK_UNITY_ID {

// Built once and shared read-only. The test that damages the catalogue builds a copy of its own
// instead.
const PermissionCatalogue& catalogue() {
    static const PermissionCatalogue c = build_permission_catalogue();
    return c;
}

// Lists the keys in the order in which the permissions were reached and drops no duplicates. Only
// allowed commands count, so a permission that carries nothing but a scope adds no key.
std::vector<std::string> command_keys_of(const std::vector<ReachedPermission>& reached) {
    std::vector<std::string> out;
    for (const auto& r : reached) {
        for (const auto& c : r.permission->allowed_commands) out.push_back(command_key(r.plugin_key, c));
    }
    return out;
}

TEST(PluginCatalogue, HoldsThirteenPluginsInKeyOrderWithTheirCounts) {
    struct Row {
        const char* key;
        std::size_t permissions;
        std::size_t allow;
        // Members as listed in the default set, before sets among them are expanded: "core" lists
        // 9 here but expands to 92 permissions further down.
        std::size_t default_members;
    };
    // The rows must stand in the order of the catalogue's keys, because the loop pairs them by
    // position. Mostly half of the permissions allow and half deny, as with 78 of 156 for
    // core:window. The opener has 4 of 7, since its default addresses have no deny counterpart,
    // and "core" has no permissions, only a default set.
    const std::vector<Row> rows = {
        {"core", 0, 0, 9},          {"core:app", 30, 15, 8},   {"core:event", 8, 4, 4},
        {"core:image", 10, 5, 5},   {"core:menu", 44, 22, 22}, {"core:path", 16, 8, 8},
        {"core:resources", 2, 1, 1}, {"core:tray", 24, 12, 12}, {"core:webview", 36, 18, 4},
        {"core:window", 156, 78, 28}, {"dialog", 10, 5, 3},     {"opener", 7, 4, 3},
        {"updater", 8, 4, 4},
    };
    const auto& c = catalogue();
    // Must stop the test on a difference, or rows[i++] could run past the end of the table.
    ASSERT_EQ(c.size(), rows.size());
    std::size_t i = 0, total = 0, members = 0;
    for (const auto& [key, m] : c) {
        const auto& row = rows[i++];
        SCOPED_TRACE(row.key);
        EXPECT_EQ(key, row.key);
        EXPECT_EQ(m.permissions.size(), row.permissions);
        auto allows = std::ranges::count_if(m.permissions, [](const auto& e) { return e.first.starts_with("allow-"); });
        EXPECT_EQ(static_cast<std::size_t>(allows), row.allow);
        ASSERT_TRUE(m.default_set.has_value());
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_EQ(m.default_set->members.size(), row.default_members);
        // The default set is kept in a field of its own and does not appear among the named sets,
        // although find_set finds it under "default".
        EXPECT_TRUE(m.sets.empty());
        for (const auto& [id, p] : m.permissions) {
            // The map key repeats the identifier inside the entry; the two must not drift apart.
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.denied_scope.has_value()) << id;
            // Only the default addresses carry a scope; everything else names one command.
            if (id == "allow-default-urls") continue;
            EXPECT_FALSE(p.allowed_scope.has_value()) << id;
            // Either one allowed or one denied command, never both and never none.
            EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
        }
        total += m.permissions.size();
        members += m.default_set->members.size();
    }
    EXPECT_EQ(total, 351u);
    EXPECT_EQ(members, 111u);
}

TEST(PluginCatalogue, SameIdentifierInSeveralPluginsResolvesToItsOwnPluginsCommand) {
    struct Row {
        const char* plugin;
        const char* id;
        const char* key;  // allowed or denied command as its command key
    };
    // The same identifier means another command in each plugin, so a lookup always needs both
    // parts. The command cannot be derived from the identifier either: "allow-ask" and
    // "allow-confirm" both lead to the dialog's "message".
    const std::vector<Row> rows = {
        {"core:image", "allow-new", "plugin:image|new"},
        {"core:menu", "allow-new", "plugin:menu|new"},
        {"core:tray", "allow-new", "plugin:tray|new"},
        {"core:window", "allow-create", "plugin:window|create"},
        {"core:resources", "allow-close", "plugin:resources|close"},
        {"core:window", "deny-close", "plugin:window|close"},
        {"core:tray", "allow-set-title", "plugin:tray|set_title"},
        {"core:window", "deny-set-title", "plugin:window|set_title"},
        {"core:menu", "allow-set-as-app-menu", "plugin:menu|set_as_app_menu"},
        {"dialog", "allow-ask", "plugin:dialog|message"},
        {"dialog", "allow-confirm", "plugin:dialog|message"},
        {"dialog", "deny-confirm", "plugin:dialog|message"},
        {"updater", "allow-download-and-install", "plugin:updater|download_and_install"},
        {"core:app", "allow-shell-version", "plugin:app|shell_version"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.plugin) + " " + row.id);
        const auto* p = find_permission(catalogue(), row.plugin, row.id);
        ASSERT_NE(p, nullptr);
        // A permission here either allows or denies, so the list that is not empty holds its
        // command.
        const auto& cmds = p->allowed_commands.empty() ? p->denied_commands : p->allowed_commands;
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(command_key(row.plugin, cmds[0]), row.key);
    }
    // "allow-new" exists in three other plugins, but the search does not stray outside the one
    // named. Plugin keys are compared with their case, as "Core:app" shows.
    EXPECT_EQ(find_permission(catalogue(), "core:window", "allow-new"), nullptr);
    EXPECT_EQ(find_permission(catalogue(), "opener", "deny-default-urls"), nullptr);
    EXPECT_EQ(find_manifest(catalogue(), "Core:app"), nullptr);
}

TEST(PluginCatalogue, StoresPermissionsInByteOrderAllowBeforeDeny) {
    const auto& menu = find_manifest(catalogue(), "core:menu")->permissions;
    // Identifiers sort by bytes, so everything that begins with "allow-" comes before everything
    // that begins with "deny-".
    EXPECT_EQ(menu.begin()->first, "allow-append");
    EXPECT_EQ(std::prev(menu.end())->first, "deny-text");
    // Unlike the permissions, a set's members keep the order they are listed in: "allow-new"
    // stands before "allow-append". Expansion follows this order.
    const auto& menu_default = find_set(catalogue(), "core:menu", "default")->members;
    EXPECT_EQ(std::vector<std::string>(menu_default.begin(), menu_default.begin() + 3),
              (std::vector<std::string>{"allow-new", "allow-append", "allow-prepend"}));

    const auto& tray = find_manifest(catalogue(), "core:tray")->permissions;
    // An identifier that is the beginning of another sorts before it, which gives the sequence
    // expected below.
    auto it = tray.find("allow-set-icon");
    std::vector<std::string> next;
    for (int i = 0; i < 4; ++i, ++it) next.push_back(it->first);
    EXPECT_EQ(next, (std::vector<std::string>{"allow-set-icon", "allow-set-icon-as-template",
                                              "allow-set-icon-with-as-template", "allow-set-menu"}));
}

TEST(PluginCatalogue, SplitsQualifiedReferencesAtTheLastColon) {
    // A plugin key may hold a colon itself, so only the last one separates the identifier.
    // Splitting at the first would look for "path:default" in "core", which the last line of this
    // test shows not to exist.
    auto r = split_qualified("core:path:default");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->plugin_key, "core:path");
    EXPECT_EQ(r->identifier, "default");
    r = split_qualified("opener:allow-open-url");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->plugin_key, "opener");
    // Without a colon there is no plugin to name, and the result is empty.
    EXPECT_FALSE(split_qualified("allow-open-url"));
    EXPECT_EQ(find_set(catalogue(), "core", "path:default"), nullptr);
}

TEST(PluginCatalogue, ExpandsDefaultSetsThroughOtherPlugins) {
    auto core = expand_set(catalogue(), "core", "default");
    ASSERT_TRUE(core) << core.error().full();
    // The sum of the default members of the nine "core:" plugins: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4
    // + 28.
    ASSERT_EQ(core->size(), 92u);
    auto keys = command_keys_of(*core);
    ASSERT_EQ(keys.size(), 92u);
    // The order is that of the members in the "core" set, not that of the catalogue's keys, which
    // would begin with core:app.
    EXPECT_EQ(keys.front(), "plugin:path|resolve_directory");  // core:path comes first
    EXPECT_EQ(keys.back(), "plugin:tray|set_show_menu_on_left_click");

    auto opener = expand_set(catalogue(), "opener", "default");
    ASSERT_TRUE(opener);
    // Three permissions are reached but only two keys come out: the last one carries the default
    // addresses and no command.
    EXPECT_EQ(command_keys_of(*opener),
              (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
    const auto& urls = opener->back().permission->allowed_scope;
    ASSERT_TRUE(urls.has_value());
    EXPECT_EQ(*urls, (std::vector<ScopeEntry>{{"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"},
                                              {"url", "https://*"}}));

    auto dialog = expand_set(catalogue(), "dialog", "default");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(command_keys_of(*dialog), (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|save",
                                                                  "plugin:dialog|open"}));
}

TEST(PluginCatalogue, ExpandingRefusesUnknownNamesAndCycles) {
    auto c = build_permission_catalogue();
    // Closes a circle: "core" now includes core:loop, whose default set includes "core" again. The
    // expansion must notice this and name the set it met twice instead of running on for ever.
    c["core"].default_set->members.push_back("core:loop:default");
    c["core:loop"].default_set = PermissionSet{"default", "", {"core:default"}};
    // A member without a colon belongs to the plugin of its set, which is why the error below
    // calls it updater:allow-nothing.
    c["updater"].default_set->members.push_back("allow-nothing");

    auto cycle = expand_set(c, "core", "default");
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().full(), "permission set core:default includes itself");
    auto missing = expand_set(c, "updater", "default");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "unknown permission updater:allow-nothing");
    EXPECT_EQ(expand_set(c, "dialog", "named").error().full(), "unknown permission set dialog:named");
}

}  // namespace
}  // namespace tavik::app_config
