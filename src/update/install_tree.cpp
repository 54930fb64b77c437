#include "update/install_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "core/interrupt_cleanup.hpp"
#include "core/owned_fd.hpp"
#include "core/process.hpp"
#include "core/write_file.hpp"
#include "core/text.hpp"
#include "update/cancelled.hpp"
#include "update/trial.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersions = "versions";
constexpr std::string_view kCurrent = "current";
// Names of what one install makes before it is done; the number after the prefix is the
// installing process.
constexpr std::string_view kIncomingPrefix = ".incoming-";
constexpr std::string_view kNewLinkPrefix = ".current-";


struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

bool has_dot_dot(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

// The entry's name without leading "./"; empty for the archive's root.
std::string clean_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name == ".") return {};
    while (name.ends_with('/')) name.remove_suffix(1);
    return std::string(name);
}

// The folders of one unpack on the way to the entry at hand, the release's folder first,
// each opened through the one above it without following a link. A package lists the
// entries of a folder together, so the chain mostly stays as it is from one entry to the next.
struct UnpackChain {
    std::vector<std::pair<std::string, Folder>> open;
};

// The folder `parts` below the release's folder, each missing one made (0700 while the
// unpack writes into it). Error: a name on the way that is a link or a file, or what the
// system answered.
Result<const Folder*> reach_folder(UnpackChain& chain, const std::vector<std::string>& parts) {
    std::size_t kept = 1;
    while (kept < chain.open.size() && kept - 1 < parts.size() && chain.open[kept].first == parts[kept - 1]) ++kept;
    chain.open.erase(chain.open.begin() + static_cast<std::ptrdiff_t>(kept), chain.open.end());
    const auto open_unfollowed = [](const Folder& above, const std::string& name) {
        return above.open_below(name, false, nullptr, false);
    };
    for (std::size_t i = kept - 1; i < parts.size(); ++i) {
        const Folder& above = chain.open.back().second;
        const std::string& name = parts[i];
        auto folder = open_unfollowed(above, name);
        if (!folder && folder.error().code == ENOENT) {
            if (auto made = above.mkdir(name, 0700); !made && made.error().code != EEXIST)
                return failf("unpack: write {}: {}", above.shown(name).string(), std::strerror(made.error().code));
            folder = open_unfollowed(above, name);
        }
        if (!folder && (folder.error().code == ELOOP || folder.error().code == ENOTDIR)) {
            fs::path named;
            for (std::size_t j = 0; j <= i; ++j) named /= parts[j];
            return failf("unpack: the update package holds {} both as a folder and as a file or a link",
                         named.string());
        }
        if (!folder)
            return failf("unpack: open {}: {}", above.shown(name).string(), std::strerror(folder.error().code));
        chain.open.emplace_back(name, std::move(*folder));
    }
    return &chain.open.back().second;
}

// `make` again once the file or link in its way is removed, when the package
// names an entry a second time: the later one stands, as a tar unpacks. A folder in its
// way stays (EISDIR).
template <typename Make>
OsStatus make_replacing(const Folder& folder, std::string_view name, Make make) {
    OsStatus made = make();
    if (made || made.error().code != EEXIST) return made;
    if (auto removed = folder.remove(name); !removed) return removed;
    return make();
}

// `n` zero bytes, as a hole of a sparse entry reads.
OsStatus write_zeros(WriteFile& file, std::uint64_t n) {
    static const std::array<std::uint8_t, 64 * 1024> zeros{};
    while (n > 0) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
        if (auto w = file.write_all(std::span(zeros.data(), part)); !w) return w;
        n -= part;
    }
    return {};
}

std::string random_suffix() {
    std::random_device rd;
    return fmt::format("{}-{:08x}", ::getpid(), rd());
}

// The folder at `path`, not reached through a link at its own name.
OsResult<Folder> open_own_folder(const fs::path& path) {
    auto above = Folder::open(path.parent_path());
    if (!above) return std::unexpected(above.error());
    return above->open_below(path.filename(), false, nullptr, false);
}

// Whether the scratch folder at `path` belongs to no live install: its install holds a
// lock on the folder for as long as it runs, and the system drops it when that process
// ends, however it ends. A pid in the name would say nothing once the number is reused.
bool scratch_abandoned(const fs::path& path) {
    const auto folder = open_own_folder(path);
    if (!folder) {
        const int err = folder.error().code;
        return err == ENOTDIR || err == ELOOP;  // not a folder of ours: a leftover all the same
    }
    return folder->lock(true, false).has_value();
}

