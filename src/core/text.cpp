/*
 * Handles text at the byte level: checks and repairs UTF-8, quotes text for messages, trims white
 * space, and parses and converts numbers. classify holds the rules for lead bytes; decode, which
 * repairs, and utf8_first_fault, which reports, both walk by it and so agree on what is valid.
 * Trimming at either end rests on space_at_front, and both float widths on parse_float. Nothing
 * here depends on the locale or keeps state between calls.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include <unicode/uchar.h>

namespace tavik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The valid range of the second byte after a lead byte, and the sequence length.
struct Lead {
    int length;           // 0: the byte cannot start a sequence
    std::uint8_t lo, hi;  // range of the second byte
};

// The narrowed ranges shut out overlong forms: E0 needs a second byte from A0, since a lower one
// would encode a value below U+0800, and F0 needs one from 90 for U+10000. C0 and C1 could only
// start overlong forms, so they get length 0, as stray continuation bytes do.
Lead classify(std::uint8_t b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

std::string decode(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        const Lead lead = classify(b);
        if (lead.length == 1) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (lead.length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; a break-off replaces the whole valid
        // prefix by one U+FFFD and resumes at the offending byte.
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < lead.length; ++k, ++j) {
            const std::uint8_t lo = k == 1 ? lead.lo : 0x80;
            const std::uint8_t hi = k == 1 ? lead.hi : 0xBF;
            if (j >= n || p[j] < lo || p[j] > hi) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(reinterpret_cast<const char*>(p + i), j - i);
        else out += kReplacement;
        // j is at least i + 1, so the loop always moves on. With E2 82 41, j stops at the 41: the
        // first two bytes become one U+FFFD and the 41 is then read as "A".
        i = j;
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `s` is folded, so `word` must be given in lower case.
bool equals_ignoring_case(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    return decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
std::string utf8_lossy(std::span<const std::uint8_t> bytes) { return decode(bytes.data(), bytes.size()); }

// Mixes in one byte at a time, wrapping modulo 2^64, and always gives 17 characters: '~' and 16
// zero-padded hex digits. The bytes are taken as unsigned, since a sign-extended one would disturb
// the upper bits too.
std::string name_digest(std::string_view bytes) {
    std::uint64_t digest = 1469598103934665603ull;
    for (const unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
    return fmt::format("~{:016x}", digest);
}

// Different invalid names can repair to the same text: "a" followed by FF or by FE both give "a"
// and U+FFFD. The digest of the original bytes tells them apart; a valid name comes back
// unchanged.
std::string distinct_name_text(std::string_view bytes) {
    if (!utf8_first_fault(bytes)) return std::string(bytes);
    return utf8_lossy(bytes) + name_digest(bytes);
}
std::string utf8_lossy(std::span<const std::byte> bytes) {
    return decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string quoted_head(std::string_view text, std::size_t max_chars) {
    // Enough bytes for one character past the cut, however the head is encoded.
    const std::string_view head = text.substr(0, max_chars * 4 + 4);
    const std::string valid = utf8_lossy(head);
    std::string out = "\"";
    std::size_t chars = 0, i = 0;
    for (; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if ((c & 0xC0) != 0x80 && chars++ == max_chars) break;
        if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    // Both tests are needed: the loop may reach the end of a head that was itself cut from a
    // longer text. The size given below is that of the original text in bytes.
    if (i == valid.size() && head.size() == text.size()) return out + "\"";
    return out + "…\" (" + std::to_string(text.size()) + " bytes)";
}

// Length 0 means that the text ends inside a sequence still valid so far; otherwise it counts the
// bytes before the offending one. E2 82 at the end gives {0, 0}, while E2 82 41 gives {0, 2}.
std::optional<Utf8Fault> utf8_first_fault(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const Lead lead = classify(p[i]);
        if (lead.length == 1) {
            ++i;
            continue;
        }
        if (lead.length == 0) return Utf8Fault{i, 1};
        std::size_t j = i + 1;
        for (int k = 1; k < lead.length; ++k, ++j) {
            if (j >= n) return Utf8Fault{i, 0};
            const std::uint8_t lo = k == 1 ? lead.lo : 0x80;
            const std::uint8_t hi = k == 1 ? lead.hi : 0xBF;
            if (p[j] < lo || p[j] > hi) return Utf8Fault{i, j - i};
        }
        i = j;
    }
    return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
    if (f.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", f.offset);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.length, f.offset);
}

void append_code_point(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC, for example, splits into 2, 02 and 2C, which give E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// space_at_front decodes only the lead bytes C2, E1, E2 and E3, so a character added here with
// another lead would also need a case there.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The numeric categories are added because the alphabetic property leaves out digits; through them
// a superscript two counts as well.
bool is_unicode_alphanumeric(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    return (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

namespace {

// Every white-space character is ASCII or a two- or three-byte sequence.
std::size_t space_at_front(std::string_view t) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(t[i]); };
    if (t.empty()) return 0;
    if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
    // After a C2 lead the second byte equals the code point, so C2 A0 is tested directly as A0.
    if (t.size() >= 2 && b(0) == 0xC2) return is_unicode_space(b(1)) ? 2 : 0;
    if (t.size() >= 3 && (b(0) == 0xE1 || b(0) == 0xE2 || b(0) == 0xE3)) {
        const char32_t c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        return is_unicode_space(c) ? 3 : 0;
    }
    return 0;
}

// A suffix that begins with a continuation byte matches no case in space_at_front, so E2 80 89 is
// found only at length 3. The result must equal the whole suffix, or a space before another
// character would pass for one at the end.
std::size_t space_at_back(std::string_view t) {
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len)
        if (space_at_front(t.substr(t.size() - len)) == len) return len;
    return 0;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_unicode_space(std::string_view s) {
    while (std::size_t k = space_at_front(s)) s.remove_prefix(k);
    return trim_unicode_space_end(s);
}

std::string_view trim_unicode_space_end(std::string_view s) {
    while (std::size_t k = space_at_back(s)) s.remove_suffix(k);
    return s;
}

namespace {

// Both widths parse straight from the text, so a float is rounded once, not via a double.
template <typename F>
std::optional<F> parse_float(std::string_view text) {
    // The sign is taken off here and applied to the result, because std::from_chars does not
    // accept a leading '+'.
    bool negative = false;
    std::string_view s = text;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const F sign = negative ? F(-1) : F(1);
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
        return sign * std::numeric_limits<F>::infinity();
    // copysign sets the sign bit of the NaN, which a multiplication by -1 need not do.
    if (equals_ignoring_case(s, "nan")) return std::copysign(std::numeric_limits<F>::quiet_NaN(), sign);

    // Check the grammar ourselves so that exactly the accepted forms get through, and
    // remember where the first significant digit stands for the out-of-range case.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    long lead_exp = 0;  // decimal exponent of the first non-zero digit of the mantissa
    bool seen_nonzero = false;
    while (i < s.size() && is_digit(s[i])) {
        if (!seen_nonzero && s[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++lead_exp;
        ++int_digits;
        ++i;
    }
    if (seen_nonzero) --lead_exp;  // "123" -> 2
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++frac_digits;
            if (!seen_nonzero) {
                // Each fractional digit up to and including the first non-zero one lowers the
                // exponent: "0.05" ends at -2.
                --lead_exp;
                if (s[i] != '0') seen_nonzero = true;
            }
            ++i;
        }
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and a lone sign do
    // not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    long exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        if (i == s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
            // Digits after the exponent reaches a billion are ignored, which bounds its growth.
            // The exact value is only needed by from_chars, which reads the text itself.
            if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
            ++i;
        }
        if (exp_negative) exp = -exp;
    }
    if (i != s.size()) return std::nullopt;
    // Multiplying by the sign keeps a negative zero for "-0.0".
    if (!seen_nonzero) return sign * F(0);

    F value = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars leaves `value` untouched here, so the decimal exponent decides. As a double,
    // "0.001e400" gives -3 + 400 and becomes an infinity, while "1e-400" becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the range: an infinity when the value is huge, zero when it is tiny.
        value = lead_exp + exp > 0 ? std::numeric_limits<F>::infinity() : F(0);
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return sign * value;
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

double round_half_away(double v) { return std::round(v); }
float round_half_away(float v) { return std::round(v); }

std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;  // also NaN
    // The bound is 2^64 itself, because a double cannot hold 2^64 - 1. Converting a value at or
    // above it would be undefined. Below it the fraction is dropped, so 2.9 gives 2.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint32_t saturating_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::string controls_escaped(std::string_view text) {
    std::string out;
    for (const char c : utf8_lossy(text))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? fmt::format("\\u{:04x}", c) : std::string(1, c);
    return out;
}

}  // namespace tavik
