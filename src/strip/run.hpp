#pragma once
// A strip run: plan the source again, then write, verify and publish a new master without
// the removable silent object tracks, and answer with what was done. The source is opened
// once (open_strip_source) and that handle serves the plan, the copy and the verification.
//
//   run_strip_with_registry(source, output, reg)   plan + remove_object_tracks
//   remove_object_tracks(source, output, tracks)   the writer's entry
//   strip_plan_task / strip_silent_objects_task    the two commands' worker bodies
//
// The source master is never written, moved or locked, and no existing file is ever
// replaced: the new master is written to a partial file beside the output, verified, and
// moved onto the output name only while that name is free.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "strip/planner.hpp"
#include "strip/writer.hpp"

namespace tavik::strip {

struct StripResult {
    std::string input;
    std::string output;
    std::vector<std::uint32_t> removed_tracks;
    std::vector<std::string> removed_objects;
    std::uint16_t channels_before = 0;
    std::uint16_t channels_after = 0;
    std::uint64_t objects_before = 0;
    std::uint64_t objects_after = 0;
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    bool uids_renumbered = false;
    bool dbmd_rewritten = false;
    std::vector<std::string> copied_chunks;
    std::vector<std::string> dropped_chunks;
    std::vector<double> removed_peaks_dbfs;
    std::vector<std::uint32_t> kept_quiet_tracks;
    std::vector<KeptTrack> kept;
    bool verified_render_plan = false;
    bool verified_binaural = false;
    bool operator==(const StripResult&) const = default;
};

using RunResult = std::expected<StripResult, StripError>;

// Plan `source` afresh and, when tracks may go, remove them into `output`, registering the
// partial file in the scratch registry folder given (none: no registry). NothingToRemove
// "none of the {} flagged objects can be removed safely ({})" when flagged tracks all stay.
RunResult run_strip_with_registry(const std::filesystem::path& source, const std::filesystem::path& output,
                                  const std::optional<std::filesystem::path>& registry);

// Remove `removable` (any order, repeats count once) from the opened source into `output`.
// The result's `kept_quiet_tracks` and `kept` are left empty.
Result<StripResult> remove_object_tracks(const std::shared_ptr<const StripSource>& source,
                                         const std::filesystem::path& output, std::span<const std::uint32_t> removable,
                                         const std::optional<std::filesystem::path>& registry);
// The same from the source at `path`: the output is checked, the source found ("stat {}")
// and opened once.
Result<StripResult> remove_object_tracks(const std::filesystem::path& source, const std::filesystem::path& output,
                                         std::span<const std::uint32_t> removable,
                                         const std::optional<std::filesystem::path>& registry);

// The checks and edits of a run before anything is written: the writer's inputs (without
// the partial path) and the result's fields known so far. Only reads.
struct PreparedStrip {
    MasterInputs inputs;
    StripResult result;
};
Result<PreparedStrip> prepare_strip(const std::shared_ptr<const StripSource>& source,
                                    const std::filesystem::path& output, std::span<const std::uint32_t> removable);
// The same from the source at `path`, opened as remove_object_tracks opens it.
Result<PreparedStrip> prepare_strip(const std::filesystem::path& source, const std::filesystem::path& output,
                                    std::span<const std::uint32_t> removable);

// The commands' worker bodies: a plan (NothingToRemove as the empty plan) or the chain text;
// a result, or the chain text as one message with the error's code and errno.
std::expected<StripPlan, std::string> strip_plan_task(const std::string& path);
std::expected<StripResult, Error> strip_silent_objects_task(const std::string& path, const std::string& out);
// The same with the scratch registry folder given (none: no registry).
std::expected<StripResult, Error> strip_silent_objects_task(const std::string& path, const std::string& out,
                                                            const std::optional<std::filesystem::path>& registry);

void serialize_strip_result(json::Writer& w, const StripResult& r);
std::string strip_result_json(const StripResult& r);

}  // namespace tavik::strip
