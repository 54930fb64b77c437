/*
 * Measures whole files: a signal is synthesised, written as WAV into a temporary folder, opened
 * again and sent through the source measurement, the rendered measurement or the full check that
 * chooses between them. The expected figures come from the EBU test cases, from libebur128 driven
 * directly on a separate render, or from a second direct call whose record must be equal. Source
 * measurement reads the channels as a bed, while rendered measurement mixes them through a matrix
 * first and reports peaks of both the sources and the outputs. The last group covers which basis
 * is chosen, and what remains when the metadata cannot be read.
 */
#include "measure/loudness.hpp"

#include <ebur128.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/adm_builder.hpp"
#include "support/master_reader.hpp"
#include "support/samples.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::TempDir;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Opens a file that the test has just written and expects to be valid. The error text is only
// formed when the expectation fails.
WavInfo open(const std::filesystem::path& p) {
    auto info = open_wav(p);
    EXPECT_TRUE(info.has_value()) << info.error().full();
    return *info;
}

// Takes interleaved samples through a real file, so decoding is part of what is tested. PCM rounds
// them to 24 bits; as_float keeps them as given. Each call overwrites the same file in the folder.
Result<LoudnessResult> source_loudness_of(const TempDir& dir, std::uint16_t channels, std::span<const float> x,
                                          std::uint32_t rate = 48000, bool as_float = false) {
    const auto p = dir / "src.wav";
    if (as_float) test::write_float_wav(p, rate, channels, x);
    else test::write_pcm_wav(p, rate, channels, x, 24);
    return measure_source_loudness(test::read_handle(p), open(p));
}

// Stereo 1 kHz tone, same phase on both channels, in segments of (seconds, dBFS).
std::vector<float> stereo_tone(std::initializer_list<std::pair<double, double>> segments) {
    std::vector<float> out;
    // Counts on across the segments, so the sine keeps its phase and only the level jumps at a
    // boundary.
    std::size_t i = 0;
    for (auto [seconds, dbfs] : segments) {
        const double amp = test::dbfs_to_amplitude(dbfs);
        // Rounded rather than cut off, since a product such as 20.1 * 48000 need not come out as
        // exactly 964800 in binary.
        const auto n = static_cast<std::size_t>(std::llround(seconds * 48000));
        for (std::size_t k = 0; k < n; ++k, ++i) {
            const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
            out.push_back(v);
            out.push_back(v);
        }
    }
    return out;
}

// Stereo sine at `period` samples per cycle with 10 ms linear fades, 1 s long.
std::vector<float> true_peak_case(double period, double amp, double phase_deg) {
    const std::size_t n = 48000;
    const std::size_t fade = 480;
    std::vector<float> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Without the ramps, the abrupt start and end would ring in the interpolation filter and
        // could read higher than the tone itself. The gain is 0 at the first and last sample and
        // reaches 1 after 480.
        double g = 1.0;
        if (i < fade) g = double(i) / fade;
        if (n - 1 - i < fade) g = double(n - 1 - i) / fade;
        const auto v = static_cast<float>(
            g * amp * std::sin(2 * std::numbers::pi * double(i) / period + phase_deg * std::numbers::pi / 180));
        out.push_back(v);
        out.push_back(v);
    }
    return out;
}

// A 1 kHz sine at -23 dBFS on both channels reads -23 LUFS: a sine's mean power lies 3 dB under
// its peak, and the second channel adds those 3 dB back.
TEST(SourceLoudness, EbuTech3341IntegratedCases) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<float> signal;
    };
    // Cases 3 to 5 test the gating. In case 3 the ungated mean is about -24.2, so the relative
    // gate sits near -34 and drops the parts at -36. In case 4 the parts at -72 already fail the
    // absolute gate at -70. In case 5 nothing is dropped, and the power mean of -26 and -20 over
    // 60.1 s comes to -23.
    const Case cases[] = {
        {"1", stereo_tone({{20, -23}})},
        {"2", stereo_tone({{20, -33}})},
        {"3", stereo_tone({{10, -36}, {60, -23}, {10, -36}})},
        {"4", stereo_tone({{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}})},
        {"5", stereo_tone({{20, -26}, {20.1, -20}, {20, -26}})},
    };
    const double expected[] = {-23, -33, -23, -23, -23};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = source_loudness_of(dir, 2, cases[i].signal);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        ASSERT_TRUE(r->integrated_lufs.has_value()) << cases[i].name;
        EXPECT_NEAR(*r->integrated_lufs, expected[i], 0.1) << "case " << cases[i].name;
    }
}

