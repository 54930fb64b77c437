#include "measure/sync.hpp"

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/adm_builder.hpp"
#include "support/master_reader.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::TempDir;

// A programme as a function of time, so that every rate samples the same thing: levels
// held for 50-400 ms (some silent), carried by a tone at half the sample rate, whose RMS
// over any window is the level itself. Its 5 ms envelope is a staircase that lines up
// at one lag only.
struct Programme {
    std::vector<double> ends;    // seconds
    std::vector<float> levels;

    explicit Programme(double seconds, std::uint64_t seed = 7) {
        std::uint64_t s = seed;
        auto next = [&] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(s >> 11) * 0x1.0p-53;
        };
        for (double t = 0.0; t < seconds;) {
            t += 0.05 + 0.35 * next();
            ends.push_back(t);
            const double u = next();
            levels.push_back(u < 0.1 ? 0.0f : static_cast<float>(0.05 + 0.75 * u));
        }
    }

    // `lead` seconds of silence, then `seconds` of the programme, at `rate`.
    std::vector<float> samples(std::uint32_t rate, double seconds, double lead = 0.0) const {
        const auto lead_frames = static_cast<std::size_t>(std::llround(lead * rate));
        const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
        std::vector<float> out(lead_frames + frames, 0.0f);
        std::size_t seg = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            while (seg + 1 < ends.size() && t >= ends[seg]) ++seg;
            out[lead_frames + i] = (i % 2 ? -1.0f : 1.0f) * levels[seg];
        }
        return out;
    }
};

// A one-object ADM master (the object in the centre) holding `mono`.
void write_master(const std::filesystem::path& path, std::uint32_t rate, std::span<const float> mono) {
    test::AdmSpec spec;
    spec.sample_rate = rate;
    spec.objects.push_back({"Dialogue", {test::cartesian_block(0.0, 0.0, {0.0f, 1.0f, 0.0f})}});
    test::write_adm_wav(path, spec, mono, test::WavSpec{.bits = 16});
}

WavInfo open(const std::filesystem::path& p) {
    auto info = open_wav(p);
    EXPECT_TRUE(info) << info.error().full();
    return info ? *info : WavInfo{};
}

// The plain search: one lag at a time, straight from the definition.
std::optional<EnvelopeAlignment> naive_alignment(std::vector<double> m, std::vector<double> r) {
    auto norm = [](std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        const double mean = sum / static_cast<double>(v.size());
        double sq = 0;
        for (double& x : v) {
            x -= mean;
            sq += x * x;
        }
        const double rms = std::sqrt(sq / static_cast<double>(v.size()));
        for (double& x : v) x /= rms;
    };
    norm(m);
    norm(r);
    double em = 0, er = 0;
    for (double x : m) em += x * x;
    for (double x : r) er += x * x;
    const double u = std::sqrt(em * er);
    double best = -std::numeric_limits<double>::infinity();
    std::optional<int> lag;
    for (int l = -1000; l <= 1000; ++l) {
        const std::size_t i0 = l > 0 ? l : 0, j0 = l < 0 ? -l : 0;
        if (i0 >= m.size() || j0 >= r.size()) continue;
        const std::size_t n = std::min(r.size() - j0, m.size() - i0);
        double c = 0;
        for (std::size_t k = 0; k < n; ++k) c += m[i0 + k] * r[j0 + k];
        c /= u;
        if (c > best) {
            best = c;
            lag = l;
        }
    }
    if (!lag || best < 0.5) return std::nullopt;
    return EnvelopeAlignment{*lag, best};
}

// The envelope a fixed hop gives (the way 44.1 kHz was once cut: 221 frames = 5.011 ms).
std::vector<double> fixed_hop_envelope(std::span<const float> x, std::size_t hop) {
    std::vector<double> v;
    double sum = 0;
    std::size_t n = 0;
    for (float s : x) {
        sum += double{s} * s;
        if (++n == hop) {
            v.push_back(std::sqrt(sum / static_cast<double>(n)));
            sum = 0;
            n = 0;
        }
    }
    if (n) v.push_back(std::sqrt(sum / static_cast<double>(n)));
    return v;
}

