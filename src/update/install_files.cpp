#include "update/install_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/entry.hpp"
#include "core/io.hpp"
#include "core/owned_fd.hpp"
#include "core/run_owner.hpp"
#include "core/write_file.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

// The system's table of file locks is read whole, up to this much (a line a lock).
constexpr std::size_t kLockTableLimit = 16 * 1024 * 1024;

std::string mark_text(std::string_view version) { return fmt::format("TAVIK QC release {}\n", version); }

}  // namespace

Status write_whole_file(const fs::path& p, std::string_view text, mode_t mode) {
    // Named by its maker, so that a sweep here or on another machine sharing the folder judges
    // it by the rule every scratch file is judged by (core/run_owner); listed as this
    // process's own while it is written.
    const std::string scratch_name =
        fmt::format(".{}.{}", p.filename().string(), maker_stamp(static_cast<std::uint32_t>(::getpid()), this_machine()));
    const LiveScratch live(scratch_name);
    const fs::path scratch = p.parent_path() / scratch_name;
    const auto failed = [&](const fs::path& at, int err) { return failf("write {}: {}", at.string(), std::strerror(err)); };
    auto folder = Folder::open(p.parent_path());
    if (!folder) return failed(scratch, folder.error().code);
    (void)folder->remove(scratch_name);  // what an ended run of the same process id left
    // Removed unless it reaches its name.
    auto file = folder->create(scratch_name, Create::New, 0600);
    if (!file) return failed(scratch, file.error().code);
    // Held while it is written, so that a sweep of what killed writers left, here or on
    // another machine sharing the folder, tells it from theirs.
    (void)::flock(file->fd(), LOCK_EX | LOCK_NB);
    if (auto moded = file->set_mode(mode); !moded) return failed(p, moded.error().code);
    if (auto w = file->write_all(text); !w) return failed(p, w.error().code);
    if (auto r = file->rename(p.filename().native(), RenameMode::Replace); !r) return failed(p, r.error().code);
    return {};
}

void remove_ended_scratch(const Folder& folder, const std::string& file, std::string_view stamp) {
    // Only a writer of this machine known ended: one of another machine, boot or container,
    // or of an earlier version (whose names carry the process number alone) stays.
    const auto maker = parse_maker_stamp(stamp);
    const auto entry = Entry::in(folder, file);
    if (!maker || scratch_state(*maker, file) != MakerState::Ended || !entry) return;
    const auto st = entry->stat();
    if (!st || !st->regular() || st->owner != ::geteuid()) return;
    // Removed while it is held, so no writer takes it meanwhile.
    if (const auto held = entry->lock(true, false)) (void)entry->remove();
}

void sweep_scratch_files(const fs::path& folder, std::string_view name) {
    auto open = Folder::open(folder);
    if (!open) return;
    auto names = open->list();
    if (!names) return;
    const std::string head = fmt::format(".{}.", name);
    for (const auto& file : *names)
        if (file.starts_with(head) && file.size() > head.size())
            remove_ended_scratch(*open, file, std::string_view(file).substr(head.size()));
}

