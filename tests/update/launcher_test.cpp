// The launcher every start goes through (resources/linux/launcher.sh), as the install writes it: what
// it refuses before any program runs, in which words, and how a refusal reaches the desktop.
#include "update/trial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "update/first_install.hpp"
#include "install_support.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace install_test;


using test::TarEntry;

using test::TempDir;


// An environment variable set for a test's children, and put back as it was.
class EnvFor {
public:
    EnvFor(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvFor() {
        if (was_) ::setenv(name_, was_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvFor(const EnvFor&) = delete;
    EnvFor& operator=(const EnvFor&) = delete;

private:
    const char* name_;
    std::optional<std::string> was_;
};


// Whether another account may open `p` to write, as the system decides (only root can ask).
int write_answer_of_other(const fs::path& p, int flags = O_WRONLY) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(99);
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// The install folder given default ACL entries after its install: an update refuses it in the
// same words, and what the launcher writes there from the shell (a start's record, the record
// of a failed release, the notice, the install's lock) carries its own mode, whatever the
// entries pass on: the other account may write none of it.
TEST(FirstInstall, WhatTheLauncherWritesUnderADefaultAclCarriesItsOwnMode) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const fs::path prefix = base / "prefix", launcher = prefix / "bin/tavik-qc-cli";
    const auto layout = test::install_on_trial(prefix, test::release_program("1.0.15"));
    if (!set_acl(prefix, "system.posix_acl_default", acl_with_user(kOtherAccount, 7)))
        GTEST_SKIP() << "this file system keeps no ACLs";
    auto update = install_package(layout, "1.0.16", test::release_package(test::release_program("1.0.16")));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().full(), "install: the default ACL of " + prefix.string() +
                                         " lets others write into what is made in it, and so change what TAVIK QC "
                                         "runs; chmod go-w leaves default entries in place: remove them (setfacl -k " +
                                         prefix.string() + ") or choose another install folder");
    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    const bool root_here = ::geteuid() == 0;
    // The start on trial, recorded by the launcher; the start after it finds it gone and
    // puts the release before back, with the install's lock made anew by the launcher.
    EXPECT_EQ(test::start_program(launcher, base / "first.txt").output, "new\n");
    EXPECT_EQ(mode(prefix / "trial-start-tavik-qc-cli"), 0644);
    if (root_here) {
        EXPECT_EQ(write_answer_of_other(prefix / "trial-start-tavik-qc-cli"), EACCES);
    }
    ASSERT_TRUE(fs::remove(prefix / ".lock"));
    EXPECT_EQ(test::start_program(launcher, base / "second.txt").output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), "1.0.15\n");
    EXPECT_EQ(mode(prefix / "failed-updates"), 0644);
    EXPECT_EQ(mode(prefix / "update-notice"), 0644);
    EXPECT_EQ(mode(prefix / ".lock"), 0600);
    if (!root_here) return;
    for (const char* name : {"failed-updates", "update-notice"}) EXPECT_EQ(write_answer_of_other(prefix / name), EACCES) << name;
    EXPECT_EQ(write_answer_of_other(prefix / ".lock", O_RDONLY), EACCES);
}


// The launcher walks up from the install folder at each start and changes none of the
// folders it passes: where the install would refuse one (it is another account's, or one
// others may write into, the user's or the system's), the start refuses, naming it.
TEST(FirstInstall, TheLauncherWalksUpFromTheInstallFolderAtEachStart) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path home = base / "home", prefix = home / "tq", launcher = prefix / "bin/tavik-qc-cli";
    ASSERT_TRUE(install_first_release({root, "1.0.14", prefix, base / "data"}));
    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };

    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const auto open = test::start_program(launcher, base / "open.txt", {"--version"});
    EXPECT_EQ(WEXITSTATUS(open.status), 126);
    EXPECT_EQ(open.output, launcher.string() + ": others may write into " + home.string() +
                               ", and so put another folder in place of " + prefix.string() +
                               " and change what TAVIK QC runs; make it yours alone (chmod go-w) or choose another "
                               "install folder\n");
    EXPECT_EQ(mode(home), 0777);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    EXPECT_EQ(test::start_program(launcher, base / "closed.txt", {"--version"}).output, "tavik-qc-cli 1.0.14\n");

    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account, or start one as it";
    ASSERT_EQ(::chown(home.c_str(), kOtherAccount, kOtherAccount), 0);
    const auto theirs = test::start_program(launcher, base / "theirs.txt", {"--version"});
    EXPECT_EQ(WEXITSTATUS(theirs.status), 126);
    EXPECT_EQ(theirs.output, launcher.string() + ": " + home.string() +
                                 " belongs to another account, which could put another folder in place of " +
                                 prefix.string() + " and so change what TAVIK QC runs; choose an install folder in folders of your own\n");
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);

    // The install is the second account's, in a folder of the system's that everyone may
    // write into: that account's start refuses; once the folder is sticky it starts.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("chown -R " + std::to_string(kOtherAccount) + ":" + std::to_string(kOtherAccount) + " " +
                           test::shell_quote(prefix.string()))
                              .c_str()),
              0);
    const auto as_other = [&](const std::string& name) {
        const fs::path out = base / name;
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(99);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(launcher.c_str(), launcher.c_str(), "--version", static_cast<char*>(nullptr));
            ::_exit(98);
        }
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file_text(out));
    };
    for (const mode_t m : {0777, 01777}) {
        SCOPED_TRACE(m);
        ASSERT_EQ(::chmod(home.c_str(), m), 0);
        const auto [status, said] = as_other("other-" + std::to_string(m) + ".txt");
        if (m == 0777) {
            EXPECT_EQ(status, 126);
            EXPECT_EQ(said, launcher.string() + ": others may write into " + home.string() +
                                ", and so put another folder in place of " + prefix.string() +
                                " and change what TAVIK QC runs; choose an install folder in folders of your own, "
                                "or ask root, who owns " +
                                home.string() + ", to remove the write access of others\n");
            EXPECT_EQ(mode(home), 0777);
        } else {
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(said, "tavik-qc-cli 1.0.14\n");
        }
    }
}


