/*
 * Checks how a capture is aligned with its rendered master, and whether that alignment holds over
 * the whole programme. align_capture() finds a coarse lag from the envelopes and then a fine lag
 * and gain per channel; its parts are also tested alone. probe_lag_constancy() takes the resulting
 * lag and measures it again in five windows. Both return a variant in which an EncodeBlock means
 * refusal, so the tests check the alternative before reading it. Samples are interleaved, 12 to a
 * frame, so channel ch of frame f is at f * 12 + ch.
 */
#include "encode/align.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/number_text.hpp"
#include "encode_fixtures.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

using test_fixtures::capture_of;
using test_fixtures::edit_channel;
using test_fixtures::make_master;

// A refusal is recorded as a failure with its text, and a default Alignment is returned so that
// the calling test can go on without std::get throwing.
Alignment aligned(const AlignResult& r) {
    if (std::holds_alternative<EncodeBlock>(r)) ADD_FAILURE() << fmt_encode_block(std::get<EncodeBlock>(r));
    return std::holds_alternative<Alignment>(r) ? std::get<Alignment>(r) : Alignment{};
}

TEST(Align, EnvelopeBlockAndPartialTail) {
    // A block is 5 ms, the rate divided by 200 and rounded: 44100 / 200 = 220.5 gives 221.
    EXPECT_EQ(envelope_block(48000), 240u);
    EXPECT_EQ(envelope_block(44100), 221u);
    EXPECT_EQ(envelope_block(96000), 480u);
    EXPECT_EQ(envelope_block(100), 1u);  // 0.5 rounds away from zero
    EXPECT_EQ(envelope_block(0), 0u);
    // Two channels, 400 Hz: blocks of 2 frames; the per-frame sums are 3, 3, 4, 0, 5.
    const std::vector<float> s{1, 2, 2, 1, 4, 0, 0, 0, 2, 3};
    const auto e = envelope(s, 2, 5, 400);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_DOUBLE_EQ(e[0], 3.0);
    EXPECT_DOUBLE_EQ(e[1], std::sqrt(8.0));
    EXPECT_DOUBLE_EQ(e[2], 5.0);
    EXPECT_TRUE(envelope(s, 2, 5, 0).empty());
}

TEST(Align, MedianAndReliableLags) {
    EXPECT_EQ(median_lag({}), std::nullopt);
    EXPECT_EQ(median_lag({12, 10}), 12);  // the upper median
    EXPECT_EQ(median_lag({3, -1, 2}), 2);
    // Channels without a lag are skipped, and so is channel 9, which has one but is not in
    // LAG_CHANNELS. The result keeps channel order.
    std::array<std::optional<std::int64_t>, kBusChannels> lags{};
    lags[0] = 5;
    lags[3] = 7;  // LFE is not one of the lag channels
    lags[7] = -2;
    lags[9] = 4;
    EXPECT_EQ(collect_reliable_lags(lags, LAG_CHANNELS), (std::vector<std::int64_t>{5, -2}));
}

TEST(Align, IdenticalCaptureAlignsAtZero) {
    // The last argument lists the channels left silent. Channel 9 therefore has nothing to
    // correlate and is unreliable like LFE, yet both still report the overall lag.
    const RenderedPcm master = make_master(48000, 96000, 1, {9});
    const Alignment a = aligned(align_capture(master, capture_of(master)));
    EXPECT_EQ(a.lag_samples, 0);
    EXPECT_EQ(a.lag_dispersion, 0);
    EXPECT_FALSE(a.per_channel_lag);
    EXPECT_NEAR(a.coarse_corr, 1.0, 1e-9);
    EXPECT_NEAR(a.gain_db, 0.0, 1e-9);
    EXPECT_FALSE(a.dialnorm_db);
    for (std::size_t ch = 0; ch < kBusChannels; ++ch) {
        const bool unreliable = ch == kLfeChannel || ch == 9;
        EXPECT_EQ(a.lag_unreliable[ch], unreliable) << ch;
        EXPECT_EQ(a.per_channel_lag_samples[ch], 0);
        if (unreliable) EXPECT_EQ(a.fine_corr[ch], 0.0) << ch;
        else EXPECT_NEAR(a.fine_corr[ch], 1.0, 1e-9) << ch;
    }
    EXPECT_NEAR(a.per_channel_gain_db[kLfeChannel], 0.0, 1e-9);  // LFE's gain is measured all the same
    // An exact match is no change in level, not a negative zero.
    EXPECT_EQ(signed_fixed_decimals(a.gain_db, 2), "+0.00");
    for (std::size_t ch = 0; ch < kBusChannels; ++ch) EXPECT_EQ(signed_fixed_decimals(a.per_channel_gain_db[ch], 2), "+0.00") << ch;
}

