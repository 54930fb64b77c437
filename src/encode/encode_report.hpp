#pragma once
// The result of one encode check: a full comparison of a capture with the master render,
// or a skipped report carrying the one reason no comparison was made. Also its JSON value
// tree (members of every object in ascending byte order of their names) and the Encode
// section of the QC report.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::encode {

inline constexpr std::size_t kBusChannels = 12;
inline constexpr std::size_t kBands = 4;

// The twelve bus channels of the 7.1.4 render, in the order of every per-channel array.
inline constexpr std::array<std::string_view, kBusChannels> CHANNEL_LABELS{
    "L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
inline constexpr std::size_t kLfeChannel = 3;
// The residual bands, in Hz.
inline constexpr std::array<std::string_view, kBands> kBandLabels{"<120", "120-2k", "2k-8k", ">8k"};

inline constexpr std::string_view kEncodeSchema = "tavik-encode/1";

struct Alignment {
    std::int64_t lag_samples = 0;  // positive: the capture is late
    double lag_ms = 0.0;
    std::int64_t lag_dispersion = 0;
    bool per_channel_lag = false;
    std::array<std::int64_t, kBusChannels> per_channel_lag_samples{};
    std::array<bool, kBusChannels> lag_unreliable{};
    double gain_db = 0.0;  // positive: the capture is louder
    std::array<double, kBusChannels> per_channel_gain_db{};
    double coarse_corr = 0.0;
    std::array<double, kBusChannels> fine_corr{};
    std::optional<double> dialnorm_db;

    bool operator==(const Alignment&) const = default;
};

// Every number 0, every channel unreliable: the alignment of a skipped report.
Alignment neutral_alignment();

struct LagConstancyProbe {
    std::string status;  // "probed" or "skipped"
    std::optional<std::string> reason;
    std::uint64_t windows_checked = 0;

    bool operator==(const LagConstancyProbe&) const = default;
};

struct ChannelMetrics {
    std::uint64_t index = 0;
    std::string label;
    bool map_unverified = false;
    std::int64_t lag_samples = 0;
    bool lag_unreliable = false;
    double fine_corr = 0.0;
    double gain_db = 0.0;
    std::optional<double> master_lufs;
    std::optional<double> capture_lufs;
    std::optional<double> lufs_delta;
    std::optional<double> master_true_peak_dbtp;
    std::optional<double> capture_true_peak_dbtp;
    std::optional<double> true_peak_delta_db;
    std::optional<double> master_rms_dbfs;
    std::optional<double> capture_rms_dbfs;
    std::optional<double> rms_delta_db;
    bool master_silent = false;
    std::optional<double> residual_db;
    std::array<std::optional<double>, kBands> residual_bands_db{};
    double correlation = 0.0;

    bool operator==(const ChannelMetrics&) const = default;
};

// The encode check advises; it has no failing level.
enum class AdvisoryLevel { Info, Notice };
std::string_view advisory_level_name(AdvisoryLevel level);

struct Advisory {
    AdvisoryLevel level = AdvisoryLevel::Info;
    std::string code;
    std::optional<std::string> channel;  // absent for a finding about the whole capture
    std::string message;

    bool operator==(const Advisory&) const = default;
};

// Why no comparison was made.
struct EndpointNotSpatialised {
    std::uint64_t channels = 0;
    bool operator==(const EndpointNotSpatialised&) const = default;
};
struct UnsupportedLayout {
    std::uint64_t channels = 0;
    bool operator==(const UnsupportedLayout&) const = default;
};
struct CaptureDropout {
    std::uint64_t sidecar_dropouts = 0;
    // Set together when the lag-constancy probe saw the lag change.
    std::optional<double> at_window_seconds;
    std::optional<std::int64_t> window_lag_samples;
    std::optional<std::int64_t> global_lag_samples;
    bool operator==(const CaptureDropout&) const = default;
};
struct CaptureLengthNotFrameAligned {
    std::uint64_t samples = 0;
    std::uint64_t channels = 0;
    bool operator==(const CaptureLengthNotFrameAligned&) const = default;
};
struct SampleRateMismatch {
    std::uint32_t master = 0;
    std::uint32_t capture = 0;
    bool operator==(const SampleRateMismatch&) const = default;
};
struct NoAlignment {
    double coarse_correlation = 0.0;
    bool operator==(const NoAlignment&) const = default;
};
using EncodeBlock = std::variant<EndpointNotSpatialised, UnsupportedLayout, CaptureDropout, CaptureLengthNotFrameAligned,
                                 SampleRateMismatch, NoAlignment>;

// "endpoint_not_spatialised", "unsupported_layout", ...
std::string_view encode_block_kind(const EncodeBlock& block);
// The block's sentence, as the HTML section shows it.
std::string fmt_encode_block(const EncodeBlock& block);

struct EncodeReport {
    std::string schema = std::string(kEncodeSchema);
    Alignment alignment;
    LagConstancyProbe lag_constancy_probe;
    std::vector<ChannelMetrics> channels;
    std::vector<EncodeBlock> blocks;  // empty in a full report, one entry in a skipped one
    std::vector<Advisory> advisories;
    std::string thresholds_version;
    bool thresholds_calibrated = false;
    std::vector<std::string> unverified_channel_map;

    bool blocked() const { return !blocks.empty(); }
    bool operator==(const EncodeReport&) const = default;
};

// The report of a capture that was not compared: neutral alignment, the probe skipped
// with "no comparison was made", the block alone.
EncodeReport skipped_report(EncodeBlock block, std::string thresholds_version, bool thresholds_calibrated);

// The report as a JSON value tree. Non-finite numbers become null.
nlohmann::json serialize_encode_report(const EncodeReport& report);

// The stand-in for a report when the master carries no ADM render plan.
std::string no_render_plan_message(std::string_view master_path);
nlohmann::json no_render_plan_result(std::string_view master_path, std::string_view thresholds_version,
                                     bool thresholds_calibrated);

// Member writers of the value trees: each adds one member to an object.
void serialize_value_field_string(nlohmann::json& obj, std::string_view key, std::string_view v);
void serialize_value_field_opt_string(nlohmann::json& obj, std::string_view key, const std::optional<std::string>& v);
void serialize_value_field_bool(nlohmann::json& obj, std::string_view key, bool v);
void serialize_value_field_u64(nlohmann::json& obj, std::string_view key, std::uint64_t v);
void serialize_value_field_i64(nlohmann::json& obj, std::string_view key, std::int64_t v);
void serialize_value_field_opt_i64(nlohmann::json& obj, std::string_view key, std::optional<std::int64_t> v);
void serialize_value_field_f64(nlohmann::json& obj, std::string_view key, double v);
void serialize_value_field_opt_f64(nlohmann::json& obj, std::string_view key, std::optional<double> v);
void serialize_value_field_vec_string(nlohmann::json& obj, std::string_view key, std::span<const std::string> v);

// The Encode section of the QC report (an HTML fragment without style rules).
std::string encode_html_section(const EncodeReport& report);
// The blocked form of the section for the given reasons (a skipped report's block
// sentences, or the no-render-plan message).
std::string encode_blocked_html_section(std::span<const std::string> reasons);
// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; nothing else.
std::string escape_encode_html(std::string_view text);

}  // namespace tavik::encode
