/*
 * Works on files through the descriptor of an open folder plus one name, so renaming the folder
 * meanwhile does not send a call elsewhere; stat_at() alone resolves a whole path. An Entry comes
 * from in(), which checks the name, from below(), which first opens the folders on the way, or
 * from all_in(), which takes the names the folder lists. Each stat ends in look(), one statx call
 * whose answer stat_from() turns into an EntryStat. Opening, making and removing are handed to
 * Folder and ReadFile.
 */
#include "core/entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace tavik {

namespace {

EntryType type_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::Regular;
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISLNK(mode)) return EntryType::Link;
    if (S_ISFIFO(mode)) return EntryType::Fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryType::Device;
    if (S_ISSOCK(mode)) return EntryType::Socket;
    return EntryType::Other;
}

std::unexpected<OsError> os_failure(int err) { return std::unexpected(OsError{err}); }

// Times before 1970 work too: tv_nsec counts forward from tv_sec, so -1 s with 500,000,000 ns
// gives -500,000,000.
std::int64_t ns_of(const struct statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

EntryStat stat_from(const struct statx& sx) {
    // The initializers are positional and must keep the field order of EntryStat: device and
    // inode, both plain integers, would swap without an error.
    EntryStat st{type_of(sx.stx_mode),
                 static_cast<std::uint64_t>(sx.stx_size),
                 ::makedev(sx.stx_dev_major, sx.stx_dev_minor),
                 static_cast<ino_t>(sx.stx_ino),
                 sx.stx_mode,
                 sx.stx_uid,
                 static_cast<std::uint64_t>(sx.stx_nlink),
                 ns_of(sx.stx_mtime),
                 ns_of(sx.stx_ctime),
                 std::nullopt};
    // The kernel leaves this bit clear when the file system gives no birth time; without the test
    // a zero field would pass for 1970.
    if (sx.stx_mask & STATX_BTIME) st.born_ns = ns_of(sx.stx_btime);
    return st;
}

// `name` in the folder open as `dirfd` (the descriptor itself for an empty name; a whole path
// with AT_FDCWD), with its birth time where the file system keeps one.
OsResult<EntryStat> look(int dirfd, const char* name, Follow follow) {
    const int flags = (follow == Follow::Yes ? 0 : AT_SYMLINK_NOFOLLOW) | (*name ? 0 : AT_EMPTY_PATH);
    struct statx sx {};
    if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return os_failure(errno);
    return stat_from(sx);
}

}  // namespace

bool is_entry_name(std::string_view name) {
    // A NUL is refused because c_str() would end there: "a\0b" would reach the file "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

OsResult<Entry> Entry::in(Folder folder, std::string_view name) {
    if (!is_entry_name(name)) return os_failure(EINVAL);
    return Entry(std::move(folder), std::string(name));
}

OsResult<Entry> Entry::below(const Folder& folder, const std::filesystem::path& relative, Follow on_the_way) {
    // For "a/b/c.wav" this opens "a/b" and takes "c.wav"; "a/b/" leaves an empty last name, which
    // in() refuses with EINVAL.
    const std::filesystem::path up = relative.parent_path();
    const std::string last = relative.filename().native();
    if (up.empty()) return in(folder, last);
    auto holder = folder.open_below(up, false, nullptr, on_the_way == Follow::Yes);
    if (!holder) return std::unexpected(holder.error());
    return in(std::move(*holder), last);
}

OsResult<std::vector<Entry>> Entry::all_in(const Folder& folder) {
    auto names = folder.list();
    if (!names) return std::unexpected(names.error());
    std::vector<Entry> out;
    out.reserve(names->size());
    for (std::string& n : *names) out.push_back(Entry(folder, std::move(n)));
    return out;
}

OsResult<EntryStat> Entry::stat(Follow follow) const { return look(folder_.fd(), name_.c_str(), follow); }

OsResult<EntryStat> stat_of(const Folder& folder) { return look(folder.fd(), "", Follow::Yes); }

OsResult<EntryStat> stat_of_open(int fd) { return look(fd, "", Follow::Yes); }

OsResult<EntryStat> stat_at(const std::filesystem::path& path, Follow follow) {
    if (path.empty()) return os_failure(ENOENT);
    return look(AT_FDCWD, path.c_str(), follow);
}

OsResult<EntryStat> stat_of(const OsResult<Entry>& entry, Follow follow) {
    if (!entry) return std::unexpected(entry.error());
    return entry->stat(follow);
}

OsResult<bool> Entry::same_as(const FileIdentity& id, Follow follow) const {
    auto st = stat(follow);
    if (!st) {
        // A name that is gone is an answer, while another errno, such as EACCES, leaves the
        // question open and is passed on.
        if (st.error().code == ENOENT) return false;
        return std::unexpected(st.error());
    }
    return st->identity() == id;
}

Result<ReadFile> Entry::open_read(Follow follow) const {
    return ReadFile::open_at(folder_.fd(), name_, follow == Follow::Yes);
}

OsResult<Folder> Entry::open_folder(Follow follow) const {
    return folder_.open_below(name_, false, nullptr, follow == Follow::Yes);
}

OsResult<std::vector<Entry>> Entry::list() const {
    auto folder = open_folder();
    if (!folder) return std::unexpected(folder.error());
    return all_in(*folder);
}

OsResult<WriteFile> Entry::create(Create how, mode_t mode) const { return folder_.create(name_, how, mode); }

OsStatus Entry::remove() const { return folder_.remove(name_); }

RemoveOnInterrupt Entry::remove_on_interrupt() const { return RemoveOnInterrupt(folder_.fd(), name_); }

OsResult<ReadFile> Entry::lock(bool exclusive, bool wait) const {
    for (int tries = 0; tries < 4; ++tries) {
        auto file = open_read();
        // A refusal without an errno carries os 0, which would read as no error, so EINVAL stands
        // in.
        if (!file) return os_failure(file.error().os != 0 ? file.error().os : EINVAL);
        int r;
        do {
            r = ::flock(file->fd(), (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
        } while (r != 0 && errno == EINTR);
        if (r != 0) return os_failure(errno);
        // Still the file of that name: one replaced meanwhile locks nothing.
        const auto held = stat_of_open(file->fd());
        if (!held) return std::unexpected(held.error());
        // flock holds the inode that was opened, not the name. If the name is gone or leads to
        // another inode, this turn's handle is dropped and the next turn opens the name afresh.
        // Size is left out of the comparison, since a previous holder may have written to the
        // file.
        if (const auto named = stat(); named && named->object() == held->object()) return std::move(*file);
    }
    return os_failure(EAGAIN);
}

}  // namespace tavik