std::vector<double> grid_envelope(std::span<const float> x, std::uint32_t rate) {
    RmsEnvelope e = make_rms_envelope(rate);
    for (float s : x) e.feed(s);
    e.flush();
    return e.values;
}

TEST(SyncGrid, WindowsEndOnTheFiveMillisecondGrid) {
    EXPECT_EQ(sync_window_end(60000, 44100), 13230000u);
    EXPECT_EQ(sync_window_end(1, 44100), 221u);
    EXPECT_EQ(sync_window_end(2, 44100), 441u);
    EXPECT_EQ(sync_window_end(3, 44100), 662u);
    EXPECT_EQ(sync_window_end(200, 44100), 44100u);
    for (std::uint64_t k : {1ull, 2ull, 3ull, 999ull, 1440000ull}) {
        EXPECT_EQ(sync_window_end(k, 48000), 240 * k);
        EXPECT_EQ(sync_window_end(k, 96000), 480 * k);
    }
    // A two-hour film at 192 kHz stays exact.
    EXPECT_EQ(sync_window_end(1440000, 192000), 1382400000u);
}

TEST(RmsEnvelope, FixedHopAtFortyEightAndNinetySixKilohertz) {
    const auto x = test::white_noise(10000, -10, 3);
    EXPECT_EQ(grid_envelope(x, 48000), fixed_hop_envelope(x, 240));
    EXPECT_EQ(grid_envelope(x, 96000), fixed_hop_envelope(x, 480));
    // 44.1 kHz alternates 221 and 220 frames, so 200 windows make exactly one second.
    RmsEnvelope e = make_rms_envelope(44100);
    std::vector<std::uint64_t> hops;
    for (std::size_t i = 0; i < 44100; ++i) {
        if (e.count == 0) hops.push_back(e.hop);
        e.feed(1.0);
    }
    EXPECT_EQ(e.values.size(), 200u);
    EXPECT_EQ(e.count, 0u);
    EXPECT_EQ(std::vector<std::uint64_t>(hops.begin(), hops.begin() + 4), (std::vector<std::uint64_t>{221, 220, 221, 220}));
}

TEST(RmsEnvelope, WindowsWithoutAFrameHoldThePreviousValue) {
    // At 150 Hz a frame lasts 6.67 ms: window 3 (10-15 ms) holds no frame start.
    RmsEnvelope e = make_rms_envelope(150);
    e.feed(1.0);
    e.feed(-2.0);
    e.feed(3.0);
    EXPECT_EQ(e.values, (std::vector<double>{1.0, 2.0, 2.0, 3.0}));
    e.feed(0.5);
    e.flush();
    EXPECT_EQ(e.values, (std::vector<double>{1.0, 2.0, 2.0, 3.0, 0.5}));
}

TEST(AlignEnvelopes, MatchesTheOneLagAtATimeSum) {
    // Random envelopes of several lengths, including ones shorter than the lag range.
    for (auto [m, r, shift] : {std::tuple{3000, 2500, 37}, std::tuple{300, 500, -120}, std::tuple{1205, 1205, 0}}) {
        const auto base = test::white_noise(4000, 0, 5);
        std::vector<double> mv(m), rv(r);
        for (int i = 0; i < m; ++i) mv[i] = std::abs(base[i + 500]) + 0.01 * (i % 7);
        for (int i = 0; i < r; ++i) rv[i] = std::abs(base[i + 500 - shift]);
        const auto fast = align_envelopes(mv, rv);
        const auto naive = naive_alignment(mv, rv);
        ASSERT_EQ(fast.has_value(), naive.has_value()) << m;
        if (!fast) continue;
        EXPECT_EQ(fast->lag, naive->lag) << m;
        EXPECT_EQ(fast->correlation, naive->correlation) << m;
    }
}

