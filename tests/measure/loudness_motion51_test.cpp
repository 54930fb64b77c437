/*
 * Checks the 5.1 gains of point-like objects from the bottom up: first the trim quantiser and the
 * cubic decibel approximation, then the gains of one position, then a plan that serves start and
 * end matrices step by step. The last tests turn position blocks into keyframes, where moving()
 * gives an accepted object and each rejected row spoils a fresh copy of it. A plan carries state
 * between calls, namely the keyframe cursor, the smoothed position and the cached step, so the
 * order of frames asked for in its test matters. Many comparisons are exact on purpose and fail on
 * a change in the last bit.
 */
#include "measure/loudness_motion51.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

// Pins both the grid and its ties. Positive trims end at 0 and anything under -12 ends at -12. A
// value halfway between two grid points goes to the one nearer zero: -2.25 lies midway between
// -1.5 and -3 and gives -1.5, while -2.3 already gives -3.
TEST(QuantiseTrim, Table) {
    struct Row {
        float in, out;
    };
    for (const Row r : {Row{2.0f, 0.0f}, {0.0f, 0.0f}, {-0.375f, 0.0f}, {-0.4f, -0.75f}, {-2.25f, -1.5f},
                        {-2.3f, -3.0f}, {-5.0f, -4.5f}, {-11.3f, -12.0f}, {-11.25f, -10.5f}, {-20.0f, -12.0f},
                        {-0.75f, -0.75f}, {-6.7f, -6.0f}})
        EXPECT_EQ(quantise_trim_db(r.in), r.out) << r.in;
}

// The level is meant to be an approximation. It is exact at 0 dB and at one halving, and in
// between it stays within 0.002 of the true power without being equal to it, so putting std::pow
// in its place fails here.
TEST(LevelCubic, ApproximatesDecibels) {
    EXPECT_EQ(level_from_db(0.0, kFineLevelCubic), 1.0);
    EXPECT_EQ(level_from_db(-6.020599913279624, kFineLevelCubic), 0.5);  // exactly one octave down
    for (double db : {-0.75, -3.0, -4.5, -10.5, -12.0}) {
        EXPECT_NEAR(level_from_db(db, kFineLevelCubic), std::pow(10.0, db / 20.0), 2e-3) << db;
        EXPECT_NE(level_from_db(db, kFineLevelCubic), std::pow(10.0, db / 20.0)) << db;
        // The fine and the coarse cubic must differ at each level tried, which shows up a mix-up
        // of the two coefficient sets.
        EXPECT_NE(level_from_db(db, kCoarseLevelCubic), level_from_db(db, kFineLevelCubic)) << db;
    }
}

using G = std::array<float, 6>;  // by output: L R C LFE Ls Rs

// Spreads the five (output, gain) pairs over six slots, so slot 3, the LFE, stays 0. The last two
// arguments are the surround and the height trim in dB. A refused position is recorded as a
// failure and yields six zeros.
G gains_of(float x, float y, float z, float gain = 1.0f, float s = 0.0f, float h = 0.0f) {
    const auto p = motion51_gains(x, y, z, gain, s, h);
    EXPECT_TRUE(p) << x << "," << y << "," << z;
    G g{};
    // EXPECT_TRUE does not stop the function, so an empty result has to leave here before it is
    // dereferenced.
    if (!p) return g;
    // The pairs must arrive in this order; index 3 is skipped because the law gives the LFE no
    // gain.
    const std::array<std::size_t, 5> order{0, 1, 2, 4, 5};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ((*p)[i].first, order[i]);
        g[(*p)[i].first] = (*p)[i].second;
    }
    return g;
}

// x runs from -1 at the left to 1 at the right, y from -1 at the back to 1 at the front. In each
// corner, and at the front centre, one speaker carries everything. The tolerance is needed because
// the cosine of a rounded quarter turn is not exactly 0.
TEST(Motion51Gains, CornersAndEdges) {
    struct Row {
        float x, y;
        G expected;
    };
    const Row rows[] = {{0, 1, {0, 0, 1, 0, 0, 0}}, {-1, 1, {1, 0, 0, 0, 0, 0}}, {1, 1, {0, 1, 0, 0, 0, 0}},
                        {-1, -1, {0, 0, 0, 0, 1, 0}}};
    for (const Row& r : rows) {
        const G g = gains_of(r.x, r.y, 0);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(g[i], r.expected[i], 1e-7) << r.x << "," << r.y << " out " << i;
    }
    // (1, -1): right surround, with the surround pan at ix = 32767 exactly.
    const G rs = gains_of(1, -1, 0);
    EXPECT_NEAR(rs[5], 1.0f, 1e-7);
    EXPECT_NEAR(rs[4], 0.0f, 1e-7);
}

