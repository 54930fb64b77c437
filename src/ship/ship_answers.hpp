#pragma once
// The answers of the packaging commands and their compact JSON: the plan preview, the
// execute result (also in its resumable-failure form), the verification report, the
// profile list and a normalised naming field.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "ship/ship_outputs.hpp"
#include "ship/ship_request.hpp"
#include "ship/ship_verify.hpp"

namespace tavik::ship {

inline constexpr std::string_view kStereoRehint = "re-run QC with the stereo reference to populate sync evidence";

struct ShipPlan {
    std::string profile;
    std::string root;
    std::vector<PlannedCopy> entries;
    std::vector<ShipAdvisory> blocked;
    std::vector<QcInterpretation> warnings;
    std::vector<NormalisedValue> fields_snapshot;
    ShipReadiness output = ShipReadiness::Blocked;
    std::optional<nlohmann::json> qc;      // keys in ascending order
    std::optional<nlohmann::json> stereo;
    std::optional<std::string> stereo_rehint;  // the key is left out when absent
    bool overridable_by_allow_fail = false;
    bool resumable = false;
};

// Plans on the given copy of the cached analysis, with the user's acknowledgement of missing
// stereo evidence when given (so the preview matches what ship_execute will plan), and
// assembles the preview.
ShipPlan build_ship_plan(const ShipArgs& args, const NormalisedShipFields& fields, const FileAnalysis& analysis,
                         bool no_stereo_evidence_ack = false);
void write_ship_plan(json::Writer& w, const ShipPlan& p);

nlohmann::json entry_qc_value(const EntryQc& qc);
nlohmann::json entry_stereo_value(const EntryStereo& stereo);

struct ShipExecuteResult {
    std::string manifest_path;
    std::string sha256sums_path;
    std::string delivery_note_path;
    ShipReadiness status = ShipReadiness::Blocked;
    std::string manifest_status;
    OverridesRecord overrides;
    bool wrote = false;
    bool resumable = false;
    // Why the delivery ended incomplete, or was completed by another run: the error's own
    // text, naming the path and the step; what a dry run left as it was, or whose complete
    // delivery a run replaced (null when it ended as asked and replaced nothing).
    std::optional<std::string> reason = std::nullopt;
    // The record's name_road: present only where the files took their names by a claim and a
    // plain rename (a volume without no-replace renames or links).
    std::optional<std::string> name_road = std::nullopt;
    // The reason's kind, the word a page words it by (ship_error_kind's, or a note's kind:
    // "dry_run_kept_record", "replaced_delivery", "completed_by_another_run"); null with no reason.
    std::optional<std::string> reason_kind = std::nullopt;
    // The file or folder the reason is about (ship_error_subject), as the reason shows it;
    // written only where there is one.
    std::optional<std::string> reason_path = std::nullopt;
    // For a folder that moved while the delivery was written: whether it was the output folder
    // (and the files and the record went with it) or the delivery's own folder in it (the record
    // stayed); written only then.
    std::optional<bool> output_folder_moved = std::nullopt;
};

ShipExecuteResult execute_result_from(const ExecuteOutcome& outcome, bool write);
// A write that stopped on a changed or missing source, a moved destination folder or a
// file-system failure: incomplete, with the error's text; resumable only where a resume of the
// same plan can get further (a read or write that failed, not for want of room, a writable
// volume or permission).
ShipExecuteResult incomplete_result(const ShipError& e);
void write_ship_execute_result(json::Writer& w, const ShipExecuteResult& r);

struct ShipVerifyReport {
    std::vector<std::string> added;
    std::vector<std::string> missing;
    std::vector<HashMismatchRow> changed;
    std::uint64_t matched = 0;
    bool ok = false;
    std::string display;
    // The links standing for a delivered file or folder (VerifyOutcome::links); the key is
    // left out when there are none.
    std::vector<std::string> links = {};
    // The destinations recorded outside the delivery (VerifyOutcome::outside); the key is left
    // out when there are none.
    std::vector<std::string> outside = {};
    // "this delivery was moved or copied from {}", the delivery root as recorded, when the
    // delivery verified lies elsewhere, and "{} was recorded outside this delivery's folder and
    // was not read" for each destination recorded outside it, joined by "; "; the key is left
    // out when there is neither.
    std::optional<std::string> note = std::nullopt;
    // The delivery root as recorded, when the delivery verified lies elsewhere: the page words
    // the move by it in its own language.
    std::optional<std::string> moved_from = std::nullopt;
};

ShipVerifyReport ship_verify_report(const VerifyOutcome& o);
void write_ship_verify_report(json::Writer& w, const ShipVerifyReport& r);

struct ShipProfileInfo {
    std::string_view id;
    std::string_view display_name;
    std::string_view qc_spec_id;
    std::vector<std::string> required_fields;
    bool stereo_evidence_required = false;
};

std::vector<ShipProfileInfo> ship_profile_infos();
void write_ship_profile_infos(json::Writer& w, const std::vector<ShipProfileInfo>& rows);

void write_normalised_value(json::Writer& w, const NormalisedValue& v);

}  // namespace tavik::ship
