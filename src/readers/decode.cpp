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

// Four samples from their twelve bytes by three whole-word loads instead of twelve byte loads:
// each sample's three bytes are moved to the top of a word and shifted back down with their
// sign, as decode_24 does. Any processor (and the compiler's vectoriser) takes this form;
// it is the plain tier's, and every tier's for the samples its wide form leaves.
std::size_t decode_24_fours(const std::byte* p, float* out, std::size_t count) {
    constexpr float scale = 1.0f / 8388608.0f;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, p += 12) {
        const auto w0 = load_le<std::uint32_t>(p);
        const auto w1 = load_le<std::uint32_t>(p + 4);
        const auto w2 = load_le<std::uint32_t>(p + 8);
        out[i] = static_cast<float>(static_cast<std::int32_t>(w0 << 8) >> 8) * scale;
        out[i + 1] = static_cast<float>(static_cast<std::int32_t>((w1 << 16) | (w0 >> 16)) >> 8) * scale;
        out[i + 2] = static_cast<float>(static_cast<std::int32_t>((w2 << 24) | (w1 >> 8)) >> 8) * scale;
        out[i + 3] = static_cast<float>(static_cast<std::int32_t>(w2) >> 8) * scale;
    }
    return i;
}

// The 24-bit forms by tier: AVX-512 sixteen samples at a time, then eight at a time as on
// AVX2 processors, then four by whole words, the last samples one by one.
void decode_24_all(std::span<const std::byte> bytes, std::span<float> out, CpuTier tier) {
    std::size_t done = 0;
#if TAVIK_WIDE_FORMS
    if (tier >= CpuTier::avx512) done = decode_forms::decode_24_avx512(bytes.data(), bytes.size(), out.data(), out.size());
    if (tier >= CpuTier::avx2)
        done += decode_forms::decode_24_avx2(bytes.data() + done * 3, bytes.size() - done * 3, out.data() + done, out.size() - done);
#else
    (void)tier;
#endif
    done += decode_24_fours(bytes.data() + done * 3, out.data() + done, out.size() - done);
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
