/*
 * Turns floating-point values into text along two routes. The plain route takes the shortest
 * scientific digits from to_chars and moves the decimal point by the exponent; the fixed routes
 * hand the rounding to fmt. Both send infinities and NaN to one helper first. format_min_decimals
 * builds on the fixed route, parsing each candidate text back to compare it with the limit.
 */
#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik {
namespace {

std::string non_finite(double v, bool sign) {
    if (std::isnan(v)) return "NaN";
    if (v < 0) return "-inf";
    return sign ? "+inf" : "inf";
}

// Lay the shortest round-trip digits out without an exponent.
template <typename F>
std::string plain(F v) {
    if (!std::isfinite(v)) return non_finite(static_cast<double>(v), false);
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view es = sci.substr(epos + 1);
    // from_chars accepts a minus sign but no plus, so "+03" would fail to parse and leave exp at
    // 0.
    if (es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    const int n = static_cast<int>(digits.size());
    // 0.00123 has digits "123" and exp -3: two zeros follow "0.", giving "0.00123".
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
    }
    return out;
}

}  // namespace

std::string plain_number(double v) { return plain(v); }
std::string plain_number_f32(float v) { return plain(v); }

// fmt's fixed precision is exact on the binary value and breaks exact ties to even.
std::string fixed_decimals(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v, false);
    // fmt rejects a negative precision, so it counts as 0.
    return fmt::format("{:.{}f}", v, decimals < 0 ? 0 : decimals);
}

std::string signed_fixed_decimals(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v, true);
    return fmt::format("{:+.{}f}", v, decimals < 0 ? 0 : decimals);
}

std::string format_min_decimals(double value, double limit) {
    // Without this, an equal value would read back as the limit each time and end with 3 decimals.
    if (value == limit) return fixed_decimals(value, 1);
    for (int n = 1; n <= 3; ++n) {
        std::string text = fixed_decimals(value, n);
        auto back = parse_f64(text);
        if (!back || *back != limit) return text;
    }
    return fixed_decimals(value, 3);
}

}  // namespace tavik