TEST(Motion51Gains, MiddleOfTheRoomTakesTheFullSurroundTrim) {
    const G g = gains_of(0, 0, 0, 1.0f, -3.0f);
    const double k = level_from_db(-3.0, kFineLevelCubic);  // yq = 0.5: t is the full trim
    // The middle sits at 0.5 * 32767 = 16383.5, and the expected table index is 16384, so the
    // angle is a hair over 45 degrees. Using exactly 45 degrees here would miss the float
    // comparison below.
    const double ay = 16384.0 / 32767.0 * 1.5707963267948966;
    EXPECT_FLOAT_EQ(g[2], static_cast<float>(std::cos(ay) * k));
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_EQ(g[1], 0.0f);
    // The share sent to the back is split a second time, between left and right. The squares of
    // the three gains add up to k * k, so panning keeps the power: about 0.501 for the centre and
    // 0.354 for each surround when k is about 0.708.
    const double back = std::sin(ay) * k;
    const double ax = 16384.0 / 32767.0 * 1.5707963267948966;
    EXPECT_FLOAT_EQ(g[4], static_cast<float>(std::cos(ax) * back));
    EXPECT_FLOAT_EQ(g[5], static_cast<float>(std::sin(ax) * back));
    EXPECT_NEAR(g[2], 0.7071 * k, 1e-4);
    // At the front edge the surround trim does not apply.
    EXPECT_EQ(gains_of(0, 1, 0, 1.0f, -3.0f)[2], 1.0f);
}

TEST(Motion51Gains, HeightChangesLevelOnly) {
    const G flat = gains_of(-0.3f, 0.4f, 0.0f);
    // Negative zero counts as floor level, although the smallest real step below it is refused in
    // the next test.
    EXPECT_EQ(gains_of(-0.3f, 0.4f, -0.0f), flat);
    const G up = gains_of(-0.3f, 0.4f, 1.0f, 1.0f, 0.0f, -3.0f);
    const double ratio = level_from_db(-3.0, kFineLevelCubic);
    // The expected value scales the gain after it was rounded to float, then rounds again. Since
    // the comparison is exact, applying the ratio earlier in the chain can break it.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(up[i], static_cast<float>(static_cast<double>(flat[i]) * ratio)) << i;
    // Without a height trim, height is level-neutral.
    EXPECT_EQ(gains_of(-0.3f, 0.4f, 0.5f), flat);
}

// A gain of 0 is valid and gives zeros, whereas a negative or infinite gain gives no result at
// all. The limits are tight: 1.0000001f is the next float above 1 and is already outside.
TEST(Motion51Gains, GainZeroAndInvalidInputs) {
    EXPECT_EQ(gains_of(0.2f, 0.2f, 0.2f, 0.0f), G{});
    // NaN compares false with every number, so these rows catch a range check that only looks for
    // values that are too small or too large.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float x, y, z, gain, s, h;
    };
    const Row rows[] = {{0, -1.0000001f, 0, 1, 0, 0}, {0, 0, 1.0000001f, 1, 0, 0}, {0, 0, -0.001f, 1, 0, 0},
                        {1.0000001f, 0, 0, 1, 0, 0},  {0, 1.0000001f, 0, 1, 0, 0}, {0, 0, 0, -0.1f, 0, 0},
                        {nan, 0, 0, 1, 0, 0},         {0, 0, nan, 1, 0, 0},        {0, 0, 0, inf, 0, 0},
                        {0, 0, 0, 1, nan, 0},         {0, 0, 0, 1, 0, inf}};
    for (const Row& r : rows)
        EXPECT_FALSE(motion51_gains(r.x, r.y, r.z, r.gain, r.s, r.h)) << r.x << " " << r.y << " " << r.z;
}

// Builds a channels x 12 matrix, row by row, in which only the given row is filled. The 5.1 gains
// take the first six columns and the other six stay 0. The position must be one that the law
// accepts, as the result is used unchecked.
std::vector<float> matrix_with(std::uint64_t channels, std::uint64_t row, float x, float y) {
    std::vector<float> m(channels * 12, 0.0f);
    const auto pairs = motion51_gains(x, y, 0, 1, 0, 0);
    for (const auto& [out, g] : *pairs) m[row * 12 + out] = g;
    return m;
}