// A folder of the user's private group whose ACL also lets another account write: its group
// bits show the ACL's mask, not the group's right, so neither the install nor a start takes
// it for the user's alone; the start leaves it as it was.
TEST(FirstInstall, AnAclEntryForAnotherAccountOnAFolderOfTheUsersOwnGroupIsRefusedAsOpenToOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path apps = on.u9a_apps, prefix = apps / "tq", data = on.u9a_data;
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    // u9b given the right to write by name; the owning group keeps only its right to read.
    std::string acl = acl_with_user(kU9b, 7);
    acl[4 + 2 * 8 + 2] = 5;  // the owning group's entry: r-x
    if (!set_acl(apps, "system.posix_acl_access", acl)) GTEST_SKIP() << "this file system keeps no ACLs";
    struct stat before{};
    ASSERT_EQ(::stat(apps.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 07777, 02775u);  // the mask, as the group bits
    const auto start = test::program_as_account(on.accounts, kU9a, kU9a, groups_of(kU9a), base / "out.txt",
                                                prefix / "bin/tavik-qc-cli", {"--version"}, {"WAYLAND_DISPLAY="});
    EXPECT_TRUE(WIFEXITED(start.status) && WEXITSTATUS(start.status) == 126) << start.status;
    // The shell cannot read the entries; the installed program, asked, reads them as the
    // install does and gives its verdict in the install's words.
    EXPECT_EQ(start.output, (prefix / "bin/tavik-qc-cli").string() + ": others may write into " + apps.string() +
                                ", and so put another folder in place of " + prefix.string() +
                                " and change what TAVIK QC runs; make it yours alone (chmod go-w) or choose another "
                                "install folder\n");
    struct stat after{};
    ASSERT_EQ(::stat(apps.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(on.install_as(kU9a, apps / "tq2", data),
              "install: others may write into " + apps.string() + ", and so put another folder in place of " +
                  (apps / "tq2").string() +
                  " and change what TAVIK QC runs; make it yours alone (chmod go-w) or choose another install folder");
}


// A start changes no folder above the install folder: where the install would refuse one
// (shared with a team, open to others, root's folder opened), the start refuses, naming it,
// and leaves it as it was. The window's refusal reaches a user who started it from the menu,
// where standard error reaches nobody, as the desktop's notification.
TEST(FirstInstall, AStartChangesNoFolderAboveTheInstallAndRefusesWhereTheInstallWouldTellingTheDesktop) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const auto owned = [](const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
        fs::create_directories(p);
        return ::chown(p.c_str(), uid, gid) == 0 && ::chmod(p.c_str(), mode) == 0;
    };
    const auto stat_of = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? std::pair(static_cast<int>(st.st_mode & 07777), st.st_gid)
                                           : std::pair(-1, static_cast<gid_t>(-1));
    };
    const auto start_as = [&](uid_t uid, const fs::path& launcher, std::vector<std::string> env = {}) {
        env.push_back("WAYLAND_DISPLAY=");
        return test::program_as_account(on.accounts, uid, uid, groups_of(uid), base / "out.txt", launcher, {"--version"},
                                        std::move(env));
    };
    const auto refused_with = [](const test::Started& s) { return WIFEXITED(s.status) && WEXITSTATUS(s.status) == 126; };

    // u9a installs into a folder it made under a umask of 002 (its group is u9a's alone), in
    // a folder of its own of that kind: accepted, and its starts change nothing.
    const fs::path team = base / "R&D <team>", prefix = team / "tq", data = base / "u9a-data";
    ASSERT_TRUE(owned(team, kU9a, kU9a, 02775) && owned(prefix, kU9a, kU9a, 02775) && owned(data, kU9a, kU9a, 0755));
    ASSERT_EQ(on.install_as(kU9a, prefix, data), "installed");
    const fs::path launcher = prefix / "bin/tavik-qc-cli", window = prefix / "bin/tavik-qc";
    EXPECT_EQ(start_as(kU9a, launcher).output, "tavik-qc-cli 1.0.14\n");
    EXPECT_EQ(stat_of(team), std::pair(02775, kU9a));
    EXPECT_EQ(stat_of(prefix), std::pair(02775, kU9a));

    // An ACL entry that lets u9b in too: the group's bits are the ACL's mask, and the start
    // refuses.
    const fs::path acl_folder = base / "u9a-acl", acl_prefix = acl_folder / "tq";
    ASSERT_TRUE(owned(acl_folder, kU9a, kU9a, 02775));
    ASSERT_EQ(on.install_as(kU9a, acl_prefix, data), "installed");
    if (let_write_by_acl(acl_folder, kU9b)) {
        const auto acl = start_as(kU9a, acl_prefix / "bin/tavik-qc-cli");
        EXPECT_TRUE(refused_with(acl)) << acl.output;
        EXPECT_NE(acl.output.find(acl_folder.string()), std::string::npos) << acl.output;
        EXPECT_EQ(stat_of(acl_folder), std::pair(02775, kU9a));
    }

    // Shared with the team later: the start refuses and the folder stays the team's.
    ASSERT_EQ(::chown(team.c_str(), kU9a, kTeam), 0);
    ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
    const std::string refusal = with_paths(
        "the group team may write into TEAM, and so put another folder in place of PREFIX and change what TAVIK QC "
        "runs; choose another install folder, or remove the group's write access (chmod g-w)",
        {{"TEAM", team}, {"PREFIX", prefix}});
    const auto shared = start_as(kU9a, launcher);
    EXPECT_TRUE(refused_with(shared)) << shared.status;
    EXPECT_EQ(shared.output, launcher.string() + ": " + refusal + "\n");
    EXPECT_EQ(stat_of(team), std::pair(02775, kTeam));

    // The window started from the menu: the desktop's notification says it (as markup, so
    // the folder's "&" and "<" are escaped), else gdbus's call of the same service; with no
    // display there is nobody to tell. Shown alone, the words are a sentence and start with a
    // capital letter; standard error keeps them in lower case after the program's name.
    const fs::path notified = data / "notified.txt", fake_bin = base / "fake-bin";
    ASSERT_TRUE(owned(fake_bin, 0, 0, 0755));
    const auto fake = [&](const char* name, const std::string& text) {
        test::write_bytes(fake_bin / name, text);
        ::chmod((fake_bin / name).c_str(), 0755);
    };
    const std::string record = "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " + test::shell_quote(notified.string()) + "\n";
    fake("notify-send", record);
    const std::string path = "PATH=" + fake_bin.string() + ":/usr/bin:/bin";
    ASSERT_TRUE(refusal.starts_with("the group team "));
    std::string markup = "The" + refusal.substr(3);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}})
        for (auto at = markup.find(from); at != std::string::npos; at = markup.find(from, at + to.size()))
            markup.replace(at, from.size(), to);
    const auto menu = start_as(kU9a, window, {path, "DISPLAY=:9"});
    EXPECT_TRUE(refused_with(menu)) << menu.status;
    EXPECT_EQ(menu.output, window.string() + ": " + refusal + "\n");
    EXPECT_EQ(test::read_file_text(notified),
              "--app-name=TAVIK QC\n--icon=tavik-qc\n--\nTAVIK QC did not start\n" + markup + "\n");
    fs::remove(notified);
    fake("notify-send", "#!/bin/sh\nexit 1\n");
    fake("gdbus", record);
    EXPECT_TRUE(refused_with(start_as(kU9a, window, {path, "DISPLAY=:9"})));
    std::string gvariant = "'";
    for (const char ch : markup) gvariant += ch == '\'' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    EXPECT_EQ(test::read_file_text(notified),
              "call\n--session\n--dest\norg.freedesktop.Notifications\n--object-path\n/org/freedesktop/Notifications\n"
              "--method\norg.freedesktop.Notifications.Notify\n--\n'TAVIK QC'\n0\n'tavik-qc'\n'TAVIK QC did not start'\n" +
                  gvariant + "'\n[]\n{}\n-1\n");
    fs::remove(notified);
    EXPECT_TRUE(refused_with(start_as(kU9a, window, {path, "DISPLAY="})));
    EXPECT_FALSE(fs::exists(notified));
    EXPECT_EQ(stat_of(team), std::pair(02775, kTeam));

    // A folder of root's that others may write into: u9a can only go elsewhere or ask root.
    const fs::path srv = base / "srv", srv_prefix = srv / "u9a/tq";
    ASSERT_TRUE(owned(srv, 0, 0, 0755) && owned(srv / "u9a", kU9a, kU9a, 0755));
    ASSERT_EQ(on.install_as(kU9a, srv_prefix, data), "installed");
    ASSERT_EQ(::chmod(srv.c_str(), 0777), 0);
    const auto opened = start_as(kU9a, srv_prefix / "bin/tavik-qc-cli");
    EXPECT_TRUE(refused_with(opened)) << opened.status;
    EXPECT_EQ(opened.output, with_paths("PREFIX/bin/tavik-qc-cli: others may write into SRV, and so put another folder in "
                                        "place of PREFIX and change what TAVIK QC runs; choose an install folder in "
                                        "folders of your own, or ask root, who owns SRV, to remove the write access of "
                                        "others\n",
                                        {{"PREFIX", srv_prefix}, {"SRV", srv}}));
    EXPECT_EQ(stat_of(srv), std::pair(0777, static_cast<gid_t>(0)));

    // Debian's staff layout, root's install: /usr/local root:staff 2775 stays so.
    const fs::path usr_local = base / "usr-local", root_prefix = usr_local / "tq";
    ASSERT_TRUE(owned(usr_local, 0, 0, 0755));
    ASSERT_EQ(on.install_as(0, root_prefix, base / "root-data"), "installed");
    ASSERT_TRUE(owned(usr_local, 0, kStaff, 02775));
    const auto staff = start_as(0, root_prefix / "bin/tavik-qc-cli");
    EXPECT_TRUE(refused_with(staff)) << staff.status;
    EXPECT_EQ(staff.output, with_paths("PREFIX/bin/tavik-qc-cli: the group staff may write into USR, and so put another "
                                       "folder in place of PREFIX and change what TAVIK QC runs; choose another install "
                                       "folder, or remove the group's write access (chmod g-w)\n",
                                       {{"PREFIX", root_prefix}, {"USR", usr_local}}));
    EXPECT_EQ(stat_of(usr_local), std::pair(02775, kStaff));
}


