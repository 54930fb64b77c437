// The samples of a WAV data chunk decoded to floats: each format plain, and the 24-bit one
// (most masters) also for AVX2 and AVX-512 processors (decode_forms.hpp, a file per tier),
// which the process's tier chooses (core/cpu.hpp).
#include <cstring>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/cpu.hpp"
#include "readers/decode_forms.hpp"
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

// The 24-bit forms by tier: AVX-512 sixteen samples at a time, then four at a time as on
// AVX2 processors (every one has SSSE3), the last samples plain.
void decode_24_all(std::span<const std::byte> bytes, std::span<float> out, CpuTier tier) {
    std::size_t done = 0;
#if TAVIK_WIDE_FORMS
    if (tier >= CpuTier::avx512) done = decode_forms::decode_24_avx512(bytes.data(), bytes.size(), out.data(), out.size());
    if (tier >= CpuTier::avx2)
        done += decode_forms::decode_24_avx2(bytes.data() + done * 3, bytes.size() - done * 3, out.data() + done, out.size() - done);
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