// A `current` link made at a scratch name is renamed over `current` at once; one whose
// maker is gone (".current-PID-…" of an install, ".current-launcher-PID" of a launcher), or
// still there a minute later, was left by a process that died in between.
bool stale_link(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const std::string name = path.filename().string();
    std::string_view rest = name;
    rest.remove_prefix(std::min(rest.size(), kNewLinkPrefix.size()));
    if (rest.starts_with("launcher-")) rest.remove_prefix(9);
    long long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    const bool named = ec == std::errc() && pid > 0 && (end == rest.data() + rest.size() || *end == '-');
    const bool gone = named && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    return gone || ::time(nullptr) - st.st_mtime > 60;
}

std::string errno_text() { return std::strerror(errno); }

Status sync_path(const fs::path& p, bool folder) {
    const auto synced = folder ? sync_folder_at(p) : sync_file_at(p);
    if (!synced) return failf("flush {} to disk: {}", p.string(), std::strerror(synced.error().code));
    return {};
}

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

Error read_only(const fs::path& where, std::string_view why) {
    return Error(fmt::format("this copy of TAVIK QC cannot update itself (read-only file system): it runs from {}, {}",
                             where.string(), why));
}

// What the user can do about a folder others may write into: remove that write access when
// the folder is theirs; root's they cannot change, so they choose another folder or ask root.
std::string open_folder_advice(const struct stat& st, const OtherWriters& writers, const fs::path& folder) {
    const bool root_owns = st.st_uid != ::geteuid();
    const auto ask_root = [&] {
        return fmt::format("choose an install folder in folders of your own, or ask root, who owns {}, to remove the "
                           "write access of {}",
                           folder.string(), writers.words());
    };
    if (!writers.others && !writers.elsewhere.empty())
        return fmt::format("this system also takes the members of groups from {}, where no listing shows them all, so "
                           "another account may be in it: {}",
                           writers.elsewhere,
                           root_owns ? ask_root()
                                 : "remove the group's write access (chmod g-w) or choose another install folder");
    if (root_owns) return ask_root();
    if (writers.others) return "make it yours alone (chmod go-w) or choose another install folder";
    return "choose another install folder, or remove the group's write access (chmod g-w)";
}

// What a refusal of the user's own `folder` (whose status is `st`) adds when its default
// ACL passes a right to write on to what is made in it: closing the folder leaves that.
std::string default_acl_note(const struct stat& st, const fs::path& folder) {
    if (st.st_uid != ::geteuid() || !default_acl_lets_others_write(folder)) return {};
    return fmt::format("; chmod go-w leaves its default ACL entries in place, which let others write into what is "
                       "made in it: remove them too (setfacl -k {})",
                       folder.string());
}

// The refusal of a folder the install writes into (the install folder, `versions`, or the
// one the install folder is made in) whose default ACL lets others write into what is made there.
Status refuse_default_acl(const fs::path& folder) {
    if (!default_acl_lets_others_write(folder)) return {};
    return failf("install: the default ACL of {} lets others write into what is made in it, and so change "
                 "what TAVIK QC runs; chmod go-w leaves default entries in place: remove them (setfacl -k {}) or "
                 "choose another install folder",
                 folder.string(), folder.string());
}

// A folder the launcher judges before any program runs, and from the shell, which cannot read
// an ACL's entries: one whose access ACL's mask lets its entries write (the group bits show
// the mask) is refused whoever those entries name, as the launcher refuses it.
Status refuse_acl_the_launcher_cannot_read(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IWGRP) == 0) return {};
    if (::getxattr(folder.c_str(), "system.posix_acl_access", nullptr, 0) < 0) return {};
    return failf("install: an ACL lets others write into {} (its mask allows writing), and so change what TAVIK QC "
                 "runs; the launcher starts no program from a folder whose mask allows writing, whatever the "
                 "entries of its ACL: remove the write access from its mask (chmod g-w {}) or remove the ACL "
                 "(setfacl -b {})",
                 folder.string(), folder.string(), folder.string());
}

}  // namespace

