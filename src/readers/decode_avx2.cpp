// The 24-bit decode's AVX2 form, compiled with the AVX2 flags (see decode_forms.hpp).
#include "readers/decode_forms.hpp"

#if TAVIK_WIDE_FORMS
#include <immintrin.h>

namespace tavik::decode_forms {

// Four samples at a time: each three bytes moved to the top of a 32-bit lane, shifted
// back down with their sign, converted and scaled, which is exactly what decode_24 does.
// Reads 16 bytes for every 12 it decodes, so the last samples go the plain way.
std::size_t decode_24_avx2(const std::byte* p, std::size_t bytes, float* out, std::size_t count) {
    const __m128i order = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128 scale = _mm_set1_ps(1.0f / 8388608.0f);
    std::size_t i = 0;
    for (; i + 4 <= count && i * 3 + 16 <= bytes; i += 4) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 3));
        const __m128i v = _mm_srai_epi32(_mm_shuffle_epi8(raw, order), 8);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(v), scale));
    }
    return i;
}

}  // namespace tavik::decode_forms

#endif
