// The first install of a release from its unpacked archive (`tavik-qc-cli install PREFIX`): what it
// makes and with which modes, what it refuses before it makes anything, and its menu entry.
#include "update/first_install.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/run_owner.hpp"
#include "support/write_faults.hpp"
#include "update/trial.hpp"
#include "install_support.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace install_test;


using test::TarEntry;

using test::TempDir;


TEST(FirstInstall, UnderUmask000EverythingItMakesHasFixedModesAndASecondInstallSaysWhoseMenuEntryItTook) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path prefix = base / "home/apps/tq", data = base / "home/.local/share";
    const mode_t before = ::umask(0);
    auto done = install_first_release({root, "1.0.14", prefix, data});
    ::umask(before);
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ(done->replaced_entry, "");
    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    std::vector<std::string> odd;
    const auto expect = [&](const fs::path& p, int wanted) {
        if (mode(p) != wanted) odd.push_back(p.string() + " " + std::to_string(mode(p)));
    };
    for (const fs::path& folder :
         {base / "home", base / "home/apps", prefix, prefix / "versions", prefix / "versions/1.0.14", prefix / "bin",
          prefix / "versions/1.0.14/share/applications", data, data / "applications", data / "icons/hicolor/scalable/apps"})
        expect(folder, 0755);
    for (const char* program : {"bin/tavik-qc", "bin/tavik-qc-cli", "versions/1.0.14/bin/tavik-qc-cli"})
        expect(prefix / program, 0755);
    for (const fs::path& file : {data / "applications/tavik-qc.desktop", data / "icons/hicolor/scalable/apps/tavik-qc.svg",
                                 prefix / "versions/1.0.14/share/applications/tavik-qc.desktop",
                                 prefix / "versions/1.0.14" / std::string(kReleaseMark)})
        expect(file, 0644);
    EXPECT_EQ(odd, std::vector<std::string>{});

    // After a careless `chmod -R a+w`, a start refuses, naming the first folder others may
    // write into, and changes no mode; once the install folder is closed, the same install
    // run again sets every mode as it was, and copies again what another account made its
    // own meanwhile.
    ASSERT_EQ(std::system(("chmod -R a+w " + test::shell_quote(prefix.string())).c_str()), 0);
    const bool given = ::lchown((prefix / "versions/1.0.14/share/applications/tavik-qc.desktop").c_str(), 65534, 65534) == 0;
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    const auto refused = test::start_program(launcher, base / "refused.txt", {"--version"});
    EXPECT_EQ(WEXITSTATUS(refused.status), 126);
    EXPECT_NE(refused.output.find(": others may write into " + (prefix / "versions").string()), std::string::npos)
        << refused.output;
    struct stat opened{};
    EXPECT_TRUE(::stat(prefix.c_str(), &opened) == 0 && (opened.st_mode & 07777) == 0777);
    ASSERT_EQ(std::system(("chmod go-w " + test::shell_quote(prefix.string()) + " " +
                           test::shell_quote((prefix / "versions").string()))
                              .c_str()),
              0);
    auto reinstalled = install_first_release({root, "1.0.14", prefix, data});
    ASSERT_TRUE(reinstalled) << reinstalled.error().full();
    EXPECT_EQ(reinstalled->repaired, given);
    odd.clear();
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        const bool lock = e.path().filename() == kInstallLock || e.path().filename() == kInUseLock;
        expect(e.path(), lock ? 0600 : S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644);
        if (st.st_uid != ::geteuid()) odd.push_back(e.path().string() + " is another account's");
    }
    EXPECT_EQ(odd, std::vector<std::string>{});
    EXPECT_EQ(test::start_program(launcher, base / "started.txt", {"--version"}).output, "tavik-qc-cli 1.0.14\n");

    // A second install folder under the same home takes the menu entry, and says whose it was.
    const fs::path other = base / "home/apps/tq2";
    auto second = install_first_release({root, "1.0.14", other, data});
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(second->replaced_entry, (prefix / "bin/tavik-qc").string());
    EXPECT_NE(test::read_file_text(data / "applications/tavik-qc.desktop").find("Exec=" + (other / "bin/tavik-qc").string()),
              std::string::npos);
    // Run again into the same folder, it takes nothing from anyone.
    auto again = install_first_release({root, "1.0.14", other, data});
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->replaced_entry, "");
    EXPECT_FALSE(again->repaired);
}