Status refuse_open_folders_above(const fs::path& prefix) {
    std::error_code ec;
    // The folders the path passes through as the system finds them, links followed: the
    // menu entry and the launcher name the install folder by that path.
    const fs::path real = fs::weakly_canonical(fs::absolute(prefix, ec), ec);
    if (ec) return failf("install: read {}: {}", prefix.string(), ec.message());
    // The launcher reads the folders on the way up line by line.
    if (real.native().find('\n') != std::string::npos)
        return failf("install: the install folder's real name holds a line break, which its launcher cannot read: {}",
                     outside_head(real.string()));
    // Whether the install makes the folder below the one at hand (the install folder, or a
    // folder on the way to it): what it makes there takes that folder's default ACL.
    bool made_below = !fs::exists(real, ec);
    for (fs::path above = real.parent_path();; above = above.parent_path()) {
        struct stat st{};
        if (::stat(above.c_str(), &st) != 0) {
            if (errno != ENOENT) return failf("install: read {}: {}", above.string(), errno_text());
        } else {
            if (st.st_uid != ::geteuid() && st.st_uid != 0)
                return failf("install: {} belongs to another account, which could put another folder in place of {} "
                             "and so change what TAVIK QC runs; choose an install folder in folders of your own",
                             above.string(), real.string());
            // A sticky folder (the temporary folder) lets nobody rename what is another's.
            if ((st.st_mode & S_ISVTX) == 0)
                if (const auto writers = folder_writers(st, above); writers.any())
                    return failf("install: {} may write into {}, and so put another folder in place of {} and change "
                                 "what TAVIK QC runs; {}{}",
                                 writers.words(), above.string(), real.string(), open_folder_advice(st, writers, above),
                                 default_acl_note(st, above));
            if (std::exchange(made_below, false))
                if (auto ok = refuse_default_acl(above); !ok) return ok;
        }
        if (above == above.parent_path()) break;
    }
    return {};
}

Status refuse_open_install_folder(const fs::path& prefix) {
    if (auto ok = refuse_open_folders_above(prefix); !ok) return ok;
    for (const fs::path& folder : {prefix, prefix / kVersions}) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) continue;
        if (st.st_uid != ::geteuid())
            return failf("install: {} belongs to another account, which could change what TAVIK QC runs; choose an "
                         "install folder of your own",
                         folder.string());
        if (const auto writers = folder_writers(st, folder); writers.any())
            return failf("install: {} may write into {}, and so change what TAVIK QC runs; {}{}", writers.words(),
                         folder.string(), open_folder_advice(st, writers, folder), default_acl_note(st, folder));
        if (auto ok = refuse_default_acl(folder); !ok) return ok;
    }
    return refuse_acl_the_launcher_cannot_read(prefix / kVersions);
}

Status refuse_open_start_path(const fs::path& prefix) {
    if (auto ok = refuse_open_folders_above(prefix); !ok) return ok;
    // The install folder, the launchers and their folder, which a start reads before its
    // program runs: the user's or root's (an install made for every account of the machine),
    // and nobody else's to write. What lies on the way from them to the program the launcher
    // judges itself, by its strict rule.
    for (const fs::path& p : {prefix, prefix / "bin", prefix / "bin/tavik-qc", prefix / "bin/tavik-qc-cli"}) {
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            return failf("install: {} belongs to another account, which could change what TAVIK QC runs; {}", p.string(),
                         p == prefix ? "choose an install folder of your own" : "install TAVIK QC again");
        const auto writers = folder_writers(st, p);
        if (!writers.any()) continue;
        const std::string advice =
            S_ISDIR(st.st_mode) ? open_folder_advice(st, writers, p)
            : st.st_uid != ::geteuid()
                ? fmt::format("ask root, who owns {}, to remove the write access of {}", p.string(), writers.words())
                : fmt::format("make it yours alone (chmod go-w {})", p.string());
        return failf("install: {} may write {} {}, and so change what TAVIK QC runs; {}", writers.words(),
                     S_ISDIR(st.st_mode) ? "into" : "to", p.string(), advice);
    }
    return {};
}

Status restrict_permissions(const fs::path& root) {
    const auto restrict_one = [](const fs::path& p) -> Status {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return failf("unpack: read {}: {}", p.string(), errno_text());
        if (S_ISLNK(st.st_mode)) return {};  // a link's own bits mean nothing
        if (S_ISREG(st.st_mode) && p.filename() == kInUseLock) return {};  // only the user's to open
        // Folders and programs 0755, other files 0644: what others may do with a release
        // does not hang on the umask of the process that installed it.
        const mode_t mode = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
        if (mode == (st.st_mode & 07777)) return {};
        if (auto moded = set_mode_at(p, mode); !moded)
            return failf("unpack: set the permissions of {}: {}", p.string(), std::strerror(moded.error().code));
        return {};
    };
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (auto ok = restrict_one(it->path()); !ok) return ok;
    if (ec) return failf("unpack: read {}: {}", root.string(), ec.message());
    return restrict_one(root);
}

