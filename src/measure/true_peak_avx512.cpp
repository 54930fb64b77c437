// The true-peak meter's AVX-512 form, compiled with the AVX-512 flags (see true_peak_forms.hpp):
// the estimate with fused multiply-adds, and the 4x one through the mirrored phases.
#include "measure/true_peak_forms.hpp"

#if TAVIK_WIDE_FORMS
#include <immintrin.h>

namespace tavik::true_peak_forms {
namespace {

// The same estimate with fused multiply-adds where the processor has them: each tap adds
// its product rounded once instead of twice, so the error stays within the same bound,
// for half the operations. Writes the W channels' largest magnitudes to `top`.
template <std::size_t W, std::size_t P, std::size_t T>
void estimate_fma(const float* rows, std::size_t history, std::size_t frames,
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

[[gnu::always_inline]] inline __m512 magnitude512(__m512 x) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)));
}

// V vectors of sixteen lanes (rows of W channels) side by side: 3V independent chains
// of six.
template <std::size_t W, std::size_t V>
[[gnu::always_inline]] inline __m512 mirrored_step(const float* now,
                                                                                const TruePeakEstimateTaps& k,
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
void estimate_mirrored(const float* rows, std::size_t history, std::size_t frames,
                                                           const TruePeakEstimateTaps& k, float* top) {
    __m512 best = _mm512_setzero_ps();
    const float* now = rows + history * W;
    const float* end = rows + (history + frames) * W;
    for (; now + 4 * kBand <= end; now += 4 * kBand) best = mirrored_step<W, 4>(now, k, best);
    for (; now < end; now += kBand) best = mirrored_step<W, 1>(now, k, best);
    alignas(64) float lanes[kBand];
    _mm512_store_ps(lanes, best);
    fold_lanes<W>(lanes, top);
}

// The fused estimate; the mirrored one where the filter mirrors and no input exceeds
// kEstimateCeiling.
struct FusedEstimate512 {
    static constexpr std::size_t kRowLanes = 16;
    static constexpr std::size_t kExactLanes = kGroup;
    template <std::size_t W>
    [[gnu::always_inline]] static void span(const GroupStretch& g, const float* window, std::size_t m,
                                            bool below_ceiling, float* top) {
        using Form = TruePeakEstimateTaps::Form;
        const TruePeakEstimateTaps& est = *g.estimate;
        if (est.mirrored && below_ceiling) estimate_mirrored<W>(window, g.history, m, est, top);
        else if (est.form == Form::three) estimate_fma<W>(window, g.history, m, est.three, top);
        else estimate_fma<W>(window, g.history, m, est.one, top);
    }
};

}  // namespace

void measure_stretch_avx512(const GroupStretch& g) { measure_stretch_body<FusedEstimate512>(g); }

}  // namespace tavik::true_peak_forms

#endif
