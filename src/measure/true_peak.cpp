#include "measure/true_peak.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define TAVIK_HAVE_MXCSR 1
#endif

namespace tavik {
namespace {

// Channels per vector group: eight doubles (one AVX-512 register, two AVX2 registers).
constexpr std::size_t kGroup = 8;
// Channels read out of the frames at a time: two groups, one 64-byte row of floats a
// frame, so that each frame's cache lines are fetched once and the estimate's loads are
// whole aligned rows. A lone last group has rows of eight.
constexpr std::size_t kBand = 2 * kGroup;
// Input frames converted and interpolated at a time, per group.
constexpr std::size_t kChunk = 256;
// The library's interpolator: 49 taps, coefficients below this magnitude left out.
constexpr unsigned kTaps = 49;
constexpr double kAlmostZero = 0.000001;
// Frames of silence that release the filter's tail.
constexpr std::size_t kTailFrames = 12;
// At most four phases (4x oversampling).
constexpr std::size_t kMaxPhases = 4;
// Frames of a stretch judged at a time for whether they can raise the reading.
constexpr std::size_t kBoundSpan = 64;

// The vector helpers below are internal to this file, so the ABI note GCC gives for
// vector arguments and results does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

using v8d = double __attribute__((vector_size(64), aligned(8)));
using v8f = float __attribute__((vector_size(32), aligned(4)));
using v8i = std::int32_t __attribute__((vector_size(32)));
using v16f = float __attribute__((vector_size(64), aligned(4)));
using v16i = std::int32_t __attribute__((vector_size(64)));

unsigned oversampling(std::uint32_t declared_rate) {
    if (declared_rate < 96000) return 4;
    if (declared_rate < 192000) return 2;
    return 1;
}

// The sub-filters exactly as the library builds them: tap j of the windowed sinc goes to
// phase j % factor with delay j / factor, in order of j.
std::vector<TruePeakMeter::Phase> build_phases(unsigned factor) {
    std::vector<TruePeakMeter::Phase> phases(factor);
    if (factor < 2) return {};
    for (unsigned j = 0; j < kTaps; ++j) {
        const double m = static_cast<double>(j) - static_cast<double>(kTaps - 1) / 2.0;
        double c = 1.0;
        if (std::fabs(m) > kAlmostZero) c = std::sin(m * std::numbers::pi / factor) / (m * std::numbers::pi / factor);
        c *= 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (kTaps - 1)));
        if (std::fabs(c) > kAlmostZero) {
            phases[j % factor].coeff.push_back(c);
            phases[j % factor].delay.push_back(j / factor);
        }
    }
    return phases;
}

// A phase that passes the input through unchanged (one coefficient of exactly 1) never
// reads above the sample peak, which every reading includes; it need not be computed.
bool is_plain_input(const TruePeakMeter::Phase& p) { return p.coeff.size() == 1 && p.coeff[0] == 1.0; }

