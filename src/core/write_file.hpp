#pragma once
// The one road of every file the program writes, mirroring ReadFile on the read side.
//
//   Folder    an open folder: its descriptor and the name the user knows it by. Reached one
//             name at a time where its full name is longer than the system's path limit;
//             every file in it is made, renamed, linked and removed by that descriptor, so a
//             folder renamed meanwhile takes its files with it.
//   WriteFile a file being written: it owns its descriptor, writes whole, and has one way to
//             end, `finish` (sync and close, both results checked). A file the program made
//             is removed when it is dropped unless it was kept or renamed into place, and
//             removed by a signal that ends the process meanwhile (core/interrupt_cleanup).
//
// Every call goes through the tests' write seam (core/write_seam.hpp), so that a test can fail
// each write of each writer as a full disk or a share with a write-back cache does.
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/interrupt_cleanup.hpp"

namespace tavik {

// A write-side call that failed, as the system answered it (its errno).
struct OsError {
    int code = 0;
    // Where one step may fail at either of two calls (`finish`): "fsync" or "close".
    const char* call = nullptr;
    // "No space left on device (os error 28)"
    std::string text() const;
    Error error() const { return Error(text(), ErrorCode::Os, code); }
};

template <typename T>
using OsResult = std::expected<T, OsError>;
using OsStatus = OsResult<void>;

// How a rename treats a file of the target's name: replaces it, fails with EEXIST (EINVAL or
// ENOSYS where the file system cannot tell), or swaps the two files.
enum class RenameMode { Replace, NoReplace, Exchange };

// How a file is made: `New` only where no file of that name exists (a link there counts as
// one), and then removed when dropped unless kept; `Truncate` a file of that name emptied or
// made, never removed (its old content is gone either way). A link at the name is never
// followed: the write fails with ELOOP rather than reach another file.
enum class Create { New, Truncate };

// The roads by which a file takes a name no file holds, in the order they are tried:
//   NoReplaceRename  a rename that fails when the name is taken (renameat2, RENAME_NOREPLACE);
//   Link             where the volume lacks that flag, a hard link (which fails the same way)
//                    and the old name removed;
//   ClaimedRename    where it lacks links too, and the caller allows it, the name claimed
//                    first by making an empty file there exclusively (O_CREAT|O_EXCL, which
//                    such volumes and shares honour), then a plain rename over the claim once
//                    the name is found still to hold that very claim, untouched. A file that
//                    appears at the name meanwhile is refused by the claim or found in its
//                    place, and never replaced; only one put over the claim in the instant
//                    between that last look and the rename could be, which the system gives
//                    no way to close without the other two roads.
enum class NewNameRoad { NoReplaceRename, Link, ClaimedRename };

// The answers by which a volume says it lacks a call: the kernel's for a file system without
// the rename flag (EINVAL) or without hard links (EPERM), a user-space file system's (ENOSYS,
// EOPNOTSUPP), and the read-only answer user-space cloud drives give to a link in a folder
// that has just taken a file's writes.
inline constexpr int kRenameFlagRefusals[] = {EINVAL, ENOSYS, EOPNOTSUPP};
inline constexpr int kLinkRefusals[] = {EPERM, ENOSYS, EOPNOTSUPP, EROFS};

struct NewNameRules {
    // The plain rename over a claim of the name, where the volume lacks both other roads.
    bool rename_over_claim = false;
    std::span<const int> rename_flag_refusals = kRenameFlagRefusals;
    std::span<const int> link_refusals = kLinkRefusals;
};

// A file that could not take its new name.
struct NewNameError {
    OsError error;  // the failed call's answer; EEXIST when the name is taken
    NewNameRoad road = NewNameRoad::NoReplaceRename;  // the road it failed on
    int rename_flag_refused = 0;  // the no-replace rename's answer where the volume lacks it, else 0
    int link_refused = 0;         // the link's answer where the volume lacks links too, else 0
    // The claim this call made (or, its create's answer lost, may have made) could not be
    // taken away as its own, and stays at the name (ClaimedRename): the caller keeps what
    // ties it to the claim beside it.
    bool claim_left = false;
    // The volume refused both roads and the caller allowed no plain rename.
    bool refused_both() const { return road == NewNameRoad::Link && link_refused != 0; }
};

class WriteFile;
struct MadeFolder;
struct EntryStat;
class Entry;

class Folder {
public:
    Folder() = default;

