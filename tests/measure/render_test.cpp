#include "measure/render.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/cpu_tiers.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/master_reader.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::TempDir;

// A plan for `channels` source channels with one static matrix.
RenderPlan static_plan(std::uint32_t channels, std::vector<float> matrix) {
    RenderPlan p;
    p.source_channels = channels;
    p.static_matrix = matrix;
    p.keyframe_times = {0.0};
    return p;
}

// Source channel k feeds output k at gain 1 (12 channels).
RenderPlan identity_plan() {
    std::vector<float> m(12 * 12, 0.0f);
    for (std::size_t k = 0; k < 12; ++k) m[k * 12 + k] = 1.0f;
    return static_plan(12, m);
}

std::vector<float> row(float g0, float g1 = 0.0f) {
    std::vector<float> r(12, 0.0f);
    r[0] = g0;
    r[1] = g1;
    return r;
}

// A dynamic plan on one source channel: an object locked to L and, when `right` is given,
// one locked to R, each with its gain at every keyframe time; the render computes the
// keyframe matrices from them.
RenderPlan dynamic_plan(std::vector<double> times, std::vector<float> left, std::vector<float> right = {}) {
    RenderPlan p = static_plan(1, row(left.front(), right.empty() ? 0.0f : right.front()));
    p.keyframe_times = times;
    p.is_dynamic = times.size() > 1;
    p.motion.beds.assign(12, 0.0f);
    PanParams lock;
    lock.channel_lock = true;
    for (const auto& [gains, x] : {std::pair{left, -1.0f}, std::pair{right, 1.0f}}) {
        if (gains.empty()) continue;
        KeyframeTrack track;
        for (std::size_t i = 0; i < gains.size(); ++i) track.push(times[i], {x, 1.0f, 0.0f}, gains[i], lock);
        p.motion.object_track.push_back(static_cast<std::uint32_t>(p.motion.tracks.size()));
        p.motion.object_row.push_back(1);
        p.motion.tracks.push_back(std::move(track));
    }
    return p;
}

WavInfo open(const std::filesystem::path& p) {
    auto info = open_wav(p);
    EXPECT_TRUE(info.has_value()) << info.error().full();
    return *info;
}

TEST(SamplePlanGains, StaticMatrixIsCopiedAndShortOnesZeroFilled) {
    RenderPlan p = static_plan(2, {1, 2, 3});
    p.keyframe_times = {0.0};
    std::vector<float> out(24, 9.0f);
    sample_plan_gains(p, 5.0, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[2], 3.0f);
    for (std::size_t i = 3; i < 24; ++i) EXPECT_EQ(out[i], 0.0f) << i;

    // Marked dynamic but with a single keyframe time: still the static matrix.
    RenderPlan one = dynamic_plan({0.0}, {0.25f});
    one.is_dynamic = true;
    one.static_matrix = row(0.5f);
    std::vector<float> g(12);
    sample_plan_gains(one, 3.0, g);
    EXPECT_EQ(g[0], 0.5f);
}

