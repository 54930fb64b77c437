// The true-peak meter's AVX2 form, compiled with the AVX2 flags (see true_peak_forms.hpp):
// the estimate with fused multiply-adds on vectors of eight floats, the exact interpolation
// on vectors of four doubles.
#include "measure/true_peak_forms.hpp"

#if TAVIK_WIDE_FORMS
#include <immintrin.h>

namespace tavik::true_peak_forms {
namespace {

struct Avx2Ops {
    using V = __m256;
    static constexpr std::size_t N = 8;
    // Four doubles a register: the exact interpolation takes a group's eight in two halves.
    static constexpr std::size_t kExactLanes = 4;
    [[gnu::always_inline]] static V zero() { return _mm256_setzero_ps(); }
    [[gnu::always_inline]] static V set1(float x) { return _mm256_set1_ps(x); }
    [[gnu::always_inline]] static V load(const float* p) { return _mm256_loadu_ps(p); }
    [[gnu::always_inline]] static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
    [[gnu::always_inline]] static V add(V a, V b) { return _mm256_add_ps(a, b); }
    [[gnu::always_inline]] static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    [[gnu::always_inline]] static V madd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    [[gnu::always_inline]] static V abs(V x) { return _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
    // The maximum takes its second operand when either is NaN: a NaN never wins.
    [[gnu::always_inline]] static V max_keep(V x, V best) { return _mm256_max_ps(x, best); }
};

}  // namespace

// Two vectors of eight side by side in the mirrored estimate (six chains of fused
// multiply-adds), four in the filters as they are (four chains).
void measure_stretch_avx2(const GroupStretch& g) { measure_stretch_body<Estimate<Avx2Ops, 2, 4>>(g); }

}  // namespace tavik::true_peak_forms

#endif
