#pragma once
// Fixed-width numbers read from raw bytes, and the saturating sum that keeps offsets read
// from a file from wrapping. Every reader of a container (RIFF, chna, dbmd, IAMF, MP4)
// reads its fields with these, from bytes held as std::byte or as std::uint8_t.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

namespace tavik {

static_assert(std::endian::native == std::endian::little, "the byte loads assume a little-endian host");

template <typename B>
concept RawByte = std::is_same_v<B, std::byte> || std::is_same_v<B, std::uint8_t> || std::is_same_v<B, char>;

// A little-endian value of type T (an integer or a float) at `p`.
template <typename T, RawByte B>
T load_le(const B* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <RawByte B>
std::uint16_t le16(const B* p) { return load_le<std::uint16_t>(p); }
template <RawByte B>
std::uint32_t le32(const B* p) { return load_le<std::uint32_t>(p); }
template <RawByte B>
std::uint64_t le64(const B* p) { return load_le<std::uint64_t>(p); }

// The first `n` bytes (at most 8) of `b` as a little-endian number.
inline std::uint64_t little_endian(std::span<const std::byte> b, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(std::to_integer<std::uint8_t>(b[i])) << (8 * i);
    return v;
}

// Big-endian loads (MP4 boxes, IAMF fields).
template <RawByte B>
std::uint32_t be32(const B* p) { return std::byteswap(load_le<std::uint32_t>(p)); }
template <RawByte B>
std::uint64_t be64(const B* p) { return std::byteswap(load_le<std::uint64_t>(p)); }

// a + b, or the largest value when the sum would wrap.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace tavik