// An install killed as it renames the menu entry or the icon into place leaves its scratch
// file in the user's folder; the next install sweeps it, and nothing there that is not
// certainly a dead writer's: a live process's, one a writer holds (on another machine
// sharing the folder), one of another machine, boot or container, one of an earlier version,
// a link, or a name of another pattern.
TEST(FirstInstall, AnInstallKilledAtTheRenameOfTheMenuEntryOrTheIconLeavesNoScratchFileAfterTheNextInstall) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    int alive_pipe[2];
    ASSERT_EQ(::pipe2(alive_pipe, O_CLOEXEC), 0);
    const pid_t alive = ::fork();  // a process that lives until the test ends
    ASSERT_GE(alive, 0);
    if (alive == 0) {
        char c;
        ::close(alive_pipe[1]);
        (void)!::read(alive_pipe[0], &c, 1);
        ::_exit(0);
    }
    ::close(alive_pipe[0]);
    for (const auto& [folder, file] : {std::pair<std::string, std::string>{"applications", "tavik-qc.desktop"},
                                       {"icons/hicolor/scalable/apps", "tavik-qc.svg"}}) {
        SCOPED_TRACE(file);
        const fs::path prefix = base / ("tq-" + file), data = base / ("data-" + file), at = data / folder;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto kill = InjectedWriteFault::meanwhile(at, WriteCall::Rename, file, [] { ::raise(SIGKILL); });
            (void)install_first_release({root, "1.0.14", prefix, data});
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const Machine here = this_machine();
        const auto made_by = [&](std::uint32_t pid, const Machine& machine) {
            return "." + file + "." + maker_stamp(pid, machine);
        };
        const std::string killed = made_by(static_cast<std::uint32_t>(child), here);
        ASSERT_TRUE(fs::exists(at / killed));
        EXPECT_FALSE(fs::exists(at / file));

        const auto dead = static_cast<std::uint32_t>(child);
        const std::string live = made_by(static_cast<std::uint32_t>(alive), here), held = made_by(dead + 1000000, here),
                          link = made_by(dead + 2000000, here), other = killed + ".x";
        // Writers that cannot be told ended, whatever their number is here: one of another
        // machine, boot or container, and one of an earlier version, whose name says no machine.
        const std::string elsewhere = made_by(dead, {"0123456789ab", "studio-b"}),
                          earlier = "." + file + "." + std::to_string(dead);
        for (const std::string& name : {live, held, other, elsewhere, earlier}) test::write_bytes(at / name, "theirs");
        fs::create_symlink(root / "bin/tavik-qc", at / link);
        // A writer at work elsewhere holds its scratch file; the number may be nobody's here.
        OwnedFd holding(::open((at / held).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(holding.get(), LOCK_EX), 0);
        const auto sorted = [](std::vector<std::string> names) {
            std::sort(names.begin(), names.end());
            return names;
        };
        ASSERT_EQ(test::folder_names(at), sorted({killed, held, link, other, live, elsewhere, earlier}));

        auto again = install_first_release({root, "1.0.14", prefix, data});
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(test::folder_names(at), sorted({file, held, link, other, live, elsewhere, earlier}));
        EXPECT_EQ(test::read_file_text(at / live), "theirs");
        EXPECT_EQ(test::read_file_text(at / held), "theirs");
    }
    ::close(alive_pipe[1]);
    ::waitpid(alive, nullptr, 0);
}


// Installed again to mend a removed icon while a window of that release runs, the install
// leaves the window's folder where it is and says why; once the window has closed it mends it.
TEST(FirstInstall, ARepairBesideAWindowOfThatReleaseLeavesItsFolderUntilTheWindowHasClosed) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path prefix = base / "tq", folder = prefix / "versions/1.0.14";
    const fs::path icon = folder / "share/icons/hicolor/scalable/apps/tavik-qc.svg";
    ASSERT_TRUE(install_first_release({root, "1.0.14", prefix, base / "data"}));
    ASSERT_TRUE(fs::remove(icon));
    const auto inode = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode(folder);
    {
        const auto window = window_of_release(InstallLayout{prefix, "bin/tavik-qc", "1.0.14"});
        auto refused = install_first_release({root, "1.0.14", prefix, base / "data"});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), "install: release 1.0.14 still runs from " + folder.string() +
                                              "; close it and try again");
        EXPECT_EQ(inode(folder), before);
        EXPECT_FALSE(fs::exists(icon));
        EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    }
    auto mended = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(mended) << mended.error().full();
    EXPECT_TRUE(mended->repaired);
    EXPECT_EQ(test::read_file_text(icon), "<svg/>");
    EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
}