TEST(AlignEnvelopes, TiesKeepTheMoreNegativeLag) {
    // A period-4 pattern of ±1 (mean 0, RMS 1 exactly): the short reference fits fully at
    // lags 0, 4, 8, ... with the same exact sum 100, i.e. a correlation of exactly 0.5.
    auto pattern = [](std::size_t n) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = (i % 4) < 2 ? 1.0 : -1.0;
        return v;
    };
    const auto a = align_envelopes(pattern(400), pattern(100));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->lag, 0);
    EXPECT_EQ(a->correlation, 0.5);
}

TEST(AlignEnvelopes, NothingToAlign) {
    const std::vector<double> ok = {1, 2, 3, 1, 2};
    EXPECT_FALSE(align_envelopes({}, ok));
    EXPECT_FALSE(align_envelopes(ok, {}));
    EXPECT_FALSE(align_envelopes({0, 0, 0}, ok));
    EXPECT_FALSE(align_envelopes({2, 2, 2}, ok));  // flat: no RMS left after the mean
    EXPECT_FALSE(align_envelopes({1, std::numeric_limits<double>::infinity(), 2}, ok));
    EXPECT_FALSE(align_envelopes(ok, {1, std::numeric_limits<double>::quiet_NaN(), 2}));
    // Below 0.5 everywhere.
    EXPECT_FALSE(align_envelopes({1, 0, 1, 0, 1, 0, 1, 0}, {0, 1, 1, 0, 0, 1, 1, 0}));
}

TEST(RenderPassSync, SumsTheTwelveOutputsInOutputOrder) {
    // Outputs 1e17, 1, -1e17: in output order 1 is lost against 1e17, any regrouping that
    // cancels the large pair first would keep it.
    TempDir dir;
    std::vector<float> frame(12, 0.0f);
    frame[0] = 1e17f;
    frame[1] = 1.0f;
    frame[2] = -1e17f;
    frame[5] = 0.25f;
    std::vector<float> x;
    for (int i = 0; i < 480; ++i) x.insert(x.end(), frame.begin(), frame.end());
    const auto path = dir / "twelve.wav";
    test::write_float_wav(path, 48000, 12, x);
    std::vector<float> identity(144, 0.0f);
    for (std::size_t k = 0; k < 12; ++k) identity[k * 12 + k] = 1.0f;
    RenderPlan plan;
    plan.source_channels = 12;
    plan.static_matrix = identity;
    plan.keyframe_times = {0.0};
    RmsEnvelope e = make_rms_envelope(48000);
    const RenderSink sink = [&](std::uint64_t, std::span<const float> rendered, std::span<const float>) {
        feed_rendered_sum(e, rendered);
    };
    ASSERT_TRUE(render_pass(test::read_handle(path), open(path), plan, std::nullopt, sink, [] { return false; }));
    const double expected = ((double{1e17f} + 1.0) + double{-1e17f}) + 0.25;
    EXPECT_EQ(e.values, (std::vector<double>{std::abs(expected), std::abs(expected)}));
}

// The alignment the check makes of the master at `path` against `ref`: its result, none
// when the envelopes do not line up, or the failure's whole text.
Result<std::optional<SyncResult>> sync_of(const std::filesystem::path& path, const std::filesystem::path& ref) {
    auto pass = test::measure_master_at(path, {.stereo_reference = ref});
    if (!pass) return fail(pass.error());
    if (const auto* failed = std::get_if<SyncFailed>(&pass->sync)) return fail(failed->error);
    if (const auto* result = measured_sync(pass->sync)) return *result;
    return std::optional<SyncResult>{};
}

// Long programmes at every pairing of rates (master / reference): two minutes are enough
// for a 5.011 ms hop at 44.1 kHz to drift by more than a quarter of a second against a
// 48 kHz reference. The reference holds the same programme starting 100 ms later, in
// stereo at 48 kHz and in mono at 44.1 kHz.
class LongProgrammeSync : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