// The window started from the menu and refused: the desktop is told, on each road, with the
// folder's name as it is written. The notification's body is markup ("&", "<", ">" written as
// such), notify-send reads a backslash as an escape, gdbus reads its arguments as GVariant
// texts (and a "-1" before "--" as an option), and a message window is as wide as its longest line.
TEST(Launcher, ARefusedStartFromTheMenuIsToldOnEveryNotificationRoadWithTheFolderAsWritten) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path shared = base / "R&D <mix> \\ 'final' of a rather long folder name", prefix = shared / "tq";
    ASSERT_TRUE(fs::create_directories(shared));
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    auto installed = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(installed) << installed.error().full();
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // opened later: every start is refused
    const fs::path window = prefix / "bin/tavik-qc", fake_bin = base / "fake-bin";
    fs::create_directories(fake_bin);
    const auto fake = [&](const char* name, const std::string& text) {
        test::write_bytes(fake_bin / name, text);
        ::chmod((fake_bin / name).c_str(), 0755);
    };
    const std::string fails = "#!/bin/sh\nexit 1\n";
    const fs::path recorded = base / "recorded.txt";
    const std::string record = "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " + test::shell_quote(recorded.string()) + "\n";
    const EnvFor path("PATH", fake_bin.string() + ":/usr/bin:/bin"), display("DISPLAY", ":9"), wayland("WAYLAND_DISPLAY", "");
    // The refusal as standard error has it, and as the notification's markup.
    const auto refused = [&] {
        const auto started = test::start_program(window, base / "refused.txt");
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
        const std::string head = window.string() + ": ";
        EXPECT_TRUE(started.output.starts_with(head) && started.output.ends_with("\n")) << started.output;
        return started.output.substr(head.size(), started.output.size() - head.size() - 1);
    };
    const auto replaced = [](std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
        for (const auto& [from, to] : pairs)
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        return text;
    };
    const auto markup = [&](const std::string& text) { return replaced(text, {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}}); };

    // notify-send: the backslash comes doubled, so that it shows as one. On the desktop the
    // words start with a capital letter, as a sentence shown alone.
    fake("notify-send", record);
    const std::string said = refused();
    EXPECT_NE(said.find(shared.string()), std::string::npos) << said;
    ASSERT_TRUE(said.starts_with("others may write into ")) << said;
    const std::string sentence = "O" + said.substr(1);
    EXPECT_EQ(test::read_file_text(recorded), "--app-name=TAVIK QC\n--icon=tavik-qc\n--\nTAVIK QC did not start\n" +
                                                  replaced(markup(sentence), {{"\\", "\\\\"}}) + "\n");

    // No notification service: a message window, its lines no wider than 72 characters.
    fs::remove(recorded);
    fake("notify-send", fails);
    fake("gdbus", fails);
    const fs::path shown = base / "shown.txt", done = base / "xmessage-done";
    ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
    OwnedFd done_fd(::open(done.c_str(), O_RDWR | O_CLOEXEC));  // both ends: neither side waits to open
    fake("xmessage", record + "cat > " + test::shell_quote(shown.string()) + "\necho x > " + test::shell_quote(done.string()) + "\n");
    EXPECT_EQ(refused(), said);
    pollfd ended{done_fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 60'000), 1) << "the message window was not started";
    EXPECT_EQ(test::read_file_text(recorded), "-center\n-file\n-\n");
    std::istringstream lines(test::read_file_text(shown));
    std::string line, joined;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "TAVIK QC did not start:");
    int count = 0;
    for (; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), 72u) << line;
        joined += (joined.empty() || joined.ends_with('/') ? "" : " ") + line;
    }
    EXPECT_GT(count, 2);
    EXPECT_EQ(joined, sentence);

    // gdbus, calling the notification service of a session bus of the test's own.
    const char* python = "/usr/bin/python3";
    if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/gdbus") ||
        std::system((std::string(python) + " -c 'import dbus, gi' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the session bus road needs dbus-daemon, gdbus and python3-dbus with python3-gi (scripts/setup-deps)";
    fs::remove(fake_bin / "gdbus");
    fake("xmessage", fails);
    const std::string daemon_args[] = {"--session", "--nofork", "--print-address=1",
                                       "--address=unix:path=" + (base / "bus").string()};
    auto daemon = spawn_with_pipes("/usr/bin/dbus-daemon", daemon_args, ChildInput::None);
    ASSERT_TRUE(daemon) << daemon.error().full();
    const std::string address = line_of(daemon->out.get());
    ASSERT_FALSE(address.empty());
    const EnvFor bus("DBUS_SESSION_BUS_ADDRESS", address);
    const fs::path calls = base / "calls.json";
    const std::string server_args[] = {std::string(TAVIK_SOURCE_DIR) + "/tests/update/notification_server.py", calls.string()};
    auto server = spawn_with_pipes(python, server_args, ChildInput::None);
    ASSERT_TRUE(server) << server.error().full();
    ASSERT_EQ(line_of(server->out.get()), "ready");
    EXPECT_EQ(refused(), said);
    // Answered only once written: the launcher has ended after it.
    const auto call = nlohmann::json::parse(test::read_file_text(calls));
    EXPECT_EQ(call, nlohmann::json::array({"TAVIK QC", 0, "tavik-qc", "TAVIK QC did not start", markup(sentence),
                                           nlohmann::json::array(), nlohmann::json::array(), -1}));
    kill_and_reap(server->pid);
    kill_and_reap(daemon->pid);
}


// A copy of a launcher (or a hard link to one) outside the bin folder of an install folder
// refuses before it looks at any folder, and changes none: not a sticky folder root runs it
// in, not the staff layout of /usr/local (root:staff 2775) and its bin, and not a folder the
// user shares with a team.
TEST(Launcher, ACopyOutsideAnInstallFolderRefusesAndChangesNoFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path prefix = on.u9a_apps / "tq";
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    struct Case {
        const char* name;
        uid_t owner;  // of the folders, and who starts the copy
        gid_t group;
        mode_t mode;
        bool hard_link = false;  // of the install's own launcher, rather than a copy
    };
    const Case cases[] = {
        {"tmp/sticky", 0, 0, 01777},
        {"usr-local/bin", 0, kStaff, 02775},
        {"team/bin", kU9a, kTeam, 02775},
        {"team-linked/bin", kU9a, kTeam, 02775, true},
    };
    const auto stat_of = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? std::pair(static_cast<int>(st.st_mode & 07777), st.st_gid)
                                           : std::pair(-1, static_cast<gid_t>(-1));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = base / c.name, copy = folder / "tavik-qc-cli";
        fs::create_directories(folder);
        for (const fs::path& f : {folder, folder.parent_path()})
            ASSERT_TRUE(::chown(f.c_str(), c.owner, c.group) == 0 && ::chmod(f.c_str(), c.mode) == 0);
        if (c.hard_link) {
            fs::create_hard_link(prefix / "bin/tavik-qc-cli", copy);
        } else {
            test::write_bytes(copy, launcher_script());
            ASSERT_TRUE(::chown(copy.c_str(), c.owner, c.group) == 0 && ::chmod(copy.c_str(), 0755) == 0);
        }
        const auto before = std::pair(stat_of(folder), stat_of(folder.parent_path()));
        const auto started = test::program_as_account(on.accounts, c.owner, c.owner, groups_of(c.owner),
                                                      base / "out.txt", copy, {"--version"}, {"WAYLAND_DISPLAY="});
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
        const std::string why = folder.filename() == "bin"
                                    ? folder.parent_path().string() +
                                          " holds neither the link \"current\" nor the folder \"versions\" of an install "
                                          "folder"
                                    : "it lies in " + folder.string() + ", not in the bin folder of an install folder";
        EXPECT_EQ(started.output,
                  copy.string() + ": this is a copy of TAVIK QC's launcher (" + why +
                      "), so it starts nothing and changes nothing. Remove it and link to one of the two launchers "
                      "instead: PREFIX/bin/tavik-qc (the window) and PREFIX/bin/tavik-qc-cli (the command line), PREFIX "
                      "being the folder TAVIK QC is installed in\n");
        EXPECT_EQ(std::pair(stat_of(folder), stat_of(folder.parent_path())), before);
        EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"tavik-qc-cli"});
    }
    // The install's own launcher, reached through a link on the way, starts it.
    fs::create_symlink(prefix / "bin/tavik-qc-cli", base / "team/bin/tq");
    EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", base / "team/bin/tq",
                                       {"--version"})
                  .output,
              "tavik-qc-cli 1.0.14\n");
}


