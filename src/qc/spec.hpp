#pragma once
// The twenty built-in delivery targets: constant records compiled into the program,
// never parsed, never changed. Callers hold `const DeliverySpec&` for as long as they
// like, from any thread.
//
//   const DeliverySpec* s = find_spec("umg-atmos");   // nullptr when unknown
//   std::vector<SpecListRow> rows = list_spec_rows(); // the `list_specs` answer
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"

namespace tavik {

// An integrated-loudness window in LUFS; `minimum` may be minus infinity (no lower bound).
struct LufsWindow {
    double minimum;
    double maximum;
};

// A duration tolerance of exactly one sample at 44.1 kHz reads as "same duration (within
// one sample)"; rows compare the target's value with this constant.
inline constexpr double kOneSampleAt44k1Ms = 1000.0 / 44100.0;

struct NamingRules {
    std::optional<std::uint64_t> max_stem_length;  // Unicode scalar values, whole name
    std::string_view mask_note;
    bool no_leading_underscore;
};

struct EclipsaRules {
    std::span<const std::uint8_t> allowed_profiles;  // 0 Simple, 1 Base, 2 Base-Enhanced
    std::span<const std::uint8_t> warned_profiles;
    std::string_view profile_text;
    std::string_view warned_profile_note;            // may be empty
    std::span<const std::string_view> allowed_codecs;  // four-character codes as stored
    std::string_view codec_text;
    std::span<const std::uint32_t> sample_rates_hz;  // empty: any rate
    std::string_view container_note;                 // may be empty
    std::uint16_t min_bit_depth;                     // 0: none
    bool mp4_required;
};

struct FilmRules {
    std::optional<LufsWindow> programme_loudness_lufs;
    std::optional<double> true_peak_max_dbtp;  // only its presence is read
    std::optional<double> loudness_range_max_lu;
    std::span<const double> frame_rates_fps;
    std::string_view dialogue_loudness_text;
    std::string_view programme_loudness_text;  // may be empty
    std::optional<std::string_view> container_note;
    std::optional<std::uint16_t> bed_channels;
    bool frame_rate_advisory;
    bool rf64_container_row;
    bool programme_loudness_only;
    bool format_requirements;
};

struct DeliverySpec {
    std::string_view id;  // kebab-case, unique
    std::string_view name;
    std::string_view note;

    std::span<const std::uint32_t> sample_rates_hz;  // empty: no Sample rate row
    std::uint16_t bit_depth;                         // 0: no requirement
    std::optional<std::uint16_t> min_channels;
    std::uint16_t bed_channels;  // 0: no Bed layout row
    std::uint64_t max_objects;
    double true_peak_max_dbtp;

    std::optional<LufsWindow> loudness_window_lufs;
    double loudness_tolerance_lu;
    std::optional<double> frame_rate_fps;
    std::optional<double> lfe_above_400hz_max_dbfs;
    std::optional<std::uint64_t> max_file_bytes;
    std::optional<double> duration_tolerance_ms;

    // At most one of these is set. Pointers into the same constant table.
    const NamingRules* naming;
    const EclipsaRules* eclipsa;
    const FilmRules* film;

    bool sample_rate_advisory;
    bool bit_depth_advisory;
    bool bed_layout_advisory;
    bool object_count_advisory;
    bool true_peak_over_warns;
    bool true_peak_advisory;
    bool frame_rate_advisory;
    bool bit_depth_exact;
    bool binaural_required;
    bool deliverable_format_row;
};

// All twenty targets in table order (the order of the `list_specs` answer).
std::span<const DeliverySpec> delivery_specs();

// The target whose id equals `id` byte for byte; nullptr when none does.
const DeliverySpec* find_spec(std::string_view id);

// The error of an id that names no target, the same on every front end: "unknown spec
// 'nope'; the delivery targets are: apple-music, …". An id of more than a short line, or
// one holding control characters, is shown by its quoted head.
std::string unknown_spec_text(std::string_view id);

// One row of the `list_specs` answer.
struct SpecListRow {
    std::string id;
    std::string name;
    std::string note;
    std::string group;  // "music", "eclipsa" or "film"
};

// "eclipsa" with IAMF rules, else "film" with film rules, else "music".
std::string_view spec_group(const DeliverySpec& spec);

std::vector<SpecListRow> list_spec_rows();

void serialize_spec_list_row(json::Writer& w, const SpecListRow& row);
// The `list_specs` answer: an array of row objects in table order.
void serialize_spec_list_rows(json::Writer& w, const std::vector<SpecListRow>& rows);

}  // namespace tavik
