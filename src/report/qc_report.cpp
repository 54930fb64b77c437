/*
 * Renders analysed files as HTML sections and joins them into a single or batch report.
 * `report_sections` picks the form for each entry: `qc_report_section` when an analysis is
 * present, `not_checked_section` otherwise. An analysed section is a heading, a table of facts
 * filled by the append helpers in row order, and the check table when a report exists. The helpers
 * share nothing but the output string they append to. Free text is escaped where it is put into
 * the markup, since neither `fmt::format` nor string appending does so.
 */
#include "report/qc_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "readers/iamf.hpp"
#include "report/report_frame.hpp"

namespace tavik {

namespace {

// The class, the overall badge label and the check-row label of a status.
struct StatusWords {
    std::string_view css;
    // Differs from `row` only for a skipped status: a whole file reads "INCOMPLETE", while a
    // single check shows a dash.
    std::string_view badge;
    std::string_view row;
};

// A value outside the enumerators falls through to the skip words, so it can never look like a
// pass.
StatusWords status_words(CheckStatus s) {
    switch (s) {
        case CheckStatus::Pass: return {"pass", "PASS", "PASS"};
        case CheckStatus::Warn: return {"warn", "WARN", "WARN"};
        case CheckStatus::Fail: return {"fail", "FAIL", "FAIL"};
        case CheckStatus::Skip: return {"skip", "INCOMPLETE", "—"};
    }
    return {"skip", "INCOMPLETE", "—"};
}

// Only a discrete verdict is firm; the other two are still being validated.
std::string verdict_text(AuthenticityVerdict v) {
    std::string text(authenticity_verdict_name(v));
    if (v != AuthenticityVerdict::LikelyDiscrete) text += " (provisional)";
    return text;
}

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

// The separator goes before every part but the first: "a" and "b" with " · " give "a · b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Keeps a missing value missing instead of formatting a zero, so `format_value_with_unit` can tell
// it from a measured one.
std::optional<std::string> decimals(const std::optional<double>& v, int n) {
    if (!v) return std::nullopt;
    return fixed_decimals(*v, n);
}

constexpr std::string_view kNotMaster =
    "  <p class=\"notmaster\"><strong>Not an Atmos master (ADM BWF).</strong> No chna/axml chunks, so bed, object, "
    "and ADM checks were skipped. This may be a valid stereo/PCM WAV, but it is not a Dolby Atmos delivery "
    "master.</p>\n";

// The model cell of the duration row and, for ADM files, the chunks row.
void append_head_rows(std::string& out, const FileProbe& p) {
    out += fmt::format("    <tr><th>Format</th><td>{}</td><th>Channels</th><td>{}</td></tr>\n", html_escape(p.format),
                       p.channels);
    out += fmt::format("    <tr><th>Sample rate</th><td>{} Hz</td><th>Bit depth</th><td>{}-bit</td></tr>\n",
                       p.sample_rate, p.bits_per_sample);
    // Holds a heading cell and a value cell, the right half of the four-column duration row. Both
    // branches must supply exactly these two cells.
    std::string model;
    if (p.iamf) {
        model = fmt::format("<th>IAMF</th><td>{}</td>", html_escape(describe_iamf(*p.iamf)));
    } else {
        // Three states: absent adds nothing, true adds "(dynamic)" and false "(static)". The first
        // test asks whether a value is there, the second reads it.
        const std::string_view motion = !p.is_dynamic ? "" : *p.is_dynamic ? " (dynamic)" : " (static)";
        model = fmt::format("<th>ADM</th><td>{} bed · {} objects{}</td>", p.beds.size(), p.objects.size(), motion);
    }
    out += fmt::format("    <tr><th>Duration</th><td>{} s</td>{}</tr>\n", fixed_decimals(p.duration_secs, 1), model);
    if (!p.iamf)
        out += fmt::format("    <tr><th>Chunks</th><td colspan=\"3\">chna={} · axml={} · dbmd={}</td></tr>\n",
                           yes_no(p.has_chna), yes_no(p.has_axml), yes_no(p.has_dbmd));
}

// Both rows are optional: trims need dbmd data that carries them, motion needs at least one object
// entry. A file with neither adds nothing to the table.
void append_trims_and_motion(std::string& out, const FileProbe& p) {
    if (p.dbmd && p.dbmd->atmos_trims) {
        const AtmosTrims& trims = *p.dbmd->atmos_trims;
        // The per-block descriptions are built only when the trims are not all automatic;
        // otherwise one phrase stands for all of them.
        const std::string text =
            trims.all_automatic ? std::string("automatic (renderer-computed)") : join(describe_trims(trims.blocks), " · ");
        out += fmt::format("    <tr><th>Trims</th><td colspan=\"3\">{}</td></tr>\n", html_escape(text));
    }
    if (!p.motion.empty()) {
        const MotionCounts c = count_motion(p.motion);
        out += fmt::format(
            "    <tr><th>Motion</th><td colspan=\"3\">{} static · {} horizontal · {} with height</td></tr>\n",
            c.static_objects, c.horizontal, c.with_height);
    }
}

// The result is a variant, so a failed analysis and one not measured exclude each other. When no
// test matches, no row is written. A failure is shown as a warning, so that a missing score is not
// taken for a good one.
void append_authenticity(std::string& out, const FileAnalysis& a) {
    if (const auto* failed = std::get_if<AuthenticityFailed>(&a.authenticity)) {
        std::string detail;
        // Dash and text come together, so an empty error leaves no dangling dash. The text is
        // escaped here and goes into the row as it is.
        if (!failed->error.empty()) detail = " — " + html_escape(failed->error);
        out += fmt::format(
            "    <tr><th>Authenticity</th><td colspan=\"3\" class=\"warn\">analysis failed{} (result unavailable, not a "
            "pass)</td></tr>\n",
            detail);
    }
    if (std::holds_alternative<AuthenticityNotMeasured>(a.authenticity))
        out += "    <tr><th>Authenticity</th><td colspan=\"3\">not measured (no height bed to analyse)</td></tr>\n";
    if (const auto* measured = measured_authenticity(a.authenticity)) {
        const AuthenticityResult& r = *measured;
        out += fmt::format("    <tr><th>Authenticity</th><td colspan=\"3\">{}/100 · {} · coh {}</td></tr>\n", r.score,
                           verdict_text(r.verdict), fixed_decimals(r.height_coherence, 2));
    }
}

void append_loudness(std::string& out, const LoudnessResult& l) {
    // Figures measured on a 5.1 render (and the renderer's own) show true peak to the
    // tenth the renderer displays; the rest to the hundredth.
    const bool tenths = is_five_one_basis(l.basis) || l.basis == LoudnessBasis::DolbyRendererReport;
    // Loudness and range show one decimal in either case; only true peak varies. A peak of -1.04
    // reads -1.0 with `tenths` set and -1.04 without.
    const std::string lufs = format_value_with_unit(decimals(l.integrated_lufs, 1), " LUFS");
    const std::string tp = format_value_with_unit(decimals(l.true_peak_dbtp, tenths ? 1 : 2), " dBTP");
    const std::string lra = format_value_with_unit(decimals(l.loudness_range_lu, 1), " LU");
    out += fmt::format("    <tr><th>Loudness</th><td>{}</td><th>True peak</th><td>{}</td></tr>\n", lufs, tp);
    out += fmt::format("    <tr><th>Loudness range</th><td colspan=\"3\">{}</td></tr>\n", lra);

    // An unavailable basis does not by itself mean there are no numbers. The "could not run"
    // sentence needs both integrated loudness and true peak to be missing; with either one
    // present, the basis's own note is shown.
    const bool unavailable = l.basis == LoudnessBasis::Unavailable;
    const std::string_view note = unavailable && !l.integrated_lufs && !l.true_peak_dbtp
                                      ? "The loudness pass could not run, so this report has no loudness numbers."
                                      : loudness_basis_note(l.basis);
    out += fmt::format("    <tr><th>Measurement basis</th><td colspan=\"3\" class=\"note\">{}</td></tr>\n",
                       html_escape(note));
    if (l.renderer_reference) {
        const RendererReference& r = *l.renderer_reference;
        out += fmt::format(
            "    <tr><th>Renderer reference</th><td colspan=\"3\" class=\"note\">{}; process {}; range {} to {}<br>Master "
            "SHA-256: {}<br>Report SHA-256: {}</td></tr>\n",
            html_escape(r.renderer_version), html_escape(r.measurement_process_version), html_escape(r.in_timecode),
            html_escape(r.out_timecode), html_escape(r.master_sha256), html_escape(r.report_sha256));
    }
    // Follows the basis note whenever the basis is unavailable, whichever note was chosen above.
    // The blank heading cell makes it read as a continuation of that row.
    if (unavailable) {
        std::string detail;
        if (l.basis_error && !l.basis_error->empty()) detail = " - " + html_escape(*l.basis_error);
        out += fmt::format(
            "    <tr><th>&nbsp;</th><td colspan=\"3\" class=\"note\">basis unavailable (analysis incomplete){}</td></tr>\n",
            detail);
    }
}

void append_checks(std::string& out, const SpecReport& report) {
    out += fmt::format("  <h3>QC · {}</h3>\n", html_escape(report.spec_name));
    out += "  <table class=\"checks\">\n";
    out += "    <thead><tr><th>Status</th><th>Check</th><th>Expected</th><th>Got</th></tr></thead>\n";
    out += "    <tbody>\n";
    // Indexed by the numeric value of the status. The summary below reads slots 0 to 3 as pass,
    // warn, fail and skip, so the enumerators of `CheckStatus` must keep that order.
    std::size_t counts[4] = {0, 0, 0, 0};
    for (const CheckItem& item : report.items) {
        const StatusWords words = status_words(item.status);
        // The mask keeps the index inside the four slots.
        ++counts[static_cast<std::size_t>(item.status) & 3u];
        out += fmt::format(
            "      <tr class=\"{0}\"><td class=\"st {0}\">{1}</td><td>{2}</td><td>{3}</td><td>{4}</td></tr>\n", words.css,
            words.row, html_escape(item.name), html_escape(item.expected), html_escape(item.actual));
        // One empty cell and a span of 3 match the four header columns; a new column changes this
        // span too.
        if (!item.note.empty())
            out += fmt::format("      <tr class=\"notrow\"><td></td><td colspan=\"3\" class=\"note\">{}</td></tr>\n",
                               html_escape(item.note));
    }
    out += "    </tbody>\n";
    out += "  </table>\n";
    out += fmt::format("  <p class=\"summary\">{} pass · {} warn · {} fail · {} skip</p>\n", counts[0], counts[1],
                       counts[2], counts[3]);
}

}  // namespace

// Each object lands in exactly one count, so the three add up to the length of `motion`. Static is
// tested first, then height: an object moving both sideways and by 0.25 in `d_z` counts as with
// height, while a moving one with `d_z` 0.0005 counts as horizontal.
MotionCounts count_motion(std::span<const ObjectMotion> motion) {
    MotionCounts c;
    for (const ObjectMotion& m : motion) {
        if (is_static_motion(m)) ++c.static_objects;
        else if (m.d_z > 0.001f) ++c.with_height;
        else ++c.horizontal;
    }
    return c;
}

// Label and analysis are only read. Loudness and the check report are optional, and each leaves
// out its part when absent; the facts table itself is written in any case.
std::string qc_report_section(std::string_view label, const FileAnalysis& analysis) {
    const FileProbe& p = analysis.probe;
    // Stays empty without a check report, so the heading then shows the file name alone and claims
    // no status.
    std::string badge;
    if (analysis.report) {
        const StatusWords words = status_words(spec_report_overall(*analysis.report));
        badge = fmt::format("<span class=\"badge {}\">{}</span>", words.css, words.badge);
    }
    std::string out;
    out += "<section class=\"file\">\n";
    out += fmt::format("  <h2>{}{}</h2>\n", badge, html_escape(path_file_name(label)));
    // Both chunks must be missing: a WAV with just one of them gets no notice, and its chunks row
    // shows which one is absent. Other containers are never told they lack WAV chunks.
    if (p.container == ContainerKind::Wav && !p.has_chna && !p.has_axml) out += kNotMaster;
    out += "  <table class=\"facts\">\n";
    append_head_rows(out, p);
    append_trims_and_motion(out, p);
    append_authenticity(out, analysis);
    if (analysis.loudness) append_loudness(out, *analysis.loudness);
    out += "  </table>\n";
    if (analysis.report) append_checks(out, *analysis.report);
    out += "</section>\n";
    return out;
}

std::string not_checked_section(std::string_view label, std::string_view error, BatchStanding standing) {
    std::string badge(batch_standing_words(standing));
    // Only ASCII letters are raised, whatever the locale, so bytes of multi-byte characters stay
    // intact.
    std::ranges::transform(badge, badge.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    // Also decides the paragraph's class further down, which keeps badge and reason in the same
    // colour.
    const std::string_view css = standing == BatchStanding::Unreadable ? "fail" : "skip";
    std::string out;
    out += "<section class=\"file\">\n";
    out += fmt::format("  <h2><span class=\"badge {}\">{}</span>{}</h2>\n", css, badge,
                       html_escape(path_file_name(label)));
    // The reason once, in the words the page and the command line's table use, in its badge's
    // colour: red only for a file that could not be read, grey for one set aside.
    out += fmt::format("  <p class=\"notmaster{}\"><strong>Not checked.</strong> {}</p>\n",
                       css == "fail" ? "" : " skip", html_escape(batch_reason_text(error, standing)));
    out += "</section>\n";
    return out;
}

namespace {

// A null `analysis` marks an entry that was not checked; its `error` and `standing` are read only
// then. Sections keep the order of the entries.
std::string report_sections(std::span<const QcReportEntry> entries) {
    std::string body;
    for (const QcReportEntry& e : entries)
        body += e.analysis ? qc_report_section(e.label, *e.analysis) : not_checked_section(e.label, e.error, e.standing);
    return body;
}

}  // namespace

std::string build_qc_report_html(std::span<const QcReportEntry> entries, std::string_view timestamp,
                                 std::string_view checked) {
    return render_report_document(kQcReport, timestamp, report_sections(entries), checked);
}

// Puts the optional preface and a line of totals ahead of the same sections the single report
// shows. The totals need a pass over all entries before any section is written.
std::string build_batch_report_html(std::span<const QcReportEntry> entries, std::string_view timestamp,
                                    std::string_view preface, std::string_view checked) {
    // The braces zero the counts before they are incremented.
    BatchCounts counts{};
    // An analysed entry is counted by the standing derived from its analysis, and its own
    // `standing` field is ignored. Each entry counts once, so the totals add up to the number of
    // sections.
    for (const QcReportEntry& e : entries)
        ++counts[static_cast<std::size_t>(e.analysis ? batch_standing(*e.analysis) : e.standing)];
    std::string body;
    if (!preface.empty()) body += fmt::format("<p class=\"summary\">{}</p>\n", html_escape(preface));
    body += fmt::format("<p class=\"summary\">{}</p>\n", batch_count_text(counts)) + report_sections(entries);
    return render_report_document(kQcReport, timestamp, body, checked);
}

}  // namespace tavik
