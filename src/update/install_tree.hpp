#pragma once
// Where an updatable copy of the program lives, and how a release is put there.
//
//   <prefix>/versions/1.0.14/bin/tavik-qc-cli      one unpacked release each
//   <prefix>/versions/1.0.15/bin/tavik-qc-cli
//   <prefix>/versions/.incoming-<pid>-<n>/         one install at work: its package, its tree
//   <prefix>/current -> versions/1.0.15            the release that runs
//
// The prefix belongs to the user. A release (a .tar.gz of the installed tree) is
// downloaded into a scratch folder of the install, unpacked beside the package, its
// program started once in its check mode (`--version`), flushed to disk, moved beside the
// other releases and made current by one rename of a new `current` link over the old one;
// so a crash or a power cut leaves either the old or the new release current, whole,
// never a mix. The release that was current stays on disk, so the switch can be undone
// when the new program cannot be started. A scratch folder that no install holds is
// removed by the next install or the next start of a release. A copy that runs from anywhere else (a system folder of
// the package manager, the build tree) cannot update itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/owned_fd.hpp"
#include "core/write_file.hpp"
#include "update/install_files.hpp"
#include "update/install_layout.hpp"

namespace tavik::update {

// Caps on what one package may unpack to, against archives built to fill the disk.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;
// How long a new release's program may take to answer `--version`.
inline constexpr std::chrono::milliseconds kCheckModeLimit{20'000};

// The layout of the copy whose program is `running_program` (links resolved), when it
// sits in a release folder of a prefix with a `current` link, and the user may write to
// the prefix. Otherwise an error whose text names the "read-only file system" case.
Result<InstallLayout> locate_install(const std::filesystem::path& running_program);
// The same for this process.
Result<InstallLayout> locate_running_install();

// The scratch folder of one install, <prefix>/versions/.incoming-<pid>-<n>: the package is
// downloaded into it and unpacked beside it. Removed with everything in it when dropped.
// It holds the install folder's lock (on `versions`), so that two processes never install
// into one prefix at once, and a lock on the scratch folder itself, which tells a live
// scratch folder from an abandoned one; the system releases both when a process dies.
class InstallScratch {
public:
    // Takes the lock ("install: another install into PREFIX is running" when a live process
    // holds it), removes the scratch folders no install holds (and unfinished `current`
    // links), then makes this install's own.
    static Result<InstallScratch> create(const InstallLayout& layout);
    InstallScratch(InstallScratch&& other) noexcept;
    InstallScratch& operator=(InstallScratch&&) = delete;
    InstallScratch(const InstallScratch&) = delete;
    InstallScratch& operator=(const InstallScratch&) = delete;
    ~InstallScratch();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path package() const { return folder_ / "package.tar.gz"; }
    std::filesystem::path tree() const { return folder_ / "tree"; }

private:
    InstallScratch(std::filesystem::path folder, OwnedFd lock, Folder own)
        : folder_(std::move(folder)), lock_(std::move(lock)), own_(std::move(own)) {}
    std::filesystem::path folder_;
    OwnedFd lock_;  // on `versions`: one install at a time
    Folder own_;    // the scratch folder, held open and locked: it is in use
};

// Removes what installs that are gone left in the prefix: scratch folders in `versions`
// that no install holds, and unfinished `current` links. Does nothing while an install
// runs. Every start of a release from an install folder calls it.
void sweep_leftovers(const InstallLayout& layout);

// Unpacks the .tar.gz open at `fd` (read from its start) into `dest`, which must not exist
// yet: each folder, file and link made through core's write layer, each file written whole
// and flushed. Refused: absolute names, ".." anywhere in a name, links whose target is
// absolute or holds "..", a name held both as a folder and as a file or a link (nothing is
// written through a link), hard links, devices and pipes, and more than the caps. Of a name
// given twice the later entry stands. Modes as restrict_permissions sets them; a file's time
// as the package states it.
Status unpack_release(int fd, const std::filesystem::path& dest);

// Outside text (a server's, a program's) inside a message: as it is when short, else a
// quoted head of it with its size.
std::string outside_head(std::string_view text);

// Runs `program --version` with no input and waits at most `limit`: it must exit with 0
// and print `version` as one of its words. Error: what it did instead. It runs under a
// keeper (core/process.hpp), so nothing it starts outlives the check, nor the install's
// process however that ends.
Status run_check_mode(const std::filesystem::path& program, std::string_view version,
                      std::chrono::milliseconds limit = kCheckModeLimit);

// Flushes a tree (every file and folder in it) to disk.
Status sync_tree(const std::filesystem::path& root);

// What an install made gets fixed modes, whatever the umask of the process and whatever
// modes the archive states: folders and files the owner may run 0755, other files 0644
// (the folders the archive does not list, which the library makes by the umask, included).
Status restrict_permissions(const std::filesystem::path& root);

// A new link to `target` at a scratch name, renamed over <prefix>/current, and the prefix
// flushed: the switch either happened whole or not at all.
Status point_current_at(const std::filesystem::path& prefix, const std::filesystem::path& target);

struct InstalledRelease {
    std::filesystem::path program;   // <prefix>/current/<program>: what to start
    std::filesystem::path previous;  // what `current` pointed to before, as it was: "versions/1.0.14"
    // Whether the release is on trial: not when the release before cannot be named as a
    // folder of <prefix>/versions, as nothing could be gone back to.
    bool on_trial = false;
};

// Unpacks the verified package open at `package_fd` into the scratch folder, starts its
// program once in its check mode, and installs the tree as <prefix>/versions/<version>,
// made current on trial of this layout's program (update/trial.hpp), with the launchers
// written. On failure nothing new is left beside the scratch folder and `current` is
// unchanged. `cancelled`, asked between the steps up to the switch of `current`, stops
// the install with update_cancelled() (update/cancelled.hpp).
Result<InstalledRelease> install_release(const InstallLayout& layout, std::string_view version,
                                         const InstallScratch& scratch, int package_fd,
                                         std::chrono::milliseconds check_limit = kCheckModeLimit,
                                         const std::function<bool()>& cancelled = {});

// Refuses an install folder whose prefix or `versions` is writable by others, or that lies
// in a folder (any on the way up to `/`) that is another account's, or that others may
// write into without the sticky bit: whoever could rename the install folder away could put
// a folder of their own, and its programs, in its place.
Status refuse_open_install_folder(const std::filesystem::path& prefix);
// What a start reads above its program, as the installed program judges it for a launcher
// (`tavik-qc-cli check-install PREFIX`) where the shell's strict rule does not pass it: the
// folders above `prefix` as for an install, and the install folder, its `bin` and the
// launchers, each the user's or root's and nobody else's to write (a group only the user can
// be in, and an ACL's entries, read as the install reads them).
Status refuse_open_start_path(const std::filesystem::path& prefix);
// The walk up alone, from the folder that holds `prefix` (which need not exist yet).
Status refuse_open_folders_above(const std::filesystem::path& prefix);

// Points `current` back at `previous` (as install_release reported it), by the same
// rename, flushed, and ends the trial.
Status roll_back_current(const InstallLayout& layout, const std::filesystem::path& previous);

}  // namespace tavik::update
