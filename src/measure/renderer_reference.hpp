#pragma once
// Adopting a Dolby Atmos Renderer loudness report in place of the system's own loudness
// figures. The report is taken only after proving that it names this very master, covers
// its complete programme, was made after the master's last change, and that neither file
// changed while it was read; the system's own measurement travels on inside the
// reference. The master is the one the check read: its range is judged by what the check
// read of it, and its bytes are hashed through the handle the check opened.
//
//   auto adopted = adopt_renderer_report({path, file, master_timing(info)}, report, probe, loudness);
//   if (!adopted) ...;              // the import's refusal, nothing changed
//   loudness = std::move(*adopted); // basis dolby-renderer-report
//
// The analysis-level import (which also re-runs the check rows) sits on top of this in
// the analysis pipeline. The pieces below are exposed for it and for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/io.hpp"
#include "measure/loudness.hpp"
#include "readers/probe.hpp"
#include "readers/wav.hpp"

namespace tavik {

// The report is a small text; anything larger is not one.
inline constexpr std::uint64_t kRendererReportMaxBytes = 65536;

// The labels of the report lines the import reads, each with its trailing blank.
namespace renderer_labels {
inline constexpr std::string_view kVersion = "Dolby Atmos Renderer - Version ";
inline constexpr std::string_view kProcessVersion = "atmos_loudness_measurement_process_version ";
inline constexpr std::string_view kAnalysis = "Offline loudness analysis, ";
inline constexpr std::string_view kLayout = "Layout analyzed: ";
inline constexpr std::string_view kMaster = "Master file analyzed: ";
inline constexpr std::string_view kRange = "In: ";
inline constexpr std::string_view kIntegrated = "Integrated (level-gated ITU-R BS.1770-4): ";
inline constexpr std::string_view kTruePeak = "True peak: ";
inline constexpr std::string_view kLoudnessRange = "Range: ";
}  // namespace renderer_labels

// Separates the In and the Out timecode on the range line.
inline constexpr std::string_view kRendererOutSeparator = " Out: ";
// The only layout whose figures may replace the system's.
inline constexpr std::string_view kRendererAtmosLayout = "Dolby Atmos";

// The value of the one line that starts with `label` (lines end in LF or CR LF), trimmed.
// Errors: "Renderer report missing {label}", "duplicate Renderer report field {label}".
Result<std::string> renderer_report_field(std::string_view text, std::string_view label);

// A number with its unit ("-23.1 LKFS"); absent for "---". Errors: those of the field,
// "invalid unit for {label}", "invalid value for {label}" (caused by the number parser's
// message), "nonfinite Renderer report value for {label}".
Result<std::optional<double>> renderer_report_value(std::string_view text, std::string_view label,
                                                    std::string_view unit);

// "Tue Mar  5 14:03:09 2024", the Renderer machine's local time, read as local time of
// this machine: whole seconds since 1970-01-01 00:00:00 UTC. Errors: "unsupported
// Renderer analysis timestamp" (layout), "invalid Renderer analysis timestamp" (range,
// a local time that does not exist, or a result before 1970).
Result<std::int64_t> parse_renderer_timestamp(std::string_view text);

// "hh:mm:ss:ff" (non-drop-frame) at `rate` frames per second, in seconds. Errors:
// "unsupported Renderer timecode; use non-drop-frame Entire master", the number parsers'
// messages, "invalid Renderer timecode".
Result<double> parse_renderer_timecode(std::string_view text, double rate);

// Where a master's programme lies besides the programme start its probe holds, from the
// chunk table the check read (nothing is read for it): the byte of the Broadcast Wave time
// reference in the first bext chunk long enough to hold it, and how long the whole frames
// of the data chunk its header declares last.
struct MasterTiming {
    std::optional<std::uint64_t> time_reference_at;
    double data_secs = 0.0;
    bool operator==(const MasterTiming&) const = default;
};
MasterTiming master_timing(const WavInfo& info);

// Whether In and Out cover the master's whole programme at one of the usual frame rates,
// measured from its ADM programme start (else its Broadcast Wave time reference, read
// through the master's open file). Errors: "unsupported ADM programme start", "invalid ADM
// programme start", the number parsers' messages, the error of reading the time
// reference, "ADM has no programme/BWF time reference; cannot verify Entire-master range",
// "Renderer report does not cover this ADM's complete range; export Entire master".
Status check_renderer_range(const ReadFile& master, const FileProbe& probe, const MasterTiming& timing,
                            std::string_view in_text, std::string_view out_text);

// The master as the check read it: the path it was given (which the report must name),
// the file it opened (whose stamps are taken and whose bytes are hashed through this
// handle, whatever the path names by then) and its timing.
struct CheckedMaster {
    const std::filesystem::path& path;
    const ReadFile& file;
    MasterTiming timing;
};

// The clock the freshness checks compare with.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Every check of the import, then the loudness record that replaces `loudness`: the
// report's integrated loudness, true peak and range (absent where it says "---"), no
// rendered true peaks, no basis error, basis dolby-renderer-report and the new
// reference, whose internal measurement is `loudness` as it was. Sample peak, per-channel
// true peaks and excluded channels stay the system's. The refusals, in the order they are
// checked, are listed with the steps in the implementation; file-system errors pass
// through unchanged.
Result<LoudnessResult> adopt_renderer_report(const CheckedMaster& master, const std::filesystem::path& report,
                                             const FileProbe& probe, const std::optional<LoudnessResult>& loudness);
Result<LoudnessResult> adopt_renderer_report(const CheckedMaster& master, const std::filesystem::path& report,
                                             const FileProbe& probe, const std::optional<LoudnessResult>& loudness,
                                             const WallClock& now);

}  // namespace tavik