// A vector of the lanes at `p`.
template <typename V, typename T>
[[gnu::always_inline]] inline V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Magnitudes of float lanes (I: the integer vector of the same shape).
template <typename I, typename V>
[[gnu::always_inline]] inline V abs_lanes(V x) {
    I bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7fffffff;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
[[gnu::always_inline]] inline v8f abs8(v8f x) { return abs_lanes<v8i>(x); }

// Whether every lane of `a` is at most the same lane of `b` (false where either is NaN).
[[gnu::always_inline]] inline bool all_at_most(v8d a, v8d b) {
    bool all = true;
    for (std::size_t c = 0; c < kGroup; ++c) all = all && a[c] <= b[c];
    return all;
}

// NaN never wins: a NaN reading leaves the peak as it was, as the library's comparison does.
template <typename V>
[[gnu::always_inline]] inline V keep_max(V peak, V x) {
    return x > peak ? x : peak;
}

struct Taps {
    const double* coeff;
    const unsigned* delay;
    std::size_t count;
};

// Interpolates `frames` rows of eight channels. `rows` holds `history` past rows, then
// the new ones; each output is summed tap by tap in double precision and rounded to
// single precision, its magnitude raising the peak. The generic form serves any filter.
[[gnu::always_inline]] inline void interpolate_any(const double* rows, std::size_t history, std::size_t frames, const Taps* phases,
                     std::size_t phase_count, v8f& peak) {
    for (std::size_t i = 0; i < frames; ++i) {
        const double* now = rows + (history + i) * kGroup;
        for (std::size_t p = 0; p < phase_count; ++p) {
            const Taps& ph = phases[p];
            v8d acc = {};
            for (std::size_t t = 0; t < ph.count; ++t) acc = acc + load<v8d>(now - ph.delay[t] * kGroup) * ph.coeff[t];
            peak = keep_max(peak, abs8(__builtin_convertvector(acc, v8f)));
        }
    }
}

// P phases of T taps each, tap t reading the input t frames back (the library's
// filters), over whole steps of F vectors side by side, each vector holding `Per`
// consecutive frames of the group (S: the rows' sample type): the F sums of a phase are
// independent chains, so the additions of one do not wait for another's, and a phase's
// coefficients and sums stay in registers. Hands every sum to `out` by reference (an
// unoptimised build calls it, and a vector passed by value would cross from a clone's
// calling convention into the default one); returns the frames done.
template <typename V, std::size_t Per, std::size_t F, std::size_t Row, typename S, std::size_t P, std::size_t T, typename Out>
[[gnu::always_inline]] inline std::size_t filter_fixed(const S* rows, std::size_t history, std::size_t frames,
                                                       const S (&coeff)[P][T], Out&& out) {
    std::size_t i = 0;
    for (; i + F * Per <= frames; i += F * Per) {
        const S* now = rows + (history + i) * Row;
#pragma GCC unroll 3
        for (std::size_t p = 0; p < P; ++p) {
            V acc[F] = {};
#pragma GCC unroll 24
            for (std::size_t t = 0; t < T; ++t)
#pragma GCC unroll 8
                for (std::size_t f = 0; f < F; ++f) {
                    const auto back = static_cast<std::ptrdiff_t>(f * Per) - static_cast<std::ptrdiff_t>(t);
                    acc[f] = acc[f] + load<V>(now + back * static_cast<std::ptrdiff_t>(Row)) * coeff[p][t];
                }
#pragma GCC unroll 8
            for (std::size_t f = 0; f < F; ++f) out(acc[f]);
        }
    }
    return i;
}

// The library's filters in double precision, four frames side by side.
template <std::size_t P, std::size_t T>
[[gnu::always_inline]] inline void interpolate_fixed(const double* rows, std::size_t history, std::size_t frames,
                                                     const Taps* phases, v8f& peak) {
    double coeff[P][T];
    for (std::size_t p = 0; p < P; ++p)
        for (std::size_t t = 0; t < T; ++t) coeff[p][t] = phases[p].coeff[t];
    const std::size_t i = filter_fixed<v8d, 1, 4, kGroup>(
        rows, history, frames, coeff, [&](const v8d& acc) { peak = keep_max(peak, abs8(__builtin_convertvector(acc, v8f))); });
    if (i < frames) interpolate_any(rows, history + i, frames - i, phases, P, peak);
}

// Whether every phase has `taps` taps, tap t reading t frames back.
bool plain_delays(const Taps* phases, std::size_t count, std::size_t taps) {
    for (std::size_t p = 0; p < count; ++p) {
        if (phases[p].count != taps) return false;
        for (std::size_t t = 0; t < taps; ++t)
            if (phases[p].delay[t] != t) return false;
    }
    return true;
}

// A cheap reading of the same filters in single precision, two frames of a group per
// sixteen-lane vector (the rows of eight channels lie one after the other): the largest
// magnitude of each channel's outputs over `frames` (a multiple of four) frames, NaN
// ignored (such an output is NaN in double precision as well, or reads from an infinite
// input, which no bound below lets pass). Its error is
// far below kEstimateError times the filter's gain times the largest input (rounding the
// coefficients, the products and the sums to single precision, with underflow flushed).
constexpr double kEstimateError = 1e-5;
constexpr double kEstimateFloor = 1e-30;
// The largest input the mirrored form below takes.
constexpr double kEstimateCeiling = 1e30;

// Sixteen lanes of rows of W channels as the W channels' values: the lanes themselves
// for rows of sixteen, the larger of the two frames' lanes for rows of eight.
template <std::size_t W>
[[gnu::always_inline]] inline void fold_lanes(const float* lanes, float* top) {
    for (std::size_t c = 0; c < W; ++c) top[c] = W == kBand ? lanes[c] : std::max(lanes[c], lanes[c + kGroup]);
}
template <std::size_t W>
[[gnu::always_inline]] inline void fold_lanes(v16f x, float* top) {
    float lanes[kBand];
    std::memcpy(lanes, &x, sizeof lanes);
    fold_lanes<W>(lanes, top);
}

// Rows of W channels (8 or 16); writes the W channels' largest magnitudes to `top`.
template <std::size_t W, std::size_t P, std::size_t T>
[[gnu::always_inline]] inline void estimate_fixed(const float* rows, std::size_t history, std::size_t frames,
                                                  const float (&coeff)[P][T], float* top) {
    v16f best = {};
    filter_fixed<v16f, kBand / W, 2, W>(rows, history, frames, coeff,
                                        [&](const v16f& acc) { best = keep_max(best, abs_lanes<v16i>(acc)); });
    fold_lanes<W>(best, top);
}

#if defined(__x86_64__) && (!defined(__clang__) || __clang_major__ >= 17)
#define TAVIK_TRUE_PEAK_FMA 1
#include <immintrin.h>

// The same estimate with fused multiply-adds where the processor has them: each tap adds
// its product rounded once instead of twice, so the error stays within the same bound,
// for half the operations. Writes the W channels' largest magnitudes to `top`.
template <std::size_t W, std::size_t P, std::size_t T>
__attribute__((target("avx512f"))) void estimate_fma(const float* rows, std::size_t history, std::size_t frames,
                                                     const float (&coeff)[P][T], float* top) {
    const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
    const __mmask16 all = 0xFFFF;
    __m512 best = _mm512_setzero_ps();
    // Two vectors of sixteen lanes side by side (four frames of eight channels, or two
    // of sixteen).
    constexpr std::size_t step = 2 * kBand / W;
    for (std::size_t i = 0; i + step <= frames; i += step) {
        const float* now = rows + (history + i) * W;
        for (std::size_t p = 0; p < P; ++p) {
            __m512 a0 = _mm512_setzero_ps();
            __m512 a1 = _mm512_setzero_ps();
#pragma GCC unroll 24
            for (std::size_t t = 0; t < T; ++t) {
                const __m512 c = _mm512_set1_ps(coeff[p][t]);
                const auto back = static_cast<std::ptrdiff_t>(t) * static_cast<std::ptrdiff_t>(W);
                a0 = _mm512_fmadd_ps(_mm512_loadu_ps(now - back), c, a0);
                a1 = _mm512_fmadd_ps(_mm512_loadu_ps(now + kBand - back), c, a1);
            }
            // NaN never wins: the maximum takes its second operand when either is NaN. (The
            // zero-masked form with every lane set is the plain one, which draws a warning
            // from this compiler's headers.)
            best = _mm512_maskz_max_ps(all, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a0), magnitude)), best);
            best = _mm512_maskz_max_ps(all, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a1), magnitude)), best);
        }
    }
    alignas(64) float lanes[kBand];
    _mm512_store_ps(lanes, best);
    fold_lanes<W>(lanes, top);
}