TEST(SourceLoudness, EbuTech3342RangeCases) {
    TempDir dir;
    // The range is the distance between the quiet and the loud end of what passes the gates. In
    // the last signal the mean is about -26.7, which puts the gate 20 below it near -46.7; the
    // parts at -50 fall away, leaving -35 to -20, a range of 15.
    const std::vector<float> cases[] = {
        stereo_tone({{20, -20}, {20, -30}}),
        stereo_tone({{20, -20}, {20, -15}}),
        stereo_tone({{20, -40}, {20, -20}}),
        stereo_tone({{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}),
    };
    const double expected[] = {10, 5, 20, 15};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = source_loudness_of(dir, 2, cases[i]);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        ASSERT_TRUE(r->loudness_range_lu.has_value());
        EXPECT_NEAR(*r->loudness_range_lu, expected[i], 1.0) << "case " << i + 1;
    }
}

// The window is wider downwards: for an expected -6.0, a reading from -6.4 to -5.8 passes. Taking
// an optional lets the same check serve the summary, which may be absent, and the plain numbers of
// each channel.
void expect_true_peak(const std::optional<double>& tp, double expected, const std::string& what) {
    ASSERT_TRUE(tp.has_value()) << what;
    EXPECT_GE(*tp, expected - 0.4) << what;
    EXPECT_LE(*tp, expected + 0.2) << what;
}

TEST(SourceLoudness, EbuTech3341TruePeakCases) {
    TempDir dir;
    struct Case {
        int number;
        double period, amp, phase, expected;
    };
    // Four samples per cycle with a 45 degree phase never touch the crest: an amplitude of 0.5
    // gives samples of at most 0.354, about -9 dBFS, although the wave reaches -6. Only a meter
    // that interpolates between samples gets these right. In case 19 the samples stay just under
    // 1.0 while the wave itself peaks at 3 dBTP.
    const Case cases[] = {
        {15, 4, 0.5, 0, -6.0}, {16, 4, 0.5, 45, -6.0}, {17, 6, 0.5, 60, -6.0},
        {18, 8, 0.5, 67.5, -6.0}, {19, 4, 1.41, 45, 3.0},
    };
    for (const auto& c : cases) {
        auto r = source_loudness_of(dir, 2, true_peak_case(c.period, c.amp, c.phase), 48000, true);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        expect_true_peak(r->true_peak_dbtp, c.expected, "case " + std::to_string(c.number));
        for (double ch : r->true_peak_per_channel_dbtp)
            expect_true_peak(ch, c.expected, "channel of case " + std::to_string(c.number));
    }
}

// Needs recorded sequences from the sample folder, so the skip comes before any file is opened.
// All four files must read between -0.4 and +0.2 dBTP.
TEST(SourceLoudness, EbuTech3341TruePeakFiles) {
    SKIP_WITHOUT_SAMPLES("loudness");
    for (int n = 20; n <= 23; ++n) {
        const auto p = test::samples_dir() / "loudness" / ("ebu_seq-3341-" + std::to_string(n) + "-24bit.wav");
        auto info = open_wav(p);
        ASSERT_TRUE(info.has_value()) << p << ": " << info.error().full();
        auto r = measure_source_loudness(test::read_handle(p), *info);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        expect_true_peak(r->true_peak_dbtp, 0.0, "case " + std::to_string(n));
    }
}

