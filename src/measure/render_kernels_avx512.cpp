// The render's AVX-512 forms, compiled with the AVX-512 flags (see render_kernels_forms.hpp):
// the frame-by-frame form, and the render by terms for masters of many sources.
#include <algorithm>
#include <cstring>

#include "measure/render_kernels_forms.hpp"

#if TAVIK_WIDE_FORMS
#include <immintrin.h>

namespace tavik::render_forms {

void render_frames_avx512(const RenderFrames& fr) { render_frames_body<16>(fr); }

namespace {

// Every lane: the zero-masked forms with every lane set are the plain ones, which draw a
// warning from this compiler's headers.
constexpr __mmask16 kAll16 = 0xFFFF;
constexpr __mmask8 kAll8 = 0xFF;

// Sixteen rows of sixteen floats (row r at rows + r * stride) into sixteen columns in
// registers, column c in cols[c]. Each register is gathered from four rows a quarter at a
// time by the loads, lane L from row 4L + j, so that only two steps of shuffles within
// the lanes are left (half of what a transpose of whole rows takes).
[[gnu::always_inline]] inline void transpose16(const float* rows, std::size_t stride,
                                                                         __m512 (&cols)[16]) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) {
        __m512 r[4];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) {
            const float* at = rows + j * stride + 4 * q;
            __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(at));
            v = _mm512_mask_insertf32x4(v, kAll16, v, _mm_loadu_ps(at + 4 * stride), 1);
            v = _mm512_mask_insertf32x4(v, kAll16, v, _mm_loadu_ps(at + 8 * stride), 2);
            r[j] = _mm512_mask_insertf32x4(v, kAll16, v, _mm_loadu_ps(at + 12 * stride), 3);
        }
        const __m512 t0 = _mm512_maskz_unpacklo_ps(kAll16, r[0], r[1]);
        const __m512 t1 = _mm512_maskz_unpackhi_ps(kAll16, r[0], r[1]);
        const __m512 t2 = _mm512_maskz_unpacklo_ps(kAll16, r[2], r[3]);
        const __m512 t3 = _mm512_maskz_unpackhi_ps(kAll16, r[2], r[3]);
        cols[4 * q] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, _mm512_castps_pd(t0), _mm512_castps_pd(t2)));
        cols[4 * q + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, _mm512_castps_pd(t0), _mm512_castps_pd(t2)));
        cols[4 * q + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, _mm512_castps_pd(t1), _mm512_castps_pd(t3)));
        cols[4 * q + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, _mm512_castps_pd(t1), _mm512_castps_pd(t3)));
    }
}

// Adds term t to an output's G sums (frames of sixteen, places f). A term whose gain does
// not change in the sub-block (d zero) has the gain a at every frame: d * f is a zero and
// a zero plus a is a, as a is not zero there.
template <std::size_t G>
[[gnu::always_inline]] inline void add_term(__m512 (&acc)[G], const RenderTerms& terms,
                                                                      const float* columns, const __m512 (&f)[G],
                                                                      std::size_t t) {
    const float* x = columns + terms.column[t];
    const __m512 ga = _mm512_set1_ps(terms.a[t]);
    if (terms.d[t] == 0.0f) {
#pragma GCC unroll 2
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(_mm512_load_ps(x + g * 16), ga));
    } else {
        const __m512 gd = _mm512_set1_ps(terms.d[t]);
#pragma GCC unroll 2
        for (std::size_t g = 0; g < G; ++g)
            acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(_mm512_load_ps(x + g * 16), _mm512_add_ps(_mm512_mul_ps(gd, f[g]), ga)));
    }
}

