#pragma once
// The keyframes of a render plan: each object's audioBlockFormats become a keyframe track
// (time, position, gain, panning controls); the times of all objects are merged, moving
// stretches are sampled every 0.05 s (coarser when that would pass 40,000 times), a full
// gain matrix is computed at every time, and times whose matrix linear interpolation
// reproduces exactly are dropped. The objects' positions at the kept times are the
// trajectory.
//
// Memory: matrices are pruned while they are computed (only the three a comparison needs
// are held), the kept ones are counted before any is stored, and a plan whose keyframes
// would pass kMaxKeyframeBytes, or whose automation needs more than kMaxKeyframeEvaluations
// object states, is refused with an error instead of exhausting memory or time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "readers/adm_pan.hpp"
#include "readers/adm_xml.hpp"

namespace tavik {

// Largest keyframe matrices plus trajectory a plan may hold (512 MiB): the 40,000 sampled
// keyframes of a 128-channel master fit, a few kilobytes of ADM cannot make a plan take
// a gigabyte. The object blocks a plan keeps share this bound.
inline constexpr std::uint64_t kMaxKeyframeBytes = std::uint64_t{1} << 29;
// Largest grid times x objects a plan may evaluate.
inline constexpr std::uint64_t kMaxKeyframeEvaluations = std::uint64_t{1} << 30;
// The sampling step of moving stretches and the grid limit it is coarsened to meet.
inline constexpr double kKeyframeStep = 0.05;
inline constexpr std::size_t kMaxSampledKeyframes = 40000;

struct BedRouting {
    std::uint32_t track_index = 0;  // 1-based
    GainList routing;
};

struct ObjectKeyframeInput {
    std::span<const AdmBlock> blocks;  // the channel's blocks in document order
    std::uint32_t track_index = 0;     // 1-based
    Vec3f position{0.0f, 1.0f, 0.0f};  // static position
    float gain = 1.0f;                 // static gain
};

struct ObjectKeyframe {
    double time = 0.0;
    Vec3f position{};
    float gain = 0.0f;
    PanParams params;
};

struct PlanKeyframes {
    std::vector<double> times;     // strictly increasing, first 0.0
    std::vector<float> matrices;   // times x source_channels x 12
    bool is_dynamic = false;
    std::vector<float> trajectory; // per trajectory time (times when dynamic, else {0.0}), per object: x, y, z
};

Result<PlanKeyframes> build_plan_keyframes(std::uint32_t source_channels, std::span<const BedRouting> beds,
                                           std::span<const ObjectKeyframeInput> objects);

// One object's keyframe track, sorted by time (push order among equal times).
std::vector<ObjectKeyframe> object_keyframes(const ObjectKeyframeInput& object);

// The state of an object at time t: position and gain interpolated linearly between the
// keyframes around t, the panning controls of the earlier one.
struct ObjectState {
    Vec3f position{};
    float gain = 0.0f;
    const PanParams* params = nullptr;  // points into the track
};
ObjectState object_state_at(std::span<const ObjectKeyframe> track, double t);

// The sampled grid over `times` (sorted, distinct): each stretch in which some track moves
// is filled with points `step` apart.
std::vector<double> sample_times(std::span<const double> times, double step,
                                 std::span<const std::vector<ObjectKeyframe>> tracks);

}  // namespace tavik