TEST(SamplePlanGains, KeyframesAreExactAndSegmentsInterpolate) {
    const RenderPlan p = dynamic_plan({0.0, 1.0, 3.0, 4.0}, {0.0f, 1.0f, 0.2f, 0.7f}, {0.0f, 0.5f, 0.0f, 0.0f});
    // The keyframe matrices are the objects panned at their state at each time.
    float m[4];
    for (std::size_t j = 0; j < 4; ++j) m[j] = keyframe_matrix(p, j)[0];
    EXPECT_EQ(m[1], 1.0f);
    EXPECT_NEAR(m[2], 0.2f, 1e-6);
    EXPECT_NEAR(m[3], 0.7f, 1e-6);
    std::vector<float> g(12);
    const std::pair<double, float> cases[] = {
        {-1.0, m[0]}, {0.0, m[0]}, {1.0, m[1]}, {3.0, m[2]}, {4.0, m[3]}, {100.0, m[3]},
        {0.25, m[0] + (m[1] - m[0]) * 0.25f},
        // segment 1 (1 s .. 3 s), halfway, in single precision
        {2.0, m[1] + (m[2] - m[1]) * 0.5f},
        // the fraction is rounded to single precision before it is applied
        {3.1, m[2] + (m[3] - m[2]) * static_cast<float>((3.1 - 3.0) / 1.0)},
    };
    for (auto [t, want] : cases) {
        sample_plan_gains(p, t, g);
        EXPECT_EQ(g[0], want) << t;
    }
    sample_plan_gains(p, 1.0, g);
    EXPECT_EQ(g[1], 0.5f);

    // One walk through the same times, back and forth, gives the same gains.
    PlanGains walk(p, 12);
    for (double t : {0.5, 1.0, 2.0, 3.1, 100.0, 0.25, 2.0, 3.0}) {
        std::vector<float> fresh(12);
        sample_plan_gains(p, t, fresh);
        walk.at(t, g);
        EXPECT_EQ(g, fresh) << t;
    }
}

TEST(RenderToPcm, IdentityPlanGivesTheSourceBack) {
    TempDir dir;
    // Two blocks and a short tail; float samples so that decoding is exact.
    const std::size_t frames = 65536 + 777;
    std::vector<float> src(frames * 12);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>((i * 7919) % 2001) / 1000.0f - 1.0f;
    test::write_float_wav(dir / "id.wav", 48000, 12, src);
    const WavInfo info = open(dir / "id.wav");
    auto pcm = render_to_pcm(test::read_handle(dir / "id.wav"), info, identity_plan());
    ASSERT_TRUE(pcm.has_value()) << pcm.error().full();
    EXPECT_EQ(pcm->channels, 12u);
    EXPECT_EQ(pcm->frames, frames);
    EXPECT_EQ(pcm->sample_rate, 48000u);
    EXPECT_EQ(pcm->samples, src);
}

TEST(RenderToPcm, PartialTrailingFrameIsNotRendered) {
    TempDir dir;
    test::WavSpec spec{.sample_rate = 44100, .channels = 2, .bits = 16};
    // 3 whole frames and 2 stray bytes.
    test::ByteBuilder data;
    for (int i = 0; i < 6; ++i) data.u16(static_cast<std::uint16_t>(0x2000));
    data.u16(0x4000);
    test::write_wav_bytes(dir / "odd.wav", spec, data.bytes);
    const WavInfo info = open(dir / "odd.wav");
    std::vector<float> m(24, 0.0f);
    m[0] = 1.0f;   // ch0 -> L
    m[12 + 2] = 2.0f;  // ch1 -> C
    auto pcm = render_to_pcm(test::read_handle(dir / "odd.wav"), info, static_plan(2, m));
    ASSERT_TRUE(pcm.has_value());
    EXPECT_EQ(pcm->frames, 3u);
    ASSERT_EQ(pcm->samples.size(), 36u);
    EXPECT_EQ(pcm->samples[12], 0.25f);
    EXPECT_EQ(pcm->samples[14], 0.5f);
    EXPECT_EQ(pcm->sample_rate, 44100u);
}

TEST(RenderToPcm, Errors) {
    TempDir dir;
    const std::vector<float> one(1200, 0.5f);
    test::write_pcm_wav(dir / "a.wav", 48000, 12, one, 16);
    WavInfo info = open(dir / "a.wav");
    const RenderPlan plan = identity_plan();

    // 4-bit samples reserve nothing and fail in the stream.
    WavInfo four = info;
    four.bits_per_sample = 4;
    EXPECT_EQ(render_to_pcm(test::read_handle(dir / "a.wav"), four, plan).error().full(), "unsupported bits_per_sample = 0");

    WavInfo eight = info;
    eight.bits_per_sample = 8;
    EXPECT_EQ(render_to_pcm(test::read_handle(dir / "a.wav"), eight, plan).error().full(),
              "unsupported PCM format tag=0x0001 bits=8 (bps=1)");

    WavInfo huge = info;
    huge.bits_per_sample = 8;
    huge.channels = 1;
    huge.data_size = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(render_to_pcm(test::read_handle(dir / "a.wav"), huge, plan).error().full(), "render_to_pcm: frame count too large");

    // A data size the file cannot supply reserves only what the file holds; the stream
    // then meets the end of the file.
    WavInfo lying = info;
    lying.data_size = std::uint64_t{1} << 40;
    EXPECT_EQ(render_to_pcm(test::read_handle(dir / "a.wav"), lying, plan).error().full(), "failed to fill whole buffer");

}

