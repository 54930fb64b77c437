#pragma once
// The analysis of one deliverable: its probe, every measurement that was asked for and
// could be made, what became of the up-mix test, and its check rows against the delivery
// target. The check command answers it, the analysis cache holds it per path, and the
// folder batch, the reports and delivery packaging read it. It lives with the checks
// because it carries their report and the analysis ends by running them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "core/parallel.hpp"
#include "measure/channel_stats.hpp"
#include "measure/lfe.hpp"
#include "measure/loudness.hpp"
#include "measure/renderer_reference.hpp"
#include "qc/check_input.hpp"
#include "qc/check_items.hpp"
#include "readers/probe.hpp"

namespace tavik {

// What an analysis measures besides probing and checking the file: `measure` runs the
// channel levels, the LFE band limit and loudness, `authenticity` the up-mix test.
struct AnalysisRequest {
    bool measure = false;
    bool authenticity = false;
    // The cores the analysis may keep busy (its command's, or its share of a folder's).
    WorkBudget budget = {};
};

// The error of an MP4 or M4A file that holds no IAMF stream (coded Atmos, say): read, and
// not analysed by this build. A batch stands such a file apart from one it could not read.
inline constexpr std::string_view kMp4NotAnalysed =
        "MP4 / M4A coded Atmos analysis is currently available on macOS only (Windows support is pending). "
        "ADM WAV / BWF and IAMF files are fully supported on Windows.";

struct FileAnalysis {
    FileProbe probe;
    std::optional<ChannelLevels> channel_stats;
    std::optional<LoudnessResult> loudness;        // present whenever a non-IAMF file was measured
    AuthenticityOutcome authenticity = AuthenticityNotRequested{};
    std::optional<LfeBandStats> lfe;
    SyncOutcome sync = SyncNotRequested{};  // measured only after a stereo-reference comparison
    std::optional<SpecReport> report;   // exactly when a delivery target was given
    // The programme start and frame rate as the master was read, for checking it again
    // (after a Renderer report import) without reading the file; not part of the JSON form.
    ProgrammeTimecode timecode = NotAdm{};
    // The axml's programme start as the master was read (Master::programme_start), which
    // packaging matches .atmos masters against; not part of the JSON form.
    std::optional<double> programme_start;
    // Where the master places its programme besides its programme start, from the chunk
    // table the check read, for a Renderer report's import; not part of the JSON form.
    MasterTiming timing;
};

// What the check reads of an analysis: its probe and measurements, with the facts about
// the file that the analysis does not hold. The input refers to the analysis' probe.
CheckInput check_input(const FileAnalysis& a, std::optional<std::string> file_name, AtmosSiblingState atmos_sibling);

// JSON form: probe, channel_stats, loudness, authenticity (the result when measured),
// authenticity_status (authenticity_status_word), authenticity_error (only when the
// up-mix test failed), lfe, sync (the result when measured) and report; every absent
// value is null.
void serialize_file_analysis(json::Writer& w, const FileAnalysis& a);
void serialize_field_opt_file_analysis(json::ObjectWriter& o, std::string_view key,
                                       const std::optional<FileAnalysis>& a);

}  // namespace tavik
