#include "measure/authenticity.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "measure/render.hpp"
#include "support/adm_builder.hpp"
#include "support/master_reader.hpp"
#include "support/samples.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::TempDir;

constexpr std::uint32_t kRate = 48000;

// Six whole streams L, R, Ltf, Rtf, Ltr, Rtr.
using Six = std::array<std::vector<float>, 6>;

AuthenticityStreams spans(const Six& s) {
    AuthenticityStreams out;
    for (std::size_t c = 0; c < 6; ++c) out[c] = s[c];
    return out;
}

// x plus a copy of itself `delay` samples later: a comb filter.
std::vector<float> comb_filtered(const std::vector<float>& x, std::size_t delay) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = 0.5f * (x[i] + (i >= delay ? x[i - delay] : 0.0f));
    return y;
}

// Ear-level noise with heights that copy it: the up-mixer's signature.
Six copied_heights(std::size_t frames) {
    auto l = test::white_noise(frames, -20, 1);
    auto r = test::white_noise(frames, -20, 2);
    return {l, r, l, r, l, r};
}

// Every channel its own noise.
Six independent(std::size_t frames) {
    Six s;
    for (std::size_t c = 0; c < 6; ++c) s[c] = test::white_noise(frames, -20, 10 + c);
    return s;
}

// Content where every measure is at work and the gates differ per channel: partly
// related heights, a comb on one of them, silent stretches in others, and a length that
// is no whole number of hops.
Six mixed_content(std::size_t frames) {
    auto l = test::pink_noise(frames, -12, 3);
    auto r = test::white_noise(frames, -18, 4);
    auto ltf = comb_filtered(l, 96);
    auto rtf = test::white_noise(frames, -30, 5);
    for (std::size_t i = 0; i < frames; ++i) rtf[i] += 0.3f * r[i];
    auto ltr = test::pink_noise(frames, -24, 6);
    for (std::size_t i = frames / 3; i < frames / 2; ++i) ltr[i] = 0.0f;
    auto rtr = test::silence(frames);
    for (std::size_t i = frames / 2; i < frames; ++i) rtr[i] = 0.7f * r[i - frames / 2];
    for (std::size_t i = 0; i < frames / 5; ++i) l[i] = 0.0f;
    return {l, r, ltf, rtf, ltr, rtr};
}

// Writes the six streams at the given source positions of a float file of `channels`
// channels; the other channels carry a tone that the analysis must never read.
std::filesystem::path write_master(const TempDir& dir, const std::string& name, const Six& s, std::uint16_t channels,
                                   const std::array<std::size_t, 6>& columns) {
    const std::size_t frames = s[0].size();
    std::vector<std::vector<float>> ch(channels, test::sine(440, -6, kRate, frames));
    for (std::size_t c = 0; c < 6; ++c) ch[columns[c]] = s[c];
    const auto path = dir / name;
    test::write_float_wav(path, kRate, channels, test::interleave(ch));
    return path;
}

// The up-mix test the check runs on the master at `path`: its result, none when there is
// nothing to measure, or the failure's own message.
Result<std::optional<AuthenticityResult>> measure(const std::filesystem::path& path,
                                                  std::optional<float> ratio = std::nullopt) {
    auto pass = test::measure_master_at(path, {.authenticity = true, .object_static_ratio = ratio});
    if (!pass) return fail(pass.error());
    if (const auto* failed = std::get_if<AuthenticityFailed>(&pass->authenticity)) return fail(failed->error);
    if (const auto* result = measured_authenticity(pass->authenticity)) return *result;
    return std::optional<AuthenticityResult>{};
}

TEST(AuthenticityVerdict, BoundariesAndNames) {
    struct Case {
        std::uint8_t score;
        AuthenticityVerdict verdict;
    };
    for (const Case c : {Case{0, AuthenticityVerdict::LikelySynthetic}, Case{39, AuthenticityVerdict::LikelySynthetic},
                         Case{40, AuthenticityVerdict::Inconclusive}, Case{65, AuthenticityVerdict::Inconclusive},
                         Case{66, AuthenticityVerdict::LikelyDiscrete}, Case{100, AuthenticityVerdict::LikelyDiscrete}})
        EXPECT_EQ(authenticity_verdict(c.score), c.verdict) << int(c.score);
    EXPECT_EQ(authenticity_verdict_name(AuthenticityVerdict::LikelyDiscrete), "likely-discrete");
    EXPECT_EQ(authenticity_verdict_name(AuthenticityVerdict::Inconclusive), "inconclusive");
    EXPECT_EQ(authenticity_verdict_name(AuthenticityVerdict::LikelySynthetic), "likely-synthetic");
}

