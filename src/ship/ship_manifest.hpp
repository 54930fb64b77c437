#pragma once
// manifest.json: the machine-readable record of one delivery run (profile, delivered files
// with roles, sizes and SHA-256 digests, the QC, stereo and DAMF evidence, the block
// reasons, the overrides and the run's status).
//
//   build_manifest(plan, entries, options)   the record of a run (reads the clock once)
//   serialize_manifest(m)                     pretty-printed text, two-space indent
//   parse_manifest_json(bytes)                the record back, from its object or array form
//   sha256sums_lines(m, sidecar)              the text of SHA256SUMS
//   manifest_destination_paths(m)             where its entries were delivered
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "ship/ship_errors.hpp"
#include "ship/ship_plan.hpp"

namespace tavik::ship {

// manifest.json larger than this is refused rather than read into memory, by verify and by a
// run that looks for an earlier delivery.
inline constexpr std::uint64_t kManifestReadLimit = 64ull << 20;

inline constexpr std::string_view kShipVersion = "1.0.14";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kClaimedNameRoad = "claimed-rename";

// JSON "Complete", "Incomplete", "Blocked", "DryRun"; note words "complete", "incomplete",
// "blocked", "dry-run".
enum class ShipStatus : std::uint8_t { Complete = 0, Incomplete = 1, Blocked = 2, DryRun = 3 };
std::string_view ship_status_name(ShipStatus s);
std::string_view ship_status_word(ShipStatus s);

struct OverridesRecord {
    bool allow_fail = false;
    std::optional<std::string> resumed_from;  // "manifest.json" on a resumed run
    bool no_stereo_evidence_ack = false;
    bool operator==(const OverridesRecord&) const = default;
};
// The record's JSON object, as the manifest and the packaging answers both carry it.
void write_overrides(json::Writer& w, const OverridesRecord& r);

struct ManifestEntry {
    std::string role;
    std::filesystem::path source_path;
    std::filesystem::path dest_path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<EntryQc> qc;            // the admbwf entry only
    std::optional<EntryPairing> pairing;  // DAMF entries only
    std::optional<EntryStereo> stereo;    // the admbwf entry only
    bool operator==(const ManifestEntry&) const = default;
};

// The file a run put (or found, already right) at a destination: its device and inode as the
// run saw them once it was there. With the entry's `bytes` and `sha256` it tells the
// delivery's own file from one that took its name since (a colleague's copy, an edit).
struct DeliveredFile {
    std::filesystem::path dest_path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DeliveredFile&) const = default;
};

struct Manifest {
    std::uint32_t schema_version = 1;
    std::string profile_id;
    std::string profile_version;
    std::string ship_version;
    std::string created_utc;
    std::vector<std::filesystem::path> inputs;
    std::vector<ManifestEntry> entries;
    std::vector<std::string> blocked;
    OverridesRecord overrides;
    ShipStatus status = ShipStatus::Incomplete;
    std::string qc_version;
    std::string engine_version;
    // The SHA-256 of the DELIVERY_NOTE.md written beside it: the note is part of the
    // delivery and is verified with it. None in the record of a run under way (and in the
    // manifests of older deliveries).
    std::optional<std::string> delivery_note_sha256;
    // How the run's files took names no file held, written only when not by the ordinary
    // road: kClaimedNameRoad on a volume that offers neither no-replace renames nor hard
    // links, where each name was claimed by an exclusive create and the file renamed over it.
    std::optional<std::string> name_road;
    // The SHA-256 of the SHA256SUMS written beside it, so that a later run tells the list it
    // wrote from one the user edited or put there. None where the list was not written yet.
    std::optional<std::string> sha256sums_sha256;
    // The files the run has put in place, one per entry delivered (none in a dry run's
    // record, and in older records).
    std::vector<DeliveredFile> delivered_files;
    // The id of the run that wrote the record (none in older records), and those of the runs
    // under way whose records it found in its place when it began, the latest last: a run
    // that fails may take a complete delivery for its own plan's only where its record names
    // that run's id, never by a file's time.
    std::optional<std::string> run_id;
    std::vector<std::string> earlier_runs;
    // In the record of a run under way only: the digests of the list and the note of the
    // delivery it took over, which it found in place as that delivery's own and has not yet
    // replaced, so that a run after it, should it be stopped, knows them as the delivery's own.
    std::optional<std::string> earlier_sha256sums_sha256;
    std::optional<std::string> earlier_delivery_note_sha256;
    bool operator==(const Manifest&) const = default;
};

Manifest build_manifest(const DeliveryPlan& plan, std::vector<ManifestEntry> entries, const ExecuteOptions& options,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Fails only with "path contains invalid UTF-8 characters".
Result<std::string> serialize_manifest(const Manifest& m);

// The first problem ends the read; messages end with " at line {} column {}".
Result<Manifest> parse_manifest_json(std::string_view bytes);

// The recorded destination of every entry, in entry order.
std::vector<std::filesystem::path> manifest_destination_paths(const Manifest& m);

// One line per entry: "<sha256>  <path>\n", the path relative to the sidecar folder (or
// "../" and relative to its parent, or as recorded), with "/" separators.
std::string sha256sums_lines(const Manifest& m, const std::filesystem::path& sidecar);

}  // namespace tavik::ship
