/*
 * Checks the stereo report's HTML by building a measurement in memory, rendering it with a fixed
 * time text and searching the resulting string. The measurement's platform rows come from the same
 * table and row functions that the program provides, so the expected gains and peaks test that
 * arithmetic together with the wording. Most tests pick one platform's table line out of the
 * document, split it into cells and compare them by position, which ties them to the column order
 * and to the exact markup of a row. One test compares the whole document with a stored golden
 * file.
 */
#include "report/stereo_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/number_text.hpp"
#include "report/report_frame.hpp"
#include "support/golden.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Passed in as text, so the rendered document does not depend on the clock and can be compared
// byte for byte.
constexpr std::string_view kTime = "2026-03-07 09:05:41 UTC";

// Loudness and true peak are the parameters because the platform rows are worked out from them;
// the other values stay fixed. Several have one decimal more than the report shows, so rounding is
// tested too: 187.46 s prints as 187.5 and 6.34 LU as 6.3.
StereoMeasurement measured(double integrated, double true_peak) {
    StereoMeasurement m;
    m.path = "/home/me/masters/Quiet Mix.wav";
    m.file_name = "Quiet Mix.wav";
    m.sample_rate = 44100;
    m.bit_depth = 24;
    m.duration_s = 187.46;
    m.integrated_lufs = integrated;
    m.loudness_range_lu = 6.34;
    m.true_peak_dbtp = true_peak;
    // Derived so that it stays below the true peak: -3.0 gives -3.26, printed as -3.3.
    m.sample_peak_dbfs = true_peak - 0.26;
    for (const auto& p : loudness_platforms()) m.platforms.push_back(platform_preview_row(p, integrated, true_peak));
    return m;
}

// The loudness and peak fields are left unset, which the report must tell apart from a measured
// zero.
StereoMeasurement unmeasured() {
    StereoMeasurement m;
    m.path = "silence.wav";
    m.file_name = "silence.wav";
    m.sample_rate = 48000;
    m.bit_depth = 16;
    m.duration_s = 2.0;
    for (const auto& p : loudness_platforms()) m.platforms.push_back(unmeasured_preview_row(p));
    return m;
}

// The preview table's line for one platform.
std::string row_line(const std::string& doc, std::string_view name) {
    // The "<br>" right after the name makes the match exact, so a name that merely begins another
    // one cannot pick the wrong row. The name is searched for unescaped.
    const auto at = doc.find("      <tr><td>" + std::string(name) + "<br>");
    if (at == std::string::npos) return {};
    return doc.substr(at, doc.find('\n', at) - at);
}

// The cells of a table line, tags inside a cell kept.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = line.find("<td>", at)) != std::string::npos) {
        const auto end = line.find("</td>", at);
        // The 4 is the length of "<td>". Only the bare tag is matched, so a cell with attributes
        // would be missed and shift the positions after it.
        out.push_back(line.substr(at + 4, end - at - 4));
        at = end;
    }
    return out;
}

TEST(StereoReport, WholeDocument) {
    test::expect_golden(test::golden_path(__FILE__, "stereo_report.html"),
                        build_stereo_report_html(measured(-20.0, -3.0), kTime));
}

TEST(StereoReport, FramesOneSectionInTheStereoSkeleton) {
    const std::string doc = build_stereo_report_html(measured(-20.0, -3.0), kTime);
    const std::string section_start = "</header>\n<section class=\"file\">\n  <h2>Quiet Mix.wav</h2>\n";
    EXPECT_NE(doc.find(section_start), std::string::npos);
    EXPECT_NE(doc.find("</section>\n\n<footer>"), std::string::npos);
    // Rendering the cut-out section again must give the same document, which shows that everything
    // around it comes from the shared skeleton. The cut stops before the line break in front of
    // the footer, because the skeleton adds that one itself.
    EXPECT_EQ(doc, render_report_document(kStereoReport, kTime,
                                          doc.substr(doc.find("<section"), doc.find("\n<footer>") - doc.find("<section"))));
    EXPECT_NE(doc.find("<title>TAVIK QC Stereo Report</title>"), std::string::npos);
    EXPECT_NE(doc.find("Stereo loudness measurement and platform preview · generated 2026-03-07 09:05:41 UTC"),
              std::string::npos);
    EXPECT_NE(doc.find("<tr><th>Duration</th><td>187.5 s</td><th>Measurement basis</th><td>stereo-direct</td></tr>"),
              std::string::npos);
    EXPECT_NE(doc.find("<tr><td>Integrated loudness</td><td>-20.0 LUFS</td><td>stereo-direct</td></tr>"), std::string::npos);
    EXPECT_NE(doc.find("<tr><td>Loudness range</td><td>6.3 LU</td><td>stereo-direct</td></tr>"), std::string::npos);
    EXPECT_NE(doc.find("<tr><td>True peak</td><td>-3.0 dBTP</td><td>stereo-direct</td></tr>"), std::string::npos);
    EXPECT_NE(doc.find("<tr><td>Sample peak</td><td>-3.3 dBFS</td><td>stereo-direct</td></tr>"), std::string::npos);
}