struct SubBlock {
    std::uint64_t first;
    std::size_t frames;
};

std::vector<SubBlock> sub_blocks(const std::filesystem::path& p, const RenderPlan& plan,
                                 const std::optional<MotionSource>& motion, std::vector<float>* out = nullptr) {
    const WavInfo info = open(p);
    std::vector<SubBlock> seen;
    const RenderSink sink = [&](std::uint64_t first, std::span<const float> r, std::span<const float> s) {
        EXPECT_EQ(r.size() / 12, s.size() / info.channels);
        seen.push_back({first, r.size() / 12});
        if (out) out->insert(out->end(), r.begin(), r.end());
    };
    EXPECT_TRUE(render_pass(test::read_handle(p), info, plan, motion, sink, [] { return false; }).has_value());
    return seen;
}

TEST(RenderPass, PlainGridRestartsAtEveryBlock) {
    TempDir dir;
    test::write_float_wav(dir / "m.wav", 48000, 1, std::vector<float>(65536 + 1500, 0.25f));
    const auto seen = sub_blocks(dir / "m.wav", static_plan(1, row(1.0f)), std::nullopt);
    ASSERT_EQ(seen.size(), 64u + 2u);
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(seen[i].first, i * 1024);
        EXPECT_EQ(seen[i].frames, 1024u);
    }
    EXPECT_EQ(seen[64].first, 65536u);
    EXPECT_EQ(seen[64].frames, 1024u);
    EXPECT_EQ(seen[65].first, 66560u);
    EXPECT_EQ(seen[65].frames, 476u);
}

TEST(RenderPass, MotionSourceSetsTheGridAndTheFraction) {
    TempDir dir;
    test::write_float_wav(dir / "m.wav", 48000, 1, std::vector<float>(65536 + 1200, 1.0f));
    std::vector<std::uint64_t> asked;
    // Gains ramp from 0 to 1 over every step, so each frame reads its own fraction.
    MotionSource motion{1000, [&](std::uint64_t frame, std::span<float> a, std::span<float> b) {
                            asked.push_back(frame);
                            std::fill(a.begin(), a.end(), 0.0f);
                            std::fill(b.begin(), b.end(), 0.0f);
                            b[0] = 1.0f;
                        }};
    std::vector<float> out;
    const auto seen = sub_blocks(dir / "m.wav", static_plan(1, row(0.5f)), motion, &out);
    // Sub-blocks end on multiples of 1000 counted from the first frame, and at the block end.
    ASSERT_GE(seen.size(), 67u);
    EXPECT_EQ(seen[65].first, 65000u);
    EXPECT_EQ(seen[65].frames, 536u);
    EXPECT_EQ(seen[66].first, 65536u);
    EXPECT_EQ(seen[66].frames, 464u);
    EXPECT_EQ(seen.back().first, 66000u);
    EXPECT_EQ(seen.back().frames, 736u);
    EXPECT_EQ(asked.size(), seen.size());
    EXPECT_EQ(asked[66], 65536u);
    for (std::size_t p = 0; p < out.size() / 12; ++p)
        ASSERT_EQ(out[p * 12], static_cast<float>(p % 1000) / 1000.0f) << p;
}