// The 4x estimate for half the multiply-adds. In single precision the first and last
// phase mirror each other (a[t] = c[11 - t]) and the middle one is symmetric, so with
// u_t = x[n-t] + x[n-11+t] and w_t = x[n-t] - x[n-11+t] (t < 6):
//   (y1 + y3) / 2 = sum sum_t u_t,   (y1 - y3) / 2 = sum diff_t w_t,   y2 = sum middle_t u_t
// (sum_t = (a[t] + a[11-t]) / 2, diff_t = (a[t] - a[11-t]) / 2), and
// max(|y1|, |y3|) = |(y1 + y3) / 2| + |(y1 - y3) / 2|. Eighteen multiply-adds and twelve
// additions a vector instead of 36 multiply-adds, the additions on ports of their own.
// Error: each halved coefficient is rounded once (2^-24 of its magnitude), each u_t and
// w_t once (2^-24 of |x[n-t]| + |x[n-11+t]|), each of the six partial sums of a chain once
// (2^-24 of at most the sum of its terms' magnitudes) and the final addition once; every
// one of those magnitudes summed over the taps stays within the filter's gain times the
// largest input, so the whole error is below 20 * 2^-24 (1.2e-6) of that, inside
// kEstimateError. Inputs are at most kEstimateCeiling (checked by the caller), so no
// u_t, w_t or partial sum overflows: a NaN output comes from a NaN input only, and then
// every phase's output of that frame is NaN in double precision too.

