#include "readers/adm_keyframes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <tuple>

#include <fmt/format.h>

#include "core/parallel.hpp"

namespace tavik {
namespace {

// Times closer than this are one keyframe time.
constexpr double kSameTime = 1e-9;

// The state between keyframes k-1 and k, where k is the first keyframe not before t.
ObjectState state_with(const KeyframeTrack& track, std::size_t k, double t) {
    const ObjectKeyframe& first = track.keyframes.front();
    const ObjectKeyframe& last = track.keyframes.back();
    if (!(t > first.time)) return {first.position, first.gain, &track.params_at(0)};
    if (!(t < last.time)) return {last.position, last.gain, &track.params_at(track.keyframes.size() - 1)};
    const ObjectKeyframe& p = track.keyframes[k - 1];
    const ObjectKeyframe& n = track.keyframes[k];
    const double u = std::clamp((t - p.time) / std::max(n.time - p.time, kSameTime), 0.0, 1.0);
    const float uf = static_cast<float>(u);
    ObjectState s;
    for (int i = 0; i < 3; ++i) s.position[i] = p.position[i] + (n.position[i] - p.position[i]) * uf;
    s.gain = p.gain + (n.gain - p.gain) * uf;
    s.params = &track.params_at(k - 1);
    return s;
}

// Walks one track forward through non-decreasing times; the same states as bisection.
struct TrackCursor {
    const KeyframeTrack* track;
    std::size_t k = 0;