// The name the system knows account `uid` by; none where it knows none.
std::optional<std::string> account_name(uid_t uid) {
    std::vector<char> buffer(64 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return entry.pw_name;
    return std::nullopt;
}

Status make_folders(const fs::path& folder, mode_t mode, std::vector<MadeFolder>& made) {
    const std::size_t before = made.size();
    fs::path failed;
    if (auto open = Folder::open_or_make(folder, &failed, &made); !open)
        return failf("create {}: {}", (failed.empty() ? folder : failed).string(), std::strerror(open.error().code));
    // The mode the umask left is set again to the one asked for.
    for (std::size_t i = before; i < made.size(); ++i)
        if (auto moded = made[i].self.set_mode(mode); !moded)
            return failf("create {}: {}", made[i].self.shown().string(), std::strerror(moded.error().code));
    return {};
}

std::string OtherWriters::words() const { return others ? "others" : "the group " + group; }

namespace {

// The text of a file of the system's configuration (whole, up to 1 MiB): empty when there is
// none (or a folder, a FIFO, a device stands there), nothing when it cannot be read.
std::optional<std::string> config_text(const fs::path& p) {
    auto file = ReadFile::open(p);
    if (!file) {
        const Error& e = file.error();
        if (e.os == ENOENT || e.os == EISDIR || e.code == ErrorCode::NotRegular) return "";
        return std::nullopt;
    }
    auto text = read_up_to(*file, 1024 * 1024);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Each line of `text` without its comment (from "#" on).
template <typename Each>
void each_line(const std::string& text, const Each& each) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) each(line.substr(0, line.find('#')));
}

// The PAM configuration files that call pam_group, which adds groups at login as
// /etc/security/group.conf says (to whom, on which service, terminal and time): groups no
// listing of groups shows. None when no file calls it, or its configuration holds no rule
// (Debian calls it from login with an empty one). A configuration that cannot be read may
// hold rules.
std::vector<std::string> pam_group_callers() {
    std::vector<fs::path> files = {"/etc/pam.conf"};
    // The vendor folder is read too: newer PAM takes a service's file from there.
    for (const char* folder : {"/etc/pam.d", "/usr/lib/pam.d"})
        if (auto open = Folder::open(folder))
            if (auto names = open->list())
                for (const auto& name : *names) files.push_back(fs::path(folder) / name);
    std::vector<std::string> callers;
    for (const auto& file : files) {
        const auto text = config_text(file);
        // One that cannot be read may call it.
        bool calls = !text;
        if (text)
            each_line(*text, [&](const std::string& line) {
                std::istringstream words(line);
                for (std::string word; !calls && words >> word;) calls = fs::path(word).filename() == "pam_group.so";
            });
        if (calls) callers.push_back(text ? file.string() : file.string() + ", which cannot be read");
    }
    if (callers.empty()) return {};
    const auto rules = config_text("/etc/security/group.conf");
    bool any_rule = !rules;  // one that cannot be read may hold rules
    if (rules)
        each_line(*rules, [&](const std::string& line) {
            any_rule = any_rule || line.find_first_not_of(" \t\r\\") != std::string::npos;
        });
    return any_rule ? callers : std::vector<std::string>{};
}

}  // namespace

std::string account_sources_elsewhere() {
    std::vector<std::string> found;
    // Without it the system reads its own files alone.
    if (auto file = ReadFile::open("/etc/nsswitch.conf")) {
        const auto text = read_up_to(*file, 1024 * 1024);
        if (!text) return "an unreadable /etc/nsswitch.conf";
        each_line(*text, [&](const std::string& line) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) return;
            std::istringstream head(line.substr(0, colon));
            std::string database;
            head >> database;
            // initgroups: where the groups of an account are found as it logs in, which
            // may be other than where the listings of groups come from.
            if (database != "passwd" && database != "group" && database != "initgroups") return;
            std::istringstream words(line.substr(colon + 1));
            bool action = false;  // inside "[NOTFOUND=return]"
            for (std::string word; words >> word;) {
                if (word.starts_with('[')) action = true;
                if (action) {
                    action = !word.ends_with(']');
                    continue;
                }
                if (word != "files" && word != "systemd" && std::find(found.begin(), found.end(), word) == found.end())
                    found.push_back(word);
            }
        });
    }
    if (const auto callers = pam_group_callers(); !callers.empty()) {
        std::string named;
        for (const auto& caller : callers) named += (named.empty() ? "" : ", ") + caller;
        found.push_back(fmt::format("pam_group at login ({})", named));
    }
    std::string out;
    for (const auto& source : found) out += (out.empty() ? "" : ", ") + source;
    return out;
}

GroupOfOne group_of_one(gid_t gid) {
    GroupOfOne out;
    out.elsewhere = account_sources_elsewhere();
    if (!out.elsewhere.empty()) return out;
    const uid_t me = ::geteuid();
    std::vector<char> buffer(64 * 1024);
    passwd own{};
    passwd* found = nullptr;
    if (::getpwuid_r(me, &own, buffer.data(), buffer.size(), &found) != 0 || !found) return out;
    const std::string my_name = own.pw_name;
    bool in_it = own.pw_gid == gid;
    // Every entry of the system's lists is read, one process-wide place in each at a time.
    static std::mutex listing;
    std::lock_guard hold(listing);
    std::vector<char> group_buffer(64 * 1024);
    bool readable = true;
    ::setgrent();
    for (group entry{};;) {
        group* next = nullptr;
        const int read = ::getgrent_r(&entry, group_buffer.data(), group_buffer.size(), &next);
        if (read == ENOENT || (read == 0 && !next)) break;
        // An entry too large, or that cannot be read, may list anyone.
        if (read != 0) {
            readable = false;
            break;
        }
        if (entry.gr_gid != gid) continue;
        for (char** member = entry.gr_mem; member && *member; ++member) {
            if (my_name == *member) in_it = true;
            else if (out.shared_as.empty()) out.shared_as = entry.gr_name;
        }
    }
    ::endgrent();
    if (!readable || !out.shared_as.empty() || !in_it) return out;
    // The accounts whose own group it is are found only by reading them all.
    ::setpwent();
    bool alone = true;
    for (passwd account{}; alone;) {
        passwd* next = nullptr;
        const int read = ::getpwent_r(&account, buffer.data(), buffer.size(), &next);
        if (read == ENOENT || (read == 0 && !next)) break;
        alone = read == 0 && (account.pw_gid != gid || account.pw_uid == me);
    }
    ::endpwent();
    out.alone = alone;
    return out;
}