TEST_P(LongProgrammeSync, ReferenceStartingLaterReadsMinusOneHundredMilliseconds) {
    constexpr double kSeconds = 120.0;
    const auto [master_rate, reference_rate] = GetParam();
    TempDir dir;
    const Programme programme(kSeconds);
    const auto path = dir / "master.wav";
    write_master(path, master_rate, programme.samples(master_rate, kSeconds));
    const auto ref = dir / "reference.wav";
    {
        const auto mono = programme.samples(reference_rate, kSeconds, 0.1);
        if (reference_rate == 48000) {
            std::vector<float> half(mono.size());
            for (std::size_t i = 0; i < mono.size(); ++i) half[i] = 0.5f * mono[i];
            test::write_pcm_wav(ref, reference_rate, 2, test::interleave({half, half}), 16);
        } else {
            test::write_pcm_wav(ref, reference_rate, 1, mono, 16);
        }
    }
    const auto r = sync_of(path, ref);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->offset_ms, -100.0);
    EXPECT_GT((*r)->peak_correlation, 0.95);
    EXPECT_NEAR((*r)->duration_delta_ms, -100.0, 1e-6);
    EXPECT_EQ((*r)->ref_path, ref.string());
}

INSTANTIATE_TEST_SUITE_P(Rates, LongProgrammeSync,
                         ::testing::Values(std::pair{48000u, 48000u}, std::pair{96000u, 48000u},
                                           std::pair{44100u, 48000u}, std::pair{48000u, 44100u}),
                         [](const auto& info) {
                             return fmt::format("Master{}Reference{}", info.param.first, info.param.second);
                         });

TEST(SyncDrift, AFixedHopAtFortyFourOneLosesTheLagOnLongProgrammes) {
    // The same two-minute programme, envelopes straight from the samples: on the shared
    // grid the lag is -20 windows; with 221-frame windows at 44.1 kHz it is not found.
    const Programme p(120.0);
    const auto master = p.samples(44100, 120.0);
    const auto reference = p.samples(48000, 120.0, 0.1);
    const auto grid = align_envelopes(grid_envelope(master, 44100), grid_envelope(reference, 48000));
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->lag, -20);
    const auto drift = align_envelopes(fixed_hop_envelope(master, 221), fixed_hop_envelope(reference, 240));
    EXPECT_TRUE(!drift || drift->lag != -20);
}

TEST(MeasureSync, MonoSumOfTheRenderLinesUpAtZero) {
    TempDir dir;
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    const Programme p(8.0);
    const auto prog = p.samples(48000, 8.0);
    const auto noise = test::white_noise(prog.size(), -30, 9);
    std::vector<std::vector<float>> ch(6, test::silence(prog.size()));
    ch[0] = prog;
    ch[4] = noise;
    const auto path = dir / "bed.wav";
    test::write_adm_wav(path, spec, test::interleave(ch), test::WavSpec{.bits = 32, .format_tag = test::kFloat});
    const auto rendered = test::render_pcm_at(path);
    ASSERT_TRUE(rendered && *rendered);
    const auto& pcm = *rendered;
    std::vector<float> mono(pcm->frames);
    for (std::size_t f = 0; f < pcm->frames; ++f) {
        float s = 0.0f;
        for (std::size_t o = 0; o < 12; ++o) s += pcm->samples[f * 12 + o];
        mono[f] = s;
    }
    const auto ref = dir / "ref.wav";
    test::write_float_wav(ref, 48000, 1, mono);
    const auto r = sync_of(path, ref);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->offset_ms, 0.0);
    EXPECT_NEAR((*r)->peak_correlation, 1.0, 1e-6);
    EXPECT_EQ((*r)->duration_delta_ms, 0.0);
}

TEST(MeasureSync, SilentReferenceGivesNoResult) {
    TempDir dir;
    const auto path = dir / "m.wav";
    write_master(path, 48000, Programme(3.0).samples(48000, 3.0));
    const auto ref = dir / "silent.wav";
    test::write_pcm_wav(ref, 48000, 2, test::silence(2 * 48000 * 3));
    const auto r = sync_of(path, ref);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(*r);
}

