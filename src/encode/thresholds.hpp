#pragma once
// The advisory limits of the encode check (a compiled-in document, not calibrated yet),
// and the comparison driver that turns an aligned, measured capture into a report with
// its findings. The check never grades: findings are info or notice only.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "encode/capture.hpp"
#include "encode/frames.hpp"
#include "encode/encode_report.hpp"
#include "measure/render.hpp"

namespace tavik::encode {

struct Thresholds {
    std::string version;
    bool calibrated = false;
    std::string source;
    double residual_db_notice = 0.0;
    double residual_band_db_notice = 0.0;
    double correlation_notice = 0.0;
    double lufs_delta_db_notice = 0.0;
    double true_peak_delta_db_notice = 0.0;
    std::int64_t lag_dispersion_samples_info = 0;

    bool operator==(const Thresholds&) const = default;
};

extern const std::string_view kThresholdsDocument;
Result<Thresholds> parse_thresholds(std::string_view document);
// The compiled-in limits; a document that does not read is a fault of the build and
// ends the process with "compiled-in thresholds.v1.json is valid: <error>".
Thresholds load_thresholds();

// Labels, in bus order, of the channels whose map entry is not "verified".
std::vector<std::string> unverified_channel_labels(const CaptureFrames& capture);

// Findings about the whole capture, then per row in channel order.
std::vector<Advisory> evaluate_findings(const Thresholds& thresholds, const Alignment& alignment,
                                        const std::vector<ChannelMetrics>& rows);

using CompareResult = std::variant<EncodeReport, EncodeBlock>;
// Same rate, alignment, lag-constancy probe, per-channel metrics, findings; a step that
// finds no comparison possible answers with its block. Reads both signals piece by
// piece; a failed read or a cancellation throws as BusFrames::read does.
CompareResult compare_encode(const BusFrames& master, const CaptureFrames& capture);

}  // namespace tavik::encode