TEST(SourceLoudness, RecordFieldsForAStereoFile) {
    TempDir dir;
    auto x = stereo_tone({{5, -20}});
    // Odd positions in the interleaved data are the right channel. Halving takes off 6.02 dB,
    // hence -26.02 below, while the summaries follow the louder left channel.
    for (std::size_t i = 1; i < x.size(); i += 2) x[i] *= 0.5f;  // right 6 dB down
    auto r = source_loudness_of(dir, 2, x);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->basis, LoudnessBasis::SourceBed);
    EXPECT_TRUE(r->excluded_channels.empty());
    EXPECT_TRUE(r->rendered_true_peak_per_channel_dbtp.empty());
    EXPECT_FALSE(r->basis_error.has_value());
    EXPECT_FALSE(r->renderer_reference.has_value());
    ASSERT_EQ(r->true_peak_per_channel_dbtp.size(), 2u);
    EXPECT_NEAR(r->true_peak_per_channel_dbtp[0], -20.0, 0.05);
    EXPECT_NEAR(r->true_peak_per_channel_dbtp[1], -26.02, 0.05);
    EXPECT_NEAR(*r->sample_peak_dbfs, -20.0, 0.01);
    EXPECT_NEAR(*r->true_peak_dbtp, -20.0, 0.05);
}

// The summaries of silence are absent, yet the list per channel keeps its length and holds minus
// infinity. JSON shows null for both.
TEST(SourceLoudness, SilenceGivesAbsentSummariesAndNulls) {
    TempDir dir;
    auto r = source_loudness_of(dir, 6, std::vector<float>(6 * 48000, 0.0f));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->integrated_lufs.has_value());
    EXPECT_FALSE(r->loudness_range_lu.has_value());
    EXPECT_FALSE(r->true_peak_dbtp.has_value());
    EXPECT_FALSE(r->sample_peak_dbfs.has_value());
    EXPECT_EQ(r->true_peak_per_channel_dbtp, std::vector<double>(6, -kInf));
    // Index 3 is the LFE of a six-channel bed, which loudness leaves out whatever it contains.
    EXPECT_EQ(r->excluded_channels, (std::vector<std::uint16_t>{3}));
    const auto j = nlohmann::json::parse(json::to_json(*r, serialize_loudness_result));
    EXPECT_EQ(j.size(), 8u);
    EXPECT_TRUE(j["integrated_lufs"].is_null());
    EXPECT_TRUE(j["sample_peak_dbfs"].is_null());
    for (const auto& e : j["true_peak_per_channel_dbtp"]) EXPECT_TRUE(e.is_null());
}

// A peak meter holds at most 64 channels, so channel 64 is the only one in the second meter. It
// must show up in the peaks and must not change the loudness.
TEST(SourceLoudness, SixtyFiveChannelsUseTwoPeakMetersAndTheFirstSixtyFourForLoudness) {
    TempDir dir;
    const std::size_t frames = 48000;
    std::vector<float> x(frames * 65, 0.0f);
    const auto tone = test::sine(1000, -10, 48000, frames);
    const auto quiet = test::sine(1000, -30, 48000, frames);
    for (std::size_t f = 0; f < frames; ++f) {
        x[f * 65 + 0] = quiet[f];
        x[f * 65 + 64] = tone[f];  // only the second peak meter sees it; never counted
    }
    auto r = source_loudness_of(dir, 65, x);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    ASSERT_EQ(r->true_peak_per_channel_dbtp.size(), 65u);
    EXPECT_NEAR(r->true_peak_per_channel_dbtp[64], -10.0, 0.05);
    EXPECT_NEAR(r->true_peak_per_channel_dbtp[0], -30.0, 0.05);
    EXPECT_EQ(r->true_peak_per_channel_dbtp[1], -kInf);
    EXPECT_NEAR(*r->true_peak_dbtp, -10.0, 0.05);
    // Loudness of channel 0 alone (as left).
    ASSERT_TRUE(r->integrated_lufs.has_value());
    // Only the quiet tone counts, and with a single channel its 3.01 dB between peak and mean
    // power are not made up. Had the louder tone been counted, the figure would be about 20
    // higher.
    EXPECT_NEAR(*r->integrated_lufs, -30.0 - 3.01, 0.1);
    std::vector<std::uint16_t> excluded = {3};
    // Everything past the six bed channels is listed as excluded, including channel 64, which the
    // loudness meter is never given.
    for (std::uint16_t c = 6; c < 65; ++c) excluded.push_back(c);
    EXPECT_EQ(r->excluded_channels, excluded);
}

