/*
 * Checks the HTML album report by running hand-built measurements through the comparison step and
 * then the HTML builder. No audio is read: a sample album with paired, unavailable and lone tracks
 * supplies the numbers, and a fixed time string keeps the output repeatable. One test compares the
 * whole page with a stored golden document, while the others look for exact fragments, so a
 * failure there points at a particular rule. The expected reference and deviation figures follow
 * from the sample loudness values, so changing a value means reworking those strings and the
 * golden document.
 */
#include "report/album_report.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/golden.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

constexpr std::string_view kTime = "2026-03-07 09:05:41 UTC";

// Fills a track that has both files, deriving the two file names from the title and the one-based
// track number from the zero-based index. Loudness values and basis are passed through as given,
// so a caller can leave them empty.
AlbumTrackMeasurement track(std::size_t index, std::string title, std::optional<double> stereo,
                            std::optional<double> atmos, std::optional<LoudnessBasis> basis) {
    AlbumTrackMeasurement t;
    t.index = index;
    t.track_number = static_cast<std::uint32_t>(index + 1);
    t.title = title;
    t.atmos_file = title + ".wav";
    t.stereo_file = title + " (stereo).wav";
    t.stereo_lufs = stereo;
    t.atmos_lufs = atmos;
    t.atmos_basis = basis;
    return t;
}

// An album of five tracks in C:\Album: three pairs on two bases (one far off), a pair whose
// master basis is unavailable, and a stereo file without its master that failed to open.
AlbumMeasurement sample_album() {
    AlbumMeasurement m;
    m.folder = "C:\\Album";
    // Atmos minus stereo gives -1.8, -1.5 and +3.9 for these three pairs. The first and third
    // share a basis, which lets the tests check that a repeated basis is explained once.
    m.tracks.push_back(track(0, "01 Opening", -14.2, -16.0, LoudnessBasis::Render51Bed));
    m.tracks.push_back(track(1, "02 <Interlude> & Reprise", -13.9, -15.4, LoudnessBasis::Render714));
    m.tracks.push_back(track(2, "03 Song", -14.0, -10.1, LoudnessBasis::Render51Bed));
    // Has both loudness values (difference -3.2), yet must stay out of the median: counting it
    // would move the reference from -1.5 to -1.65.
    auto unavailable = track(3, "04 Broken Meta", -14.1, -17.3, LoudnessBasis::Unavailable);
    // The full path sits in the middle of the message, so folder removal has to work inside text,
    // not just at its start.
    unavailable.atmos_basis_error = "parse_render_plan: axml parse error: C:\\Album\\04 Broken Meta.wav line 3";
    m.tracks.push_back(unavailable);
    // Set up without track(), so the track number, Atmos file and loudness fields keep their
    // defaults.
    AlbumTrackMeasurement lone;
    lone.index = 4;
    lone.title = "Bonus";
    lone.stereo_file = "Bonus.wav";
    lone.note = "no Atmos counterpart found; stereo measurement failed: C:\\Album\\Bonus.wav: bad header";
    m.tracks.push_back(lone);
    m.skipped.push_back({"C:\\Album\\cover.m4a", "cover.m4a", "not a WAV, BWF or W64 file"});
    m.skipped.push_back({"C:\\Album\\six.wav", "six.wav", "not an ADM master or a 2-channel file"});
    m.skipped.push_back({"C:\\Album\\Extras", "Extras", "folder could not be read: C:\\Album\\Extras: denied"});
    return m;
}

// Runs comparison and rendering in the order the report needs: the builder takes both the finished
// table and the measurement it came from. The error text is evaluated only if the expectation
// fails.
std::string build(const AlbumMeasurement& m, const AlbumReference& ref = AlbumMedian{}) {
    auto table = compare_album(m, ref, kAlbumToleranceLu);
    EXPECT_TRUE(table) << table.error().full();
    return build_album_report_html(*table, m, kTime);
}

// Matches byte for byte, so indentation, line breaks and attribute order in the expected fragments
// matter.
bool contains(const std::string& doc, std::string_view text) { return doc.find(text) != std::string::npos; }

TEST(AlbumReport, WholeDocument) {
    const std::string doc = build(sample_album());
    test::expect_golden(test::golden_path(__FILE__, "album_report.html"), doc);
}