TEST(AuthenticityBand, EdgesAtCommonRates) {
    struct Case {
        std::uint32_t rate;
        std::size_t lo, hi;
    };
    for (const Case c : {Case{44100, 9, 1486}, Case{48000, 8, 1365}, Case{96000, 4, 682}, Case{1000000, 1, 65}}) {
        const auto band = authenticity_band(c.rate);
        EXPECT_EQ(band.lo, c.lo) << c.rate;
        EXPECT_EQ(band.hi, c.hi) << c.rate;
    }
    // No bin lies in the band at a rate of 0 or a few hertz; every measure is then 0.
    for (std::uint32_t rate : {0u, 50u}) EXPECT_GT(authenticity_band(rate).lo, authenticity_band(rate).hi) << rate;
    const auto s = independent(20000);
    const auto r = analyze_authenticity(spans(s), 0, std::nullopt);
    EXPECT_EQ(r.height_coherence, 0.0f);
    EXPECT_EQ(r.envelope_similarity, 0.0f);
}

TEST(StaticRatio, SharesOfStaticObjects) {
    FileProbe probe;
    probe.motion = {{.track_index = 1, .d_x = 0.001f, .d_y = 0.0f, .d_z = 0.001f}};
    EXPECT_FALSE(object_static_ratio(probe));  // no objects listed
    probe.objects.resize(4);
    // Static within 0.001; just above it, and a NaN range, move; the fourth object has
    // no motion entry and counts as moving.
    probe.motion.push_back({.track_index = 2, .d_y = 0.0011f});
    probe.motion.push_back({.track_index = 3, .d_z = std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(object_static_ratio(probe), 0.25f);
    probe.objects.resize(3);
    probe.motion = {{.track_index = 1}, {.track_index = 2}, {.track_index = 3}};
    EXPECT_EQ(object_static_ratio(probe), 1.0f);
}

TEST(AnalyzeAuthenticity, HeightsCopiedFromEarLevelAreSynthetic) {
    const auto r = analyze_authenticity(spans(copied_heights(48000)), kRate, std::nullopt);
    EXPECT_NEAR(r.height_coherence, 1.0f, 1e-5);
    EXPECT_NEAR(r.envelope_similarity, 1.0f, 1e-5);
    EXPECT_LE(r.score, 10);
    EXPECT_EQ(r.verdict, AuthenticityVerdict::LikelySynthetic);
    EXPECT_FALSE(r.object_static_ratio);
}

TEST(AnalyzeAuthenticity, IndependentHeightsAreDiscrete) {
    const auto r = analyze_authenticity(spans(independent(96000)), kRate, std::nullopt);
    EXPECT_LT(r.height_coherence, 0.1f);
    EXPECT_LT(r.overhead_redundancy, 0.1f);
    EXPECT_LT(r.comb_term, 0.1f);
    EXPECT_GE(r.score, 66);
    EXPECT_EQ(r.verdict, AuthenticityVerdict::LikelyDiscrete);
}

TEST(AnalyzeAuthenticity, SilentOrShortHeightsAreInconclusive) {
    // Heights with too few active frames leave every measure at 0. That is no evidence of
    // discrete content: the score stays in the inconclusive band (at most 65), and a
    // static-object share that already puts it there keeps its own figure.
    Six silent_heights = independent(48000);
    for (std::size_t c = 2; c < 6; ++c) silent_heights[c].assign(48000, 0.0f);
    Six all_silent;
    for (auto& c : all_silent) c.assign(48000, 0.0f);
    Six quiet = independent(48000);  // -70 dBFS everywhere: below the activity gate
    for (auto& c : quiet)
        for (float& x : c) x *= 0.0003f;
    struct Case {
        const char* name;
        Six streams;
        std::optional<float> ratio;
        std::uint8_t score;
    };
    const Case cases[] = {
            {"silent heights, no objects", silent_heights, std::nullopt, 65},
            {"all six silent, no objects", all_silent, std::nullopt, 65},
            {"all below the gate, no objects", quiet, std::nullopt, 65},
            {"all silent, a quarter of the objects static", all_silent, 0.25f, 65},
            {"silent heights, every object static", silent_heights, 1.0f, 60},
            // 10,239 samples hold 3 frames: too few, even for copied heights.
            {"copied heights of 3 frames", copied_heights(10239), std::nullopt, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = analyze_authenticity(spans(c.streams), kRate, c.ratio);
        EXPECT_EQ(r, (AuthenticityResult{c.score, AuthenticityVerdict::Inconclusive, 0, 0, 0, 0, 0, 0, c.ratio}));
        // The streamed analysis gives the same.
        AuthenticityAnalyzer analyzer(kRate);
        std::vector<float> frames;
        for (std::size_t i = 0; i < c.streams[0].size(); ++i)
            for (const auto& ch : c.streams) frames.push_back(ch[i]);
        analyzer.push(frames);
        EXPECT_EQ(analyzer.finish(c.ratio), r);
    }
    // 10,240 samples hold 4 frames: copied heights are measured, and synthetic.
    EXPECT_LE(analyze_authenticity(spans(copied_heights(10240)), kRate, std::nullopt).score, 10);
    // One height heard is enough to measure: heights of their own are still discrete.
    Six one_height = independent(48000);
    for (std::size_t c = 3; c < 6; ++c) one_height[c].assign(48000, 0.0f);
    EXPECT_EQ(analyze_authenticity(spans(one_height), kRate, std::nullopt).verdict, AuthenticityVerdict::LikelyDiscrete);
}

TEST(AnalyzeAuthenticity, CombDelayComesFromTheCepstralPeak) {
    // A copy 96 samples late ripples the log spectrum 48 times over the 2,048 bins: the
    // cepstral peak sits at quefrency bin 48, which is the real delay of 2 ms.
    Six s = independent(96000);
    s[4] = comb_filtered(s[4], 96);  // Ltr
    const auto r = analyze_authenticity(spans(s), kRate, std::nullopt);
    EXPECT_EQ(r.comb_delay_ms, 2.0f);
    // A shorter delay reads shorter: 48 samples is 1 ms.
    Six t = independent(96000);
    t[4] = comb_filtered(t[4], 48);
    EXPECT_NEAR(analyze_authenticity(spans(t), kRate, std::nullopt).comb_delay_ms, 1.0f, 1e-6);
    EXPECT_GT(r.comb_prominence, 3.0f);
    EXPECT_EQ(r.comb_term, std::min(1.0f, (r.comb_prominence - 3.0f) / 12.0f));
}

// The figures' bits, every NaN as one (no figure shows which NaN it is), so that a NaN
// figure equals a NaN.
std::vector<std::uint32_t> bits_of(const AuthenticityResult& r) {
    std::vector<std::uint32_t> out{r.score, static_cast<std::uint32_t>(r.verdict)};
    for (float v : {r.height_coherence, r.overhead_redundancy, r.envelope_similarity, r.comb_term, r.comb_prominence,
                    r.comb_delay_ms, r.object_static_ratio.value_or(-1.0f)})
        out.push_back(std::isnan(v) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v));
    return out;
}

TEST(SpectrumSums, EveryBinAsThePlainExpressionGivesIt) {
    // Values where a reordered or fused operation would show: products that round, that
    // overflow, that underflow to subnormals, and NaN and infinity, at every position of a
    // run of bins side by side and in the tail after the last whole run.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0.1f,   -0.7f,  1.0f / 3.0f, 3e38f, -2e19f, 1e-20f, 1.17e-38f, 0.0f, -0.0f,
                                       1e-45f, 12345.678f, -9.875f, inf,   -inf,   nan,    5.5e-3f,   7.0f, 2e-30f};
    std::vector<std::complex<float>> a, b;
    for (std::size_t i = 0; i < values.size(); ++i)
        for (std::size_t j = 0; j < values.size(); ++j) {
            a.emplace_back(values[i], values[(i * 7 + j) % values.size()]);
            b.emplace_back(values[j], values[(j * 5 + i + 3) % values.size()]);
        }
    // The same bits, or both NaN: which NaN an operation on two NaNs passes on depends on
    // the order the compiler gives the operands, and no figure shows it.
    const auto same = [](std::span<const float> x, std::span<const float> y) {
        if (x.size() != y.size()) return false;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (std::bit_cast<std::uint32_t>(x[k]) != std::bit_cast<std::uint32_t>(y[k]) &&
                !(std::isnan(x[k]) && std::isnan(y[k])))
                return false;
        return true;
    };
    for (std::size_t offset : {0u, 1u, 3u}) {
        for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 11u, 200u}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", " << n << " bins");
            const std::span<const std::complex<float>> x(a.data() + offset, n), y(b.data() + offset, n);
            std::vector<float> p(n), plain_p(n);
            spectrum_powers(x, p);
            for (std::size_t k = 0; k < n; ++k) plain_p[k] = x[k].real() * x[k].real() + x[k].imag() * x[k].imag();
            EXPECT_TRUE(same(p, plain_p));

            // Sums that start anywhere, -0 among them.
            const auto start = [&](std::size_t shift) {
                std::vector<float> v(n);
                for (std::size_t k = 0; k < n; ++k) v[k] = values[(k + shift) % values.size()];
                return v;
            };
            std::vector<float> acc = start(1), plain_acc = acc;
            add_spectrum_roots(p, acc);
            for (std::size_t k = 0; k < n; ++k) plain_acc[k] += std::sqrt(plain_p[k]);
            EXPECT_TRUE(same(acc, plain_acc));

            std::vector<float> cr = start(2), ci = start(8), plain_cr = cr, plain_ci = ci;
            add_cross_spectrum(x, y, cr, ci);
            for (std::size_t k = 0; k < n; ++k) {
                plain_cr[k] += x[k].real() * y[k].real() + x[k].imag() * y[k].imag();
                plain_ci[k] += x[k].imag() * y[k].real() - x[k].real() * y[k].imag();
            }
            EXPECT_TRUE(same(cr, plain_cr));
            EXPECT_TRUE(same(ci, plain_ci));
        }
    }
}

