#include "measure/true_peak.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ebur128.hpp"
#include "readers/wav.hpp"
#include "support/cpu_tiers.hpp"
#include "support/master_reader.hpp"
#include "support/samples.hpp"
#include "support/signals.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// The loudness library's own reading of every channel: the larger of its true and
// sample peak, after the same 12-frame silent tail.
std::vector<double> library_peaks(std::span<const float> x, unsigned channels, std::uint32_t rate) {
    auto m = LoudnessMeter::create(channels, rate, kMeterTruePeak, {});
    EXPECT_TRUE(m.has_value());
    EXPECT_TRUE(m->add_frames(x).has_value());
    const std::vector<float> tail(12 * channels, 0.0f);
    EXPECT_TRUE(m->add_frames(tail).has_value());
    std::vector<double> out;
    for (unsigned c = 0; c < channels; ++c) out.push_back(*m->true_peak(c));
    return out;
}

// The same through TruePeakMeter, fed in slices of the given lengths (cycled).
std::vector<double> own_peaks(std::span<const float> x, unsigned channels, std::uint32_t rate,
                              std::vector<std::size_t> slices = {65536}) {
    TruePeakMeter m(channels, rate);
    const std::size_t frames = x.size() / channels;
    for (std::size_t f = 0, k = 0; f < frames; ++k) {
        const std::size_t n = std::min(slices[k % slices.size()], frames - f);
        m.add_frames(x.subspan(f * channels, n * channels));
        f += n;
    }
    m.flush_tail();
    std::vector<double> out;
    for (unsigned c = 0; c < channels; ++c) out.push_back(m.peak(c));
    return out;
}

double db(double linear) { return 20.0 * std::log10(linear); }

// Every channel reads what the library reads: within 0.001 dB is the promise, and in
// practice the very same double.
void expect_library_reading(std::span<const float> x, unsigned channels, std::uint32_t rate,
                            std::vector<std::size_t> slices = {65536}, const std::string& what = "") {
    const auto ref = library_peaks(x, channels, rate);
    const auto own = own_peaks(x, channels, rate, std::move(slices));
    for (unsigned c = 0; c < channels; ++c) {
        SCOPED_TRACE(what + " channel " + std::to_string(c) + " at " + std::to_string(rate) + " Hz");
        if (ref[c] > 0 && std::isfinite(ref[c])) {
            EXPECT_NEAR(db(own[c]), db(ref[c]), 0.001);
        }
        EXPECT_EQ(own[c], ref[c]);
    }
}

// A stereo sine at `freq` with peak amplitude `amp` and start phase `phase_deg`, faded in
// and out over 10 ms, as the EBU true-peak cases are made.
std::vector<float> ebu_sine(double freq, double amp, double phase_deg, double seconds = 1.0) {
    constexpr double rate = 48000;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    const auto fade = static_cast<std::size_t>(0.01 * rate);
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        double g = 1.0;
        if (i < fade) g = double(i) / double(fade);
        if (frames - i < fade) g = double(frames - i) / double(fade);
        const double v = g * amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate + phase_deg * std::numbers::pi / 180);
        out[2 * i] = out[2 * i + 1] = static_cast<float>(v);
    }
    return out;
}

TEST(TruePeakMeter, SubFiltersOfTheLibrarysInterpolator) {
    const TruePeakMeter four(2, 48000);
    ASSERT_EQ(four.factor(), 4u);
    ASSERT_EQ(four.phases().size(), 4u);
    // Phase 0 is the input itself, six frames late; the others have twelve taps each.
    EXPECT_EQ(four.phases()[0].coeff, std::vector<double>{1.0});
    EXPECT_EQ(four.phases()[0].delay, std::vector<unsigned>{6});
    for (int p = 1; p < 4; ++p) EXPECT_EQ(four.phases()[p].coeff.size(), 12u);
    const TruePeakMeter two(2, 96000);
    EXPECT_EQ(two.factor(), 2u);
    EXPECT_EQ(two.phases()[1].coeff.size(), 24u);
    EXPECT_EQ(TruePeakMeter(2, 192000).factor(), 1u);
}

