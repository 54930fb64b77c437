#pragma once
// The three outputs of a delivery, written into the sidecar folder beside the delivery
// root: SHA256SUMS, DELIVERY_NOTE.md and, last, manifest.json. All three are staged as
// scratch files first and then moved into place in that order, so a manifest is never in
// place without the other two.
//
//   write_delivery_outputs(manifest, sidecar, cancel, replaceable, roads)   the run's result
//   delivery_note_text(manifest)                        the Markdown note
#include <filesystem>
#include <string>
#include <string_view>

#include "ship/ship_errors.hpp"
#include "ship/ship_manifest.hpp"
#include "ship/ship_paths.hpp"
#include "ship/ship_scratch.hpp"

namespace tavik::ship {

inline constexpr std::string_view kSha256SumsFileName = "SHA256SUMS";
inline constexpr std::string_view kDeliveryNoteFileName = "DELIVERY_NOTE.md";

struct ExecuteOutcome {
    Manifest manifest;
    std::filesystem::path manifest_path;
    std::filesystem::path sha256sums_path;
    std::filesystem::path delivery_note_path;
    // What the caller should know beyond the status: a dry run that left a delivery's record
    // as it was, a run that replaced the complete delivery of another master.
    std::optional<std::string> note = std::nullopt;
    // The note's kind, the word a page words it by: "dry_run_kept_record", "replaced_delivery".
    std::string_view note_kind = {};
};

// The sidecar folder is reached through its output folder (a path alone by its name); the
// outcome names the three files as the user knows them, and SHA256SUMS lists the delivered
// files relative to the sidecar folder under that name, as a recipient finds them.
// An output replaces a file of its name only where `replaceable` holds its path (as the
// outcome names it: the caller found that file to be this delivery's); elsewhere a file that
// appeared there meanwhile makes its rename fail. The roads the new names take are noted in
// `roads`, and the manifest written names the claimed one when any of the run's files took it.
// The folders it makes are added to `made` (when given) as they are made.
ShipResult<ExecuteOutcome> write_delivery_outputs(const Manifest& manifest, const DeliveryPath& sidecar,
                                                  CancelCallback cancel, const PathSet& replaceable,
                                                  NameRoads& roads, std::vector<MadeFolder>* made = nullptr);

std::string delivery_note_text(const Manifest& m);

// An optional number as the note writes it: "None" or "Some(12.5)" (shortest round-trip
// digits, ".0" on whole numbers, exponent form below 1e-4 and from 1e16).
std::string note_optional_number(const std::optional<double>& v);

}  // namespace tavik::ship
