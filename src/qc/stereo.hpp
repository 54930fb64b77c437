#pragma once
// Stereo mode: a two-channel WAV, BWF or W64 file measured directly (no rendering, no
// gain, the file only read), and a prediction, for each of eight streaming platforms, of
// what its loudness normalisation would do to the file.
//
//   Result<StereoMeasurement> m = measure_stereo_file("/music/mix.wav");
//   std::string text = json::to_json(*m, serialize_stereo_measurement);
//
// The platform table is constant data built into the program; every platform list
// (measurement, report, stereo screen) follows its order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tavik {

// ---- Platforms ---------------------------------------------------------------------------

// A platform that normalises playback loudness.
struct NormalizationKind {
    bool operator==(const NormalizationKind&) const = default;
};
// A platform that asks for a delivery loudness within a tolerance of its reference.
struct DeliveryTargetKind {
    double tolerance_lu = 0.0;
    bool operator==(const DeliveryTargetKind&) const = default;
};
using PlatformKind = std::variant<NormalizationKind, DeliveryTargetKind>;

// How a platform turns quiet masters up (the kind of the rule, without its value).
enum class PositiveGainRule : std::uint8_t { TruePeakCeiling = 0, Limiter = 1, Unpublished = 2 };

// Positive gain stops where the true peak would pass the ceiling.
struct TruePeakCeilingGain {
    double ceiling_dbtp = 0.0;
};
// Full positive gain; the platform's limiter engages at this level (dB, sample values).
struct LimiterGain {
    double level_db = 0.0;
};
// The platform publishes no rule.
struct UnpublishedGain {};
using PositiveGain = std::variant<TruePeakCeilingGain, LimiterGain, UnpublishedGain>;

PositiveGainRule positive_gain_rule(const PositiveGain& gain);

// The platform's advised true-peak maximum.
struct NoTruePeakAdvice {};
struct FixedTruePeakAdvice {
    double max_dbtp = 0.0;
};
// One advice for masters at or below the loudness threshold, another for those above it.
struct TruePeakAdviceByLoudness {
    double threshold_lufs = 0.0;
    double at_or_below_dbtp = 0.0;
    double above_dbtp = 0.0;
};
using TruePeakAdvice = std::variant<NoTruePeakAdvice, FixedTruePeakAdvice, TruePeakAdviceByLoudness>;

struct LoudnessPlatform {
    std::string_view id;
    std::string_view name;
    PlatformKind kind;
    std::optional<double> reference_lufs;  // absent: the platform publishes none
    PositiveGain positive_gain;
    TruePeakAdvice true_peak_advice;
    std::string_view source_url;   // the platform's own page on loudness normalisation
    std::string_view verified_on;  // when that page was read, YYYY-MM-DD
};

// The eight platforms in their fixed order: spotify-normal, spotify-loud, spotify-quiet,
// apple-podcasts, apple-music, youtube, amazon-music, deezer.
std::span<const LoudnessPlatform> loudness_platforms();

// The platform whose id equals `id` exactly (case-sensitive), or nullptr.
const LoudnessPlatform* find_loudness_platform(std::string_view id);

// ---- Preview -----------------------------------------------------------------------------

enum class PreviewStatus : std::uint8_t {
    TurnedDown = 0,
    TurnedUp = 1,
    Unchanged = 2,     // gain under 0.05 dB in size
    NotPublished = 3,  // the platform has no reference
    NotMeasurable = 4, // the file has no integrated loudness or no true peak
};

// Gains smaller than this in size leave the master unchanged.
inline constexpr double kUnchangedGainDb = 0.05;