// One channel counts once: -20 less 3 gives -23. Treating it as two equal channels would read -20.
TEST(SourceLoudness, OneChannelIsMeasuredAsLeft) {
    TempDir dir;
    auto r = source_loudness_of(dir, 1, test::sine(1000, -20, 48000, 48000 * 3));
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(*r->integrated_lufs, -23.0, 0.1);
    EXPECT_TRUE(r->excluded_channels.empty());
}

// The fields are changed after the file was opened, so the refusal has to come from the
// measurement and not from the WAV reader. A meter fault carries the ebur128 prefix, a format
// fault does not.
TEST(SourceLoudness, StreamAndMeterErrors) {
    TempDir dir;
    test::write_pcm_wav(dir / "a.wav", 48000, 2, std::vector<float>(200, 0.1f), 16);
    WavInfo info = open(dir / "a.wav");
    WavInfo no_rate = info;
    no_rate.sample_rate = 0;
    EXPECT_EQ(measure_source_loudness(test::read_handle(dir / "a.wav"), no_rate).error().full(),
              "ebur128 init: InvalidMode");
    WavInfo eight = info;
    eight.bits_per_sample = 8;
    EXPECT_EQ(measure_source_loudness(test::read_handle(dir / "a.wav"), eight).error().full(),
              "unsupported PCM format tag=0x0001 bits=8 (bps=1)");
}

// ---------------------------------------------------------------------------------------
// Rendered measurement

// A static plan of `channels` sources with the given matrix (channels x 12).
RenderPlan plan_of(std::uint32_t channels, std::vector<float> m) {
    RenderPlan p;
    p.source_channels = channels;
    p.static_matrix = m;
    // With a single keyframe there is nothing to move between, so the matrix holds for the whole
    // file.
    p.keyframe_times = {0.0};
    return p;
}

// libebur128 driven directly on a render made here in double precision.
struct Reference {
    double integrated, range;
    std::vector<double> peaks;
};
// Mixes in double and rounds to float once per output sample, apart from the renderer under test.
// The results are plain library figures, with the peaks converted to decibels.
Reference reference_714(std::span<const float> src, std::size_t channels, std::span<const float> m) {
    const std::size_t frames = src.size() / channels;
    std::vector<float> out(frames * 12);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t o = 0; o < 12; ++o) {
            double acc = 0;
            for (std::size_t k = 0; k < channels; ++k) acc += double(src[f * channels + k]) * m[k * 12 + o];
            out[f * 12 + o] = static_cast<float>(acc);
        }
    ebur128_state* st = ebur128_init(12, 48000, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    // The positions decide the channel weights, so their order must match the order of the render
    // outputs. Output 3 is unused and adds nothing to the loudness, but its peak is still read
    // below.
    const int map[12] = {EBUR128_Mp030, EBUR128_Mm030, EBUR128_Mp000, EBUR128_UNUSED, EBUR128_Mp090, EBUR128_Mm090,
                         EBUR128_Mp135, EBUR128_Mm135, EBUR128_Up045, EBUR128_Um045, EBUR128_Up135, EBUR128_Um135};
    for (unsigned c = 0; c < 12; ++c) ebur128_set_channel(st, c, map[c]);
    ebur128_add_frames_float(st, out.data(), frames);
    Reference r{};
    ebur128_loudness_global(st, &r.integrated);
    ebur128_loudness_range(st, &r.range);
    for (unsigned c = 0; c < 12; ++c) {
        double tp = 0;
        ebur128_true_peak(st, c, &tp);
        r.peaks.push_back(20 * std::log10(tp));
    }
    // The library allocated the state, so it has to be released by hand once the figures are read.
    ebur128_destroy(&st);
    return r;
}

