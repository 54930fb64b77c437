/*
 * Feeds the renderer loudness meter twelve-channel 48 kHz signals whose loudness can be worked out
 * beforehand. A mono signal is typically spread over chosen channels, pushed into a fresh meter
 * and read once as integrated loudness and loudness range. Some cases go by that reading alone,
 * others look into the meter's ring, block list and short-term history. Frames have to be pushed
 * before the reading, since the reading uses up the range history.
 */
#include "measure/renderer_meter.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/ebur128.hpp"
#include "support/signals.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Twelve-channel frames with `mono` on the listed channels and silence elsewhere.
std::vector<float> frames12(const std::vector<float>& mono, std::initializer_list<std::size_t> channels) {
    // Zero filling keeps unlisted channels silent. Samples are interleaved, so channel 2 of frame
    // 3 lands at index 3 * 12 + 2 = 38.
    std::vector<float> out(mono.size() * 12, 0.0f);
    for (std::size_t f = 0; f < mono.size(); ++f)
        for (std::size_t c : channels) out[f * 12 + c] = mono[f];
    return out;
}

RendererLoudness measure(const std::vector<float>& samples) {
    RendererMeter m = new_renderer_meter();
    push_frames(m, samples);
    return renderer_integrated_and_range(m);
}

TEST(RendererMeter, StereoSineReadsLikeBs1770Meter) {
    const auto tone = test::sine(1000.0, -20.0, 48000, 480000);
    const auto ours = measure(frames12(tone, {0, 1}));
    ASSERT_TRUE(ours.integrated_lufs);

    const std::array<MeterChannel, 2> map{MeterChannel::Mp030, MeterChannel::Mm030};
    auto ref = LoudnessMeter::create(2, 48000, kMeterIntegrated, map);
    ASSERT_TRUE(ref);
    ASSERT_TRUE(ref->add_frames(test::interleave({tone, tone})));
    const double expected = *ref->integrated();
    EXPECT_NEAR(*ours.integrated_lufs, expected, 0.05);
    // A steady programme has no range.
    ASSERT_TRUE(ours.range_lu);
    EXPECT_NEAR(*ours.range_lu, 0.0, 0.01);
}

// The same tone goes to one channel at a time, so differences come from the channel weight alone:
// a surround weight of 1.41 adds 10 * log10(1.41), about 1.49 LU. Channel 3 and the tested
// channels from 6 up must leave the value absent, not merely low.
TEST(RendererMeter, ChannelWeights) {
    const auto tone = test::sine(1000.0, -20.0, 48000, 240000);
    const auto left = measure(frames12(tone, {0}));
    const auto centre = measure(frames12(tone, {2}));
    const auto left_surround = measure(frames12(tone, {4}));
    const auto right_surround = measure(frames12(tone, {5}));
    const auto lfe = measure(frames12(tone, {3}));
    const auto beyond = measure(frames12(tone, {6, 7, 8, 11}));
    ASSERT_TRUE(left.integrated_lufs && centre.integrated_lufs && left_surround.integrated_lufs);
    EXPECT_NEAR(*centre.integrated_lufs, *left.integrated_lufs, 1e-9);
    EXPECT_NEAR(*left_surround.integrated_lufs - *left.integrated_lufs, 10.0 * std::log10(1.41), 1e-9);
    EXPECT_NEAR(*right_surround.integrated_lufs, *left_surround.integrated_lufs, 1e-9);
    EXPECT_FALSE(lfe.integrated_lufs);
    EXPECT_FALSE(lfe.range_lu);
    EXPECT_FALSE(beyond.integrated_lufs);
}

TEST(RendererMeter, SilenceAndShortProgrammes) {
    const auto silent = measure(std::vector<float>(12 * 96000, 0.0f));
    EXPECT_FALSE(silent.integrated_lufs);
    EXPECT_FALSE(silent.range_lu);

    // 19,300 frames reach their first gating block only through the end rule (19,300
    // mod 1,024 = 868 > 512); 19,000 frames have only three whole sub-blocks.
    const auto tone = test::sine(1000.0, -20.0, 48000, 19300);
    EXPECT_TRUE(measure(frames12(tone, {0, 1})).integrated_lufs);
    // 19,000 mod 1,024 = 568, so the end rule applies here too, but a gating block needs four
    // sub-blocks of 4,800 frames, or 19,200.
    const std::vector<float> shorter(tone.begin(), tone.begin() + 19000);
    EXPECT_FALSE(measure(frames12(shorter, {0, 1})).integrated_lufs);
}

