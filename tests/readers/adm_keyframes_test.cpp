#include "readers/adm_keyframes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

enum : std::uint8_t { L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr };

AdmBlock block(std::optional<double> rtime, std::optional<double> duration, Vec3f position) {
    AdmBlock b;
    b.rtime = rtime;
    b.duration = duration;
    b.position = position;
    return b;
}

ObjectKeyframeInput object(const std::vector<AdmBlock>& blocks, std::uint32_t track) {
    return ObjectKeyframeInput{blocks, track, blocks.empty() || !blocks[0].position ? Vec3f{0, 1, 0} : *blocks[0].position,
                               1.0f};
}

// The matrix of kept time i, computed from the motion the way a render does.
std::vector<float> matrix(const PlanKeyframes& k, std::size_t i) {
    MotionCursor cursor(k.motion);
    const auto m = cursor.matrix_at(k.times[i]);
    return {m.begin(), m.end()};
}

// Every object's positions at every kept time (the trajectory of a dynamic plan).
std::vector<float> trajectory(const PlanKeyframes& k) {
    MotionCursor cursor(k.motion);
    std::vector<float> out;
    for (double t : k.times) {
        const auto p = cursor.positions_at(t);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(Keyframes, BedsOnly) {
    GainList l;
    l.push(L, 1.0f);
    GainList tops;
    tops.push(Ltf, 0.70710677f);
    tops.push(Ltr, 0.70710677f);
    const BedRouting beds[] = {{1, l}, {2, tops}, {9, l}};  // track 9 lies beyond the matrix
    auto k = build_plan_keyframes(2, beds, {});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->times, std::vector<double>{0.0});
    const auto m = matrix(*k, 0);
    ASSERT_EQ(m.size(), 24u);
    EXPECT_EQ(m[L], 1.0f);
    EXPECT_EQ(m[12 + Ltf], 0.70710677f);
    EXPECT_FALSE(k->is_dynamic);
    EXPECT_TRUE(trajectory(*k).empty());
}

TEST(Keyframes, ObjectWithoutBlocksAndSingleBlock) {
    const std::vector<AdmBlock> none;
    ObjectKeyframeInput still{none, 1, {1, 1, 0}, 0.5f};
    const auto track = object_keyframes(still);
    ASSERT_EQ(track.keyframes.size(), 1u);
    EXPECT_EQ(track.keyframes[0].position, (Vec3f{1, 1, 0}));
    EXPECT_EQ(track.params_at(0), PanParams{});

    // rtime absent, 10 s at (-1, 0, 0): keyframes 0 and 10 with equal matrices, both kept.
    const std::vector<AdmBlock> one{block(std::nullopt, 10.0, {-1, 0, 0})};
    const ObjectKeyframeInput objs[] = {still, object(one, 2)};
    auto k = build_plan_keyframes(2, {}, objs);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->times, (std::vector<double>{0.0, 10.0}));
    EXPECT_TRUE(k->is_dynamic);
    EXPECT_EQ(matrix(*k, 0), matrix(*k, 1));
    EXPECT_EQ(trajectory(*k), (std::vector<float>{1, 1, 0, -1, 0, 0, 1, 1, 0, -1, 0, 0}));
}