// A positive lag means that the capture comes later: 1000 / 48000 s is 20.83 ms. Doubled samples
// are 20 * log10(2) = 6.02 dB.
TEST(Align, DelayedLouderCaptureFindsExactLagAndGain) {
    const RenderedPcm master = make_master(48000, 96000, 2);
    const Alignment a = aligned(align_capture(master, capture_of(master, 1000, 2.0)));
    EXPECT_EQ(a.lag_samples, 1000);
    EXPECT_NEAR(a.lag_ms, 20.833333, 1e-5);
    EXPECT_NEAR(a.gain_db, 6.0206, 1e-3);
    for (std::size_t ch = 0; ch < kBusChannels; ++ch) {
        EXPECT_EQ(a.per_channel_lag_samples[ch], 1000) << ch;
        EXPECT_NEAR(a.per_channel_gain_db[ch], 6.0206, 1e-3) << ch;
    }
    // A capture that starts early (the head cut off) has a negative lag.
    const Alignment early = aligned(align_capture(master, capture_of(master, -700)));
    EXPECT_EQ(early.lag_samples, -700);
}

// Sorted, the seven lags are four times 500 and three times 500 + shift, so the median is 500 and
// the spread equals the shift. At a spread of 1 the channels all report the overall lag, so
// channel 6 says 500 and not 501; from 2 on it keeps its own 502.
TEST(Align, PerChannelLagOnlyFromTwoSamplesOfSpread) {
    const RenderedPcm master = make_master(48000, 96000, 5);
    for (std::int64_t shift : {1, 2}) {
        MappedCapture c = capture_of(master, 500);
        // The rear surrounds and heights come `shift` samples later.
        for (std::size_t ch : {6u, 7u, 8u, 9u, 10u, 11u})
            edit_channel(c.samples, ch, [&](std::vector<float>& s) {
                // The head is filled with zeros and the last samples fall off, so the channel
                // keeps its length.
                std::vector<float> moved(s.size(), 0.0f);
                for (std::size_t k = static_cast<std::size_t>(shift); k < s.size(); ++k) moved[k] = s[k - shift];
                s = moved;
            });
        const Alignment a = aligned(align_capture(master, c));
        EXPECT_EQ(a.lag_samples, 500) << shift;  // four of the seven lag channels say 500
        EXPECT_EQ(a.lag_dispersion, shift);
        EXPECT_EQ(a.per_channel_lag, shift == 2);
        EXPECT_EQ(a.per_channel_lag_samples[6], shift == 2 ? 500 + shift : 500);
        EXPECT_EQ(a.per_channel_lag_samples[kLfeChannel], 500);
        EXPECT_EQ(a.per_channel_lag_samples[0], 500);
    }
}

// Swapped channels are compared with unrelated material and get a small but nonzero correlation,
// while exactly 0.0 stands for no measurement. The remaining channels still settle the overall lag
// at 240, which the unreliable ones take over.
TEST(Align, SwappedAndSilentChannelsAreUnreliable) {
    const RenderedPcm master = make_master(48000, 96000, 6);
    MappedCapture c = capture_of(master, 240);
    for (std::size_t f = 0; f < c.frames; ++f) std::swap(c.samples[f * 12 + 0], c.samples[f * 12 + 1]);
    edit_channel(c.samples, 2, [](std::vector<float>& s) { std::fill(s.begin(), s.end(), 0.0f); });
    const Alignment a = aligned(align_capture(master, c));
    EXPECT_EQ(a.lag_samples, 240);
    for (std::size_t ch : {0u, 1u}) {
        EXPECT_TRUE(a.lag_unreliable[ch]) << ch;
        EXPECT_LT(std::abs(a.fine_corr[ch]), 0.1) << ch;
        EXPECT_NE(a.fine_corr[ch], 0.0) << ch;  // measured, but below the floor
    }
    EXPECT_TRUE(a.lag_unreliable[2]);  // every capture window silent: no result
    EXPECT_EQ(a.fine_corr[2], 0.0);
    EXPECT_EQ(a.per_channel_lag_samples[2], 240);
}