    ObjectState at(double t) {
        const auto& keyframes = track->keyframes;
        while (k < keyframes.size() && keyframes[k].time < t) ++k;
        return state_with(*track, k, t);
    }
};

bool moved(const ObjectState& a, const ObjectState& b) {
    for (int i = 0; i < 3; ++i)
        if (std::fabs(a.position[i] - b.position[i]) > 1e-6f) return true;
    return false;
}

// A track whose keyframes all sit at one finite position never moves; such tracks are
// skipped by the motion test (interpolating equal finite values gives them back exactly).
bool never_moves(const KeyframeTrack& track) {
    const auto& keyframes = track.keyframes;
    for (float v : keyframes.front().position)
        if (!std::isfinite(v)) return false;
    for (const auto& kf : keyframes)
        if (kf.position != keyframes.front().position) return false;
    return true;
}

bool same_bits(const ObjectState& a, const ObjectState& b) {
    if (a.params != b.params) return false;
    if (std::bit_cast<std::uint32_t>(a.gain) != std::bit_cast<std::uint32_t>(b.gain)) return false;
    for (int i = 0; i < 3; ++i)
        if (std::bit_cast<std::uint32_t>(a.position[i]) != std::bit_cast<std::uint32_t>(b.position[i])) return false;
    return true;
}

bool equal_matrices(std::span<const float> a, std::span<const float> b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;  // NaN never equals
    return true;
}

Error too_much_automation(std::uint64_t evaluations) {
    return Error(fmt::format("ADM automation needs {} object keyframe evaluations, exceeding the supported maximum of {}",
                             evaluations, kMaxKeyframeEvaluations));
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

Error out_of_memory() { return Error("out of memory while building the ADM render plan keyframes"); }

// What a stretch of the grid holds at least before it is worth a thread of its own: grid
// times, and evaluations of a track's state (times x tracks).
constexpr std::size_t kPruneStretch = 256;
constexpr std::size_t kPruneEvaluations = 65536;

// Stretches of the grid worth a thread each, at most one per core of the budget.
std::size_t prune_parts(std::size_t grid_times, const PlanMotion& motion, WorkBudget budget) {
    const std::size_t work = std::min(grid_times / kPruneStretch,
                                      grid_times * std::max<std::size_t>(motion.tracks.size(), 1) / kPruneEvaluations);
    return std::clamp<std::size_t>(work, 1, budget.cores);
}

}  // namespace

// Holds three matrices per stretch, never one per time. Each stretch walks its own
// cursor: a cursor gives the same bits at a time however it got there, so the cuts
// change nothing.
std::vector<std::uint8_t> kept_grid_times(std::span<const double> grid, const PlanMotion& motion, std::size_t parts) {
    std::vector<std::uint8_t> keep(grid.size(), 1);
    if (grid.size() <= 2) return keep;
    const std::size_t interior = grid.size() - 2;  // times 1 .. size - 2 may go
    run_in_stretches(interior, parts, [&](std::size_t, std::size_t first, std::size_t last) {
        const std::size_t from = first + 1, to = last + 1;  // interior time j is grid time j + 1
        MotionCursor cursor(motion);
        const std::size_t width = motion.beds.size();
        std::vector<float> prev(width), cur(width), next(width);
        // A matrix is copied whole, as one block of memory: a copy element by element costs
        // a build with coverage instrumentation a call per element, over the largest grid.
        const auto take = [&](double t, std::vector<float>& into) {
            const std::span<const float> m = cursor.matrix_at(t);
            std::memcpy(into.data(), m.data(), std::min(m.size(), into.size()) * sizeof(float));
        };
        take(grid[from - 1], prev);
        take(grid[from], cur);
        for (std::size_t i = from; i < to; ++i) {
            take(grid[i + 1], next);
            if (equal_matrices(cur, prev) && equal_matrices(cur, next)) keep[i] = 0;
            std::swap(prev, cur);
            std::swap(cur, next);
        }
    });
    return keep;
}

void sort_by_time(std::vector<ObjectKeyframe>& keyframes, std::vector<std::uint32_t>& tags) {
    const auto earlier = [](const ObjectKeyframe& a, const ObjectKeyframe& b) { return a.time < b.time; };
    std::size_t budget = 8 * keyframes.size() + 64;
    for (std::size_t i = 1; i < keyframes.size(); ++i) {
        if (!earlier(keyframes[i], keyframes[i - 1])) continue;
        const ObjectKeyframe moving = keyframes[i];
        const std::uint32_t moving_tag = tags[i];
        std::size_t j = i;
        for (; j > 0 && budget > 0 && earlier(moving, keyframes[j - 1]); --j, --budget) {
            keyframes[j] = keyframes[j - 1];
            tags[j] = tags[j - 1];
        }
        keyframes[j] = moving;
        tags[j] = moving_tag;
        if (budget == 0) {
            // Still a permutation with equal times in push order, so a stable sort of the
            // positions keeps it.
            std::vector<std::size_t> order(keyframes.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t x, std::size_t y) { return earlier(keyframes[x], keyframes[y]); });
            std::vector<ObjectKeyframe> sorted;
            std::vector<std::uint32_t> sorted_tags;
            sorted.reserve(order.size());
            sorted_tags.reserve(order.size());
            for (std::size_t k : order) {
                sorted.push_back(keyframes[k]);
                sorted_tags.push_back(tags[k]);
            }
            keyframes = std::move(sorted);
            tags = std::move(sorted_tags);
            return;
        }
    }
}

MotionCursor::MotionCursor(const PlanMotion& motion)
    : motion_(motion),
      tracks_(motion.tracks.size()),
      track_rows_(motion.tracks.size()),
      row_objects_(motion.beds.size() / kPlanOutputs),
      matrix_(motion.beds),
      dirty_(motion.beds.size() / kPlanOutputs, false) {
    const std::size_t objects = std::min(motion.object_track.size(), motion.object_row.size());
    for (std::size_t o = 0; o < objects; ++o) {
        const std::uint32_t row = motion.object_row[o];
        const std::uint32_t track = motion.object_track[o];
        // A row at or beyond the matrix, or a track that is not there, is never written.
        if (row == 0 || row > row_objects_.size() || track >= tracks_.size()) continue;
        row_objects_[row - 1].push_back(static_cast<std::uint32_t>(o));
        auto& rows = track_rows_[track];
        if (std::find(rows.begin(), rows.end(), row - 1) == rows.end()) rows.push_back(row - 1);
    }
}

ObjectState MotionCursor::state_of(std::size_t track, double t) {
    const KeyframeTrack& kt = motion_.tracks[track];
    const auto& keyframes = kt.keyframes;
    if (keyframes.empty()) return ObjectState{{0.0f, 1.0f, 0.0f}, 0.0f, nullptr};
    std::size_t& k = tracks_[track].k;
    while (k < keyframes.size() && keyframes[k].time < t) ++k;
    return state_with(kt, k, t);
}

std::span<const float> MotionCursor::matrix_at(double t) {
    if (started_ && t < last_t_)
        for (auto& tr : tracks_) tr.k = 0;
    started_ = true;
    last_t_ = t;
    bool any = false;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        Track& tr = tracks_[i];
        const ObjectState s = state_of(i, t);
        if (tr.panned && same_bits(tr.state, s)) continue;
        tr.state = s;
        tr.gains = s.params ? pan_object(s.position, s.gain, *s.params) : GainList{};
        tr.panned = true;
        for (std::uint32_t row : track_rows_[i]) dirty_[row] = true;
        any = true;
    }
    if (!any && built_) return matrix_;
    // A row is the beds' gains plus each of its objects' gains in object order, as when
    // the whole matrix is summed at once.
    for (std::size_t row = 0; row < dirty_.size(); ++row) {
        if (built_ && !dirty_[row]) continue;
        dirty_[row] = false;
        float* out = matrix_.data() + row * kPlanOutputs;
        std::copy_n(motion_.beds.data() + row * kPlanOutputs, kPlanOutputs, out);
        for (std::uint32_t o : row_objects_[row])
            for (const auto& e : tracks_[motion_.object_track[o]].gains)
                if (e.output < kPlanOutputs) out[e.output] += e.gain;
    }
    built_ = true;
    return matrix_;
}