TEST(Keyframes, SortByTimeMatchesAStableSort) {
    // Times on a coarse grid so that many are equal; the gain and the tag carry the push
    // order, so any reordering of equal times, or a tag left behind by its keyframe, shows.
    std::mt19937 rng(7);
    const auto keyframes = [&](std::size_t n, auto time_of) {
        std::vector<ObjectKeyframe> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back({time_of(i), {}, static_cast<float>(i)});
        return v;
    };
    std::uniform_int_distribution<int> jitter(-2, 2);
    const std::vector<std::pair<const char*, std::vector<ObjectKeyframe>>> cases{
        {"empty", {}},
        {"sorted", keyframes(1000, [](std::size_t i) { return static_cast<double>(i / 3); })},
        // A block's end a little past the next block's start, as rounding leaves it.
        {"nearly sorted", keyframes(5000, [&](std::size_t i) { return static_cast<double>(i / 2 + jitter(rng)); })},
        // Blocks far longer than their spacing: too far out of order to move one by one.
        {"reversed", keyframes(5000, [](std::size_t i) { return static_cast<double>((5000 - i) / 4); })},
        {"random", keyframes(5000, [&](std::size_t) { return static_cast<double>(rng() % 300); })},
        {"late tail", keyframes(3000, [](std::size_t i) { return i % 2 ? 1e6 - static_cast<double>(i) : static_cast<double>(i); })},
    };
    for (const auto& [name, input] : cases) {
        auto expected = input;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const ObjectKeyframe& a, const ObjectKeyframe& b) { return a.time < b.time; });
        auto sorted = input;
        std::vector<std::uint32_t> tags;
        for (const auto& k : input) tags.push_back(static_cast<std::uint32_t>(k.gain) * 3 + 1);
        sort_by_time(sorted, tags);
        EXPECT_EQ(sorted, expected) << name;
        ASSERT_EQ(tags.size(), sorted.size()) << name;
        for (std::size_t i = 0; i < tags.size(); ++i)
            ASSERT_EQ(tags[i], static_cast<std::uint32_t>(sorted[i].gain) * 3 + 1) << name << " " << i;
    }
}

TEST(Keyframes, PanningControlsAreHeldOncePerRun) {
    // 1,000 blocks: the first 400 plain, then 300 locked to the nearest speaker, then plain
    // again. Each keyframe still reads its own block's controls.
    std::vector<AdmBlock> blocks;
    for (int b = 0; b < 1000; ++b) {
        AdmBlock x = block(b * 0.01, 0.01, {b % 2 ? 1.0f : -1.0f, 1, 0});
        x.channel_lock = b >= 400 && b < 700;
        blocks.push_back(x);
    }
    const auto track = object_keyframes(object(blocks, 1));
    ASSERT_EQ(track.params.size(), 3u);
    EXPECT_FALSE(track.params[0].channel_lock);
    EXPECT_TRUE(track.params[1].channel_lock);
    EXPECT_FALSE(track.params[2].channel_lock);
    EXPECT_TRUE(object_state_at(track, 4.005).params->channel_lock);
    EXPECT_FALSE(object_state_at(track, 3.995).params->channel_lock);
    EXPECT_FALSE(object_state_at(track, 7.005).params->channel_lock);
    EXPECT_EQ(track.runs.size(), 3u);

    // A block that ends a rounding past the next one's start: sorting puts the next
    // block's first keyframe (locked) before this one's last (plain), and each keeps its
    // own controls.
    std::vector<AdmBlock> overlapping{block(0.0, 1.0000001, {-1, 1, 0}), block(1.0, 1.0, {1, 1, 0})};
    overlapping[1].channel_lock = true;
    const auto crossed = object_keyframes(object(overlapping, 1));
    ASSERT_EQ(crossed.keyframes.size(), 4u);
    EXPECT_EQ(crossed.keyframes[1].time, 1.0);
    ASSERT_EQ(crossed.runs.size(), 4u);
    EXPECT_TRUE(crossed.params_at(1).channel_lock);
    EXPECT_FALSE(crossed.params_at(2).channel_lock);
    EXPECT_TRUE(object_state_at(crossed, 1.00000005).params->channel_lock);
    EXPECT_FALSE(object_state_at(crossed, 1.5).params->channel_lock);

    // Controls are told apart to the bit: a divergence of -0 is not held as one of +0.
    std::vector<AdmBlock> signed_zero{block(0.0, 1.0, {0, 1, 0}), block(1.0, 1.0, {0, 1, 0})};
    signed_zero[0].divergence = 0.0f;
    signed_zero[1].divergence = -0.0f;
    const auto zeros = object_keyframes(object(signed_zero, 1));
    ASSERT_EQ(zeros.params.size(), 2u);
    EXPECT_TRUE(std::signbit(*object_state_at(zeros, 1.5).params->divergence));
}