TEST(AuthenticityAnalyzer, StreamingEqualsWholeProgramme) {
    const std::size_t frames = 3 * kRate + 777;
    const Six mixed = mixed_content(frames);
    // Samples that are not finite: an infinite one makes its frame active and its spectra
    // infinite or NaN, a NaN one makes its frame inactive; one near the largest float
    // overflows the powers of its frame.
    Six broken = mixed;
    broken[2][kRate + 5] = std::numeric_limits<float>::infinity();
    broken[1][2 * kRate + 11] = std::numeric_limits<float>::quiet_NaN();
    Six overflowing = mixed;
    overflowing[4][kRate / 2] = 3e38f;
    overflowing[0][kRate / 2 + 100] = -3e38f;
    struct Case {
        const char* name;
        const Six& streams;
        bool measured;  // every measure is at work
    };
    const Case cases[] = {{"mixed content", mixed, true}, {"NaN and infinity", broken, false},
                          {"overflowing powers", overflowing, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Six& s = c.streams;
        const auto whole = analyze_authenticity(spans(s), kRate, 0.25f);
        if (c.measured) {
            EXPECT_GT(whole.height_coherence, 0.0f);
            EXPECT_GT(whole.overhead_redundancy, 0.0f);
            EXPECT_GT(whole.envelope_similarity, 0.0f);
            EXPECT_GT(whole.comb_prominence, 0.0f);
        }
        std::vector<float> interleaved(frames * 6);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < 6; ++c) interleaved[f * 6 + c] = s[c][f];
        // Stretches of any length, down to single frames and a partial trailing frame.
        for (std::size_t stretch : {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, frames}) {
            AuthenticityAnalyzer analyzer(kRate);
            for (std::size_t f = 0; f < frames; f += stretch) {
                const std::size_t n = std::min(stretch, frames - f);
                analyzer.push(std::span<const float>(interleaved).subspan(f * 6, n * 6));
            }
            analyzer.push(std::span<const float>(interleaved).first(5));
            EXPECT_EQ(bits_of(analyzer.finish(0.25f)), bits_of(whole)) << stretch;
        }
        // The six picked out of wider frames, in another order, the other columns NaN.
        constexpr std::size_t kStride = 13;
        constexpr std::array<std::size_t, 6> kColumns = {12, 0, 7, 3, 4, 9};
        std::vector<float> wide(frames * kStride, std::numeric_limits<float>::quiet_NaN());
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < 6; ++c) wide[f * kStride + kColumns[c]] = s[c][f];
        AuthenticityAnalyzer analyzer(kRate);
        for (std::size_t f = 0; f < frames; f += 3001) {
            const std::size_t n = std::min<std::size_t>(3001, frames - f);
            analyzer.push(std::span<const float>(wide).subspan(f * kStride, n * kStride), kStride, kColumns);
        }
        EXPECT_EQ(bits_of(analyzer.finish(0.25f)), bits_of(whole));
    }
}

