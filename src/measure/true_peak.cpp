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
[[gnu::always_inline]] inline v8f keep_max(v8f peak, v8f x) { return x > peak ? x : peak; }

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
template <typename V, std::size_t Per, std::size_t F, typename S, std::size_t P, std::size_t T, typename Out>
[[gnu::always_inline]] inline std::size_t filter_fixed(const S* rows, std::size_t history, std::size_t frames,
                                                       const S (&coeff)[P][T], Out&& out) {
    std::size_t i = 0;
    for (; i + F * Per <= frames; i += F * Per) {
        const S* now = rows + (history + i) * kGroup;
#pragma GCC unroll 3
        for (std::size_t p = 0; p < P; ++p) {
            V acc[F] = {};
#pragma GCC unroll 24
            for (std::size_t t = 0; t < T; ++t)
#pragma GCC unroll 8
                for (std::size_t f = 0; f < F; ++f) {
                    const auto back = static_cast<std::ptrdiff_t>(f * Per) - static_cast<std::ptrdiff_t>(t);
                    acc[f] = acc[f] + load<V>(now + back * static_cast<std::ptrdiff_t>(kGroup)) * coeff[p][t];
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
    const std::size_t i = filter_fixed<v8d, 1, 4>(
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

// The two frames of a sixteen-lane vector as eight-lane halves.
[[gnu::always_inline]] inline void halves(v16f x, v8f& lo, v8f& hi) {
    std::memcpy(&lo, &x, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&x) + sizeof lo, sizeof hi);
}

template <std::size_t P, std::size_t T>
[[gnu::always_inline]] inline v8f estimate_fixed(const float* rows, std::size_t history, std::size_t frames,
                                                 const float (&coeff)[P][T]) {
    v8f top = {};
    filter_fixed<v16f, 2, 2>(rows, history, frames, coeff, [&](const v16f& acc) {
        v8f lo, hi;
        halves(abs_lanes<v16i>(acc), lo, hi);
        top = keep_max(keep_max(top, lo), hi);
    });
    return top;
}

#if defined(__x86_64__) && (!defined(__clang__) || __clang_major__ >= 17)
#define TAVIK_TRUE_PEAK_FMA 1
#include <immintrin.h>

// The same estimate with fused multiply-adds where the processor has them: each tap adds
// its product rounded once instead of twice, so the error stays within the same bound,
// for half the operations. Writes the eight channels' largest magnitudes to `top`.
template <std::size_t P, std::size_t T>
__attribute__((target("avx512f"))) void estimate_fma(const float* rows, std::size_t history, std::size_t frames,
                                                     const float (&coeff)[P][T], float* top) {
    const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
    const __mmask16 all = 0xFFFF;
    __m512 best = _mm512_setzero_ps();
    for (std::size_t i = 0; i + 4 <= frames; i += 4) {
        const float* now = rows + (history + i) * kGroup;
        for (std::size_t p = 0; p < P; ++p) {
            __m512 a0 = _mm512_setzero_ps();
            __m512 a1 = _mm512_setzero_ps();
#pragma GCC unroll 24
            for (std::size_t t = 0; t < T; ++t) {
                const __m512 c = _mm512_set1_ps(coeff[p][t]);
                const auto back = static_cast<std::ptrdiff_t>(t) * static_cast<std::ptrdiff_t>(kGroup);
                a0 = _mm512_fmadd_ps(_mm512_loadu_ps(now - back), c, a0);
                a1 = _mm512_fmadd_ps(_mm512_loadu_ps(now + 2 * kGroup - back), c, a1);
            }
            // NaN never wins: the maximum takes its second operand when either is NaN. (The
            // zero-masked form with every lane set is the plain one, which draws a warning
            // from this compiler's headers.)
            best = _mm512_maskz_max_ps(all, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a0), magnitude)), best);
            best = _mm512_maskz_max_ps(all, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a1), magnitude)), best);
        }
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, best);
    for (std::size_t c = 0; c < kGroup; ++c) top[c] = std::max(lanes[c], lanes[kGroup + c]);
}

template <std::size_t P, std::size_t T>
using EstimateFma = void (*)(const float*, std::size_t, std::size_t, const float (&)[P][T], float*);

