// The 24-bit decode's AVX-512 form, compiled with the AVX-512 flags (see decode_forms.hpp).
#include <cstdint>
#include <cstring>

#include "readers/decode_forms.hpp"

#if TAVIK_WIDE_FORMS
#include <immintrin.h>

namespace tavik::decode_forms {

// The same sixteen samples at a time where the processor can move any byte of a 64-byte
// vector to any place (AVX-512 VBMI). Reads 64 bytes for every 48 it decodes.
std::size_t decode_24_avx512(const std::byte* p, std::size_t bytes, float* out, std::size_t count) {
    alignas(64) std::int8_t order_bytes[64];
    for (int lane = 0; lane < 16; ++lane) {
        order_bytes[lane * 4] = 0;  // shifted out below
        for (int b = 0; b < 3; ++b) order_bytes[lane * 4 + 1 + b] = static_cast<std::int8_t>(lane * 3 + b);
    }
    const __m512i order = _mm512_load_si512(order_bytes);
    // The shift, conversion and scaling as vector arithmetic: this compiler's headers
    // draw warnings from the intrinsics' unmasked forms.
    typedef std::int32_t Ints __attribute__((vector_size(64)));
    typedef float Floats __attribute__((vector_size(64)));
    std::size_t i = 0;
    for (; i + 16 <= count && i * 3 + 64 <= bytes; i += 16) {
        const __m512i raw = _mm512_loadu_si512(p + i * 3);
        // (The zero-masked form with every byte kept is the plain one.)
        const __m512i placed = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, order, raw);
        Ints v;
        std::memcpy(&v, &placed, sizeof v);
        const Floats f = __builtin_convertvector(v >> 8, Floats) * (1.0f / 8388608.0f);
        std::memcpy(out + i, &f, sizeof f);
    }
    return i;
}

}  // namespace tavik::decode_forms

#endif