// The group-of-one rule reads every entry of the group's number: the system grants each one,
// and root may have made a second (groupadd -o) that lets another account in. Where the
// system also takes groups from elsewhere (a directory service), no listing shows every
// member, and the group is never the user's alone. The install and the start say so alike.
TEST(FirstInstall, AGroupOfOneIsJudgedByEveryEntryOfItsNumberAndNeverWhereMembersComeFromElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path apps = on.u9a_apps, prefix = apps / "tq", data = on.u9a_data;
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    fs::create_directories(base / "second");
    fs::create_directories(base / "elsewhere");
    test::Accounts second = test::write_accounts(
        base / "second", "u9a:x:4301:4301::/:/bin/sh\nu9b:x:4302:4302::/:/bin/sh\n",
        "u9a:x:4301:\nu9b:x:4302:\nteam:x:4303:u9a,u9b\nu9a-shared:x:4301:u9b\n");
    test::Accounts elsewhere = on.accounts;
    elsewhere.nsswitch = base / "elsewhere/nsswitch.conf";
    test::write_bytes(elsewhere.nsswitch, "passwd: files systemd\ngroup: files [NOTFOUND=return] ldap sss # directory\n");
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    const std::string way = ", and so put another folder in place of " + prefix.string() + " and ";
    const std::string install_way = ", and so put another folder in place of " + (apps / "tq2").string() + " and ";
    struct Case {
        const char* name;
        const test::Accounts* accounts;
        std::string install_said, start_said;
    };
    const std::string elsewhere_note = "this system also takes the members of groups from ldap, sss, where no listing "
                                       "shows them all, so another account may be in it";
    const Case cases[] = {
        {"a second entry of the number", &second,
         "install: the group u9a-shared may write into " + apps.string() + install_way +
             "change what TAVIK QC runs; choose another install folder, or remove the group's write access "
             "(chmod g-w)",
         "the group u9a-shared may write into " + apps.string() + way +
             "change what TAVIK QC runs; choose another install folder, or remove the group's write access (chmod g-w)"},
        {"members from a directory service", &elsewhere,
         "install: the group u9a may write into " + apps.string() + install_way + "change what TAVIK QC runs; " +
             elsewhere_note + ": remove the group's write access (chmod g-w) or choose another install folder",
         "the group u9a may write into " + apps.string() + way + "change what TAVIK QC runs; " + elsewhere_note +
             ": remove the group's write access (chmod g-w) or choose another install folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto installed = test::as_account(*c.accounts, kU9a, kU9a, kU9aGroups, base / "installed.txt", [&] {
            auto done = install_first_release({on.root, "1.0.14", apps / "tq2", data});
            std::fputs(done ? "installed" : done.error().full().c_str(), stdout);
            return done ? 0 : 1;
        });
        EXPECT_EQ(installed.output, c.install_said);
        const auto started = test::program_as_account(*c.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", launcher,
                                                      {"--version"}, {"WAYLAND_DISPLAY="});
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
        EXPECT_EQ(started.output, launcher.string() + ": " + c.start_said + "\n");
        struct stat st{};
        EXPECT_TRUE(::stat(apps.c_str(), &st) == 0 && (st.st_mode & 07777) == 02775);
    }
    // With the system's own files alone and one entry of the number, the group is u9a's.
    EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", launcher, {"--version"})
                  .output,
              "tavik-qc-cli 1.0.14\n");
}