TEST(RendererMeter, FewShortTermValuesGiveZeroRange) {
    // 2 s: short-term values at 0.5, 1, 1.5 and 2 s only (the last through the end rule).
    const auto tone = test::sine(1000.0, -20.0, 48000, 96000);
    RendererMeter m = new_renderer_meter();
    push_frames(m, frames12(tone, {0}));
    const auto r = renderer_integrated_and_range(m);
    ASSERT_TRUE(r.integrated_lufs);
    // Too few values give a range of exactly zero, not an absent one.
    EXPECT_EQ(r.range_lu, 0.0);
    // The reading took the history out of the meter.
    EXPECT_FALSE(m.short_term);
}

TEST(RendererMeter, RangeOfTwoLevels) {
    // 20 s at -30 dBFS, then 20 s at -20 dBFS: the 10th and 95th percentiles sit on
    // the two plateaus, 10 dB apart.
    auto quiet = test::sine(1000.0, -30.0, 48000, 960000);
    const auto loud = test::sine(1000.0, -20.0, 48000, 960000);
    quiet.insert(quiet.end(), loud.begin(), loud.end());
    const auto r = measure(frames12(quiet, {0, 1}));
    ASSERT_TRUE(r.range_lu);
    EXPECT_NEAR(*r.range_lu, 10.0, 0.02);
}

TEST(RendererMeter, ShortTermStartsAtHalfSecondOverSubBlocksSoFar) {
    const auto tone = test::sine(1000.0, -20.0, 48000, 24576);
    RendererMeter m = new_renderer_meter();
    push_frames(m, frames12(tone, {0}));
    ASSERT_TRUE(m.short_term);
    ASSERT_EQ(m.short_term->size(), 1u);  // due at 24,000, seen on the grid at 24,576
    EXPECT_EQ(m.ring_count, 5u);
    double energy = 0.0;
    for (std::size_t i = 0; i < 5; ++i) energy += m.ring[i];
    // Only five sub-blocks exist yet, so the mean is taken over their 24,000 samples, not over a
    // longer window.
    EXPECT_DOUBLE_EQ((*m.short_term)[0], energy / (5 * 4800));
    // Gating blocks due at 19,200 and 24,000, seen at 19,456 and 24,576.
    EXPECT_EQ(m.blocks.size(), 2u);
}

TEST(RendererMeter, FeedingInPiecesChangesNothing) {
    const auto noise = test::pink_noise(150000, -12.0, 7);
    std::vector<float> x(noise.size() * 12, 0.0f);
    for (std::size_t f = 0; f < noise.size(); ++f)
        for (std::size_t c = 0; c < 6; ++c) x[f * 12 + c] = noise[(f + 977 * c) % noise.size()];
    const auto whole = measure(x);

    RendererMeter m = new_renderer_meter();
    std::size_t pos = 0;
    // n runs 1, 4, 13, 40, 121, 364, 72 and so on, at most 1,021, so pieces end at uneven places
    // on the 1,024-frame grid. pos stays a multiple of 12, so the last piece takes exactly what is
    // left.
    for (std::size_t n = 1; pos < x.size(); n = n * 3 % 1021 + 1) {
        const std::size_t take = std::min(n * 12 + 5, x.size() - pos);  // odd tails are dropped...
        const std::size_t whole_frames = take / 12 * 12;                 // ...so hand whole frames
        push_frames(m, std::span(x).subspan(pos, whole_frames));
        pos += whole_frames;
        if (whole_frames == 0) break;
    }
    const auto pieces = renderer_integrated_and_range(m);
    // Exact equality: the piece boundaries may not change even the rounding.
    EXPECT_EQ(whole.integrated_lufs, pieces.integrated_lufs);
    EXPECT_EQ(whole.range_lu, pieces.range_lu);
}

TEST(RendererMeter, TrailingPartialFrameIsIgnored) {
    RendererMeter m = new_renderer_meter();
    // 127 samples make ten whole frames; the seven left over are not counted.
    push_frames(m, std::vector<float>(12 * 10 + 7, 0.5f));
    EXPECT_EQ(m.total_frames, 10u);
}

TEST(RendererMeterDeathTest, SecondReadingIsAProgrammingError) {
    RendererMeter m = new_renderer_meter();
    // The first reading is allowed even on an empty meter. It takes the history, so the second one
    // must die.
    renderer_integrated_and_range(m);
    EXPECT_DEATH(renderer_integrated_and_range(m), "Range history consumed once");
}

}  // namespace
}  // namespace tavik
