#pragma once
// The strip planner: which flagged silent object tracks of an ADM master can be removed
// without changing what a renderer plays, and why every other flagged track stays.
//
//   plan_strip(master)                    layout and probe as opened, levels from one read
//   plan_strip_with(master, levels)       for callers that already hold the levels
//   serialize_strip_plan(w, plan)         {"removable":[...],"kept":[{...}]}
//
// Conservative by construction: a flagged track goes only when it is all zeros, or quiet
// enough that it and every other quiet track together stay at or below -100 dBFS in phase,
// and only when nothing in the ADM model ties it to material that stays. The planner only
// reads the source.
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
#include "core/json_writer.hpp"
#include "core/parallel.hpp"
#include "measure/abs_sample.hpp"
#include "measure/channel_stats.hpp"
#include "readers/probe.hpp"
#include "strip/layout.hpp"

namespace tavik::strip {

// The strip's silence limit: a removed track's peak with its ADM gain, and the in-phase
// sum of all removed tracks, stay at or below it.
inline constexpr double kStripLimitDbfs = -100.0;
inline constexpr double kStripLimitLinear = 1e-5;

enum class KeptKind : std::uint8_t { linked, spanning, complex, level, diffuse, sum };

struct KeptTrack {
    std::uint32_t track = 0;
    KeptKind kind = KeptKind::linked;
    std::string reason;
    std::optional<double> peak_dbfs;   // the exact sample peak; none for spanning, sum and all-zero tracks
    std::optional<double> worst_dbfs;  // level and diffuse: peak plus gain; sum: the in-phase sum
    bool operator==(const KeptTrack&) const = default;
};

struct StripPlan {
    std::vector<std::uint32_t> removable;  // ascending, each once
    std::vector<KeptTrack> kept;           // ascending by track
    bool operator==(const StripPlan&) const = default;
};

// The outcome that nothing may be removed from a file: told apart from every other error
// by its type, never by its text.
struct NothingToRemove {
    std::string message;
    bool operator==(const NothingToRemove&) const = default;
};

// A failure of planning (or of a strip run): an ordinary error, or NothingToRemove.
struct StripError {
    std::variant<Error, NothingToRemove> value;

    StripError(Error e) : value(std::move(e)) {}               // NOLINT: errors convert implicitly
    StripError(NothingToRemove n) : value(std::move(n)) {}     // NOLINT
    bool is_nothing_to_remove() const { return std::holds_alternative<NothingToRemove>(value); }
    // The chain text: the message, then ": " and each cause, outermost first.
    std::string full() const;
    bool operator==(const StripError&) const = default;
};

using PlanResult = std::expected<StripPlan, StripError>;

// Plan an opened master: its layout (`riff_layout_of`), then the levels of every channel
// and the exact peaks of its object tracks from one stream of the samples through its
// handle, then the planner as `choose_removable_objects` runs it; the first error is
// returned unchanged. The stream's work is shared out over the master's budget.
PlanResult plan_strip(const Master& master);
// The same for the master at `path`, opened once (open_master with HeaderErrors::bare) with
// `budget`.
PlanResult plan_strip(const std::filesystem::path& path, WorkBudget budget = {});

// The same with the levels the caller holds, on its layout, probe and ADM payloads as
// read. `known`: the exact peaks the caller's own read of the samples gathered (the
// check's one pass); the samples are scanned only for a flagged track it lacks.
PlanResult plan_strip_with(const Master& master, const ChannelLevels& levels, const ExactPeaks* known = nullptr);

// The planner on the master at `path` (opened once, for its ADM model and, when a flagged
// track's peak is not `known`, its samples). Fails with "{} object channel(s) could not be evaluated; refusing to remove
// objects" when an object track has no levels, with NothingToRemove "no silent objects to
// remove" when no object track is flagged, and with the errors of reading the ADM facts,
// the format ("unsupported PCM format for object removal (tag {:#06x}, {} bits)") and the
// samples. Flagged tracks of which none may go give a plan with an empty `removable`.
PlanResult choose_removable_objects(const std::filesystem::path& path, const RiffLayout& layout,
                                    const FileProbe& probe, const ChannelLevels& levels,
                                    const ExactPeaks* known = nullptr);

// The planner after the flagging step, for the given flagged track numbers (any order,
// repeats allowed, at least one).
PlanResult choose_among_flagged(const std::filesystem::path& path, const RiffLayout& layout,
                                std::vector<std::uint32_t> flagged, const ExactPeaks* known = nullptr);

// The object tracks of the probe within its channels, ascending, each once: those a plan
// may remove, whose exact peaks a read of the samples gathers for it.
std::vector<std::uint32_t> object_track_numbers(const FileProbe& probe);

// "track {}: {}" (track number, reason) per kept entry, in list order.
std::vector<std::string> format_kept_reason(std::span<const KeptTrack> kept);

// JSON forms: compact, keys in declaration order, every key written, non-finite as null.
std::string_view kept_kind_word(KeptKind kind);
void serialize_kept_kind(json::Writer& w, KeptKind kind);
void serialize_kept_track(json::Writer& w, const KeptTrack& kept);
void serialize_strip_plan(json::Writer& w, const StripPlan& plan);
void serialize_field_kept_kind(json::ObjectWriter& o, std::string_view key, KeptKind kind);
void serialize_field_vec_kept_track(json::ObjectWriter& o, std::string_view key, std::span<const KeptTrack> kept);

}  // namespace tavik::strip
