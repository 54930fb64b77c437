/*
 * Pans moving objects onto the 5.1 outputs and follows their motion through a render. Block
 * metadata is first checked and turned into keyframes, with each position tried on the panning
 * law, so that the later steps can rely on the law accepting it. The plan then pairs those motions
 * with a gain matrix, and each new step moves the smoothed positions and rewrites the matrix rows
 * of the moving objects. Keyframe cursors, smoothed positions and the cached step live in the
 * plan, so one plan serves one forward run through the frames.
 */
#include "measure/loudness_motion51.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"

namespace tavik {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kLog2Of10 = 3.321928094887362;
constexpr double kGridSteps = 310.0;    // positions are quantised to 1/310 of the room
constexpr double kHeightSteps = 75.0;

[[noreturn]] void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
}

}  // namespace

float quantise_trim_db(float v) {
    static constexpr double kSteps[] = {0.0, -0.75, -1.5, -3.0, -4.5, -6.0, -7.5, -9.0, -10.5, -12.0};
    const double a = static_cast<double>(std::min(v, 0.0f));
    double choice = kSteps[0];
    // The strict comparison lets the earlier step win a tie: -3.75 lies 0.75 from both -3 and
    // -4.5, and gives -3.
    for (double c : kSteps)
        if (std::fabs(a - c) < std::fabs(a - choice)) choice = c;
    return static_cast<float>(choice);
}

double level_from_db(double db, const LevelCubic& k) {
    // Whole octaves go to ldexp and only the fraction to the cubic: -6 dB gives u = -0.9966, floor
    // -1 and r = 0.0034, so about 0.5012.
    const double u = db * kLog2Of10 / 20.0;
    const double fl = std::floor(u);
    const double r = u - fl;
    return std::ldexp(1.0, static_cast<int>(fl)) * (((k.p3 * r + k.p2) * r + k.p1) * r + 1.0);
}

std::optional<Motion51Gains> motion51_gains(float x, float y, float z, float gain, float surround_trim_db,
                                            float height_trim_db) {
    if (!std::isfinite(z) || z < 0.0f || z > 1.0f || !std::isfinite(height_trim_db)) return std::nullopt;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(gain) || !std::isfinite(surround_trim_db))
        return std::nullopt;
    // These bounds also keep the casts to unsigned below in range.
    if (std::fabs(x) > 1.0f || y < -1.0f || y > 1.0f || gain < 0.0f) return std::nullopt;

    const double qs = quantise_trim_db(surround_trim_db);
    const float xn = (x + 1.0f) * 0.5f;
    const double xq = std::floor(static_cast<double>(xn) * kGridSteps + 0.5) / kGridSteps;
    // At x = 1 the product is 32768, and the cap makes ix / 32767 end at exactly 1. At x = 0, ix
    // is 16384, the centre.
    const auto ix = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::floor(xq * 32768.0)), 32767);
    // The axis is flipped: y = 1, the front, becomes 0 and y = -1, the back, becomes 1.
    const float yn = (1.0f - y) * 0.5f;
    const double yq = std::floor(static_cast<double>(yn) * kGridSteps + 0.5) / kGridSteps;
    const auto iy = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::floor(32768.0 * yq)), 32767);

    // The surround trim fades in from the front edge to the side line.
    const double t = std::min(2.0 * yq, 1.0) * qs;
    // Kept apart from the object's gain because the height branch divides it out again.
    const double g_level = level_from_db(t, kFineLevelCubic);
    const double k = static_cast<double>(gain) * g_level;
    // Sine and cosine share the level between front and back at constant power.
    const double ay = iy / 32767.0 * kHalfPi;
    const double front = std::cos(ay) * k;
    const double back = std::sin(ay) * k;
    const double ax = ix / 32767.0 * kHalfPi;

    double left = 0.0, right = 0.0, centre = 0.0;
    // The front pan has two arcs, left to centre and centre to right, so at most two of the three
    // front outputs carry signal. The back has no centre and uses a single arc across the whole
    // width.
    if (ix < 16384) {
        const double theta = (16384.0 - ix) * 0x1p-14 * kHalfPi;
        left = std::sin(theta) * front;
        centre = std::cos(theta) * front;
    } else {
        const double theta = (ix - 16384.0) / 16383.0 * kHalfPi;
        centre = std::cos(theta) * front;
        if (ix > 16384) right = std::sin(theta) * front;
    }
    std::array<float, 5> g{static_cast<float>(left), static_cast<float>(right), static_cast<float>(centre),
                           static_cast<float>(std::cos(ax) * back), static_cast<float>(std::sin(ax) * back)};

    // Height changes the level only, never the pan.
    if (z != 0.0f) {
        const double qh = quantise_trim_db(height_trim_db);
        const double zq = std::floor(static_cast<double>(z) * kHeightSteps + 0.5) / kHeightSteps;
        // The blend is made in decibels: z = 0.5 quantises to 38/75, so a height trim of -6 and t
        // = -3 give -4.52 dB. The ratio then replaces the level already in the gains instead of
        // adding to it.
        const double v = zq * qh + (1.0 - zq) * t;
        const double ratio = level_from_db(v, kFineLevelCubic) / g_level;
        for (float& e : g) e = static_cast<float>(static_cast<double>(e) * ratio);
    }
    // Output 3 has no entry, so whoever fills a matrix row must clear it first.
    return Motion51Gains{{{0, g[0]}, {1, g[1]}, {2, g[2]}, {4, g[3]}, {5, g[4]}}};
}