TEST(Align, FailuresCarryTheCoarsePeak) {
    const RenderedPcm silent = make_master(48000, 48000, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    auto flat = align_capture(silent, capture_of(make_master(48000, 48000, 1)));
    ASSERT_TRUE(std::holds_alternative<EncodeBlock>(flat));
    EXPECT_EQ(std::get<EncodeBlock>(flat), (EncodeBlock{NoAlignment{0.0}}));

    // A master too short for any fine window with one block of margin on either side,
    // though its envelope aligns.
    const RenderedPcm tiny = make_master(48000, 400, 7);
    auto too_short = align_capture(tiny, capture_of(tiny));
    ASSERT_TRUE(std::holds_alternative<EncodeBlock>(too_short));
    const auto& b = std::get<EncodeBlock>(too_short);
    ASSERT_TRUE(std::holds_alternative<NoAlignment>(b));
    EXPECT_NEAR(std::get<NoAlignment>(b).coarse_correlation, 1.0, 1e-9);
}

TEST(Align, FineLagSearchAndItsLimits) {
    // A master of one impulse against a capture holding it twice, the louder copy first.
    RenderedPcm m;
    m.sample_rate = 48000;
    m.frames = 2000;
    m.samples.assign(m.frames * 12, 0.0f);
    m.samples[1000 * 12] = 1.0f;
    MappedCapture c;
    c.sample_rate = 48000;
    c.frames = 2000;
    c.samples.assign(c.frames * 12, 0.0f);
    c.samples[1010 * 12] = 1.0f;
    c.samples[1013 * 12] = 0.5f;
    // The window of frames 900 to 1099 holds the master's impulse at 1000. The copies at 1010 and
    // 1013 are candidates for lags 10 and 13, and the stronger one wins.
    const auto fine = fine_channel_lag(m, c, 0, 900, 200, 0);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->lag_samples, 10);
    EXPECT_FALSE(fine_channel_lag(m, c, 0, 0, 200, 0));        // window starts before one block of margin
    EXPECT_FALSE(fine_channel_lag(m, c, 0, 1900, 200, 0));     // window beyond the master
    EXPECT_FALSE(fine_channel_lag(m, c, 1, 900, 200, 0));      // silent master channel
}

