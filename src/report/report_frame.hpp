#pragma once
// What the QC, album and stereo reports share: the document skeleton with its one
// stylesheet, the report timestamp, escaping, path shortening for names and notes, the
// value-with-unit cells, the measurement-basis notes, the Dolby trim descriptions and the
// insertion of an extra section into a finished document. The measurement-basis notes
// are those of the loudness records (loudness_basis_note, loudness_basis_id).
//
// The reports are static, self-contained HTML: no script, no external resource, no
// attribute or link built from outside text. Everything taken from a file, a measurement
// or the user reaches a document through html_escape, and only as element content.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measure/loudness.hpp"
#include "readers/dbmd.hpp"

namespace tavik {

// ---- The document ----------------------------------------------------------------------

// The texts that tell the three documents apart.
struct ReportKind {
    std::string_view title;
    std::string_view meta;
    std::string_view footer;
};
inline constexpr ReportKind kQcReport{
    "TAVIK QC Report",
    "Immersive deliverable QC",
    "TAVIK QC · measurement basis is listed per file above · no encode · the master is never modified",
};
inline constexpr ReportKind kAlbumReport{
    "TAVIK QC Album Report",
    "Atmos against stereo loudness comparison",
    "TAVIK QC · measurement basis is listed next to every number · no encode · no gain applied · the masters are "
    "never modified",
};
inline constexpr ReportKind kStereoReport{
    "TAVIK QC Stereo Report",
    "Stereo loudness measurement and platform preview",
    "TAVIK QC · measurement basis is listed next to every number · no encode · no gain applied · the master is "
    "never modified",
};

// The stylesheet every report embeds (it begins and ends with a line feed).
extern const std::string_view kReportStylesheet;

// The whole document: skeleton, stylesheet, the escaped timestamp in the meta line and the
// body as given (its sections already escaped and each ending with a line feed).
// Characters that cannot stand in an HTML document (invalid UTF-8, control characters
// other than tab, line feed, form feed and carriage return) come out as U+FFFD. `checked`,
// when given, is a line under the meta line that names what the report checked ("Master:
// /Volumes/Album/Atmos/Master.wav"), escaped: same-named masters in many folders make
// reports that only the path tells apart.
std::string render_report_document(const ReportKind& kind, std::string_view timestamp, std::string_view body,
                                   std::string_view checked = {});

// The line `checked` of a report on `path`: "{what}: {path}".
std::string report_checked_line(std::string_view what, std::string_view path);

// The document with `snippet` inserted before its last "</body>", or appended when there
// is none.
std::string insert_before_body_end(std::string_view document, std::string_view snippet);

// ---- Timestamp ---------------------------------------------------------------------------

// "2026-03-07 09:05:41 UTC"; a time before 1970 reads as 1970-01-01 00:00:00 UTC.
std::string report_generated_at(std::chrono::system_clock::time_point now);
// The same for the system clock.
std::string report_generated_at();

// ---- Text --------------------------------------------------------------------------------

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; quotation marks stay as they
// are, so the result belongs in element content only.
std::string html_escape(std::string_view text);

// What follows the last "/" or "\", or the whole text when nothing follows one.
std::string_view path_file_name(std::string_view path);

// White space (the Unicode White_Space set) and " ' ( ) , : ; [ ] { } end a path token.
bool is_path_token_delimiter(char32_t c);

// A note with full paths shortened: the folder (and its absolute form) become its name or
// drop off the front of paths below it, then every other absolute path token becomes its
// last component. Invalid UTF-8 in the note or the folder reads as U+FFFD.
std::string redact_paths(std::string_view note, std::optional<std::string_view> folder = std::nullopt);

// The number text followed by the unit (" LUFS"), or "—" when there is no number.
std::string format_value_with_unit(const std::optional<std::string>& number, std::string_view unit);

// ---- Dolby trims -----------------------------------------------------------------------

// "{layout}: S {surround:+.2} / H {height:+.2} dB", with "slot {position}" for a block
// without a layout name and an absent trim read as 0. `position` counts from 1.
std::string describe_trim_block(const TrimBlock& block, std::size_t position);
// One text per manual block, in stored order (positions count every block).
std::vector<std::string> describe_trims(std::span<const TrimBlock> blocks);

}  // namespace tavik