// The install and its launcher give one verdict. On a folder above the install folder, or on
// the install folder, whose writer could replace the launcher too, the shell leaves what it
// cannot read (an ACL's entries) to the installed program, which judges as the install does:
// an entry for the user itself, or another account's entry that only reads beside a mask that
// would let it write, is no other writer, given before the install or after it; a folder of
// root's whose group holds the user alone (the staff layout) is the user's to install under.
// On the way to the program (versions and what lies in it) the shell must judge before any
// program runs: the install refuses there what the launcher cannot read, in the same words.
TEST(FirstInstall, TheInstallAndItsLauncherGiveOneVerdictOnAclsAndTheStaffLayout) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path apps = on.u9a_apps, prefix = apps / "tq", launcher = prefix / "bin/tavik-qc-cli";
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    ASSERT_EQ(::chmod(apps.c_str(), 0755), 0);
    const auto start = [&] {
        return test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", launcher, {"--version"},
                                        {"WAYLAND_DISPLAY="});
    };
    if (!set_acl(apps, "system.posix_acl_access", acl_with_user(kU9a, 7))) GTEST_SKIP() << "this file system keeps no ACLs";
    ASSERT_EQ(::removexattr(apps.c_str(), "system.posix_acl_access"), 0);
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> given;
    };
    const Case cases[] = {
        {"an entry for the user itself", [](const fs::path& f) { return set_acl(f, "system.posix_acl_access", acl_with_user(kU9a, 7)); }},
        {"another account's entry that only reads beside a mask rwx",
         [](const fs::path& f) { return set_acl(f, "system.posix_acl_access", acl_with_user(kU9b, 5)); }},
        {"root's folder whose group holds the user alone",
         [](const fs::path& f) { return ::chown(f.c_str(), 0, kStaffOfU9a) == 0 && ::chmod(f.c_str(), 02775) == 0; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given before an install into the folder, and after the install beside it.
        ASSERT_TRUE(c.given(apps));
        const fs::path another = apps / ("tq-" + std::to_string(++n));
        EXPECT_EQ(on.install_as(kU9a, another, on.u9a_data), "installed");
        EXPECT_EQ(start().output, "tavik-qc-cli 1.0.14\n");
        EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt",
                                           another / "bin/tavik-qc-cli", {"--version"})
                      .output,
                  "tavik-qc-cli 1.0.14\n");
        (void)::removexattr(apps.c_str(), "system.posix_acl_access");
        ASSERT_TRUE(::chown(apps.c_str(), kU9a, kU9a) == 0 && ::chmod(apps.c_str(), 0755) == 0);
    }
    // On the install folder itself, after the install: the program's verdict again.
    ASSERT_TRUE(set_acl(prefix, "system.posix_acl_access", acl_with_user(kU9a, 7)));
    EXPECT_EQ(start().output, "tavik-qc-cli 1.0.14\n");
    ASSERT_EQ(::removexattr(prefix.c_str(), "system.posix_acl_access"), 0);

    // On `versions`: the launcher refuses, changing nothing, and so does the install.
    const fs::path versions = prefix / "versions";
    ASSERT_TRUE(set_acl(versions, "system.posix_acl_access", acl_with_user(kU9a, 7)));
    const auto refused = start();
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 126) << refused.status;
    EXPECT_EQ(refused.output, launcher.string() + ": an ACL lets others write into " + versions.string() +
                                  ", and so change the program this starts; not starting it. Close the install folder "
                                  "to others (chmod -R go-w " + prefix.string() + ") and start it again\n");
    EXPECT_EQ(on.install_as(kU9a, prefix, on.u9a_data),
              "install: an ACL lets others write into " + versions.string() +
                  " (its mask allows writing), and so change what TAVIK QC runs; the launcher starts no program "
                  "from a folder whose mask allows writing, whatever the entries of its ACL: remove the write "
                  "access from its mask (chmod g-w " + versions.string() + ") or remove the ACL (setfacl -b " +
                  versions.string() + ")");
    struct stat st{};
    ASSERT_EQ(::stat(versions.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);  // the mask, as the group bits
    ASSERT_EQ(::chmod(versions.c_str(), 0755), 0);
    EXPECT_EQ(start().output, "tavik-qc-cli 1.0.14\n");
    EXPECT_EQ(on.install_as(kU9a, prefix, on.u9a_data), "installed");
}