// Whoever may write into a folder above the install folder (but for a sticky one) could
// rename it away and put another in its place: the install is refused, naming that folder,
// before anything is made; and so is one under another account's folder.
TEST(FirstInstall, IsRefusedUnderAFolderAnotherAccountCouldMoveItOutOf) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    struct Case {
        const char* folder;
        mode_t mode;
        bool theirs;  // given to another account
        const char* said;  // the refusal's words after the folder's name; none: installed
    };
    const std::string open_words = ", and so put another folder in place of ";
    const Case cases[] = {
        {"shared", 0777, false, "others"},
        {"team", 02775, false, "group"},  // of a group no account names
        {"home-of-another", 0755, true, "theirs"},
        {"temporary", 01777, false, nullptr},  // nobody renames what is another's there
        {"own", 0755, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path above = base / c.folder, prefix = above / "apps/tq";
        fs::create_directories(above);
        ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
        if (c.theirs && (::geteuid() != 0 || ::chown(above.c_str(), kOtherAccount, kOtherAccount) != 0)) {
            std::printf("skipped %s: only root can give a folder to another account\n", c.folder);
            continue;
        }
        const std::string_view said = c.said ? c.said : "";
        if (said == "group" && ::chown(above.c_str(), static_cast<uid_t>(-1), 4303) != 0) {
            std::printf("skipped %s: only root can give a folder to a group it is not in\n", c.folder);
            continue;
        }
        auto done = install_first_release({root, "1.0.14", prefix, base / "data"});
        if (!c.said) {
            ASSERT_TRUE(done) << done.error().full();
            continue;
        }
        ASSERT_FALSE(done);
        const std::string wanted =
            said == "others"
                ? "install: others may write into " + above.string() + open_words + prefix.string() +
                      " and change what TAVIK QC runs; make it yours alone (chmod go-w) or choose another install folder"
            : said == "group"
                ? "install: the group 4303 may write into " + above.string() + open_words + prefix.string() +
                      " and change what TAVIK QC runs; choose another install folder, or remove the group's write "
                      "access (chmod g-w)"
                : "install: " + above.string() + " belongs to another account, which could put another folder in place of " +
                      prefix.string() + " and so change what TAVIK QC runs; choose an install folder in folders of your own";
        EXPECT_EQ(done.error().full(), wanted);
        EXPECT_EQ(test::folder_names(above), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(base / "data"));
    }
}


// A folder shared with another account by ACL entries, its default ones included: the install
// refuses it as it refuses a mode bit, and says that `chmod go-w` leaves the default entries
// in place, which would hand what it makes to that account; once they are gone it installs.
TEST(FirstInstall, AFolderWhoseDefaultAclLetsAnotherAccountWriteIsRefusedUntilTheEntriesAreGone) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path shared = base / "shared", prefix = shared / "tq";
    fs::create_directories(shared);
    const std::string acl = acl_with_user(kOtherAccount, 7);
    if (!set_acl(shared, "system.posix_acl_access", acl) || !set_acl(shared, "system.posix_acl_default", acl))
        GTEST_SKIP() << "this file system keeps no ACLs";
    const std::string open_words = "install: others may write into " + shared.string() +
                                   ", and so put another folder in place of " + prefix.string() +
                                   " and change what TAVIK QC runs; make it yours alone (chmod go-w) or choose "
                                   "another install folder";
    const std::string stays = "chmod go-w leaves its default ACL entries in place, which let others write into what is "
                              "made in it: remove them too (setfacl -k " + shared.string() + ")";
    auto refused = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), open_words + "; " + stays);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);  // the access entries now write nothing, the default ones stay
    refused = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "install: the default ACL of " + shared.string() +
                                          " lets others write into what is made in it, and so change what TAVIK QC "
                                          "runs; chmod go-w leaves default entries in place: remove them (setfacl -k " +
                                          shared.string() + ") or choose another install folder");
    EXPECT_EQ(test::folder_names(shared), std::vector<std::string>{});
    // Default entries that let the other account only read hand it nothing it could change.
    ASSERT_TRUE(set_acl(shared, "system.posix_acl_default", acl_with_user(kOtherAccount, 5)));
    auto installed = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(installed) << installed.error().full();
}