Status point_current_at(const fs::path& prefix, const fs::path& target) {
    const std::string new_link = fmt::format("{}{}", kNewLinkPrefix, random_suffix());
    auto folder = Folder::open(prefix);
    OsStatus made = folder ? folder->symlink(target, new_link) : OsStatus(std::unexpected(folder.error()));
    if (made) made = folder->rename(new_link, kCurrent, RenameMode::Replace);
    if (!made) {
        if (folder) (void)folder->remove(new_link);
        return fail(fmt::format("make {} current", target.string()), Error(std::strerror(made.error().code)));
    }
    if (auto synced = folder->sync(); !synced)
        return failf("flush {} to disk: {}", prefix.string(), std::strerror(synced.error().code));
    return {};
}

Result<InstallLayout> locate_install(const fs::path& running_program) {
    std::error_code ec;
    const fs::path program = fs::weakly_canonical(running_program, ec);
    if (ec) return fail(read_only(running_program, "which cannot be resolved"));
    const fs::path bin = program.parent_path();
    const fs::path release = bin.parent_path();
    const fs::path versions = release.parent_path();
    const fs::path prefix = versions.parent_path();
    if (bin.filename() != "bin" || versions.filename() != kVersions || prefix.empty())
        return fail(read_only(program.parent_path(), "not from a release folder of an install folder"));
    if (!fs::is_symlink(prefix / kCurrent, ec))
        return fail(read_only(prefix, "an install folder without a `current` link"));
    if (!writable(prefix) || !writable(versions)) {
        // Another account's install (root's, made for every account) is updated by that account.
        struct stat st{};
        if (::stat(versions.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
            const std::string whose = account_name(st.st_uid).value_or(fmt::format("the account {}", st.st_uid));
            return fail(read_only(prefix, fmt::format("the install of {}, which only {} can update ({}/bin/tavik-qc-cli "
                                                      "update_install --version X, run as {})",
                                                      whose, whose, prefix.string(), whose)));
        }
        return fail(read_only(prefix, "an install folder this user may not write to"));
    }
    return InstallLayout{prefix, fs::path("bin") / program.filename(), release.filename()};
}

Result<InstallLayout> locate_running_install() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(read_only("an unknown place", "which this system does not tell"));
    return locate_install(self);
}

