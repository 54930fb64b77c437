#pragma once
// Linked look-ahead peak limiter for the 12-channel render on the 5.1 bases. One
// gain, shared by all channels, keeps samples at or below a ceiling just under full
// scale; it is decided once per 32-frame chunk from the chunk, the 32 frames after it
// and the three chunks before it, and moves along a raised-cosine ramp. An optional
// floor-object controller tracks a gain per channel that also pulls sustained
// channel levels above 1.2 down; once active it decides the shared gain.
#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tavik {

inline constexpr std::size_t kLimiterChannels = 12;
// 1 - 2^-23: the ceiling sits one float step below full scale.
inline constexpr double kLimiterCeiling = 0.9999998807907104;

using LimiterFrame = std::array<float, kLimiterChannels>;
using LimiterChannelPeaks = std::array<double, kLimiterChannels>;

struct MeasurementLimiter {
    std::deque<LimiterFrame> pending;       // the look-ahead: taken in, not yet released
    std::deque<double> peak_history;        // overall input peak of the last 3 chunks
    std::optional<std::deque<LimiterChannelPeaks>> channel_history;  // last 8; floor controller only
    LimiterChannelPeaks channel_gain{};
    LimiterChannelPeaks floor_gain{};
    double rate_factor = 1.0;
    double gain = 1.0;
    std::array<double, 32> ramp{};
    double release_frames = 240.0;
    bool floor_active = false;
};

// A limiter at 48 kHz timing, or 96 kHz timing when `rate_96k`. `floor_controller`
// gives it the floor-object controller; `floor_active` switches that on from the
// start (only meaningful together with it).
MeasurementLimiter new_measurement_limiter(bool rate_96k, bool floor_controller, bool floor_active = false);

// Release `count` frames (1 to 32, at most as many as are pending) from the front of
// the look-ahead, appending 12 x count limited samples to `out`.
void run_measurement_limiter(MeasurementLimiter& limiter, std::size_t count, std::vector<float>& out);

// Take an interleaved slice of 12-channel frames (a trailing partial frame is
// ignored) and release 32 frames at a time while more than 63 are pending.
std::vector<float> limit_block(MeasurementLimiter& limiter, std::span<const float> samples);

// Release everything still pending, 32 frames at a time and the rest last.
std::vector<float> drain_limiter(MeasurementLimiter& limiter);

}  // namespace tavik