__attribute__((target("avx512f"), always_inline)) inline __m512 magnitude512(__m512 x) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)));
}

// V vectors of sixteen lanes (rows of W channels) side by side: 3V independent chains
// of six.
template <std::size_t W, std::size_t V>
__attribute__((target("avx512f"), always_inline)) inline __m512 mirrored_step(const float* now,
                                                                                const TruePeakMeter::EstimateTaps& k,
                                                                                __m512 best) {
    const __mmask16 all = 0xFFFF;
    __m512 s[V], d[V], b[V];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) s[v] = d[v] = b[v] = _mm512_setzero_ps();
#pragma GCC unroll 6
    for (std::size_t t = 0; t < 6; ++t) {
        const __m512 cs = _mm512_set1_ps(k.sum[t]);
        const __m512 cd = _mm512_set1_ps(k.diff[t]);
        const __m512 cb = _mm512_set1_ps(k.middle[t]);
#pragma GCC unroll 4
        for (std::size_t v = 0; v < V; ++v) {
            const float* at = now + v * kBand;
            const __m512 near = _mm512_loadu_ps(at - t * W);
            const __m512 far = _mm512_loadu_ps(at - (11 - t) * W);
            const __m512 u = _mm512_add_ps(near, far);
            const __m512 w = _mm512_sub_ps(near, far);
            s[v] = _mm512_fmadd_ps(u, cs, s[v]);
            d[v] = _mm512_fmadd_ps(w, cd, d[v]);
            b[v] = _mm512_fmadd_ps(u, cb, b[v]);
        }
    }
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) {
        // NaN never wins (see estimate_fma).
        best = _mm512_maskz_max_ps(all, _mm512_add_ps(magnitude512(s[v]), magnitude512(d[v])), best);
        best = _mm512_maskz_max_ps(all, magnitude512(b[v]), best);
    }
    return best;
}

// Writes the W channels' largest estimated magnitudes over `frames` (a multiple of
// four) to `top`.
template <std::size_t W>
__attribute__((target("avx512f"))) void estimate_mirrored(const float* rows, std::size_t history, std::size_t frames,
                                                           const TruePeakMeter::EstimateTaps& k, float* top) {
    __m512 best = _mm512_setzero_ps();
    const float* now = rows + history * W;
    const float* end = rows + (history + frames) * W;
    for (; now + 4 * kBand <= end; now += 4 * kBand) best = mirrored_step<W, 4>(now, k, best);
    for (; now < end; now += kBand) best = mirrored_step<W, 1>(now, k, best);
    alignas(64) float lanes[kBand];
    _mm512_store_ps(lanes, best);
    fold_lanes<W>(lanes, top);
}
#endif