// The fused form where the processor runs it, else none.
template <std::size_t P, std::size_t T>
EstimateFma<P, T> pick_estimate_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? &estimate_fma<P, T> : nullptr;
}
const EstimateFma<3, 12> estimate_fma3 = pick_estimate_fma<3, 12>();
const EstimateFma<1, 24> estimate_fma1 = pick_estimate_fma<1, 24>();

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
// kEstimateError. Inputs are at most kMirroredCeiling (checked by the caller), so no
// u_t, w_t or partial sum overflows: a NaN output comes from a NaN input only, and then
// every phase's output of that frame is NaN in double precision too.
constexpr double kMirroredCeiling = 1e30;

__attribute__((target("avx512f"), always_inline)) inline __m512 magnitude512(__m512 x) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)));
}

// V vectors of two frames each, side by side: 3V independent chains of six.
template <std::size_t V>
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
            const float* at = now + v * 2 * kGroup;
            const __m512 near = _mm512_loadu_ps(at - t * kGroup);
            const __m512 far = _mm512_loadu_ps(at - (11 - t) * kGroup);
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

// Writes the eight channels' largest estimated magnitudes over `frames` (a multiple of
// four) to `top`.
__attribute__((target("avx512f"))) void estimate_mirrored_avx512(const float* rows, std::size_t history, std::size_t frames,
                                                                  const TruePeakMeter::EstimateTaps& k, float* top) {
    __m512 best = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= frames; i += 8) best = mirrored_step<4>(rows + (history + i) * kGroup, k, best);
    for (; i + 4 <= frames; i += 4) best = mirrored_step<2>(rows + (history + i) * kGroup, k, best);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, best);
    for (std::size_t c = 0; c < kGroup; ++c) top[c] = std::max(lanes[c], lanes[kGroup + c]);
}

using EstimateMirrored = void (*)(const float*, std::size_t, std::size_t, const TruePeakMeter::EstimateTaps&, float*);
const EstimateMirrored estimate_mirrored = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? &estimate_mirrored_avx512 : nullptr;
}();
#endif

// One group of up to eight channels through one stretch of frames: `rows` starts with
// the group's `history` past inputs; the new inputs are copied behind them, their
// magnitudes raising the sample peaks, and then interpolated.
struct GroupStretch {
    const float* src;     // the group's first channel in the first frame
    std::size_t stride;   // samples per frame
    std::size_t lanes;    // channels of the group (at most eight)
    std::size_t frames;
    float* rows;
    std::size_t history;
    double* exact_rows;   // room for history + kBoundSpan rows in double precision
    const Taps* phases;
    std::size_t phase_count;
    const TruePeakMeter::EstimateTaps* estimate;
    double gain;          // the largest sum of a phase's coefficient magnitudes, with margin
    float* sample_peak;   // eight values
    float* true_peak;     // eight values
};

// Clang before 17 refuses vector arguments passed between a clone and the helpers it
// inlines; there (the fuzz build) only the plain version is built.
#if defined(__clang__) && __clang_major__ < 17
#define TAVIK_TRUE_PEAK_CLONES
#else
#define TAVIK_TRUE_PEAK_CLONES [[gnu::target_clones("avx512f", "avx2", "default")]]
#endif