std::span<const float> MotionCursor::positions_at(double t) {
    if (started_ && t < last_t_)
        for (auto& tr : tracks_) tr.k = 0;
    started_ = true;
    last_t_ = t;
    // Written in place: a probe asks this for every object at every time of a long master.
    const std::size_t objects = motion_.object_track.size();
    positions_.resize(3 * objects);
    float* out = positions_.data();
    for (std::size_t o = 0; o < objects; ++o, out += 3) {
        const std::uint32_t track = motion_.object_track[o];
        const Vec3f p = track < tracks_.size() ? state_of(track, t).position : Vec3f{0.0f, 1.0f, 0.0f};
        std::copy_n(p.begin(), 3, out);
    }
    return positions_;
}

namespace {

bool same_bits(const std::optional<float>& a, const std::optional<float>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b);
}

// Equal to the bit, so that a keyframe never reads controls that differ from its block's
// only in the sign of a zero.
bool same_controls(const PanParams& a, const PanParams& b) {
    return same_bits(a.max_distance, b.max_distance) && same_bits(a.divergence, b.divergence) &&
           same_bits(a.azimuth_range, b.azimuth_range) && a.excluded == b.excluded && a.channel_lock == b.channel_lock;
}

// The index of `controls` in a track's held controls, held anew unless they repeat the last.
std::uint32_t hold_controls(std::vector<PanParams>& params, const PanParams& controls) {
    if (params.empty() || !same_controls(params.back(), controls)) params.push_back(controls);
    return static_cast<std::uint32_t>(params.size() - 1);
}

}  // namespace

void KeyframeTrack::push(double time, const Vec3f& position, float gain, const PanParams& controls) {
    const std::uint32_t p = hold_controls(params, controls);
    if (runs.empty() || runs.back().params != p) runs.push_back(Run{keyframes.size(), p});
    keyframes.push_back(ObjectKeyframe{time, position, gain});
}

const PanParams& KeyframeTrack::params_at(std::size_t k) const {
    if (runs.size() == 1) return params[runs.front().params];
    const auto after = std::upper_bound(runs.begin(), runs.end(), k, [](std::size_t v, const Run& r) { return v < r.first; });
    return params[std::prev(after)->params];
}

void KeyframeTrackBuilder::reserve(std::size_t keyframes) {
    track_.keyframes.reserve(keyframes);
    tags_.reserve(keyframes);
}

void KeyframeTrackBuilder::push(double time, const Vec3f& position, float gain, const PanParams& controls) {
    tags_.push_back(hold_controls(track_.params, controls));
    track_.keyframes.push_back(ObjectKeyframe{time, position, gain});
}

KeyframeTrack KeyframeTrackBuilder::finish() && {
    sort_by_time(track_.keyframes, tags_);
    for (std::size_t k = 0; k < tags_.size(); ++k)
        if (k == 0 || tags_[k] != tags_[k - 1]) track_.runs.push_back(KeyframeTrack::Run{k, tags_[k]});
    tags_ = {};
    track_.params.shrink_to_fit();
    track_.runs.shrink_to_fit();
    return std::move(track_);
}