bool group_of_user_alone(gid_t gid) { return group_of_one(gid).alone; }

OtherWriters other_writers(const fs::path& folder, const struct stat& st) {
    OtherWriters out;
    out.others = (st.st_mode & S_IWOTH) != 0;
    if (out.others || (st.st_mode & S_IWGRP) == 0) return out;
    // With an access ACL the group's bits are its mask, which named accounts' entries may
    // reach: only a folder without one is the group's as its bits say.
    const bool acl = ::getxattr(folder.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
    const GroupOfOne of_one = acl ? GroupOfOne{} : group_of_one(st.st_gid);
    if (of_one.alone) return out;
    out.elsewhere = of_one.elsewhere;
    // The entry that lets another account in is named where there is one.
    if (!of_one.shared_as.empty()) {
        out.group = of_one.shared_as;
        return out;
    }
    std::vector<char> buffer(64 * 1024);
    group entry{};
    group* named = nullptr;
    out.group = ::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &named) == 0 && named
                    ? std::string(entry.gr_name)
                    : std::to_string(st.st_gid);
    return out;
}

namespace {

// The entries of a POSIX ACL as the system stores it in its extended attribute: a 4-byte
// version (2), then per entry a 2-byte tag, 2-byte permission bits and a 4-byte id, little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;
// More entries than any file system keeps in one ACL.
constexpr std::size_t kMaxAclBytes = 64 * 1024;

std::uint32_t little_endian(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

namespace {

// Who an ACL lets write, as the system applies it: the owning group's entry and the named
// users' and groups' only as far as the mask allows (no mask: an ACL of the three mode
// entries alone).
struct AclWriters {
    bool named = false;      // a named user other than this one, or a named group
    bool owning_group = false;
    bool others = false;
};

std::optional<AclWriters> read_acl(const fs::path& p, const char* which) {
    std::vector<unsigned char> acl(kMaxAclBytes);
    const ssize_t got = ::getxattr(p.c_str(), which, acl.data(), acl.size());
    // None (or a file system without ACLs).
    if (got < 4 || little_endian(acl.data(), 4) != kAclVersion) return std::nullopt;
    AclWriters w;
    bool mask_allows = true;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(got); at += 8) {
        const auto tag = static_cast<std::uint16_t>(little_endian(&acl[at], 2));
        const bool write = (little_endian(&acl[at + 2], 2) & kAclWrite) != 0;
        const auto id = little_endian(&acl[at + 4], 4);
        if (tag == kAclMask) mask_allows = write;
        else if (tag == kAclOther) w.others = w.others || write;
        else if (tag == kAclGroupObj) w.owning_group = write;
        else if (tag == kAclGroup || (tag == kAclUser && id != ::geteuid())) w.named = w.named || write;
    }
    w.named = w.named && mask_allows;
    w.owning_group = w.owning_group && mask_allows;
    return w;
}

}  // namespace

OtherWriters folder_writers(const struct stat& st, const fs::path& folder) {
    const auto acl = read_acl(folder, "system.posix_acl_access");
    if (!acl) return other_writers(folder, st);
    // With an ACL the group bits show its mask, not what the owning group may do.
    struct stat applied = st;
    applied.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (acl->owning_group) applied.st_mode |= S_IWGRP;
    if (acl->others || acl->named) applied.st_mode |= S_IWOTH;
    return other_writers(folder, applied);
}

bool default_acl_lets_others_write(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // None: what is made in the folder takes its maker's mode.
    const auto acl = read_acl(folder, "system.posix_acl_default");
    return acl && (acl->named || acl->owning_group || acl->others);
}

Status mark_release(const fs::path& folder, std::string_view version) {
    const auto failed = [&](int err) { return failf("install: mark {}: {}", folder.string(), std::strerror(err)); };
    auto open = Folder::open(folder);
    if (!open) return failed(open.error().code);
    // A package's own entry of either name (a file, a link, a folder) is not the install's:
    // its mark is not the install's word, and its mark of use could be one others may open,
    // or a folder, on which no program could ever hold the release nor pruning take it.
    for (const std::string_view name : {kReleaseMark, kInUseLock})
        if (auto removed = open->remove_tree(name); !removed) return failed(removed.error().code);
    auto file = open->create(kReleaseMark, Create::New, 0644);
    if (!file) return failed(file.error().code);
    if (auto moded = file->set_mode(0644); !moded) return failed(moded.error().code);
    if (auto w = file->write_all(mark_text(version)); !w) return failed(w.error().code);
    if (auto done = file->finish_and_keep(); !done) return failed(done.error().code);
    return {};
}

bool is_marked_release(const fs::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto file = ReadFile::open_regular_no_follow(folder / kReleaseMark);
    if (!file) return false;
    const auto text = read_up_to(*file, 256);
    return text && *text == mark_text(folder.filename().string());
}

namespace {

std::unexpected<OsError> os_failure(int err) { return std::unexpected(OsError{err}); }

// The lock file open, as this user's plain file of one name that nobody else may open. What
// stands at the name is opened for reading only, never emptied and never waited on: a file
// the user linked there keeps its bytes, and a FIFO there holds no start in its open.
OsResult<OwnedFd> open_lock_file(const Folder& folder, std::string_view name) {
    const auto duplicate = [](int fd) -> OsResult<OwnedFd> {
        OwnedFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!dup.valid()) return os_failure(errno);
        return dup;
    };
    const std::string n(name);
    for (int tries = 0; tries < 4; ++tries) {
        const auto entry = Entry::in(folder, n);
        if (!entry) return std::unexpected(entry.error());
        auto file = entry->open_read();  // a link is not followed, anything but a plain file refused
        if (file) {
            const auto st = stat_of_open(file->fd());
            if (!st) return std::unexpected(st.error());
            if (st->owner == ::geteuid() && (st->mode & 077) == 0 && st->names == 1) return duplicate(file->fd());
        } else if (file.error().os == ENOENT) {
            // None yet: made at the name where no file holds it (one made meanwhile is taken).
            auto made = folder.create(name, Create::New, 0600);
            if (!made && made.error().code == EEXIST) continue;
            if (!made) return std::unexpected(made.error());
            made->keep();
            if (auto moded = made->set_mode(0600); !moded) return std::unexpected(moded.error());
            return duplicate(made->fd());
        } else if (file.error().os != 0 && file.error().os != ELOOP && file.error().os != EACCES &&
                   file.error().os != EPERM) {
            return os_failure(file.error().os);
        }
        // Another account's, open to others, a second name of another file, a link or no
        // plain file: a new one takes its name, and what stood there is left as it was.
        const std::string scratch = fmt::format(".{}.{}", name, ::getpid());
        (void)folder.remove(scratch);
        auto fresh = folder.create(scratch, Create::New, 0600);
        if (!fresh) return std::unexpected(fresh.error());
        if (auto moded = fresh->set_mode(0600); !moded) return std::unexpected(moded.error());
        if (auto renamed = fresh->rename(name, RenameMode::Replace); !renamed) return std::unexpected(renamed.error());
    }
    return os_failure(EAGAIN);
}

}  // namespace

