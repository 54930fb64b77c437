#pragma once
// What every step of a packaging run shares: the options of one run, the cancellation
// test with the nine stages it is polled at, and the one error type of a run.
//
//   fmt_ship_error(e)      the error's display text
//   poll_cancel(cb, s, p)  nothing, or Cancelled{s, p} when the caller asks to stop
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/file_stamp.hpp"
#include "core/function_ref.hpp"
#include "core/run_owner.hpp"
#include "ship/ship_plan.hpp"

namespace tavik::ship {

struct ExecuteOptions {
    std::string qc_version;      // "1.0.4" from the command
    std::string engine_version;  // "tavik-engine" from the command
    bool dry_run = false;        // nothing written into the delivery tree; sidecar outputs still are
    bool allow_fail = false;     // a plan blocked only by QC failures may ship
    bool resume = false;         // continue an earlier delivery into the same tree
    // The master as it was checked: a master found otherwise once it is delivered (or
    // hashed) is not delivered.
    std::optional<FileStamp> master_stamp;
    // The id the run's records carry (make_run_id); one is made for a run given none.
    std::string run_id;
};

enum class CancelStage : std::uint8_t {
    BetweenEntries = 0,
    BeforeScratch = 1,
    Copying = 2,
    HashingSource = 3,
    HashingScratch = 4,
    HashingExistingDest = 5,
    BeforePromote = 6,
    BeforeManifest = 7,
    Verifying = 8,
};
// "between_entries", "before_scratch", ...
std::string_view cancel_stage_name(CancelStage s);

// Asked at every named stage with the path concerned; true means stop now. Called
// synchronously on the run's own thread.
using CancelCallback = FunctionRef<bool(CancelStage, const std::filesystem::path&)>;

// Something in the delivery tree that the run must not write through or over, found before
// anything is written: a folder of the delivery that is a link or not a folder, a
// destination that is not a regular file (a link, a folder, a device), or a file that this
// delivery did not write and that differs from what it would deliver there, a file it wrote
// whose bytes are no longer what it recorded (an edit), or an empty file only its owner may
// read, such as a run stopped while it claimed a name leaves, that the run cannot tell for
// its own; or a file at one of the sidecar outputs' names that no record beside it vouches
// for (UnknownOutput: the user's, another program's, or a delivery's whose record is gone).
enum class RefusedDestination : std::uint8_t { LinkedFolder, NotAFile, NotOurs, Changed, LeftClaim, UnknownOutput };

inline constexpr std::string_view kMasterChangedText = "the master changed while it was delivered";
// The step a manifest that cannot be written as JSON names in its text.
inline constexpr std::string_view kManifestJsonStep = "serde_json";

// The kinds of failure that are a delivery's own, beside core's shared rows (FailureKind).
namespace ship_kind {
inline constexpr FailureKind kSourceMissing{"source_missing", true, false, true};
inline constexpr FailureKind kNotOurs{"not_ours", false, false, true};
// A file this delivery put in place was changed since (an edited delivery note, say): refused,
// worded apart from another's file, since it is the user's own edit that is in the way.
inline constexpr FailureKind kChangedSince{"changed_since", false, false, true};
// A file of another's took a name the run was giving its own, meanwhile: a resume meets it
// again, and leaves it as a first run does.
inline constexpr FailureKind kNameTaken{"not_ours", true, false, true};
// An empty file only its owner may read, such as a stopped run's claim of a name leaves, that
// the run cannot tell for its own; to Verify, a manifest.json of no bytes, the record's name
// claimed and no record ever put there.
inline constexpr FailureKind kLeftClaim{"left_claim", false, false, true};
// The scratch file of another delivery, whose end this run cannot establish (another computer,
// another boot or container, a process number in use again): never taken away for it.
inline constexpr FailureKind kLeftScratch{"left_scratch", false, false, true};
// The master of an earlier delivery of this program, as the record beside it says, under a name
// this plan does not give it (a field such as the track title changed since): its own kind, so
// that it is not called another's file.
inline constexpr FailureKind kEarlierDelivery{"earlier_delivery", false, false, true};
inline constexpr FailureKind kDestinationBusy{"destination_busy", false, false, true};
// A copy that read back otherwise than its source: it was not put in place, and the record of the
// run stays as that of an incomplete delivery. A second run copies it again, and reads it back
// again, so a share that garbled one write is got past by Resume.
inline constexpr FailureKind kCopyMismatch{"copy_mismatch", true, true, true};
// A stop is core's: one row wherever a run is stopped.
inline constexpr FailureKind kCancelled = failure_kind::kCancelled;
// A plan that was not to be shipped, or had nothing in it.
inline constexpr FailureKind kRefused{"refused", false, false};
// A plan refused because its master (or another source) is no longer where the plan found it:
// moved, renamed or deleted since the Preview. Nothing was written.
inline constexpr FailureKind kSourceGone{"source_missing", false, false, true};
// A DAMF text whose pointer cannot be aimed at the renamed files: refused, and worded as a file
// that could not be read or written.
inline constexpr FailureKind kDamfPointer{"io", false, false, true};
// A manifest that cannot be written as JSON (a path in it is not UTF-8): a resume would write
// the same text.
inline constexpr FailureKind kManifestUnwritable{"io", true, false, true};
// A run that failed with no kind the page could word.
inline constexpr FailureKind kOther{"other", true, false};
// A plan or a delivery asked for a master with no analysis held ("run QC first"): refused
// before any plan is made, so no delivery's failure and in no list of them.
inline constexpr FailureKind kRunQcFirst{"run_qc_first", false, false};
inline constexpr std::string_view kRunQcFirstText = "run QC first";
// The same refusal where an analysis is held, but of the master as it was before it was
// changed, replaced or touched: its verdict no longer stands for the file.
inline constexpr FailureKind kMasterChangedSinceCheck{"master_changed_since_check", false, false};
// Verify's own: the record it compares with is not there, or cannot be read as one. A record
// or file that is there but cannot be read is worded by its errno: kPermission for a file
// this account may not read, failure_kind::kIo for any other failure.
inline constexpr FailureKind kManifestMissing{"manifest_missing", false, false, true};
inline constexpr FailureKind kManifestInvalid{"manifest_invalid", false, false, true};
}  // namespace ship_kind

// The kinds of a note on a run that ended as asked, or was ended by another (a reason, not a
// failure).
namespace ship_note {
inline constexpr std::string_view kDryRunKeptRecord = "dry_run_kept_record";
inline constexpr std::string_view kReplacedDelivery = "replaced_delivery";
inline constexpr std::string_view kCompletedByAnotherRun = "completed_by_another_run";
}  // namespace ship_note

namespace ship_error {
struct ForeignFiles {
    std::vector<std::filesystem::path> paths;  // in the order found
    bool operator==(const ForeignFiles&) const = default;
};
struct Cancelled {
    CancelStage stage = CancelStage::BetweenEntries;
    std::filesystem::path path;
    bool operator==(const Cancelled&) const = default;
};
struct SourceChanged {
    std::filesystem::path path;
    std::uint64_t was_bytes = 0;
    std::int64_t was_mtime = 0;
    std::uint64_t now_bytes = 0;
    std::int64_t now_mtime = 0;
    bool operator==(const SourceChanged&) const = default;
};
struct SourceMissing {
    std::filesystem::path path;
    bool operator==(const SourceMissing&) const = default;
};
struct NotShippable {
    std::vector<ProfileBlock> blocked;
    bool operator==(const NotShippable&) const = default;
};
struct NoEntries {
    bool operator==(const NoEntries&) const = default;
};
// A copy that read back otherwise than its source (`dest` is the file it was to become).
struct ShaMismatch {
    std::filesystem::path source;
    std::filesystem::path dest;
    std::string expected;
    std::string actual;
    bool operator==(const ShaMismatch&) const = default;
};
struct Io {
    std::filesystem::path path;
    std::string error;      // the platform's text
    std::string operation;  // "rename", "create_new_scratch", "open_ro", "read", "write", ...
    int os = 0;             // the system's errno behind the text; 0 when there is none
    bool operator==(const Io&) const = default;
};
// A file of another's took the name of a delivered file between the run's look and its
// rename into place: the new file was not put there, and the other one was left as it is.
struct NameTaken {
    std::filesystem::path path;
    bool operator==(const NameTaken&) const = default;
};
// The manifest cannot be written as JSON (a path in it is not UTF-8); `error` is the writer's.
struct ManifestUnwritable {
    std::filesystem::path path;
    std::string error;
    bool operator==(const ManifestUnwritable&) const = default;
};
struct DamfPointer {
    std::filesystem::path atmos_source;
    std::string error;
    bool operator==(const DamfPointer&) const = default;
};
// A source that was not, at the end of its copy, the file the copy began with (or, for
// the master, the file that was checked): written to, cut, grown or replaced meanwhile.
// Nothing of it was moved into place.
struct ChangedWhileDelivered {
    std::filesystem::path path;
    bool master = false;
    bool operator==(const ChangedWhileDelivered&) const = default;
};
// A file in the delivery tree that this plan does not deliver, where the record beside it (of an
// earlier run, which delivered to the end) says that run put its master there, and the file is
// still the one it put there: the earlier delivery under other names (a field such as the track
// title changed since). Refused as the earlier delivery's, not as a stranger's.
struct EarlierDelivery {
    std::filesystem::path path;      // the earlier delivery's master
    std::filesystem::path manifest;  // the record that says so
    bool operator==(const EarlierDelivery&) const = default;
};
// Something in the way of a run, found before anything is written (see RefusedDestination).
struct DestinationRefused {
    std::filesystem::path path;
    RefusedDestination why = RefusedDestination::NotOurs;
    bool operator==(const DestinationRefused&) const = default;
};
// Another run is delivering into the same output folder: the folder is held by one run at
// a time, so that two masters never both end "complete" over one delivery.
struct DestinationBusy {
    std::filesystem::path path;
    bool operator==(const DestinationBusy&) const = default;
};
// The name of the output folder, or of the delivery's root folder in it, no longer leads to the
// folder the run wrote into: it was moved, or replaced by another of its name, meanwhile. The
// run writes no record under a name that would not find its files.
struct FolderMoved {
    std::filesystem::path path;
    bool output_folder = false;  // else the delivery's root folder
    bool operator==(const FolderMoved&) const = default;
};
// A scratch file of this program found in the delivery tree whose run is not known to have
// ended: of another machine (a share written from two), of this one before it was started
// again or in another of its containers, of an earlier version (whose names do not say the
// machine), or of a process number that names a running process now (that delivery, still
// writing, or another program). Never removed; named.
struct LeftScratch {
    std::filesystem::path path;
    std::uint32_t pid = 0;
    std::string host;
    MakerState state = MakerState::Unknown;
    bool operator==(const LeftScratch&) const = default;
};
}  // namespace ship_error

using ShipError = std::variant<ship_error::ForeignFiles, ship_error::Cancelled, ship_error::SourceChanged,
                               ship_error::SourceMissing, ship_error::NotShippable, ship_error::NoEntries,
                               ship_error::ShaMismatch, ship_error::Io, ship_error::DamfPointer,
                               ship_error::DestinationRefused, ship_error::ChangedWhileDelivered,
                               ship_error::DestinationBusy, ship_error::FolderMoved, ship_error::NameTaken,
                               ship_error::ManifestUnwritable, ship_error::LeftScratch,
                               ship_error::EarlierDelivery>;

std::string fmt_ship_error(const ShipError& e);
// What kind of failure `e` is: its word (ship_error_kind: "disk_full", "read_only",
// "permission" or "io" for a failure of the system, "source_changed", "source_missing",
// "folder_moved", "not_ours", "earlier_delivery", "changed_since", "left_claim", "destination_busy",
// "copy_mismatch", "cancelled"; "refused"
// for a plan that was not to be shipped), whether the run it stopped is an incomplete
// delivery or a refusal, and whether a resume can get past it.
const FailureKind& ship_failure_kind(const ShipError& e);
inline std::string_view ship_error_kind(const ShipError& e) { return ship_failure_kind(e).word; }
// Every row ship_failure_kind gives.
std::span<const FailureKind> ship_failure_kinds();
// The one file or folder `e` asks the user to act on, or looks at: the file in the way, the
// empty file or scratch file a stopped run left, the folder that moved, the source that is gone
// or changed, the file that could not be read or written, the copy that read back otherwise.
// Given exactly for the errors whose row names_subject; none for an error about no one path (a
// stop, a plan refused for its reasons).
std::optional<std::filesystem::path> ship_error_subject(const ShipError& e);

template <typename T>
using ShipResult = std::expected<T, ShipError>;
using ShipStatusResult = std::expected<void, ShipError>;

// An Io error from an errno value, or from an error of core (its errno kept).
ShipError io_failure(const std::filesystem::path& path, std::string_view operation, const Error& error);
ShipError io_failure(const std::filesystem::path& path, std::string_view operation, int err);

// Cancelled{stage, path} when the callback says stop, otherwise nothing.
std::optional<ShipError> poll_cancel(CancelCallback cancel, CancelStage stage, const std::filesystem::path& path);

}  // namespace tavik::ship
