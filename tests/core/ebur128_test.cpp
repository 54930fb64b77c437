/*
 * Feeds synthetic signals to LoudnessMeter and compares its readings with levels worked out
 * beforehand. Samples are interleaved floats; the loudness tests build them with one helper and
 * run them through a new meter per reading, so no state carries over. The mode flags given at
 * creation decide which queries a meter answers, while the channel map decides what counts towards
 * loudness but not towards peaks.
 */
#include "core/ebur128.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

// `seconds` of a 1 kHz sine of linear amplitude `amp` on the listed channels.
std::vector<float> tone(unsigned channels, std::initializer_list<unsigned> on, double amp, double seconds,
                        unsigned rate = 48000) {
    // A fraction of a frame is cut off, and channels not listed in `on` keep their zeros.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames * channels, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate));
        for (unsigned c : on) out[i * channels + c] = v;
    }
    return out;
}

double integrated_of(unsigned channels, std::span<const MeterChannel> map, const std::vector<float>& x) {
    auto m = LoudnessMeter::create(channels, 48000, kMeterIntegrated, map);
    EXPECT_TRUE(m.has_value());
    EXPECT_TRUE(m->add_frames(x).has_value());
    return *m->integrated();
}

// The amplitude is about 0.0708. A sine's mean square lies 3 dB below its peak level, and two
// equal channels add those 3 dB back, so the pair stands at -23.
TEST(LoudnessMeter, StereoToneReadsItsLevel) {
    const MeterChannel map[] = {MeterChannel::Mp030, MeterChannel::Mm030};
    // A 1 kHz tone reads about 0.05 LU above its level (the K-filter is not flat there).
    EXPECT_NEAR(integrated_of(2, map, tone(2, {0, 1}, std::pow(10.0, -23.0 / 20), 10)), -22.95, 0.05);
}

TEST(LoudnessMeter, ChannelsFromSixUpCountOnlyThroughTheExplicitMap) {
    const auto x = tone(8, {7}, 0.1, 5);
    // The library's default would leave channel 7 out; the wrapper's map always holds
    // every channel, unmapped ones as Unused.
    std::vector<MeterChannel> map(8, MeterChannel::Unused);
    EXPECT_TRUE(std::isinf(integrated_of(8, map, x)));
    // With an empty map channel 7 still counts for nothing, so no energy is left and the loudness
    // is minus infinity.
    EXPECT_TRUE(std::isinf(integrated_of(8, {}, x)));
    map[7] = MeterChannel::Mp030;
    const double as_left = integrated_of(8, map, x);
    map[7] = MeterChannel::Mp090;
    const double as_side = integrated_of(8, map, x);
    EXPECT_TRUE(std::isfinite(as_left));
    // Both readings use the same tone, so only the channel weight differs: 1.41 at the side
    // against 1 at the front, about 1.49 LU.
    EXPECT_NEAR(as_side - as_left, 10 * std::log10(1.41), 1e-6);
}

TEST(LoudnessMeter, PeaksAreMeasuredWhateverTheMap) {
    // fs/4 at 45 degrees: every sample sits at ±0.5/√2; the peak of 0.5 lies between them.
    const unsigned rate = 48000;
    std::vector<float> x(rate * 2);
    for (std::size_t i = 0; i < rate; ++i) {
        const float v = static_cast<float>(0.5 * std::sin(std::numbers::pi / 2 * double(i) + std::numbers::pi / 4));
        x[2 * i] = v;
        x[2 * i + 1] = v;
    }
    auto m = LoudnessMeter::create(2, rate, kMeterTruePeak, {});
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->add_frames(x).has_value());
    // The samples reach only 0.354 (-9 dB), the wave between them 0.5 (-6 dB). A meter made for
    // true peaks answers for sample peaks too.
    for (unsigned c = 0; c < 2; ++c) {
        EXPECT_NEAR(*m->sample_peak(c), 0.5 / std::sqrt(2.0), 1e-6);
        EXPECT_NEAR(20 * std::log10(*m->true_peak(c)), -6.0, 0.3);
    }
}

TEST(LoudnessMeter, ErrorsCarryTheLibraryNames) {
    EXPECT_EQ(LoudnessMeter::create(0, 48000, kMeterMomentary, {}).error().message, "InvalidChannelIndex");
    EXPECT_EQ(LoudnessMeter::create(65, 48000, kMeterMomentary, {}).error().message, "InvalidChannelIndex");
    const MeterChannel three[] = {MeterChannel::Mp030, MeterChannel::Mm030, MeterChannel::Mp000};
    // A map may not name more channels than the meter has: three against two here.
    EXPECT_EQ(LoudnessMeter::create(2, 48000, kMeterMomentary, three).error().message, "InvalidChannelIndex");
    EXPECT_EQ(LoudnessMeter::create(2, 0, kMeterMomentary, {}).error().message, "InvalidMode");
    EXPECT_TRUE(LoudnessMeter::create(64, 48000, kMeterTruePeak, {}).has_value());

    auto peaks = LoudnessMeter::create(2, 48000, kMeterTruePeak, {});
    ASSERT_TRUE(peaks.has_value());
    EXPECT_EQ(peaks->integrated().error().message, "InvalidMode");
    EXPECT_EQ(peaks->loudness_range().error().message, "InvalidMode");
    // Channels count from 0, so 2 is one past the last.
    EXPECT_EQ(peaks->true_peak(2).error().message, "InvalidChannelIndex");
    auto loud = LoudnessMeter::create(2, 48000, kMeterIntegrated, {});
    ASSERT_TRUE(loud.has_value());
    EXPECT_EQ(loud->true_peak(0).error().message, "InvalidMode");
    EXPECT_EQ(ebur128_error_name(2), "InvalidMode");
}

TEST(LoudnessMeter, RangeOfSilenceIsNotANumber) {
    const MeterChannel map[] = {MeterChannel::Mp030, MeterChannel::Mm030};
    auto silent = LoudnessMeter::create(2, 48000, kMeterIntegrated | kMeterRange, map);
    ASSERT_TRUE(silent.has_value());
    ASSERT_TRUE(silent->add_frames(std::vector<float>(2 * 48000 * 5, 0.0f)).has_value());
    // Silence leaves no block above the gate, hence no distribution to take a range from; callers
    // must expect NaN here, not 0.
    EXPECT_TRUE(std::isnan(*silent->loudness_range()));
    auto steady = LoudnessMeter::create(2, 48000, kMeterIntegrated | kMeterRange, map);
    ASSERT_TRUE(steady.has_value());
    ASSERT_TRUE(steady->add_frames(tone(2, {0, 1}, 0.1, 5)).has_value());
    EXPECT_NEAR(*steady->loudness_range(), 0.0, 0.01);
}

TEST(LoudnessMeter, PartialTrailingFrameIsIgnored) {
    auto m = LoudnessMeter::create(2, 48000, kMeterSamplePeak, {});
    ASSERT_TRUE(m.has_value());
    const float x[] = {0.25f, 0.5f, 0.9f};  // the 0.9 belongs to no whole frame
    ASSERT_TRUE(m->add_frames(x).has_value());
    // Three samples make one stereo frame. Were the third counted, channel 0 would read 0.9. Both
    // expected values are exact in binary, so plain equality holds.
    EXPECT_EQ(*m->sample_peak(0), 0.25);
    EXPECT_EQ(*m->sample_peak(1), 0.5);
    ASSERT_TRUE(m->add_frames({}).has_value());
}

}  // namespace
}  // namespace tavik