TEST(RenderPass, DynamicPlanStartsEachSubBlockAtItsOwnTime) {
    TempDir dir;
    // 1025 frames: one full sub-block and a single-frame one.
    test::write_float_wav(dir / "d.wav", 1000, 1, std::vector<float>(1025, 1.0f));
    const RenderPlan plan = dynamic_plan({0.0, 2.048}, {0.0f, 1.0f});
    std::vector<float> out;
    const auto seen = sub_blocks(dir / "d.wav", plan, std::nullopt, &out);
    ASSERT_EQ(seen.size(), 2u);
    std::vector<float> g(12);
    // Frame i of the first sub-block: A + (B - A) * i/1024, B being the gains at 1.024 s.
    sample_plan_gains(plan, 1.024, g);
    const float b = g[0];
    EXPECT_EQ(b, 0.5f);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[512 * 12], b * (512.0f / 1024.0f));
    EXPECT_EQ(out[1023 * 12], b * (1023.0f / 1024.0f));
    // The single-frame sub-block uses its start gains only.
    EXPECT_EQ(out[1024 * 12], b);
}

// A moving plan whose sources mostly stand still, as most objects of a master do: the
// render equals, bit for bit, each frame's gains interpolated between the sub-block's
// start and end gains and summed over the sources in channel order. Source 0 moves; 1 is
// a bed with a negative and a negative-zero gain; 2 is an object that stays put; 3 is an
// object at gain zero; 4 moves only from the second keyframe on, so it stands still through
// the first sub-block.
TEST(RenderPass, StillSourcesOfAMovingPlanRenderAsTheirInterpolation) {
    constexpr std::uint32_t kSources = 5;
    RenderPlan p = static_plan(kSources, std::vector<float>(kSources * 12, 0.0f));
    p.keyframe_times = {0.0, 0.0214, 0.05};  // the first sub-block ends at 0.02133 s
    p.is_dynamic = true;
    p.motion.beds.assign(kSources * 12, 0.0f);
    p.motion.beds[1 * 12 + 2] = -0.7f;
    p.motion.beds[1 * 12 + 5] = -0.0f;
    const auto track = [&](std::uint32_t row, std::vector<std::pair<Vec3f, float>> states) {
        KeyframeTrack t;
        for (std::size_t i = 0; i < states.size(); ++i)
            t.push(p.keyframe_times[i], states[i].first, states[i].second, PanParams{});
        p.motion.object_track.push_back(static_cast<std::uint32_t>(p.motion.tracks.size()));
        p.motion.object_row.push_back(row);
        p.motion.tracks.push_back(std::move(t));
    };
    track(1, {{{-1, 1, 0}, 1.0f}, {{1, 0.2f, 0.5f}, 0.8f}, {{0, -1, 1}, 1.0f}});
    track(3, {{{0.3f, 0.6f, 0}, 0.9f}, {{0.3f, 0.6f, 0}, 0.9f}, {{0.3f, 0.6f, 0}, 0.9f}});
    track(4, {{{0.5f, 0.5f, 0}, 0.0f}, {{0.5f, 0.5f, 0}, 0.0f}, {{0.5f, 0.5f, 0}, 0.0f}});
    track(5, {{{-0.5f, -0.5f, 0}, 0.6f}, {{-0.5f, -0.5f, 0}, 0.6f}, {{0.7f, 0.1f, 1}, 0.6f}});

    TempDir dir;
    constexpr std::size_t kFrames = 3001;  // two whole sub-blocks and a short one of an odd length
    std::vector<std::vector<float>> ch;
    for (std::uint32_t k = 0; k < kSources; ++k) ch.push_back(test::white_noise(kFrames, -10.0 - k, 40 + k));
    ch[2][100] = 0.0f;  // a silent sample is skipped
    const auto x = test::interleave(ch);
    test::write_float_wav(dir / "m.wav", 48000, kSources, x);
    std::vector<float> out;
    sub_blocks(dir / "m.wav", p, std::nullopt, &out);
    ASSERT_EQ(out.size(), kFrames * 12);

    std::vector<float> a(kSources * 12), e(kSources * 12);
    std::vector<std::size_t> still(kSources, 0);  // sub-blocks each source stood still in
    for (std::size_t from = 0; from < kFrames; from += 1024) {
        const std::size_t m = std::min<std::size_t>(1024, kFrames - from);
        sample_plan_gains(p, static_cast<double>(from) / 48000.0, a);
        sample_plan_gains(p, static_cast<double>(from + m) / 48000.0, e);
        for (std::size_t k = 0; k < kSources; ++k)
            still[k] += std::equal(a.begin() + k * 12, a.begin() + (k + 1) * 12, e.begin() + k * 12);
        for (std::size_t i = 0; i < m; ++i) {
            const float f = m > 1 ? static_cast<float>(i) / static_cast<float>(m) : 0.0f;
            for (std::size_t o = 0; o < 12; ++o) {
                float acc = 0.0f;
                for (std::size_t k = 0; k < kSources; ++k) {
                    const float s = x[(from + i) * kSources + k];
                    if (s == 0.0f) continue;
                    const float d = e[k * 12 + o] - a[k * 12 + o];
                    acc += s * (d * f + a[k * 12 + o]);
                }
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[(from + i) * 12 + o]), std::bit_cast<std::uint32_t>(acc))
                    << "frame " << from + i << " output " << o;
            }
        }
    }
    EXPECT_EQ(still, (std::vector<std::size_t>{0, 3, 3, 3, 1}));
}

