// The render's AVX2 forms, compiled with the AVX2 flags (see render_kernels_forms.hpp): the
// frame-by-frame form and the render by terms.
#include "measure/render_kernels_forms.hpp"

#if TAVIK_WIDE_FORMS
#include <immintrin.h>

namespace tavik::render_forms {

void render_frames_avx2(const RenderFrames& fr) { render_frames_body<8>(fr); }

namespace {

struct Avx2RenderOps {
    using V = __m256;
    static constexpr std::size_t N = 8;
    [[gnu::always_inline]] static V zero() { return _mm256_setzero_ps(); }
    [[gnu::always_inline]] static V set1(float x) { return _mm256_set1_ps(x); }
    [[gnu::always_inline]] static V load(const float* p) { return _mm256_load_ps(p); }
    [[gnu::always_inline]] static void store(float* p, V v) { _mm256_store_ps(p, v); }
    // The first eight or four lanes, at any address.
    [[gnu::always_inline]] static void store_first(float* p, V v, std::size_t count) {
        if (count == 8) _mm256_storeu_ps(p, v);
        else _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    }
    [[gnu::always_inline]] static V add(V a, V b) { return _mm256_add_ps(a, b); }
    [[gnu::always_inline]] static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // Eight rows of eight into eight columns. Each register is gathered from two rows a half
    // at a time by the loads (its low half from row j, its high half from row j + 4), so that
    // only two steps of shuffles within the halves are left.
    [[gnu::always_inline]] static void transpose(const float* rows, std::size_t stride, V (&cols)[8]) {
#pragma GCC unroll 2
        for (std::size_t q = 0; q < 2; ++q) {
            V r[4];
#pragma GCC unroll 4
            for (std::size_t j = 0; j < 4; ++j) {
                const float* at = rows + j * stride + 4 * q;
                r[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at)), _mm_loadu_ps(at + 4 * stride), 1);
            }
            const V t0 = _mm256_unpacklo_ps(r[0], r[1]);
            const V t1 = _mm256_unpackhi_ps(r[0], r[1]);
            const V t2 = _mm256_unpacklo_ps(r[2], r[3]);
            const V t3 = _mm256_unpackhi_ps(r[2], r[3]);
            cols[4 * q] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
            cols[4 * q + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
            cols[4 * q + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
            cols[4 * q + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
        }
    }
};

}  // namespace

// Two outputs side by side, four vectors of eight frames each: eight chains of additions.
std::size_t render_terms_avx2(const RenderFrames& fr, const RenderTerms& terms, float* columns) {
    return TermsWith<Avx2RenderOps, 2>::render(fr, terms, columns);
}

}  // namespace tavik::render_forms

#endif
