/*
 * Measures integrated loudness and loudness range of 5.1 audio frame by frame, with
 * single-precision filters and double-precision energies. Each frame is K-weighted and added to a
 * sub-block; a closed sub-block feeds both a 30-slot ring and a four-slot store. At multiples of
 * 1024 frames the meter checks whether a short-term or gating value is due and appends it to its
 * history. The final read-out gates those histories and takes the short-term one away, so it runs
 * once, after the last push.
 */
#include "measure/renderer_meter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace tavik {
namespace {

constexpr std::uint64_t kSubBlock = 4800;     // 100 ms at 48 kHz
constexpr std::uint64_t kGatingBlock = 19200; // 400 ms
constexpr std::uint64_t kShortTermStep = 24000;
constexpr std::uint64_t kCheckGrid = 1024;    // timing is looked at on this grid only
constexpr double kSurroundWeight = 1.41;
// As a level this is 10 * log10(1e-7) = -70.
constexpr double kAbsoluteGate = 0.0000001;

// Stage 1 is the BS.1770 shelf with its numerator scaled by 0.6538079851; together
// with the factor 2 in the frame energy that puts the reading on the LUFS scale
// without a further offset.
constexpr RendererBiquad kShelf{1.0036768913269043f, -1.7598525285720825f, 0.7835187911987305f,
                                -1.6906592845916748f, 0.7324807643890381f};
constexpr RendererBiquad kHighPass{1.0f, -2.0f, 1.0f, -1.9900474548339844f, 0.9900722503662109f};

inline float run_biquad(RendererBiquad& s, float x) {
    const float y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
    // The older slot is filled before the newer one is overwritten; the other way round both would
    // hold the present sample.
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

inline float k_weight(RendererMeter& m, int ch, float x) {
    return run_biquad(m.filters[ch][1], run_biquad(m.filters[ch][0], x));
}

double short_term_value(const RendererMeter& m) {
    // The window is shorter until the ring is full, so the divisor follows the fill: 5 sub-blocks
    // give 5 * 4800 = 24000 frames.
    const double n = static_cast<double>(std::min<std::uint64_t>(m.ring_count, 30) * kSubBlock);
    return std::max(m.ring_sum, 0.0) / n;
}

double last_four_power(const RendererMeter& m) {
    return (m.last_four[0] + m.last_four[1] + m.last_four[2] + m.last_four[3]) /
           static_cast<double>(kGatingBlock);
}

void close_sub_block(RendererMeter& m) {
    const double e = m.sub_block_energy;
    double& slot = m.ring[m.ring_count % 30];
    // The slot holds the energy from 30 sub-blocks ago, or zero while the ring fills, so this swap
    // keeps the sum current without a full pass.
    m.ring_sum += e - slot;
    slot = e;
    m.ring_count += 1;
    // The running sum drifts; an exact recomputation every 30 sub-blocks bounds that.
    if (m.ring_count % 30 == 0) m.ring_sum = std::accumulate(m.ring.begin(), m.ring.end(), 0.0);
    m.last_four[m.completed_sub_blocks % 4] = e;
    m.completed_sub_blocks += 1;
    m.sub_block_energy = 0.0;
    m.sub_block_frames = 0;
}

void on_grid(RendererMeter& m) {
    // The first value, due at 24000, is taken at grid point 24576. The due time advances by a
    // fixed step, so such delays do not add up.
    if (m.short_term && m.total_frames >= m.next_short_term) {
        m.short_term->push_back(short_term_value(m));
        m.next_short_term += kShortTermStep;
    }
    if (m.total_frames >= m.next_block) {
        if (m.completed_sub_blocks >= 4) m.blocks.push_back(last_four_power(m));
        m.next_block += kSubBlock;
    }
}

void push_frame(RendererMeter& m, const float* f) {
    const double l = k_weight(m, 0, f[0]);
    const double r = k_weight(m, 1, f[1]);
    const double c = k_weight(m, 2, f[2]);
    // Index 3, the LFE, is passed over and adds nothing to the energy.
    const double ls = k_weight(m, 4, f[4]);
    const double rs = k_weight(m, 5, f[5]);
    const double z = 2.0 * (l * l + r * r + c * c + kSurroundWeight * (ls * ls) + kSurroundWeight * (rs * rs));
    m.sub_block_energy += z;
    m.sub_block_frames += 1;
    m.total_frames += 1;
    // Closing comes before the grid check: at frame 76800, a multiple of both 4800 and 1024, the
    // new energy must already be in the windows.
    if (m.sub_block_frames == kSubBlock) close_sub_block(m);
    if (m.total_frames % kCheckGrid == 0) on_grid(m);
}

bool gate_passes(double p) { return std::isfinite(p) && p >= kAbsoluteGate; }

std::optional<double> integrated_of(const std::vector<double>& blocks) {
    std::vector<double> kept;
    for (double p : blocks)
        if (gate_passes(p)) kept.push_back(p);
    if (kept.empty()) return std::nullopt;
    // The relative gate lies 10 dB below the mean. Blocks of 1.0 and 0.01 average 0.505, so the
    // threshold 0.0505 drops the second.
    const double threshold = 0.1 * (std::accumulate(kept.begin(), kept.end(), 0.0) / kept.size());
    double sum = 0.0;
    std::size_t n = 0;
    for (double p : kept)
        if (p >= threshold) {
            sum += p;
            ++n;
        }
    const double v = 10.0 * std::log10(sum / static_cast<double>(n));
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Adding 0.5 before the floor rounds to the nearest bin: 0.02 dB gives 0.64 + 0.5, hence bin 1.
double bin_of(double p) { return std::floor(10.0 * std::log10(p) * 32.0 + 0.5); }

// Mean of every sorted value that falls into the same 1/32-dB bin as sorted[i].
double bin_mean(const std::vector<double>& sorted, std::size_t i) {
    const double bin = bin_of(sorted[i]);
    // Both searches need ascending input. The span contains sorted[i] itself, so the divisor below
    // is at least 1.
    const auto first = std::partition_point(sorted.begin(), sorted.end(),
                                            [&](double v) { return bin_of(v) < bin; });
    const auto last = std::partition_point(first, sorted.end(),
                                           [&](double v) { return bin_of(v) <= bin; });
    double sum = 0.0;
    for (auto it = first; it != last; ++it) sum += *it;
    return sum / static_cast<double>(last - first);
}

std::optional<double> range_of(const std::vector<double>& short_term, std::optional<double> integrated) {
    const bool have_integrated = integrated && std::isfinite(*integrated);
    std::vector<double> kept;
    for (double p : short_term)
        if (gate_passes(p)) kept.push_back(p);
    if (kept.empty()) return have_integrated ? std::optional<double>(0.0) : std::nullopt;
    const double threshold = 0.01 * (std::accumulate(kept.begin(), kept.end(), 0.0) / kept.size());
    std::vector<double> v;
    for (double p : kept)
        if (p >= threshold) v.push_back(p);
    const std::size_t d = v.size();
    if (d < 5 && have_integrated) return 0.0;
    std::sort(v.begin(), v.end());
    // Zero-based 10% and 95% positions, rounded: d = 20 gives indices 1 and 18. Below 5 values the
    // rounded rank is 0, and subtracting 1 would wrap around.
    const std::size_t low = d < 5 ? 0 : std::min((d + 5) / 10, d) - 1;
    const std::size_t high = 95 * d + 50 >= 100 ? std::min((95 * d + 50) / 100, d) - 1 : 0;
    return 10.0 * std::log10(bin_mean(v, high) / bin_mean(v, low));
}

}  // namespace

RendererMeter new_renderer_meter(std::uint64_t stride) {
    RendererMeter m;
    // push_frame reads six samples at each frame start, so a smaller stride would run past the
    // data.
    m.stride = std::max<std::uint64_t>(stride, 6);
    m.short_term.emplace();
    for (auto& ch : m.filters) ch = {kShelf, kHighPass};
    return m;
}

void push_frames(RendererMeter& meter, std::span<const float> samples) {
    const std::size_t stride = meter.stride;
    const std::size_t frames = samples.size() / stride;
    const float* p = samples.data();
    for (std::size_t i = 0; i < frames; ++i, p += stride) push_frame(meter, p);
}

RendererLoudness renderer_integrated_and_range(RendererMeter& meter) {
    if (!meter.short_term) {
        std::fputs("Range history consumed once\n", stderr);
        std::abort();
    }
    // A programme that ends past the middle of a 1024-frame step counts that step as
    // reached once more.
    const std::uint64_t rest = meter.total_frames % kCheckGrid;
    const std::uint64_t reached = meter.total_frames - rest + kCheckGrid;
    // With 24100 frames the rest is 548 and the step counts as reaching 24576, so the value due at
    // 24000 is still added.
    if (rest > kCheckGrid / 2 && reached >= meter.next_short_term)
        meter.short_term->push_back(short_term_value(meter));
    std::vector<double> short_term = std::move(*meter.short_term);
    meter.short_term.reset();
    if (rest > kCheckGrid / 2 && reached >= meter.next_block && meter.completed_sub_blocks >= 4)
        meter.blocks.push_back(last_four_power(meter));

    RendererLoudness out;
    out.integrated_lufs = integrated_of(meter.blocks);
    out.range_lu = range_of(short_term, out.integrated_lufs);
    return out;
}

}  // namespace tavik
