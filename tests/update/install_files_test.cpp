// The files and rules of an install folder: here, whom a group that may write into a folder
// counts as, when the system can give an account a group no listing shows.
#include "update/install_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "install_support.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace install_test;

// The group-of-one rule reads groups as their listings show them. Where the system can give
// an account a group at login that no listing shows, through an initgroups: source besides
// its own files and systemd's records or through pam_group called with a rule (which could
// give u9b the group u9a), no group counts as the user's alone, and the install says where
// the members may come from. Each case's nsswitch.conf, /etc/pam.d and pam_group's rules
// stand in for the system's in a private mount namespace of the child that installs, so the
// machine's own files are untouched.
TEST(GroupOfOne, GroupsAnAccountMayBeGivenAtLoginThatNoListingShowsLeaveNoGroupTheUsersAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const std::string files = "passwd: files systemd\ngroup: files systemd\n";
    const std::string login = "auth       optional   pam_group.so\n";
    const std::string rule = "*;*;u9b;Al0000-2400;u9a\n";
    const std::string debian_rules = "# xsh; tty* ;%admin;Al0000-2400;plugdev\n\n";
    struct Case {
        const char* name;
        std::string nsswitch;
        std::map<std::string, std::string> pam;  // the files of /etc/pam.d ("secret" closed to the user)
        std::string group_conf;
        std::string elsewhere;  // where the refusal says members may come from; empty: installed
    };
    const Case cases[] = {
        {"the system's files, and pam_group without a rule as Debian ships it", files, {{"login", login}},
         debian_rules, ""},
        {"initgroups from the system's files and systemd", files + "initgroups: files systemd\n", {{"login", login}},
         debian_rules, ""},
        {"initgroups from a directory service", files + "initgroups: files [SUCCESS=continue] ldap # directory\n",
         {{"login", login}}, debian_rules, "ldap"},
        {"pam_group with a rule", files, {{"login", login}, {"other", "auth required pam_unix.so\n"}}, rule,
         "pam_group at login (/etc/pam.d/login)"},
        {"pam_group by its full path, skipped when missing", files,
         {{"common-auth", "-auth [success=ok default=ignore] /lib/x86_64-linux-gnu/security/pam_group.so\n"}}, rule,
         "pam_group at login (/etc/pam.d/common-auth)"},
        {"pam_group commented out", files,
         {{"login", "#auth optional pam_group.so\nauth required pam_unix.so # not pam_group.so\n"}}, rule, ""},
        {"both", files + "initgroups: ldap files\n", {{"login", login}}, rule,
         "ldap, pam_group at login (/etc/pam.d/login)"},
        {"a PAM file the user cannot read", files, {{"login", "auth required pam_unix.so\n"}, {"secret", login}}, rule,
         "pam_group at login (/etc/pam.d/secret, which cannot be read)"},
        {"a PAM file the user cannot read, and no rule", files, {{"secret", login}}, debian_rules, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path system = base / fmt::format("system-{}", n), apps = base / fmt::format("apps-{}", n);
        const fs::path data = base / fmt::format("data-{}", n++);
        fs::create_directories(system / "pam.d");
        test::Accounts accounts = on.accounts;
        accounts.nsswitch = system / "nsswitch.conf";
        accounts.pam_d = system / "pam.d";
        accounts.group_conf = system / "group.conf";
        test::write_bytes(accounts.nsswitch, c.nsswitch);
        test::write_bytes(accounts.group_conf, c.group_conf);
        for (const auto& [name, text] : c.pam) {
            test::write_bytes(accounts.pam_d / name, text);
            ASSERT_EQ(::chmod((accounts.pam_d / name).c_str(), name == "secret" ? 0600 : 0644), 0);
        }
        fs::create_directories(accounts.pam_d / "folder.d");  // no file of the configuration
        // u9a's folder made under a umask of 002: its group, u9a's own, may write into it.
        for (const fs::path& folder : {apps, data}) {
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), kU9a, kU9a), 0);
        }
        ASSERT_EQ(::chmod(apps.c_str(), 02775), 0);
        const auto done = test::as_account(accounts, kU9a, kU9a, kU9aGroups, base / "installed.txt", [&] {
            auto installed = install_first_release({on.root, "1.0.14", apps / "tq", data});
            std::fputs(installed ? "installed" : installed.error().full().c_str(), stdout);
            return installed ? 0 : 1;
        });
        ASSERT_NE(WEXITSTATUS(done.status), 77) << "the test's accounts could not be set up";
        if (c.elsewhere.empty()) {
            EXPECT_EQ(done.output, "installed");
            continue;
        }
        EXPECT_TRUE(done.output.starts_with("install: the group u9a may write into " + apps.string() + ", "))
            << done.output;
        EXPECT_NE(done.output.find("this system also takes the members of groups from " + c.elsewhere +
                                   ", where no listing shows them all, so another account may be in it: remove the "
                                   "group's write access (chmod g-w)"),
                  std::string::npos)
            << done.output;
        EXPECT_EQ(test::folder_names(apps), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tavik::update
