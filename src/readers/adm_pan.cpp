/*
 * Turns an object's position, gain and controls into a short list of output gains. The fullest
 * path starts at pan_object, which splits the object into up to three points by divergence. Each
 * point then passes through the channel lock and the zone exclusion, and reaches the plain
 * two-ring law when no lock takes it. The stages share the speaker positions and rings below and
 * keep no state between calls, so a result depends on the arguments alone.
 */
#include "readers/adm_pan.hpp"

#include <algorithm>
#include <cmath>

namespace tavik {
namespace {

constexpr float kHalfPi = 1.5707964f;
constexpr float kRadToDeg = 57.29578f;
constexpr float kDegToRad = 0.017453292f;

// Room coordinates by output index: x runs to the right, y to the front, z upwards. Zone exclusion
// and channel lock both index this table, so its order must match the outputs.
constexpr std::array<Vec3f, kPlanOutputs> kPositions{{
    {-1, 1, 0}, {1, 1, 0},  {0, 1, 0},   {0, 1, -1}, {-1, 0, 0}, {1, 0, 0},
    {-1, -1, 0}, {1, -1, 0}, {-1, 1, 1}, {1, 1, 1},  {-1, -1, 1}, {1, -1, 1},
}};

// Output indices: L 0, R 1, C 2, LFE 3, Lss 4, Rss 5, Lrs 6, Rrs 7, Ltf 8, Rtf 9, Ltr 10, Rtr 11.
constexpr std::array<RingSpeaker, 7> kEarRing{{
    {6, -145.0f}, {4, -100.0f}, {0, -30.0f}, {2, 0.0f}, {1, 30.0f}, {5, 100.0f}, {7, 145.0f},
}};
// Both rings must stay in ascending azimuth: pan_ring pairs neighbours and closes the circle by
// adding a turn to the first entry.
constexpr std::array<RingSpeaker, 4> kHeightRing{{
    {10, -135.0f}, {8, -45.0f}, {9, 45.0f}, {11, 135.0f},
}};

// The result lies in [-180, 180), so 180 becomes -180.
float wrap_degrees(float a) {
    // Far-off values are brought near first so that the stepping below always ends; every
    // azimuth the law itself produces is already within a turn of the range.
    if (std::fabs(a) > 720.0f) a = std::fmod(a, 360.0f);
    while (a < -180.0f) a += 360.0f;
    while (a >= 180.0f) a -= 360.0f;
    return a;
}

float sum_of_squares(const GainList& l) {
    float s = 0.0f;
    for (const auto& e : l) s += e.gain * e.gain;
    return s;
}

}  // namespace

std::span<const RingSpeaker> ear_ring() { return kEarRing; }

// A speaker is excluded when its nominal position lies in a zone, edges included. A zone with minX
// and maxX both -1 and full y and z takes out outputs 0, 4, 6, 8 and 10.
PanParams block_pan_params(const AdmBlock& block) {
    PanParams p;
    p.max_distance = block.max_distance;
    p.divergence = block.divergence;
    p.azimuth_range = block.azimuth_range;
    p.channel_lock = block.channel_lock;
    constexpr float tol = 1e-6f;
    for (std::size_t i = 0; i < kPlanOutputs; ++i) {
        if (i == 3) continue;  // LFE is always excluded
        const Vec3f& o = kPositions[i];
        for (const AdmZone& z : block.zones) {
            if (z.min_x - tol <= o[0] && o[0] <= z.max_x + tol && z.min_y - tol <= o[1] && o[1] <= z.max_y + tol &&
                z.min_z - tol <= o[2] && o[2] <= z.max_z + tol) {
                p.excluded[i] = true;
                break;
            }
        }
    }
    return p;
}

// The first segment holding the azimuth shares the gain by cosine and sine, so the squares sum to
// gain squared. Azimuth 15 lies halfway between outputs 2 and 1, and each gets 0.707 of the gain.
GainList pan_ring(float azimuth, float gain, std::span<const RingSpeaker> ring) {
    GainList out;
    if (ring.empty()) return out;
    // Only finite values wrap; NaN falls through to the first segment below.
    const float a = std::isfinite(azimuth) ? wrap_degrees(azimuth) : azimuth;
    const std::size_t n = ring.size();
    for (std::size_t k = 0; k < n; ++k) {
        const RingSpeaker& lo = ring[k];
        const RingSpeaker& hi = ring[(k + 1) % n];
        const float c = lo.azimuth;
        const float f = k + 1 < n ? hi.azimuth : hi.azimuth + 360.0f;
        // Lets the closing segment match: -180 becomes 180, halfway between 145 and 215, and is
        // shared equally by the two rear speakers.
        const float e = a < c ? a + 360.0f : a;
        if (c > e + 1e-4f || f < e - 1e-4f) continue;
        const float t = std::clamp((e - c) / std::max(f - c, 1e-6f), 0.0f, 1.0f);
        // At a segment's end only one speaker is listed. A second entry with a vanishing gain
        // would still count as touching an excluded output in pan_point_constrained.
        if (t <= 1e-6f) {
            out.push(lo.output, gain);
        } else if (t >= 0.999999f) {
            out.push(hi.output, gain);
        } else {
            out.push(lo.output, gain * std::cos(t * kHalfPi));
            out.push(hi.output, gain * std::sin(t * kHalfPi));
        }
        return out;
    }
    out.push(ring[0].output, gain);
    return out;
}

// Only the direction of x and y matters, not their length; straight overhead counts as azimuth 0.
// The rings share power by height: z 0.6 gives 0.8 of the gain to the ear ring and 0.6 to the
// height ring. They have no output in common, so no output is listed twice.
GainList pan_point(const Vec3f& position, float gain) {
    const auto [x, y, z] = position;
    float a = 0.0f;
    if (!(std::fabs(x) < 1e-6f && std::fabs(y) < 1e-6f)) {
        a = std::atan2(x, y) * kRadToDeg;
        if (std::isfinite(a)) a = wrap_degrees(a);
    }
    // Positions below ear level are panned as if at ear level.
    const float h = std::clamp(z, 0.0f, 1.0f);
    const float ge = gain * std::sqrt(std::fmax(1.0f - h * h, 0.0f));
    const float gt = gain * h;
    GainList out;
    if (ge > 1e-6f)
        for (const auto& e : pan_ring(a, ge, kEarRing)) out.push(e.output, e.gain);
    if (gt > 1e-6f)
        for (const auto& e : pan_ring(a, gt, kHeightRing)) out.push(e.output, e.gain);
    return out;
}

GainList pan_point_constrained(const Vec3f& p, float gain, const PanParams& params) {
    if (params.channel_lock) {
        std::optional<std::size_t> best;
        float best_d2 = 0.0f;
        for (std::size_t i = 0; i < kPlanOutputs; ++i) {
            if (params.excluded[i]) continue;
            const Vec3f& o = kPositions[i];
            const float dx = o[0] - p[0], dy = o[1] - p[1], dz = o[2] - p[2];
            const float d2 = dx * dx + dy * dy + dz * dz;
            // The strict comparison gives ties to the lowest output index: from (0, 0, 0), outputs
            // 2, 4 and 5 are all at distance 1, and 2 wins.
            if (!best || d2 < best_d2) {
                best = i;
                best_d2 = d2;
            }
        }
        // With the nearest speaker beyond max_distance the object is not locked but panned as
        // usual, still subject to the exclusions below.
        if (best && (!params.max_distance || !(std::sqrt(best_d2) > *params.max_distance))) {
            GainList out;
            out.push(static_cast<std::uint8_t>(*best), gain);
            return out;
        }
    }
    const GainList all = pan_point(p, gain);
    bool touches_excluded = false;
    for (const auto& e : all) touches_excluded = touches_excluded || params.excluded[e.output];
    if (!touches_excluded) return all;
    GainList kept;
    for (const auto& e : all)
        if (!params.excluded[e.output]) kept.push(e.output, e.gain);
    const float kept_energy = sum_of_squares(kept);
    // Nothing usable left: the exclusion gives way rather than silencing the object.
    if (kept.empty() || !(kept_energy >= 1e-12f)) return all;
    // Restores the power lost with the excluded speakers: if one of two equal gains of 0.707 goes,
    // the other is scaled by 1.414 to 1.
    const float scale = std::sqrt(sum_of_squares(all) / kept_energy);
    GainList out;
    for (const auto& e : kept) out.push(e.output, e.gain * scale);
    return out;
}

// Divergence d leaves 1 - d of the power at the position and gives d / 2 to each of two copies
// turned by the azimuth range. With gain 1 and d 0.5 the gains are 0.707, 0.5 and 0.5, whose
// squares sum to 1.
GainList pan_object(const Vec3f& p, float gain, const PanParams& params) {
    const float d = std::clamp(params.divergence.value_or(0.0f), 0.0f, 1.0f);
    if (d <= 1e-6f) return pan_point_constrained(p, gain, params);
    const float r = params.azimuth_range.value_or(45.0f);
    const float gc = gain * std::sqrt(std::fmax(1.0f - d, 0.0f));
    const float gs = gain * std::sqrt(d * 0.5f);
    // The points may land on the same output, so their powers are added and each output is listed
    // once: two copies of 0.5 locked to one speaker give 0.707.
    std::array<float, kPlanOutputs> energy{};
    auto add = [&](const GainList& l) {
        for (const auto& e : l) energy[e.output] += e.gain * e.gain;
    };
    if (gc > 1e-9f) add(pan_point_constrained(p, gc, params));
    if (gs > 1e-9f) {
        for (const float theta_deg : {-r, r}) {
            const float th = theta_deg * kDegToRad;
            const float c = std::cos(th), s = std::sin(th);
            // Turns the point about the vertical axis, positive angles to the right, keeping its
            // height and its distance from that axis.
            const Vec3f q{p[0] * c + p[1] * s, p[1] * c - p[0] * s, p[2]};
            add(pan_point_constrained(q, gs, params));
        }
    }
    GainList out;
    for (std::size_t i = 0; i < kPlanOutputs; ++i)
        if (energy[i] > 1e-12f) out.push(static_cast<std::uint8_t>(i), std::sqrt(energy[i]));
    return out;
}

}  // namespace tavik
