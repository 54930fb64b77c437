/*
 * Holds the panner to gains worked out by hand for points, ring angles, channel lock, zone
 * exclusion and divergence. Results mostly pass through `expect_gains`, which compares them as
 * output-to-gain maps, so the order of a GainList does not matter there. Expected values come from
 * the sine and cosine law over the segment between two speakers, or are fixed numbers.
 */
#include "readers/adm_pan.hpp"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

// The values index `excluded` and match `output` in a GainList, so their order is fixed: L is 0,
// Rtr is 11.
enum : std::uint8_t { L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr };

using Gains = std::map<int, float>;

// A repeated output is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value; the later gain then stays in the map.
Gains as_map(const GainList& l) {
    Gains m;
    for (const auto& e : l) {
        EXPECT_EQ(m.count(e.output), 0u) << "output " << int(e.output) << " twice";
        m[e.output] = e.gain;
    }
    return m;
}

void expect_gains(const GainList& got, const Gains& want, const std::string& what) {
    const Gains g = as_map(got);
    // With equal sizes, finding every wanted output also proves there are no extra ones.
    ASSERT_EQ(g.size(), want.size()) << what;
    for (const auto& [o, v] : want) {
        ASSERT_TRUE(g.count(o)) << what << ": output " << o << " missing";
        EXPECT_NEAR(g.at(o), v, 1e-6) << what << ": output " << o;
    }
}

PanParams params() { return PanParams{}; }

TEST(AdmPan, PointPanningTable) {
    // At z = 0.5 the height ring gets 0.5 and the ear ring sqrt(1 - 0.25) = 0.866, so the squares
    // sum to 1.
    const float h = std::sqrt(0.75f);
    // (-1, 1) is azimuth -45. Lss stands at -100 and L at -30, 70 degrees apart, so the point is
    // 55 degrees from Lss: Lss gets cos(55/70 * 90 degrees) and L the sine.
    struct Case {
        Vec3f p;
        Gains want;
        const char* what;
    } cases[] = {
        {{0, 1, 0}, {{C, 1.0f}}, "front centre"},
        {{0, 0, 0}, {{C, 1.0f}}, "origin counts as front"},
        {{0, 3, 0}, {{C, 1.0f}}, "distance has no effect"},
        {{-1, 1, 0}, {{Lss, std::cos(55.0f / 70.0f * 1.5707964f)}, {L, std::sin(55.0f / 70.0f * 1.5707964f)}}, "L speaker's own position"},
        {{0, -1, 0}, {{Rrs, 0.70710677f}, {Lrs, 0.70710677f}}, "straight back uses the closing segment"},
        {{1, 1, 0.5f}, {{R, h * std::cos(15.0f / 70.0f * 1.5707964f)}, {Rss, h * std::sin(15.0f / 70.0f * 1.5707964f)}, {Rtf, 0.5f}}, "right front half up"},
        {{0, 1, 1}, {{Ltf, 0.70710677f}, {Rtf, 0.70710677f}}, "top front: height ring only"},
        {{0, 1, -0.5f}, {{C, 1.0f}}, "below ear level is ear level"},
        {{-1, 0, 0}, {{Lss, std::cos(10.0f / 70.0f * 1.5707964f)}, {L, std::sin(10.0f / 70.0f * 1.5707964f)}}, "left side at -90"},
    };
    for (const auto& c : cases) expect_gains(pan_point(c.p, 1.0f), c.want, c.what);
    // Spot values the law is known by.
    const Gains l = as_map(pan_point({-1, 1, 0}, 1.0f));
    EXPECT_NEAR(l.at(Lss), 0.3303f, 1e-4);
    EXPECT_NEAR(l.at(L), 0.9439f, 1e-4);
    const Gains rf = as_map(pan_point({1, 1, 0.5f}, 1.0f));
    EXPECT_NEAR(rf.at(R), 0.8174f, 1e-4);
    EXPECT_NEAR(rf.at(Rss), 0.2860f, 1e-4);
}

TEST(AdmPan, RingEdgesAndOddAzimuths) {
    expect_gains(pan_ring(30.0f, 2.0f, ear_ring()), {{R, 2.0f}}, "exactly on a speaker");
    expect_gains(pan_ring(-180.0f, 1.0f, ear_ring()), {{Rrs, 0.70710677f}, {Lrs, 0.70710677f}}, "-180");
    expect_gains(pan_ring(540.0f, 1.0f, ear_ring()), {{Rrs, 0.70710677f}, {Lrs, 0.70710677f}}, "wraps");
    expect_gains(pan_ring(1e30f, 1.0f, ear_ring()), as_map(pan_ring(std::fmod(1e30f, 360.0f), 1.0f, ear_ring())), "far off");
    // NaN is never near anything, so this list is checked directly rather than through
    // `expect_gains`.
    const GainList nan = pan_ring(std::nanf(""), 1.0f, ear_ring());
    ASSERT_EQ(nan.size(), 2u);
    EXPECT_EQ(nan[0].output, Lrs);
    EXPECT_TRUE(std::isnan(nan[0].gain));
}

