// The 24-bit decode's AVX2 form, compiled with the AVX2 flags (see decode_forms.hpp).
#include "readers/decode_forms.hpp"

#if TAVIK_WIDE_FORMS
#include <immintrin.h>

namespace tavik::decode_forms {

// Eight samples at a time: the 24 bytes are spread over the two halves of the register, twelve
// each, then each three bytes moved to the top of a 32-bit lane, shifted back down with their
// sign, converted and scaled, which is exactly what decode_24 does. Reads 32 bytes for every
// 24 it decodes, so the last samples go the plain way.
std::size_t decode_24_avx2(const std::byte* p, std::size_t bytes, float* out, std::size_t count) {
    // Bytes 0-15 into the low half, bytes 12-27 into the high one.
    const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i order = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                           -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256 scale = _mm256_set1_ps(1.0f / 8388608.0f);
    std::size_t i = 0;
    for (; i + 8 <= count && i * 3 + 32 <= bytes; i += 8) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * 3));
        const __m256i placed = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, halves), order);
        const __m256i v = _mm256_srai_epi32(placed, 8);
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale));
    }
    return i;
}

}  // namespace tavik::decode_forms

#endif