// A start runs an install whose folders are the user's or root's and nobody else's to write:
// root's install, in root's folders, starts for another account through both launchers. Every
// other state is told in its own words: another account's install, root's start of a user's
// install, a `current` that is missing or that a copy made by following links turned into a
// folder (which the install run again mends), and a launcher copied under another name.
TEST(Launcher, AStartRunsAnInstallOfTheUsersOrRootsAndTellsEveryOtherStateApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const auto start_as = [&](uid_t uid, const fs::path& launcher) {
        const std::vector<gid_t> groups = uid == kU9b ? std::vector<gid_t>{kU9b, kTeam} : groups_of(uid);
        return test::program_as_account(on.accounts, uid, uid, groups, base / "out.txt", launcher, {"--version"},
                                        {"WAYLAND_DISPLAY="});
    };
    const auto refused = [](const test::Started& s) { return WIFEXITED(s.status) && WEXITSTATUS(s.status) == 126; };

    const fs::path root_prefix = base / "opt/tq";
    ASSERT_EQ(on.install_as(0, root_prefix, base / "root-data"), "installed");
    for (const char* program : {"tavik-qc", "tavik-qc-cli"})
        EXPECT_EQ(start_as(kU9a, root_prefix / "bin" / program).output, "tavik-qc-cli 1.0.14\n") << program;
    // An update it offers says whose install it is, before any check.
    const auto update = test::as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "update.txt", [&] {
        const auto located = locate_install(root_prefix / "versions/1.0.14/bin/tavik-qc-cli");
        std::fputs(located ? "located" : located.error().full().c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(update.output, "this copy of TAVIK QC cannot update itself (read-only file system): it runs from " +
                                 root_prefix.string() + ", the install of root, which only root can update (" +
                                 root_prefix.string() + "/bin/tavik-qc-cli update_install --version X, run as root)");

    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    const fs::path prefix = on.u9a_apps / "tq", launcher = prefix / "bin/tavik-qc-cli";
    const auto theirs = start_as(kU9b, launcher);
    EXPECT_TRUE(refused(theirs)) << theirs.status;
    EXPECT_EQ(theirs.output, launcher.string() + ": this is the install of u9a in " + prefix.string() +
                                 ", which u9a can change; not starting it. Install TAVIK QC for yourself with "
                                 "\"tavik-qc-cli install FOLDER\" from the unpacked release, FOLDER being a folder of "
                                 "your own\n");
    const auto as_root = start_as(0, launcher);
    EXPECT_TRUE(refused(as_root)) << as_root.status;
    EXPECT_EQ(as_root.output, launcher.string() + ": this is the install of u9a in " + prefix.string() +
                                  ", which u9a can change, and root starts no program another account can change; not "
                                  "starting it. Start it as u9a, or install TAVIK QC for root with \"tavik-qc-cli "
                                  "install FOLDER\" from the unpacked release\n");

    struct Case {
        const char* name;
        const char* folder;  // the install folder, in u9a's folder
        std::function<void(const fs::path&)> damage;
        std::string said;  // after "LAUNCHER: ", with PREFIX for the install folder
    };
    const std::string again = "; run \"tavik-qc-cli install PREFIX\" from the unpacked release again, which mends it\n";
    const Case cases[] = {
        {"current missing", "tq", [](const fs::path& p) { fs::remove(p / "current"); },
         "PREFIX/current is missing, so PREFIX names no release to start" + again},
        {"a copy made by following links", "tq-copy",
         [&](const fs::path& p) {
             ASSERT_EQ(std::system(("cp -rL " + test::shell_quote(prefix.string()) + " " + test::shell_quote(p.string()) +
                                    " && chown -R 4301:4301 " + test::shell_quote(p.string()))
                                       .c_str()),
                       0);
         },
         "PREFIX/current is not the link an install makes (a copy of the install folder made by following its links, "
         "as cp -rL does, makes it a folder), so it names no release to start" + again},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = on.u9a_apps / c.folder, started_by = at / "bin/tavik-qc-cli";
        c.damage(at);
        const auto told = start_as(kU9a, started_by);
        EXPECT_TRUE(refused(told)) << told.status;
        EXPECT_EQ(told.output, with_paths(started_by.string() + ": " + c.said, {{"PREFIX", at}}));
        EXPECT_EQ(on.install_as(kU9a, at, on.u9a_data), "installed");
        EXPECT_EQ(fs::read_symlink(at / "current"), fs::path("versions/1.0.14"));
        EXPECT_EQ(start_as(kU9a, started_by).output, "tavik-qc-cli 1.0.14\n");
    }

    // A copy under another name is told the two launchers that start TAVIK QC.
    fs::copy_file(launcher, prefix / "bin/tq");
    ASSERT_EQ(::chown((prefix / "bin/tq").c_str(), kU9a, kU9a), 0);
    const auto renamed = start_as(kU9a, prefix / "bin/tq");
    EXPECT_TRUE(refused(renamed)) << renamed.status;
    EXPECT_EQ(renamed.output, with_paths("PREFIX/bin/tq: this is a copy of TAVIK QC's launcher named tq, so it starts "
                                         "nothing and changes nothing. Remove it and link to one of the two launchers "
                                         "instead: PREFIX/bin/tavik-qc (the window) and PREFIX/bin/tavik-qc-cli (the "
                                         "command line)\n",
                                         {{"PREFIX", prefix}}));
}

// After a careless `chmod -R a+w` of the install folder, the first refusal names the one
// command that closes everything the install made; once it has run, the start runs and
// nothing of the install is left open to others.
TEST(Launcher, TheFirstRefusalAfterAChmodOfEverythingNamesOneCommandThatClosesItAll) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked"), prefix = base / "home/tq";
    ASSERT_TRUE(install_first_release({root, "1.0.14", prefix, base / "data"}));
    const fs::path launcher = prefix / "bin/tavik-qc";
    ASSERT_EQ(std::system(("chmod -R a+w " + test::shell_quote(prefix.string())).c_str()), 0);
    const auto refused = test::start_program(launcher, base / "refused.txt", {"--version"});
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 126) << refused.status;
    EXPECT_EQ(refused.output, launcher.string() + ": others may write into " + (prefix / "versions").string() +
                                  ", and so change the program this starts; not starting it. Close the install folder "
                                  "to others (chmod -R go-w " + prefix.string() + ") and start it again\n");
    const auto open = refused.output.rfind("(chmod "), close = refused.output.rfind(')');
    ASSERT_TRUE(open != std::string::npos && close > open);
    const std::string command = refused.output.substr(open + 1, close - open - 1);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(test::start_program(launcher, base / "started.txt", {"--version"}).output, "tavik-qc-cli 1.0.14\n");
    std::vector<std::string> open_to_others;
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0)
            open_to_others.push_back(e.path().string());
    }
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
}