Status unpack_release(int fd, const fs::path& dest) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    if (!in) return fail("unpack: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
        return fail("unpack: the update package is not a .tar.gz archive", Error(archive_text(in.get())));
    if (auto made = make_folder(dest, 0700); !made)
        return failf("unpack: create_dir {}: {}", dest.string(), std::strerror(made.error().code));
    auto root = Folder::open(dest);
    if (!root) return failf("unpack: open {}: {}", dest.string(), std::strerror(root.error().code));
    UnpackChain chain;
    chain.open.emplace_back(std::string(), std::move(*root));

    std::uint64_t entries = 0, bytes = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail("unpack: the update package is damaged", Error(archive_text(in.get())));
        if (++entries > kMaxArchiveEntries) return failf("unpack: the update package has more than {} entries", kMaxArchiveEntries);
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = clean_name(raw_name ? raw_name : "");
        if (name.empty()) continue;
        const fs::path rel(name);
        if (rel.is_absolute() || has_dot_dot(rel))
            return failf("unpack: the update package names a path outside its folder: {}", name);
        if (archive_entry_hardlink(entry)) return failf("unpack: the update package holds a hard link: {}", name);
        const auto type = archive_entry_filetype(entry);
        fs::path link_target;
        std::uint64_t size = 0;
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            link_target = fs::path(target ? target : "");
            // Without "..", a link can only point at or below where it stands.
            if (link_target.empty() || link_target.is_absolute() || has_dot_dot(link_target))
                return failf("unpack: the update package holds a link that leaves its folder: {} -> {}", name,
                             link_target.string());
        } else if (type == AE_IFREG) {
            const auto stated = archive_entry_size(entry);
            size = stated > 0 ? static_cast<std::uint64_t>(stated) : 0;
            bytes += size;
            if (bytes > kMaxUnpackedBytes) return failf("unpack: the update package unpacks to more than {} bytes", kMaxUnpackedBytes);
        } else if (type != AE_IFDIR) {
            return failf("unpack: the update package holds an entry that is neither a file, a folder nor a link: {}", name);
        }

        // Every entry is made through the folder that holds it, each folder on the way
        // opened without following a link: nothing lands outside the release's folder.
        std::vector<std::string> parts;
        for (const auto& part : rel)
            if (!part.empty() && part != ".") parts.push_back(part.string());
        if (parts.empty()) continue;
        const std::string leaf = type == AE_IFDIR ? std::string() : parts.back();
        if (type != AE_IFDIR) parts.pop_back();
        auto held = reach_folder(chain, parts);
        if (!held) return std::unexpected(held.error());
        const Folder& folder = **held;
        const fs::path shown = folder.shown(leaf);
        const auto write_failed = [&](const OsError& e) {
            if (e.code == EISDIR)
                return failf("unpack: the update package holds {} both as a folder and as a file or a link", name);
            return failf("unpack: write {}: {}", shown.string(), std::strerror(e.code));
        };
        if (type == AE_IFDIR) continue;
        if (type == AE_IFLNK) {
            if (auto made = make_replacing(folder, leaf, [&] { return folder.symlink(link_target, leaf); }); !made)
                return write_failed(made.error());
            continue;
        }
        // The program's bits as the package states them, less set-id bits and others' writes,
        // whatever the umask (restrict_permissions settles them below).
        const mode_t mode = archive_entry_perm(entry) & 0755;
        WriteFile file;
        if (auto made = make_replacing(folder, leaf, [&]() -> OsStatus {
                auto created = folder.create(leaf, Create::New, 0600);
                if (!created) return std::unexpected(created.error());
                file = std::move(*created);
                return {};
            });
            !made)
            return write_failed(made.error());
        if (auto moded = file.set_mode(mode); !moded) return write_failed(moded.error());
        std::uint64_t written = 0;
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        while ((rc = archive_read_data_block(in.get(), &block, &length, &offset)) == ARCHIVE_OK) {
            // A sparse entry's holes come as gaps between its blocks: written as the zeros they read as.
            const auto at = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
            if (offset < 0 || at < written || at + length > size)
                return fail("unpack: the update package is damaged", Error(fmt::format("{}: a block outside its entry", name)));
            if (auto w = write_zeros(file, at - written); !w) return write_failed(w.error());
            if (auto w = file.write_all(std::span(static_cast<const std::uint8_t*>(block), length)); !w)
                return write_failed(w.error());
            written = at + length;
        }
        if (rc != ARCHIVE_EOF) return fail("unpack: the update package is damaged", Error(archive_text(in.get())));
        if (auto w = write_zeros(file, size - written); !w) return write_failed(w.error());
        if (archive_entry_mtime_is_set(entry)) {
            // A time is no part of the release: a file system that keeps none loses nothing.
            const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
            (void)file.set_times(times);
        }
        if (auto done = file.finish_and_keep(); !done) return write_failed(done.error());
    }
    return restrict_permissions(dest);
}

namespace {

// What installs that are gone left in the prefix; the caller holds the install lock.
void sweep_under_lock(const InstallLayout& layout) {
    const auto sweep = [](const fs::path& folder, std::string_view prefix, bool (*left)(const fs::path&)) {
        std::error_code ec;
        std::vector<fs::path> found;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().filename().native().starts_with(prefix)) found.push_back(it->path());
        for (const auto& p : found)
            if (left(p)) (void)remove_tree(p);  // a link is removed, not followed
    };
    sweep(layout.prefix / kVersions, kIncomingPrefix, scratch_abandoned);
    sweep(layout.prefix, kNewLinkPrefix, stale_link);
}

// The install folder's lock: one install into a prefix at a time, whichever process.
Result<OwnedFd> lock_versions(const InstallLayout& layout, bool wait) {
    auto prefix = Folder::open(layout.prefix);
    if (!prefix) return failf("install: open {}: {}", layout.prefix.string(), std::strerror(prefix.error().code));
    auto lock = take_lock_file(*prefix, kInstallLock, true, wait);
    if (lock) return std::move(*lock);
    if (lock.error().code == EWOULDBLOCK) return failf("install: {}", lock_holder(*prefix, kInstallLock, layout.prefix));
    return failf("install: lock {}: {}", prefix->shown(kInstallLock).string(), std::strerror(lock.error().code));
}

}  // namespace

