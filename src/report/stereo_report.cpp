/*
 * Turns one stereo measurement into a complete HTML report with a single section: facts about the
 * file, the measured values, and a table of what each platform would do with the master. The small
 * text helpers return plain text and choose the wording for absent values; escaping happens where
 * their results are put into the markup. The numbers and the status in a preview row come
 * ready-made from the measurement, and the platform's gain rule is looked up only to word the
 * cells. The finished section then goes to render_report_document, which takes it as it is.
 */
#include "report/stereo_report.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "report/report_frame.hpp"

namespace tavik {

namespace {

// The three wordings keep different gaps apart: a value the measurement lacks, a figure the
// platform does not give, and a check that has no answer for this row.
constexpr std::string_view kNotMeasuredText = "not measured";
constexpr std::string_view kNotPublishedText = "Not published";
constexpr std::string_view kNotApplicable = "not applicable";

// The unit appears only with a number: -14.0 gives "-14.0 LUFS", an absent value just "not
// measured".
std::string measurement_text(const std::optional<double>& v, std::string_view unit) {
    if (!v) return std::string(kNotMeasuredText);
    return fmt::format("{} {}", fixed_decimals(*v, 1), unit);
}

// A delivery target shows its tolerance, so 0.5 reads "Delivery target (+/- 0.5 LU)"; every other
// kind reads as normalization.
std::string kind_text(const PlatformKind& kind) {
    if (const auto* d = std::get_if<DeliveryTargetKind>(&kind))
        return fmt::format("Delivery target (+/- {} LU)", fixed_decimals(d->tolerance_lu, 1));
    return "Normalization";
}

// An absent flag is not the same as "no": the check does not apply to the row.
std::string flag_text(const std::optional<bool>& v) {
    if (!v) return std::string(kNotApplicable);
    return *v ? "yes" : "no";
}

// The platform's rule as the report reads it; a row of no known platform has none.
const PositiveGain* platform_gain_rule(const PlatformPreviewRow& row) {
    // The pointer refers to the platform's own entry and is not owned here. It is null for an
    // unknown id, so whoever uses the rule has to test it first.
    const LoudnessPlatform* p = find_loudness_platform(row.id);
    return p ? &p->positive_gain : nullptr;
}

// Without a gain, the status decides whether the platform or the measurement is the reason. With
// one, the true peak remark and the remark on an unpublished limit are added independently, the
// latter only when the master is turned up, since it says nothing about turning down.
std::string gain_text(const PlatformPreviewRow& row, const PositiveGain* rule) {
    if (!row.gain_db)
        return std::string(row.status == PreviewStatus::NotPublished ? kNotPublishedText : kNotMeasuredText);
    std::string out = fmt::format("{} dB", signed_fixed_decimals(*row.gain_db, 1));
    if (row.gain_limited_by_true_peak) out += " (limited by the true peak ceiling)";
    if (rule && std::holds_alternative<UnpublishedGain>(*rule) && row.status == PreviewStatus::TurnedUp)
        out += " (the platform does not say whether turning up is limited)";
    return out;
}

// The order matters: a computed peak always wins. Without one, a master turned up into a limiter
// gets its own explanation, because "not measured" would hide that the result depends on the
// limiter. Only then do the general wordings follow.
std::string true_peak_after_text(const PlatformPreviewRow& row, const PositiveGain* rule) {
    if (row.true_peak_after_dbtp) return fmt::format("{} dBTP", fixed_decimals(*row.true_peak_after_dbtp, 1));
    const auto* limiter = rule ? std::get_if<LimiterGain>(rule) : nullptr;
    if (row.status == PreviewStatus::TurnedUp && limiter)
        return fmt::format("not predictable: the platform applies a limiter that engages at {} dB (sample values)",
                           fixed_decimals(limiter->level_db, 1));
    if (row.status == PreviewStatus::NotPublished) return std::string(kNotPublishedText);
    return std::string(kNotMeasuredText);
}

std::string preview_line(const PlatformPreviewRow& row) {
    const PositiveGain* rule = platform_gain_rule(row);
    const std::string reference = row.reference_lufs
                                      ? fmt::format("{} LUFS", fixed_decimals(*row.reference_lufs, 1))
                                      : std::string(kNotPublishedText);
    const std::string advice = row.tp_advice_dbtp ? fmt::format("{} dBTP", fixed_decimals(*row.tp_advice_dbtp, 1))
                                                  : std::string(kNotPublishedText);
    // The eight cells must stay in the order of the table head in stereo_section. The source
    // address is shown as text and not as a link, because html_escape leaves quotation marks alone
    // and so does not suit attributes.
    return fmt::format(
        "      <tr><td>{}<br><span class=\"note\">{}</span></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td><span class=\"note\">{}<br>read {}</span></td></tr>\n",
        html_escape(row.name), html_escape(kind_text(row.kind)), html_escape(reference),
        html_escape(gain_text(row, rule)), html_escape(true_peak_after_text(row, rule)), html_escape(advice),
        html_escape(flag_text(row.master_tp_over_advice)), html_escape(flag_text(row.within_tolerance)),
        html_escape(row.source_url), html_escape(row.verified_on));
}

// The basis note with paths shortened, relative to the measured file's folder when the
// path names one.
std::string basis_note_text(const StereoMeasurement& m) {
    // "/m/Album/song.wav" gives the folder "/m/Album". A bare file name has no parent, and the
    // note then gets only the general path shortening.
    const std::string parent = std::filesystem::path(m.path).parent_path().string();
    if (parent.empty()) return redact_paths(m.basis_note);
    return redact_paths(m.basis_note, parent);
}

std::string stereo_section(const StereoMeasurement& m) {
    // Escaped once for the facts table and every measurement row, so it must not be escaped again
    // below.
    const std::string basis = html_escape(m.basis);
    std::string s;
    s += "<section class=\"file\">\n";
    s += fmt::format("  <h2>{}</h2>\n", html_escape(m.file_name));
    s += "  <table class=\"facts\">\n";
    s += fmt::format("    <tr><th>Format</th><td>WAV / BWF / W64</td><th>Channels</th><td>{}</td></tr>\n", m.channels);
    s += fmt::format("    <tr><th>Sample rate</th><td>{} Hz</td><th>Bit depth</th><td>{}-bit</td></tr>\n",
                     m.sample_rate, m.bit_depth);
    s += fmt::format("    <tr><th>Duration</th><td>{} s</td><th>Measurement basis</th><td>{}</td></tr>\n",
                     html_escape(fixed_decimals(m.duration_s, 1)), basis);
    s += "  </table>\n";
    s += "  <h3>Measurements</h3>\n";
    s += "  <table class=\"checks\">\n";
    s += "    <thead><tr><th>Measurement</th><th>Value</th><th>Basis</th></tr></thead>\n";
    s += "    <tbody>\n";
    // The labels are literals and go into the markup directly; the values are escaped in the loop.
    const std::pair<std::string_view, std::string> rows[] = {
        {"Integrated loudness", measurement_text(m.integrated_lufs, "LUFS")},
        {"Loudness range", measurement_text(m.loudness_range_lu, "LU")},
        {"True peak", measurement_text(m.true_peak_dbtp, "dBTP")},
        {"Sample peak", measurement_text(m.sample_peak_dbfs, "dBFS")},
    };
    for (const auto& [label, value] : rows)
        s += fmt::format("      <tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", label, html_escape(value), basis);
    s += "    </tbody>\n";
    s += "  </table>\n";
    // Paths are shortened before escaping. The other way round, a folder "R&D" would stand in the
    // note as "R&amp;D" and no longer match.
    s += fmt::format("  <p class=\"note\">{}</p>\n", html_escape(basis_note_text(m)));
    s += "  <h3>Platform preview</h3>\n";
    s += "  <p class=\"note\">Gain and true peak after are computed from the stereo-direct measurement above "
         "(ITU-R BS.1770-4, 4× oversampled true peak) and each platform's published rule. They are predictions, "
         "not measurements of the platform's output.</p>\n";
    s += "  <table class=\"checks\">\n";
    s += "    <thead><tr><th>Platform</th><th>Reference</th><th>Gain</th><th>True peak after</th><th>True peak "
         "advice</th><th>Master over advice</th><th>Within tolerance</th><th>Source</th></tr></thead>\n";
    s += "    <tbody>\n";
    // Rows keep the order of the measurement; without platforms the table has only its head.
    for (const auto& row : m.platforms) s += preview_line(row);
    s += "    </tbody>\n";
    s += "  </table>\n";
    s += "</section>\n";
    return s;
}

}  // namespace

std::string build_stereo_report_html(const StereoMeasurement& m, std::string_view timestamp, std::string_view checked) {
    return render_report_document(kStereoReport, timestamp, stereo_section(m), checked);
}

}  // namespace tavik