// One band of up to sixteen channels through one stretch of frames: `rows` (rows of
// `width` floats, 16 or 8) starts with the band's `history` past inputs; the new inputs
// are copied behind them, their magnitudes raising the sample peaks, and then
// interpolated.
struct GroupStretch {
    const float* src;     // the band's first channel in the first frame
    std::size_t stride;   // samples per frame
    std::size_t width;    // floats per row: 16, or 8 for a lone last group
    std::size_t lanes;    // channels of the band (at most `width`)
    std::size_t frames;
    float* rows;          // aligned to 64 bytes
    std::size_t history;
    double* exact_rows;   // room for history + kBoundSpan rows of a group in double precision
    const Taps* phases;
    std::size_t phase_count;
    const TruePeakMeter::EstimateTaps* estimate;
    double gain;          // the largest sum of a phase's coefficient magnitudes, with margin
    float* sample_peak;   // `width` values
    float* true_peak;     // `width` values
};

// A row of W floats as one vector, and the integers of its shape.
template <std::size_t W>
struct RowOf;
template <>
struct RowOf<kGroup> {
    using floats = v8f;
    using bits = v8i;
};
template <>
struct RowOf<kBand> {
    using floats = v16f;
    using bits = v16i;
};

// The single-precision estimate of a span's largest outputs, W channels; `Fused`: with the
// fused multiply-adds of the AVX-512 form. Either stays within the error bound, so the
// reading, which only the exact interpolation makes, is the same.
template <std::size_t W, bool Fused>
[[gnu::always_inline]] inline void estimate_span(const GroupStretch& g, const float* window, std::size_t m, bool below_ceiling,
                                                 float* top) {
    using Form = TruePeakMeter::EstimateTaps::Form;
    const TruePeakMeter::EstimateTaps& est = *g.estimate;
#ifdef TAVIK_TRUE_PEAK_FMA
    if constexpr (Fused) {
        if (est.mirrored && below_ceiling) estimate_mirrored<W>(window, g.history, m, est, top);
        else if (est.form == Form::three) estimate_fma<W>(window, g.history, m, est.three, top);
        else estimate_fma<W>(window, g.history, m, est.one, top);
        return;
    }
#endif
    (void)below_ceiling;
    if (est.form == Form::three) estimate_fixed<W>(window, g.history, m, est.three, top);
    else estimate_fixed<W>(window, g.history, m, est.one, top);
}

