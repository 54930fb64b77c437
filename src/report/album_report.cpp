/*
 * Turns a finished album comparison into one HTML section and hands it to `render_report_document`
 * for the surrounding page. `build_album_report_html` appends markup to a single string in display
 * order, and `append_row` adds the lines of one track to it. The small helpers above turn optional
 * numbers and enum values into words, so a missing measurement appears as text and not as zero.
 * Names, notes and measured texts are escaped before they enter a format string, because
 * `fmt::format` inserts its arguments unchanged.
 */
#include "report/album_report.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "qc/stereo.hpp"
#include "report/report_frame.hpp"

namespace tavik {

namespace {

constexpr std::string_view kNotMeasured = "not measured";

struct StatusLook {
    std::string_view css_class;
    std::string_view label;
};
// The return behind the switch covers a value outside the three enumerators and shows it as
// skipped, so a row is never left without a class.
StatusLook status_look(AlbumStatus s) {
    switch (s) {
        case AlbumStatus::Pass: return {"pass", "PASS"};
        case AlbumStatus::Warn: return {"warn", "WARN"};
        case AlbumStatus::Skip: return {"skip", "SKIP"};
    }
    return {"skip", "SKIP"};
}

// The stored index counts from zero and the page from one: index 0 reads "track 1". Any other
// alternative of the variant reads as the median.
std::string reference_text(const AlbumReference& reference) {
    if (const auto* track = std::get_if<AlbumTrackReference>(&reference))
        return fmt::format("track {}", track->index + 1);
    return "median of the paired tracks";
}

// "+0.7 dB", or the text for a missing value.
std::string signed_db(const std::optional<double>& v, std::string_view missing) {
    if (!v) return std::string(missing);
    return signed_fixed_decimals(*v, 1) + " dB";
}

std::string lufs_text(const std::optional<double>& v) {
    if (!v) return std::string(kNotMeasured);
    return fixed_decimals(*v, 1) + " LUFS";
}

// Returns markup with its argument already escaped. Append it after the cell's own text has been
// escaped; escaping the joined string would print the tags.
std::string basis_suffix(std::string_view basis) {
    return fmt::format("<br><span class=\"note\">{}</span>", html_escape(basis));
}

// A note or reason as the report shows it: paths shortened against the album folder.
std::string shown_note(std::string_view note, std::string_view folder) {
    // Shortening comes first: escaping would change characters such as "&" in a path, which would
    // then no longer match the folder.
    return html_escape(redact_paths(note, folder));
}

void append_row(std::string& out, const AlbumRow& row, std::string_view folder) {
    const StatusLook look = status_look(row.status);
    // The track's own number wins; without one the row's position counts from one, so index 4
    // shows 5.
    const std::uint64_t number = row.track_number ? *row.track_number : row.index + 1;
    std::string atmos = html_escape(lufs_text(row.atmos_lufs));
    if (row.atmos_basis) atmos += basis_suffix(loudness_basis_id(*row.atmos_basis));
    const std::string stereo = html_escape(lufs_text(row.stereo_lufs)) + basis_suffix(row.stereo_basis);
    // Argument 0, the status class, is used three times: on the row and on its first and last
    // cells. The `atmos` and `stereo` cells already hold markup and go in as they are.
    out += fmt::format(
        "      <tr class=\"{0}\"><td class=\"st {0}\">{1}</td><td>{2}</td><td>{3}</td><td>{4}</td><td>{5}</td>"
        "<td>{6}</td><td>{7}</td><td>{8}</td><td class=\"st {0}\">{9}</td></tr>\n",
        look.css_class, number, html_escape(row.title), html_escape(row.atmos_file.value_or("")),
        html_escape(row.stereo_file.value_or("")), atmos, stereo, html_escape(signed_db(row.delta_db, kNotMeasured)),
        html_escape(signed_db(row.deviation_db, kNotMeasured)), look.label);
    // A note gets a table row of its own: one empty cell plus a span of 8 fills the nine columns
    // of the header, so a new column changes this span too.
    if (!row.note.empty())
        out += fmt::format("      <tr class=\"notrow\"><td></td><td colspan=\"8\" class=\"note\">{}</td></tr>\n",
                           shown_note(row.note, folder));
}

}  // namespace

std::string build_album_report_html(const AlbumTable& table, const AlbumMeasurement& measurement,
                                    std::string_view timestamp, std::string_view checked) {
    const std::string_view folder = measurement.folder;
    // The page shows only this name; the full folder path serves to shorten paths in notes and
    // skip reasons.
    const std::string folder_name = album_folder_name(folder).value_or(std::string(path_file_name(folder)));

    std::string body;
    body += "<section class=\"file\">\n";
    body += "  <h2>Album comparison</h2>\n";
    body += "  <table class=\"facts\">\n";
    body += fmt::format(
        "    <tr><th>Reference</th><td>{}</td><th>Reference difference</th><td>{}</td></tr>\n",
        html_escape(reference_text(table.reference)),
        html_escape(signed_db(table.reference_delta_db, "none (not enough paired tracks)")));
    body += fmt::format("    <tr><th>Tolerance</th><td>±{} LU (provisional)</td><th>Tracks</th><td>{}</td></tr>\n",
                        html_escape(fixed_decimals(table.tolerance_lu, 1)), table.rows.size());
    body += fmt::format("    <tr><th>Album folder</th><td>{}</td><th></th><td></td></tr>\n", html_escape(folder_name));
    body += "  </table>\n";
    body +=
        "  <p class=\"note\">The tolerance is provisional: it is not calibrated against real deliveries yet, so a "
        "track outside it is reported as a warning and never as a failure. This table does not gate "
        "delivery.</p>\n";
    body += "  <h3>Tracks</h3>\n";
    body += "  <table class=\"checks\">\n";
    body +=
        "    <thead><tr><th>#</th><th>Track</th><th>Atmos file</th><th>Stereo file</th><th>Atmos</th>"
        "<th>Stereo</th><th>Difference</th><th>Deviation</th><th>Status</th></tr></thead>\n";
    body += "    <tbody>\n";
    for (const AlbumRow& row : table.rows) append_row(body, row, folder);
    body += "    </tbody>\n";
    body += "  </table>\n";
    if (!table.note.empty()) body += fmt::format("  <p class=\"note\">{}</p>\n", shown_note(table.note, folder));

    body += "  <h3>Measurement basis</h3>\n";
    body += fmt::format("  <p class=\"note\">Stereo numbers: {} - {}</p>\n", html_escape(kStereoBasis),
                        html_escape(kStereoBasisNote));
    // Bases already explained, in order of first appearance: tracks with bases A, none, B, A give
    // two lines, A then B.
    std::vector<LoudnessBasis> shown;
    for (const AlbumTrackMeasurement& track : measurement.tracks) {
        if (!track.atmos_basis || std::find(shown.begin(), shown.end(), *track.atmos_basis) != shown.end()) continue;
        shown.push_back(*track.atmos_basis);
        body += fmt::format("  <p class=\"note\">Atmos numbers: {} - {}</p>\n",
                            html_escape(loudness_basis_id(*track.atmos_basis)),
                            html_escape(loudness_basis_note(*track.atmos_basis)));
    }

    if (!measurement.skipped.empty()) {
        body += "  <h3>Skipped files</h3>\n";
        body += "  <ul>\n";
        for (const SkippedFile& s : measurement.skipped)
            body += fmt::format("    <li>{}: {}</li>\n", html_escape(s.name), shown_note(s.reason, folder));
        body += "  </ul>\n";
    }
    body += "</section>\n";
    return render_report_document(kAlbumReport, timestamp, body, checked);
}

}  // namespace tavik