TEST(AdmPan, ChannelLock) {
    PanParams p = params();
    p.channel_lock = true;
    expect_gains(pan_object({-0.9f, 0.95f, 0}, 1.0f, p), {{L, 1.0f}}, "lock to L");
    // L is about 0.112 away, sqrt(0.01 + 0.0025), so a limit of 0.05 rules it out.
    p.max_distance = 0.05f;
    expect_gains(pan_object({-0.9f, 0.95f, 0}, 1.0f, p), as_map(pan_point({-0.9f, 0.95f, 0}, 1.0f)), "too far to lock");
    p.max_distance.reset();
    // L at (-1, 1, 0) and Lss at (-1, 0, 0) are both 0.5 away.
    expect_gains(pan_object({-1, 0.5f, 0}, 0.5f, p), {{L, 0.5f}}, "tie goes to the lower index");
    p.excluded[L] = true;
    expect_gains(pan_object({-0.9f, 0.95f, 0}, 1.0f, p), {{C, 1.0f}}, "an excluded output is not a lock target");
}

TEST(AdmPan, ZoneExclusion) {
    AdmBlock b;
    b.zones.push_back(AdmZone{-0.1f, 0.1f, 0.9f, 1.0f, -0.1f, 0.1f});  // around C
    const PanParams noc = block_pan_params(b);
    EXPECT_TRUE(noc.excluded[C]);
    EXPECT_TRUE(noc.excluded[LFE]);
    EXPECT_EQ(std::count(noc.excluded.begin(), noc.excluded.end(), true), 2);
    expect_gains(pan_object({0, 1, 0}, 1.0f, noc), {{C, 1.0f}}, "nothing left: exclusion ignored");

    AdmBlock side;
    side.zones.push_back(AdmZone{1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f});  // exactly Rss
    const PanParams norss = block_pan_params(side);
    EXPECT_TRUE(norss.excluded[Rss]);
    // Azimuth 63 lies between R at 30 and Rss at 100; with Rss out, R is scaled up to the full
    // 0.8.
    expect_gains(pan_object({1, 0.5f, 0}, 0.8f, norss), {{R, 0.8f}}, "R carries the whole gain");

    AdmBlock tol;
    tol.zones.push_back(AdmZone{-1.0000005f, -1.0000005f, 0.9999995f, 1.0f, 0.0f, 0.0f});  // L within tolerance
    EXPECT_TRUE(block_pan_params(tol).excluded[L]);
    EXPECT_EQ(block_pan_params(AdmBlock{}), PanParams{});
}

TEST(AdmPan, Divergence) {
    PanParams p = params();
    p.divergence = 1.0f;
    p.azimuth_range = 30.0f;
    expect_gains(pan_object({0, 1, 0}, 1.0f, p), {{L, 0.70710677f}, {R, 0.70710677f}}, "full divergence");

    p.divergence = 0.5f;
    p.azimuth_range.reset();
    // Sides at +-45 degrees: (x, y) = (-+0.7071, 0.7071), the L/R speaker directions.
    const GainList side = pan_point({-std::sin(45.0f * 0.017453292f), std::cos(45.0f * 0.017453292f), 0}, 0.5f);
    // C keeps sqrt(0.5) and each side gets half the gain: 0.5 + 0.25 + 0.25 = 1. The two side
    // lists share no output, so assigning loses nothing.
    Gains want{{C, 0.70710677f}};
    for (const auto& e : side) want[e.output] = e.gain;
    const GainList other = pan_point({std::sin(45.0f * 0.017453292f), std::cos(45.0f * 0.017453292f), 0}, 0.5f);
    for (const auto& e : other) want[e.output] = e.gain;
    expect_gains(pan_object({0, 1, 0}, 1.0f, p), want, "half divergence");
    // Divergence keeps the energy of the object.
    float energy = 0;
    for (const auto& e : pan_object({0.3f, 0.2f, 0.4f}, 1.0f, p)) energy += e.gain * e.gain;
    EXPECT_NEAR(energy, 1.0f, 1e-5);

    p.divergence = 1e-6f;
    EXPECT_EQ(pan_object({0.3f, 0.7f, 0}, 1.0f, p), pan_point({0.3f, 0.7f, 0}, 1.0f));
}

}  // namespace
}  // namespace tavik
