#pragma once
// How every packaging file reaches its final name: written beside its destination under a
// hidden scratch name (".tavik-ship.{pid}.{counter}-{machine}@{host}.{name}.part", whose
// maker core/run_owner judges), synced and closed with both results checked, verified by
// SHA-256 (read back from the closed file) where it is a copy, and moved into place by one
// rename, after which its folder is synced. A destination therefore never holds a partly
// written file, and a failure or cancellation leaves no scratch file behind. The rename replaces a file at the destination only when the caller says it may
// (the run has found that file to be its own, see ship_executor); otherwise a file
// that appeared there meanwhile makes the rename fail rather than be overwritten (on a
// volume that offers neither a no-replace rename nor hard links, the name is claimed by an
// exclusive create first and the file renamed over the claim, see Folder::rename_to_new).
//
// Every file and folder of the delivery is reached through the output folder's descriptor
// (a DeliveryPath); a path on its own is reached by its name.
//
//   copy_file_via_scratch(src, dest, cancel)            verified copy; the source's digest
//   write_bytes_via_scratch(bytes, digest, src, dest, cancel)  verified in-memory text
//   stage_output_file(bytes, dest, cancel)               unverified, unpromoted scratch
//   promote_scratch(scratch, dest, replace, roads)       the one rename into place
//   hash_file_cancellable(path, stage, shown, cancel)    SHA-256, polled before every read
//   hash_existing_destination(dest, cancel)              a resume's look at what is there
//   sweep_dead_scratch(folder)                           leftovers of ended processes
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/io.hpp"
#include "core/run_owner.hpp"
#include "core/write_file.hpp"
#include "ship/ship_delivery_path.hpp"
#include "ship/ship_errors.hpp"
#include "ship/ship_scratch_name.hpp"

namespace tavik::ship {

inline constexpr std::string_view kScratchPrefix = ".tavik-ship.";
inline constexpr std::string_view kScratchSuffix = ".part";
inline constexpr int kScratchNameTries = 1024;
inline constexpr std::size_t kShipBufferBytes = 65536;
// What a copy or a hash of a whole file reads (and writes) at once.
inline constexpr std::size_t kShipCopyBytes = std::size_t{4} << 20;

// What a run records of the roads its files took to names no file held: whether any took
// the claimed one (a volume without no-replace renames or links), which the record and the
// answer then name.
struct NameRoads {
    bool claimed = false;
    void took(NewNameRoad road) { claimed = claimed || road == NewNameRoad::ClaimedRename; }
};

// A scratch file being written, made in its destination's folder and known by that folder's
// descriptor from then on. Releasing it (destruction) closes it and, unless it was
// promoted, removes it through that folder (so a folder renamed meanwhile keeps no part of
// it), ignoring a failure to remove.
class ScratchFile {
public:
    ScratchFile(WriteFile file, LiveScratch live) : file_(std::move(file)), live_(std::move(live)) {}
    ScratchFile(ScratchFile&& o) noexcept = default;
    ScratchFile& operator=(ScratchFile&&) = delete;
    ScratchFile(const ScratchFile&) = delete;

