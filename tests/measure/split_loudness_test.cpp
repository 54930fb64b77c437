/*
 * Checks a loudness meter whose channels are divided into separately fed parts against one that
 * takes every channel at once. Synthetic programmes or sample files become interleaved floats, the
 * same span goes through both meters, and the resulting pairs of figures are compared. Each part
 * has to receive the whole programme before the figures are read, since they combine all the
 * parts. Further tests feed the parts from several threads and pin down the refusals and the
 * results for channels that carry no weight.
 */
#include "measure/split_loudness.hpp"

#include <cmath>
#include <array>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "measure/loudness.hpp"
#include "support/master_reader.hpp"
#include "support/samples.hpp"
#include "support/signals.hpp"
#include "readers/wav.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// The library's own meter over every channel is the reference: the split meter's
// figures differ from it only by the rounding of the parts' energies.
constexpr double kTolerance = 1e-9;

// Either value can be a marker for "nothing measured": minus infinity for the integrated loudness,
// NaN for the range. Comparisons have to go through expect_same, which handles both.
struct Figures {
    double integrated;
    double range;
};

Figures library_figures(std::span<const float> x, std::uint32_t rate, std::span<const MeterChannel> map) {
    auto m = LoudnessMeter::create(static_cast<unsigned>(map.size()), rate,
                                   kMeterShortTerm | kMeterIntegrated | kMeterRange, map);
    EXPECT_TRUE(m.has_value());
    EXPECT_TRUE(m->add_frames(x).has_value());
    return {*m->integrated(), *m->loudness_range()};
}

// Fed in chunks of random sizes, part by part, so that no chunk meets a 100 ms step.
Figures split_figures(std::span<const float> x, std::uint32_t rate, std::span<const MeterChannel> map,
                      std::size_t parts, std::uint64_t seed) {
    auto m = SplitLoudnessMeter::create(rate, map, parts);
    EXPECT_TRUE(m.has_value());
    const std::size_t channels = map.size();
    std::mt19937_64 rng(seed);
    // The count comes from the meter and not from the argument, so the loop fits whatever number
    // of parts it settles on when, say, 16 are asked for 12 channels. One part runs to the end of
    // the programme before the next one starts.
    for (std::size_t k = 0; k < m->parts(); ++k) {
        std::size_t f = 0;
        const std::size_t frames = x.size() / channels;
        while (f < frames) {
            // Gives 1 to 9000 frames, cut to what is left, so the loop always advances and ends
            // exactly on the last frame. At 48 kHz a 100 ms step is 4800 frames: a chunk may stay
            // inside one step or cross up to two boundaries.
            const std::size_t n = std::min<std::size_t>(frames - f, 1 + rng() % 9000);
            // Every part is handed full interleaved frames with all channels, not just its own,
            // hence the offset and length in multiples of the channel count.
            EXPECT_TRUE(m->add_frames(k, x.subspan(f * channels, n * channels)).has_value());
            f += n;
        }
    }
    return {*m->integrated(), *m->loudness_range()};
}

void expect_same(const Figures& want, const Figures& got, const std::string& what) {
    // The difference of two equal infinities is NaN, so a tolerance means nothing here and the
    // values are compared directly.
    if (std::isinf(want.integrated)) EXPECT_EQ(got.integrated, want.integrated) << what;
    else EXPECT_NEAR(got.integrated, want.integrated, kTolerance) << what;
    // NaN is unequal even to itself, so the match is that both sides are NaN.
    if (std::isnan(want.range)) EXPECT_TRUE(std::isnan(got.range)) << what;
    else EXPECT_NEAR(got.range, want.range, kTolerance) << what;
}

// A stereo 1 kHz tone in segments of (seconds, dBFS).
std::vector<float> stereo_tone(std::initializer_list<std::pair<double, double>> segments, std::uint32_t rate) {
    std::vector<float> out;
    // Runs on across the segments, unlike k, so the tone keeps its phase where the level changes
    // and no jump adds energy of its own.
    std::size_t i = 0;
    for (auto [seconds, dbfs] : segments) {
        const double amp = test::dbfs_to_amplitude(dbfs);
        // Rounds because a product such as 20.1 * 48000 may land just under the whole number, and
        // truncation would then drop a frame.
        const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
        for (std::size_t k = 0; k < n; ++k, ++i) {
            const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate));
            out.insert(out.end(), {v, v});
        }
    }
    return out;
}