// Root run with a user's HOME (as `sudo -E` leaves it) or XDG_DATA_HOME installs, but puts no
// menu entry nor icon where a folder they would go into, or a folder would be made in, is
// another account's: it makes nothing in that home and says why, naming the folder and its
// account. The user's own install afterwards writes its menu entry there, and one that meets
// a folder of root's (as an older install made them) says so in the same words.
TEST(FirstInstall, RootWithAUsersHomeMakesNothingThereAndTheUsersOwnInstallStillWritesItsMenuEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, uid_t>> folders;  // below the user's home, and whose
        const char* variable;  // HOME, or XDG_DATA_HOME
        std::string data;      // the data folder it leads to, below the home
        std::string named;     // the folder the words name, below the home (u9a's)
    };
    const Case cases[] = {
        {"an empty home", {}, "HOME", ".local/share", ""},
        {"a home with its data folder", {{".local", kU9a}, {".local/share", kU9a}}, "HOME", ".local/share", ".local/share"},
        {"a home with its menu folder",
         {{".local", kU9a}, {".local/share", kU9a}, {".local/share/applications", kU9a}}, "HOME", ".local/share",
         ".local/share/applications"},
        {"the data folder of root's, its menu folder the user's",
         {{".local", kU9a}, {".local/share", 0}, {".local/share/applications", kU9a}}, "HOME", ".local/share",
         ".local/share/applications"},
        {"XDG_DATA_HOME", {{"data", kU9a}}, "XDG_DATA_HOME", "data", "data"},
        {"XDG_DATA_HOME yet to be made", {{"data", kU9a}}, "XDG_DATA_HOME", "data/share", "data"},
    };
    // Each folder and file below `home` with its owner and mode.
    const auto described = [](const fs::path& home) {
        std::vector<std::string> out;
        for (const auto& name : test::tree_listing(home)) {
            struct stat st{};
            EXPECT_EQ(::lstat((home / name).c_str(), &st), 0) << name;
            out.push_back(fmt::format("{} {} {:o}", name, st.st_uid, st.st_mode));
        }
        return out;
    };
    // The first install as `uid` with `variable` set to `data` (HOME `home` besides): what it
    // said, or where it put the menu entry.
    const auto install = [&](uid_t uid, const fs::path& prefix, const Case& c, const fs::path& home) {
        const auto done = test::as_account(on.accounts, uid, uid, groups_of(uid), base / "installed.txt", [&] {
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("XDG_DATA_HOME");
            if (std::string_view(c.variable) != "HOME") ::setenv(c.variable, (home / c.data).c_str(), 1);
            const auto data = xdg_data_home();
            auto installed = data ? install_first_release({on.root, "1.0.14", prefix, *data})
                                  : Result<FirstInstalled>(std::unexpected(data.error()));
            if (!installed) std::fputs(installed.error().full().c_str(), stdout);
            else if (!installed->no_menu_entry.empty()) std::fputs(installed->no_menu_entry.c_str(), stdout);
            else std::fputs(("menu entry " + installed->desktop_entry.string()).c_str(), stdout);
            return installed ? 0 : 1;
        });
        return WEXITSTATUS(done.status) == 77 ? "the test's accounts could not be set up" : done.output;
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = base / fmt::format("home-{}", n), root_apps = base / fmt::format("root-apps-{}", n);
        const fs::path user_apps = base / fmt::format("u9a-apps-{}", n++);
        for (const auto& [folder, owner] : std::vector<std::pair<fs::path, uid_t>>{{home, kU9a}, {user_apps, kU9a}}) {
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
        }
        for (const auto& [folder, owner] : c.folders) {
            fs::create_directories(home / folder);
            ASSERT_EQ(::chown((home / folder).c_str(), owner, owner), 0);
        }
        const auto before = described(home);
        const fs::path named = c.named.empty() ? home : home / c.named;
        EXPECT_EQ(install(0, root_apps / "tq", c, home), named.string() + " belongs to u9a, not to root: no menu entry written");
        EXPECT_EQ(described(home), before);
        EXPECT_TRUE(fs::exists(root_apps / "tq/bin/tavik-qc"));

        // The user's own install: its menu entry where the folders are its own.
        const fs::path data = home / c.data;
        const std::string said = install(kU9a, user_apps / "tq", c, home);
        if (std::none_of(c.folders.begin(), c.folders.end(), [](const auto& f) { return f.second == 0; })) {
            EXPECT_EQ(said, "menu entry " + (data / "applications/tavik-qc.desktop").string());
            struct stat st{};
            ASSERT_EQ(::stat((data / "icons/hicolor/scalable/apps/tavik-qc.svg").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kU9a);
        } else {
            EXPECT_EQ(said, (home / ".local/share").string() + " belongs to root, not to u9a: no menu entry written");
        }
    }
}

