/*
 * Builds the report rows that judge a delivery by what surrounds its audio: the file name, the
 * companion package, the timecode rate and the container. Each row function takes the rules and
 * the probed facts, settles the cases it cannot judge first and returns a finished CheckItem, so
 * calls share no state. The UTF-8 helpers serve the naming row, which measures length in
 * characters but reports positions in bytes. The film pass reuses the row for an unreadable .atmos
 * master.
 */
#include "qc/check_delivery_rows.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/text.hpp"
#include "qc/check_names.hpp"

namespace tavik {
namespace {

using S = CheckStatus;

// One character of UTF-8 text: its scalar value and its byte length. The names reaching
// here are valid UTF-8; a stray byte is taken as U+FFFD of one byte all the same.
struct Utf8Char {
    char32_t value;
    std::size_t length;
};

// Needs i < s.size(), because the lead byte is read before any bounds check. The length returned
// is at least 1 even for broken input, which is what lets the callers' loops reach the end.
Utf8Char next_char(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = b(0);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
    // byte in lead place, such as 0xA9, matches no pattern and gives 0.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1Fu) : len == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1};
        // Each continuation byte adds six bits: for 0xC3 0xA9, c starts as 3 and becomes (3 << 6)
        // | 0x29 = 0xE9.
        c = (c << 6) | (b(k) & 0x3Fu);
    }
    return {c, len};
}

// Steps by character, so a two-byte letter uses up one place of the permitted length, not two.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += next_char(s, i).length) ++n;
    return n;
}

bool is_name_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The first character of s[begin, end) outside [A-Za-z0-9_], with its byte offset in s.
std::optional<std::pair<char32_t, std::size_t>> first_invalid(std::string_view s, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end;) {
        const Utf8Char c = next_char(s, i);
        if (!is_name_char(c.value)) return std::pair{c.value, i};
        i += c.length;
    }
    return std::nullopt;
}

// The mask is only quoted for the user to read; file_naming_row tests length, leading underscore
// and characters, not the mask.
std::string naming_note(const DeliverySpec& spec, const NamingRules& rules) {
    if (spec.id == "sony-music")
        return fmt::format("{}; mask: {}",
                           "Sony §5.1.1 / §5.2.2: only letters a-z, numbers 0-9, and underscores (CamelCase "
                           "replaces spaces)",
                           rules.mask_note);
    if (spec.id == "umg-atmos")
        return fmt::format("UMG §3.1: stem [A-Za-z0-9_], no leading underscore, ≤ {} chars; mask: {}",
                           rules.max_stem_length.value_or(120), rules.mask_note);
    return std::string(rules.mask_note);
}

}  // namespace

std::string quoted_name_char(char32_t c) {
    std::string out = "'";
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // The mask drops the lowest bit and the plane number, so it catches the last two code points
    // of each plane: U+FFFE, U+FFFF, U+1FFFE and so on.
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    if (c == '\'' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (control || noncharacter) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
        append_code_point(out, c);
    }
    out += '\'';
    return out;
}

std::string frame_rate_text(double fps) {
    // trunc leaves infinity unchanged, so without the finite test an infinite rate would count as
    // whole.
    if (std::isfinite(fps) && std::trunc(fps) == fps) return fmt::format("{} fps", plain_number(fps));
    return fmt::format("{} fps", fixed_decimals(fps, 3));
}

CheckItem file_naming_row(const DeliverySpec& spec, const std::optional<std::string>& file_name) {
    const NamingRules* rules = spec.naming;
    std::string expected = "stem [A-Za-z0-9_] + .ext";
    if (rules && rules->max_stem_length) expected += fmt::format(", ≤ {} chars", *rules->max_stem_length);
    // Past this line both the rules and the name are known to exist and may be dereferenced.
    if (!rules || !file_name) return make_check_item(rows::kFileNaming, S::Skip, expected, kNotAnalyzed);

    const std::string& name = *file_name;
    std::vector<std::string> violations;
    if (rules->max_stem_length) {
        const std::size_t count = scalar_count(name);
        if (count > *rules->max_stem_length)
            violations.push_back(fmt::format("length {} chars exceeds max {}", count, *rules->max_stem_length));
    }
    if (rules->no_leading_underscore && name.starts_with('_')) violations.emplace_back("leading underscore");
    // The last dot splits stem from extension, so an earlier one is an invalid stem character: in
    // mix.v2.wav the stem is mix.v2 and the dot at position 3 is reported. Without a dot the whole
    // name is the stem.
    const std::size_t dot = name.rfind('.');
    const std::size_t stem_end = dot == std::string::npos ? name.size() : dot;
    if (auto bad = first_invalid(name, 0, stem_end))
        violations.push_back(fmt::format("invalid char {} at position {}", quoted_name_char(bad->first), bad->second));
    // Starting after the dot keeps the separator itself from being reported. Stem and extension
    // each contribute at most their first bad character, with positions counted from the start of
    // the name.
    if (dot != std::string::npos)
        if (auto bad = first_invalid(name, dot + 1, name.size()))
            violations.push_back(
                    fmt::format("invalid char {} in extension at position {}", quoted_name_char(bad->first), bad->second));

    if (violations.empty()) return make_check_item(rows::kFileNaming, S::Pass, expected, name);
    // Violations are gathered before this point so that one row lists them together; a bad name is
    // a Warn here, not a Fail.
    return make_check_item(rows::kFileNaming, S::Warn, expected,
                           fmt::format("{} ({})", name, fmt::join(violations, "; ")), naming_note(spec, *rules));
}