TEST(MeasureAuthenticity, SourceChannelsOfTwelveAndTenChannelMasters) {
    TempDir dir;
    const Six s = mixed_content(2 * kRate + 100);
    const auto whole = analyze_authenticity(spans(s), kRate, std::nullopt);
    const auto twelve = write_master(dir, "twelve.wav", s, 12, kAuthenticitySource12);
    const auto ten = write_master(dir, "ten.wav", s, 10, kAuthenticitySource10);
    for (const auto& path : {twelve, ten}) {
        const auto r = measure(path);
        ASSERT_TRUE(r) << r.error().full();
        ASSERT_TRUE(*r) << path;
        EXPECT_EQ(**r, whole) << path;
    }
    const auto with_ratio = measure(twelve, 0.5f);
    ASSERT_TRUE(with_ratio && *with_ratio);
    EXPECT_EQ(**with_ratio, analyze_authenticity(spans(s), kRate, 0.5f));

    // Heights copied from L and R in a 7.1.4 master; independent noise in another.
    const auto copied = measure(write_master(dir, "copied.wav", copied_heights(kRate), 12, kAuthenticitySource12));
    ASSERT_TRUE(copied && *copied);
    EXPECT_LE((*copied)->score, 10);
    EXPECT_EQ((*copied)->verdict, AuthenticityVerdict::LikelySynthetic);
    const auto discrete = measure(write_master(dir, "discrete.wav", independent(kRate), 12, kAuthenticitySource12));
    ASSERT_TRUE(discrete && *discrete);
    EXPECT_EQ((*discrete)->verdict, AuthenticityVerdict::LikelyDiscrete);
}

