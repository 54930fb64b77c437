#pragma once
// The per-file check: one analysed deliverable against one delivery target, as named rows
// with Pass, Warn, Fail or Skip.
//
//   SpecReport r = check_spec(spec, probe, loudness, AuthenticityNotRequested{}, lfe, levels,
//                             check_file_name(probe.path), atmos_sibling_state(probe.path),
//                             SyncNotRequested{});
//
// IAMF targets judge IAMF files only, and every other target ADM masters only; a file of
// the other family gets the single "Deliverable format" row. On the ADM path the rows come
// in a fixed order (format and layout, LFE band, objects and channels, size, silence and
// height, loudness and sync, naming and package, film pass, distributor format row).
// The check never fails and reads no samples; its only file access is the programme-start
// timecode reader, which tests replace through the last argument.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "measure/authenticity.hpp"
#include "measure/channel_stats.hpp"
#include "measure/lfe.hpp"
#include "measure/silent_objects.hpp"
#include "measure/loudness.hpp"
#include "measure/sync.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"
#include "readers/probe.hpp"
#include "readers/timecode.hpp"

namespace tavik {

// Whether the master's folder holds a `.atmos` entry: no (0), yes (1), or the folder has
// no parent or cannot be listed (2). See atmos_sibling_state (qc/batch.hpp).
enum class AtmosSiblingState : std::uint8_t { No = 0, Yes = 1, Unreadable = 2 };

// What became of the up-mix (authenticity) analysis.
struct AuthenticityNotRequested {
    bool operator==(const AuthenticityNotRequested&) const = default;
};
struct AuthenticityFailed {
    std::string error;
    bool operator==(const AuthenticityFailed&) const = default;
};
struct AuthenticityNotMeasured {
    bool operator==(const AuthenticityNotMeasured&) const = default;
};
using AuthenticityOutcome =
        std::variant<AuthenticityNotRequested, AuthenticityFailed, AuthenticityNotMeasured, AuthenticityResult>;

// The stereo-reference comparison: no reference given (0), no correlation above the floor
// (1), the comparison failed with an error reported as a warning (2), or measured (3).
struct SyncNotRequested {
    bool operator==(const SyncNotRequested&) const = default;
};
struct SyncNoResult {
    bool operator==(const SyncNoResult&) const = default;
};
struct SyncFailed {
    bool operator==(const SyncFailed&) const = default;
};
using SyncOutcome = std::variant<SyncNotRequested, SyncNoResult, SyncFailed, SyncResult>;
// The same four states under the name the check rows use for them.
using StereoSyncState = SyncOutcome;

// Reads the frame rate and programme start of a master; the real one is
// programme_start_timecode (readers/timecode.hpp).
using TimecodeReader = std::function<ProgrammeTimecode(const std::string& path)>;

// The check of one file against one target. `file_name` is the last component of the
// file's path when it is valid UTF-8 (check_file_name). Never fails.
SpecReport check_spec(const DeliverySpec& spec, const FileProbe& probe, const std::optional<LoudnessResult>& loudness,
                      const AuthenticityOutcome& authenticity, const std::optional<LfeBandStats>& lfe,
                      const std::optional<ChannelLevels>& levels, const std::optional<std::string>& file_name,
                      AtmosSiblingState atmos_sibling, const SyncOutcome& sync);

// The same with the timecode reader given; the timecode rows call it with the probe's path.
SpecReport check_spec(const DeliverySpec& spec, const FileProbe& probe, const std::optional<LoudnessResult>& loudness,
                      const AuthenticityOutcome& authenticity, const std::optional<LfeBandStats>& lfe,
                      const std::optional<ChannelLevels>& levels, const std::optional<std::string>& file_name,
                      AtmosSiblingState atmos_sibling, const SyncOutcome& sync, const TimecodeReader& read_timecode);

// The last component of a path as text; none when there is none or it is not valid UTF-8.
std::optional<std::string> check_file_name(std::string_view path);

// ---- Silent objects and the file-size advice ------------------------------------------

// "The Orchard (Sony's distributor) rejects an ADM BWF of {} GB or more, whatever its length".
std::string orchard_size_note(std::uint64_t cap_bytes);

// The "File size" note once the strip planner has said how many flagged objects it can
// remove and how many stay; none when the target caps no file size.
std::optional<std::string> file_size_advisory(const DeliverySpec& spec, const FileProbe& probe,
                                              std::uint64_t removable, std::uint64_t kept);

}  // namespace tavik