TEST(TruePeakMeter, EbuTruePeakCasesReadAsTheLibrary) {
    struct Case {
        double freq, amp, phase, expected_db;
    };
    const Case cases[] = {{12000, 0.5, 0, -6.0}, {12000, 0.5, 45, -6.0}, {8000, 0.5, 60, -6.0},
                          {6000, 0.5, 67.5, -6.0}, {12000, 1.41, 45, 3.0}};
    for (const auto& c : cases) {
        const auto x = ebu_sine(c.freq, c.amp, c.phase);
        const std::string what = "sine " + std::to_string(c.freq) + " Hz phase " + std::to_string(c.phase);
        expect_library_reading(x, 2, 48000, {65536}, what);
        const double got = db(own_peaks(x, 2, 48000)[0]);
        EXPECT_LE(got, c.expected_db + 0.2) << what;
        EXPECT_GE(got, c.expected_db - 0.4) << what;
    }
}

TEST(TruePeakMeter, EbuTruePeakFilesReadAsTheLibrary) {
    SKIP_WITHOUT_SAMPLES("loudness");
    for (int n = 20; n <= 23; ++n) {
        const auto path = test::samples_dir() / "loudness" / ("ebu_seq-3341-" + std::to_string(n) + "-24bit.wav");
        const auto info = open_wav(path);
        ASSERT_TRUE(info.has_value()) << path;
        std::vector<float> x;
        ASSERT_TRUE(for_each_block(test::read_handle(path), *info, [&](std::span<const float> b) { x.insert(x.end(), b.begin(), b.end()); }));
        expect_library_reading(x, info->channels, 48000, {65536}, path.filename().string());
        // Each case holds a true peak at 0 dBTP (+0.2 / -0.4).
        const double got = db(own_peaks(x, info->channels, 48000)[0]);
        EXPECT_GE(got, -0.4) << path;
        EXPECT_LE(got, 0.2) << path;
    }
}

TEST(TruePeakMeter, RandomProgrammeOnManyChannelsAndRates) {
    // 21 channels: two whole vector groups and a partial one; noise, tones, a silent
    // channel, and a hot channel; fed in odd slices so that the history crosses calls.
    constexpr unsigned kCh = 21;
    constexpr std::size_t kFrames = 48000;
    std::vector<std::vector<float>> ch;
    for (unsigned c = 0; c < kCh; ++c) {
        if (c == 5) ch.push_back(test::silence(kFrames));
        else if (c % 3 == 0) ch.push_back(test::pink_noise(kFrames, -12.0 + c % 5, 77 + c));
        else if (c % 3 == 1) ch.push_back(test::white_noise(kFrames, -3.0 - c % 7, 99 + c));
        else ch.push_back(test::sine(997.0 * c, -1.0, 48000, kFrames, 0.3 * c));
    }
    const auto x = test::interleave(ch);
    for (std::uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        expect_library_reading(x, kCh, rate, {65536}, "whole");
        expect_library_reading(x, kCh, rate, {1, 7, 1024, 3, 12, 5000}, "sliced");
    }
}

TEST(TruePeakMeter, NonFiniteAndDenormalSamplesAsTheLibrary) {
    constexpr unsigned kCh = 3;
    auto a = test::white_noise(4800, -6, 5);
    auto b = test::sine(440, -20, 48000, 4800);
    std::vector<float> c(4800, 0.0f);
    test::inject_nan(a, 100);
    test::inject_inf(b, 2000, true);
    // Denormal samples beside the smallest normal ones.
    c[10] = 2e-38f;
    c[11] = 1e-39f;
    c[12] = -3e-39f;
    c[500] = 1e-40f;
    expect_library_reading(test::interleave({a, b, c}), kCh, 48000);
    expect_library_reading(test::interleave({c, c, c}), kCh, 96000);
}