TEST(MeasureAuthenticity, AdmMastersAreRendered) {
    // A 5.1 bed and an object flying over the top from left to right carrying a copy of
    // the left channel: seven channels, so only the render can place it in the heights.
    TempDir dir;
    const std::size_t frames = 2 * kRate;
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    spec.objects.push_back({"Fly", {test::cartesian_block(0.0, 1.0, {-1.0f, 1.0f, 1.0f}),
                                    test::cartesian_block(1.0, 1.0, {1.0f, -1.0f, 1.0f})}});
    const auto l = test::pink_noise(frames, -12, 1);
    std::vector<std::vector<float>> ch(7, test::silence(frames));
    ch[0] = l;
    ch[1] = test::white_noise(frames, -20, 2);
    ch[6] = l;
    const auto path = dir / "adm.wav";
    test::write_adm_wav(path, spec, test::interleave(ch), test::WavSpec{.bits = 32, .format_tag = test::kFloat});
    auto info = open_wav(path);
    ASSERT_TRUE(info);
    auto plan = test::plan_at(path);
    ASSERT_TRUE(plan && *plan);
    ASSERT_TRUE((*plan)->is_dynamic);
    const auto pcm = render_to_pcm(test::read_handle(path), *info, **plan);
    ASSERT_TRUE(pcm);
    Six s;
    for (std::size_t c = 0; c < 6; ++c) s[c] = test::channel_of(pcm->samples, 12, kAuthenticityOutputs[c]);

    // The one object moves: a static ratio of 0.
    const auto probe = test::probe_master(path);
    ASSERT_TRUE(probe) << probe.error().full();
    const auto r = measure(path, object_static_ratio(*probe));
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, analyze_authenticity(spans(s), kRate, 0.0f));
    EXPECT_GT((*r)->height_coherence, 0.2f);
}