    // The folder `path` (the name shown is `path` as given). A folder whose full name is
    // longer than the path limit is opened one name at a time. Error: the errno, with
    // `failed` (when given) set to the folder concerned.
    static OsResult<Folder> open(const std::filesystem::path& path, std::filesystem::path* failed = nullptr);
    // The same, making each missing folder on the way (0755) and flushing the folder it was
    // made in; a folder made meanwhile by another run is taken as it is.
    // Each folder it made is added to `made` (when given) as it is made.
    static OsResult<Folder> open_or_make(const std::filesystem::path& path,
                                         std::filesystem::path* failed = nullptr,
                                         std::vector<MadeFolder>* made = nullptr);
    // The folder open as `fd` (read-only, O_DIRECTORY), which the handle then owns, shown as
    // `shown`: for a caller that opens it its own way (not following a link, say).
    static Folder adopt(int fd, std::filesystem::path shown);
    // A folder below this one (`relative` may hold several names), opened or made the same way;
    // with `follow_links` false, a link on the way fails it (ELOOP or ENOTDIR) rather than
    // lead the caller's writes out of this folder.
    OsResult<Folder> open_below(const std::filesystem::path& relative, bool make,
                                std::filesystem::path* failed = nullptr, bool follow_links = true,
                                std::vector<MadeFolder>* made = nullptr) const;

    // Whether the name the folder is shown by still leads to it: false once it was moved, or
    // replaced by another folder (or a file) of that name, since it was opened. A run that
    // writes into it checks before it answers with that name. Error: the errno of a name that
    // could not be opened for another reason (a permission, a failing share).
    OsResult<bool> still_named() const;

    bool valid() const { return fd_ != nullptr; }
    // The name the user knows the folder by, and a name in it as the user knows it.
    const std::filesystem::path& shown() const { return shown_; }
    std::filesystem::path shown(const std::filesystem::path& name) const;

    // A file made or emptied in this folder, open for writing.
    OsResult<WriteFile> create(std::string_view name, Create how = Create::New, mode_t mode = 0644) const;
    OsStatus rename(std::string_view from, std::string_view to, RenameMode how) const;
    // `from` in this folder renamed to `to` in `into` (another folder of the same volume).
    OsStatus rename_to(std::string_view from, const Folder& into, std::string_view to, RenameMode how) const;
    // `from` in this folder renamed to `to` in `into` (same volume) where no file holds that
    // name, by the first road of NewNameRoad the volume offers (and `rules` allow). On a
    // failure `from` is where it was and `to` untouched.
    std::expected<NewNameRoad, NewNameError> rename_to_new(std::string_view from, const Folder& into,
                                                           std::string_view to, const NewNameRules& rules = {}) const;
    // A second name `to` for the file `from`; EEXIST when `to` is taken.
    OsStatus link(std::string_view from, std::string_view to) const;
    // The same with `to` in `into` (another folder of the same volume).
    OsStatus link_to(std::string_view from, const Folder& into, std::string_view to) const;
    // EEXIST when the name is taken.
    OsStatus mkdir(std::string_view name, mode_t mode = 0755) const;
    // A symbolic link `name` holding `target`; EEXIST when the name is taken.
    OsStatus symlink(const std::filesystem::path& target, std::string_view name) const;
    // Removes the file (not a folder) `name`.
    OsStatus remove(std::string_view name) const;
    // Removes the folder `name`, when it is empty (ENOTEMPTY otherwise).
    OsStatus remove_folder(std::string_view name) const;
    // Removes `name` whatever it is: a file, a link (not followed), or a folder with
    // everything in it, each entry removed through the folder that holds it. A name that is
    // not there counts as removed.
    OsStatus remove_tree(std::string_view name) const;
    // The names in the folder ("." and ".." left out), in the order the system lists them.
    // Error: the errno, with `call` "opendir" where the folder could not be read at all, or
    // "readdir" where its listing broke off.
    OsResult<std::vector<std::string>> list() const;
    // Sets the folder's own permission bits (a private folder closed again, say).
    OsStatus set_mode(mode_t mode) const;
    // Sets the permission bits of the regular file `name` (a link there not followed: ELOOP;
    // anything else but a regular file: EINVAL).
    OsStatus set_file_mode(std::string_view name, mode_t mode) const;
    // Locks the folder, shared or exclusive, for as long as this handle (or a copy of it) is
    // open; without `wait`, EWOULDBLOCK while another holds it.
    OsStatus lock(bool exclusive, bool wait) const;
    // Flushes the folder's entries (the names made, renamed or removed in it). A file system
    // that cannot flush a folder (EINVAL) counts as done.
    OsStatus sync() const;

private:
    // The descriptor stays inside core: a step outside looks at, makes and removes what the
    // folder holds through Entry, whose calls keep to names of this folder.
    friend class Entry;
    friend class WriteFile;
    friend struct MadeFolder;
    friend OsResult<EntryStat> stat_of(const Folder& folder);
    friend OsStatus set_mode_at(const std::filesystem::path& path, mode_t mode);
    int fd() const;

