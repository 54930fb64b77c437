#pragma once
// The strip's scratch registry. Every scratch file the strip creates in the user's output
// folder (the partial new master, the publish probe) is recorded first in a small JSON entry
// in a per-user registry folder: the owning process, every name the file may bear, and the
// identity of the file and of its folder. A later run sweeps the registry and deletes a
// recorded name only while it provably still denotes that very file in that very folder,
// and never the source master. The registry is a safety net: any failure to register or
// to clean up is silent and only leaves something for a later sweep.
//
// Identity on this platform: the inode number, and the birth time in nanoseconds since
// 1970 (statx); where a file system reports no birth time, the inode change time stands in,
// which any later change of the file alters, so the answer errs towards leaving it. A folder
// without a birth time (FUSE, NFS) is known by its device and inode instead: the strip
// itself changes the folder's change time, which would otherwise leave every entry made
// there undecidable for good.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/entry.hpp"
#include "core/error.hpp"
#include "core/interrupt_cleanup.hpp"
#include "core/run_owner.hpp"
#include "core/write_file.hpp"

namespace tavik::strip {

namespace fs = std::filesystem;

// A name in an open folder: what the strip makes, reads back, renames and removes there goes
// through the folder's descriptor, so that a folder whose full name is longer than the path
// limit, or one renamed meanwhile, still holds the files the run made.
struct NameInFolder {
    Folder folder;  // the working folder (shown as nothing) for a bare name
    std::string name;
    // The file as the user knows it: the folder as given, then the name.
    fs::path shown() const { return folder.shown(name); }
    // The name as an entry of its folder. Error: EINVAL for a name that is no entry's ("..").
    OsResult<Entry> entry() const { return Entry::in(folder, name); }
};

// A folder as the user knows it: "." for the working folder, given as nothing.
fs::path folder_shown(const Folder& folder);

// The folder of `path` opened (one name at a time past the path limit; the working folder
// for a bare name) and the last name of `path` in it. Error: the folder's open.
OsResult<NameInFolder> open_name_in_folder(const fs::path& path);

// The file's birth time as the registry records it, in nanoseconds since 1970 (decimal); the
// inode change time where the file system keeps no birth time; empty where neither can stand.
std::string created_ns_text(const EntryStat& st);

struct ScratchEntry {
    std::uint32_t pid = 0;
    std::vector<std::string> paths;  // absolute; the path's bytes, which need not be UTF-8
    std::uint64_t ino = 0;
    std::string created_ns;
    std::uint64_t folder_ino = 0;
    std::string folder_created_ns;
    bool finished = false;
    // The folder's device, recorded when the folder has no birth time: it is then the same
    // folder when its device and inode are the same.
    std::optional<std::uint64_t> folder_dev = std::nullopt;
    // The machine the registering process ran on (core/run_owner): its key, so that its
    // process number is judged only where it names the same process, and its host name.
    // Empty in an entry of an earlier version, whose process therefore cannot be told ended.
    std::string machine = {};
    std::string host = {};
    bool operator==(const ScratchEntry&) const = default;
};

// {"pid":..,"paths":[..],"ino":..,"created_ns":"..","folder_ino":..,"folder_created_ns":"..","finished":..}
// then "folder_dev":.. for a folder without a birth time, "machine":"..","host":".." where the
// machine's key is known,
// and, when a path is not UTF-8, "path_bytes":["{hex of each path}",..] after it (the
// paths themselves then written with U+FFFD for what is not UTF-8).
std::string serialize_scratch_entry(const ScratchEntry& entry);
// The object above (keys in any order, unknown keys ignored, a repeated key refused,
// `finished` false when absent, `path_bytes` when present replacing the paths) or an array of the values in field order (six or seven).
Result<ScratchEntry> deserialize_scratch_entry(std::string_view text);
// Create the entry file new (never over anything, links included) and write it.
Status write_scratch_entry(const fs::path& entry_path, const ScratchEntry& entry);

// A written entry. Moved, never copied; dropping it releases it (`release_scratch`).
struct ScratchRegistration {
    fs::path entry_path;  // empty once released
    ScratchEntry entry;
    // The entry's name, held while it is registered: a sweep in this process takes it for a
    // live one's, and an unfinished entry of this process no registration holds for a leftover.
    LiveScratch live;
    ScratchRegistration(fs::path p, ScratchEntry e, LiveScratch l)
        : entry_path(std::move(p)), entry(std::move(e)), live(std::move(l)) {}
    ScratchRegistration(ScratchRegistration&& o) noexcept;
    ScratchRegistration& operator=(ScratchRegistration&& o) noexcept;
    ScratchRegistration(const ScratchRegistration&) = delete;
    ScratchRegistration& operator=(const ScratchRegistration&) = delete;
    ~ScratchRegistration();
};

// ".tavik-strip-{pid}-{ns since 1970}", a fresh clock reading per call.
std::string scratch_name();
std::uint32_t current_process_id();

// Never fails; none when nothing was registered. `file` is the scratch file whose identity
// (and its folder's) the entry records; `paths` are the names it may bear, as shown.
std::optional<ScratchRegistration> register_scratch(const std::optional<fs::path>& registry, std::string_view name,
                                                    std::span<const fs::path> paths, const NameInFolder& file);
// Every path gone: the entry file is deleted. Otherwise the entry is rewritten finished, for
// the next sweep. Never deletes a recorded file; runs once.
void release_scratch(ScratchRegistration& registration);

enum class PathMatch : std::uint8_t { Same, Gone, Unverifiable };
PathMatch scratch_path_matches(const ScratchEntry& entry, const fs::path& path);

// Remove what finished runs and runs known to have ended left behind, sparing `source`: an
// unfinished entry is judged as a delivery's scratch file is (core/run_owner), so one of
// another machine, boot or container, of an earlier version, or of a running process stays.
void sweep_stale_scratch(const std::optional<fs::path>& registry, const fs::path& source);

// The per-user registry folder: TAVIK/QC/strip-scratch under LOCALAPPDATA, else APPDATA;
// on this platform, where neither is set, under XDG_DATA_HOME, else ~/.local/share. None
// when no base folder is known. Neither created nor tested here.
std::optional<fs::path> strip_scratch_dir();

struct PartialOutput {
    fs::path path;   // as shown
    WriteFile file;  // removed through the folder it was made in, unless published
    std::optional<ScratchRegistration> registration;
    // Removed through its folder should a signal that ends the process (SIGINT, SIGTERM,
    // SIGHUP, SIGQUIT) come before it is published.
    RemoveOnInterrupt on_interrupt = {};
};

// The empty partial file "{scratch name}.partial" beside `output` (made in its folder),
// registered. Errors: "output has no file name", "create {}" over the I/O error.
Result<PartialOutput> create_partial_output(const NameInFolder& output, const std::optional<fs::path>& registry);

}  // namespace tavik::strip