TEST(MeasureAuthenticity, RealMastersStreamToTheWholeProgrammeFigures) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    int rendered = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::samples_dir() / "adm-bwf")) {
        const auto& path = entry.path();
        SCOPED_TRACE(path.filename().string());
        const auto info = open_wav(path);
        const auto probe = test::probe_master(path);
        ASSERT_TRUE(info && probe);
        const auto r = measure(path, object_static_ratio(*probe));
        ASSERT_TRUE(r) << r.error().full();
        const auto plan = test::plan_at(path);
        if (!plan || !*plan) continue;
        const auto pcm = render_to_pcm(test::read_handle(path), *info, **plan);
        ASSERT_TRUE(pcm);
        Six s;
        for (std::size_t c = 0; c < 6; ++c) s[c] = test::channel_of(pcm->samples, 12, kAuthenticityOutputs[c]);
        ASSERT_TRUE(*r);
        EXPECT_EQ(**r, analyze_authenticity(spans(s), info->sample_rate, object_static_ratio(*probe)));
        ++rendered;
    }
    EXPECT_GT(rendered, 0);
}

TEST(MeasureAuthenticity, OtherLayoutsWithoutPlanGiveNoResult) {
    TempDir dir;
    for (std::uint16_t channels : {1, 2, 6, 8, 11, 16}) {
        const auto path = dir / "m.wav";
        test::write_float_wav(path, kRate, channels, test::white_noise(std::size_t{channels} * 20000, -20, 1));
        const auto r = measure(path);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_FALSE(*r) << channels;
    }
}

TEST(MeasureAuthenticity, UnreadableAdmMetadataFallsBackToTheChannels) {
    TempDir dir;
    const Six s = copied_heights(kRate);
    std::vector<std::vector<float>> ch(12, test::silence(kRate));
    for (std::size_t c = 0; c < 6; ++c) ch[kAuthenticitySource12[c]] = s[c];
    test::WavSpec spec{.sample_rate = kRate, .channels = 12, .bits = 32, .format_tag = test::kFloat};
    spec.before_data = {{.id = "chna", .payload = test::bytes_of("xx")},
                        {.id = "axml", .payload = test::bytes_of("<ebuCoreMain><unclosed")}};
    const auto path = dir / "broken_adm.wav";
    test::write_wav(path, spec, test::interleave(ch));
    const auto r = measure(path);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, analyze_authenticity(spans(s), kRate, std::nullopt));
}

TEST(MeasureAuthenticity, StreamErrorsArePassedOnUnchanged) {
    TempDir dir;
    const auto path = dir / "eight_bit.wav";
    test::write_wav(path, test::WavSpec{.channels = 12, .bits = 8}, test::silence(12 * 10000));
    auto info = open_wav(path);
    ASSERT_TRUE(info);
    const auto expected = for_each_block(test::read_handle(path), *info, [](std::span<const float>) {});
    ASSERT_FALSE(expected);
    const auto r = measure(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), expected.error().message);
}

TEST(AuthenticityResultJson, KeysInOrderAndNonFiniteAsNull) {
    AuthenticityResult r{7, AuthenticityVerdict::LikelySynthetic, 1.0f, 0.5f, 0.7f, 0.0f, 2.5f, 1.7777778f, 0.25f};
    EXPECT_EQ(json::to_json(r, serialize_authenticity_result),
              "{\"score\":7,\"verdict\":\"likely-synthetic\",\"height_coherence\":1.0,\"overhead_redundancy\":0.5,"
              "\"envelope_similarity\":0.7,\"comb_term\":0.0,\"comb_prominence\":2.5,\"comb_delay_ms\":1.7777778,"
              "\"object_static_ratio\":0.25}");
    r.comb_delay_ms = std::numeric_limits<float>::infinity();
    r.object_static_ratio.reset();
    const auto text = json::to_json(r, serialize_authenticity_result);
    EXPECT_NE(text.find("\"comb_delay_ms\":null,\"object_static_ratio\":null}"), std::string::npos) << text;

    json::Writer w;
    {
        auto o = w.object();
        serialize_field_opt_authenticity_result(o, "authenticity", std::nullopt);
    }
    EXPECT_EQ(w.take(), "{\"authenticity\":null}");
}

}  // namespace
}  // namespace tavik