TEST(RenderedLoudness, Render714AgreesWithAnIndependentRender) {
    TempDir dir;
    // 16 sources: noise and tones with level steps, so that the range is not trivial.
    const std::size_t channels = 16;
    const std::size_t frames = 48000 * 20;
    std::vector<std::vector<float>> chans;
    for (std::size_t k = 0; k < channels; ++k) {
        // Odd sources are noise with a seed of their own, even ones are tones at different
        // pitches, so a swapped or dropped source changes the sum.
        auto c = k % 2 ? test::pink_noise(frames, -12.0 - double(k), 100 + k)
                       : test::sine(200.0 + 150.0 * double(k), -18.0 - double(k), 48000, frames);
        // Each source falls by 20 dB in every other stretch of 2, 3 or 4 s, depending on k. As the
        // stretches do not line up, the mix changes level often enough for a real loudness range.
        for (std::size_t f = 0; f < frames; ++f)
            if ((f / (48000 * (2 + k % 3))) % 2) c[f] *= 0.1f;
        chans.push_back(std::move(c));
    }
    const auto src = test::interleave(chans);
    std::vector<float> m(channels * 12, 0.0f);
    for (std::size_t k = 0; k < channels; ++k) {
        // Sixteen sources taken modulo 12 reach each output, so none of the peaks compared below
        // belongs to a silent one.
        m[k * 12 + k % 12] = 0.8f;
        // This second output never coincides with the first: k * 5 + 3 and k would have to differ
        // by a multiple of 12, but the difference 4k + 3 is odd. For k = 0 the outputs are 0 and
        // 3.
        m[k * 12 + (k * 5 + 3) % 12] = 0.35f;
    }
    test::write_float_wav(dir / "m.wav", 48000, channels, src);
    const WavInfo info = open(dir / "m.wav");
    auto r = measure_rendered_loudness(test::read_handle(dir / "m.wav"), info, plan_of(channels, m), {});
    ASSERT_TRUE(r.has_value()) << r.error().full();
    const Reference ref = reference_714(src, channels, m);
    ASSERT_TRUE(r->integrated_lufs && r->loudness_range_lu);
    EXPECT_NEAR(*r->integrated_lufs, ref.integrated, 0.01);
    EXPECT_NEAR(*r->loudness_range_lu, ref.range, 0.01);
    // Guards the comparison above, which would prove little if both ranges were close to 0.
    EXPECT_GT(*r->loudness_range_lu, 1.0);
    ASSERT_EQ(r->rendered_true_peak_per_channel_dbtp.size(), 12u);
    for (std::size_t o = 0; o < 12; ++o) EXPECT_NEAR(r->rendered_true_peak_per_channel_dbtp[o], ref.peaks[o], 0.01) << o;
    EXPECT_EQ(r->basis, LoudnessBasis::Render714);
    EXPECT_TRUE(r->excluded_channels.empty());
    EXPECT_EQ(r->true_peak_per_channel_dbtp.size(), channels);
    // The overall true peak is that of the render, not of the sources.
    EXPECT_NEAR(*r->true_peak_dbtp, *std::max_element(ref.peaks.begin(), ref.peaks.end()), 0.01);
}