KeyframeTrack object_keyframes(const ObjectKeyframeInput& object) {
    if (object.blocks.empty()) {
        KeyframeTrack out;
        out.push(0.0, object.position, object.gain, PanParams{});
        return out;
    }
    std::vector<const AdmBlock*> ordered;
    ordered.reserve(object.blocks.size());
    for (const AdmBlock& b : object.blocks) ordered.push_back(&b);
    // Blocks and keyframes mostly come in time order already: a sort of what is sorted
    // changes nothing, and a stable sort of hours of automation borrows a buffer of half
    // its length.
    const auto by_rtime = [](const AdmBlock* a, const AdmBlock* b) {
        return a->rtime.value_or(0.0) < b->rtime.value_or(0.0);
    };
    if (!std::is_sorted(ordered.begin(), ordered.end(), by_rtime))
        std::stable_sort(ordered.begin(), ordered.end(), by_rtime);

    KeyframeTrackBuilder out;
    out.reserve(2 * ordered.size() + 1);
    // A block that starts where the one before it ended, at the state and with the panning
    // controls that one ended with, would repeat its last keyframe: hours of automation in
    // short blocks are mostly such blocks. A repeat is left out; interpolating gives every
    // state the same either way, as the two would sit side by side, equal to the bit.
    const auto push = [&out](double time, const Vec3f& position, float gain, const PanParams& controls) {
        if (const ObjectKeyframe* last = out.last()) {
            if (std::bit_cast<std::uint64_t>(last->time) == std::bit_cast<std::uint64_t>(time) &&
                std::bit_cast<std::uint32_t>(last->gain) == std::bit_cast<std::uint32_t>(gain) &&
                std::ranges::equal(last->position, position,
                                   [](float a, float b) {
                                       return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
                                   }) &&
                same_controls(out.last_params(), controls))
                return;
        }
        out.push(time, position, gain, controls);
    };
    const AdmBlock& first = *ordered.front();
    Vec3f position = first.position.value_or(object.position);
    float gain = first.gain.value_or(object.gain);
    push(0.0, position, gain, block_pan_params(first));
    for (const AdmBlock* b : ordered) {
        const double s = b->rtime.value_or(0.0);
        const PanParams params = block_pan_params(*b);
        const Vec3f new_position = b->position.value_or(position);
        const float new_gain = b->gain.value_or(gain);
        double target;
        if (b->jump_position && b->interpolation_length && *b->interpolation_length > kSameTime) {
            push(s, position, gain, params);
            target = s + *b->interpolation_length;
        } else if (b->jump_position) {
            // A plain jump switches just before the block starts.
            push(std::max(s - 1e-6, 0.0), position, gain, params);
            target = s;
        } else {
            push(s, position, gain, params);
            target = b->duration && *b->duration > kSameTime ? s + *b->duration : s;
        }
        push(target, new_position, new_gain, params);
        position = new_position;
        gain = new_gain;
    }
    return std::move(out).finish();
}

ObjectState object_state_at(const KeyframeTrack& track, double t) {
    const auto it = std::lower_bound(track.keyframes.begin(), track.keyframes.end(), t,
                                     [](const ObjectKeyframe& kf, double v) { return kf.time < v; });
    return state_with(track, static_cast<std::size_t>(it - track.keyframes.begin()), t);
}

std::vector<double> sample_times(std::span<const double> times, double step,
                                 std::span<const KeyframeTrack> tracks) {
    constexpr std::size_t kMaxInterior = 320000;
    std::vector<double> grid;
    if (times.empty()) return grid;
    std::vector<TrackCursor> cursors;
    for (const auto& t : tracks)
        if (!never_moves(t)) cursors.push_back(TrackCursor{&t, 0});
    grid.push_back(times[0]);
    const bool step_ok = std::isfinite(step) && step > 0.0;
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const double c = times[i], f = times[i + 1];
        if (step_ok && std::isfinite(c) && std::isfinite(f) && step < f - c) {
            bool moving = false;
            for (auto& cur : cursors) {
                const ObjectState a = cur.at(c);
                const ObjectState b = cur.at(f);
                if (moved(a, b)) {
                    moving = true;
                    break;
                }
            }
            if (moving) {
                double v = c;
                for (;;) {
                    v += step;
                    if (!(v < f - kSameTime) || grid.size() >= kMaxInterior) break;
                    grid.push_back(v);
                }
            }
        }
        grid.push_back(f);
    }
    return grid;
}