// No motions, or a rate of 44.1 kHz, give no plan. The step doubles with the rate, so that 512
// frames at 48 kHz and 1024 at 96 kHz both last 10.67 ms. The cache is empty until a step has been
// served.
TEST(Motion51Plan, BuildConditions) {
    ObjectMotion51 m;
    m.keyframes = {{0, -1, 1, 0}, {48000, 1, 1, 0}};
    m.gain = 1.0f;
    EXPECT_FALSE(build_motion51_plan({}, std::vector<float>(12), 0, 0, 48000));
    EXPECT_FALSE(build_motion51_plan({m}, std::vector<float>(12), 0, 0, 44100));
    const auto p48 = build_motion51_plan({m}, std::vector<float>(12), 0, 0, 48000);
    const auto p96 = build_motion51_plan({m}, std::vector<float>(12), 0, 0, 96000);
    ASSERT_TRUE(p48 && p96);
    EXPECT_EQ(p48->step, 512u);
    EXPECT_EQ(p96->step, 1024u);
    EXPECT_FALSE(p48->cached_step);
}

// The step from 47104 ends at 47616, before the keyframe. The next one ends at 48128, past frame
// 48000, and so is the first to head for the new target.
TEST(Motion51Plan, TargetMovesAtTheStepThatPassesTheKeyframe) {
    // Row 1 moves from the left (frame 0) to the right (frame 48,000); row 0 is a
    // static bed that must never change.
    ObjectMotion51 m;
    m.keyframes = {{0, -1, 1, 0}, {48000, 1, 1, 0}};
    m.source_channel = 1;
    m.x = -1;
    m.y = 1;
    m.gain = 1.0f;
    // The row starts with the gains of the first keyframe, matching the position set in the
    // motion.
    auto matrix = matrix_with(2, 1, -1, 1);
    // The motion law has no gain for output 3, so this value shows whether the static row was left
    // alone.
    matrix[0 * 12 + 3] = 1.0f;
    auto plan = build_motion51_plan({m}, matrix, 0, 0, 48000);
    ASSERT_TRUE(plan);
    std::vector<float> start(24), end(24);
    // Decay over one step with a time constant of 25 ms: 512 / 1200 = 0.4267, and exp(-0.4267) =
    // 0.6527. Each step keeps this share of the distance to the target.
    const double d = std::exp(512.0 / (48000.0 * -0.025));
    EXPECT_NEAR(d, 0.6527, 1e-4);

    for (std::uint64_t frame = 0; frame < 47616; frame += 512) {
        validated_point_motion(*plan, frame, start, end);
        EXPECT_EQ(end[12 + 0], 1.0f) << frame;  // still hard left
        EXPECT_EQ(end[3], 1.0f);
    }
    validated_point_motion(*plan, 47616, start, end);
    EXPECT_EQ(plan->motions[0].cursor, 1u);
    // The distance -2 shrinks to -1.3054, which puts x at about -0.3054 after one step.
    EXPECT_DOUBLE_EQ(plan->motions[0].x, (-1.0 - 1.0) * d + 1.0);
    EXPECT_EQ(start[12 + 0], 1.0f);  // the step starts where the last one ended
    EXPECT_LT(end[12 + 0], 1.0f);
    EXPECT_EQ(end[3], 1.0f);
    const std::vector<float> first_end = end;
    // The same step served again (a block boundary inside it) gives the same gains.
    validated_point_motion(*plan, 47616 + 100, start, end);
    EXPECT_EQ(end, first_end);
    // The next step continues the smoothing.
    validated_point_motion(*plan, 48128, start, end);
    EXPECT_EQ(std::vector<float>(start.begin() + 12, start.end()),
              std::vector<float>(first_end.begin() + 12, first_end.end()));
    // Two decays leave x at about 0.148. A third factor of d would mean that the repeated call
    // inside the first step had moved the smoothing on.
    EXPECT_DOUBLE_EQ(plan->motions[0].x, ((-1.0 - 1.0) * d + 1.0 - 1.0) * d + 1.0);
}

// Sets everything a block needs to count as a point motion. The value 3 sets the two lowest bits
// of the coordinate mask; the row "Y not given" uses 5, which lacks the second of them.
AdmBlock jump_block(double rtime, double duration, double interpolation, Vec3f pos) {
    AdmBlock b;
    b.rtime = rtime;
    b.duration = duration;
    b.interpolation_length = interpolation;
    b.position = pos;
    b.jump_position = true;
    b.cartesian = true;
    b.coordinates_given = 3;
    return b;
}