    Folder(std::shared_ptr<const int> fd, std::filesystem::path shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
    std::shared_ptr<const int> fd_;  // shared by the files made in it, closed with the last
    std::filesystem::path shown_;
};

// A folder made by Folder::open_or_make or open_below, as it was made: the folder that holds
// it, its name there, and which folder it was. A caller that made folders for work that did
// not come about takes them away again, deepest first, and only them: one that holds anything
// now, or that another folder has taken the name of since, stays.
struct MadeFolder {
    Folder in;
    std::string name;
    // The folder itself, held open: while it is, no folder made later at its name (the user's,
    // once it was removed) can share its device and inode.
    Folder self;
    // Removes it when it is still that folder and empty. Error: ENOTEMPTY, ESTALE where
    // another entry has its name now, or the errno of the look or the removal.
    OsStatus remove_if_empty() const;
};

class WriteFile {
public:
    WriteFile() = default;
    WriteFile(WriteFile&& o) noexcept;
    WriteFile& operator=(WriteFile&& o) noexcept;
    WriteFile(const WriteFile&) = delete;
    WriteFile& operator=(const WriteFile&) = delete;
    // Closes the file and, when the program made it and did not keep it, removes it through
    // its folder (ignoring a failure to remove).
    ~WriteFile();

    // A file made or emptied at `path` (through its folder's descriptor).
    static OsResult<WriteFile> create(const std::filesystem::path& path, Create how = Create::New,
                                      mode_t mode = 0644);

    // Writes every byte, again after an interrupted or short write (a write that takes
    // nothing fails with EIO).
    OsStatus write_all(std::span<const std::byte> bytes);
    OsStatus write_all(std::span<const std::uint8_t> bytes);
    OsStatus write_all(std::string_view text);
    // Asks the system to start writing `length` bytes from `offset` to the disk now, so that
    // `finish` has little left to wait for. A hint: what fails shows at `finish`.
    void start_writeback(std::uint64_t offset, std::uint64_t length) const;
    // The file's permission bits, and its access and modification times (as futimens takes
    // them), set while it is open.
    OsStatus set_mode(mode_t mode) const;
    OsStatus set_times(const struct timespec (&times)[2]) const;
    // Syncs and closes the file: its bytes are on the disk only when both succeed (a network
    // share or a quota may report a lost write at close alone). The descriptor is released
    // whatever the answer; the errno of the first that failed.
    OsStatus finish();
    // As `finish`, then the file stays under its name.
    OsStatus finish_and_keep();
    // Renames the file to `to` in its folder (finished first when still open); it then stays
    // under the new name. On a failure the file is where it was (and removed when dropped).
    OsStatus rename(std::string_view to, RenameMode how);
    // The file stays under its name when dropped.
    void keep() { made_ = false; on_interrupt_ = RemoveOnInterrupt(); }
    // Releases the descriptor without asking how the writes went (a file that is discarded).
    void close();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    const Folder& folder() const { return folder_; }
    // The file's name as the user knows it.
    std::filesystem::path shown() const { return folder_.shown(name_); }

private:
    friend class Folder;
    WriteFile(Folder folder, std::string name, int fd, bool made);
    void release();
    Folder folder_;
    std::string name_;
    int fd_ = -1;
    bool made_ = false;
    RemoveOnInterrupt on_interrupt_;  // a stopped process leaves no partial file behind
};

// Writes `bytes` to the new file `path` whole: made (or emptied, with `Truncate`), written,
// synced and closed with both results checked. A file made here that could not be finished is
// removed.
OsStatus write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          Create how = Create::Truncate, mode_t mode = 0644);

// Flushes to the disk the entries of the folder at `path` (EINVAL counting as done, as with
// Folder::sync), or the file at `path` (a link there not followed).
OsStatus sync_folder_at(const std::filesystem::path& path);
OsStatus sync_file_at(const std::filesystem::path& path);

// One folder made: `path` in the folder above it. EEXIST when the name is taken.
OsStatus make_folder(const std::filesystem::path& path, mode_t mode = 0755);

// The file (or link) at `path` removed, through the folder that holds it.
OsStatus remove_path(const std::filesystem::path& path);
// The permission bits of what stands at `path` (a link there followed, as chmod does), set
// through the folder that holds it.
OsStatus set_mode_at(const std::filesystem::path& path, mode_t mode);
// `path` removed with everything below it (Folder::remove_tree); nothing there counts as removed.
OsStatus remove_tree(const std::filesystem::path& path);

// `from` renamed to `to`, each through the folder that holds it.
OsStatus rename_path(const std::filesystem::path& from, const std::filesystem::path& to, RenameMode how);

// A copy of the tree at `from` (a file, a link, or a folder and everything in it, links
// copied as links) made new at `to`, each file written whole and finished, each folder and
// file with the permissions of its original. What was made stays when a step fails.
OsStatus copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavik
