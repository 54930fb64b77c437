/*
 * Formats the numbers, limits and lists shown in check rows, and holds two small helpers for byte
 * lists and channel labels. The functions share no state and can be called in any order; the label
 * functions keep the order of their input and return an empty list for an empty one.
 */
#include "qc/check_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/text.hpp"

namespace tavik {

// Integer division drops the remainder: 1,999,999,999 bytes gives 199 hundredths and so 1.99,
// where rounding would show 2.00.
std::string gigabytes_text(std::uint64_t bytes) {
    // Truncate to hundredths first so that a file just under a cap never reads as the cap.
    return fixed_decimals(static_cast<double>(bytes / 10'000'000) / 100.0, 2);
}

std::string loudness_window_text(double tolerance_lu, double minimum, double maximum) {
    std::string tol = tolerance_lu > 0 ? fmt::format(" (±{})", plain_number(tolerance_lu)) : std::string();
    // An infinite or NaN minimum means there is no lower bound, so only the maximum is printed.
    // Both limits are shown without decimals, so a fraction in them is not visible.
    if (std::isfinite(minimum))
        return fmt::format("{} … {} LUFS{}", fixed_decimals(minimum, 0), fixed_decimals(maximum, 0), tol);
    return fmt::format("≤ {} LUFS{}", fixed_decimals(maximum, 0), tol);
}

std::string_view measurement_basis_note(LoudnessBasis basis) { return loudness_basis_note(basis); }

std::vector<std::string> rate_labels(std::span<const std::uint32_t> rates_hz) {
    std::vector<std::string> out;
    out.reserve(rates_hz.size());
    for (auto r : rates_hz) out.push_back(fmt::format("{} Hz", r));
    return out;
}

std::vector<std::string> frame_rate_labels(std::span<const double> rates_fps) {
    std::vector<std::string> out;
    out.reserve(rates_fps.size());
    for (double r : rates_fps) {
        // The tolerance accepts a rate given as 23.976, about 0.00002 off the exact fraction, but
        // not 23.98, which is about 0.004 off and falls through to three decimals.
        if (std::abs(r - 24000.0 / 1001.0) < 0.001) {
            out.emplace_back("23.976");
        } else if (std::abs(r - 30000.0 / 1001.0) < 0.001) {
            out.emplace_back("29.97");
        } else if (std::isfinite(r) && std::trunc(r) == r) {
            // Whole rates print as integers; huge ones saturate rather than overflow.
            constexpr double kTop = 9223372036854775808.0;  // 2^63
            // The bounds are tested before the cast because converting a double outside the int64
            // range is undefined behaviour.
            std::int64_t whole = r >= kTop    ? std::numeric_limits<std::int64_t>::max()
                                 : r <= -kTop ? std::numeric_limits<std::int64_t>::min()
                                              : static_cast<std::int64_t>(r);
            out.push_back(fmt::format("{}", whole));
        } else {
            out.push_back(fixed_decimals(r, 3));
        }
    }
    return out;
}

std::vector<std::string> first_number_labels(std::span<const std::uint32_t> numbers, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(n, numbers.size()); ++i) out.push_back(fmt::format("{}", numbers[i]));
    return out;
}

std::vector<std::string> hex_byte_labels(std::span<const std::uint8_t> bytes, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(n, bytes.size()); ++i) out.push_back(fmt::format("0x{:02x}", bytes[i]));
    return out;
}

void dedup_bytes(std::vector<std::uint8_t>& bytes) {
    // std::unique merges only neighbouring equals, so {1, 1, 2, 1} becomes {1, 2, 1}; the result
    // is fully distinct only when equal bytes arrive side by side, as in sorted input.
    bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
}

bool is_lfe_label(std::string_view label) {
    std::string upper(label);
    // Only ASCII letters are raised, independent of the locale, and the match may sit anywhere:
    // "lfe1" counts as an LFE label.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper.find("LFE") != std::string::npos;
}

}  // namespace tavik
