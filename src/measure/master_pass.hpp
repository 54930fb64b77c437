#pragma once
// Every measurement of one master from one read of its samples. The check of a file asks
// for channel levels, the LFE band, loudness, the up-mix test and (with a stereo
// reference) the alignment; each of them would stream the data chunk on its own. Here
// each block is read and decoded once and handed to every measurement that needs it,
// each a stage of its own on the threads of the master's budget and always in file order,
// so every figure is the one the measurement gives when it is asked for alone, errors
// included.
//
//   MasterPassRequest req{.channel_levels = true, .lfe_channel = 3, .loudness = true};
//   auto m = open_master(path, {.budget = WorkBudget::whole_process()});
//   MasterPassResult r = measure_master(*m, req);
//
// The 7.1.4 render is made once for the loudness, the up-mix test and the alignment. A
// master that may be measured on a 5.1 basis is rendered to 5.1 as well, and the 7.1.4
// loudness is measured beside it, so that a 5.1 attempt that fails (even at its last
// block) needs no second read. Only a 96 kHz master whose 5.1 attempt fails is read a
// second time, since its source peaks are read at another declared rate on 7.1.4.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/parallel.hpp"
#include "measure/abs_sample.hpp"
#include "measure/authenticity.hpp"
#include "measure/channel_stats.hpp"
#include "measure/lfe.hpp"
#include "measure/loudness.hpp"
#include "measure/sync.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"

namespace tavik {

// A data chunk of at most this many bytes is measured on the caller's thread alone; a
// larger one on the threads of the master's budget.
inline constexpr std::uint64_t kSmallPassBytes = std::uint64_t{16} << 20;

// The error of an analysis that its caller stopped: of the code Cancelled, by which every
// caller and the page tell a stop from a failure; its text is for a person.
inline constexpr std::string_view kCheckCancelled = "check cancelled";
inline Error check_cancelled() { return Error(std::string(kCheckCancelled), ErrorCode::Cancelled); }

// How a caller follows a pass and stops it. Both are called on the thread that hands out
// the blocks, once for each block (a few MB), never for each sample; an empty one costs
// nothing. They must be quick: the pass waits for them.
struct PassWatch {
    // Bytes of the data chunk handed out to be read so far, and the chunk's size.
    std::function<void(std::uint64_t done_bytes, std::uint64_t total_bytes)> progress = {};
    // True stops the pass before its next block: it measures nothing more and says so.
    std::function<bool()> cancelled = {};
};

struct MasterPassRequest {
    bool channel_levels = false;
    std::optional<std::uint64_t> lfe_channel = std::nullopt;  // the LFE's channel index
    bool loudness = false;
    bool authenticity = false;
    std::optional<float> object_static_ratio = std::nullopt;  // for the up-mix test
    std::optional<std::filesystem::path> stereo_reference = std::nullopt;
    // Tracks (1-based) whose exact sample peak is wanted: the silent-object strip's advice
    // plans with them, read from the raw samples of this same pass.
    std::vector<std::uint32_t> exact_peak_tracks = {};
    // A data chunk of at most this many bytes is measured on the caller's thread alone.
    std::uint64_t one_thread_up_to = kSmallPassBytes;
    PassWatch watch = {};
};

// One entry per requested measurement; the up-mix test and the alignment as the outcomes
// the analysis keeps (NotRequested when not asked for).
//   channel_levels  every channel's levels (ChannelLevelsMeter's figures).
//   lfe             the LFE band of channel `lfe_channel` (infinite and NaN samples
//                   skipped); "LFE channel index {} out of range (file has {} channels)" and
//                   a rate too high for its spectrum are refused before anything is read.
//   loudness        on the basis the metadata allows: the source channels directly without
//                   ADM metadata (source-bed); the same figures with basis unavailable and
//                   the plan's error in basis_error when the metadata cannot be read;
//                   otherwise a render, on a 5.1 basis where the Dolby metadata allows one,
//                   else on 7.1.4. Errors: the meters' and the stream's.
//   authenticity    the 7.1.4 render with a plan; without one (or with ADM metadata that
//                   cannot be read, no failure here) the source channels of a 12- or
//                   10-channel master; NotMeasured for any other. Failed: the render's or
//                   the stream's message.
//   sync            Failed with "parse_render_plan: {}" or "no ADM render plan available"
//                   before the reference is opened, then the reference's and the alignment's errors.
struct MasterPassResult {
    std::optional<Result<ChannelLevels>> channel_levels;
    std::optional<Result<LfeBandStats>> lfe;
    std::optional<Result<LoudnessResult>> loudness;
    AuthenticityOutcome authenticity = AuthenticityNotRequested{};
    SyncOutcome sync = SyncNotRequested{};
    // Error: the strip's "unsupported PCM format for object removal (...)", or the read's.
    std::optional<Result<ExactPeaks>> exact_peaks;
    // The first read of the samples that failed (a failing medium, a file cut while it
    // was read), with the byte where it failed: every measurement above failed with it,
    // and none of them is a measurement that merely could not be made.
    std::optional<ReadFailure> read_failure;
    unsigned data_reads = 0;  // times the data chunk was streamed
    // The watch stopped the pass: nothing above is a measurement of the whole master.
    bool cancelled = false;
};

// How a pass runs, chosen before a sample is read from the master's header, what it
// measures and the cores of its budget, which are the threads it runs on. A choice only
// moves work between threads: every meter still sees every frame in file order, so the
// figures are the same for any schedule.
struct PassSchedule {
    bool small = false;            // every stage on the caller's thread, one slot
    std::size_t block_frames = 0;  // a block's frames, whole render sub-blocks
    std::size_t slots = 0;         // blocks in flight
    std::size_t decode_parts = 1;  // stages that each read, decode and render a share of a block
    // The source meters (the first set of peak meters, the levels, the LFE band) take each
    // stretch inside the one decoding stage while it is in cache, not on threads of their own.
    bool in_decode = false;
    bool levels_with_peaks = false;  // the levels ride with the first, split set of peak meters
    bool raw_in_slots = false;       // each block's bytes kept in its slot, not one read buffer
    // Threads that take the stages in turn while the caller's thread hands out the blocks
    // (at most one per stage); none: every stage on the caller's thread.
    std::size_t threads = 0;
    bool operator==(const PassSchedule&) const = default;
};

// What the schedule depends on of the meters chosen.
struct PassNeeds {
    bool exact_peaks = false;          // they read the raw bytes after the decoding
    bool levels = false;
    std::size_t first_peak_parts = 0;  // the parts of the first set of source peak meters (0: none)
};

// The schedule of a pass over a master with `info`'s header: on the caller's thread alone
// when its data has at most `one_thread_up_to` bytes.
PassSchedule choose_schedule(const WavInfo& info, std::uint64_t one_thread_up_to, PassNeeds needs, WorkBudget budget);

// The plans and the 5.1 planner take the opened master's metadata as read, and the pass
// streams the samples (a 96 kHz second read too) through the master's open file, never
// opening its path again. The pass renders with the plan the master
// holds, and lets go of the objects' blocks in it once the 5.1 plan is made from them. It
// shares its work out over the cores of the master's budget (Master::budget).
MasterPassResult measure_master(Master& master, const MasterPassRequest& request);

}  // namespace tavik