// The meter leaves out spans that cannot raise a channel's reading; each of these
// programmes sits at or just below what the channel already reads for most of its
// length, so that a span wrongly left out would show. A span is left out only when every
// channel of its vector group allows it, so each programme fills nine channels alone.
TEST(TruePeakMeter, ProgrammeNearItsOwnPeakReadsAsTheLibrary) {
    constexpr std::size_t kFrames = 24000;
    constexpr float kHuge = 3.0e38f;
    struct Case {
        std::string name;
        std::vector<float> x;
    };
    std::vector<Case> cases;
    // A tone of exactly 48 samples a period with its crests between samples, a few
    // millionths louder for its last quarter: its late spans exceed the reading by a hair.
    auto hair = test::sine(1000, -6, 48000, kFrames, std::numbers::pi / 48);
    for (std::size_t i = 18000; i < kFrames; ++i) hair[i] *= 1.000004f;
    cases.push_back({"louder by a hair", hair});
    // A click, then twelve samples of the sign pattern that makes the half-sample phase
    // overshoot most: well below the click, yet its intersample peak is far above it.
    std::vector<float> overshoot(kFrames, 0.0f);
    overshoot[100] = 1.0f;
    const TruePeakMeter four(1, 48000);
    const auto& half = four.phases()[2].coeff;
    for (std::size_t t = 0; t < half.size(); ++t) overshoot[12000 - t] = half[t] > 0 ? 0.6f : -0.6f;
    cases.push_back({"overshoot", overshoot});
    // The same for the quarter- and three-quarter-sample phases, whose filters mirror each
    // other: the estimate reads them through their sum and difference.
    for (std::size_t p : {1u, 3u}) {
        std::vector<float> quarter(kFrames, 0.0f);
        quarter[100] = 1.0f;
        const auto& coeff = four.phases()[p].coeff;
        for (std::size_t t = 0; t < coeff.size(); ++t) quarter[12000 - t] = coeff[t] > 0 ? 0.8f : -0.8f;
        cases.push_back({"overshoot of phase " + std::to_string(p), quarter});
    }
    // Loud first, then quiet noise with a NaN and an infinity, then the loud tone again
    // at another phase.
    auto late = test::white_noise(kFrames, -40, 11);
    const auto loud = test::sine(11999, -1, 48000, 4000, 0.7);
    std::copy(loud.begin(), loud.end(), late.begin());
    test::inject_nan(late, 9000);
    test::inject_inf(late, 15000);
    const auto again = test::sine(11999, -1, 48000, 4000, 2.1);
    std::copy(again.begin(), again.end(), late.begin() + 18000);
    cases.push_back({"loud again after NaN and infinity", late});
    // Quiet, then samples near the largest float of alternating sign, whose interpolation
    // overflows single precision.
    auto huge = test::white_noise(kFrames, -20, 12);
    for (std::size_t i = 20000; i < 20040; ++i) huge[i] = i % 2 ? -kHuge : kHuge;
    cases.push_back({"near the largest float", huge});
    for (const auto& c : cases) {
        const auto x = test::interleave(std::vector<std::vector<float>>(9, c.x));
        for (std::uint32_t rate : {48000u, 96000u}) {
            expect_library_reading(x, 9, rate, {65536}, c.name);
            expect_library_reading(x, 9, rate, {3, 64, 1000, 61, 8192}, c.name + " sliced");
        }
    }
    EXPECT_GT(own_peaks(cases[0].x, 1, 48000)[0], 0.5 * 1.000003);
    EXPECT_GT(own_peaks(cases[1].x, 1, 48000)[0], 1.1);
}

// Channels are read sixteen at a time, a lone last eight apart, and each group of eight
// is judged on its own: every channel count around those edges, each channel quiet noise
// with a louder burst late in its own place, so that a reading taken from the wrong lane
// or a span left out for the wrong group would show.
TEST(TruePeakMeter, EveryChannelCountAroundTheVectorWidths) {
    constexpr std::size_t kFrames = 6000;
    for (unsigned channels : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 33u}) {
        std::vector<std::vector<float>> ch;
        for (unsigned c = 0; c < channels; ++c) {
            auto x = test::white_noise(kFrames, -30.0 - c % 4, 40 + c);
            const auto burst = test::sine(3000.0 + 500.0 * c, -3.0 - 0.1 * c, 48000, 200, 0.4 * c);
            std::copy(burst.begin(), burst.end(), x.begin() + 1000 + 150 * c);
            ch.push_back(x);
        }
        const auto x = test::interleave(ch);
        for (std::uint32_t rate : {48000u, 96000u})
            expect_library_reading(x, channels, rate, {100, 256, 4}, std::to_string(channels) + " channels");
    }
}