// A release on trial: its window works, its command line hangs, or crashes, on every start.
// In an install folder with an ACL entry for the user, where the launcher asks the installed
// checker, the release before answers, so the window starts, and the command line's own start
// is its trial as in a plain folder: the next start gives up on it and the release before runs.
TEST(Launcher, AReleaseOnTrialWhoseCommandLineHangsOrCrashesHoldsNoStartInAFolderWithAnAcl) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const std::string head = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc-cli 1.0.15'; exit 0; fi\n";
    struct Case {
        const char* name;
        std::string cli;  // the command line of the release on trial, but for its version
    };
    const Case cases[] = {
        {"hangs", head + "echo running\nexec sleep 600\n"},
        {"crashes", head + "echo running\nkill -SEGV $$\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = base / ("tq-" + std::to_string(n++));
        const auto layout = *locate_install(test::make_install_prefix(prefix));
        {
            auto scratch = InstallScratch::create(layout);
            ASSERT_TRUE(scratch);
            OwnedFd fd(test::open_bytes(scratch->folder(),
                                        test::make_tar_gz({{"bin/tavik-qc-cli", TarEntry::File, c.cli, 0755},
                                                           {"bin/tavik-qc", TarEntry::File, head + "echo window\n", 0755}})));
            ASSERT_TRUE(install_release(layout, "1.0.15", *scratch, fd.get()));
        }
        if (!set_acl(prefix, "system.posix_acl_access", acl_with_user(::geteuid(), 7)))
            GTEST_SKIP() << "this file system keeps no ACLs";
        const fs::path window = prefix / "bin/tavik-qc", cli = prefix / "bin/tavik-qc-cli";
        EXPECT_EQ(test::start_program(window, base / "window.txt").output, "window\n");

        auto tried = spawn_with_pipes(cli, {}, ChildInput::None);
        ASSERT_TRUE(tried);
        EXPECT_EQ(line_of(tried->out.get()), "running");
        const bool hangs = std::string_view(c.name) == "hangs";
        if (hangs) {
            // Past the limit (a launcher whose limit has passed at once) the next start gives up on it.
            test::write_bytes(cli, launcher_text(std::chrono::seconds(0)));
            ::chmod(cli.c_str(), 0755);
        } else {
            ::waitpid(tried->pid, nullptr, 0);  // it has crashed, and is gone
        }
        const auto next = test::start_program(cli, base / "next.txt");
        if (hangs) kill_and_reap(tried->pid);
        EXPECT_EQ(next.output, "old\n");
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
        EXPECT_EQ(failed_releases(layout), std::set<std::string>{"1.0.15"});
    }
}