OsResult<OwnedFd> take_lock_file(const Folder& folder, std::string_view name, bool exclusive, bool wait) {
    const std::string n(name);
    for (int tries = 0; tries < 4; ++tries) {
        auto fd = open_lock_file(folder, name);
        if (!fd) return fd;
        while (::flock(fd->get(), (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) != 0)
            if (errno != EINTR) return os_failure(errno);
        // Still the file of that name: one replaced meanwhile locks nothing.
        const auto held = stat_of_open(fd->get());
        if (!held) return std::unexpected(held.error());
        const auto entry = Entry::in(folder, n);
        if (!entry) return std::unexpected(entry.error());
        if (const auto named = entry->stat(); named && named->object() == held->object()) return fd;
    }
    return os_failure(EAGAIN);
}

std::string lock_holder(const Folder& folder, std::string_view name, const fs::path& prefix) {
    const std::string n(name);
    const std::string unknown = fmt::format("{} is locked by another process", prefix.string());
    const auto named = stat_of(Entry::in(folder, n));
    if (!named) return unknown;
    // The system's table of locks: "1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF".
    auto table = ReadFile::open("/proc/locks");
    auto text = table ? read_up_to(*table, kLockTableLimit) : std::unexpected(table.error());
    std::istringstream locks(text ? *text : std::string());
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(named->device), minor(named->device), named->inode);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, at;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") fields >> kind;  // a process waiting for the lock
        if (!(fields >> advisory >> mode >> pid >> at) || at != file) continue;
        auto comm = ReadFile::open("/proc/" + pid + "/comm");
        auto name = comm ? read_up_to(*comm, 256) : std::unexpected(comm.error());
        const std::string program = name ? name->substr(0, name->find('\n')) : std::string();
        if (program == "tavik-qc" || program == "tavik-qc-cli")
            return fmt::format("another install into {} is running", prefix.string());
    }
    return unknown;
}