// With an empty matrix, the figures show which side they come from. Loudness and true peak
// describe the silent render and are absent, while the sample peak and the list per source still
// see the tone at -6.
TEST(RenderedLoudness, SilenceAndOneHundredTwentyEightSources) {
    TempDir dir;
    const std::size_t channels = 128;
    std::vector<float> x(channels * 4800, 0.0f);
    const auto tone = test::sine(997, -6, 48000, 4800);
    for (std::size_t f = 0; f < 4800; ++f) x[f * channels + 127] = tone[f];
    test::write_pcm_wav(dir / "m.wav", 48000, channels, x, 24);
    const WavInfo info = open(dir / "m.wav");
    // Nothing is routed: the render is silent, the sources are not.
    auto r = measure_rendered_loudness(test::read_handle(dir / "m.wav"), info,
                                       plan_of(channels, std::vector<float>(channels * 12)), {});
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_FALSE(r->integrated_lufs.has_value());
    EXPECT_FALSE(r->loudness_range_lu.has_value());
    EXPECT_FALSE(r->true_peak_dbtp.has_value());
    EXPECT_EQ(r->rendered_true_peak_per_channel_dbtp, std::vector<double>(12, -kInf));
    ASSERT_EQ(r->true_peak_per_channel_dbtp.size(), channels);
    EXPECT_NEAR(r->true_peak_per_channel_dbtp[127], -6.0, 0.1);
    // Channel 63 is the last of the first meter and 127 the last of the second, so a tone read
    // from the wrong meter would appear here.
    EXPECT_EQ(r->true_peak_per_channel_dbtp[63], -kInf);
    EXPECT_NEAR(*r->sample_peak_dbfs, -6.0, 0.01);
}

// A single bad sample must fail the measurement instead of slipping into the averages. Sample 1025
// lies shortly after the first 1024 frames, and 47999 is the last of the file.
TEST(RenderedLoudness, NonFiniteRenderIsAMeterError) {
    // One sample that is not finite anywhere in the render: in the middle, in the first
    // and in the last frame, rendered to the first or the last output.
    struct Case {
        std::size_t at;
        int kind;  // 0 NaN, 1 +inf, 2 -inf
        std::size_t output;
    };
    for (const Case c : {Case{30000, 1, 0}, Case{0, 0, 11}, Case{47999, 2, 11}, Case{47999, 0, 0}, Case{1025, 2, 5}}) {
        SCOPED_TRACE(testing::Message() << "sample " << c.at << ", output " << c.output);
        TempDir dir;
        auto x = test::sine(1000, -20, 48000, 48000);
        if (c.kind == 0) test::inject_nan(x, c.at);
        else test::inject_inf(x, c.at, c.kind == 2);
        // Written as float because integer PCM has no way to hold NaN or infinity.
        test::write_float_wav(dir / "m.wav", 48000, 1, x);
        std::vector<float> m(12, 0.0f);
        m[c.output] = 1.0f;
        auto r = measure_rendered_loudness(test::read_handle(dir / "m.wav"), open(dir / "m.wav"), plan_of(1, m), {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), "ebur128 add_frames: nonfinite rendered PCM");
    }
}