std::optional<ObjectMotion51> build_object_motion51(const PlanObject& object, std::uint64_t frames,
                                                    std::uint32_t sample_rate) {
    if (sample_rate != 48000 && sample_rate != 96000) return std::nullopt;
    if (object.is_approximate || object.blocks.size() <= 1) return std::nullopt;
    if (object.gain != 0.0f && object.gain != 1.0f) return std::nullopt;
    const double rate = sample_rate;
    // One frame of slack, for times that do not fall exactly on a frame.
    const double tolerance = 1.0 / rate;
    constexpr double kInterpolation = 0.005208333333333333;  // 1/192 s

    ObjectMotion51 out;
    // A keyframe a block: hours of automation grown by doubling held it twice over.
    out.keyframes.reserve(object.blocks.size());
    double prev_end = 0.0;
    for (std::size_t i = 0; i < object.blocks.size(); ++i) {
        const AdmBlock& b = object.blocks[i];
        if (!b.rtime || !b.duration || !b.interpolation_length || !b.position) return std::nullopt;
        if (!b.cartesian || !b.jump_position || b.position_invalid) return std::nullopt;
        if ((b.coordinates_given & 0x3) != 0x3) return std::nullopt;
        if (b.gain.value_or(1.0f) != object.gain) return std::nullopt;
        const double rtime = *b.rtime, duration = *b.duration, interp = *b.interpolation_length;
        if (!std::isfinite(rtime) || !std::isfinite(duration) || !std::isfinite(interp)) return std::nullopt;
        if (rtime < 0.0 || !(duration > 0.0)) return std::nullopt;
        // Refuses overlaps as well as gaps; with prev_end starting at 0, the first block must also
        // start at the beginning.
        if (std::fabs(rtime - prev_end) > tolerance) return std::nullopt;
        if (std::fabs(interp - (i == 0 ? 0.0 : kInterpolation)) > tolerance) return std::nullopt;
        const Vec3f& pos = *b.position;
        // Only acceptance matters here, so the gains are dropped and zero trims will do.
        if (!motion51_gains(pos[0], pos[1], pos[2], object.gain, 0.0f, 0.0f)) return std::nullopt;
        const std::uint64_t frame = saturating_u64(round_half_away(rtime * rate));
        if (frame >= frames) return std::nullopt;
        // Blocks that round to the same frame are refused, which keeps the keyframes strictly
        // increasing.
        if (!out.keyframes.empty() && frame <= out.keyframes.back().frame) return std::nullopt;
        out.keyframes.push_back({frame, pos[0], pos[1], pos[2]});
        prev_end = rtime + duration;
    }
    if (out.keyframes.front().frame != 0) return std::nullopt;
    if (std::fabs(prev_end - static_cast<double>(frames) / rate) > tolerance) return std::nullopt;
    // Track numbers start at 1; a 0 would wrap around in the subtraction below.
    if (object.track_index == 0) return std::nullopt;
    out.source_channel = object.track_index - 1;
    // Smoothing starts on the first keyframe, so the object does not glide in from the origin.
    out.x = out.keyframes.front().x;
    out.y = out.keyframes.front().y;
    out.z = out.keyframes.front().z;
    out.gain = object.gain;
    return out;
}