// G groups of sixteen frames from frame i0 on (see render_terms_avx512). The columns hold
// each source's 16 * G samples side by side, a source every kTermFrames floats; each output keeps G sums, one a group, which
// are G chains of additions of their own, and a term's gain is fetched once for them all.
template <std::size_t G>
[[gnu::always_inline]] inline void render_terms_groups(const RenderFrames& fr,
                                                                                 const RenderTerms& terms,
                                                                                 float* columns, std::size_t i0) {
    static_assert(16 * G <= kTermFrames);
    constexpr std::size_t W = 16 * G;  // frames of the step
    const std::size_t C = fr.channels;
    const float* src = fr.src + i0 * C;
    // The next frames' place in the output is fetched into the cache while these are
    // rendered, so that writing them does not wait on memory.
    if (i0 + 2 * W <= fr.m)
        for (std::size_t i = 0; i < W * kOut; i += 16) __builtin_prefetch(fr.out + (i0 + W) * kOut + i, 1, 3);
    __m512 c[16];
    for (std::size_t g = 0; g < G; ++g) {
        std::size_t k = 0;
        for (; k + 16 <= C; k += 16) {
            transpose16(src + g * 16 * C + k, C, c);
#pragma GCC unroll 16
            for (std::size_t i = 0; i < 16; ++i) _mm512_store_ps(columns + (k + i) * kTermFrames + g * 16, c[i]);
        }
        for (; k < C; ++k)
            for (std::size_t j = 0; j < 16; ++j) columns[k * kTermFrames + g * 16 + j] = src[(g * 16 + j) * C + k];
    }
    // Each frame's place in its step or sub-block, as the frame-by-frame form divides it.
    __m512 f[G];
    for (std::size_t g = 0; g < G; ++g) {
        f[g] = _mm512_setzero_ps();
        if (!fr.direct && (fr.motion || fr.m > 1)) {
            alignas(64) float places[16];
            for (std::size_t j = 0; j < 16; ++j) {
                const std::size_t i = i0 + g * 16 + j;
                places[j] = fr.motion ? static_cast<float>(fr.b + i) / static_cast<float>(fr.n)
                                      : static_cast<float>(i) / static_cast<float>(fr.m);
            }
            f[g] = _mm512_load_ps(places);
        }
    }
    // Each output adds its own terms in their order, two outputs side by side so that 2 * G
    // chains of additions keep the adder busy.
    alignas(64) float sums[16][W];
    for (std::size_t o = kOut; o < 16; ++o) std::memset(sums[o], 0, sizeof sums[o]);
    static_assert(kOut % 2 == 0);
    for (std::size_t o = 0; o < kOut; o += 2) {
        __m512 p[G], q[G];
        for (std::size_t g = 0; g < G; ++g) p[g] = q[g] = _mm512_setzero_ps();
        std::size_t t = terms.first[o], u = terms.first[o + 1];
        const std::size_t t_end = terms.first[o + 1], u_end = terms.first[o + 2];
        const std::size_t both = std::min(t_end - t, u_end - u);
        for (std::size_t i = 0; i < both; ++i, ++t, ++u) {
            add_term<G>(p, terms, columns, f, t);
            add_term<G>(q, terms, columns, f, u);
        }
        for (; t < t_end; ++t) add_term<G>(p, terms, columns, f, t);
        for (; u < u_end; ++u) add_term<G>(q, terms, columns, f, u);
        for (std::size_t g = 0; g < G; ++g) {
            _mm512_store_ps(sums[o] + g * 16, p[g]);
            _mm512_store_ps(sums[o + 1] + g * 16, q[g]);
        }
    }
    // Sixteen rows of sums (the last four zero) turned into each frame's twelve outputs.
    constexpr __mmask16 kTwelve = (1u << kOut) - 1;
    for (std::size_t g = 0; g < G; ++g) {
        transpose16(&sums[0][0] + g * 16, W, c);
        float* out = fr.out + (i0 + g * 16) * kOut;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j) _mm512_mask_storeu_ps(out + j * kOut, kTwelve, c[j]);
    }
}

}  // namespace

// Renders the frames from sources' terms (see BlockRenderer::make_terms), thirty-two and
// then sixteen at a time: every output adds its terms in their order, exactly as the
// frame-by-frame form adds all its sources, the left-out terms being zeros. Returns the
// frames done (a multiple of sixteen); the rest is left to the frame-by-frame form.
std::size_t render_terms_avx512(const RenderFrames& fr, const RenderTerms& terms,
                                                                  float* columns) {
    std::size_t i0 = 0;
    for (; i0 + 32 <= fr.m; i0 += 32) render_terms_groups<2>(fr, terms, columns, i0);
    if (i0 + 16 <= fr.m) {
        render_terms_groups<1>(fr, terms, columns, i0);
        i0 += 16;
    }
    return i0;
}


}  // namespace tavik::render_forms

#endif