// Only an output that exceeds what its channel already reads (the larger of its true and
// sample peak so far) changes the reading, and the reading is all the meter gives. So a
// span of frames is interpolated exactly, in the library's arithmetic, only where it
// might: not where the filter's gain times the span's largest input stays at or below
// the reading, nor where the single-precision estimate plus its error bound does.
TAVIK_TRUE_PEAK_CLONES
void measure_stretch(const GroupStretch& g) {
    v8f speak;
    std::memcpy(&speak, g.sample_peak, sizeof speak);
    const float* src = g.src;
    float* row = g.rows + g.history * kGroup;
    for (std::size_t i = 0; i < g.frames; ++i, src += g.stride, row += kGroup) {
        v8f x = {};
        if (g.lanes == kGroup) std::memcpy(&x, src, sizeof x);
        else
            for (std::size_t c = 0; c < g.lanes; ++c) x[c] = src[c];
        speak = keep_max(speak, abs8(x));
        std::memcpy(row, &x, sizeof x);
    }
    std::memcpy(g.sample_peak, &speak, sizeof speak);

    v8f peak;
    std::memcpy(&peak, g.true_peak, sizeof peak);
    // The library's filters: three phases of 12 taps (4x), one of 24 (2x).
    using Form = TruePeakMeter::EstimateTaps::Form;
    const TruePeakMeter::EstimateTaps& est = *g.estimate;
    const bool fixed3 = est.form == Form::three;
    const bool fixed1 = est.form == Form::one;
    for (std::size_t from = 0; from < g.frames; from += kBoundSpan) {
        const std::size_t m = std::min(kBoundSpan, g.frames - from);
        const float* window = g.rows + from * kGroup;  // the span's rows and the history before them
        v8f largest = {};
        for (std::size_t r = 0; r < g.history + m; ++r) {
            v8f v;
            std::memcpy(&v, window + r * kGroup, sizeof v);
            largest = keep_max(largest, abs8(v));
        }
        const v8d reading = __builtin_convertvector(keep_max(peak, speak), v8d);
        const v8d reach = __builtin_convertvector(largest, v8d) * g.gain;
        if (all_at_most(reach, reading)) continue;
        if ((fixed3 || fixed1) && m % 4 == 0) {
            v8f top;
#ifdef TAVIK_TRUE_PEAK_FMA
            if (est.mirrored && estimate_mirrored && all_at_most(__builtin_convertvector(largest, v8d), v8d{} + kMirroredCeiling)) {
                float fused[kGroup];
                estimate_mirrored(window, g.history, m, est, fused);
                std::memcpy(&top, fused, sizeof top);
            } else if ((fixed3 && estimate_fma3) || (fixed1 && estimate_fma1)) {
                float fused[kGroup];
                if (fixed3) estimate_fma3(window, g.history, m, est.three, fused);
                else estimate_fma1(window, g.history, m, est.one, fused);
                std::memcpy(&top, fused, sizeof top);
            } else
#endif
            {
                top = fixed3 ? estimate_fixed(window, g.history, m, est.three) : estimate_fixed(window, g.history, m, est.one);
            }
            const v8d bound = __builtin_convertvector(top, v8d) + (reach * kEstimateError + kEstimateFloor);
            if (all_at_most(bound, reading)) continue;
        }
        for (std::size_t r = 0; r < g.history + m; ++r) {
            v8f v;
            std::memcpy(&v, window + r * kGroup, sizeof v);
            const v8d d = __builtin_convertvector(v, v8d);
            std::memcpy(g.exact_rows + r * kGroup, &d, sizeof d);
        }
        if (fixed3) interpolate_fixed<3, 12>(g.exact_rows, g.history, m, g.phases, peak);
        else if (fixed1) interpolate_fixed<1, 24>(g.exact_rows, g.history, m, g.phases, peak);
        else interpolate_any(g.exact_rows, g.history, m, g.phases, g.phase_count, peak);
    }
    std::memcpy(g.true_peak, &peak, sizeof peak);
}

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

TruePeakMeter::TruePeakMeter(std::size_t channels, std::uint32_t declared_rate)
    : channels_(channels),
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
    work_.assign((history_ + kChunk) * kGroup, 0.0f);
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

    // Stretch by stretch, every group: a stretch of the block stays in cache while its
    // groups are read out of it.
    for (std::size_t done = 0; done < total; done += kChunk) {
        const std::size_t m = std::min(kChunk, total - done);
        for (std::size_t g = 0; g < padded_; g += kGroup) {
            float* past = past_.data() + g * history_;  // history_ rows of this group
            std::copy_n(past, history_ * kGroup, work_.data());
            measure_stretch({.src = frames.data() + done * stride + first + g,
                             .stride = stride,
                             .lanes = std::min(kGroup, channels_ - g),
                             .frames = m,
                             .rows = work_.data(),
                             .history = history_,
                             .exact_rows = exact_.data(),
                             .phases = taps.data(),
                             .phase_count = phase_count,
                             .estimate = &estimate_,
                             .gain = bound_gain_,
                             .sample_peak = sample_peak_.data() + g,
                             .true_peak = true_peak_.data() + g});
            std::copy_n(work_.data() + m * kGroup, history_ * kGroup, past);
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