    // The file as the user knows it, and as it is reached: through the folder it was made in.
    std::filesystem::path path() const { return file_.shown(); }
    DeliveryPath where() const { return {file_.folder(), file_.name()}; }
    // Writes every byte, again after an interrupted write.
    ShipStatusResult write_all(std::span<const std::uint8_t> bytes);
    // Syncs and closes the file: its bytes are on the disk only when both succeed (a network
    // share or a quota may report a lost write at close alone). Io(path, "fsync" or "close").
    ShipStatusResult finish();

private:
    friend ShipStatusResult promote_scratch(ScratchFile scratch, const DeliveryPath& dest, bool replace,
                                            NameRoads* roads);
    WriteFile file_;  // removed when dropped, and by a signal that ends the process, unless promoted
    LiveScratch live_;  // this process's while it exists
};

// ".tavik-ship.{pid}.{counter}-{machine key}@{host}.{file name}.part" in the destination's
// folder (the file name whole, or cut at a character's end where the whole would pass the
// system's limit on a name; without the machine part where the machine cannot be told),
// created only when no file of that name exists.
ShipResult<ScratchFile> create_scratch_file(const DeliveryPath& dest);
// The name itself, for a process of `machine`.
std::string scratch_file_name(std::uint32_t pid, std::uint64_t counter, std::string_view target,
                              const Machine& machine);

// Renames the finished scratch file onto the destination, replacing a file there only
// when `replace` is set (else noting in `roads`, when given, the road the new name took),
// then syncs the destination's folder. On a failed rename the scratch file is deleted and
// the error is NameTaken(dest) where a file took the name meanwhile, else Io(dest, "rename");
// a failed sync is Io(folder, "fsync").
ShipStatusResult promote_scratch(ScratchFile scratch, const DeliveryPath& dest, bool replace,
                                 NameRoads* roads = nullptr);

// The copy is delivered only when the source is, once copied, still the file the copy
// began with, and that is `expected` when given (the master as it was checked); otherwise
// ChangedWhileDelivered. A source whose change time alone moved meanwhile (its size and
// modification time held) is read again, and still counts as that file where it reads as
// what was copied.
ShipResult<std::string> copy_file_via_scratch(const std::filesystem::path& source, const DeliveryPath& dest,
                                              CancelCallback cancel, bool replace = false,
                                              const std::optional<FileStamp>& expected = std::nullopt,
                                              NameRoads* roads = nullptr, std::vector<MadeFolder>* made = nullptr);

ShipStatusResult write_bytes_via_scratch(std::span<const std::uint8_t> bytes, std::string_view expected_digest,
                                         const std::filesystem::path& source, const DeliveryPath& dest,
                                         CancelCallback cancel, bool replace = false, NameRoads* roads = nullptr,
                                         std::vector<MadeFolder>* made = nullptr);

// Whether `now` is the file `want` stamped with only its change time moved: what a link made
// to it, a chmod, an ACL or an extended attribute leave, and also a write whose modification
// time was put back, which only its bytes tell apart.
bool only_metadata_moved(const FileStamp& want, const std::optional<FileStamp>& now);
// Whether the source is still the file `want` stamped whose bytes hashed to `digest`: its
// stamp unchanged, or moved in its change time alone and its bytes read again to that digest.
ShipResult<bool> still_the_bytes_copied(const std::filesystem::path& source, const FileStamp& want,
                                        std::string_view digest, CancelCallback cancel);
// What a source that is not still the bytes copied became: gone from its name (moved, renamed or
// deleted while it was read: SourceMissing, whatever its bytes), else changed
// (ChangedWhileDelivered; `master` for the master that was checked).
ShipError not_as_copied(const std::filesystem::path& source, bool master);

// Opens the folder, making it and those above it that are missing, each new one flushed
// into its parent and added to `made` (when given) as it is made. Io(folder, "create_dir_all").
ShipResult<Folder> create_delivery_folders(const DeliveryPath& folder, std::vector<MadeFolder>* made = nullptr);

ShipResult<ScratchFile> stage_output_file(std::span<const std::uint8_t> bytes, const DeliveryPath& dest,
                                          CancelCallback cancel);

ShipResult<std::string> hash_file_cancellable(const std::filesystem::path& path, CancelStage stage,
                                              const std::filesystem::path& shown, CancelCallback cancel);

// The same for a file already opened (a failed open is the error of opening `path`): one
// reached through the descriptor of its folder, say.
ShipResult<std::string> hash_open_file(Result<ReadFile> file, const std::filesystem::path& path, CancelStage stage,
                                       const std::filesystem::path& shown, CancelCallback cancel);

// The same, for a file in the delivery tree: only a regular file at the path itself is
// read, never what a link there points at.
ShipResult<std::string> hash_delivered_file(const DeliveryPath& file, CancelStage stage,
                                            const std::filesystem::path& shown, CancelCallback cancel);

// The digest of the regular file at the destination; nothing when there is none there (a
// link counts as none), it is not `size` bytes long (when given; it is not read then) or it
// cannot be read. Only a cancellation is an error.
ShipResult<std::optional<std::string>> hash_existing_destination(const DeliveryPath& dest, CancelCallback cancel,
                                                                 std::optional<std::uint64_t> size = std::nullopt);

// An empty regular file: what a run leaves at a name it claimed (on a volume without
// no-replace renames or links) when it is stopped before its file took the name, and how a
// refusal words such a file. Whether it is a dead run's claim the sweep decides (by its mode
// where the volume keeps modes).
bool is_empty_claim(const EntryStat& st);
inline bool is_empty_claim(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size == 0; }

// Deletes, in `folder` and every folder below it (links not followed), the regular files
// that bear a scratch name of a run known to have ended (scratch_state): a run that died
// mid-copy leaves one behind, and nothing else will ever remove it. Beside one, the empty
// claim of the very name it was made for, which a run stopped as it took that name leaves,
// goes too where it can be tied to that run: its mode (0600, as made) where the volume keeps
// modes, any mode on a volume that shows one for every file, and never while a scratch file of
// a run not known to have ended lies beside it for the same name. A file whose run cannot be
// told ended stays, and so does an empty file not tied to the dead run (the run then names
// it). Failures are ignored; what stays is then found, and named, by the run's checks.
void sweep_dead_scratch(const DeliveryPath& folder);

}  // namespace tavik::ship