// The prediction for one platform. Field order is the JSON order.
struct PlatformPreviewRow {
    std::string id;
    std::string name;
    PlatformKind kind;
    std::optional<double> reference_lufs;
    std::optional<double> gain_db;
    bool gain_limited_by_true_peak = false;
    PositiveGainRule positive_gain_rule = PositiveGainRule::Unpublished;
    std::optional<double> true_peak_after_dbtp;  // absent where a limiter makes it unpredictable
    std::optional<double> tp_advice_dbtp;
    std::optional<bool> master_tp_over_advice;
    std::optional<bool> within_tolerance;  // delivery targets only
    PreviewStatus status = PreviewStatus::NotMeasurable;
    std::string source_url;
    std::string verified_on;

    bool operator==(const PlatformPreviewRow&) const = default;
};

// The prediction for a master of integrated loudness `integrated_lufs` and true peak
// `true_peak_dbtp`.
PlatformPreviewRow platform_preview_row(const LoudnessPlatform& platform, double integrated_lufs,
                                        double true_peak_dbtp);

// The row of a file without integrated loudness or true peak: status not-measurable, the
// platform's own data only.
PlatformPreviewRow unmeasured_preview_row(const LoudnessPlatform& platform);

// ---- Measurement -------------------------------------------------------------------------

inline constexpr std::string_view kStereoBasis = "stereo-direct";
// The note of the stereo-direct basis (also printed by the album report).
inline constexpr std::string_view kStereoBasisNote =
    "Measured directly on the stereo PCM: ITU-R BS.1770-4 K-weighting and gating, true peak with 4× "
    "oversampling. No rendering, no gain applied, the file is not modified.";

struct StereoMeasurement {
    std::string path;       // as the caller passed it
    std::string file_name;  // last component, or the whole path when it has none
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 0;
    std::uint16_t bit_depth = 0;
    double duration_s = 0.0;  // whole frames of the data chunk over the rate
    std::optional<double> integrated_lufs;
    std::optional<double> loudness_range_lu;
    std::optional<double> true_peak_dbtp;
    std::optional<double> sample_peak_dbfs;
    std::string basis = std::string(kStereoBasis);
    std::string basis_note = std::string(kStereoBasisNote);
    std::vector<PlatformPreviewRow> platforms;  // one per platform, in table order

    bool operator==(const StereoMeasurement&) const = default;
};

// Measures a two-channel WAV, BWF or W64 file and previews every platform. Refuses other
// extensions, ADM masters (a chna or axml chunk) and other channel counts with the
// system's own sentences; header and measuring errors are passed on unchanged. A file
// without integrated loudness or true peak succeeds, with not-measurable rows.
Result<StereoMeasurement> measure_stereo_file(std::string_view path);

// Seconds of whole frames in a data chunk of `data_bytes`; 0 for a rate of 0 or frames
// of 0 bytes.
double stereo_duration_s(std::uint64_t data_bytes, std::uint16_t bits_per_sample, std::uint16_t channels,
                         std::uint32_t sample_rate);

// ---- JSON --------------------------------------------------------------------------------

// "true-peak-ceiling", "limiter", "unpublished".
std::string_view positive_gain_rule_word(PositiveGainRule rule);
// "turned-down", "turned-up", "unchanged", "not-published", "not-measurable".
std::string_view preview_status_word(PreviewStatus status);

// "normalization", or {"delivery_target":{"tolerance_lu":1.0}}.
void serialize_platform_kind(json::Writer& w, const PlatformKind& kind);
void serialize_positive_gain_rule(json::Writer& w, PositiveGainRule rule);
void serialize_preview_status(json::Writer& w, PreviewStatus status);
void serialize_field_platform_kind(json::ObjectWriter& o, std::string_view key, const PlatformKind& kind);
void serialize_field_positive_gain_rule(json::ObjectWriter& o, std::string_view key, PositiveGainRule rule);
void serialize_field_preview_status(json::ObjectWriter& o, std::string_view key, PreviewStatus status);
// The 14 keys of a row and the 13 keys of a measurement, in field order.
void serialize_platform_preview_row(json::Writer& w, const PlatformPreviewRow& row);
void serialize_stereo_measurement(json::Writer& w, const StereoMeasurement& m);

}  // namespace tavik