TEST(TruePeakMeter, ChannelRangesOfWiderFramesReadTheirOwnChannels) {
    constexpr unsigned kCh = 19;
    std::vector<std::vector<float>> ch;
    for (unsigned c = 0; c < kCh; ++c) ch.push_back(test::white_noise(9000, -20.0 + c, 300 + c));
    // Channels beside a range, which the meter may load along with it, must not reach its
    // readings: a NaN, an infinity and a far louder burst there.
    for (unsigned c : {0u, 2u, 14u}) {
        test::inject_nan(ch[c], 4000);
        test::inject_inf(ch[c], 6000);
        for (std::size_t i = 7000; i < 7100; ++i) ch[c][i] = i % 2 ? 1e20f : -1e20f;
    }
    const auto x = test::interleave(ch);
    const auto whole = own_peaks(x, kCh, 48000);
    TruePeakMeter low(8, 48000);
    TruePeakMeter high(11, 48000);
    TruePeakMeter middle(5, 48000);
    low.add_frames(x, kCh, 0);
    high.add_frames(x, kCh, 8);
    middle.add_frames(x, kCh, 8);
    low.flush_tail();
    high.flush_tail();
    middle.flush_tail();
    for (unsigned c = 0; c < kCh; ++c) EXPECT_EQ(c < 8 ? low.peak(c) : high.peak(c - 8), whole[c]) << c;
    for (unsigned c = 0; c < 5; ++c) EXPECT_EQ(middle.peak(c), whole[8 + c]) << c;
    float loudest = 0.0f;
    for (float v : ch[10]) loudest = std::max(loudest, std::fabs(v));
    EXPECT_EQ(high.sample_peak(2), loudest);
}

// Every form of the interpolation reads as the plain form, bit for bit, sample and true peak:
// channel counts around the groups of eight and the bands of sixteen (and read out of wider
// frames), the three oversampling factors, slices that end anywhere in a span of 64 frames,
// quiet programme with bursts (spans left out and spans interpolated), samples past the
// fused estimate's ceiling, NaN, infinities and denormals.
TEST(TruePeakForms, EveryTierReadsAsThePlainForm) {
    constexpr std::size_t kFrames = 5000;
    for (unsigned channels : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 25u, 33u, 40u}) {
        std::vector<std::vector<float>> ch;
        for (unsigned c = 0; c < channels; ++c) {
            auto x = test::white_noise(kFrames, -30.0 - c % 4, 70 + c);
            const auto burst = test::sine(2000.0 + 700.0 * c, -1.0 - 0.1 * c, 48000, 300, 0.3 * c);
            std::copy(burst.begin(), burst.end(), x.begin() + 700 + 97 * c);
            ch.push_back(x);
        }
        ch[0][4000] = 3.0e38f;
        test::inject_nan(ch[channels - 1], 2500);
        test::inject_inf(ch[channels / 2], 3100, channels % 2 == 0);
        ch[channels / 3][4500] = 1e-40f;
        const auto x = test::interleave(ch);
        // The same channels read out of frames three samples wider, from the second on.
        const std::size_t stride = channels + 3;
        std::vector<float> wide(kFrames * stride, 0.5f);
        for (std::size_t f = 0; f < kFrames; ++f)
            std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(f * channels), channels, wide.begin() + static_cast<std::ptrdiff_t>(f * stride + 1));
        for (std::uint32_t rate : {44100u, 96000u, 192000u}) {
            SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz");
            std::vector<std::vector<double>> readings;
            for (CpuTier tier : test::runnable_tiers()) {
                TruePeakMeter whole(channels, rate, tier);
                TruePeakMeter part(channels, rate, tier);
                const std::size_t slices[] = {1, 7, 256, 3, 100, 63, 1200};
                for (std::size_t f = 0, k = 0; f < kFrames; ++k) {
                    const std::size_t n = std::min(slices[k % std::size(slices)], kFrames - f);
                    whole.add_frames(std::span<const float>(x).subspan(f * channels, n * channels));
                    part.add_frames(std::span<const float>(wide).subspan(f * stride, n * stride), stride, 1);
                    f += n;
                }
                whole.flush_tail();
                std::vector<double> r;
                for (unsigned c = 0; c < channels; ++c)
                    for (double v : {whole.peak(c), whole.sample_peak(c), part.peak(c), part.sample_peak(c)}) r.push_back(v);
                readings.push_back(std::move(r));
            }
            for (std::size_t t = 1; t < readings.size(); ++t) {
                SCOPED_TRACE(test::tier_trace(test::runnable_tiers()[t]));
                for (std::size_t i = 0; i < readings[0].size(); ++i)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(readings[t][i]), std::bit_cast<std::uint64_t>(readings[0][i]))
                        << "channel " << i / 4 << " reading " << i % 4;
            }
        }
    }
}

}  // namespace
}  // namespace tavik