// Every channel busy: noise and tones at their own levels, each switched between two
// levels and silence at its own pace, so that the gates and the range have work to do.
std::vector<float> random_programme(std::uint32_t rate, double seconds, std::uint64_t seed) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::mt19937_64 rng(seed);
    std::vector<std::vector<float>> chans;
    // Twelve channels to match the map these programmes are measured with; another count would
    // shift every sample to the wrong channel.
    for (std::size_t c = 0; c < 12; ++c) {
        auto x = c % 3 ? test::pink_noise(frames, -10.0 - double(rng() % 30), seed + c)
                       : test::sine(100.0 + double(rng() % 4000), -15.0 - double(rng() % 20), rate, frames);
        // A hold lasts 1 to 40 tenths of a second, up to about 4 s, so levels change both within
        // and across the 400 ms and 3 s windows.
        const std::size_t hold = rate / 10 * (1 + rng() % 40);
        std::vector<float> gains;
        // One gain for each hold, a last partial one included, which keeps f / hold in range
        // below. 40 s at 48 kHz with a 192000-frame hold gives 10 gains, and the last frame,
        // 1919999, uses index 9.
        for (std::size_t at = 0; at < frames; at += hold) gains.push_back(std::array{1.0f, 0.05f, 0.0f}[rng() % 3]);
        for (std::size_t f = 0; f < frames; ++f) x[f] *= gains[f / hold];
        chans.push_back(std::move(x));
    }
    return test::interleave(chans);
}

