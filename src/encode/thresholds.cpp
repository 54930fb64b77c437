/*
 * Compares a captured rendition with its master and words the outcome as advisories.
 * compare_encode drives the run: it checks the sample rates, aligns the signals, probes the lag
 * and measures the channels, then evaluate_findings holds the numbers against limits parsed from
 * the JSON text compiled in here. The first three steps can end the run early with an EncodeBlock;
 * once they have passed, a report comes out whatever the findings say. The limits are parsed again
 * for each comparison, and runs share no changing state.
 */
#include "encode/thresholds.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/number_text.hpp"
#include "encode/align.hpp"
#include "encode/metrics.hpp"

namespace tavik::encode {
namespace {

using json::Node;
using json::RecordField;

// Editing a number here changes which findings appear, and the version goes into each report, so
// the two belong together. Setting "calibrated" to true drops the opening advisory. The keys
// "schema" and "generated" have no row in parse_thresholds and do not reach Thresholds.
constexpr std::string_view kThresholdsText = R"json({
  "schema": "tavik/encode/thresholds",
  "version": "1",
  "generated": "2026-09-02",
  "calibrated": false,
  "source": "Provisional opening values, not derived from real material. Replace them once masters and their encoded renditions have been measured; until then every limit raises an info or a notice only.",
  "residual_db_notice": -20.0,
  "residual_band_db_notice": -20.0,
  "correlation_notice": 0.9,
  "lufs_delta_db_notice": 1.0,
  "true_peak_delta_db_notice": 1.0,
  "lag_dispersion_samples_info": 1
}
)json";

// A channel of nullopt marks a finding about the whole capture. The channel and message are taken
// by value and moved on, so the advisory owns its text.
Advisory finding(AdvisoryLevel level, std::string_view code, std::optional<std::string> channel, std::string message) {
    return Advisory{level, std::string(code), std::move(channel), std::move(message)};
}

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header is what lets other files link to this one.
const std::string_view kThresholdsDocument = kThresholdsText;

Result<Thresholds> parse_thresholds(std::string_view document) {
    auto doc = json::read_document(document);
    if (!doc) return std::unexpected(doc.error());
    Thresholds t;
    // Each row ties a key to a member of t, so t has to exist before the table and stay in place
    // until read_record is done. A new limit needs a member in Thresholds, a key in the document
    // and a row here.
    RecordField fields[] = {
        {"version", true, json::store(t.version, json::read_string)},
        {"calibrated", true, json::store(t.calibrated, json::read_bool)},
        {"source", true, json::store(t.source, json::read_string)},
        {"residual_db_notice", true, json::store(t.residual_db_notice, json::read_f64)},
        {"residual_band_db_notice", true, json::store(t.residual_band_db_notice, json::read_f64)},
        {"correlation_notice", true, json::store(t.correlation_notice, json::read_f64)},
        {"lufs_delta_db_notice", true, json::store(t.lufs_delta_db_notice, json::read_f64)},
        {"true_peak_delta_db_notice", true, json::store(t.true_peak_delta_db_notice, json::read_f64)},
        {"lag_dispersion_samples_info", true, json::store(t.lag_dispersion_samples_info, json::read_i64)},
    };
    // On failure the partly filled t is discarded and only the error leaves the function.
    if (auto st = json::read_record(*doc, "struct Thresholds", fields); !st) return std::unexpected(st.error());
    return t;
}

Thresholds load_thresholds() {
    auto t = parse_thresholds(kThresholdsDocument);
    // encode_build_fault ends the process, which is what makes the dereference on the next line
    // valid.
    if (!t) encode_build_fault("compiled-in thresholds.v1.json is valid", t.error());
    return *t;
}

std::vector<std::string> unverified_channel_labels(const CaptureFrames& capture) {
    std::vector<std::string> labels;
    // The bus index addresses both the capture's flags and the label table, so the two must keep
    // the same channel order.
    for (std::size_t ch = 0; ch < kBusChannels; ++ch)
        if (capture.unverified[ch]) labels.emplace_back(CHANNEL_LABELS[ch]);
    return labels;
}