// The checker's question is bounded, and a checker that fails or does not answer gives no
// verdict on the folder: the start is refused for what it cannot tell, and nothing changes.
TEST(Launcher, ACheckerThatHangsCrashesOrFailsIsNoVerdictOnTheFolder) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    struct Case {
        const char* name;
        const char* check;  // what the release's command line does when asked check-install
        std::string why;
    };
    const Case cases[] = {
        {"hangs", "exec sleep 600", "did not answer within 1 s"},
        {"crashes", "kill -SEGV $$", "was ended by signal 11"},
        {"fails", "echo 'tavik-qc-cli: unknown command' >&2; exit 2", "ended with status 2"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = base / ("tq-" + std::to_string(n++));
        const fs::path program = test::make_install_prefix(prefix);
        test::write_bytes(program, std::string("#!/bin/sh\nif [ \"$1\" = check-install ]; then ") + c.check +
                                       "; fi\necho old\n");
        const fs::path launcher = prefix / "bin/tavik-qc-cli";
        fs::create_directories(prefix / "bin");
        test::write_bytes(launcher, launcher_text(kTrialLimit, std::chrono::seconds(1)));
        ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(prefix.c_str(), 0775), 0);  // its group may write: only the checker can judge
        const auto listing = test::tree_listing(prefix);
        const auto started = test::start_program(launcher, base / "out.txt");
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
        EXPECT_EQ(started.output, launcher.string() + ": TAVIK QC's check of who may write into " + prefix.string() +
                                      " (" + program.string() + " check-install " + prefix.string() + ") " + c.why +
                                      ", so this start cannot tell whether others could change the program it "
                                      "starts; not starting it\n");
        EXPECT_EQ(test::tree_listing(prefix), listing);
    }
}

}  // namespace
}  // namespace tavik::update
