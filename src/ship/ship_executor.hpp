#pragma once
// Carries out a delivery plan: every planned file is copied (or, for a DAMF `.atmos` text,
// rewritten to point at the renamed siblings) through a verified scratch file into the
// delivery tree, then manifest.json, SHA256SUMS and DELIVERY_NOTE.md are written into the
// sidecar folder. A run stops at the first error and undoes nothing. It never touches a
// file that the plan does not name, never writes through a link, and replaces a file at a
// destination only when this delivery wrote it or it already holds what would be
// delivered; before anything is written the run refuses, naming the first path in the way.
// The run opens (and claims) its output folder once and reaches everything in it through
// that folder's descriptor, whatever the length of its full name; its errors and answers
// name the files under the output folder's name as it was given.
//
//   execute_delivery(plan, out, options, cancel)   fresh run, dry run, or resume when asked
//   resume_delivery(plan, out, options, cancel)    keep what already matches, redo the rest
//   recheck_sources(plan)                          the sources still as planned
//   collect_foreign_files(folder, entries, out)    files in the way of a delivery
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/function_ref.hpp"
#include "ship/ship_delivery_path.hpp"
#include "ship/ship_errors.hpp"
#include "ship/ship_manifest.hpp"
#include "ship/ship_outputs.hpp"
#include "ship/ship_plan.hpp"

namespace tavik::ship {

ShipResult<ExecuteOutcome> execute_delivery(const DeliveryPlan& plan, const std::filesystem::path& out_dir,
                                            const ExecuteOptions& options, CancelCallback cancel);
// After a run that failed while another process wrote the same delivery to the end: that
// delivery, with a note saying so, when the manifest in its sidecar folder says Complete, was
// written by another run that found this run's record (`run_id`, the id the failed run's
// records carried) in its place, and is this plan's: the plan's destinations, and the digest
// of the plan's master as it reads now. It is looked for through the output folder under the
// name the run was given, where the other run wrote it.
std::optional<ExecuteOutcome> completed_by_another_run(const DeliveryPlan& plan, const std::filesystem::path& out_dir,
                                                       std::string_view run_id, CancelCallback cancel);
ShipResult<ExecuteOutcome> resume_delivery(const DeliveryPlan& plan, const std::filesystem::path& out_dir,
                                           const ExecuteOptions& options, CancelCallback cancel);

// NoEntries, or the first source that is gone (SourceMissing) or no longer has its planned
// size or modification time (SourceChanged).
ShipStatusResult recheck_sources(const DeliveryPlan& plan);

// The files under `folder` that are neither one of the three sidecar outputs (by name, at
// any depth) nor a planned destination (`out_dir` joined with an entry's destination, as the
// walk shows the files it finds); empty when there are none or the folder is absent.
ShipResult<std::vector<std::filesystem::path>> collect_foreign_files(const DeliveryPath& folder,
                                                                     std::span<const PlanEntry> entries,
                                                                     const std::filesystem::path& out_dir);
ShipStatusResult scan_destination_tree(const DeliveryPath& folder,
                                       std::span<const std::filesystem::path> expected,
                                       std::vector<std::filesystem::path>& foreign);

// The rewritten `.atmos` text of an entry that carries a pointer-rename record; nothing
// for every other entry.
ShipResult<std::optional<std::string>> ship_damf_entry(const PlanEntry& entry, CancelCallback cancel);

ManifestEntry manifest_entry_for(const DeliveryPlan& plan, const PlanEntry& entry, std::string digest,
                                 std::uint64_t bytes, const std::filesystem::path& out_dir);

// Whether a file name is one of "manifest.json", "SHA256SUMS", "DELIVERY_NOTE.md".
bool is_sidecar_output_name(const std::filesystem::path& p);

// At most `limit` bytes from the start of a file; on failure the step ("open_ro" when it
// could not be opened, "read" after) and the error with its errno.
struct PrefixReadError {
    std::string_view operation;
    Error error;
};
std::expected<std::string, PrefixReadError> read_file_prefix(const DeliveryPath& file, std::size_t limit);

}  // namespace tavik::ship