void sweep_leftovers(const InstallLayout& layout) {
    // While an install runs, what it has made is its own: the next start sweeps.
    if (auto lock = lock_versions(layout, false)) sweep_under_lock(layout);
}

Result<InstallScratch> InstallScratch::create(const InstallLayout& layout) {
    auto lock = lock_versions(layout, false);
    if (!lock) return std::unexpected(lock.error());
    sweep_under_lock(layout);
    const fs::path folder = layout.prefix / kVersions / fmt::format("{}{}", kIncomingPrefix, random_suffix());
    if (auto made = make_folder(folder, 0700); !made)
        return failf("install: create {}: {}", folder.string(), std::strerror(made.error().code));
    // The lock lives as long as the folder stays open, which the scratch keeps it.
    auto own = open_own_folder(folder);
    const OsStatus locked = own ? own->lock(true, false) : OsStatus(std::unexpected(own.error()));
    if (!locked) {
        const std::string why = std::strerror(locked.error().code);
        (void)remove_tree(folder);
        return failf("install: lock {}: {}", folder.string(), why);
    }
    return InstallScratch(folder, std::move(*lock), std::move(*own));
}

InstallScratch::InstallScratch(InstallScratch&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), lock_(std::move(other.lock_)), own_(std::move(other.own_)) {}

InstallScratch::~InstallScratch() {
    if (folder_.empty()) return;
    (void)remove_tree(folder_);
}

std::string outside_head(std::string_view text) {
    constexpr std::size_t kShort = 64;
    const bool plain = text.size() <= kShort && std::none_of(text.begin(), text.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                       });
    return plain ? std::string(text) : quoted_head(text, kShort);
}

Status run_check_mode(const fs::path& program, std::string_view version, std::chrono::milliseconds limit) {
    const std::string path = program.string();
    // Started by a keeper, which ends whatever the program leaves behind, with its output
    // and errors on one pipe.
    const std::string args[] = {"--version"};
    auto child = start_child(program, args, SpawnOptions{.input = ChildInput::None, .merge_error = true, .keeper = true});
    if (!child) return failf("{} does not start: {}", path, std::strerror(child.error()));
    // A signal that ends the install ends the program's group first (with SIGKILL: a
    // shell's background job ignores SIGINT); the keeper then ends the rest of its tree.
    EndGroupOnInterrupt ending(child->pid);
    auto collected = collect_child(std::move(*child), 64 * 1024, limit);
    if (!collected) return failf("{} does not start: {}", path, collected.error().full());
    if (!*collected) return failf("{} --version did not answer within {} s", path, limit.count() / 1000.0);
    const CollectedRun& run = **collected;
    const std::string& output = run.out;
    std::string_view first_view(output);
    std::string first_line = outside_head(first_view.substr(0, first_view.find('\n')));
    // A launcher's refusal (its status 126) is the reason the user needs, shown whole.
    if (run.exit_code == 126) first_line = controls_escaped(first_view.substr(0, first_view.find('\n')));
    if (run.signal != 0) return failf("{} --version was ended by signal {}: {}", path, run.signal, first_line);
    if (run.exit_code != 0) return failf("{} --version ended with status {}: {}", path, run.exit_code, first_line);
    for (std::size_t at = 0; at < output.size();) {
        const auto start = output.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos) break;
        auto end = output.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = output.size();
        if (std::string_view(output).substr(start, end - start) == version) return {};
        at = end;
    }
    return failf("{} --version says {}, not version {}", path, quoted_head(first_view.substr(0, first_view.find('\n')), 64),
                 version);
}

Status sync_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
        if (auto ok = sync_path(it->path(), type == fs::file_type::directory); !ok) return ok;
    }
    if (ec) return failf("flush {} to disk: {}", root.string(), ec.message());
    return sync_path(root, true);
}