TEST(MeasureSync, Errors) {
    TempDir dir;
    const auto content = Programme(1.0).samples(48000, 1.0);
    const auto master = dir / "m.wav";
    write_master(master, 48000, content);

    // A reference that cannot be opened: the open error under the step that says so.
    const auto missing = dir / "missing.wav";
    const auto r1 = sync_of(master, missing);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().full(), "the stereo reference cannot be read: " + open_wav(missing).error().full());

    const auto six = dir / "six.wav";
    test::write_pcm_wav(six, 48000, 6, test::silence(6 * 100));
    const auto r2 = sync_of(master, six);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().full(), "stereo reference must have 1 or 2 channels, got 6");

    // Sample rates below 100 Hz, master first (before it is rendered), then reference.
    const auto slow = dir / "slow.wav";
    test::write_pcm_wav(slow, 99, 1, content);
    const auto stereo = dir / "stereo.wav";
    test::write_pcm_wav(stereo, 48000, 2, test::interleave({content, content}));
    const auto slow_master = dir / "slow_master.wav";
    write_master(slow_master, 99, content);
    const auto r3 = sync_of(slow_master, stereo);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().full(), "invalid sample rate for sync envelope: 99");
    const auto r4 = sync_of(master, slow);
    ASSERT_FALSE(r4);
    EXPECT_EQ(r4.error().full(), "invalid sample rate for sync envelope: 99");
    const auto hundred = dir / "hundred.wav";
    test::write_pcm_wav(hundred, 100, 1, content);
    EXPECT_TRUE(sync_of(master, hundred));

    // A master without ADM metadata fails before its samples are read; a reference that
    // cannot be opened is told of whatever the master is.
    const auto plain = dir / "plain.wav";
    test::write_pcm_wav(plain, 48000, 1, content);
    const auto r5 = sync_of(plain, stereo);
    ASSERT_FALSE(r5);
    EXPECT_EQ(r5.error().full(), "no ADM render plan available");
    EXPECT_EQ(sync_of(plain, missing).error().full(), r1.error().full());

    // ADM metadata that cannot be parsed: its error under the step's name.
    const auto broken = dir / "broken.wav";
    test::WavSpec spec{.channels = 1};
    spec.before_data = {{.id = "chna", .payload = test::bytes_of("xx")}, {.id = "axml", .payload = test::bytes_of("<a>")}};
    test::write_wav(broken, spec, content);
    const auto opened = open_master(broken);
    ASSERT_TRUE(opened) << opened.error().full();
    ASSERT_FALSE(opened->plan);
    const auto r6 = sync_of(broken, stereo);
    ASSERT_FALSE(r6);
    EXPECT_EQ(r6.error().full(), "parse_render_plan: " + opened->plan.error().full());

    // A stream error of the reference, unchanged.
    const auto eight = dir / "eight.wav";
    test::write_wav(eight, test::WavSpec{.channels = 2, .bits = 8}, test::silence(200));
    const auto expected = for_each_block(test::read_handle(eight), open(eight), [](std::span<const float>) {});
    ASSERT_FALSE(expected);
    const auto r7 = sync_of(master, eight);
    ASSERT_FALSE(r7);
    EXPECT_EQ(r7.error().full(), expected.error().full());
}

TEST(SyncResultJson, KeysInOrder) {
    const SyncResult r{-100.0, 0.987654321, -100.00000000000568, "C:\\refs\\stereo \"mix\".wav"};
    EXPECT_EQ(json::to_json(r, serialize_sync_result),
              "{\"offset_ms\":-100.0,\"peak_correlation\":0.987654321,\"duration_delta_ms\":-100.00000000000568,"
              "\"ref_path\":\"C:\\\\refs\\\\stereo \\\"mix\\\".wav\"}");
    json::Writer w;
    {
        auto o = w.object();
        serialize_field_opt_sync_result(o, "sync", std::nullopt);
    }
    EXPECT_EQ(w.take(), "{\"sync\":null}");
}

}  // namespace
}  // namespace tavik