// Only an output that exceeds what its channel already reads (the larger of its true and
// sample peak so far) changes the reading, and the reading is all the meter gives. So a
// span of frames is interpolated exactly, in the library's arithmetic, only where it
// might: not where the filter's gain times the span's largest input stays at or below
// the reading, nor where the single-precision estimate plus its error bound does. Each
// group of eight channels is judged on its own.
template <std::size_t W, bool Fused>
[[gnu::always_inline]] inline void measure_band(const GroupStretch& g) {
    using Row = typename RowOf<W>::floats;
    using RowI = typename RowOf<W>::bits;
    constexpr std::size_t groups = W / kGroup;
    // The copy also keeps each span's largest new magnitude, so that a span's bound
    // reads only the history rows again.
    constexpr std::size_t spans = kChunk / kBoundSpan;
    Row span_largest[spans] = {};
    Row speak;
    std::memcpy(&speak, g.sample_peak, sizeof speak);
    const float* src = g.src;
    const std::size_t stride = g.stride;
    const std::size_t lanes = g.lanes;
    // Frames whose whole row of W floats lies inside the frames handed over: the band's
    // last frame ends `lanes` floats in, so frame i's row fits where
    // i * stride + W <= (frames - 1) * stride + lanes.
    const std::size_t reach_end = (g.frames - 1) * stride + lanes;
    const std::size_t whole_rows = reach_end >= W ? (reach_end - W) / stride + 1 : 0;
    float* row = g.rows + g.history * W;
    for (std::size_t from = 0, s = 0; from < g.frames; from += kBoundSpan, ++s) {
        const std::size_t end = std::min(from + kBoundSpan, g.frames);
        Row largest = {};
        if (lanes == W) {
            for (std::size_t i = from; i < end; ++i, src += stride, row += W) {
                const Row x = load<Row>(src);
                largest = keep_max(largest, abs_lanes<RowI>(x));
                std::memcpy(row, &x, sizeof x);
            }
        } else {
            // A band narrower than its rows (12 rendered outputs, say): a whole row is read
            // and the lanes past the band cleared, wherever the row still ends inside the
            // frames handed over, else lane by lane. No lane reads another, so a reading
            // never depends on those lanes; they are cleared so that another channel's
            // loud or infinite samples never force a group's exact interpolation.
            RowI keep = {};
            for (std::size_t c = 0; c < lanes; ++c) keep[c] = -1;
            for (std::size_t i = from; i < end; ++i, src += stride, row += W) {
                Row x = {};
                if (i < whole_rows) {
                    RowI bits = load<RowI>(src) & keep;
                    std::memcpy(&x, &bits, sizeof x);
                } else {
                    for (std::size_t c = 0; c < lanes; ++c) x[c] = src[c];
                }
                largest = keep_max(largest, abs_lanes<RowI>(x));
                std::memcpy(row, &x, sizeof x);
            }
        }
        span_largest[s] = largest;
        speak = keep_max(speak, largest);
    }
    std::memcpy(g.sample_peak, &speak, sizeof speak);

    const TruePeakMeter::EstimateTaps& est = *g.estimate;
    using Form = TruePeakMeter::EstimateTaps::Form;
    const bool fixed3 = est.form == Form::three;
    const bool fixed1 = est.form == Form::one;
    float peak[W];
    float sample[W];
    std::memcpy(peak, g.true_peak, sizeof peak);
    std::memcpy(sample, &speak, sizeof sample);
    for (std::size_t from = 0, s = 0; from < g.frames; from += kBoundSpan, ++s) {
        const std::size_t m = std::min(kBoundSpan, g.frames - from);
        const float* window = g.rows + from * W;  // the span's rows and the history before them
        Row largest_row = span_largest[s];
        for (std::size_t r = 0; r < g.history; ++r) largest_row = keep_max(largest_row, abs_lanes<RowI>(load<Row>(window + r * W)));
        float largest[W];
        std::memcpy(largest, &largest_row, sizeof largest);
        v8d reading[groups];
        v8d reach[groups];
        bool open[groups];
        bool any_open = false;
        bool below_ceiling = true;
        for (std::size_t h = 0; h < groups; ++h) {
            const v8f p = keep_max(load<v8f>(peak + h * kGroup), load<v8f>(sample + h * kGroup));
            reading[h] = __builtin_convertvector(p, v8d);
            const v8d l = __builtin_convertvector(load<v8f>(largest + h * kGroup), v8d);
            reach[h] = l * g.gain;
            open[h] = !all_at_most(reach[h], reading[h]);
            any_open = any_open || open[h];
            below_ceiling = below_ceiling && all_at_most(l, v8d{} + kEstimateCeiling);
        }
        if (!any_open) continue;
        if ((fixed3 || fixed1) && m % 4 == 0) {
            float top[W];
            estimate_span<W, Fused>(g, window, m, below_ceiling, top);
            for (std::size_t h = 0; h < groups; ++h) {
                const v8d bound =
                    __builtin_convertvector(load<v8f>(top + h * kGroup), v8d) + (reach[h] * kEstimateError + kEstimateFloor);
                open[h] = open[h] && !all_at_most(bound, reading[h]);
            }
        }
        for (std::size_t h = 0; h < groups; ++h) {
            if (!open[h]) continue;
            for (std::size_t r = 0; r < g.history + m; ++r) {
                const v8d d = __builtin_convertvector(load<v8f>(window + r * W + h * kGroup), v8d);
                std::memcpy(g.exact_rows + r * kGroup, &d, sizeof d);
            }
            v8f p = load<v8f>(peak + h * kGroup);
            if (fixed3) interpolate_fixed<3, 12>(g.exact_rows, g.history, m, g.phases, p);
            else if (fixed1) interpolate_fixed<1, 24>(g.exact_rows, g.history, m, g.phases, p);
            else interpolate_any(g.exact_rows, g.history, m, g.phases, g.phase_count, p);
            std::memcpy(peak + h * kGroup, &p, sizeof p);
        }
    }
    std::memcpy(g.true_peak, peak, sizeof peak);
}