Result<InstalledRelease> install_release(const InstallLayout& layout, std::string_view version,
                                         const InstallScratch& scratch, int package_fd,
                                         std::chrono::milliseconds check_limit, const std::function<bool()>& cancelled) {
    const fs::path folder_name(version);
    if (version.empty() || folder_name.has_parent_path() || version == "." || version == ".." ||
        version.starts_with('.'))
        return failf("install: `{}` cannot name a release folder", version);
    const fs::path versions = layout.prefix / kVersions;
    const fs::path final_dir = versions / folder_name;
    if (auto ok = refuse_open_install_folder(layout.prefix); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    // The release that is current, and the one that runs, are never replaced.
    const fs::path previous = fs::read_symlink(layout.prefix / kCurrent, ec);
    if (ec) return fail(fmt::format("install: read {}", (layout.prefix / kCurrent).string()), Error(ec.message()));
    // The trial names the release before as "versions/NAME", however `current` spelt it.
    const auto before = release_link(layout.prefix, previous);
    if ((before && before->filename() == folder_name) || layout.running == folder_name ||
        fs::equivalent(layout.prefix / kCurrent, final_dir, ec))
        return failf("install: version {} is already the current release", version);
    const auto stopped = [&] {
        return cancelled && cancelled() ? fail(update_cancelled("install", version)) : Status{};
    };

    const fs::path tree = scratch.tree();
    if (auto unpacked = unpack_release(package_fd, tree); !unpacked) return fail("install", unpacked.error());
    const fs::path program = tree / layout.program;
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
        return failf("install: the update package holds no program {}", layout.program.string());
    // A program finds its install folder, and its name, from where its file lies: one that
    // is a link would run as the file it names and not be known as a release's program.
    for (const auto name : {"tavik-qc", "tavik-qc-cli"})
        if (fs::is_symlink(tree / "bin" / name, ec))
            return failf("install: the program bin/{} of the update package is a link; a release's programs are files",
                         name);
    if (auto ok = stopped(); !ok) return std::unexpected(ok.error());
    if (auto tried = run_check_mode(program, version, check_limit); !tried)
        return fail(fmt::format("install: the program of release {} does not run here", version), tried.error());
    if (auto marked = mark_release(tree, version); !marked) return std::unexpected(marked.error());
    if (auto synced = sync_tree(tree); !synced) return fail("install", synced.error());
    if (auto ok = stopped(); !ok) return std::unexpected(ok.error());

    // A release folder of this version is what an interrupted or undone install left
    // behind; anything else of that name is the user's and stays.
    if (fs::exists(fs::symlink_status(final_dir, ec))) {
        if (!is_marked_release(final_dir))
            return failf("install: {} is there and was not made by an install; move it away and try again",
                         final_dir.string());
        if (!remove_release_unless_running(final_dir))
            return failf("install: release {} still runs from {}; close it and try again", version, final_dir.string());
    }
    if (auto renamed = rename_path(tree, final_dir, RenameMode::Replace); !renamed)
        return fail(fmt::format("install: rename {}", final_dir.string()), Error(std::strerror(renamed.error().code)));
    const auto undo = [&] { (void)remove_tree(final_dir); };
    if (auto synced = sync_path(versions, true); !synced) {
        undo();
        return fail("install", synced.error());
    }
    // The new release is on trial from the moment it is current, and the launchers that
    // judge the trial are in place before it.
    if (auto launchers = write_launchers(layout); !launchers) {
        undo();
        return fail("install", launchers.error());
    }
    if (before) {
        if (auto opened = begin_trial(layout, Trial{std::string(version), *before});
            !opened) {
            undo();
            return fail("install", opened.error());
        }
    }
    // The last moment a Cancel is taken.
    if (auto ok = stopped(); !ok) {
        undo();
        if (before) drop_trial(layout);
        return std::unexpected(ok.error());
    }
    if (auto switched = point_current_at(layout.prefix, fs::path(kVersions) / folder_name); !switched) {
        // When only the flush failed the rename stands: undo it too.
        const fs::path installed = fs::path(kVersions) / folder_name;
        if (fs::read_symlink(layout.prefix / kCurrent, ec) == installed) (void)point_current_at(layout.prefix, previous);
        if (fs::read_symlink(layout.prefix / kCurrent, ec) != installed) {
            undo();
            if (before) drop_trial(layout);
        }
        return fail("install", switched.error());
    }
    return InstalledRelease{layout.prefix / kCurrent / layout.program, previous, before.has_value()};
}

Status roll_back_current(const InstallLayout& layout, const fs::path& previous) {
    auto back = point_current_at(layout.prefix, previous);
    if (back) drop_trial(layout);
    return back;
}

}  // namespace tavik::update