std::optional<Motion51Plan> build_motion51_plan(std::vector<ObjectMotion51> motions, std::vector<float> matrix,
                                                float surround_trim_db, float height_trim_db,
                                                std::uint32_t sample_rate) {
    if (motions.empty() || (sample_rate != 48000 && sample_rate != 96000)) return std::nullopt;
    Motion51Plan plan;
    plan.motions = std::move(motions);
    // Copied before the move on the next line empties the matrix.
    plan.start_gains = matrix;
    plan.end_gains = std::move(matrix);
    // 512 frames at 48 kHz and 1024 at 96 kHz, so a step lasts the same time at both rates.
    plan.step = static_cast<std::uint64_t>(sample_rate / 48000) * 512;
    // The trims are not checked here: they must be finite, or motion51_gains refuses every point
    // and the render aborts.
    plan.surround_trim_db = surround_trim_db;
    plan.height_trim_db = height_trim_db;
    plan.sample_rate = sample_rate;
    return plan;
}

void validated_point_motion(Motion51Plan& plan, std::uint64_t frame, std::span<float> start, std::span<float> end) {
    const std::uint64_t a = frame / plan.step;
    // Smoothing advances once per change of step index, however many frames lie between, so the 25
    // ms constant holds only when the steps are visited in turn.
    if (!plan.cached_step || *plan.cached_step != a) {
        plan.start_gains = plan.end_gains;  // the new step starts where the last one ended
        // One-pole smoothing toward the current keyframe, 25 ms time constant.
        const double d = std::exp(static_cast<double>(plan.step) / (static_cast<double>(plan.sample_rate) * -0.025));
        // A keyframe anywhere inside a step is the target for that whole step: with 512-frame
        // steps, one at frame 700 applies from frame 512.
        const std::uint64_t step_end = plan.step * (a + 1);
        for (ObjectMotion51& m : plan.motions) {
            while (m.cursor + 1 < m.keyframes.size() && m.keyframes[m.cursor + 1].frame < step_end) ++m.cursor;
            const MotionKeyframe& target = m.keyframes[m.cursor];
            // At 48 kHz d is about 0.653, so a move from 0 to 1 reaches 0.347 after one step and
            // 0.574 after two.
            m.x = (m.x - target.x) * d + target.x;
            m.y = (m.y - target.y) * d + target.y;
            m.z = (m.z - target.z) * d + target.z;
            const auto pairs = motion51_gains(static_cast<float>(m.x), static_cast<float>(m.y),
                                              static_cast<float>(m.z), m.gain, plan.surround_trim_db,
                                              plan.height_trim_db);
            // Smoothed positions stay between accepted keyframes, and the accepted range is a box,
            // so a refusal means a broken precondition.
            if (!pairs) invariant_failed("validated Cartesian point motion");
            // Skips an object whose row would lie past the end of the matrix.
            if ((m.source_channel + 1) * 12 > plan.end_gains.size()) continue;
            float* row = plan.end_gains.data() + m.source_channel * 12;
            std::fill(row, row + 12, 0.0f);
            for (const auto& [out, g] : *pairs) row[out] = g;
        }
        plan.cached_step = a;
    }
    // Runs for a cached step too; a shorter span gets only the leading gains, and the tail of a
    // longer one is left untouched.
    std::copy_n(plan.start_gains.begin(), std::min(start.size(), plan.start_gains.size()), start.begin());
    std::copy_n(plan.end_gains.begin(), std::min(end.size(), plan.end_gains.size()), end.begin());
}

}  // namespace tavik