// Under the user-private-group layout (a umask of 002) the user's folders are open to a
// group that holds only the user: counted as the user's alone, as ssh counts it. Any
// other group, or others, is refused in words that name who may write, and the advice is
// what the user can do: close a folder of their own, or, for root's, choose another
// install folder or ask root.
TEST(FirstInstall, CountsAGroupOnlyTheUserIsInAsTheUsersAndSaysWhoElseMayWriteAndWhatTheUserCanDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const std::string way = ", and so put another folder in place of PREFIX and change what TAVIK QC runs; ";
    const std::string close_group = "choose another install folder, or remove the group's write access (chmod g-w)";
    const std::string ask_root =
        "choose an install folder in folders of your own, or ask root, who owns FOLDER, to remove the write access of ";
    struct Case {
        const char* folder;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t as;  // u9a, or root
        std::string said;  // after "install: "; empty: installed; "ACL": refused, naming the folder
        bool acl = false;  // u9b may write into it by an ACL entry too
    };
    const Case cases[] = {
        {"u9a-apps", kU9a, kU9a, 02775, kU9a, ""},
        {"u9a-apps-shared-by-acl", kU9a, kU9a, 02775, kU9a, "ACL", true},
        {"team", kU9a, kTeam, 02775, kU9a, "the group team may write into FOLDER" + way + close_group},
        {"lonely", kU9a, kLonely, 02775, kU9a, "the group lonely may write into FOLDER" + way + close_group},
        {"u9b-group", kU9a, kU9b, 0775, kU9a, "the group u9b may write into FOLDER" + way + close_group},
        {"u9a-open", kU9a, kU9a, 0777, kU9a,
         "others may write into FOLDER" + way + "make it yours alone (chmod go-w) or choose another install folder"},
        {"srv-share", 0, 0, 0777, kU9a, "others may write into FOLDER" + way + ask_root + "others"},
        {"usr-local", 0, kStaff, 02775, kU9a, "the group staff may write into FOLDER" + way + ask_root + "the group staff"},
        {"usr-local-of-root", 0, kStaff, 02775, 0, "the group staff may write into FOLDER" + way + close_group},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path above = base / c.folder, prefix = above / "apps/tq", data = base / (std::string(c.folder) + "-data");
        fs::create_directories(above);
        fs::create_directories(data);
        ASSERT_EQ(::chown(data.c_str(), c.as, c.as), 0);
        ASSERT_EQ(::chown(above.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
        if (c.acl && !let_write_by_acl(above, kU9b)) {
            std::printf("skipped %s: the file system keeps no ACL\n", c.folder);
            continue;
        }
        const std::string done = on.install_as(c.as, prefix, data);
        if (c.said.empty()) {
            EXPECT_EQ(done, "installed");
            EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "started.txt",
                                               prefix / "bin/tavik-qc-cli", {"--version"})
                          .output,
                      "tavik-qc-cli 1.0.14\n");
            continue;
        }
        if (c.said == "ACL") {
            EXPECT_TRUE(done.starts_with("install: ") && done.find(above.string()) != std::string::npos) << done;
        } else {
            EXPECT_EQ(done, "install: " + with_paths(c.said, {{"PREFIX", prefix}, {"FOLDER", above}}));
        }
        EXPECT_EQ(test::folder_names(above), std::vector<std::string>{});
        EXPECT_EQ(test::folder_names(data), std::vector<std::string>{});
    }
}