// Three blocks over 1 s at 48 kHz: 0-0.25 s, 0.25-0.5 s, 0.5-1 s.
PlanObject moving() {
    PlanObject o;
    o.track_index = 3;
    o.gain = 1.0f;
    // Only the first block may have an interpolation length of 0. The others use 1/192 s, which is
    // 250 frames at 48 kHz.
    o.blocks = {jump_block(0.0, 0.25, 0.0, {-1, 1, 0}), jump_block(0.25, 0.25, 1.0 / 192, {0, 0, 0.5f}),
                jump_block(0.5, 0.5, 1.0 / 192, {1, -1, 0})};
    o.block_count = o.blocks.size();
    o.position = {-1, 1, 0};
    return o;
}

TEST(ObjectMotion51, ValidPointMotion) {
    const auto m = build_object_motion51(moving(), 48000, 48000);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->keyframes.size(), 3u);
    EXPECT_EQ(m->keyframes[0].frame, 0u);
    EXPECT_EQ(m->keyframes[1].frame, 12000u);
    EXPECT_EQ(m->keyframes[2].frame, 24000u);
    EXPECT_EQ(m->keyframes[1].z, 0.5);
    // Track indices count from 1 and source channels from 0.
    EXPECT_EQ(m->source_channel, 2u);
    EXPECT_EQ(m->cursor, 0u);
    EXPECT_EQ(m->x, -1.0);
    EXPECT_EQ(m->gain, 1.0f);
    // At 96 kHz the same blocks land on twice the frames.
    const auto m96 = build_object_motion51(moving(), 96000, 96000);
    ASSERT_TRUE(m96);
    EXPECT_EQ(m96->keyframes[2].frame, 48000u);
    // Gain 0 is a point motion too.
    PlanObject silent = moving();
    silent.gain = 0.0f;
    // Object and block gains have to change together, since a difference between them is a reason
    // for refusal.
    for (auto& b : silent.blocks) b.gain = 0.0f;
    EXPECT_TRUE(build_object_motion51(silent, 48000, 48000));
}

// Each row changes one condition of an accepted object, its length in frames or its rate, so a
// failure names the check that no longer holds. A gap of two frames between blocks is refused, as
// is a programme that runs 10 frames past the last block.
TEST(ObjectMotion51, RejectedMotions) {
    struct Row {
        const char* name;
        std::function<void(PlanObject&, std::uint64_t&, std::uint32_t&)> change;
    };
    const Row rows[] = {
        {"rate 44.1 kHz", [](PlanObject&, std::uint64_t&, std::uint32_t& r) { r = 44100; }},
        {"approximate", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.is_approximate = true; }},
        {"one block", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks.resize(1); }},
        {"object gain 0.5", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.gain = 0.5f; }},
        {"block gain differs", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[1].gain = 0.5f; }},
        {"no rtime", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[1].rtime.reset(); }},
        {"no interpolation length",
         [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[0].interpolation_length.reset(); }},
        {"no position", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[2].position.reset(); }},
        {"not cartesian", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[1].cartesian = false; }},
        {"no jump", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[1].jump_position = false; }},
        {"Y not given", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[1].coordinates_given = 5; }},
        {"position invalid", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[0].position_invalid = true; }},
        {"zero duration", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[1].duration = 0.0; }},
        {"gap between blocks",
         [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[2].rtime = *o.blocks[2].rtime + 2.0 / 48000; }},
        {"second interpolation 0",
         [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[1].interpolation_length = 0.0; }},
        {"first interpolation 1/192",
         [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[0].interpolation_length = 1.0 / 192; }},
        {"position outside the law", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.blocks[2].position = Vec3f{0, 0, 1.5f}; }},
        {"programme longer than the blocks", [](PlanObject&, std::uint64_t& f, std::uint32_t&) { f = 48010; }},
        {"keyframe beyond the programme", [](PlanObject&, std::uint64_t& f, std::uint32_t&) { f = 12000; }},
        {"first block after 0",
         [](PlanObject& o, std::uint64_t&, std::uint32_t&) {
             o.blocks[0].rtime = 0.9 / 48000;  // within the gap tolerance, but frame 1
             // Shortened by the same amount, so the block still ends at 0.25 s and leaves no gap;
             // only the late start remains wrong.
             o.blocks[0].duration = 0.25 - *o.blocks[0].rtime;
         }},
        {"track index 0", [](PlanObject& o, std::uint64_t&, std::uint32_t&) { o.track_index = 0; }},
    };
    for (const Row& row : rows) {
        PlanObject o = moving();
        std::uint64_t frames = 48000;
        std::uint32_t rate = 48000;
        row.change(o, frames, rate);
        EXPECT_FALSE(build_object_motion51(o, frames, rate)) << row.name;
    }
}

}  // namespace
}  // namespace tavik