// The true-peak forms: the plain one, the same body where AVX2 takes a row of eight
// doubles in two registers, and the AVX-512 one with the fused estimate. Each gives the
// plain form's reading bit for bit: the reading comes from the exact interpolation alone,
// whose sums every form adds in the same order (no multiply-add is fused in them).
template <bool Fused>
[[gnu::always_inline]] inline void measure_stretch_body(const GroupStretch& g) {
    if (g.width == kBand) measure_band<kBand, Fused>(g);
    else measure_band<kGroup, Fused>(g);
}

void measure_stretch_plain(const GroupStretch& g) { measure_stretch_body<false>(g); }

using MeasureStretch = void (*)(const GroupStretch&);

// Clang before 17 refuses vector arguments passed between a function built for another
// processor and the helpers it inlines; there (the fuzz build, without TAVIK_TRUE_PEAK_FMA)
// every tier runs the plain form.
#ifdef TAVIK_TRUE_PEAK_FMA
__attribute__((target("avx2"))) void measure_stretch_avx2(const GroupStretch& g) { measure_stretch_body<false>(g); }
__attribute__((target("avx512f"))) void measure_stretch_avx512(const GroupStretch& g) { measure_stretch_body<true>(g); }

MeasureStretch true_peak_form(CpuTier tier) {
    return form_for_tier(tier, measure_stretch_plain, measure_stretch_avx2, measure_stretch_avx512);
}
#else
MeasureStretch true_peak_form(CpuTier) { return measure_stretch_plain; }
#endif

// The single-precision coefficients of the estimate, for the library's two filters.
TruePeakMeter::EstimateTaps estimate_taps(const std::vector<TruePeakMeter::Phase>& phases, const std::vector<std::size_t>& computed) {
    using Form = TruePeakMeter::EstimateTaps::Form;
    TruePeakMeter::EstimateTaps e;
    std::array<Taps, kMaxPhases> taps{};
    const std::size_t count = std::min(computed.size(), kMaxPhases);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& p = phases[computed[i]];
        taps[i] = {p.coeff.data(), p.delay.data(), p.coeff.size()};
    }
    if (count == 3 && plain_delays(taps.data(), 3, 12)) e.form = Form::three;
    else if (count == 1 && plain_delays(taps.data(), 1, 24)) e.form = Form::one;
    else return e;
    for (std::size_t p = 0; p < count; ++p)
        for (std::size_t t = 0; t < taps[p].count; ++t) {
            if (e.form == Form::three) e.three[p][t] = static_cast<float>(taps[p].coeff[t]);
            else e.one[p][t] = static_cast<float>(taps[p].coeff[t]);
        }
    if (e.form != Form::three) return e;
    // The mirrored form holds only where the rounded coefficients mirror exactly.
    e.mirrored = true;
    for (std::size_t t = 0; t < 12; ++t)
        e.mirrored = e.mirrored && e.three[2][t] == e.three[0][11 - t] && e.three[1][t] == e.three[1][11 - t];
    for (std::size_t t = 0; t < 6; ++t) {
        const double near = e.three[0][t];
        const double far = e.three[0][11 - t];
        e.sum[t] = static_cast<float>((near + far) / 2);
        e.diff[t] = static_cast<float>((near - far) / 2);
        e.middle[t] = e.three[1][t];
    }
    return e;
}

