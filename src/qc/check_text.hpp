#pragma once
// Texts shared by the check-row builders: numbers beside a limit, gigabytes, loudness
// windows, measurement-basis notes, and the lists that rows quote (sample rates, frame
// rates, track numbers, unrecognised bytes, LFE labels). Number forms ({}, {:.N},
// {:+.N}) come from core/number_text.hpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/number_text.hpp"
#include "measure/loudness.hpp"

namespace tavik {

// Bytes in gigabytes, truncated to hundredths: 1,999,999,999 gives "1.99".
std::string gigabytes_text(std::uint64_t bytes);

// "-18 … -14 LUFS (±0.1)", or "≤ -16 LUFS" when the minimum is minus infinity; the
// tolerance part appears only for a tolerance above 0.
std::string loudness_window_text(double tolerance_lu, double minimum, double maximum);

// The fixed note of the basis that produced a loudness figure; the loudness rows put it in
// their note. Rows never ask for "unavailable".
std::string_view measurement_basis_note(LoudnessBasis basis);

// Each rate as "{} Hz": 48000 gives "48000 Hz".
std::vector<std::string> rate_labels(std::span<const std::uint32_t> rates_hz);

// 23.976 and 29.97 for the NTSC rates (within 0.001), whole rates without a fraction
// ("24"), anything else with three decimals ("59.940").
std::vector<std::string> frame_rate_labels(std::span<const double> rates_fps);

// The first min(n, size) numbers in decimal.
std::vector<std::string> first_number_labels(std::span<const std::uint32_t> numbers, std::size_t n);

// The first min(n, size) bytes as "0x" and two lower-case hex digits.
std::vector<std::string> hex_byte_labels(std::span<const std::uint8_t> bytes, std::size_t n);

// Merge runs of equal neighbours into one byte (a sorted list keeps one of each value).
void dedup_bytes(std::vector<std::uint8_t>& bytes);

// The raw mode byte of every binaural element whose decoded mode is "unknown", in element
// order. `elements` is the Dolby metadata's element list (each with `raw` and `mode`);
// `is_unknown(mode)` tells the unknown decoding apart.
template <typename Elements, typename IsUnknown>
std::vector<std::uint8_t> unknown_binaural_raw_bytes(const Elements& elements, IsUnknown is_unknown) {
    std::vector<std::uint8_t> out;
    for (const auto& e : elements)
        if (is_unknown(e.mode)) out.push_back(static_cast<std::uint8_t>(e.raw));
    return out;
}

// Whether a speaker label names an LFE channel: it contains "LFE" once its ASCII letters
// are upper-cased ("LFE", "lfe" and "Lfe2" alike).
bool is_lfe_label(std::string_view label);

// The labels of the bed channels that are LFE channels, in bed order. `beds` is the
// probe's bed list (each with a `label` text).
template <typename Beds>
std::vector<std::string> lfe_bed_labels(const Beds& beds) {
    std::vector<std::string> out;
    for (const auto& b : beds)
        if (is_lfe_label(b.label)) out.emplace_back(b.label);
    return out;
}

}  // namespace tavik
