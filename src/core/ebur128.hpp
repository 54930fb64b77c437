#pragma once
// A thin owner of one libebur128 meter: at most 64 channels, always with an explicit
// channel map (the library's default map counts only channels 0-5 and silently leaves
// every later channel out of the loudness sum), fed interleaved 32-bit float frames.
//
//   auto m = LoudnessMeter::create(12, 48000, kMeterIntegrated | kMeterRange, map);
//   m->add_frames(block);          // whole frames of `channels` samples
//   m->integrated();               // LUFS, -inf for silence
//
// Failures carry the library's short error name ("NoMem", "InvalidMode",
// "InvalidChannelIndex", "NoChange") as the error message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace tavik {

// ITU-R BS.2051 speaker positions as the meter knows them. The values are the library's
// own channel codes. M+060, M-060, M+090, M-090, M+110 and M-110 are weighted 1.41;
// Unused leaves the channel out of the loudness sum (peaks are still measured).
enum class MeterChannel : int {
    Unused = 0,
    Mp030 = 1,
    Mm030 = 2,
    Mp000 = 3,
    Mp110 = 4,
    Mm110 = 5,
    DualMono = 6,
    MpSC = 7,
    MmSC = 8,
    Mp060 = 9,
    Mm060 = 10,
    Mp090 = 11,
    Mm090 = 12,
    Mp135 = 13,
    Mm135 = 14,
    Mp180 = 15,
    Up000 = 16,
    Up030 = 17,
    Um030 = 18,
    Up045 = 19,
    Um045 = 20,
    Up090 = 21,
    Um090 = 22,
    Up110 = 23,
    Um110 = 24,
    Up135 = 25,
    Um135 = 26,
    Up180 = 27,
    Tp000 = 28,
    Bp000 = 29,
    Bp045 = 30,
    Bm045 = 31,
};

// Measurement sets (or them together). Each implies momentary loudness.
using MeterModes = int;
inline constexpr MeterModes kMeterMomentary = 1 << 0;
inline constexpr MeterModes kMeterShortTerm = (1 << 1) | kMeterMomentary;
inline constexpr MeterModes kMeterIntegrated = (1 << 2) | kMeterMomentary;
inline constexpr MeterModes kMeterRange = (1 << 3) | kMeterShortTerm;
inline constexpr MeterModes kMeterSamplePeak = (1 << 4) | kMeterMomentary;
inline constexpr MeterModes kMeterTruePeak = (1 << 5) | kMeterSamplePeak;

// The largest channel count one meter serves.
inline constexpr unsigned kMaxMeterChannels = 64;

// The short name of a library error code ("NoMem", "InvalidMode", ...).
std::string_view ebur128_error_name(int code);

class LoudnessMeter {
public:
    // Creates a meter and gives it `map` (one entry per channel; missing entries are
    // Unused, so a channel never falls back to the library's default). Fails with
    // "InvalidChannelIndex" for 0 or more than 64 channels or a map longer than the
    // channel count, "InvalidMode" for a rate the library refuses, "NoMem" when the
    // library cannot allocate.
    static Result<LoudnessMeter> create(unsigned channels, std::uint32_t rate, MeterModes modes,
                                        std::span<const MeterChannel> map);

    LoudnessMeter(LoudnessMeter&&) noexcept = default;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept = default;
    ~LoudnessMeter() = default;

    unsigned channels() const { return channels_; }
    std::uint32_t rate() const { return rate_; }
    MeterModes modes() const { return modes_; }
    bool measures(MeterModes m) const { return (modes_ & m) == m; }

    // Feeds the whole frames of an interleaved slice (a trailing partial frame is
    // ignored). An empty slice succeeds without calling the library.
    Status add_frames(std::span<const float> samples);

    // Integrated loudness in LUFS (-inf when nothing passed the gates).
    Result<double> integrated();
    // Loudness range in LU; NaN when no block passed the absolute gate (silence), for
    // which the library itself reports 0 LU, indistinguishable from a steady programme.
    Result<double> loudness_range();
    // Loudness in LUFS of the last 400 ms (momentary) and the last 3 s (short-term) fed,
    // -inf for silence; the short-term needs kMeterShortTerm.
    Result<double> momentary();
    Result<double> short_term();
    // Linear peaks of one channel since creation. true_peak() is the library's
    // oversampled reading; callers take the larger of both.
    Result<double> sample_peak(unsigned channel);
    Result<double> true_peak(unsigned channel);

private:
    struct Destroy {
        void operator()(void* st) const;
    };
    LoudnessMeter(void* st, unsigned channels, std::uint32_t rate, MeterModes modes)
        : st_(st), channels_(channels), rate_(rate), modes_(modes) {}

    std::unique_ptr<void, Destroy> st_;
    unsigned channels_ = 0;
    std::uint32_t rate_ = 0;
    MeterModes modes_ = 0;
};

}  // namespace tavik