CheckItem damf_package_row(const DeliverySpec& spec, const FileProbe& probe, AtmosSiblingState atmos_sibling) {
    constexpr std::string_view expected = ".atmos file alongside the ADM BWF (96 kHz delivery)";
    // The presence of naming rules decides whether a spec is judged on this row at all.
    if (!spec.naming) return make_check_item(rows::kDamfPackage, S::Skip, expected, kNotAnalyzed);
    // The limit is inclusive: 48000 Hz skips, while 96000 Hz goes on to the sibling check.
    if (probe.sample_rate <= 48000)
        return make_check_item(rows::kDamfPackage, S::Skip, expected,
                               fmt::format("{} Hz ≤ 48 kHz", probe.sample_rate),
                               "Sony does not require a DAMF set for 44.1/48 kHz deliveries (5.2.3.2)");
    switch (atmos_sibling) {
        case AtmosSiblingState::Unreadable:
            return make_check_item(rows::kDamfPackage, S::Skip, expected, "folder not readable");
        case AtmosSiblingState::Yes:
            return make_check_item(rows::kDamfPackage, S::Pass, expected, ".atmos package present");
        case AtmosSiblingState::No: break;
    }
    return make_check_item(rows::kDamfPackage, S::Warn, expected, ".atmos package missing",
                           "96 kHz delivery requires DAMF package (UMG: when natively created in 96 kHz; Sony "
                           "§5.2.3.2)");
}

// Takes no advisory flag, so the result is a Fail even for a target whose frame rate is only
// advisory.
CheckItem atmos_master_unreadable_row(std::string_view expected, const FrameRateUnknown& unknown) {
    return make_check_item(rows::kTimecodeFrameRate, S::Fail, expected, "unreadable",
                           fmt::format("{} ({}): its frame rate went unchecked", frame_rate_gap_text(unknown.reason),
                                       unknown.unreadable));
}

std::optional<CheckItem> timecode_frame_rate_row(const DeliverySpec& spec, const ProgrammeTimecode& timecode) {
    if (!spec.frame_rate_fps) return std::nullopt;
    const double target = *spec.frame_rate_fps;
    const std::string target_text = frame_rate_text(target);
    std::string expected = target_text;
    if (spec.frame_rate_advisory) expected += kAdvisoryMarker;

    if (const auto* known = std::get_if<FrameRateKnown>(&timecode)) {
        // The tolerance absorbs floating-point noise only: 24000/1001 is about 0.000024 away from
        // 23.976 and does not match it.
        const bool match = std::abs(known->frame_rate - target) < 1e-9;
        return make_check_item(rows::kTimecodeFrameRate, match ? S::Pass : broken_rule_status(spec.frame_rate_advisory),
                               expected, frame_rate_text(known->frame_rate),
                               fmt::format("source: {}", frame_rate_source_name(known->source)));
    }
    if (const auto* unknown = std::get_if<FrameRateUnknown>(&timecode)) {
        // What could not be read was not checked, whatever the target makes of a rate.
        if (unknown->reason == FrameRateGap::AtmosMasterUnreadable)
            return atmos_master_unreadable_row(expected, *unknown);
        std::string note(frame_rate_gap_text(unknown->reason));
        S status = S::Warn;
        // Without a start time there is nothing to hold against the target, and the gap stays a
        // Warn.
        if (unknown->start_secs) {
            const double start = *unknown->start_secs;
            note += fmt::format(" (adm start {}s, refutes {})", fixed_decimals(start, 5), target_text);
            // Whole frames cannot be worked out from a non-finite start or a target that is not
            // positive, so these count as a Fail.
            if (!std::isfinite(start) || !std::isfinite(target) || !(target > 0)) {
                status = S::Fail;
            } else {
                // A start on a whole frame of the target rate does not refute it.
                const double frames = target * start;
                // At 24 fps a start of 3600.5 s is frame 86412 and stays a Warn; 1.02 s is frame
                // 24.48, 0.48 off a whole frame, and fails.
                status = std::abs(frames - std::round(frames)) <= 0.0001 ? S::Warn : S::Fail;
            }
        }
        // An advisory rate caps the outcome at Warn, whatever the start time showed.
        if (status == S::Fail && spec.frame_rate_advisory) status = S::Warn;
        return make_check_item(rows::kTimecodeFrameRate, status, expected, "unreadable", note);
    }
    return make_check_item(rows::kTimecodeFrameRate, S::Skip, expected, "not an ADM BWF",
                           "no timecode concept for non-ADM WAVs (see tavik-engine timecode)");
}

// Does no test of its own for missing ADM: the result is a Fail, so the caller must already know
// that the file is no complete ADM BWF.
CheckItem distributor_format_row(const FileProbe& probe) {
    return make_check_item(rows::kDeliverableFormat, S::Fail, "BWF ADM (24-bit LPCM)",
                           probe.container == ContainerKind::Wav ? "WAV without ADM (chna/axml)"
                                                                 : "coded MP4 (not a master)",
                           "this platform takes the ADM BWF master only");
}

}  // namespace tavik