// The basis starts as the plain bed and is raised by what actually sounds: signal on an object
// channel makes it static, signal on a moving object makes it motion. An object that stays silent
// does not change it.
TEST(RenderedLoudness, FiveOneBasisFlags) {
    TempDir dir;
    // Source 0 bed (to L), 1 static object (to C), 2 moving object (to R), 3 unmapped.
    const std::size_t frames = 48000 * 2;
    const auto tone = test::sine(1000, -20, 48000, frames);
    // Writes a tone to the listed channels and returns the header of the new file. The file is
    // replaced on each call, so every measurement has to follow its own make.
    auto make = [&](const std::vector<std::size_t>& active) {
        std::vector<float> x(frames * 4, 0.0f);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c : active) x[f * 4 + c] = tone[f];
        test::write_pcm_wav(dir / "m.wav", 48000, 4, x, 24);
        return open(dir / "m.wav");
    };
    std::vector<float> m(4 * 12, 0.0f);
    // Rows are sources and columns outputs, so 12 + 2 sends source 1 to output 2 and 24 + 1 sends
    // source 2 to output 1. Row 3 stays empty.
    m[0] = 1.0f;
    m[12 + 2] = 1.0f;
    m[24 + 1] = 1.0f;
    const RenderPlan plan = plan_of(4, m);
    RenderedLoudnessInput in;
    in.basis = LoudnessBasis::Render51Bed;
    in.unused_channels = {3};
    in.object_channels = {1, 2};
    // A moving object is listed twice, here and among all objects.
    in.moving_object_channels = {2};
    // Start and end matrices are the same, so nothing really moves. The motion basis therefore
    // follows from the channel list and the signal, not from changing gains. The callback refers
    // to m, which must live as long as the input.
    in.motion = MotionSource{512, [&](std::uint64_t, std::span<float> a, std::span<float> b) {
                                 std::copy(m.begin(), m.end(), a.begin());
                                 std::copy(m.begin(), m.end(), b.begin());
                             }};

    const std::pair<std::vector<std::size_t>, LoudnessBasis> cases[] = {
        {{0}, LoudnessBasis::Render51Bed},
        {{0, 1}, LoudnessBasis::Render51Static},
        {{0, 2}, LoudnessBasis::Render51Motion},
    };
    for (const auto& [active, basis] : cases) {
        const WavInfo info = make(active);
        auto r = measure_rendered_loudness(test::read_handle(dir / "m.wav"), info, plan, in);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_EQ(r->basis, basis);
        EXPECT_EQ(r->excluded_channels, (std::vector<std::uint16_t>{3}));
        EXPECT_EQ(r->rendered_true_peak_per_channel_dbtp.size(), 6u);
        EXPECT_EQ(r->true_peak_per_channel_dbtp.size(), 4u);
    }
    // Sound on a channel without a place in the 5.1 matrix would be missing from the result, so
    // the measurement stops with an error instead of giving a figure that is too low.
    const WavInfo info = make({0, 3});
    EXPECT_EQ(measure_rendered_loudness(test::read_handle(dir / "m.wav"), info, plan, in).error().full(),
              "ebur128 add_frames: active source channel outside validated bed matrix");
    // render-7.1.4 ignores the unmapped channel.
    EXPECT_TRUE(measure_rendered_loudness(test::read_handle(dir / "m.wav"), info, plan, {}).has_value());
}

TEST(RenderedLoudness, StreamErrorsPassUnchanged) {
    TempDir dir;
    test::write_pcm_wav(dir / "m.wav", 48000, 1, std::vector<float>(100, 0.1f), 16);
    WavInfo info = open(dir / "m.wav");
    // The header now promises 1000 bytes more than the file holds. The read fails, and its message
    // must arrive without the meter prefix.
    info.data_size += 1000;
    auto r = measure_rendered_loudness(test::read_handle(dir / "m.wav"), info,
                                       plan_of(1, std::vector<float>(12, 1.0f)), {});
    EXPECT_EQ(r.error().full(), "failed to fill whole buffer");
}

// ---------------------------------------------------------------------------------------
// Choosing the basis

// The loudness the check measures of the master at `path`; `adjust` changes what was read first.
Result<LoudnessResult> loudness_of(const std::filesystem::path& path, const std::function<void(Master&)>& adjust = {}) {
    auto pass = test::measure_master_at(path, {.loudness = true}, adjust);
    // A failure of the whole pass is handed on as the loudness error, so the tests can look for
    // either in one place.
    if (!pass) return fail(pass.error());
    return std::move(pass->loudness.value());
}

// Without metadata the channels are read as a bed: the first six as 5.1, with the LFE at 3 and the
// extra channels 6 and 7 left out. The full check must return the same record as the direct call.
TEST(MeasureLoudness, FileWithoutAdmIsMeasuredDirectly) {
    TempDir dir;
    auto x = test::repeat_channels(test::sine(1000, -20, 48000, 48000 * 2), 8);
    test::write_pcm_wav(dir / "plain.wav", 48000, 8, x, 24);
    const WavInfo info = open(dir / "plain.wav");
    auto r = loudness_of(dir / "plain.wav");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->basis, LoudnessBasis::SourceBed);
    EXPECT_EQ(r->excluded_channels, (std::vector<std::uint16_t>{3, 6, 7}));
    EXPECT_TRUE(r->rendered_true_peak_per_channel_dbtp.empty());
    EXPECT_EQ(*r, *measure_source_loudness(test::read_handle(dir / "plain.wav"), info));
}

