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
#include "qc/batch.hpp"

namespace tavik {

struct QcReportEntry {
    std::string label;  // the master's path for a one-file report, the file's name for a folder
    // None: the file could not be checked, and its section says why.
    std::shared_ptr<const FileAnalysis> analysis;
    std::string error = {};  // why, for an entry without an analysis
    // Why an entry without an analysis has none: it could not be read, is no file, or a
    // stop left it.
    BatchStanding standing = BatchStanding::Unreadable;
};

// The whole document, sections in the order given; an empty list gives an empty body.
// `timestamp` is normally report_generated_at(). Never fails.
// `checked`: the line that names what was checked (render_report_document), none for none.
std::string build_qc_report_html(std::span<const QcReportEntry> entries, std::string_view timestamp,
                                 std::string_view checked = {});

// The report of a folder: every file of it, each section as above, under a line that
// counts them by where they stand (batch_count_text), those not checked included:
// "12 files: 7 pass · 2 warn · 1 fail · 1 could not be read · 1 not a file". A `preface`
// (text, escaped here) stands above that line.
std::string build_batch_report_html(std::span<const QcReportEntry> entries, std::string_view timestamp,
                                    std::string_view preface = {}, std::string_view checked = {});

// The section of one file, ending with a line feed.
std::string qc_report_section(std::string_view label, const FileAnalysis& analysis);
// The section of a file that was not checked: a badge saying why ("COULD NOT BE READ",
// FAIL-coloured; "NOT ANALYSED", "NOT A FILE" or "LEFT BY A STOP", SKIP-coloured), its name
// and the reason (batch_reason_text of the error) in a box of the badge's colour.
std::string not_checked_section(std::string_view label, std::string_view error,
                                BatchStanding standing = BatchStanding::Unreadable);

// Motion entries sorted into static (every range at most 0.001), moving with height (z
// range above 0.001) and moving horizontally; a range that is not a number moves.
struct MotionCounts {
    std::size_t static_objects = 0;
    std::size_t horizontal = 0;
    std::size_t with_height = 0;
};
MotionCounts count_motion(std::span<const ObjectMotion> motion);

}  // namespace tavik
