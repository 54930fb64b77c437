#pragma once
// What the tests of the install share: an update's install of a package in hand, an unpacked release
// to install first, children that hold a lock or a window of a release until the test lets them go,
// ACLs in the system's own form, and the accounts and groups of the tests of groups.
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/owned_fd.hpp"
#include "update/first_install.hpp"
#include "update/install_tree.hpp"
#include "update/release_start.hpp"
#include "update_support.hpp"

namespace tavik::update::install_test {

namespace fs = std::filesystem;
using test::TempDir;


// install_release as an install runs it: the package downloaded into a scratch folder.
inline Result<InstalledRelease> install_package(const InstallLayout& layout, std::string_view version,
                                         const std::vector<std::uint8_t>& package) {
    auto scratch = InstallScratch::create(layout);
    if (!scratch) return std::unexpected(scratch.error());
    OwnedFd fd(test::open_bytes(scratch->folder(), package));
    return install_release(layout, version, *scratch, fd.get());
}


// A line of a child's output, up to its line break (without it); empty when it ends first.
inline std::string line_of(int fd) {
    std::string line;
    for (char c = 0; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
    return line;
}


// A child of the test's that holds a lock as `holder` would and waits until the test lets
// it go: named `comm` (what the system shows of a process), as account `uid` when not -1.
struct LockHolder {
    pid_t pid = -1;
    int go = -1;
    LockHolder() = default;
    LockHolder(LockHolder&& o) noexcept : pid(std::exchange(o.pid, -1)), go(std::exchange(o.go, -1)) {}
    ~LockHolder() {
        if (go >= 0) ::close(go);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// A child of the test's that does `work`, writes back its answer into `result`, and waits
// until the test lets it go.
inline LockHolder child_until_let_go(const std::function<int()>& work, int* result) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
    LockHolder h;
    h.pid = ::fork();
    if (h.pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        const int answer = work();
        (void)!::write(ready[1], &answer, sizeof answer);
        char c = 0;
        (void)!::read(go[0], &c, 1);  // until the test closes it
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    h.go = go[1];
    if (::read(ready[0], result, sizeof *result) != sizeof *result) *result = -1;
    ::close(ready[0]);
    return h;
}


// A window of release `layout.running` left open: a child of the test's that began as every
// start of a release does (holding its release) and runs until the test lets it go.
inline LockHolder window_of_release(const InstallLayout& layout) {
    int began = -1;
    auto window = child_until_let_go(
        [&] {
            (void)begin_release_start(layout);
            return 0;
        },
        &began);
    EXPECT_EQ(began, 0);
    return window;
}


// An unpacked release with a window, its menu entry and its icon.
inline fs::path unpacked_release(const fs::path& root) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share/applications");
    fs::create_directories(root / "share/icons/hicolor/scalable/apps");
    for (const char* program : {"bin/tavik-qc", "bin/tavik-qc-cli"}) {
        test::write_bytes(root / program, test::release_program("1.0.14"));
        ::chmod((root / program).c_str(), 0777);
    }
    test::write_bytes(root / "share/applications/tavik-qc.desktop", "[Desktop Entry]\nName=TAVIK QC\nExec=tavik-qc\n");
    test::write_bytes(root / "share/icons/hicolor/scalable/apps/tavik-qc.svg", "<svg/>");
    return root;
}


// A uid no account of the test machine has; only root may give a folder to it.
constexpr uid_t kOtherAccount = 4242;


// A POSIX ACL as the system stores it in its extended attribute, with one named user's
// entry, given `perms`, and a mask that lets it through.
inline std::string acl_with_user(uid_t user, unsigned perms) {
    std::string out;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    const std::tuple<unsigned, unsigned, std::uint32_t> entries[] = {
        {0x01, 7, ~0u}, {0x02, perms, user}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return out;
}

inline bool set_acl(const fs::path& p, const char* which, const std::string& acl) {
    return ::setxattr(p.c_str(), which, acl.data(), acl.size(), 0) == 0;
}


// The accounts of the tests of groups: u9a and u9b, each with a group of its own that holds
// only itself (the user-private-group layout); "team" holds both, "staff" holds u9b, and
// "lonely" holds nobody; "staff-of-u9a" holds u9a alone.
constexpr uid_t kU9a = 4301, kU9b = 4302;

constexpr gid_t kTeam = 4303, kLonely = 4304, kStaff = 4350, kStaffOfU9a = 4351;

inline test::Accounts group_accounts(const fs::path& dir) {
    return test::write_accounts(dir, "u9a:x:4301:4301::/:/bin/sh\nu9b:x:4302:4302::/:/bin/sh\n",
                                "u9a:x:4301:\nu9b:x:4302:\nteam:x:4303:u9a,u9b\nlonely:x:4304:\nstaff:x:4350:u9b\n"
                                "staff-of-u9a:x:4351:u9a\n");
}

// u9a as it logs in: its own group, the team's and its staff group; root with none besides its own.
const std::vector<gid_t> kU9aGroups = {kU9a, kTeam, kStaffOfU9a};

inline std::vector<gid_t> groups_of(uid_t uid) { return uid ? kU9aGroups : std::vector<gid_t>{}; }


// Lets account `uid` write into `folder` by an access ACL entry (as `setfacl -m u:UID:rwx`
// sets it, with the mask rwx); false where the file system keeps no ACL.
inline bool let_write_by_acl(const fs::path& folder, uid_t uid) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kAnyone = 0xffffffff;
    // The system's form of an access ACL: its version, then the entries in the order of their tags.
    const Entry entries[] = {{0x01, 7, kAnyone}, {0x02, 7, uid}, {0x04, 7, kAnyone}, {0x10, 7, kAnyone}, {0x20, 5, kAnyone}};
    std::string value(4, '\0');
    value[0] = 2;
    for (const Entry& e : entries) value.append(reinterpret_cast<const char*>(&e), sizeof e);
    return ::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}


// A folder of the test's that the accounts of the group tests may pass through, with an
// unpacked release.
struct GroupsBase {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path root = unpacked_release(base / "unpacked");
    test::Accounts accounts = group_accounts(base);
    GroupsBase() { ::chmod(base.c_str(), 0755); }
    // The first install run as `uid` (u9a, or root): "installed", or its refusal.
    std::string install_as(uid_t uid, const fs::path& prefix, const fs::path& data) const {
        const auto done = test::as_account(accounts, uid, uid, groups_of(uid), base / "installed.txt", [&] {
            auto installed = install_first_release({root, "1.0.14", prefix, data});
            std::fputs(installed ? "installed" : installed.error().full().c_str(), stdout);
            return installed ? 0 : 1;
        });
        return WEXITSTATUS(done.status) == 77 ? "the test's accounts could not be set up" : done.output;
    }
    // u9a's install in a folder of its own made under a umask of 002 (2775, its group u9a's
    // alone): BASE/u9a-apps/tq, its menu entry in BASE/u9a-data. "installed", or its refusal.
    fs::path u9a_apps = base / "u9a-apps", u9a_data = base / "u9a-data";
    std::string install_in_u9a_apps() const {
        for (const fs::path& folder : {u9a_apps, u9a_data}) {
            fs::create_directories(folder);
            if (::chown(folder.c_str(), kU9a, kU9a) != 0) return "chown failed";
        }
        if (::chmod(u9a_apps.c_str(), 02775) != 0) return "chmod failed";
        return install_as(kU9a, u9a_apps / "tq", u9a_data);
    }
};


// `text` with each NAME of `names` replaced by its path.
inline std::string with_paths(std::string text, const std::vector<std::pair<std::string, fs::path>>& names) {
    for (const auto& [name, path] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + path.string().size()))
            text.replace(at, name.size(), path.string());
    return text;
}

}  // namespace tavik::update::install_test