TEST(Keyframes, RampIsSampledEveryFiftyMilliseconds) {
    const std::vector<AdmBlock> blocks{block(0.0, 1.0, {0, 1, 0}), block(1.0, 1.0, {-1, 0, 0})};
    const ObjectKeyframeInput objs[] = {object(blocks, 1)};
    auto k = build_plan_keyframes(1, {}, objs);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->times.size(), 22u);
    EXPECT_EQ(k->times[0], 0.0);
    EXPECT_EQ(k->times[1], 1.0);
    double v = 1.0;
    for (int i = 2; i <= 20; ++i) EXPECT_EQ(k->times[i], v += 0.05) << i;  // repeated addition
    EXPECT_EQ(k->times[21], 2.0);
    // Halfway through: (-0.5, 0.5, 0).
    const auto positions = trajectory(*k);
    EXPECT_NEAR(positions[11 * 3 + 0], -0.5f, 1e-6);
    EXPECT_NEAR(positions[11 * 3 + 1], 0.5f, 1e-6);
    EXPECT_EQ(matrix(*k, 0)[C], 1.0f);
    EXPECT_EQ(matrix(*k, 21)[C], 0.0f);
}

TEST(Keyframes, JumpsAndRests) {
    const Vec3f A{0, 1, 0}, B{1, 1, 0}, Cc{-1, 1, 0};
    AdmBlock jump = block(5.0, std::nullopt, B);
    jump.jump_position = true;
    const std::vector<AdmBlock> plain{block(0.0, std::nullopt, A), jump};
    auto track = object_keyframes(object(plain, 1));
    const ObjectKeyframeInput objs[] = {object(plain, 1)};
    auto k = build_plan_keyframes(1, {}, objs);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->times.size(), 3u);
    EXPECT_EQ(k->times[0], 0.0);
    EXPECT_DOUBLE_EQ(k->times[1], 5.0 - 1e-6);
    EXPECT_EQ(k->times[2], 5.0);
    EXPECT_EQ(object_state_at(track, 4.999999).position, A);
    EXPECT_EQ(object_state_at(track, 5.0).position, B);

    // A block ending exactly at the jump: at 5 s the earlier keyframe still holds A.
    const std::vector<AdmBlock> ends{block(0.0, 5.0, A), jump, block(6.0, 1.0, Cc)};
    const auto t2 = object_keyframes(object(ends, 1));
    EXPECT_EQ(object_state_at(t2, 5.0).position, A);
    EXPECT_EQ(object_state_at(t2, 5.5).position, B);
    EXPECT_EQ(object_state_at(t2, 6.5).position, (Vec3f{0, 1, 0}));

    // A jump with an interpolation length moves over that length from the block start.
    AdmBlock glide = block(2.0, 1.0, B);
    glide.jump_position = true;
    glide.interpolation_length = 0.5;
    const std::vector<AdmBlock> gl{block(0.0, 1.0, A), glide};
    const auto t3 = object_keyframes(object(gl, 1));
    EXPECT_EQ(object_state_at(t3, 1.5).position, A);  // rests between the blocks
    EXPECT_EQ(object_state_at(t3, 2.0).position, A);
    EXPECT_EQ(object_state_at(t3, 2.25).position, (Vec3f{0.5f, 1, 0}));
    EXPECT_EQ(object_state_at(t3, 2.5).position, B);
}

TEST(Keyframes, GainChangesAloneAreNotSampled) {
    AdmBlock a = block(0.0, 1.0, {0, 1, 0});
    AdmBlock b = block(1.0, 1.0, {0, 1, 0});
    b.gain = 0.0f;
    const std::vector<AdmBlock> blocks{a, b};
    const ObjectKeyframeInput objs[] = {object(blocks, 1)};
    auto k = build_plan_keyframes(1, {}, objs);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->times, (std::vector<double>{0.0, 1.0, 2.0}));
    EXPECT_EQ(matrix(*k, 2)[C], 0.0f);
}

