#pragma once
// The 5.1 panning law of the measurement bases: quantised trims, quantised
// positions, a cubic level curve, and the motion plan that pans every moving object
// once per step while a master is rendered.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "readers/adm.hpp"

namespace tavik {

// The trim level actually applied, in dB: the nearest of 0, -0.75, -1.5, -3, -4.5,
// -6, -7.5, -9, -10.5, -12 (ties keep the less attenuating value; positive trims
// give 0, anything below -12 gives -12).
float quantise_trim_db(float v);

// Level from decibels through a cubic on the fractional octave:
// 2^floor(u) * (((p3 r + p2) r + p1) r + 1), u = L * log2(10) / 20, r = u - floor(u).
struct LevelCubic {
    double p3, p2, p1;
};
inline constexpr LevelCubic kFineLevelCubic{0.05921363390059642, 0.25421788884069396, 0.6865873288420673};
inline constexpr LevelCubic kCoarseLevelCubic{0.05889892578125, 0.25482177734375, 0.686279296875};
double level_from_db(double db, const LevelCubic& cubic);

// (output index, gain) for outputs 0 (L), 1 (R), 2 (C), 4 (Ls), 5 (Rs), in that order.
using Motion51Gains = std::array<std::pair<std::size_t, float>, 5>;

// Pan one point on the 5.1 law. None when the inputs are outside what the law
// accepts (non-finite values, |x| > 1, y outside [-1, 1], z outside [0, 1], gain < 0).
std::optional<Motion51Gains> motion51_gains(float x, float y, float z, float gain, float surround_trim_db,
                                            float height_trim_db);

struct MotionKeyframe {
    std::uint64_t frame = 0;  // first frame at which the block applies
    // The block's position as written (floats): the smoothing reads them as doubles.
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

// One moving object.
struct ObjectMotion51 {
    std::vector<MotionKeyframe> keyframes;  // frames strictly increasing, first at 0
    std::uint64_t source_channel = 0;       // row in the gain matrix
    std::uint64_t cursor = 0;               // keyframe currently moved toward
    double x = 0.0, y = 0.0, z = 0.0;       // smoothed current position
    float gain = 0.0f;                      // 0 or 1
};

// The point motion of an object whose blocks the renderer's 5.1 law follows exactly:
// gain 0 or 1 throughout, Cartesian jump blocks that tile the programme without gaps,
// an interpolation length of 0 on the first block and 1/192 s on every later one, and
// positions the law accepts. None otherwise (the object is then left out of the 5.1
// plan). `frames` is the programme length in frames at `sample_rate`.
std::optional<ObjectMotion51> build_object_motion51(const PlanObject& object, std::uint64_t frames,
                                                    std::uint32_t sample_rate);

// The motion source of a 5.1 render: pans the moving objects once per step.
struct Motion51Plan {
    std::optional<std::uint64_t> cached_step;  // index of the last computed step
    std::vector<ObjectMotion51> motions;
    std::vector<float> start_gains;  // source channels x 12, source-major
    std::vector<float> end_gains;
    std::uint64_t step = 512;        // frames per step
    float surround_trim_db = 0.0f;
    float height_trim_db = 0.0f;
    std::uint32_t sample_rate = 48000;
};

// None when there is no motion or the rate is neither 48 kHz nor 96 kHz. `matrix`
// already holds every moving object at its first-block position.
std::optional<Motion51Plan> build_motion51_plan(std::vector<ObjectMotion51> motions, std::vector<float> matrix,
                                                float surround_trim_db, float height_trim_db,
                                                std::uint32_t sample_rate);

// Fill `start` and `end` (each source channels x 12 floats) with the gains at the
// start and the end of the step that holds `frame`. Frames must not go backwards.
void validated_point_motion(Motion51Plan& plan, std::uint64_t frame, std::span<float> start, std::span<float> end);

}  // namespace tavik