#ifdef TAVIK_HAVE_MXCSR
// The library rounds its interpolated samples with denormal results flushed to zero.
class FlushToZero {
public:
    FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON); }
    ~FlushToZero() { _mm_setcsr(saved_); }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    unsigned saved_;
};
#else
struct FlushToZero {};
#endif

}  // namespace

TruePeakMeter::TruePeakMeter(std::size_t channels, std::uint32_t declared_rate, CpuTier tier)
    : tier_(tier),
      channels_(channels),
      padded_((channels + kGroup - 1) / kGroup * kGroup),
      factor_(oversampling(declared_rate)),
      phases_(build_phases(factor_)),
      sample_peak_(padded_, 0.0f),
      true_peak_(padded_, 0.0f) {
    for (std::size_t p = 0; p < phases_.size(); ++p) {
        if (phases_[p].coeff.empty() || is_plain_input(phases_[p])) continue;
        computed_.push_back(p);
        history_ = std::max<std::size_t>(history_, *std::max_element(phases_[p].delay.begin(), phases_[p].delay.end()));
    }
    // A sum of products rounded in double precision stays within a relative 1e-14 of
    // the sum of their magnitudes here; the margin covers that and this sum's own rounding.
    for (std::size_t p : computed_) {
        double sum = 0.0;
        for (double c : phases_[p].coeff) sum += std::fabs(c);
        bound_gain_ = std::max(bound_gain_, sum * (1.0 + 1e-9));
    }
    estimate_ = estimate_taps(phases_, computed_);
    past_.assign(history_ * padded_, 0.0f);
    // Room to start the rows on a 64-byte boundary.
    work_.assign((history_ + kChunk) * kBand + kBand, 0.0f);
    exact_.assign((history_ + kBoundSpan) * kGroup, 0.0);
}

void TruePeakMeter::add_frames(std::span<const float> frames, std::size_t stride, std::size_t first) {
    if (stride == 0 || channels_ == 0 || first + channels_ > stride) return;
    const std::size_t total = frames.size() / stride;
    if (total == 0) return;
    const FlushToZero ftz;

    std::array<Taps, kMaxPhases> taps{};
    std::size_t phase_count = 0;
    for (std::size_t p : computed_)
        taps[phase_count++] = {phases_[p].coeff.data(), phases_[p].delay.data(), phases_[p].coeff.size()};

    const MeasureStretch measure_stretch = true_peak_form(tier_);
    float* rows = work_.data();
    rows += (64 - reinterpret_cast<std::uintptr_t>(rows) % 64) % 64 / sizeof(float);
    // Stretch by stretch, every band: a stretch of the block stays in cache while its
    // bands are read out of it.
    for (std::size_t done = 0; done < total; done += kChunk) {
        const std::size_t m = std::min(kChunk, total - done);
        for (std::size_t g = 0; g < padded_; g += kBand) {
            const std::size_t width = std::min(kBand, padded_ - g);
            float* past = past_.data() + g * history_;  // history_ rows of this band
            std::copy_n(past, history_ * width, rows);
            measure_stretch({.src = frames.data() + done * stride + first + g,
                             .stride = stride,
                             .width = width,
                             .lanes = std::min(width, channels_ - g),
                             .frames = m,
                             .rows = rows,
                             .history = history_,
                             .exact_rows = exact_.data(),
                             .phases = taps.data(),
                             .phase_count = phase_count,
                             .estimate = &estimate_,
                             .gain = bound_gain_,
                             .sample_peak = sample_peak_.data() + g,
                             .true_peak = true_peak_.data() + g});
            std::copy_n(rows + m * width, history_ * width, past);
        }
    }
}

void TruePeakMeter::flush_tail() {
    const std::vector<float> silence(kTailFrames * channels_, 0.0f);
    add_frames(silence);
}

double TruePeakMeter::sample_peak(std::size_t c) const { return c < channels_ ? sample_peak_[c] : 0.0; }

double TruePeakMeter::peak(std::size_t c) const {
    if (c >= channels_) return 0.0;
    return std::max<double>(true_peak_[c], sample_peak_[c]);
}

}  // namespace tavik