TEST(StereoReport, QuietMasterRowsShowTheRulesThatTurnItUp) {
    const std::string doc = build_stereo_report_html(measured(-20.0, -3.0), kTime);
    using V = std::vector<std::string>;
    // Platform (with kind), reference, gain, true peak after, advice, over advice, within tolerance.
    const auto first_seven = [&](std::string_view name) {
        auto c = cells(row_line(doc, name));
        EXPECT_EQ(c.size(), 8u) << name;
        // Drops the source cell, which is checked separately below. The count check above does not
        // stop the test, so this also pads a short row.
        c.resize(7);
        return c;
    };
    // The reference asks for -14.0 + 20.0 = +6.0 dB, but a peak of -3.0 under a -1.0 ceiling
    // leaves room for only +2.0, and the peak lands on the ceiling.
    EXPECT_EQ(first_seven("Spotify (Normal, default)"),
              (V{"Spotify (Normal, default)<br><span class=\"note\">Normalization</span>", "-14.0 LUFS",
                 "+2.0 dB (limited by the true peak ceiling)", "-1.0 dBTP", "-1.0 dBTP", "no", "not applicable"}));
    EXPECT_EQ(first_seven("Spotify (Loud)"),
              (V{"Spotify (Loud)<br><span class=\"note\">Normalization</span>", "-11.0 LUFS", "+9.0 dB",
                 "not predictable: the platform applies a limiter that engages at -1.0 dB (sample values)", "-1.0 dBTP",
                 "no", "not applicable"}));
    EXPECT_EQ(first_seven("Spotify (Quiet)"),
              (V{"Spotify (Quiet)<br><span class=\"note\">Normalization</span>", "-19.0 LUFS",
                 "+1.0 dB (the platform does not say whether turning up is limited)", "-2.0 dBTP", "-1.0 dBTP", "no",
                 "not applicable"}));
    // Nothing holds this gain back: -16.0 + 20.0 = +4.0 dB, taking the peak from -3.0 to 1.0. At
    // -20.0 the file is 4 LU from the target, outside the 1.0 LU tolerance.
    EXPECT_EQ(first_seven("Apple Podcasts"),
              (V{"Apple Podcasts<br><span class=\"note\">Delivery target (+/- 1.0 LU)</span>", "-16.0 LUFS",
                 "+4.0 dB (the platform does not say whether turning up is limited)", "1.0 dBTP", "-1.0 dBTP", "no",
                 "no"}));
    for (const auto* name : {"Apple Music", "YouTube", "Amazon Music", "Deezer"})
        EXPECT_EQ(first_seven(name),
                  (V{std::string(name) + "<br><span class=\"note\">Normalization</span>", "Not published",
                     "Not published", "Not published", "Not published", "not applicable", "not applicable"}));
    EXPECT_EQ(cells(row_line(doc, "Spotify (Loud)")).back(),
              "<span class=\"note\">https://artists.spotify.com/help/article/loudness-normalization<br>read "
              "2026-11-05</span>");
}

TEST(StereoReport, LoudMasterRowsAreTurnedDownWithoutSuffixes) {
    const std::string doc = build_stereo_report_html(measured(-9.0, -0.5), kTime);
    EXPECT_EQ(cells(row_line(doc, "Spotify (Normal, default)"))[2], "-5.0 dB");
    const auto loud = cells(row_line(doc, "Spotify (Loud)"));
    EXPECT_EQ(loud[2], "-2.0 dB");
    EXPECT_EQ(loud[3], "-2.5 dBTP");  // turned down: the limiter does not come into it
    // The advice depends on the loudness: the same platform shows -1.0 dBTP for the -20.0 file. A
    // peak of -0.5 is over this stricter value, hence the "yes" below.
    EXPECT_EQ(loud[4], "-2.0 dBTP");
    EXPECT_EQ(loud[5], "yes");
    EXPECT_EQ(cells(row_line(doc, "Spotify (Quiet)"))[2], "-10.0 dB");
    EXPECT_EQ(cells(row_line(doc, "Apple Podcasts"))[6], "no");
    // These searches cover the whole document, so they hold for the rows not read above as well.
    EXPECT_EQ(doc.find(" (the platform does not say"), std::string::npos);
    EXPECT_EQ(doc.find(" (limited by"), std::string::npos);
    EXPECT_EQ(doc.find("not predictable"), std::string::npos);
}

