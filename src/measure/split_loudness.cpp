#include "measure/split_loudness.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "core/parallel.hpp"

namespace tavik {
namespace {

// The library's gates and its loudness of an energy, with its own expressions.
const double kAbsoluteGateMeanSquare = std::pow(10.0, (-70.0 + 0.691) / 10.0);
const double kRelativeGate = std::pow(10.0, -10.0 / 10.0);
const double kRangeGate = std::pow(10.0, -20.0 / 10.0);

double energy_to_loudness(double energy) { return 10 * (std::log(energy) / std::log(10.0)) - 0.691; }
// A loudness the library read back as the energy it came from; -inf is silence.
double loudness_to_energy(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

// The library's gating blocks: 400 ms long, one every 100 ms from the fourth step on;
// the loudness range's 3 s blocks one every second from the thirtieth step on.
constexpr std::uint64_t kBlockSteps = 4;
constexpr std::uint64_t kShortTermSteps = 30;
constexpr std::uint64_t kShortTermEvery = 10;
// Frames gathered for a part at a time, so that its buffer stays small at any rate.
constexpr std::uint64_t kMaxChunk = 8192;

// A part's columns of `frames` interleaved frames of `stride` samples, one frame after
// another, into `dst`. W, the part's width, is known to the compiler up to four channels
// (a 7.1.4 render's parts have two or three), so each frame is W loads and stores.
template <std::size_t W>
void gather_columns(const float* src, std::size_t stride, std::size_t frames, const unsigned* columns, float* dst) {
    std::array<std::size_t, W> col{};
    for (std::size_t i = 0; i < W; ++i) col[i] = columns[i];
    for (std::size_t f = 0; f < frames; ++f, src += stride, dst += W)
        for (std::size_t i = 0; i < W; ++i) dst[i] = src[col[i]];
}

void gather_columns(const float* src, std::size_t stride, std::size_t frames, std::span<const unsigned> columns,
                    float* dst) {
    switch (columns.size()) {
        case 1: return gather_columns<1>(src, stride, frames, columns.data(), dst);
        case 2: return gather_columns<2>(src, stride, frames, columns.data(), dst);
        case 3: return gather_columns<3>(src, stride, frames, columns.data(), dst);
        case 4: return gather_columns<4>(src, stride, frames, columns.data(), dst);
        default: break;
    }
    const std::size_t width = columns.size();
    for (std::size_t f = 0; f < frames; ++f, src += stride, dst += width)
        for (std::size_t i = 0; i < width; ++i) dst[i] = src[columns[i]];
}

}  // namespace

Result<SplitLoudnessMeter> SplitLoudnessMeter::create(std::uint32_t rate, std::span<const MeterChannel> map,
                                                      std::size_t parts, WorkBudget budget) {
    if (map.empty() || map.size() > kMaxMeterChannels) return fail("InvalidChannelIndex");
    std::vector<unsigned> used;
    for (unsigned c = 0; c < map.size(); ++c)
        if (map[c] != MeterChannel::Unused) used.push_back(c);
    // With nothing to measure one meter over every channel reads silence, as the library does.
    if (used.empty())
        for (unsigned c = 0; c < map.size(); ++c) used.push_back(c);
    const std::size_t n = std::clamp<std::size_t>(parts, 1, used.size());
    SplitLoudnessMeter m(map.size(), (std::uint64_t{rate} + 5) / 10);
    std::vector<std::vector<unsigned>> columns(n);
    std::vector<std::optional<Result<LoudnessMeter>>> meters(n);
    // Each meter clears a window of seconds of samples as it is made, which is most of
    // what making one costs: the parts are made side by side on the budget's cores. A
    // small master measured on one thread is given one core: new threads cost more there,
    // and the memory each starts with is memory the process has not touched yet, slow to
    // touch the first time. Part k takes the same channels on any number of threads.
    const auto make = [&](std::size_t k) {
        const std::size_t first = k * used.size() / n, last = (k + 1) * used.size() / n;
        columns[k].assign(used.begin() + static_cast<std::ptrdiff_t>(first), used.begin() + static_cast<std::ptrdiff_t>(last));
        std::vector<MeterChannel> part_map;
        for (unsigned c : columns[k]) part_map.push_back(map[c]);
        meters[k] = LoudnessMeter::create(static_cast<unsigned>(columns[k].size()), rate, kMeterShortTerm, part_map);
    };
    run_in_stretches(n, std::min<std::size_t>(budget.cores, n), [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) make(k);
    });
    m.parts_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (!*meters[k]) return fail(meters[k]->error());
        m.parts_.push_back(Part{std::move(**meters[k]), std::move(columns[k]), {}, 0, {}, {}, std::nullopt});
    }
    return m;
}

