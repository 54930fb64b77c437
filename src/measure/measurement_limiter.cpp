#include "measure/measurement_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavik {
namespace {

constexpr std::size_t kLimiterChunk = 32;
constexpr std::size_t kLookAhead = 64;     // the chunk and the 32 frames after it
constexpr std::size_t kPeakHistory = 3;
constexpr std::size_t kChannelHistory = 8;
constexpr double kFloorLevel = 1.2;        // sustained channel level the controller allows
constexpr double kFloorFallFrames = 1767.0783757052627;
constexpr double kFloorRiseFrames = 7680.0;
constexpr double kChannelRecoveryFrames = 240.0;

// The per-channel input peaks of the chunk about to be released and of the look-ahead
// (the chunk and the 32 frames after it), from one walk over the pending frames: both
// controllers and the release read them. A maximum is the same whatever the order it is
// taken in, so the gains are those of a scan per channel.
struct PendingPeaks {
    LimiterChannelPeaks own{};    // the first 32 frames, or all when fewer
    LimiterChannelPeaks ahead{};  // the first 64 frames, or all when fewer
};

PendingPeaks pending_peaks(const std::deque<LimiterFrame>& pending) {
    PendingPeaks p;
    const std::size_t ahead = std::min(pending.size(), kLookAhead);
    const std::size_t own = std::min(pending.size(), kLimiterChunk);
    auto frame = pending.begin();
    for (std::size_t i = 0; i < ahead; ++i, ++frame) {
        for (std::size_t k = 0; k < kLimiterChannels; ++k)
            p.ahead[k] = std::max(p.ahead[k], std::fabs(static_cast<double>((*frame)[k])));
        if (i + 1 == own) p.own = p.ahead;
    }
    return p;
}

// The floor-object controller: updates the per-channel gains and returns the
// smallest of them.
double floor_controller_gain(MeasurementLimiter& lim, const PendingPeaks& peaks) {
    const auto& history = *lim.channel_history;
    const double p = lim.rate_factor;
    const double q = std::exp2(-static_cast<double>(kLimiterChunk) / (kChannelRecoveryFrames * p));
    const double fall = std::exp2(-static_cast<double>(kLimiterChunk) / (kFloorFallFrames * p));
    const double rise = std::exp2(-static_cast<double>(kLimiterChunk) / (kFloorRiseFrames * p));
    const std::size_t recent_from = history.size() > kPeakHistory ? history.size() - kPeakHistory : 0;
    double f = 1.0;
    for (std::size_t k = 0; k < kLimiterChannels; ++k) {
        double r = peaks.ahead[k];
        for (std::size_t i = recent_from; i < history.size(); ++i) r = std::max(r, history[i][k]);
        double s = peaks.own[k];
        for (const auto& h : history) s = std::max(s, h[k]);
        const double target = s > kFloorLevel ? kFloorLevel / s : 1.0;
        double& fg = lim.floor_gain[k];
        fg = (fg - target) * (fg > target ? fall : rise) + target;
        const double g = r > kLimiterCeiling ? kLimiterCeiling / r : 1.0;
        const double m = std::min(g, fg);
        double& cg = lim.channel_gain[k];
        cg = m < cg ? m : (cg - m) * q + m;
        f = std::min(f, cg);
    }
    return f;
}

double linked_target(const MeasurementLimiter& lim, const PendingPeaks& peaks) {
    double e = 0.0;
    for (double x : peaks.ahead) e = std::max(e, x);
    for (double h : lim.peak_history) e = std::max(e, h);
    const double t = e > kLimiterCeiling ? kLimiterCeiling / e : 1.0;
    if (lim.gain > t) return t;
    return t + std::exp2(-static_cast<double>(kLimiterChunk) / lim.release_frames) * (lim.gain - t);
}

}  // namespace

MeasurementLimiter new_measurement_limiter(bool rate_96k, bool floor_controller, bool floor_active) {
    MeasurementLimiter lim;
    lim.channel_gain.fill(1.0);
    lim.floor_gain.fill(1.0);
    lim.release_frames = rate_96k ? 480.0 : 240.0;
    for (std::size_t k = 0; k < kLimiterChunk; ++k)
        lim.ramp[k] = 0.5 * (1.0 - std::cos(std::numbers::pi * (static_cast<double>(k) + 0.5) / 32.0));
    if (floor_controller) {
        lim.channel_history.emplace();
        lim.rate_factor = rate_96k ? 2.0 : 1.0;
        lim.floor_active = floor_active;
    }
    return lim;
}

void run_measurement_limiter(MeasurementLimiter& lim, std::size_t count, std::vector<float>& out) {
    count = std::min({count, kLimiterChunk, lim.pending.size()});
    if (count == 0) return;
    // The controller keeps its per-channel state current even while it does not
    // decide the gain, so that it takes over smoothly.
    const PendingPeaks pending = pending_peaks(lim.pending);
    double target = 0.0;
    if (lim.channel_history) {
        const double f = floor_controller_gain(lim, pending);
        target = lim.floor_active ? f : linked_target(lim, pending);
    } else {
        target = linked_target(lim, pending);
    }

    LimiterChannelPeaks peaks{};
    double overall = 0.0;
    const std::size_t from = out.size();
    out.resize(from + count * kLimiterChannels);
    float* o = out.data() + from;
    auto frame = lim.pending.begin();
    for (std::size_t i = 0; i < count; ++i, ++frame) {
        const double g = (target - lim.gain) * lim.ramp[i] + lim.gain;
        for (std::size_t k = 0; k < kLimiterChannels; ++k) {
            const double x = (*frame)[k];
            *o++ = static_cast<float>(x * g);
            peaks[k] = std::max(peaks[k], std::fabs(x));
        }
    }
    lim.pending.erase(lim.pending.begin(), frame);
    for (double p : peaks) overall = std::max(overall, p);

    lim.peak_history.push_back(overall);
    if (lim.peak_history.size() > kPeakHistory) lim.peak_history.pop_front();
    if (lim.channel_history) {
        lim.channel_history->push_back(peaks);
        if (lim.channel_history->size() > kChannelHistory) lim.channel_history->pop_front();
    }
    lim.gain = target;
}

std::vector<float> limit_block(MeasurementLimiter& lim, std::span<const float> samples) {
    const std::size_t frames = samples.size() / kLimiterChannels;
    for (std::size_t i = 0; i < frames; ++i) {
        LimiterFrame f;
        std::copy_n(samples.data() + i * kLimiterChannels, kLimiterChannels, f.begin());
        lim.pending.push_back(f);
    }
    std::vector<float> out;
    while (lim.pending.size() > kLookAhead - 1) run_measurement_limiter(lim, kLimiterChunk, out);
    return out;
}

std::vector<float> drain_limiter(MeasurementLimiter& lim) {
    std::vector<float> out;
    while (!lim.pending.empty()) run_measurement_limiter(lim, std::min(kLimiterChunk, lim.pending.size()), out);
    return out;
}

}  // namespace tavik
