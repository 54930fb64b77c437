// The samples of a WAV data chunk decoded to floats: the home of the decode's forms, each
// format plain, and the 24-bit one (most masters) also for AVX2 and AVX-512 processors,
// which the process's tier chooses (core/cpu.hpp).
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/cpu.hpp"
#include "readers/wav.hpp"

namespace tavik {

namespace {

template <typename Fn>
void decode_each(std::span<const std::byte> bytes, std::span<float> out, std::size_t step, Fn fn) {
    const std::byte* p = bytes.data();
    for (float& f : out) {
        f = fn(p);
        p += step;
    }
}

float decode_24(const std::byte* p) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    const auto v = static_cast<std::int32_t>(u << 8) >> 8;  // sign-extend from bit 23
    return static_cast<float>(v) * (1.0f / 8388608.0f);
}

// The faster forms give decode_24's floats bit for bit.
#if defined(__x86_64__)
// Four samples at a time: each three bytes moved to the top of a 32-bit lane, shifted
// back down with their sign, converted and scaled, which is exactly what decode_24 does.
// Reads 16 bytes for every 12 it decodes, so the last samples go the plain way.
__attribute__((target("ssse3"))) std::size_t decode_24_ssse3(const std::byte* p, std::size_t bytes, float* out,
                                                              std::size_t count) {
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

// The same sixteen samples at a time where the processor can move any byte of a 64-byte
// vector to any place (AVX-512 VBMI). Reads 64 bytes for every 48 it decodes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_24_vbmi(const std::byte* p,
                                                                                 std::size_t bytes, float* out,
                                                                                 std::size_t count) {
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
#endif

// The 24-bit forms by tier: AVX-512 sixteen samples at a time, then four at a time as on
// AVX2 processors (every one has SSSE3), the last samples plain.
void decode_24_all(std::span<const std::byte> bytes, std::span<float> out, CpuTier tier) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (tier >= CpuTier::avx512) done = decode_24_vbmi(bytes.data(), bytes.size(), out.data(), out.size());
    if (tier >= CpuTier::avx2)
        done += decode_24_ssse3(bytes.data() + done * 3, bytes.size() - done * 3, out.data() + done, out.size() - done);
#else
    (void)tier;
#endif
    decode_each(bytes.subspan(done * 3), out.subspan(done), 3, decode_24);
}

}  // namespace

Status decode_samples(std::span<const std::byte> bytes, const WavInfo& info, std::span<float> out) {
    return decode_samples(bytes, info, out, cpu_tier());
}

Status decode_samples(std::span<const std::byte> bytes, const WavInfo& info, std::span<float> out, CpuTier tier) {
    const std::uint32_t bps = bytes_per_sample(info);
    const auto unsupported = [&] {
        return failf("unsupported PCM format tag=0x{:04x} bits={} (bps={})", info.format_tag, info.bits_per_sample,
                     bps);
    };
    const bool pcm = info.format_tag == kFormatPcm;
    const bool flt = info.format_tag == kFormatFloat;
    const std::uint16_t bits = info.bits_per_sample;
    if (!((pcm && (bits == 16 || bits == 24 || bits == 32)) || (flt && (bits == 32 || bits == 64))))
        return unsupported();
    if (bytes.size() / bps < out.size())
        return failf("decode_samples: {} bytes cannot hold {} samples", bytes.size(), out.size());

    // Division by a power of two is exact, so multiplying by its reciprocal gives the same floats.
    if (pcm && bits == 16) {
        decode_each(bytes, out, 2, [](const std::byte* p) {
            return static_cast<float>(load_le<std::int16_t>(p)) * (1.0f / 32768.0f);
        });
    } else if (pcm && bits == 24) {
        decode_24_all(bytes, out, tier);
    } else if (pcm && bits == 32) {
        decode_each(bytes, out, 4, [](const std::byte* p) {
            return static_cast<float>(load_le<std::int32_t>(p)) * (1.0f / 2147483648.0f);
        });
    } else if (bits == 32) {
        decode_each(bytes, out, 4, [](const std::byte* p) { return load_le<float>(p); });
    } else {
        decode_each(bytes, out, 8, [](const std::byte* p) { return static_cast<float>(load_le<double>(p)); });
    }
    return {};
}

}  // namespace tavik