// `PREFIX/bin/tavik-qc-cli install PREFIX`, the installed program mending itself, would
// compare its release with itself: it is refused, saying where a repair comes from.
TEST(FirstInstall, TheInstalledProgramDoesNotMendItselfFromItsOwnFiles) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked"), prefix = base / "home/tq";
    ASSERT_TRUE(install_first_release({root, "1.0.14", prefix, base / "data"}));
    const fs::path installed = prefix / "versions/1.0.14";
    fs::remove(installed / "share/icons/hicolor/scalable/apps/tavik-qc.svg");
    const auto listing = test::tree_listing(prefix);
    for (const fs::path& named : {prefix, base / "home/../home/tq"}) {
        auto refused = install_first_release({installed, "1.0.14", named, base / "data"});
        ASSERT_FALSE(refused) << named;
        EXPECT_EQ(refused.error().full(), "install: " + installed.string() + " is the release installed in " +
                                              prefix.string() +
                                              ", which cannot mend itself from its own files; run install from the "
                                              "unpacked release archive instead (tavik-qc-1.0.14/bin/tavik-qc-cli install " +
                                              prefix.string() + ")");
        EXPECT_EQ(test::tree_listing(prefix), listing);
    }
    // From the unpacked release the icon comes back.
    auto mended = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(mended) << mended.error().full();
    EXPECT_TRUE(mended->repaired);
    EXPECT_TRUE(fs::exists(installed / "share/icons/hicolor/scalable/apps/tavik-qc.svg"));
}


// The menu entry and the launcher name the install folder by its real name: a line break
// or a `%` in it is refused however the typed name reached it (a link), before anything is
// made; and a launcher whose install folder's real name holds a line break refuses before
// it walks, which would read the name as two and look at other folders.
TEST(FirstInstall, ALineBreakInTheRealNameOfTheInstallFolderIsRefusedThoughALinkReachedIt) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path broken = base / "w\nx", percent = base / "50%";
    fs::create_directories(broken);
    fs::create_directories(percent);
    fs::create_symlink(broken.filename(), base / "plain");
    fs::create_symlink(percent.filename(), base / "fifty");
    const auto refused = install_first_release({root, "1.0.14", base / "plain/tq", base / "data"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "install: a folder whose name holds a line break cannot be started from a menu: " +
                                          outside_head((broken / "tq").string()) + " (reached as " +
                                          (base / "plain/tq").string() + ")");
    const auto refused_percent = install_first_release({root, "1.0.14", base / "fifty/tq", base / "data"});
    ASSERT_FALSE(refused_percent);
    EXPECT_EQ(refused_percent.error().full(), "install: a folder whose name holds `%` cannot be started from a menu: " +
                                                  (percent / "tq").string() + " (reached as " +
                                                  (base / "fifty/tq").string() + ")");
    EXPECT_EQ(test::folder_names(broken), std::vector<std::string>{});
    EXPECT_EQ(test::folder_names(percent), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(base / "data"));

    // Installed, then renamed so that its real name holds a line break, and reached by a
    // link of the old name. "w" is a team's folder: the walk of "…/w\nx" would read "…/w".
    const fs::path installed = base / "ok", team = base / "w", renamed = base / "v\nw";
    ASSERT_TRUE(install_first_release({root, "1.0.14", installed / "tq", base / "data"}));
    fs::create_directories(team / "x");
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    fs::rename(installed, renamed);
    fs::create_symlink(renamed.filename(), installed);
    ASSERT_EQ(::chmod(renamed.c_str(), 0777), 0);
    const fs::path launcher = installed / "tq/bin/tavik-qc-cli";
    const auto started = test::start_program(launcher, base / "started.txt", {"--version"});
    EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
    EXPECT_EQ(started.output, launcher.string() + ": the install folder's real name, " + base.string() +
                                  "/v\\nw/tq, holds a line break; not starting TAVIK QC from it. Install it into a "
                                  "folder whose name holds none\n");
    for (const fs::path& p : {team, renamed}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u) << p;
    }
    // An update into it is refused too.
    const auto layout = locate_install(renamed / "tq/versions/1.0.14/bin/tavik-qc-cli");
    ASSERT_TRUE(layout) << layout.error().full();
    EXPECT_EQ(install_package(*layout, "1.0.15", test::release_package()).error().full(),
              "install: the install folder's real name holds a line break, which its launcher cannot read: " +
                  outside_head((renamed / "tq").string()));
}


