#pragma once
// The records of a delivery plan: what a delivery of one master for one profile consists
// of (its entries with destinations, roles and sizes), why it may not ship (the twelve
// block reasons with their codes, texts and context values), how the master's QC warnings
// read under the profile, the QC and stereo evidence, and the request the planner takes.
//
//   block_reason_kind / _text / _context    the code, display text and context of a reason
//   profile_block_text(b)                   "<reason> under profile <id>"
//   plan_is_resumable(plan)                 a source that changed or went missing
//   plan_blocked_only_by_qc_fail(plan)      only QC failures stand in the way
//   planned_copy_from_entry / ship_advisory_from_block / qc_interpretation_row
//                                           the rows a plan answer is made of
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qc/check_items.hpp"
#include "ship/ship_profiles.hpp"

namespace tavik::ship {

// ---- the planner's input -------------------------------------------------------------
struct PlanRequest {
    NormalisedValue artist;
    NormalisedValue product_title;
    std::optional<NormalisedValue> product_number;
    NormalisedValue track_title;
    std::optional<NormalisedValue> mixer_initials;
    std::optional<NormalisedValue> studio_location;
    std::optional<NormalisedValue> delivery_date;
    std::filesystem::path path;  // the source master
    std::optional<std::filesystem::path> damf_dir;
    std::optional<std::filesystem::path> stereo_ref;
    std::optional<std::uint32_t> resubmission;
    std::uint32_t track_no = 0;
    bool no_stereo_evidence_ack = false;
    ProfileId profile = ProfileId::SonyMusicAtmos;
};

// ---- entries ---------------------------------------------------------------------------
struct EntryPairing {
    std::string damf_match;  // "matched"
    std::optional<double> adm_start_secs;
    std::optional<double> damf_offset_secs;
    bool operator==(const EntryPairing&) const = default;
};

// The sibling names a `.atmos` text points at, before and after renaming; file names only.
struct PointerRename {
    std::string old_metadata;
    std::string new_metadata;
    std::string old_audio;
    std::string new_audio;
    bool operator==(const PointerRename&) const = default;
};

struct PlanEntry {
    std::filesystem::path source;  // as found; for the master the request's path exactly
    std::filesystem::path dest;    // relative to the output folder, beginning with the root
    std::uint64_t bytes = 0;       // at planning time; 0 when unreadable
    EntryRole role = EntryRole::Admbwf;
    std::optional<EntryPairing> pairing;          // DAMF entries only
    std::optional<PointerRename> pointer_rename;  // the `.atmos` entry of a DAMF set only
    bool operator==(const PlanEntry&) const = default;
};

// ---- QC reading and evidence -------------------------------------------------------------
enum class PlanWarningKind : std::uint8_t { Expected = 0, Defect = 1, Rule = 2 };

struct PlanWarning {
    PlanWarningKind kind = PlanWarningKind::Rule;
    std::string qc_item_name;  // the row's name, or "DAMF package"
    std::string_view interpretation;
    bool operator==(const PlanWarning&) const = default;
};

struct EntryWarnItem {
    std::string name;
    std::string interpretation;
    bool operator==(const EntryWarnItem&) const = default;
};

struct EntryQc {
    std::string spec_id;
    std::string overall;  // "Pass", "Warn" or "Fail"
    std::vector<std::string> fail_items;
    std::vector<EntryWarnItem> warn_items;
    bool operator==(const EntryQc&) const = default;
};

struct EntryStereo {
    double offset_ms = 0.0;
    double peak_correlation = 0.0;
    std::string ref_path;
    bool operator==(const EntryStereo&) const = default;
};

// "ready", "dry_run_only", "blocked".
enum class ShipReadiness : std::uint8_t { Ready = 0, DryRunOnly = 1, Blocked = 2 };
std::string_view readiness_text(ShipReadiness r);

// ---- block reasons -----------------------------------------------------------------------
// Fixed "why" texts.
inline constexpr std::string_view kWhyNoAnalysis = "no analysis for this source";
inline constexpr std::string_view kWhyOverallSkip = "overall Skip (no --spec or analyse failed)";
inline constexpr std::string_view kWhyWarnAsDefect = "warn-interpreted-as-defect";
inline constexpr std::string_view kWhyAdmStartUnreadable = "adm audioProgramme start unreadable";
inline constexpr std::string_view kWhyDamfUnreadable = "damf file unreadable";
inline constexpr std::string_view kWhyDamfNoOffset = "damf file missing offset:";
// Followed by the path of the sibling that a matched `.atmos` master points at and that is
// not there: without it the delivered set would fail its own verification.
inline constexpr std::string_view kWhyDamfSiblingMissing = "damf sibling missing: ";

namespace block {
struct NoQcEvidence {
    std::string_view why;
    bool operator==(const NoQcEvidence&) const = default;
};
struct NoStereoEvidence {
    bool operator==(const NoStereoEvidence&) const = default;
};
struct QcFail {
    std::vector<std::string> fail_items;
    bool operator==(const QcFail&) const = default;
};
struct StereoOutOfTolerance {
    double offset_ms = 0.0;
    double peak_correlation = 0.0;
    bool operator==(const StereoOutOfTolerance&) const = default;
};
struct DamfMismatch {
    double adm_start_secs = 0.0;
    double damf_offset_secs = 0.0;
    bool operator==(const DamfMismatch&) const = default;
};
struct DamfUnreadable {
    std::string why;
    bool operator==(const DamfUnreadable&) const = default;
};
struct DamfMissing {
    bool operator==(const DamfMissing&) const = default;
};
struct DamfAmbiguous {
    std::uint64_t count = 0;
    bool operator==(const DamfAmbiguous&) const = default;
};
struct SourceChanged {
    bool operator==(const SourceChanged&) const = default;
};
struct SourceMissing {
    std::filesystem::path path;  // the source that is not where it was
    bool operator==(const SourceMissing&) const = default;
};
struct MissingRequiredField {
    NamingField field = NamingField::Artist;
    bool operator==(const MissingRequiredField&) const = default;
};
struct NamingViolation {
    std::string name;
    std::string_view rule;
    bool operator==(const NamingViolation&) const = default;
};
}  // namespace block

using BlockReason =
    std::variant<block::NoQcEvidence, block::NoStereoEvidence, block::QcFail, block::StereoOutOfTolerance,
                 block::DamfMismatch, block::DamfUnreadable, block::DamfMissing, block::DamfAmbiguous,
                 block::SourceChanged, block::SourceMissing, block::MissingRequiredField, block::NamingViolation>;

// The code the front end branches on, e.g. "qc_fail".
std::string_view block_reason_kind(const BlockReason& r);
// The display text, e.g. "QC Fail: True peak, Integrated loudness".
std::string block_reason_text(const BlockReason& r);
// The context object (keys in ascending order, non-finite numbers null) or null.
nlohmann::json block_reason_context(const BlockReason& r);

struct ProfileBlock {
    BlockReason reason;
    ProfileId profile = ProfileId::SonyMusicAtmos;
    bool operator==(const ProfileBlock&) const = default;
};

// "{reason text} under profile {id}".
std::string profile_block_text(const ProfileBlock& b);
std::vector<std::string> profile_block_texts(std::span<const ProfileBlock> blocks);

// ---- the plan ------------------------------------------------------------------------------
// Size and last-write time (whole seconds since 1970, 0 before it) of the master when it
// was planned; both 0 when its metadata could not be read.
struct MasterFingerprint {
    std::uint64_t bytes = 0;
    std::uint64_t mtime_secs = 0;
    bool operator==(const MasterFingerprint&) const = default;
};

// The size and last-write time of a file (links followed); none when unreadable.
std::optional<MasterFingerprint> read_fingerprint(const std::filesystem::path& p);

struct DeliveryPlan {
    ProfileId profile = ProfileId::SonyMusicAtmos;
    MasterFingerprint fingerprint;
    std::filesystem::path root;      // relative; empty in an early plan
    std::vector<PlanEntry> entries;  // the master first, then the DAMF entries
    std::vector<ProfileBlock> blocked;
    std::vector<PlanWarning> warnings;              // QC rows first, then DAMF pairing
    std::vector<NormalisedValue> fields_snapshot;  // artist, product title, track title
    bool no_stereo_evidence_ack = false;
    std::optional<EntryQc> qc;
    std::optional<EntryStereo> stereo;
    ShipReadiness readiness = ShipReadiness::Blocked;
    bool operator==(const DeliveryPlan&) const = default;
};

bool plan_is_resumable(const DeliveryPlan& plan);
bool plan_blocked_only_by_qc_fail(const DeliveryPlan& plan);

// ---- rows of a plan answer ---------------------------------------------------------------
struct PlannedCopy {
    std::string_view role;
    std::string source;  // path text, non-UTF-8 parts as U+FFFD
    std::string dest;
    std::uint64_t bytes = 0;
    bool operator==(const PlannedCopy&) const = default;
};
struct ShipAdvisory {
    std::string_view kind;
    nlohmann::json context;
    std::string display;
};
struct QcInterpretation {
    std::string_view kind;  // "expected_by_profile", "defect" or "rule"
    std::string qc_item_name;
    std::string interpretation;
    std::string display;
    bool operator==(const QcInterpretation&) const = default;
};

PlannedCopy planned_copy_from_entry(const PlanEntry& e);
ShipAdvisory ship_advisory_from_block(const ProfileBlock& b);
QcInterpretation qc_interpretation_row(const PlanWarning& w);

// ---- small helpers shared by the planner and the executor ---------------------------------
// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// Names of the Fail rows, in row order.
std::vector<std::string> fail_item_names(std::span<const CheckItem> rows);
// One item per Warn row, read by the profile's first policy naming it ("raw" without one).
std::vector<EntryWarnItem> warn_items_for_profile(std::span<const CheckItem> rows, const DeliveryProfile& profile);
// The profile's required fields that the request lacks, in catalogue order.
std::vector<NamingField> missing_required_fields(std::span<const NamingField> required, const PlanRequest& req);
// The output folder joined with "<root stem>__ship".
std::filesystem::path sidecar_dir_for(const std::filesystem::path& out_dir, const std::filesystem::path& root);
// The output folder joined with each entry's destination, in plan order.
std::vector<std::filesystem::path> planned_destinations(std::span<const PlanEntry> entries,
                                                        const std::filesystem::path& out_dir);
// The entries' sources, in plan order.
std::vector<std::filesystem::path> planned_sources(std::span<const PlanEntry> entries);

}  // namespace tavik::ship
