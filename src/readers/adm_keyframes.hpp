#pragma once
// The keyframes of a render plan: each object's audioBlockFormats become a keyframe track
// (time, position, gain, panning controls); the times of all objects are merged, moving
// stretches are sampled every 0.05 s (coarser when that would pass 40,000 times), a full
// gain matrix is computed at every time, and times whose matrix linear interpolation
// reproduces exactly are dropped. The objects' positions at the kept times are the
// trajectory.
//
// Memory: a plan keeps the kept times and the motion as the blocks give it (the tracks),
// never a matrix or a position per kept time: a two-hour master moving an object in
// 512-sample blocks has 1.35 million of them, and 128 channels of gains at each would
// take 8 GB. The gains and positions at a kept time are computed again where they are
// needed (`MotionCursor`), exactly as the pruning computed them. Automation that needs
// more than kMaxKeyframeEvaluations object states is refused instead of taking hours.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/parallel.hpp"
#include "readers/adm_pan.hpp"
#include "readers/adm_xml.hpp"

namespace tavik {

// Largest repeated copies of object blocks a plan keeps for several chna entries naming
// one channel (512 MiB): a few kilobytes of chna cannot make a plan take a gigabyte.
inline constexpr std::uint64_t kMaxRepeatedBlockBytes = std::uint64_t{1} << 29;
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

    bool operator==(const ObjectKeyframe&) const = default;
};
static_assert(sizeof(ObjectKeyframe) == 24, "a long master holds millions of keyframes");

// One object's keyframes, sorted by time. Their panning controls are held once per run of
// keyframes that repeat them: hours of automation in short blocks mostly change the
// position only, and the controls (or even an index to them) in every keyframe would add
// a third to what the motion of a render takes.
struct KeyframeTrack {
    struct Run {
        std::size_t first = 0;     // the run's first keyframe
        std::uint32_t params = 0;  // index into `params`

        bool operator==(const Run&) const = default;
    };

    std::vector<ObjectKeyframe> keyframes;
    std::vector<PanParams> params;
    std::vector<Run> runs;  // by first keyframe; the first starts at 0

    // Appends a keyframe no earlier than the last one.
    void push(double time, const Vec3f& position, float gain, const PanParams& controls);
    // The panning controls of keyframe k.
    const PanParams& params_at(std::size_t k) const;

    bool operator==(const KeyframeTrack&) const = default;
};

// A track from keyframes pushed in any order: `finish` sorts them by time (push order
// among equal times) and finds the runs of their controls.
class KeyframeTrackBuilder {
public:
    void reserve(std::size_t keyframes);
    void push(double time, const Vec3f& position, float gain, const PanParams& controls);
    // The last keyframe pushed and its controls; none before the first push.
    const ObjectKeyframe* last() const { return track_.keyframes.empty() ? nullptr : &track_.keyframes.back(); }
    const PanParams& last_params() const { return track_.params[tags_.back()]; }
    KeyframeTrack finish() &&;

private:
    KeyframeTrack track_;
    std::vector<std::uint32_t> tags_;  // per keyframe: its controls in `track_.params`
};

// What the gains and object positions at any time are computed from: the beds' fixed
// routing and every object's keyframe track. Objects on one channel with one static state
// (several chna entries) share a track.
struct PlanMotion {
    std::vector<float> beds;                           // source_channels x 12, the bed routings alone
    std::vector<KeyframeTrack> tracks;                 // one per distinct object channel
    std::vector<std::uint32_t> object_track;           // per object in order: its track
    std::vector<std::uint32_t> object_row;             // per object in order: chna trackIndex (1-based)

    bool operator==(const PlanMotion&) const = default;
};

struct PlanKeyframes {
    std::vector<double> times;  // strictly increasing, first 0.0
    PlanMotion motion;
    bool is_dynamic = false;
};

// The grid's pruning runs in stretches side by side, as many as it is worth and at most
// one per core of `budget`: the times kept are the same for any count.
Result<PlanKeyframes> build_plan_keyframes(std::uint32_t source_channels, std::span<const BedRouting> beds,
                                           std::span<const ObjectKeyframeInput> objects, WorkBudget budget = {});

// The state of an object at time t: position and gain interpolated linearly between the
// keyframes around t, the panning controls of the earlier one.
struct ObjectState {
    Vec3f position{};
    float gain = 0.0f;
    const PanParams* params = nullptr;  // points into the track
};

// The gain matrix (beds and every object panned at its state) and the objects' positions
// of a motion at any time. Made for times that do not decrease, as a render walks: a track
// is panned again only when its state changes, and only the rows of the objects it feeds
// are summed again (each in the same order as a whole matrix, so every bit is the same).
// An earlier time than the last one starts the walk over.
class MotionCursor {
public:
    explicit MotionCursor(const PlanMotion& motion);

    // source_channels x 12 gains; valid until the next call.
    std::span<const float> matrix_at(double t);
    // Every object's x, y, z at t, in object order; valid until the next call.
    std::span<const float> positions_at(double t);

private:
    struct Track {
        std::size_t k = 0;  // the first keyframe not before the last time asked
        ObjectState state;
        GainList gains;
        bool panned = false;
    };

    ObjectState state_of(std::size_t track, double t);

    const PlanMotion& motion_;
    std::vector<Track> tracks_;
    std::vector<std::vector<std::uint32_t>> track_rows_;   // per track: the rows its objects feed
    std::vector<std::vector<std::uint32_t>> row_objects_;  // per row: its objects in order
    std::vector<float> matrix_;
    std::vector<std::uint8_t> dirty_;  // bytes: a matrix walk reads and sets them per row and time
    std::vector<float> positions_;
    double last_t_ = 0.0;
    bool started_ = false;
    bool built_ = false;
};

// Which times of a grid (sorted, distinct) survive pruning (1) and which go (0): the first
// and last stay, and a time goes when its matrix equals the matrices of the times on both
// sides, as interpolating over it gives the same gains. The grid is worked on in `parts`
// stretches at once (1 to the interior's size); the answer is the same for any count.
// Throws std::bad_alloc when memory runs out, as building the keyframes does.
std::vector<std::uint8_t> kept_grid_times(std::span<const double> grid, const PlanMotion& motion, std::size_t parts);

// Sorts keyframes by time, keeping the push order among equal times, and moves each
// keyframe's tag (same length) with it. They come nearly in order (a block's end may pass
// the next block's start by a rounding): moving those few back in place needs no buffer,
// where a stable sort borrows one of half the track. A track further out of order than a
// few moves per keyframe goes to a stable sort.
void sort_by_time(std::vector<ObjectKeyframe>& keyframes, std::vector<std::uint32_t>& tags);

// One object's keyframe track, sorted by time (push order among equal times).
KeyframeTrack object_keyframes(const ObjectKeyframeInput& object);

ObjectState object_state_at(const KeyframeTrack& track, double t);

// The sampled grid over `times` (sorted, distinct): each stretch in which some track moves
// is filled with points `step` apart.
std::vector<double> sample_times(std::span<const double> times, double step,
                                 std::span<const KeyframeTrack> tracks);

}  // namespace tavik