namespace {

// The release folder itself, not a folder a link at its name leads to.
OsResult<Folder> open_release_folder(const fs::path& folder) {
    auto above = Folder::open(folder.parent_path());
    if (!above) return std::unexpected(above.error());
    return above->open_below(folder.filename(), false, nullptr, false);
}

}  // namespace

bool hold_release(const fs::path& folder, std::chrono::milliseconds limit, const std::function<void()>& waiting,
                  int* held_fd) {
    static OwnedFd held;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool said = false;
    for (;;) {
        // The release folder itself, not a folder a link at its name leads to. One removed
        // meanwhile (pruned) goes all the same: this start goes on without it.
        auto open = open_release_folder(folder);
        if (!open) return false;
        auto lock = take_lock_file(*open, kInUseLock, false);
        if (lock) {
            // A repair exchanges the release folder for a new one while it holds it alone:
            // the folder now at that name is the release.
            const auto named = open->still_named();
            if (named && !*named) {
                if (std::chrono::steady_clock::now() >= deadline) return false;
                continue;
            }
            held = std::move(*lock);
            if (held_fd) *held_fd = held.get();
            // What the program this one replaced held for it across the start is let go.
            if (const char* handed = std::getenv(kHeldReleaseVariable)) {
                int fd = -1;
                const std::string_view text(handed);
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
                if (ec == std::errc() && end == text.data() + text.size() && fd > 2 && fd != held.get()) {
                    const auto mine = stat_of_open(held.get());
                    const auto theirs = stat_of_open(fd);
                    if (mine && theirs && mine->object() == theirs->object()) {
                        const OwnedFd let_go(fd);
                    }
                }
                ::unsetenv(kHeldReleaseVariable);
            }
            return true;
        }
        if (lock.error().code != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!std::exchange(said, true) && waiting) waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::string> marked_release_version(const fs::path& folder) {
    auto file = ReadFile::open_regular_no_follow(folder / kReleaseMark);
    if (!file) return std::nullopt;
    const auto text = read_up_to(*file, 256);
    constexpr std::string_view kHead = "TAVIK QC release ";
    if (!text || !text->starts_with(kHead) || !text->ends_with('\n')) return std::nullopt;
    std::string version = text->substr(kHead.size(), text->size() - kHead.size() - 1);
    if (version.empty() || version.find_first_of("/\n") != std::string::npos || version.starts_with('.'))
        return std::nullopt;
    return version;
}

Result<OwnedFd> hold_release_alone(const fs::path& folder, std::string_view version) {
    auto open = open_release_folder(folder);
    if (!open) return failf("install: open {}: {}", folder.string(), std::strerror(open.error().code));
    auto lock = take_lock_file(*open, kInUseLock, true);
    if (lock) return std::move(*lock);
    if (lock.error().code == EWOULDBLOCK)
        return failf("install: release {} still runs from {}; close it and try again", version, folder.string());
    return failf("install: lock {}: {}", open->shown(kInUseLock).string(), std::strerror(lock.error().code));
}

bool remove_release_unless_running(const fs::path& folder) {
    auto above = Folder::open(folder.parent_path());
    if (!above) return false;
    auto open = above->open_below(folder.filename(), false, nullptr, false);
    if (!open) return open.error().code == ENOENT;
    const auto lock = take_lock_file(*open, kInUseLock, true);
    if (!lock) return false;
    return static_cast<bool>(above->remove_tree(folder.filename().native()));
}

}  // namespace tavik::update
