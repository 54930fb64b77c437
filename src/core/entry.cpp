#include "core/entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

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

EntryStat stat_from(const struct stat& st) {
    return EntryStat{type_of(st.st_mode),
                     static_cast<std::uint64_t>(st.st_size),
                     st.st_dev,
                     st.st_ino,
                     st.st_mode,
                     st.st_uid,
                     static_cast<std::uint64_t>(st.st_nlink),
                     std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

bool is_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

OsResult<Entry> Entry::in(Folder folder, std::string_view name) {
    if (!is_entry_name(name)) return os_failure(EINVAL);
    return Entry(std::move(folder), std::string(name));
}

OsResult<Entry> Entry::below(const Folder& folder, const std::filesystem::path& relative, Follow on_the_way) {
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

OsResult<EntryStat> Entry::stat(Follow follow) const {
    struct stat st {};
    if (::fstatat(folder_.fd(), name_.c_str(), &st, follow == Follow::Yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return os_failure(errno);
    return stat_from(st);
}

OsResult<EntryStat> stat_of(const Folder& folder) {
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0) return os_failure(errno);
    return stat_from(st);
}

OsResult<EntryStat> stat_of(const OsResult<Entry>& entry, Follow follow) {
    if (!entry) return std::unexpected(entry.error());
    return entry->stat(follow);
}

OsResult<bool> Entry::same_as(const FileIdentity& id, Follow follow) const {
    auto st = stat(follow);
    if (!st) {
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
    auto file = open_read();
    if (!file) return os_failure(file.error().os != 0 ? file.error().os : EINVAL);
    int r;
    do {
        r = ::flock(file->fd(), (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return os_failure(errno);
    return std::move(*file);
}

}  // namespace tavik
