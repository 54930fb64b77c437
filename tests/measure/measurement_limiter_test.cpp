#include "measure/measurement_limiter.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

constexpr double c = kLimiterCeiling;

std::vector<float> constant12(std::size_t frames, float v) { return std::vector<float>(frames * 12, v); }

void push_pending(MeasurementLimiter& lim, std::span<const float> samples) {
    for (std::size_t f = 0; f + 12 <= samples.size(); f += 12) {
        LimiterFrame fr;
        std::copy_n(samples.data() + f, 12, fr.begin());
        lim.pending.push_back(fr);
    }
}

TEST(MeasurementLimiter, RampIsARaisedCosine) {
    const auto lim = new_measurement_limiter(false, false);
    EXPECT_DOUBLE_EQ(lim.ramp[0], 0.0006022718974137975);
    EXPECT_DOUBLE_EQ(lim.ramp[31], 0.9993977281025862);
    EXPECT_EQ(lim.release_frames, 240.0);
    EXPECT_EQ(new_measurement_limiter(true, false).release_frames, 480.0);
    EXPECT_FALSE(lim.channel_history);
    EXPECT_EQ(c, 1.0 - std::ldexp(1.0, -23));
}

TEST(MeasurementLimiter, SilenceAndQuietSignalPassUnchanged) {
    for (float level : {0.0f, 0.5f}) {
        auto lim = new_measurement_limiter(false, false);
        const auto in = constant12(1024, level);
        auto out = limit_block(lim, in);
        EXPECT_EQ(out.size(), 992u * 12);  // 31 chunks released, 32 frames kept back
        EXPECT_EQ(lim.pending.size(), 32u);
        const auto tail = drain_limiter(lim);
        EXPECT_EQ(tail.size(), 32u * 12);
        out.insert(out.end(), tail.begin(), tail.end());
        EXPECT_EQ(out, in);
        EXPECT_EQ(lim.gain, 1.0);
        EXPECT_TRUE(lim.pending.empty());
    }
}

TEST(MeasurementLimiter, FullScaleSampleComesOutAtTheCeiling) {
    // Frame 500 lies in chunk 15 (frames 480-511).
    auto in = constant12(2048, 0.5f);
    in[500 * 12 + 3] = 1.0f;
    auto lim = new_measurement_limiter(false, false);
    auto out = limit_block(lim, in);
    const auto tail = drain_limiter(lim);
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), in.size());

    EXPECT_EQ(out[500 * 12 + 3], static_cast<float>(c));
    for (std::size_t f = 0; f < 448; ++f) EXPECT_EQ(out[f * 12], 0.5f) << f;  // chunks 0-13 untouched
    // Chunk 14 sees the peak in its look-ahead and ramps down to c; chunks 15-18 hold c.
    EXPECT_LT(out[479 * 12], 0.5f);
    EXPECT_GT(out[448 * 12], static_cast<float>(0.5 * c));
    for (std::size_t f = 480; f < 608; ++f) EXPECT_EQ(out[f * 12], static_cast<float>(0.5 * c)) << f;
    EXPECT_EQ(out[500 * 12], static_cast<float>(0.5 * c));
    for (float v : out) EXPECT_LE(std::fabs(v), static_cast<float>(c));
}

TEST(MeasurementLimiter, LinkedGainRecoversWithItsHalvingTime) {
    for (bool rate_96k : {false, true}) {
        const double release = rate_96k ? 480.0 : 240.0;
        auto lim = new_measurement_limiter(rate_96k, false);
        auto in = constant12(64 + 32 * 40, 0.25f);
        in[5] = 2.0f;  // chunk 0
        push_pending(lim, in);
        std::vector<float> out;
        for (int i = 0; i < 4; ++i) run_measurement_limiter(lim, 32, out);  // chunk 0 and 3 after it
        EXPECT_DOUBLE_EQ(lim.gain, c / 2.0);
        const double start = 1.0 - lim.gain;
        for (int n = 1; n <= 30; ++n) {
            run_measurement_limiter(lim, 32, out);
            EXPECT_NEAR(1.0 - lim.gain, start * std::exp2(-32.0 * n / release), 1e-12) << n;
        }
    }
}

TEST(MeasurementLimiter, HotSignalNeverPassesTheCeiling) {
    auto noise = test::white_noise(48000 * 12, 12.0, 3);  // peaks near 4.0
    auto lim = new_measurement_limiter(false, false);
    std::vector<float> out;
    for (std::size_t pos = 0; pos < noise.size(); pos += 12 * 700) {
        const auto n = std::min<std::size_t>(12 * 700, noise.size() - pos);
        const auto o = limit_block(lim, std::span(noise).subspan(pos, n));
        out.insert(out.end(), o.begin(), o.end());
    }
    const auto tail = drain_limiter(lim);
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), noise.size());
    // Only the first chunk meets a gain still ramping down from 1.0.
    for (std::size_t i = 32 * 12; i < out.size(); ++i) ASSERT_LE(std::fabs(out[i]), static_cast<float>(c)) << i;
}