Status SplitLoudnessMeter::add_frames(std::size_t part, std::span<const float> frames) {
    if (part >= parts_.size()) return {};
    Part& p = parts_[part];
    if (p.error) return fail(*p.error);
    const std::size_t frame_count = frames.size() / channels_;
    const std::size_t width = p.columns.size();
    std::size_t done = 0;
    while (done < frame_count) {
        // Up to the next 100 ms step, where the library has just summed a block.
        const std::size_t m = static_cast<std::size_t>(
            std::min<std::uint64_t>({step_ - p.fed % step_, frame_count - done, kMaxChunk}));
        p.buffer.resize(m * width);
        gather_columns(frames.data() + done * channels_, channels_, m, p.columns, p.buffer.data());
        if (auto s = p.meter.add_frames(p.buffer); !s) {
            p.error = s.error();
            return s;
        }
        done += m;
        p.fed += m;
        if (p.fed % step_ != 0) continue;
        const std::uint64_t steps = p.fed / step_;
        if (steps >= kBlockSteps) {
            auto l = p.meter.momentary();
            if (!l) {
                p.error = l.error();
                return fail(l.error());
            }
            add_energy(p, &Part::blocks, &Sums::blocks, loudness_to_energy(*l));
        }
        if (steps >= kShortTermSteps && (steps - kShortTermSteps) % kShortTermEvery == 0) {
            auto l = p.meter.short_term();
            if (!l) {
                p.error = l.error();
                return fail(l.error());
            }
            add_energy(p, &Part::short_terms, &Sums::short_terms, loudness_to_energy(*l));
        }
    }
    return {};
}

Status SplitLoudnessMeter::add_frames(std::span<const float> frames) {
    for (std::size_t k = 0; k < parts_.size(); ++k)
        if (auto s = add_frames(k, frames); !s) return s;
    return {};
}

Status SplitLoudnessMeter::status() const {
    for (const Part& p : parts_)
        if (p.error) return fail(*p.error);
    return {};
}

void SplitLoudnessMeter::add_energy(Part& part, std::deque<double> Part::*pending, std::vector<double> Sums::*sums,
                                    double energy) {
    const std::lock_guard hold(sums_->lock);
    (part.*pending).push_back(energy);
    for (;;) {
        for (const Part& q : parts_)
            if ((q.*pending).empty()) return;
        // From 0.0, in part order: the same sum whichever part came last.
        double sum = 0.0;
        for (Part& q : parts_) {
            sum += (q.*pending).front();
            (q.*pending).pop_front();
        }
        (sums_.get()->*sums).push_back(sum);
    }
}

Result<double> SplitLoudnessMeter::integrated() const {
    if (auto s = status(); !s) return fail(s.error());
    const std::lock_guard hold(sums_->lock);
    const std::vector<double>& blocks = sums_->blocks;
    double threshold = 0.0;
    std::size_t count = 0;
    for (double z : blocks)
        if (z >= kAbsoluteGateMeanSquare) {
            ++count;
            threshold += z;
        }
    if (count == 0) return -std::numeric_limits<double>::infinity();
    threshold /= static_cast<double>(count);
    threshold *= kRelativeGate;
    double gated = 0.0;
    count = 0;
    for (double z : blocks)
        if (z >= kAbsoluteGateMeanSquare && z >= threshold) {
            ++count;
            gated += z;
        }
    if (count == 0) return -std::numeric_limits<double>::infinity();
    gated /= static_cast<double>(count);
    return energy_to_loudness(gated);
}

Result<double> SplitLoudnessMeter::loudness_range() const {
    auto integrated_lufs = integrated();
    if (!integrated_lufs) return integrated_lufs;
    // Nothing above the absolute gate: a range of a programme never measured is not 0 LU.
    if (std::isinf(*integrated_lufs)) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> st;
    {
        const std::lock_guard hold(sums_->lock);
        st = sums_->short_terms;
    }
    std::erase_if(st, [](double z) { return !(z >= kAbsoluteGateMeanSquare); });
    if (st.empty()) return 0.0;
    std::sort(st.begin(), st.end());
    double power = 0.0;
    for (double z : st) power += z;
    power /= static_cast<double>(st.size());
    const double gate = kRangeGate * power;
    const auto first = std::find_if(st.begin(), st.end(), [&](double z) { return !(z < gate); });
    const std::span<const double> kept(first, st.end());
    if (kept.empty()) return 0.0;
    const double high = kept[static_cast<std::size_t>(static_cast<double>(kept.size() - 1) * 0.95 + 0.5)];
    const double low = kept[static_cast<std::size_t>(static_cast<double>(kept.size() - 1) * 0.1 + 0.5)];
    return energy_to_loudness(high) - energy_to_loudness(low);
}

}  // namespace tavik