TEST(AlbumReport, RowsNotesAndBasisLines) {
    const std::string doc = build(sample_album());
    // Notes and reasons lose the album folder; titles and names are escaped.
    EXPECT_TRUE(contains(doc, "      <tr class=\"notrow\"><td></td><td colspan=\"8\" class=\"note\">no Atmos counterpart "
                              "found; stereo measurement failed: Bonus.wav: bad header</td></tr>\n"));
    // The sample holds only the error text; the leading words about the unavailable basis are
    // added on the way to the page.
    EXPECT_TRUE(contains(doc, "class=\"note\">Atmos measurement basis unavailable: parse_render_plan: axml parse "
                              "error: 04 Broken Meta.wav line 3</td>"));
    EXPECT_TRUE(contains(doc, "    <li>Extras: folder could not be read: Extras: denied</li>\n"));
    EXPECT_TRUE(contains(doc, "<td>02 &lt;Interlude&gt; &amp; Reprise</td>"));
    EXPECT_FALSE(contains(doc, "C:\\Album"));

    // The median difference of -1.8, -1.5 and +3.9 is -1.5.
    EXPECT_TRUE(contains(doc, "<th>Reference</th><td>median of the paired tracks</td><th>Reference "
                              "difference</th><td>-1.5 dB</td>"));
    // The count covers all five tracks, including the two that form no usable pair.
    EXPECT_TRUE(contains(doc, "<tr><th>Tolerance</th><td>±2.0 LU (provisional)</td><th>Tracks</th><td>5</td></tr>"));
    EXPECT_TRUE(contains(doc, "<tr><th>Album folder</th><td>Album</td><th></th><td></td></tr>"));
    // The difference is -10.1 - (-14.0) = +3.9, and its distance from the reference is 3.9 -
    // (-1.5) = +5.4. That exceeds the 2.0 tolerance, hence WARN.
    EXPECT_TRUE(contains(doc,
                         "      <tr class=\"warn\"><td class=\"st warn\">3</td><td>03 Song</td><td>03 Song.wav</td>"
                         "<td>03 Song (stereo).wav</td><td>-10.1 LUFS<br><span class=\"note\">render-5.1-bed</span>"
                         "</td><td>-14.0 LUFS<br><span class=\"note\">stereo-direct</span></td><td>+3.9 dB</td>"
                         "<td>+5.4 dB</td><td class=\"st warn\">WARN</td></tr>\n"));
    // A row without a master: its index plus one, empty file cell, "not measured".
    EXPECT_TRUE(contains(doc,
                         "      <tr class=\"skip\"><td class=\"st skip\">5</td><td>Bonus</td><td></td><td>Bonus.wav</td>"
                         "<td>not measured</td><td>not measured<br><span class=\"note\">stereo-direct</span></td>"
                         "<td>not measured</td><td>not measured</td><td class=\"st skip\">SKIP</td></tr>\n"));

    // One line per basis in first-use order; the stereo line always comes first.
    const auto stereo_line = doc.find("  <p class=\"note\">Stereo numbers: stereo-direct - Measured directly on the "
                                      "stereo PCM");
    const auto bed = doc.find("  <p class=\"note\">Atmos numbers: render-5.1-bed - ");
    const auto full = doc.find("  <p class=\"note\">Atmos numbers: render-7.1.4 - ");
    const auto unavailable = doc.find("  <p class=\"note\">Atmos numbers: unavailable - Measurement basis unavailable; "
                                      "source PCM numbers are diagnostic only.</p>\n");
    // These must stop the test before the order checks: npos is the largest position, so a missing
    // last line would otherwise pass as coming after the others.
    ASSERT_NE(stereo_line, std::string::npos);
    ASSERT_NE(bed, std::string::npos);
    ASSERT_NE(full, std::string::npos);
    ASSERT_NE(unavailable, std::string::npos);
    EXPECT_LT(stereo_line, bed);
    EXPECT_LT(bed, full);
    EXPECT_LT(full, unavailable);
    // The searched text begins 18 characters into the match at bed, after the indent and opening
    // tag. Starting at 20 skips that occurrence, so a hit would mean the basis was listed twice.
    EXPECT_EQ(doc.find("Atmos numbers: render-5.1-bed", bed + 20), std::string::npos);

    // The mixed-basis note of the table.
    EXPECT_TRUE(contains(doc, "  <p class=\"note\">Atmos loudness was measured on different bases across tracks "
                              "(render-5.1-bed, render-7.1.4); part of a difference"));
}

TEST(AlbumReport, EmptyAlbumAndTrackReference) {
    AlbumMeasurement empty;
    // The trailing slash is deliberate: the last component must still come out as "Album".
    empty.folder = "/music/Album/";
    // An album without tracks is no error for the comparison; it yields a table with no reference
    // value and a note in place of rows.
    const std::string doc = build(empty);
    EXPECT_TRUE(contains(doc, "<td>median of the paired tracks</td><th>Reference difference</th><td>none (not enough "
                              "paired tracks)</td>"));
    EXPECT_TRUE(contains(doc, "<th>Tracks</th><td>0</td>"));
    EXPECT_TRUE(contains(doc, "<th>Album folder</th><td>Album</td>"));
    EXPECT_TRUE(contains(doc, "    <tbody>\n    </tbody>\n"));
    EXPECT_TRUE(contains(doc, "  <p class=\"note\">need at least two paired tracks to compare</p>\n"));
    EXPECT_TRUE(contains(doc, "  <h3>Measurement basis</h3>\n  <p class=\"note\">Stereo numbers: stereo-direct"));
    // With no tracks there is no Atmos basis to explain, while the stereo line is still printed.
    EXPECT_FALSE(contains(doc, "Atmos numbers"));
    EXPECT_FALSE(contains(doc, "Skipped files"));
    EXPECT_TRUE(contains(doc, "<title>TAVIK QC Album Report</title>"));
    EXPECT_TRUE(contains(doc, "Atmos against stereo loudness comparison · generated 2026-03-07 09:05:41 UTC"));

    // The reference index is zero-based but shown one-based, so 0 reads "track 1", and that
    // track's own difference of -1.8 replaces the median.
    const std::string by_track = build(sample_album(), AlbumTrackReference{0});
    EXPECT_TRUE(contains(by_track, "<th>Reference</th><td>track 1</td><th>Reference difference</th><td>-1.8 dB</td>"));

    // A folder without a last component is shown by its whole text.
    AlbumMeasurement root;
    root.folder = "/";
    EXPECT_TRUE(contains(build(root), "<th>Album folder</th><td>/</td>"));
}

}  // namespace
}  // namespace tavik
