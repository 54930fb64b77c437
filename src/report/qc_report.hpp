#pragma once
// The QC report: one section per analysed file, each with its overall status badge, a
// table of facts about the file and its measurement, and its check rows against the
// delivery target. One file (the QC tab's export) and a whole folder (the batch export)
// share the same document.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qc/analysis.hpp"

namespace tavik {

struct QcReportEntry {
    std::string label;  // the master's path for a one-file report, the file's name for a folder
    std::shared_ptr<const FileAnalysis> analysis;  // an entry without one is left out
};

// The whole document, sections in the order given; an empty list gives an empty body.
// `timestamp` is normally report_generated_at(); a `preface` (text, escaped here) stands
// above the first section. Never fails.
std::string build_qc_report_html(std::span<const QcReportEntry> entries, std::string_view timestamp,
                                 std::string_view preface = {});

// The section of one file, ending with a line feed.
std::string qc_report_section(std::string_view label, const FileAnalysis& analysis);

// Motion entries sorted into static (every range at most 0.001), moving with height (z
// range above 0.001) and moving horizontally; a range that is not a number moves.
struct MotionCounts {
    std::size_t static_objects = 0;
    std::size_t horizontal = 0;
    std::size_t with_height = 0;
};
MotionCounts count_motion(std::span<const ObjectMotion> motion);

}  // namespace tavik
