#pragma once
// The write-side system calls beneath core's write layer (core/write_file.hpp, which every
// writer of the program uses), each answered as the system answers it (-1 with errno set),
// through the tests' write seam when one is linked in (core/write_seam.hpp). A written file
// counts only once it is synced and closed with both results checked: `WriteFile::finish`
// does both and always releases the descriptor.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/owned_fd.hpp"

namespace tavik::sys {

int open_for_write(const char* path, int flags, mode_t mode);
// The same for `name` in the folder open as `dirfd`. An exclusive create (O_CREAT|O_EXCL) that
// a signal interrupted is made again, and may then meet the file its first try made (a share
// that made it before the signal came): EEXIST there is answered EINTR (whether this call made
// the file is not known) where what stands at the name could be that file, an empty regular
// file of this account, and EEXIST only where it cannot.
int open_at_for_write(int dirfd, const char* name, int flags, mode_t mode);
ssize_t write(int fd, const void* buf, std::size_t n);
int fsync(int fd);
// Closes a file that was written; the descriptor is released whatever the answer.
int close_written(int fd);
int rename(const char* from, const char* to);
// A rename that fails with EEXIST rather than replace the target; EINVAL or ENOSYS where the
// file system cannot do it.
int rename_noreplace(const char* from, const char* to);
int link(const char* from, const char* to);
// renameat2 between two open folders: 0 for a plain rename, else RENAME_NOREPLACE or
// RENAME_EXCHANGE (ENOSYS where the system has neither).
int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int link_at(int from_dir, const char* from, int to_dir, const char* to);
// A symbolic link `name` (in the folder open as `dirfd`) holding `target`; counted as a link.
int symlink_at(const char* target, int dirfd, const char* name);
int mkdir(const char* path, mode_t mode);
// mkdir of `name` in the folder open as `dirfd`.
int mkdir_at(int dirfd, const char* name, mode_t mode);
// unlinkat of `name` in the folder open as `dirfd`: a file, or with AT_REMOVEDIR an empty folder.
int unlink_at(int dirfd, const char* name, int flags);
// fstatat of `name` in the folder open as `dirfd` (a link not followed): the look at a claimed
// name before a file is renamed over the claim, which decides whether the claim is still there.
int look_at_claim(int dirfd, const char* name, struct stat* st);
// fstat of a claim just made, open as `fd`: the identity the later looks compare with.
int stat_claim(int fd, struct stat* st);
// fchmod of a file open as `fd`, reached by its name in a folder (Folder::set_file_mode).
int set_mode(int fd, mode_t mode);

// Flushes a folder's entries (the names renamed or created in it): 0 or the errno.
int sync_folder(const std::filesystem::path& folder);
// Creates `folder` and the folders above it that are missing, one mkdir each, and flushes
// the folder each new one was made in. 0, or the errno of the first step that failed, with
// `failed` (when given) set to the folder concerned.
int create_folders(const std::filesystem::path& folder, std::filesystem::path* failed = nullptr);
// A folder a call made on its way, as the system calls give it (core's MadeFolder holds it for
// the caller): the folder it was made in (open, and where that lies below the folder the call
// started from), its name there, and the folder itself, held open: while it is, no folder made
// later (one removed and made again under its name, say) gets its inode.
struct MadeStep {
    OwnedFd in;
    std::filesystem::path in_below;
    std::string name;
    OwnedFd self;
};

// Opens `folder` one name at a time, each by a descriptor of the folder above it, so that a
// folder whose full name is longer than the system's path limit is reached all the same;
// a missing folder on the way is made (0755) and the folder it was made in is flushed. The
// folder's descriptor (read-only), or -1 with errno set and `failed` (when given) set to
// the folder concerned.
// Each folder it made is added to `made` (when given), as it is made.
int open_folder_stepwise(const std::filesystem::path& folder, std::filesystem::path* failed = nullptr,
                         std::vector<MadeStep>* made = nullptr);
// The same below the folder open as `dirfd` (`folder` relative), making a missing folder on
// the way only when `make` is set. With `follow_links` false a link on the way is not
// followed (ELOOP, or ENOTDIR for a link to a file).
int open_folder_stepwise_at(int dirfd, const std::filesystem::path& folder, bool make,
                            std::filesystem::path* failed = nullptr, bool follow_links = true,
                            std::vector<MadeStep>* made = nullptr);
// fsync of an open folder: 0 or the errno, EINVAL (a file system that cannot flush a folder)
// counting as done.
int sync_open_folder(int fd);

}  // namespace tavik::sys