TEST(Keyframes, LongMotionIsCoarsenedAndSamplingIsCapped) {
    // Across the front from left to right: every sampled matrix differs.
    const std::vector<AdmBlock> start{block(0.0, std::nullopt, {-1, 1, 0}), block(0.0, 10000.0, {1, 1, 0})};
    const ObjectKeyframeInput moving[] = {object(start, 1)};
    auto k = build_plan_keyframes(1, {}, moving);
    ASSERT_TRUE(k);
    EXPECT_LE(k->times.size(), 40000u);
    EXPECT_GT(k->times.size(), 30000u);
    EXPECT_EQ(k->times.back(), 10000.0);

    const auto track = object_keyframes(moving[0]);
    const std::vector<KeyframeTrack> tracks{track};
    const double times[] = {0.0, 10000.0};
    const auto grid = sample_times(times, 0.01, tracks);
    EXPECT_EQ(grid.size(), 320001u);  // interior appends stop at 320,000 entries; the end stays
    EXPECT_EQ(grid.back(), 10000.0);
    EXPECT_EQ(sample_times(times, 0.0, tracks).size(), 2u);
    EXPECT_EQ(sample_times(times, std::nan(""), tracks).size(), 2u);
}

TEST(Keyframes, PruningKeepsRunEndsAndEveryChange) {
    // Still from 0 to 1, moves 1 to 1.2, still to 2, still again to 3 (a run of equal matrices).
    const std::vector<AdmBlock> blocks{block(0.0, 1.0, {0, 1, 0}), block(1.0, 0.2, {1, 1, 0}),
                                       block(1.2, 0.8, {1, 1, 0}), block(2.0, 1.0, {1, 1, 0})};
    const ObjectKeyframeInput objs[] = {object(blocks, 1)};
    auto k = build_plan_keyframes(1, {}, objs);
    ASSERT_TRUE(k);
    // 0 and 1 equal but 1 differs from 1.05; 1.2, 2 and 3 equal: 2 goes, 1.2 and 3 stay.
    ASSERT_EQ(k->times.size(), 7u);
    EXPECT_EQ(k->times[0], 0.0);
    EXPECT_EQ(k->times[1], 1.0);
    EXPECT_NEAR(k->times[2], 1.05, 1e-12);
    EXPECT_NEAR(k->times[4], 1.15, 1e-12);
    EXPECT_NEAR(k->times[5], 1.2, 1e-12);
    EXPECT_EQ(k->times[6], 3.0);
}

// The kept matrices are exactly what a plain evaluation gives at those times: zero matrix,
// beds, then every object's panned state in order.
TEST(Keyframes, MatricesAreBitIdenticalToAPlainEvaluation) {
    AdmBlock d0 = block(0.0, 0.7, {0.2f, 0.9f, 0.3f});
    d0.divergence = 0.4f;
    AdmBlock d1 = block(0.7, 0.9, {-0.8f, -0.4f, 0.1f});
    d1.zones.push_back(AdmZone{-1, -1, 0, 0, 0, 0});
    AdmBlock d2 = block(2.0, 1.0, {0.9f, 0.1f, 0.8f});
    d2.jump_position = true;
    d2.interpolation_length = 0.3;
    const std::vector<AdmBlock> a{d0, d1, d2};
    AdmBlock e0 = block(0.0, 1.3, {-1, 1, 0});
    e0.channel_lock = true;
    const std::vector<AdmBlock> b{e0, block(1.3, 2.1, {0.3f, -1, 1})};
    GainList lfe;
    lfe.push(LFE, 1.0f);
    const BedRouting beds[] = {{1, lfe}, {3, lfe}};
    // Several rows share a track index and a channel, as chna rows may.
    const ObjectKeyframeInput objs[] = {object(a, 1), object(b, 2), object(a, 3), object(b, 1), object(a, 2)};
    auto k = build_plan_keyframes(3, beds, objs);
    ASSERT_TRUE(k);
    ASSERT_GT(k->times.size(), 40u);
    std::vector<KeyframeTrack> tracks;
    for (const auto& o : objs) tracks.push_back(object_keyframes(o));
    // One cursor walks every kept time, as a render does, and starts over once.
    MotionCursor cursor(k->motion);
    const auto positions = trajectory(*k);
    for (std::size_t i = 0; i < k->times.size(); ++i) {
        std::vector<float> m(36, 0.0f);
        for (const auto& bed : beds)
            if (bed.track_index <= 3)
                for (const auto& e : bed.routing) m[(bed.track_index - 1) * 12 + e.output] += e.gain;
        for (std::size_t o = 0; o < std::size(objs); ++o) {
            const ObjectState s = object_state_at(tracks[o], k->times[i]);
            for (const auto& e : pan_object(s.position, s.gain, *s.params))
                m[(objs[o].track_index - 1) * 12 + e.output] += e.gain;
            for (int c = 0; c < 3; ++c) EXPECT_EQ(positions[(i * 5 + o) * 3 + c], s.position[c]);
        }
        EXPECT_EQ(std::memcmp(m.data(), cursor.matrix_at(k->times[i]).data(), 36 * sizeof(float)), 0)
            << "keyframe " << i;
        EXPECT_EQ(std::memcmp(m.data(), matrix(*k, i).data(), 36 * sizeof(float)), 0) << "keyframe " << i;
        if (i == k->times.size() / 2) {
            // Back to the start and forward again: the same matrices.
            EXPECT_EQ(std::memcmp(matrix(*k, 0).data(), cursor.matrix_at(0.0).data(), 36 * sizeof(float)), 0);
            cursor.matrix_at(k->times[i - 1]);
        }
    }
}