TEST(FirstInstall, IntoAFolderInsideTheUnpackedReleaseIsRefusedBeforeAnythingIsMade) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    fs::create_symlink(root / "share", base / "link-into-it");
    const auto listing = test::tree_listing(root);
    for (const fs::path& prefix : {root, root / "bin", root / "bin/new/deeper", root / "share/../bin/.",
                                   base / "link-into-it/tq"}) {
        auto refused = install_first_release({root, "1.0.14", prefix, base / "data"});
        ASSERT_FALSE(refused) << prefix;
        EXPECT_EQ(refused.error().full(), "install: " + fs::weakly_canonical(prefix).string() +
                                              " lies inside the unpacked release " + root.string() +
                                              ", which it would copy into itself; choose an install folder outside it");
        EXPECT_EQ(test::tree_listing(root), listing);
    }
    EXPECT_FALSE(fs::exists(base / "data"));
    // A folder beside it whose name merely begins with the release folder's is outside it.
    ASSERT_TRUE(install_first_release({root, "1.0.14", base / "unpacked-tq", base / "data"}));
}


TEST(FirstInstall, AProgramThatDoesNotStartFromTheFolderIsRefusedBeforeTheMenuEntryAndWhatItPutThereGoes) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    fs::create_directories(base / "empty");
    for (const fs::path& prefix : {base / "new/apps/tq", base / "empty"}) {
        SCOPED_TRACE(prefix);
        std::string started;
        FirstInstall what{root, "1.0.14", prefix, base / "data"};
        what.start = [&](const fs::path& launcher, std::string_view version) -> Status {
            started = test::read_file_text(launcher) == launcher_script() ? std::string(version) : "no launcher";
            return fail("it did not answer");
        };
        auto refused = install_first_release(what);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), "install: TAVIK QC does not start from " + prefix.string() + " (it did not answer)");
        EXPECT_EQ(started, "1.0.14");  // through the launcher it had written
        EXPECT_FALSE(fs::exists(base / "data"));  // no menu entry, no icon
    }
    EXPECT_FALSE(fs::exists(base / "new"));
    EXPECT_EQ(test::folder_names(base / "empty"), std::vector<std::string>{});
}


TEST(FirstInstall, OntoAFileSystemMountedNoexecIsRefusedInWordsThatSaySo) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    // A file system of its own mounted noexec, in a mount namespace of a child process.
    const fs::path where = base / "stick";
    fs::create_directories(where);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOEXEC, "size=4m,mode=0755") != 0) ::_exit(77);
        auto refused = install_first_release({root, "1.0.14", where / "tq", base / "data"});
        const std::string said = refused ? std::string() : refused.error().full();
        const std::string wanted = "install: TAVIK QC cannot start from " + (where / "tq").string() +
                                   ": it lies on a file system mounted noexec, where no program may start (" +
                                   (where / "tq/bin/tavik-qc-cli").string() +
                                   " does not start: Permission denied); choose an install folder on another file "
                                   "system, or mount this one without noexec";
        const bool nothing_left = test::folder_names(where).empty() && !fs::exists(base / "data");
        if (said != wanted) std::fprintf(stderr, "said: %s\n", said.c_str());
        ::_exit(said == wanted && nothing_left ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}