// Integer PCM with many sources, each reaching a few outputs, as a 128-channel master's
// are: every output of every frame is still its sources' sum in channel order, bit for
// bit, whether the plan moves or stands or its outputs reach very different numbers of
// sources, over sources in whole groups of sixteen and a remainder, frames in whole groups
// of thirty-two, one of sixteen and a remainder.
TEST(RenderPass, ManySparseSourcesSumInChannelOrder) {
    constexpr std::uint32_t kSources = 37;
    constexpr std::size_t kFrames = 3001;
    std::vector<std::vector<float>> ch;
    for (std::uint32_t k = 0; k < kSources; ++k) ch.push_back(test::white_noise(kFrames, -3.0 - k % 7, 200 + k));
    for (std::size_t i = 0; i < kFrames; i += 97) ch[i % kSources][i] = 0.0f;
    TempDir dir;
    test::write_pcm_wav(dir / "p.wav", 48000, kSources, test::interleave(ch));

    // A bed of ten channels on outputs of their own; objects that stay put, move, or are
    // silent, each reaching the outputs the panner gives it.
    RenderPlan moving = static_plan(kSources, std::vector<float>(kSources * 12, 0.0f));
    moving.keyframe_times = {0.0, 0.03, 0.0625};
    moving.is_dynamic = true;
    moving.motion.beds.assign(kSources * 12, 0.0f);
    for (std::size_t k = 0; k < 10; ++k) moving.motion.beds[k * 12 + (k < 3 ? k : k + 1)] = k == 4 ? -0.0f : 0.9f;
    for (std::uint32_t k = 10; k < kSources; ++k) {
        KeyframeTrack t;
        const Vec3f from{-1.0f + 0.07f * static_cast<float>(k), 0.5f, 0.0f};
        const Vec3f to = k % 3 == 0 ? Vec3f{0.2f, -0.8f, 1.0f} : from;
        const float gain = k % 11 == 0 ? 0.0f : 0.8f;
        for (std::size_t i = 0; i < moving.keyframe_times.size(); ++i)
            t.push(moving.keyframe_times[i], i == 0 ? from : to, gain, PanParams{});
        moving.motion.object_track.push_back(static_cast<std::uint32_t>(moving.motion.tracks.size()));
        moving.motion.object_row.push_back(k + 1);
        moving.motion.tracks.push_back(std::move(t));
    }
    std::vector<float> sparse(kSources * 12, 0.0f);
    for (std::size_t k = 0; k < kSources; ++k)
        for (std::size_t o = k % 5; o < 12; o += 4 + k % 3) sparse[k * 12 + o] = 0.1f + 0.01f * static_cast<float>(k + o);
    // Outputs of very different reach: every source, one, none, the last sources only
    // (past the whole groups of sixteen), and every other source with signs that alternate.
    std::vector<float> uneven(kSources * 12, 0.0f);
    for (std::size_t k = 0; k < kSources; ++k) {
        uneven[k * 12 + 0] = 0.05f + 0.02f * static_cast<float>(k);
        if (k >= 32) uneven[k * 12 + 7] = -0.7f;
        if (k % 2 == 0) uneven[k * 12 + 9] = k % 4 == 0 ? 0.6f : -0.6f;
    }
    uneven[20 * 12 + 5] = 1.0f;

    const WavInfo info = open(dir / "p.wav");
    for (const auto& [name, plan] : {std::pair{"moving", moving}, std::pair{"standing", static_plan(kSources, sparse)},
                                     std::pair{"uneven", static_plan(kSources, uneven)}}) {
        SCOPED_TRACE(name);
        std::vector<float> a(kSources * 12), e(kSources * 12);
        std::size_t checked = 0;
        const RenderSink sink = [&](std::uint64_t first, std::span<const float> r, std::span<const float> x) {
            const std::size_t m = r.size() / 12;
            sample_plan_gains(plan, static_cast<double>(first) / 48000.0, a);
            sample_plan_gains(plan, static_cast<double>(first + m) / 48000.0, e);
            for (std::size_t i = 0; i < m; ++i) {
                const float f = m > 1 ? static_cast<float>(i) / static_cast<float>(m) : 0.0f;
                for (std::size_t o = 0; o < 12; ++o) {
                    float acc = 0.0f;
                    for (std::size_t k = 0; k < kSources; ++k) {
                        const float d = e[k * 12 + o] - a[k * 12 + o];
                        acc += x[i * kSources + k] * (plan.is_dynamic ? d * f + a[k * 12 + o] : a[k * 12 + o]);
                    }
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(r[i * 12 + o]), std::bit_cast<std::uint32_t>(acc))
                        << "frame " << first + i << " output " << o;
                }
            }
            checked += m;
        };
        ASSERT_TRUE(render_pass(test::read_handle(dir / "p.wav"), info, plan, std::nullopt, sink, [] { return false; }).has_value());
        EXPECT_EQ(checked, kFrames);
    }
}