// The limits are compared strictly, so a value equal to its limit raises nothing: with a notice
// limit of -20.0, a residual of -20.0 passes and -19.9 is reported. Optional measures that are
// absent are skipped without a finding. The order of the blocks is the order of the advisories in
// the report.
std::vector<Advisory> evaluate_findings(const Thresholds& t, const Alignment& a,
                                        const std::vector<ChannelMetrics>& rows) {
    using enum AdvisoryLevel;
    std::vector<Advisory> out;
    if (!t.calibrated)
        out.push_back(finding(Info, "enc.thresholds.uncalibrated", std::nullopt,
                              fmt::format("Thresholds v{} are provisional and not calibrated against real material; "
                                          "treat every row below as context, not as a verdict.",
                                          t.version)));
    // The gain and lag entries have no condition, so even a perfect capture yields both. They tell
    // the reader what was compensated before the channel figures were taken.
    out.push_back(finding(Info, "enc.align.gain", std::nullopt,
                          fmt::format("Capture level is {} dB relative to the master; the comparison below is "
                                      "compensated by that amount. Dialnorm is reported, never applied.",
                                      signed_fixed_decimals(a.gain_db, 2))));
    out.push_back(finding(Info, "enc.align.lag", std::nullopt,
                          fmt::format("Decode lag {} samples ({} ms); the comparison below is compensated by that "
                                      "amount.",
                                      a.lag_samples, fixed_decimals(a.lag_ms, 2))));
    // With the limit at 1, a spread of one sample passes and a spread of two is reported.
    if (a.lag_dispersion > t.lag_dispersion_samples_info)
        out.push_back(finding(Info, "enc.align.per_channel_lag", std::nullopt,
                              fmt::format("Channels do not share one lag (spread {} samples): the encoder rebuilt the "
                                          "surround/height channels rather than passing them through. Each channel is "
                                          "compensated with its own lag; LFE follows the global lag.",
                                          a.lag_dispersion)));
    // The tests on a row are independent of each other, so one channel can raise several findings.
    for (const auto& r : rows) {
        const std::string& label = r.label;
        if (r.lag_unreliable)
            out.push_back(finding(Info, "enc.align.lag_unreliable", label,
                                  fmt::format("No trustworthy sample-level lag for {} (fine correlation {}); the "
                                              "global lag was used and this channel is excluded from the spread.",
                                              label, fixed_decimals(r.fine_corr, 3))));
        if (r.map_unverified)
            out.push_back(finding(Info, "enc.map.unverified", label,
                                  fmt::format("The channel-identification evidence does not cover {}; its position "
                                              "in the capture is assumed from the device layout.",
                                              label)));
        // This does not end the row: the tests below still run, and those on optional measures
        // depend on whether a value is present. The capture's level decides only the wording,
        // since both branches raise the same code at the same level.
        if (r.master_silent) {
            if (r.capture_rms_dbfs)
                out.push_back(finding(Notice, "enc.master.silent", label,
                                      fmt::format("{}: the master is silent on this channel while the capture "
                                                  "carries {} dBFS of content; no residual ratio can be formed.",
                                                  label, fixed_decimals(*r.capture_rms_dbfs, 1))));
            else
                out.push_back(finding(Notice, "enc.master.silent", label,
                                      fmt::format("{}: both the master and the capture are silent on this channel; "
                                                  "no residual ratio can be formed.",
                                                  label)));
        }
        // Residuals are in dB relative to the master, so a higher figure means a larger
        // difference: -12 exceeds a limit of -20 and is reported.
        if (r.residual_db && *r.residual_db > t.residual_db_notice)
            out.push_back(finding(Notice, "enc.residual.high", label,
                                  fmt::format("{}: residual {} dB relative to the master.", label,
                                              fixed_decimals(*r.residual_db, 1))));
        // One limit serves all bands, and each band over it gets its own notice, even when the
        // overall residual has passed.
        for (std::size_t b = 0; b < kBands; ++b) {
            const auto& v = r.residual_bands_db[b];
            if (v && *v > t.residual_band_db_notice)
                out.push_back(finding(Notice, "enc.residual.band", label,
                                      fmt::format("{}: {} Hz residual {} dB relative to the master in that band.",
                                                  label, kBandLabels[b], fixed_decimals(*v, 1))));
        }
        // Here a low value is the bad one, so the comparison is turned round. Correlation is not
        // optional, so this test runs for every row, silent channels included.
        if (r.correlation < t.correlation_notice)
            out.push_back(finding(Notice, "enc.correlation.low", label,
                                  fmt::format("{}: correlation {}.", label, fixed_decimals(r.correlation, 3))));
        // The absolute value catches a shift in either direction, so +1.2 and -1.2 both pass a
        // limit of 1.0 and are reported; the message keeps the sign.
        if (r.lufs_delta && std::abs(*r.lufs_delta) > t.lufs_delta_db_notice)
            out.push_back(finding(Notice, "enc.lufs.delta", label,
                                  fmt::format("{}: {} LU after gain compensation.", label,
                                              signed_fixed_decimals(*r.lufs_delta, 2))));
        if (r.true_peak_delta_db && std::abs(*r.true_peak_delta_db) > t.true_peak_delta_db_notice)
            out.push_back(finding(Notice, "enc.true_peak.delta", label,
                                  fmt::format("{}: true peak {} dB.", label,
                                              signed_fixed_decimals(*r.true_peak_delta_db, 2))));
    }
    return out;
}

CompareResult compare_encode(const BusFrames& master, const CaptureFrames& capture) {
    // One rate has to hold for both signals, because lags are counted in samples and the metrics
    // below receive only the master's rate.
    if (master.sample_rate() != capture.frames.sample_rate())
        return EncodeBlock{SampleRateMismatch{master.sample_rate(), capture.frames.sample_rate()}};
    auto aligned = align_capture(master, capture.frames);
    if (auto* block = std::get_if<EncodeBlock>(&aligned)) return *block;
    // This refers into aligned, which therefore has to outlive every use below; the report takes
    // its own copy. std::get cannot throw here, since the block case has already returned.
    const Alignment& alignment = std::get<Alignment>(aligned);
    // The probe needs the finished alignment, and it runs before the metrics so that a block found
    // here saves measuring every channel.
    auto probed = probe_lag_constancy(master, capture, alignment);
    if (auto* block = std::get_if<EncodeBlock>(&probed)) return *block;

    EncodeReport report;
    report.channels = collect_channel_metrics(alignment, master, capture, static_cast<double>(master.sample_rate()),
                                              0, kBusChannels);
    // Loaded once per comparison, so the version and calibration flag in the report belong to the
    // limits that produced its findings.
    const Thresholds thresholds = load_thresholds();
    report.advisories = evaluate_findings(thresholds, alignment, report.channels);
    report.thresholds_version = thresholds.version;
    report.thresholds_calibrated = thresholds.calibrated;
    report.unverified_channel_map = unverified_channel_labels(capture);
    report.alignment = alignment;
    // Moved out because probed is not used again; the block alternative was ruled out above.
    report.lag_constancy_probe = std::move(std::get<LagConstancyProbe>(probed));
    return report;
}

}  // namespace tavik::encode
