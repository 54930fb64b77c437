#pragma once
// What the per-file check judges: the probe of the file and every measured fact beside
// it, in one record. The analysis stores the up-mix and stereo-reference outcomes in the
// same variants, so the check, the analysis and its JSON never disagree about them.
//
//   CheckInput in{.probe = probe, .loudness = loudness, .levels = levels};
//   SpecReport r = check_spec(spec, in);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "measure/authenticity.hpp"
#include "measure/channel_stats.hpp"
#include "measure/lfe.hpp"
#include "measure/loudness.hpp"
#include "measure/sync.hpp"
#include "readers/probe.hpp"
#include "readers/timecode.hpp"

namespace tavik {

// Whether the master's folder holds a `.atmos` entry: no (0), yes (1), or the folder has
// no parent or cannot be listed (2). See atmos_sibling_state (qc/batch.hpp).
enum class AtmosSiblingState : std::uint8_t { No = 0, Yes = 1, Unreadable = 2 };

// The up-mix and alignment outcomes are the measurements' own (measure/authenticity.hpp,
// measure/sync.hpp).

// The outcome's JSON word: "not_requested", "failed", "not_measured", "measured".
std::string_view authenticity_status_word(const AuthenticityOutcome& outcome);

// The stereo-reference outcome under the name the check rows use for it.
using StereoSyncState = SyncOutcome;

// Everything the check of one file reads. Only the probe is required; a measurement left
// out is one that was not made.
struct CheckInput {
    const FileProbe& probe;
    std::optional<LoudnessResult> loudness = std::nullopt;
    AuthenticityOutcome authenticity = AuthenticityNotRequested{};
    std::optional<LfeBandStats> lfe = std::nullopt;
    std::optional<ChannelLevels> levels = std::nullopt;
    // The last component of the file's path when it is valid UTF-8 (check_file_name).
    std::optional<std::string> file_name = std::nullopt;
    AtmosSiblingState atmos_sibling = AtmosSiblingState::No;
    SyncOutcome sync = SyncNotRequested{};
    // The programme start and frame rate as the master was read (Master::timecode); the
    // check reads no file for it.
    ProgrammeTimecode timecode = NotAdm{};
};

}  // namespace tavik