TEST(StereoReport, GainSuffixesFollowStatusAndRule) {
    // A gain under 0.05 dB is unchanged: no suffix even on a platform without a rule.
    const std::string unchanged = build_stereo_report_html(measured(-19.03, -6.0), kTime);
    // -19.0 + 19.03 is +0.03 dB, which prints as zero.
    EXPECT_EQ(cells(row_line(unchanged, "Spotify (Quiet)"))[2], "+0.0 dB");
    // A peak over the ceiling holds the gain at zero, and says so.
    const std::string held = build_stereo_report_html(measured(-16.0, -0.5), kTime);
    // The reference asks for +2.0 dB and the ceiling would allow -0.5; the limit stops a boost but
    // does not turn the file down, so the peak stays at -0.5.
    EXPECT_EQ(cells(row_line(held, "Spotify (Normal, default)"))[2], "+0.0 dB (limited by the true peak ceiling)");
    EXPECT_EQ(cells(row_line(held, "Spotify (Normal, default)"))[3], "-0.5 dBTP");
    EXPECT_EQ(cells(row_line(held, "Apple Podcasts"))[6], "yes");
}

TEST(StereoReport, UnmeasuredFile) {
    const std::string doc = build_stereo_report_html(unmeasured(), kTime);
    for (const auto* label : {"Integrated loudness", "Loudness range", "True peak", "Sample peak"})
        EXPECT_NE(doc.find(std::string("<tr><td>") + label + "</td><td>not measured</td><td>stereo-direct</td></tr>"),
                  std::string::npos)
            << label;
    for (const auto& p : loudness_platforms()) {
        SCOPED_TRACE(p.name);
        const auto c = cells(row_line(doc, p.name));
        // Fatal, unlike the other checks, because the lines below index the cells.
        ASSERT_EQ(c.size(), 8u);
        // The reference belongs to the platform, so it is shown even when the file has no
        // loudness.
        EXPECT_EQ(c[1], p.reference_lufs ? fixed_decimals(*p.reference_lufs, 1) + " LUFS" : "Not published");
        EXPECT_EQ(c[2], "not measured");
        EXPECT_EQ(c[3], "not measured");
        EXPECT_EQ(c[4], "Not published");
        EXPECT_EQ(c[5], "not applicable");
        EXPECT_EQ(c[6], "not applicable");
    }
}

TEST(StereoReport, RowOfAnUnknownPlatformHasNoRule) {
    StereoMeasurement m = measured(-20.0, -3.0);
    // Rules are looked up by the row's id, so a changed id leaves only what the row itself
    // carries.
    for (auto& row : m.platforms) row.id += "-renamed";
    const std::string doc = build_stereo_report_html(m, kTime);
    const auto loud = cells(row_line(doc, "Spotify (Loud)"));
    EXPECT_EQ(loud[2], "+9.0 dB");
    // The row holds no predicted peak here, and without the rule the limiter's explanation is
    // lost, leaving the general wording.
    EXPECT_EQ(loud[3], "not measured");
    EXPECT_EQ(cells(row_line(doc, "Spotify (Quiet)"))[2], "+1.0 dB");
    // The limited flag is the row's own.
    EXPECT_EQ(cells(row_line(doc, "Spotify (Normal, default)"))[2], "+2.0 dB (limited by the true peak ceiling)");
}

TEST(StereoReport, EscapesTheMeasurementsTexts) {
    StereoMeasurement m = unmeasured();
    m.file_name = "<b>A & B</b>.wav";
    m.basis = "a<b";
    // One row is enough, and it leaves a single place where the changed name and link can appear.
    m.platforms.resize(1);
    m.platforms[0].name = "P&Q";
    m.platforms[0].source_url = "https://x/?a=1&b=<2>";
    const std::string doc = build_stereo_report_html(m, "<now>");
    EXPECT_NE(doc.find("  <h2>&lt;b&gt;A &amp; B&lt;/b&gt;.wav</h2>\n"), std::string::npos);
    EXPECT_NE(doc.find("<th>Measurement basis</th><td>a&lt;b</td>"), std::string::npos);
    EXPECT_NE(doc.find("<td>not measured</td><td>a&lt;b</td>"), std::string::npos);
    EXPECT_NE(doc.find("<tr><td>P&amp;Q<br>"), std::string::npos);
    EXPECT_NE(doc.find("https://x/?a=1&amp;b=&lt;2&gt;<br>read"), std::string::npos);
    EXPECT_NE(doc.find("generated &lt;now&gt;"), std::string::npos);
    // Catches an unescaped file name anywhere, the title included; the report's own "<br>" does
    // not match.
    EXPECT_EQ(doc.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace tavik