TEST(MeasureLoudness, UnreadableMetadataGivesTheDirectFiguresAsUnavailable) {
    TempDir dir;
    test::WavSpec spec{.channels = 2};
    // Two bytes are too few for a chna chunk, so reading the metadata fails while the audio itself
    // stays readable.
    spec.after_data = {{"chna", test::Bytes(2)}, {"axml", test::bytes_of("<ebuCoreMain/>")}};
    test::write_wav(dir / "bad.wav", spec, stereo_tone({{3, -20}}));
    const WavInfo info = open(dir / "bad.wav");
    auto r = loudness_of(dir / "bad.wav");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->basis, LoudnessBasis::Unavailable);
    EXPECT_EQ(r->basis_error, "chna chunk is too small");
    LoudnessResult direct = *measure_source_loudness(test::read_handle(dir / "bad.wav"), info);
    // These are the only two fields that may differ from a direct measurement: the figures
    // survive, but they are marked as diagnostic along with the reason.
    direct.basis = LoudnessBasis::Unavailable;
    direct.basis_error = "chna chunk is too small";
    EXPECT_EQ(*r, direct);
    const auto j = nlohmann::json::parse(json::to_json(*r, serialize_loudness_result));
    // The usual eight keys plus the error text.
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["basis_error"], "chna chunk is too small");

    // When the direct measurement fails too, its error is the answer.
    const auto no_rate = loudness_of(dir / "bad.wav", [](Master& m) { m.info.sample_rate = 0; });
    // The meter's error replaces the metadata error, because without figures there is no record
    // left to attach a reason to.
    EXPECT_EQ(no_rate.error().full(), "ebur128 init: InvalidMode");
}

// Run at 44.1 and 48 kHz, since the rate must not affect the choice of this basis.
TEST(MeasureLoudness, AdmMasterIsMeasuredOnTheSevenOneFourRender) {
    TempDir dir;
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    spec.objects.push_back({"Lead", {test::cartesian_block(0.0, 0.0, {-1.0f, 1.0f, 0.0f})}});
    for (std::uint32_t rate : {44100u, 48000u}) {
        spec.sample_rate = rate;
        const std::size_t frames = rate * 3;
        // Six bed channels and one object make seven tracks, with the object last at index 6.
        std::vector<float> x(frames * 7, 0.0f);
        const auto bed_left = test::sine(1000, -20, rate, frames);
        const auto object = test::sine(500, -12, rate, frames);
        for (std::size_t f = 0; f < frames; ++f) {
            x[f * 7 + 0] = bed_left[f];
            x[f * 7 + 6] = object[f];
        }
        test::write_adm_wav(dir / "adm.wav", spec, x, test::WavSpec{.sample_rate = rate});
        const WavInfo info = open(dir / "adm.wav");
        auto r = loudness_of(dir / "adm.wav");
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_EQ(r->basis, LoudnessBasis::Render714) << rate;
        EXPECT_TRUE(r->excluded_channels.empty());
        ASSERT_EQ(r->rendered_true_peak_per_channel_dbtp.size(), 12u);
        ASSERT_EQ(r->true_peak_per_channel_dbtp.size(), 7u);
        EXPECT_NEAR(r->true_peak_per_channel_dbtp[6], -12.0, 0.1);
        // Bed left and the object at front left both land on output 0: their sum peaks
        // above either; outputs without a source stay at -inf.
        EXPECT_GT(r->rendered_true_peak_per_channel_dbtp[0], -12.0);
        EXPECT_EQ(r->rendered_true_peak_per_channel_dbtp[11], -kInf);
        // Two layers are checked: reading the file has to succeed, and it has to yield a plan.
        // Measuring with that plan and default input must then match the full check exactly.
        auto plan = test::plan_at(dir / "adm.wav", true);
        ASSERT_TRUE(plan && *plan);
        EXPECT_EQ(*r, *measure_rendered_loudness(test::read_handle(dir / "adm.wav"), info, **plan, {}));
    }
}

}  // namespace
}  // namespace tavik
