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

// "~" and 16 hexadecimal digits of a digest of the bytes (FNV-1a, 64 bits): what tells two
// names apart where their text alone does not.
std::string name_digest(std::string_view bytes);
// A file or folder name as a text that still tells it from every other: the name itself
// when it is valid UTF-8, else its lossy decoding followed by name_digest of its bytes, so
// that "Song\xff" and "Song\xfe" (names from an old Latin-1 share) stay two.
std::string distinct_name_text(std::string_view bytes);

// Append one code point as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void append_code_point(std::string& out, char32_t c);

// The first invalid UTF-8 sequence: its offset and the bytes it spans (length 0 when the
// text breaks off inside a sequence at its end). nullopt for valid UTF-8.
struct Utf8Fault {
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<Utf8Fault> utf8_first_fault(std::string_view bytes);
// The decoder's description of a fault: "invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}".
std::string utf8_fault_text(const Utf8Fault& f);

// Outside text inside a message: in double quotes, made valid UTF-8, control characters
// escaped (\u001b), and cut after `max_chars` characters with "…" and the whole size in
// bytes, so that a message never carries more than a short head of what was sent:
// "\"/tmp/aaaa…\" (209715200 bytes)".
std::string quoted_head(std::string_view text, std::size_t max_chars = 48);

// `text` made valid UTF-8, with each control character (a line break included) written as
// "\uXXXX" and everything else as it is, a backslash too: one line that names a folder as the
// folder's name is written.
std::string controls_escaped(std::string_view text);

// Unicode white space (the White_Space property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// Letters and digits of any script: the Alphabetic property or a numeric category (Nd,
// Nl, No).
bool is_unicode_alphanumeric(char32_t c);
// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view utf8);

// ASCII letters turned to lower or upper case; every other byte unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Trims Unicode white space at the end only (chunk ids are compared this way).
std::string_view trim_unicode_space_end(std::string_view utf8);

// Parse a whole text as a double, independent of the process locale.
// Accepted: an optional sign ('+' or '-'), then either a decimal number with at least one
// digit ("3", "3.", ".5", "1.5e-3", "2E+4") or one of the words inf, infinity, nan in any
// case. Nothing else: no white space, no trailing text, no hexadecimal. A value beyond
// the double range reads as an infinity, one below it as zero (with its sign).
std::optional<double> parse_f64(std::string_view text);
// The same grammar read straight into a float (rounded once, not through a double).
std::optional<float> parse_f32(std::string_view text);

// Round to the nearest whole number, halves away from zero (2.5 -> 3, -2.5 -> -3).
double round_half_away(double v);
float round_half_away(float v);

// Convert to an unsigned count, dropping the fraction: negative values and NaN give 0,
// values beyond the type's range (and +inf) give its largest value.
std::uint64_t saturating_u64(double v);
std::uint32_t saturating_u32(double v);

}  // namespace tavik