TEST(RenderPass, ZeroSamplesAreSkippedAndNaNSamplesAreNot) {
    TempDir dir;
    // ch0 carries signal; ch1 is silent but its gains are NaN; ch2 holds one NaN sample.
    std::vector<float> src = {0.5f, 0.0f, 0.0f, 0.25f, 0.0f, std::nanf("")};
    test::write_float_wav(dir / "n.wav", 48000, 3, src);
    std::vector<float> m(36, 0.0f);
    m[0] = 1.0f;
    for (std::size_t o = 0; o < 12; ++o) m[12 + o] = std::nanf("");
    m[24 + 5] = 1.0f;
    const WavInfo info = open(dir / "n.wav");
    auto pcm = render_to_pcm(test::read_handle(dir / "n.wav"), info, static_plan(3, m));
    ASSERT_TRUE(pcm.has_value());
    EXPECT_EQ(pcm->samples[0], 0.5f);
    for (std::size_t o = 1; o < 12; ++o) EXPECT_EQ(pcm->samples[o], 0.0f) << o;
    // NaN times a zero gain is NaN: the NaN sample reaches every output.
    for (std::size_t o = 0; o < 12; ++o) EXPECT_TRUE(std::isnan(pcm->samples[12 + o])) << o;
}

TEST(RenderPass, EveryFrameSumsItsOwnSourcesInChannelOrder) {
    // Constant gains over frames of noise with order-sensitive sums, silent samples and a
    // NaN at different places: each output of each frame is its sources' sum in channel
    // order, bit for bit, whatever frames around it hold.
    constexpr std::uint32_t kSources = 5;
    constexpr std::size_t kFrames = 11;
    std::vector<std::vector<float>> ch;
    for (std::uint32_t k = 0; k < kSources; ++k) ch.push_back(test::white_noise(kFrames, -6.0 - k, 70 + k));
    ch[0][2] = 1e8f;
    ch[1][2] = -1e8f;
    ch[3][1] = 0.0f;
    ch[2][5] = 0.0f;
    ch[4][5] = -0.0f;
    ch[0][9] = std::nanf("");
    const auto x = test::interleave(ch);
    std::vector<float> gains = test::white_noise(kSources * 12, 0.0, 90);
    gains[2 * 12 + 4] = 0.0f;
    TempDir dir;
    test::write_float_wav(dir / "e.wav", 48000, kSources, x);
    auto pcm = render_to_pcm(test::read_handle(dir / "e.wav"), open(dir / "e.wav"), static_plan(kSources, gains));
    ASSERT_TRUE(pcm.has_value());
    ASSERT_EQ(pcm->samples.size(), kFrames * 12);
    for (std::size_t i = 0; i < kFrames; ++i)
        for (std::size_t o = 0; o < 12; ++o) {
            float acc = 0.0f;
            for (std::size_t k = 0; k < kSources; ++k) {
                const float s = x[i * kSources + k];
                if (s != 0.0f) acc += s * gains[k * 12 + o];
            }
            ASSERT_EQ(std::bit_cast<std::uint32_t>(pcm->samples[i * 12 + o]), std::bit_cast<std::uint32_t>(acc))
                << "frame " << i << " output " << o;
        }
}