// Long programmes for the probe at a low rate keep the tests small: only the left
// channel carries material, as only it is probed.
RenderedPcm probe_master(double seconds, std::uint32_t rate = 8000) {
    RenderedPcm m = make_master(rate, static_cast<std::uint64_t>(seconds * rate), 9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    return m;
}

// Only the lag is set, so the probe can be tested without running align_capture() first.
Alignment at_lag(std::int64_t lag) {
    Alignment a;
    a.lag_samples = lag;
    return a;
}

// 2 + 5 x 10 + 2 = 54 s is the least length, and 53.9 s falls just short. Too short a capture is
// skipped with a reason and is not a refusal.
TEST(Probe, ShortProgrammesAreSkippedWithTheirDuration) {
    const RenderedPcm master = probe_master(53.9);
    auto r = probe_lag_constancy(master, capture_of(master), at_lag(0));
    ASSERT_TRUE(std::holds_alternative<LagConstancyProbe>(r));
    EXPECT_EQ(std::get<LagConstancyProbe>(r),
              (LagConstancyProbe{"skipped",
                                 std::string("capture is 53.9 s; the lag-constancy probe needs 54.0 s (2 s head + 5 x "
                                             "10 s windows + 2 s tail), so continuity was NOT checked"),
                                 0}));
}

// Exactly 54 s is enough. The halved level does not disturb the measurement, and the detail stays
// empty when all five windows count.
TEST(Probe, ConstantLagIsProbedInFiveWindows) {
    const RenderedPcm master = probe_master(54.0);
    auto r = probe_lag_constancy(master, capture_of(master, 160, 0.5, 100), at_lag(160));
    ASSERT_TRUE(std::holds_alternative<LagConstancyProbe>(r));
    EXPECT_EQ(std::get<LagConstancyProbe>(r), (LagConstancyProbe{"probed", std::nullopt, 5}));
}

// In 60 s the windows begin at 2, 13.5, 25, 36.5 and 48 s. The change at 47 s falls between the
// end of the fourth at 46.5 s and the fifth, so four windows see the old lag and the one at 48.0 s
// sees the new one. Even a single lost frame has to be found.
TEST(Probe, LostAndRepeatedFramesChangeTheLag) {
    const RenderedPcm master = probe_master(60.0);
    const std::int64_t lag = 400;
    struct Case {
        std::int64_t change;  // frames removed (negative) or repeated (positive) at 47 s
        std::int64_t window_lag;
    };
    for (const Case c : {Case{-10, lag - 10}, Case{3, lag + 3}, Case{-1, lag - 1}}) {
        MappedCapture cap = capture_of(master, lag, 1.0, 50);
        // Programme time 47 s lies lag frames later in the capture: frame 376000 + 400 = 376400,
        // times 12 for the sample index. Cutting whole frames keeps the channels in their places.
        const std::size_t at = static_cast<std::size_t>(47 * 8000 + lag) * 12;
        if (c.change < 0) {
            cap.samples.erase(cap.samples.begin() + static_cast<std::ptrdiff_t>(at),
                              cap.samples.begin() + static_cast<std::ptrdiff_t>(at + 12 * -c.change));
        } else {
            // The frames are copied out first, as a vector must not be given a range of its own
            // elements to insert.
            std::vector<float> again(cap.samples.begin() + static_cast<std::ptrdiff_t>(at - 12 * c.change),
                                     cap.samples.begin() + static_cast<std::ptrdiff_t>(at));
            cap.samples.insert(cap.samples.begin() + static_cast<std::ptrdiff_t>(at), again.begin(), again.end());
        }
        // Has to follow the edit, since changing the samples does not update the frame count.
        cap.frames = cap.samples.size() / 12;
        auto r = probe_lag_constancy(master, cap, at_lag(lag));
        ASSERT_TRUE(std::holds_alternative<EncodeBlock>(r)) << c.change;
        const auto& block = std::get<EncodeBlock>(r);
        EXPECT_EQ(block, (EncodeBlock{CaptureDropout{0, 48.0, c.window_lag, lag}})) << c.change;
        EXPECT_EQ(fmt_encode_block(block), "capture is not continuous: alignment lag changes at 48.0 s");
    }
}

// Windows without material are left out of the count and do not stop the probe: two silent ones
// leave 3 of 5, still probed, with the detail saying so. With none left the result is skipped,
// again no refusal.
TEST(Probe, SilentWindowsAreUnusable) {
    RenderedPcm master = probe_master(60.0);
    // Silence the left channel through the second and fourth windows (13.5 s and 36.5 s).
    for (double from : {13.5, 36.5}) {
        // Silences exactly the 10 s of one window, 80000 frames, and just in channel 0, the one
        // that is probed.
        const auto f0 = static_cast<std::size_t>(from * 8000);
        for (std::size_t f = f0; f < f0 + 10 * 8000; ++f) master.samples[f * 12] = 0.0f;
    }
    auto r = probe_lag_constancy(master, capture_of(master, 80), at_lag(80));
    ASSERT_TRUE(std::holds_alternative<LagConstancyProbe>(r));
    EXPECT_EQ(std::get<LagConstancyProbe>(r),
              (LagConstancyProbe{"probed", std::string("3 of 5 windows could be measured; the rest were unusable"), 3}));

    RenderedPcm silent = probe_master(60.0);
    for (std::size_t f = 0; f < silent.frames; ++f) silent.samples[f * 12] = 0.0f;
    auto s = probe_lag_constancy(silent, capture_of(silent), at_lag(0));
    ASSERT_TRUE(std::holds_alternative<LagConstancyProbe>(s));
    EXPECT_EQ(std::get<LagConstancyProbe>(s),
              (LagConstancyProbe{"skipped",
                                 std::string("no probe window could be measured (silent or unusable material), so "
                                             "continuity was NOT checked"),
                                 0}));
}

}  // namespace
}  // namespace tavik::encode