TEST(InstallWriteFaults, AFirstInstallThatMeetsAFailedWriteSaysSoAndTheNextOneInstalls) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path data = base / "share";
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(base / "counted");
        ASSERT_TRUE(install_first_release({root, "1.0.14", base / "counted", data}));
        kinds = counting->kinds();
    }
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), WriteCall::Link), kinds.end());  // the `current` link
    // The first and the last call of each kind fail, with EIO: the copy's first file and
    // folder, and the steps that put the copy in place.
    std::vector<WriteFaultCase> cases;
    for (const auto& c : write_fault_cases(kinds)) {
        if (c.err != EIO) continue;
        const auto same = [&](const WriteFaultCase& o) { return o.kind == c.kind; };
        if (std::none_of(cases.begin(), cases.end(), same) ||
            std::find(kinds.begin() + static_cast<long>(c.call) + 1, kinds.end(), c.kind) == kinds.end())
            cases.push_back(c);
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const fs::path prefix = base / fmt::format("p{}", n++);
        {
            const auto fault = c.inject(prefix);
            const auto r = install_first_release({root, "1.0.14", prefix, data});
            EXPECT_TRUE(fault->fired());
            if (r) continue;  // a flush it only asks for
        }
        const auto again = install_first_release({root, "1.0.14", prefix, data});
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(test::read_file_text(prefix / "versions/1.0.14/bin/tavik-qc-cli"),
                  test::read_file_text(root / "bin/tavik-qc-cli"));
    }
}


// A first install writes the menu entry and its icon into the user's data folder once the
// release is in place, and repairs a release found changed by a copy exchanged with it.
// The first call of each kind of the menu entry's writing fails (the icon's takes the same
// road), then the exchange and the flush after it: each answers an error, leaves no partial
// file, and the next install finishes the work.
TEST(InstallWriteFaults, AFirstInstallsMenuEntryOrRepairThatMeetsAFailedWriteSaysSoAndTheNextOneFinishes) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path prefix = base / "counted";
    // Its program, started once before the menu entry is written, is taken as started:
    // what is swept here comes after it.
    const auto first_install = [&](const fs::path& into, const fs::path& menu) {
        const auto started = [](const fs::path&, std::string_view) { return Status{}; };
        return install_first_release({root, "1.0.14", into, menu, started});
    };
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(base / "menu");
        ASSERT_TRUE(first_install(prefix, base / "menu"));
        kinds = counting->kinds();
    }
    std::vector<WriteFaultCase> cases;
    for (const auto& c : write_fault_cases(kinds))
        if (c.err == EIO && std::none_of(cases.begin(), cases.end(), [&](const auto& o) { return o.kind == c.kind; }))
            cases.push_back(c);
    EXPECT_EQ(cases.size(), 6u);  // folder, open, write, flush, close, rename
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const fs::path into = base / fmt::format("p{}", n), menu = base / fmt::format("m{}", n++);
        {
            const auto fault = c.inject(menu);
            const auto r = first_install(into, menu);
            EXPECT_TRUE(fault->fired());
            ASSERT_FALSE(r);
            const std::string said = r.error().full();
            EXPECT_TRUE(said.starts_with("install: ") && said.find(menu.string()) != std::string::npos &&
                        said.ends_with(std::strerror(EIO)))
                << said;
        }
        if (fs::exists(menu / "applications")) {
            EXPECT_EQ(test::folder_names(menu / "applications"), std::vector<std::string>{});
        }
        const auto again = first_install(into, menu);
        ASSERT_TRUE(again) << again.error().full();
        const std::string entry = test::read_file_text(menu / "applications/tavik-qc.desktop");
        EXPECT_NE(entry.find("Exec=" + (into / "bin/tavik-qc").string()), std::string::npos);
    }

    // A release changed since its install is copied again and exchanged with the changed one.
    const fs::path release = prefix / "versions/1.0.14";
    const fs::path entry = release / "share/applications/tavik-qc.desktop";
    const std::string original = test::read_file_text(entry);
    test::write_bytes(entry, "changed");
    {
        const auto fault = InjectedWriteFault::first(prefix, WriteCall::RenameWithFlags, "", EIO);
        const auto r = first_install(prefix, base / "menu");
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "install: put " + release.string() + " in place: " + std::strerror(EIO));
        EXPECT_EQ(test::read_file_text(entry), "changed");
        EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
    }
    {
        // The exchange is done when the flush after it fails: the copy is in place.
        const auto fault = InjectedWriteFault::first(prefix, WriteCall::Fsync, "versions", EIO);
        const auto r = first_install(prefix, base / "menu");
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(),
                  "install: flush " + (prefix / "versions").string() + " to disk: " + std::strerror(EIO));
        EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
    }
    const auto again = first_install(prefix, base / "menu");
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_FALSE(again->repaired);
    EXPECT_EQ(test::read_file_text(entry), original);
}

}  // namespace
}  // namespace tavik::update