Result<PlanKeyframes> build_plan_keyframes(std::uint32_t source_channels, std::span<const BedRouting> beds,
                                           std::span<const ObjectKeyframeInput> objects, WorkBudget budget) {
    try {
        // Step 1: one keyframe track per distinct channel; objects on the same channel
        // (several chna entries) share it.
        std::vector<KeyframeTrack> tracks;
        std::vector<std::size_t> object_track;
        std::map<std::tuple<const AdmBlock*, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>,
                 std::size_t>
            track_of;
        for (const auto& o : objects) {
            const auto key = std::make_tuple(o.blocks.data(), o.blocks.size(), std::bit_cast<std::uint32_t>(o.position[0]),
                                             std::bit_cast<std::uint32_t>(o.position[1]),
                                             std::bit_cast<std::uint32_t>(o.position[2]), std::bit_cast<std::uint32_t>(o.gain));
            auto [it, fresh] = track_of.emplace(key, tracks.size());
            if (fresh) tracks.push_back(object_keyframes(o));
            object_track.push_back(it->second);
        }

        // Step 2: merged times, then the sampled grid.
        // Merged in place: hours of automation have millions of keyframe times.
        std::vector<double> merged;
        std::size_t total = 1;
        for (const auto& t : tracks) total += t.keyframes.size();
        merged.reserve(total);
        for (const auto& t : tracks)
            for (const auto& kf : t.keyframes) merged.push_back(kf.time);
        std::sort(merged.begin(), merged.end());
        std::size_t distinct = 0;
        for (double t : merged)
            if (distinct == 0 || t > merged[distinct - 1] + kSameTime) merged[distinct++] = t;
        merged.resize(distinct);
        if (merged.empty()) merged.push_back(0.0);

        const std::uint64_t object_count = std::max<std::uint64_t>(objects.size(), 1);
        if (const auto n = saturating_mul(merged.size(), object_count); n > kMaxKeyframeEvaluations)
            return std::unexpected(too_much_automation(n));

        std::vector<double> grid;
        if (merged.size() >= 2 && merged.size() < kMaxSampledKeyframes) {
            double step = kKeyframeStep;
            grid = sample_times(merged, step, tracks);
            for (int attempt = 1; grid.size() > kMaxSampledKeyframes; ++attempt) {
                if (attempt == 9) {
                    grid = merged;
                    break;
                }
                step *= static_cast<double>(grid.size()) / static_cast<double>(kMaxSampledKeyframes) * 1.2;
                if (step == 0.0 || std::isinf(step)) {
                    grid = merged;
                    break;
                }
                grid = sample_times(merged, step, tracks);
            }
        } else {
            grid = std::move(merged);
        }
        if (const auto n = saturating_mul(grid.size(), object_count); n > kMaxKeyframeEvaluations)
            return std::unexpected(too_much_automation(n));

        // Step 3: which grid times survive pruning, holding three matrices only. The plan
        // keeps the kept times and the motion; the matrices are computed again from it.
        PlanKeyframes out;
        out.motion.beds.assign(static_cast<std::size_t>(source_channels) * kPlanOutputs, 0.0f);
        for (const BedRouting& bed : beds) {
            if (bed.track_index == 0 || bed.track_index > source_channels) continue;
            float* row = out.motion.beds.data() + static_cast<std::size_t>(bed.track_index - 1) * kPlanOutputs;
            for (const auto& e : bed.routing)
                if (e.output < kPlanOutputs) row[e.output] += e.gain;
        }
        out.motion.tracks = std::move(tracks);
        for (std::size_t o = 0; o < objects.size(); ++o) {
            out.motion.object_track.push_back(static_cast<std::uint32_t>(object_track[o]));
            out.motion.object_row.push_back(objects[o].track_index);
        }

        const std::vector<std::uint8_t> keep = kept_grid_times(grid, out.motion, prune_parts(grid.size(), out.motion, budget));
        out.times.reserve(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), std::uint8_t{1})));
        for (std::size_t i = 0; i < grid.size(); ++i)
            if (keep[i]) out.times.push_back(grid[i]);
        out.is_dynamic = out.times.size() > 1;
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

}  // namespace tavik