TEST(SplitLoudness, AgreesWithOneLibraryMeterOnTheEbuCasesAndRandomProgrammes) {
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::vector<float> x;
    };
    // The EBU cases in stereo, one channel a part.
    constexpr std::array kStereo{MeterChannel::Mp030, MeterChannel::Mm030};
    const Case stereo[] = {
        {"3341-1", 48000, stereo_tone({{20, -23}}, 48000)},
        {"3341-2", 48000, stereo_tone({{20, -33}}, 48000)},
        {"3341-3", 48000, stereo_tone({{10, -36}, {60, -23}, {10, -36}}, 48000)},
        {"3341-4", 48000, stereo_tone({{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, 48000)},
        {"3341-5", 48000, stereo_tone({{20, -26}, {20.1, -20}, {20, -26}}, 48000)},
        {"3342-1", 48000, stereo_tone({{20, -20}, {20, -30}}, 48000)},
        {"3342-2", 48000, stereo_tone({{20, -20}, {20, -15}}, 48000)},
        {"3342-3", 48000, stereo_tone({{20, -40}, {20, -20}}, 48000)},
        {"3342-4", 48000, stereo_tone({{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, 48000)},
        {"under the absolute gate", 48000, stereo_tone({{5, -75}}, 48000)},
        {"shorter than a block", 48000, stereo_tone({{0.35, -20}}, 48000)},
        {"one block, no short-term", 48000, stereo_tone({{0.45, -20}}, 48000)},
        {"one short-term block", 48000, stereo_tone({{3.05, -20}}, 48000)},
    };
    for (const auto& c : stereo)
        expect_same(library_figures(c.x, c.rate, kStereo), split_figures(c.x, c.rate, kStereo, 2, 1), c.name);

    // Programmes on the 12 rendered outputs, parted as the rendered meter parts them;
    // one of them parted every way.
    const Case rendered[] = {
        {"random 48k", 48000, random_programme(48000, 40, 1)},
        {"random 44.1k", 44100, random_programme(44100, 20, 2)},
        {"random 96k", 96000, random_programme(96000, 8, 3)},
        // 100 ms of 8005 Hz is 801 frames to the library, not 800.
        {"random 8005 Hz", 8005, random_programme(8005, 30, 4)},
        {"silence", 48000, std::vector<float>(48000 * 12 * 5, 0.0f)},
    };
    for (const auto& c : rendered) {
        const Figures want = library_figures(c.x, c.rate, kRendered714Map);
        // One part is the undivided case, 11 does not divide the 12 channels evenly, and 16
        // exceeds them.
        const auto parts = c.name == "random 48k" ? std::vector<std::size_t>{1, 2, 3, 4, 6, 11, 16}
                                                  : std::vector<std::size_t>{4};
        // The number of parts also serves as the seed, so each split gets its own chunk sizes.
        for (std::size_t n : parts)
            expect_same(want, split_figures(c.x, c.rate, kRendered714Map, n, n), c.name + ", " + std::to_string(n) + " parts");
    }
}

TEST(SplitLoudness, AgreesOnTheEbuSampleFiles) {
    SKIP_WITHOUT_SAMPLES("loudness");
    for (int n = 20; n <= 23; ++n) {
        const auto p = test::samples_dir() / "loudness" / ("ebu_seq-3341-" + std::to_string(n) + "-24bit.wav");
        auto info = open_wav(p);
        ASSERT_TRUE(info.has_value()) << info.error().full();
        std::vector<float> x;
        ASSERT_TRUE(for_each_block(test::read_handle(p), *info, [&](std::span<const float> b) { x.insert(x.end(), b.begin(), b.end()); }));
        // Takes the leading entries of the direct map, one for each channel in the file.
        const std::vector<MeterChannel> map(kDirectMap.begin(), kDirectMap.begin() + info->channels);
        expect_same(library_figures(x, info->sample_rate, map), split_figures(x, info->sample_rate, map, 2, 7),
                    p.filename().string());
    }
}

TEST(SplitLoudness, PartsFedOnTheirOwnThreadsGiveTheFiguresOfOneThread) {
    const auto x = random_programme(48000, 30, 9);
    // Both meters need the same number of parts: energies are then summed in the same grouping and
    // the figures can be compared exactly, without the tolerance.
    auto one = SplitLoudnessMeter::create(48000, kRendered714Map, 4);
    auto many = SplitLoudnessMeter::create(48000, kRendered714Map, 4);
    ASSERT_TRUE(one && many);
    ASSERT_EQ(many->parts(), 4u);
    ASSERT_TRUE(one->add_frames(x));
    std::vector<std::thread> threads;
    // The part number is captured by value because the loop changes it while earlier threads run.
    // The rest is shared by reference and outlives the join.
    for (std::size_t k = 0; k < many->parts(); ++k)
        threads.emplace_back([&, k] {
            // Steps by whole frames of 12 samples. The 1440000 frames make 21 full blocks and a
            // last one of 63744, whereas the other meter got everything in one call.
            for (std::size_t f = 0; f < x.size(); f += 65536 * 12)
                (void)many->add_frames(k, std::span<const float>(x).subspan(f, std::min<std::size_t>(65536 * 12, x.size() - f)));
        });
    // All threads must be finished before the figures are read, as these draw on every part.
    for (auto& t : threads) t.join();
    EXPECT_EQ(*one->integrated(), *many->integrated());
    EXPECT_EQ(*one->loudness_range(), *many->loudness_range());
}

TEST(SplitLoudness, RefusesWhatTheLibraryRefuses) {
    EXPECT_EQ(SplitLoudnessMeter::create(48000, {}, 2).error().full(), "InvalidChannelIndex");
    EXPECT_EQ(SplitLoudnessMeter::create(0, kRendered714Map, 2).error().full(), "InvalidMode");
    const std::vector<MeterChannel> unused(4, MeterChannel::Unused);
    auto silent = SplitLoudnessMeter::create(48000, unused, 3);
    ASSERT_TRUE(silent.has_value());
    // One second of four channels, long enough for seven overlapping 400 ms blocks, so minus
    // infinity comes from the unused channels and not from a programme that is too short.
    ASSERT_TRUE(silent->add_frames(test::white_noise(48000 * 4, -10, 1)));
    EXPECT_EQ(*silent->integrated(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*silent->loudness_range()));
}

}  // namespace
}  // namespace tavik