TEST(MeasurementLimiter, DrainReleasesTheRemainderLast) {
    auto lim = new_measurement_limiter(false, false);
    EXPECT_TRUE(limit_block(lim, constant12(50, 0.1f)).empty());  // 50 <= 63: nothing yet
    EXPECT_TRUE(limit_block(lim, std::vector<float>(5, 0.1f)).empty());  // partial frame ignored
    EXPECT_EQ(lim.pending.size(), 50u);
    EXPECT_EQ(drain_limiter(lim).size(), 50u * 12);
    EXPECT_EQ(lim.peak_history.size(), 2u);  // a chunk of 32 and one of 18
}

TEST(MeasurementLimiter, FloorControllerFollowsSustainedChannelLevel) {
    for (bool rate_96k : {false, true}) {
        const double p = rate_96k ? 2.0 : 1.0;
        auto lim = new_measurement_limiter(rate_96k, true, true);
        ASSERT_TRUE(lim.channel_history);
        auto in = constant12(64 + 32 * 80, 0.5f);
        in[(64 + 10) * 12 + 2] = 2.0f;  // channel 2, chunk 2
        push_pending(lim, in);
        std::vector<float> out;
        double fg = 1.0;
        for (int chunk = 0; chunk < 80; ++chunk) {
            // The peak is in S from the chunk that holds it (chunk 2) through the 8
            // chunks of history after it (chunks 3-10).
            const bool seen = chunk >= 2 && chunk <= 10;
            const double h = seen ? 0.6 : 1.0;
            fg = (fg - h) * std::exp2((fg > h ? -32.0 / (1767.0783757052627 * p) : -32.0 / (7680.0 * p))) + h;
            run_measurement_limiter(lim, 32, out);
            ASSERT_NEAR(lim.floor_gain[2], fg, 1e-12) << chunk;
            EXPECT_EQ(lim.floor_gain[0], 1.0);
            EXPECT_EQ(lim.channel_gain[0], 1.0);
            // The shared gain is the smallest channel gain, never above the floor gain.
            EXPECT_LE(lim.gain, lim.floor_gain[2] + 1e-15);
            EXPECT_EQ(lim.gain, lim.channel_gain[2]);
        }
        EXPECT_LT(fg, 1.0);
        // Every channel gets the shared gain.
        const std::size_t last = out.size() - 12;
        EXPECT_EQ(out[last + 0], out[last + 5]);
        EXPECT_LT(out[last + 0], 0.5f);
    }
}

TEST(MeasurementLimiter, FloorControllerChannelGainRecovery) {
    // A single sample of 1.5 in channel 7: G = c / 1.5 while it is in the look-ahead
    // or the last 3 chunks, then the channel gain recovers with a 240-frame halving
    // time toward the floor gain.
    auto lim = new_measurement_limiter(false, true, true);
    auto in = constant12(64 + 32 * 20, 0.1f);
    in[3 * 12 + 7] = 1.5f;
    push_pending(lim, in);
    std::vector<float> out;
    for (int i = 0; i < 4; ++i) run_measurement_limiter(lim, 32, out);
    EXPECT_DOUBLE_EQ(lim.channel_gain[7], std::min(c / 1.5, lim.floor_gain[7]));
    const double before = lim.channel_gain[7];
    run_measurement_limiter(lim, 32, out);
    const double m = lim.floor_gain[7];  // the peak is still in the 8-chunk history
    EXPECT_GT(m, before);
    EXPECT_NEAR(lim.channel_gain[7], (before - m) * std::exp2(-32.0 / 240.0) + m, 1e-15);
}

TEST(MeasurementLimiter, InactiveControllerLeavesTheLinkedGain) {
    // Carrying the controller but not active: the shared gain is the linked one.
    auto with = new_measurement_limiter(false, true, false);
    auto without = new_measurement_limiter(false, false);
    auto in = test::white_noise(4096 * 12, 6.0, 11);
    auto a = limit_block(with, in);
    auto b = limit_block(without, in);
    EXPECT_EQ(a, b);
    // Switched on, it takes over: a 2.0 channel is pulled further down than the linked gain alone.
    with.floor_active = true;
    EXPECT_NE(limit_block(with, in), limit_block(without, in));
}

}  // namespace
}  // namespace tavik
