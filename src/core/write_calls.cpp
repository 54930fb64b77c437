#include "core/write_calls.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/owned_fd.hpp"
#include "core/write_seam.hpp"

namespace tavik::sys {

namespace {

// The seam's answer for one call: 0 to go on, or the errno to fail with.
int seam(WriteCall call, int fd, const char* path, std::size_t* n = nullptr) {
    if (!tavik_write_seam) return 0;
    return tavik_write_seam(static_cast<int>(call), fd, path, n);
}

int failed_with(int err) {
    errno = err;
    return -1;
}

bool is_folder(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int open_for_write(const char* path, int flags, mode_t mode) {
    if (const int err = seam(WriteCall::Open, -1, path)) return failed_with(err);
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t write(int fd, const void* buf, std::size_t n) {
    if (const int err = seam(WriteCall::Write, fd, nullptr, &n)) return failed_with(err);
    return ::write(fd, buf, n);
}

int fsync(int fd) {
    if (const int err = seam(WriteCall::Fsync, fd, nullptr)) return failed_with(err);
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

int close_written(int fd) {
    const int err = seam(WriteCall::Close, fd, nullptr);
    // Never retried: the descriptor is released even when close reports a failure, and a
    // second close could release another thread's new descriptor of the same number.
    const int r = ::close(fd);
    if (err != 0) return failed_with(err);
    if (r != 0 && errno == EINTR) return 0;
    return r;
}

int rename(const char* from, const char* to) {
    if (const int err = seam(WriteCall::Rename, -1, to)) return failed_with(err);
    return ::rename(from, to);
}

int rename_noreplace(const char* from, const char* to) {
    if (const int err = seam(WriteCall::RenameWithFlags, -1, to)) return failed_with(err);
#ifdef RENAME_NOREPLACE
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
    return failed_with(ENOSYS);
#endif
}

namespace {

// Whether what stands at `name` could be the file an interrupted exclusive create made: an
// empty regular file (a link not followed) of this account.
bool could_be_made_by_us(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == ::geteuid();
}

}  // namespace

int open_at_for_write(int dirfd, const char* name, int flags, mode_t mode) {
    const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    bool interrupted = false;
    while (true) {
        // Each try is a call of its own: a signal may end one after the volume made the file.
        const int err = seam(WriteCall::Open, dirfd, name);
        const int fd = err != 0 ? failed_with(err) : ::openat(dirfd, name, flags, mode);
        if (fd >= 0) return fd;
        if (errno == EINTR) {
            interrupted = true;
            continue;
        }
        if (errno == EEXIST && exclusive && interrupted && could_be_made_by_us(dirfd, name)) return failed_with(EINTR);
        return -1;
    }
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (const int err = seam(flags == 0 ? WriteCall::Rename : WriteCall::RenameWithFlags, to_dir, to))
        return failed_with(err);
    if (flags == 0) return ::renameat(from_dir, from, to_dir, to);
#if defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
    return ::renameat2(from_dir, from, to_dir, to, flags);
#else
    return failed_with(ENOSYS);
#endif
}

int link_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (const int err = seam(WriteCall::Link, to_dir, to)) return failed_with(err);
    return ::linkat(from_dir, from, to_dir, to, 0);
}

int symlink_at(const char* target, int dirfd, const char* name) {
    if (const int err = seam(WriteCall::Link, dirfd, name)) return failed_with(err);
    return ::symlinkat(target, dirfd, name);
}

int link(const char* from, const char* to) {
    if (const int err = seam(WriteCall::Link, -1, to)) return failed_with(err);
    return ::link(from, to);
}

int mkdir(const char* path, mode_t mode) {
    if (const int err = seam(WriteCall::Mkdir, -1, path)) return failed_with(err);
    return ::mkdir(path, mode);
}

int mkdir_at(int dirfd, const char* name, mode_t mode) {
    if (const int err = seam(WriteCall::Mkdir, dirfd, name)) return failed_with(err);
    return ::mkdirat(dirfd, name, mode);
}

int unlink_at(int dirfd, const char* name, int flags) {
    if (const int err = seam(WriteCall::Remove, dirfd, name)) return failed_with(err);
    return ::unlinkat(dirfd, name, flags);
}

int look_at_claim(int dirfd, const char* name, struct stat* st) {
    if (const int err = seam(WriteCall::ClaimLook, dirfd, name)) return failed_with(err);
    return ::fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

int set_mode(int fd, mode_t mode) {
    if (const int err = seam(WriteCall::SetMode, fd, nullptr)) return failed_with(err);
    return ::fchmod(fd, mode);
}

int stat_claim(int fd, struct stat* st) {
    if (const int err = seam(WriteCall::ClaimStat, fd, nullptr)) return failed_with(err);
    return ::fstat(fd, st);
}

namespace {

int open_folder_at(int dirfd, const char* name, bool follow_link = true) {
    int fd;
    do {
        fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int sync_open_folder(int fd) {
    const int err = sys::fsync(fd) == 0 ? 0 : errno;
    return err == EINVAL ? 0 : err;
}

int sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
    int fd;
    do {
        fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // A file system that cannot flush a folder (some network and user-space ones) says so
    // with EINVAL; its renames are then as durable as it makes them.
    const int err = sync_open_folder(fd);
    ::close(fd);
    return err;
}

int create_folders(const std::filesystem::path& folder, std::filesystem::path* failed) {
    if (folder.empty() || is_folder(folder)) return 0;
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder)
        if (const int err = create_folders(parent, failed)) return err;
    const auto failure = [&](int err) {
        if (failed) *failed = folder;
        return err;
    };
    if (sys::mkdir(folder.c_str(), 0755) != 0) {
        const int err = errno;
        if (err == EEXIST && is_folder(folder)) return 0;  // made meanwhile by another run
        return failure(err);
    }
    if (const int err = sync_folder(parent)) return failure(err);
    return 0;
}

int open_folder_stepwise(const std::filesystem::path& folder, std::filesystem::path* failed,
                         std::vector<MadeStep>* made) {
    OwnedFd at(open_folder_at(AT_FDCWD, folder.is_absolute() ? "/" : "."));
    if (!at.valid()) {
        if (failed) *failed = folder.is_absolute() ? folder.root_path() : std::filesystem::path(".");
        return -1;
    }
    std::filesystem::path below;
    const int fd = open_folder_stepwise_at(at.get(), folder.relative_path(), true, &below, true, made);
    if (fd < 0 && failed) {
        const int err = errno;
        *failed = folder.root_path() / below;
        if (failed->empty()) *failed = ".";
        errno = err;
    }
    return fd;
}

int open_folder_stepwise_at(int dirfd, const std::filesystem::path& folder, bool make,
                            std::filesystem::path* failed, bool follow_links, std::vector<MadeStep>* made) {
    std::filesystem::path reached;
    const auto failure = [&](int err) {
        if (failed) *failed = reached;
        return failed_with(err);
    };
    OwnedFd at(open_folder_at(dirfd, "."));
    if (!at.valid()) return failure(errno);
    for (const auto& part : folder) {
        if (part.empty() || part == ".") continue;  // the end of a name written with a final slash
        reached /= part;
        int fd = open_folder_at(at.get(), part.c_str(), follow_links);
        bool made_here = false;
        if (fd < 0 && errno == ENOENT && make) {
            if (mkdir_at(at.get(), part.c_str(), 0755) == 0) {
                made_here = true;
                if (const int err = sync_open_folder(at.get())) return failure(err);
            } else if (errno != EEXIST) {  // EEXIST: made meanwhile by another run
                return failure(errno);
            }
            fd = open_folder_at(at.get(), part.c_str(), follow_links);
        }
        if (fd < 0) return failure(errno);
        if (made_here && made) {
            // Noted as it is made: which folder it is, and by a descriptor of the folder that
            // holds it, so that what the caller takes away later is this folder and no other.
            MadeStep m{OwnedFd(::fcntl(at.get(), F_DUPFD_CLOEXEC, 0)), reached.parent_path(), part.native(),
                         OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0))};
            if (m.in.valid() && m.self.valid()) made->push_back(std::move(m));
        }
        at = OwnedFd(fd);
    }
    return at.release();
}

}  // namespace tavik::sys
