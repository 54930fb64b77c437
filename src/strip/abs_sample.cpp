/*
 * Turns the raw little-endian bytes of one sample into its magnitude as a double, on a scale where
 * integer full scale is 1.0. abs_sample_reader picks the decoder for a format tag and bit depth
 * and gives null where none fits, so its result has to be tested before it is called.
 */
#include "strip/abs_sample.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "strip/layout.hpp"

namespace tavik::strip {
namespace {

std::uint64_t le(std::span<const std::byte> b, std::size_t n) { return little_endian(b, n); }

}  // namespace

double abs_sample_i16(std::span<const std::byte> b) {
    const auto x = static_cast<std::int16_t>(static_cast<std::uint16_t>(le(b, 2)));
    // Widening to double comes before fabs, so the lowest value has a magnitude too: bytes 00 80
    // give -32768 and so exactly 1.0.
    return std::fabs(static_cast<double>(x)) * 0x1p-15;
}

double abs_sample_i24(std::span<const std::byte> b) {
    std::int32_t x = static_cast<std::int32_t>(le(b, 3));
    // Bit 23 is the sign: FF FF FF reads as 16777215, becomes -1 here and yields 2^-23.
    if (x & 0x800000) x -= 0x1000000;
    return std::fabs(static_cast<double>(x)) * 0x1p-23;
}

double abs_sample_i32(std::span<const std::byte> b) {
    const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(b, 4)));
    return std::fabs(static_cast<double>(x)) * 0x1p-31;
}

double abs_sample_f32(std::span<const std::byte> b) {
    // Clearing the sign bit is the absolute value; nothing is clamped, and a NaN stays a NaN.
    const auto bits = static_cast<std::uint32_t>(le(b, 4)) & 0x7FFFFFFFu;
    return static_cast<double>(std::bit_cast<float>(bits));
}

double abs_sample_f64(std::span<const std::byte> b) {
    return std::bit_cast<double>(le(b, 8) & 0x7FFFFFFFFFFFFFFFull);
}

AbsSampleReader abs_sample_reader(std::uint16_t format_tag, std::uint16_t bits_per_sample) {
    if (format_tag == 1) {
        if (bits_per_sample == 16) return abs_sample_i16;
        if (bits_per_sample == 24) return abs_sample_i24;
        if (bits_per_sample == 32) return abs_sample_i32;
    } else if (format_tag == 3) {
        if (bits_per_sample == 32) return abs_sample_f32;
        if (bits_per_sample == 64) return abs_sample_f64;
    }
    return nullptr;
}

std::string unsupported_pcm_format_message(std::uint16_t format_tag, std::uint16_t bits_per_sample) {
    return fmt::format("unsupported PCM format for object removal (tag {:#06x}, {} bits)", format_tag,
                       bits_per_sample);
}

}  // namespace tavik::strip
