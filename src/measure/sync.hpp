#pragma once
// Alignment of an ADM master against its stereo reference: both are reduced to RMS
// envelopes of their channel sums on one 5 ms time grid, and the lag with the highest
// normalised correlation within ±5 s gives the offset.
//
//   measure_master (measure/master_pass.hpp)   a master against its reference
//   open_sync_reference(info, ref_path)         the checks before the master is rendered
//   feed_rendered_sum(envelope, rendered)       the master's envelope, block by block
//   finish_sync(info, ref, envelope)            the reference's envelope and the lag search
//   align_envelopes(master, reference)          the lag search alone
//
// No result (not an error) when the envelopes are silent, not finite or correlate
// below 0.5.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "measure/render.hpp"
#include "readers/adm.hpp"
#include "readers/wav.hpp"

namespace tavik {

struct SyncResult {
    double offset_ms = 0.0;          // master behind reference, a multiple of 5; positive = master later
    double peak_correlation = 0.0;   // at that lag, at least 0.5
    double duration_delta_ms = 0.0;  // master duration minus reference duration
    std::string ref_path;            // the reference path as given

    bool operator==(const SyncResult&) const = default;
};

// JSON form: offset_ms, peak_correlation, duration_delta_ms, ref_path.
void serialize_sync_result(json::Writer& w, const SyncResult& r);
void serialize_field_opt_sync_result(json::ObjectWriter& o, std::string_view key, const std::optional<SyncResult>& v);

// What became of the alignment against a stereo reference: none was given, no correlation
// above the floor, failed (a warning), or measured.
struct SyncNotRequested {
    bool operator==(const SyncNotRequested&) const = default;
};
struct SyncNoResult {
    bool operator==(const SyncNoResult&) const = default;
};
struct SyncFailed {
    std::string error;  // the failure's whole chain of causes
    // The reference itself could not be opened or read (missing, not a regular file, a
    // read that failed): not a comparison that could not be made, but a file the user
    // named that is not there to compare with.
    bool reference_unreadable = false;
    bool operator==(const SyncFailed&) const = default;
};

// The step of every failure to open or read the stereo reference's bytes.
inline constexpr std::string_view kReferenceUnreadable = "the stereo reference cannot be read";
using SyncOutcome = std::variant<SyncNotRequested, SyncNoResult, SyncFailed, SyncResult>;

// The outcome of an alignment's answer: its result, NoResult for none, or Failed.
SyncOutcome sync_outcome(Result<std::optional<SyncResult>> aligned);
// The measured result of an outcome; null when there is none.
inline const SyncResult* measured_sync(const SyncOutcome& o) { return std::get_if<SyncResult>(&o); }

// Envelope values per second and the lag range searched (±5 s).
inline constexpr std::uint32_t kSyncWindowsPerSecond = 200;
inline constexpr int kSyncMaxLag = 1000;

// The frame at which the k-th 5 ms window (k from 1) ends: (k·rate + 100) / 200 in
// integer arithmetic, so that every rate shares the same time grid (at 44.1 kHz windows
// of 221 and 220 frames alternate; at 48 and 96 kHz every window is 240 or 480 frames).
std::uint64_t sync_window_end(std::uint64_t k, std::uint32_t rate);

// The 5 ms RMS envelope accumulator. `hop` is the length of the window being filled;
// a window that would hold no frame (rates below 200 Hz) repeats the value before it,
// so that the k-th value always stands for the k-th 5 ms of the programme.
struct RmsEnvelope {
    std::vector<double> values;  // one per window
    std::uint64_t hop = 0;       // frames of the current window
    std::uint64_t count = 0;     // frames in the current window so far
    double sum_squares = 0.0;
    std::uint32_t rate = 0;

    void feed(double s);
    // Closes a partly filled last window.
    void flush();
};
// An empty envelope on the 5 ms grid of `rate` (at least 100 Hz).
RmsEnvelope make_rms_envelope(std::uint32_t rate);

// The best lag between two envelopes: positive when master[k + lag] lines up with
// reference[k]. Both are normalised over their whole length (mean removed, unit RMS);
// each lag's sum over the overlap is divided by the geometric mean of the whole
// energies. Ties keep the more negative lag. No result when either envelope is empty,
// all zero, not finite or flat, or when the best correlation is below 0.5.
struct EnvelopeAlignment {
    int lag = 0;
    double correlation = 0.0;
};
std::optional<EnvelopeAlignment> align_envelopes(std::vector<double> master, std::vector<double> reference);

// The sum of each rendered frame's twelve outputs, added in double precision in output
// order, fed to the envelope.
void feed_rendered_sum(RmsEnvelope& envelope, std::span<const float> rendered);

// The alignment in its three steps, for passes that render the master for several
// measurements at once: the checks made before the master is rendered (the reference's
// open_wav error, its channel count, the master's rate), then, with the master's
// envelope, the reference's envelope and the lag search, read through the reference's
// handle opened for the checks.
struct SyncReference {
    std::filesystem::path path;
    WavInfo info;
    ReadFile file;
};
// A reference that cannot be opened, and one whose header or samples the medium fails to
// give, fail under the step kReferenceUnreadable with the code ErrorCode::Unreadable; every
// other refusal (not a WAV file, its channels or coding) is a reference that cannot be compared.
Result<SyncReference> open_sync_reference(const WavInfo& info, const std::filesystem::path& ref_path);
Result<std::optional<SyncResult>> finish_sync(const WavInfo& info, SyncReference ref, RmsEnvelope master);

}  // namespace tavik