// The grid is pruned in stretches at once: runs of equal matrices that cross the cuts,
// changes right at them and a grid of three times give what one walk gives, and what a
// plain evaluation of each time's neighbours gives.
TEST(Keyframes, PruningInStretchesMatchesOneWalk) {
    // Still, then moving, then still again, twice over, with a gain step in between.
    std::vector<AdmBlock> blocks{block(0.0, 1.0, {0, 1, 0}), block(1.0, 0.5, {1, 1, 0}), block(1.5, 1.7, {1, 1, 0}),
                                 block(3.2, 0.01, {-0.5f, 0.2f, 0.7f}), block(3.21, 2.0, {-0.5f, 0.2f, 0.7f})};
    blocks[4].gain = 0.5f;
    const std::vector<AdmBlock> other{block(0.0, 2.5, {0.3f, -1, 0}), block(2.5, 0.3, {-1, -1, 1})};
    const ObjectKeyframeInput objs[] = {object(blocks, 1), object(other, 2), object(blocks, 2)};
    auto k = build_plan_keyframes(2, {}, objs);
    ASSERT_TRUE(k);
    std::vector<double> grid;
    for (int i = 0; i <= 700; ++i) grid.push_back(i * 0.01);
    std::vector<std::uint8_t> plain(grid.size(), 1);
    for (std::size_t i = 1; i + 1 < grid.size(); ++i) {
        const auto at = [&](std::size_t j) {
            MotionCursor fresh(k->motion);
            const auto m = fresh.matrix_at(grid[j]);
            return std::vector<float>(m.begin(), m.end());
        };
        plain[i] = !(at(i) == at(i - 1) && at(i) == at(i + 1));
    }
    ASSERT_GT(std::count(plain.begin(), plain.end(), 0), 300);
    ASSERT_GT(std::count(plain.begin(), plain.end(), 1), 100);
    for (std::size_t parts : {1, 2, 3, 7, 64, 699, 5000})
        EXPECT_EQ(kept_grid_times(grid, k->motion, parts), plain) << parts << " stretches";
    const std::vector<double> three{0.0, 0.5, 1.0};
    EXPECT_EQ(kept_grid_times(three, k->motion, 4), (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_EQ(kept_grid_times(std::span(three).first(2), k->motion, 2), (std::vector<std::uint8_t>{1, 1}));
}

// A block that starts where the one before it ended, at its state and with its controls,
// adds no keyframe repeating the last: every state, at the keyframe times and between them,
// is the same to the bit as with every keyframe kept.
TEST(Keyframes, RepeatedKeyframesAreLeftOutWithoutChangingAState) {
    std::vector<AdmBlock> blocks;
    const double step = 0.25;  // exact: each block starts where the last ended, to the bit
    for (int b = 0; b < 40; ++b) {
        AdmBlock x = block(b * step, step, {b % 3 == 0 ? 0.5f : -0.25f, 1.0f - 0.125f * static_cast<float>(b % 5), 0});
        if (b % 7 == 3) x.divergence = 0.5f;  // new controls: their first keyframe stays
        if (b % 11 == 5) x.gain = 0.5f;
        if (b == 20) x.rtime = b * step + 0.125;  // a gap: nothing repeats
        blocks.push_back(x);
    }
    const ObjectKeyframeInput input = object(blocks, 1);
    const KeyframeTrack kept = object_keyframes(input);

    // Every keyframe, as two a block.
    KeyframeTrackBuilder every;
    Vec3f position = *blocks.front().position;
    float gain = 1.0f;
    every.push(0.0, position, gain, block_pan_params(blocks.front()));
    for (const AdmBlock& b : blocks) {
        const PanParams params = block_pan_params(b);
        every.push(*b.rtime, position, gain, params);
        position = *b.position;
        gain = b.gain.value_or(gain);
        every.push(*b.rtime + *b.duration, position, gain, params);
    }
    const KeyframeTrack all = std::move(every).finish();
    ASSERT_LT(kept.keyframes.size(), all.keyframes.size() - 20);

    std::vector<double> times;
    for (const auto& k : all.keyframes) times.insert(times.end(), {k.time, k.time + 0.01, k.time + 0.1});
    for (double t : times) {
        const ObjectState a = object_state_at(all, t), b = object_state_at(kept, t);
        EXPECT_EQ(std::memcmp(&a.position, &b.position, sizeof a.position), 0) << t;
        EXPECT_EQ(std::memcmp(&a.gain, &b.gain, sizeof a.gain), 0) << t;
        EXPECT_EQ(*a.params, *b.params) << t;
    }
}

TEST(Keyframes, LongFineAutomationKeepsOnlyTimesAndBlocks) {
    // 1,024 source channels moving for 2,000 s: every sampled matrix differs, and a matrix
    // per kept time would take 1.9 GB. The plan keeps the times and the object's keyframes.
    const std::vector<AdmBlock> sweep{block(0.0, std::nullopt, {-1, 1, 0}), block(0.0, 2000.0, {1, 1, 0})};
    const ObjectKeyframeInput one[] = {object(sweep, 1)};
    auto k = build_plan_keyframes(1024, {}, one);
    ASSERT_TRUE(k) << k.error().full();
    EXPECT_GT(k->times.size(), 30000u);
    ASSERT_EQ(k->motion.tracks.size(), 1u);
    EXPECT_EQ(k->motion.tracks[0].keyframes.size(), 2u);  // the repeats at 0 s left out
    EXPECT_EQ(k->motion.beds.size(), 1024u * 12);

    // 100,000 blocks of 512 samples (17.8 minutes): every block boundary is a kept time.
    std::vector<AdmBlock> fine;
    for (int b = 0; b < 100000; ++b)
        fine.push_back(block(b * (512.0 / 48000), 512.0 / 48000, {b % 2 ? 1.0f : -1.0f, 1, 0}));
    const ObjectKeyframeInput moving[] = {object(fine, 128)};
    k = build_plan_keyframes(128, {}, moving);
    ASSERT_TRUE(k) << k.error().full();
    EXPECT_EQ(k->times.size(), 100001u);
    // Two keyframes a block, less those where a block starts exactly where the last ended.
    EXPECT_LT(k->motion.tracks[0].keyframes.size(), 200001u);
    EXPECT_GT(k->motion.tracks[0].keyframes.size(), 100001u);
    EXPECT_EQ(matrix(*k, 1)[127 * 12 + Lss], matrix(*k, 3)[127 * 12 + Lss]);
    EXPECT_NE(matrix(*k, 1)[127 * 12 + Lss], matrix(*k, 2)[127 * 12 + Lss]);
}

}  // namespace
}  // namespace tavik
