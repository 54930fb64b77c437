#pragma once
// Small text and number helpers shared by every reader: lossy UTF-8 decoding of raw
// bytes, the one locale-free number parser, rounding with halves away from zero and
// saturating conversions of doubles to unsigned counts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik {

// Decode bytes as UTF-8, replacing every maximal invalid subsequence (a byte that cannot
// start a sequence, or the longest prefix of a sequence that breaks off) by one U+FFFD.
// Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::span<const std::byte> bytes);

// Parse a whole text as a double, independent of the process locale.
// Accepted: an optional sign ('+' or '-'), then either a decimal number with at least one
// digit ("3", "3.", ".5", "1.5e-3", "2E+4") or one of the words inf, infinity, nan in any
// case. Nothing else: no white space, no trailing text, no hexadecimal. A value beyond
// the double range reads as an infinity, one below it as zero (with its sign).
std::optional<double> parse_f64(std::string_view text);

// Round to the nearest whole number, halves away from zero (2.5 -> 3, -2.5 -> -3).
double round_half_away(double v);
float round_half_away(float v);

// Convert to an unsigned count, dropping the fraction: negative values and NaN give 0,
// values beyond the type's range (and +inf) give its largest value.
std::uint64_t saturating_u64(double v);
std::uint32_t saturating_u32(double v);

}  // namespace tavik