TEST(RenderPass, SumsSourcesInChannelOrder) {
    TempDir dir;
    // 1 + 1e8 - 1e8 in single precision depends on the order of the sum: in channel
    // order (1 + 1e8) - 1e8 = 0, not 1.
    std::vector<float> src = {1.0f, 1e8f, -1e8f};
    test::write_float_wav(dir / "o.wav", 48000, 3, src);
    std::vector<float> m(36, 0.0f);
    m[0] = m[12] = m[24] = 1.0f;
    auto pcm = render_to_pcm(test::read_handle(dir / "o.wav"), open(dir / "o.wav"), static_plan(3, m));
    ASSERT_TRUE(pcm.has_value());
    EXPECT_EQ(pcm->samples[0], 0.0f);
}

// Every form of the render (the frame-by-frame one at each width, and the render by terms at
// each) gives the plain frame-by-frame form's output bit for bit: sources around the groups of sixteen, sub-blocks
// whose frames end past the groups of sixteen and thirty-two, constant, sparse, moving and
// non-finite gains, integer sources (which the render by terms takes) and float sources with
// silence, NaN, infinities and denormals.
TEST(RenderForms, EveryTierRendersAsThePlainForm) {
    constexpr std::size_t kFrames = 2 * 1024 + 47;
    struct Case {
        const char* name;
        std::size_t channels;
        bool pcm;
        int gains;  // 0 sparse, 1 every source everywhere, 2 one huge gain, 3 one infinite gain
        bool motion;
    };
    const Case cases[] = {
        {"1 source", 1, true, 1, false},       {"12 dense", 12, true, 1, false},
        {"15 sparse", 15, true, 0, false},     {"16 sparse", 16, true, 0, false},
        {"17 sparse", 17, true, 0, false},     {"31 dense", 31, true, 1, false},
        {"33 sparse", 33, true, 0, false},     {"40 sparse moving", 40, true, 0, true},
        {"40 dense moving", 40, true, 1, true}, {"20 huge gain", 20, true, 2, false},
        {"20 infinite gain", 20, true, 3, false}, {"18 float", 18, false, 0, false},
        {"18 float moving", 18, false, 1, true}, {"5 float infinite gain", 5, false, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> ch;
        for (std::size_t k = 0; k < c.channels; ++k) ch.push_back(test::white_noise(kFrames, -6.0 - k % 5, 900 + k));
        for (std::size_t i = 0; i < kFrames; i += 13) ch[i % c.channels][i] = 0.0f;
        if (!c.pcm) {
            ch[0][5] = std::numeric_limits<float>::quiet_NaN();
            ch[c.channels - 1][77] = std::numeric_limits<float>::infinity();
            ch[c.channels / 2][1500] = -std::numeric_limits<float>::infinity();
            ch[0][2000] = std::numeric_limits<float>::denorm_min();
        }
        const std::vector<float> block = test::interleave(ch);
        std::vector<float> gains(c.channels * 12, 0.0f);
        for (std::size_t k = 0; k < c.channels; ++k)
            for (std::size_t o = 0; o < 12; ++o)
                if (c.gains != 0 || (k + o) % 5 == 0) gains[k * 12 + o] = 0.05f + 0.01f * static_cast<float>((k * 7 + o) % 30);
        if (c.gains == 2) gains[3 * 12 + 4] = 3e38f;
        if (c.gains == 3) gains[(c.channels - 1) * 12 + 2] = std::numeric_limits<float>::infinity();
        const RenderPlan plan = static_plan(static_cast<std::uint32_t>(c.channels), gains);
        std::optional<MotionSource> motion;
        if (c.motion)
            motion = MotionSource{700, [&](std::uint64_t frame, std::span<float> a, std::span<float> b) {
                                      const float step = static_cast<float>(frame / 700);
                                      for (std::size_t j = 0; j < a.size(); ++j) {
                                          a[j] = gains[j] * (1.0f + 0.1f * step);
                                          // Some sources keep their gains through a step.
                                          b[j] = (j / 12) % 3 == 0 ? a[j] : gains[j] * (0.9f - 0.2f * step);
                                      }
                                  }};
        WavInfo info;
        info.channels = static_cast<std::uint16_t>(c.channels);
        info.sample_rate = 48000;
        info.format_tag = c.pcm ? kFormatPcm : kFormatFloat;
        info.bits_per_sample = c.pcm ? 24 : 32;
        // The reference: the plain frame-by-frame form alone, then every tier's forms.
        const RenderKernels frames_only{render_kernels(CpuTier::plain).frames, nullptr};
        std::vector<const RenderKernels*> forms = {&frames_only};
        for (CpuTier tier : test::runnable_tiers()) forms.push_back(&render_kernels(tier));
        std::vector<std::vector<float>> outs;
        for (const RenderKernels* kernels : forms) {
            BlockRenderer r(plan, info, motion, *kernels);
            std::vector<float> out;
            // Two blocks, the second starting in the middle of a sub-block of the motion.
            const std::size_t split = 1031 * c.channels;
            for (const auto& part : {std::span<const float>(block).first(split), std::span<const float>(block).subspan(split)})
                r.render(part, [&](std::uint64_t, std::span<const float> rendered, std::span<const float>) {
                    out.insert(out.end(), rendered.begin(), rendered.end());
                });
            ASSERT_EQ(out.size(), kFrames * 12);
            outs.push_back(std::move(out));
        }
        // A NaN is a NaN: which of two NaN operands an addition passes on (and so its sign)
        // is the compiler's choice, and nothing after the render reads more than that it is
        // one. Every other output is the same bits.
        const auto same = [](float a, float b) {
            return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
        };
        for (std::size_t t = 1; t < outs.size(); ++t) {
            SCOPED_TRACE(test::tier_trace(test::runnable_tiers()[t - 1]));
            for (std::size_t i = 0; i < outs[0].size(); ++i)
                ASSERT_TRUE(same(outs[t][i], outs[0][i]))
                    << "frame " << i / 12 << " output " << i % 12 << ": " << outs[t][i] << " against " << outs[0][i];
        }
    }
}

}  // namespace
}  // namespace tavik
