/*
 * Checks the HTML that the QC report writes for a file, from a hand-built FileAnalysis to finished
 * markup. Fixture builders feed full_analysis, a file with every optional part filled, and a test
 * then changes or resets one part and looks for the rows that must appear or vanish. Most tests go
 * through section, which renders a single file's section; the last two also build whole documents
 * and a folder report. Expected strings are exact, with indentation and line breaks, so a change
 * in wording, rounding or escaping fails here. Each test works on its own copy, so none depends on
 * another.
 */
#include "report/qc_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "report/report_frame.hpp"
#include "support/golden.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Matches anywhere in the text. A check that something is absent therefore has to hold for the
// whole section or document, which is why many calls pass the surrounding tags with the word:
// "<th>Loudness</th>" cannot be confused with a check item named "Integrated loudness".
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The counts agree with each other: 10 beds with ids 1 to 10 and 2 objects with ids 11 and 12 make
// up the 12 channels. The section prints "10 bed · 2 objects (dynamic)" from these lists and the
// is_dynamic flag.
FileProbe adm_probe() {
    FileProbe p;
    p.path = "/masters/Song One.wav";
    p.format = "PCM WAV 24-bit";
    p.channels = 12;
    p.sample_rate = 48000;
    p.bits_per_sample = 24;
    // One decimal is printed, so 215.46 has to round up to "215.5 s"; a cut-off would give 215.4.
    p.duration_secs = 215.46;
    p.file_bytes = 929'000'000;
    p.has_chna = p.has_axml = p.has_dbmd = true;
    // The beds share one label because the section prints how many there are and not their names.
    for (std::uint32_t i = 1; i <= 10; ++i) p.beds.push_back({i, "M+030"});
    p.objects.push_back({11, "Vox", {0.0f, 1.0f, 0.0f}, 1.0f});
    p.objects.push_back({12, "Synth", {-1.0f, 1.0f, 1.0f}, 0.7f});
    p.is_dynamic = true;
    // Object 11 has no range at all and counts as static. Object 12 moves both sideways and in
    // height, and counts once, as "with height", so the Motion row reads 1 static, 0 horizontal, 1
    // with height.
    p.motion = {{11, 0.0f, 0.0f, 0.0f, 0.0}, {12, 0.5f, 0.0f, 0.25f, 1.0}};
    DbmdReport d;
    d.note = "Dolby metadata present";
    AtmosTrims trims;
    trims.blocks.resize(9);
    // Sets the mode of all nine blocks first, so that just the two made manual below are listed in
    // the Trims row.
    for (auto& b : trims.blocks) b.mode = TrimMode::Automatic;
    trims.blocks[0].mode = TrimMode::Manual;
    // A block with a layout is named by it: "2.0: S -3.00 / H -1.50 dB".
    trims.blocks[0].layout = "2.0";
    trims.blocks[0].surround_db = -3.0f;
    trims.blocks[0].height_db = -1.5f;
    // No layout is set here, so the row falls back to the position counted from one: index 2
    // prints as "slot 3", with both gains at +0.00.
    trims.blocks[2].mode = TrimMode::Manual;
    d.atmos_trims = trims;
    p.dbmd = d;
    return p;
}

// The numbers sit where rounding shows. -18.04 prints as "-18.0 LUFS", the exact tie 7.25 goes to
// the even digit and prints as "7.2 LU", and -0.996 prints as "-1.00" or "-1.0" dBTP depending on
// the basis. The caller chooses the basis, so tests can vary it while the numbers stay fixed.
LoudnessResult measured(LoudnessBasis basis) {
    LoudnessResult l;
    l.integrated_lufs = -18.04;
    l.loudness_range_lu = 7.25;
    l.true_peak_dbtp = -0.996;
    l.sample_peak_dbfs = -1.2;
    l.basis = basis;
    return l;
}

// Has one item of each status, so the summary counts each once and the worst status, Fail, becomes
// the badge of the whole file. The warning has a note with markup characters, which gives a second
// table row under it; the empty note of the skipped item gives none.
SpecReport mixed_report() {
    SpecReport r;
    r.spec_id = "umg-atmos";
    r.spec_name = "Universal Music Group Atmos";
    r.items = {
        make_check_item("Sample rate", CheckStatus::Pass, "48000 Hz", "48000 Hz"),
        make_check_item("True peak", CheckStatus::Warn, "≤ -1.0 dBTP", "-0.9 dBTP", "Measured on <render> & co"),
        make_check_item("Integrated loudness", CheckStatus::Fail, "-18 LUFS", "-14.0 LUFS"),
        make_check_item("Stereo alignment", CheckStatus::Skip, "reference", "not measured", ""),
    };
    return r;
}

// The base case for most tests: probe, loudness, authenticity and spec report are all present. It
// returns a fresh value on each call, so a test may reset parts freely.
FileAnalysis full_analysis() {
    FileAnalysis a;
    a.probe = adm_probe();
    a.loudness = measured(LoudnessBasis::Render714);
    // The score and the first float are what the row shows, as "83/100" and, rounded from 0.4171,
    // "coh 0.42". The other floats do not appear in the expected section.
    a.authenticity = AuthenticityResult{83, AuthenticityVerdict::LikelyDiscrete, 0.4171f, 0.2f, 0.3f, 0.1f,
                                        0.05f, 1.5f, 0.5f};
    a.report = mixed_report();
    return a;
}

// Renders with a full path as the default label. The heading shows just its last component, "Song
// One.wav".
std::string section(const FileAnalysis& a, std::string_view label = "/masters/Song One.wav") {
    return qc_report_section(label, a);
}

// Pins the whole section, so that order, indentation and row layout are fixed in one place and the
// later tests can look at fragments. The basis note is taken from loudness_basis_note instead of
// being spelled out, so its wording may change without touching this test.
TEST(QcReport, FullSectionLineByLine) {
    const std::string want =
        "<section class=\"file\">\n"
        "  <h2><span class=\"badge fail\">FAIL</span>Song One.wav</h2>\n"
        "  <table class=\"facts\">\n"
        "    <tr><th>Format</th><td>PCM WAV 24-bit</td><th>Channels</th><td>12</td></tr>\n"
        "    <tr><th>Sample rate</th><td>48000 Hz</td><th>Bit depth</th><td>24-bit</td></tr>\n"
        "    <tr><th>Duration</th><td>215.5 s</td><th>ADM</th><td>10 bed · 2 objects (dynamic)</td></tr>\n"
        "    <tr><th>Chunks</th><td colspan=\"3\">chna=yes · axml=yes · dbmd=yes</td></tr>\n"
        "    <tr><th>Trims</th><td colspan=\"3\">2.0: S -3.00 / H -1.50 dB · slot 3: S +0.00 / H +0.00 dB</td></tr>\n"
        "    <tr><th>Motion</th><td colspan=\"3\">1 static · 0 horizontal · 1 with height</td></tr>\n"
        "    <tr><th>Authenticity</th><td colspan=\"3\">83/100 · likely-discrete · coh 0.42</td></tr>\n"
        "    <tr><th>Loudness</th><td>-18.0 LUFS</td><th>True peak</th><td>-1.00 dBTP</td></tr>\n"
        "    <tr><th>Loudness range</th><td colspan=\"3\">7.2 LU</td></tr>\n"
        "    <tr><th>Measurement basis</th><td colspan=\"3\" class=\"note\">" +
        std::string(loudness_basis_note(LoudnessBasis::Render714)) +
        "</td></tr>\n"
        "  </table>\n"
        "  <h3>QC · Universal Music Group Atmos</h3>\n"
        "  <table class=\"checks\">\n"
        "    <thead><tr><th>Status</th><th>Check</th><th>Expected</th><th>Got</th></tr></thead>\n"
        "    <tbody>\n"
        "      <tr class=\"pass\"><td class=\"st pass\">PASS</td><td>Sample rate</td><td>48000 Hz</td><td>48000 "
        "Hz</td></tr>\n"
        "      <tr class=\"warn\"><td class=\"st warn\">WARN</td><td>True peak</td><td>≤ -1.0 dBTP</td><td>-0.9 "
        "dBTP</td></tr>\n"
        "      <tr class=\"notrow\"><td></td><td colspan=\"3\" class=\"note\">Measured on &lt;render&gt; &amp; "
        "co</td></tr>\n"
        "      <tr class=\"fail\"><td class=\"st fail\">FAIL</td><td>Integrated loudness</td><td>-18 LUFS</td><td>-14.0 "
        "LUFS</td></tr>\n"
        "      <tr class=\"skip\"><td class=\"st skip\">—</td><td>Stereo alignment</td><td>reference</td><td>not "
        "measured</td></tr>\n"
        "    </tbody>\n"
        "  </table>\n"
        "  <p class=\"summary\">1 pass · 1 warn · 1 fail · 1 skip</p>\n"
        "</section>\n";
    EXPECT_EQ(section(full_analysis()), want);
}

// Without a spec report there is nothing to judge, so the heading has no badge and the section
// closes straight after the facts table. The search for "checks" also covers the class name of the
// second table.
TEST(QcReport, WithoutSpecReportNoBadgeNoChecks) {
    FileAnalysis a = full_analysis();
    a.report.reset();
    const std::string s = section(a);
    EXPECT_TRUE(has(s, "  <h2>Song One.wav</h2>\n"));
    EXPECT_FALSE(has(s, "badge"));
    EXPECT_FALSE(has(s, "checks"));
    EXPECT_FALSE(has(s, "summary"));
    EXPECT_TRUE(s.ends_with("  </table>\n</section>\n"));
}

// The same status reads differently by place: as the result of the file a skip is "INCOMPLETE", in
// its row it is a dash. A skip outranks a pass, since one pass and one skip do not give PASS. The
// later steps show that passes alone give PASS and that one warning among passes gives WARN.
TEST(QcReport, OverallSkipIsIncompleteWhileASkippedRowIsADash) {
    FileAnalysis a = full_analysis();
    a.report->items = {make_check_item("Channel count", CheckStatus::Skip, "12", "not analyzed"),
                       make_check_item("Sample rate", CheckStatus::Pass, "48000 Hz", "48000 Hz")};
    const std::string s = section(a);
    EXPECT_TRUE(has(s, "<h2><span class=\"badge skip\">INCOMPLETE</span>Song One.wav</h2>"));
    EXPECT_TRUE(has(s, "<tr class=\"skip\"><td class=\"st skip\">—</td><td>Channel count</td>"));
    EXPECT_TRUE(has(s, "<p class=\"summary\">1 pass · 0 warn · 0 fail · 1 skip</p>"));
    a.report->items = {make_check_item("Sample rate", CheckStatus::Pass, "48000 Hz", "48000 Hz")};
    EXPECT_TRUE(has(section(a), "<span class=\"badge pass\">PASS</span>"));
    a.report->items.push_back(make_check_item("True peak", CheckStatus::Warn, "a", "b"));
    EXPECT_TRUE(has(section(a), "<span class=\"badge warn\">WARN</span>"));
}

// Starts from an empty analysis, so loudness and spec report are absent. With neither a chna nor
// an axml chunk the section puts a notice between heading and facts, while the facts table is
// still written, with "0 bed · 0 objects" and no "(dynamic)". The heading comes from the label
// that was passed in.
TEST(QcReport, PlainStereoWavIsNotAMaster) {
    FileAnalysis a;
    a.probe.path = "/x/stereo.wav";
    a.probe.format = "PCM WAV 16-bit";
    a.probe.channels = 2;
    a.probe.sample_rate = 44100;
    a.probe.bits_per_sample = 16;
    a.probe.duration_secs = 3.0;
    const std::string s = section(a, "stereo.wav");
    EXPECT_TRUE(has(s, "  <h2>stereo.wav</h2>\n  <p class=\"notmaster\"><strong>Not an Atmos master (ADM "
                       "BWF).</strong> No chna/axml chunks, so bed, object, and ADM checks were skipped. This may be a "
                       "valid stereo/PCM WAV, but it is not a Dolby Atmos delivery master.</p>\n  <table class=\"facts\">"));
    EXPECT_TRUE(has(s, "<tr><th>Duration</th><td>3.0 s</td><th>ADM</th><td>0 bed · 0 objects</td></tr>"));
    EXPECT_TRUE(has(s, "<td colspan=\"3\">chna=no · axml=no · dbmd=no</td>"));
    // One ADM chunk is enough to count as a master.
    a.probe.has_axml = true;
    EXPECT_FALSE(has(section(a), "notmaster"));
}

// An IAMF file carries no ADM chunks, yet it must not get the notice about a missing master, and
// this holds for both the MP4 and the plain IAMF container. The Windows-style label shows that a
// backslash also separates path components, and that the file name is escaped after it is cut out:
// "<mix>.mp4" becomes "&lt;mix&gt;.mp4".
TEST(QcReport, IamfFileHasTheIamfCellAndNoChunksRow) {
    FileAnalysis a;
    a.probe.format = "MP4 IAMF (Opus)";
    a.probe.container = ContainerKind::Mp4;
    a.probe.channels = 12;
    IamfProbe iamf;
    iamf.container = IamfContainer::Mp4;
    iamf.primary_profile = 1;
    IamfAudioElement e;
    e.kind = "channel";
    e.layers.push_back({});
    e.layers.back().label = "7.1.4";
    iamf.audio_elements.push_back(e);
    iamf.mix_presentations.push_back({});
    a.probe.iamf = iamf;
    const std::string s = section(a, "C:\\deliver\\<mix>.mp4");
    EXPECT_TRUE(has(s, "<h2>&lt;mix&gt;.mp4</h2>"));
    // The cell is compared with describe_iamf itself, so this test fixes where the text goes and
    // that it is escaped, not how it is worded.
    EXPECT_TRUE(has(s, "<th>IAMF</th><td>" + html_escape(describe_iamf(iamf)) + "</td></tr>\n"));
    EXPECT_FALSE(has(s, "Chunks"));
    EXPECT_FALSE(has(s, "notmaster"));
    a.probe.container = ContainerKind::Iamf;
    EXPECT_FALSE(has(section(a), "notmaster"));
}

// Each name is wrapped in th tags before the search, because the checks table still holds an
// "Integrated loudness" cell. "&nbsp;" is the heading of the extra row that carries the error of
// an unavailable basis.
TEST(QcReport, WithoutLoudnessNoLoudnessRows) {
    FileAnalysis a = full_analysis();
    a.loudness.reset();
    const std::string s = section(a);
    for (const char* row : {"Loudness", "Loudness range", "Measurement basis", "Renderer reference", "&nbsp;"})
        EXPECT_FALSE(has(s, std::string("<th>") + row + "</th>")) << row;
}

// An unavailable basis comes in two forms. Without numbers, the cells show a dash and the note
// says that the pass could not run; with numbers, they are printed and the note calls them
// diagnostic. In both forms a further row with a blank heading states that the analysis is
// incomplete.
TEST(QcReport, UnavailableBasisWithoutNumbers) {
    FileAnalysis a = full_analysis();
    // Left without any measured values, which is what makes the value cells fall back to a dash
    // with no unit.
    LoudnessResult l;
    l.basis = LoudnessBasis::Unavailable;
    l.basis_error = "loudness measurement failed: read <data>";
    a.loudness = l;
    const std::string s = section(a);
    EXPECT_TRUE(has(s,
                    "    <tr><th>Loudness</th><td>—</td><th>True peak</th><td>—</td></tr>\n"
                    "    <tr><th>Loudness range</th><td colspan=\"3\">—</td></tr>\n"
                    "    <tr><th>Measurement basis</th><td colspan=\"3\" class=\"note\">The loudness pass could not run, "
                    "so this report has no loudness numbers.</td></tr>\n"
                    "    <tr><th>&nbsp;</th><td colspan=\"3\" class=\"note\">basis unavailable (analysis incomplete) - "
                    "loudness measurement failed: read &lt;data&gt;</td></tr>\n"));
    // With numbers, the ordinary note of the basis; an empty error adds nothing.
    l = measured(LoudnessBasis::Unavailable);
    l.basis_error = "";
    a.loudness = l;
    const std::string t = section(a);
    EXPECT_TRUE(has(t, "<td>-1.00 dBTP</td>"));
    EXPECT_TRUE(has(t, "class=\"note\">Measurement basis unavailable; source PCM numbers are diagnostic only.</td>"));
    EXPECT_TRUE(has(t, "class=\"note\">basis unavailable (analysis incomplete)</td></tr>\n"));
}

// The same -0.996 is printed for each basis, so the only difference is the number of decimals: one
// for the two 5.1 renders and the renderer report, two for the others. The basis id is streamed
// into the failure message to tell the cases apart.
TEST(QcReport, TruePeakDecimalsFollowTheBasis) {
    FileAnalysis a = full_analysis();
    const std::pair<LoudnessBasis, const char*> cases[] = {
        {LoudnessBasis::Render714, "-1.00 dBTP"},       {LoudnessBasis::Render51Bed, "-1.0 dBTP"},
        {LoudnessBasis::Render51Motion96, "-1.0 dBTP"}, {LoudnessBasis::DolbyRendererReport, "-1.0 dBTP"},
        {LoudnessBasis::SourceBed, "-1.00 dBTP"},       {LoudnessBasis::Unavailable, "-1.00 dBTP"},
    };
    for (auto [basis, tp] : cases) {
        a.loudness = measured(basis);
        const std::string s = section(a);
        EXPECT_TRUE(has(s, std::string("<th>True peak</th><td>") + tp + "</td>")) << loudness_basis_id(basis);
        EXPECT_TRUE(has(s, html_escape(loudness_basis_note(basis)))) << loudness_basis_id(basis);
    }
}

// The reference row joins version, process, time range and both hashes in one cell. The
// separators, "; " and a br tag, are markup of the report, while the values are escaped: the
// process version "<2>" arrives as "&lt;2&gt;".
TEST(QcReport, RendererReferenceRow) {
    FileAnalysis a = full_analysis();
    LoudnessResult l = measured(LoudnessBasis::DolbyRendererReport);
    RendererReference r;
    r.renderer_version = "Dolby Atmos Renderer 5.5";
    r.measurement_process_version = "<2>";
    r.in_timecode = "00:00:00:00";
    r.out_timecode = "00:03:35:11";
    r.master_sha256 = std::string(64, 'a');
    r.report_sha256 = std::string(64, 'b');
    // A loudness result holds a reference that in turn holds another loudness result, so the inner
    // one is wrapped in Box. Its numbers are not part of the expected row.
    r.internal_measurement = Box<LoudnessResult>(measured(LoudnessBasis::Render51Bed));
    l.renderer_reference = r;
    a.loudness = l;
    EXPECT_TRUE(has(section(a), "    <tr><th>Renderer reference</th><td colspan=\"3\" class=\"note\">Dolby Atmos "
                                "Renderer 5.5; process &lt;2&gt;; range 00:00:00:00 to 00:03:35:11<br>Master SHA-256: " +
                                    std::string(64, 'a') + "<br>Report SHA-256: " + std::string(64, 'b') +
                                    "</td></tr>\n"));
}

// An object is static when its three ranges are at most 0.001, with height when the third is above
// that, and horizontal otherwise. A comparison with NaN is false, so objects 4 and 5 are neither
// static nor with height and fall to horizontal. With object 3 that makes three, and 1 + 1 + 3
// accounts for the five objects.
TEST(QcReport, MotionCounts) {
    const std::vector<ObjectMotion> motion = {
        {1, 0.001f, 0.0005f, 0.001f, 0.0},  // static: every range at most 0.001
        {2, 0.0f, 0.0f, 0.0011f, 0.5},      // with height
        {3, 0.5f, 0.0f, 0.0f, 0.0},         // horizontal
        {4, std::nanf(""), 0.0f, 0.0f, 0.0},  // not a number: moves, horizontally
        {5, 0.0f, 0.0f, std::nanf(""), 0.0},
    };
    const MotionCounts c = count_motion(motion);
    EXPECT_EQ(c.static_objects, 1u);
    EXPECT_EQ(c.with_height, 1u);
    EXPECT_EQ(c.horizontal, 3u);
}

// Steps through the states the field can hold. A failure says that it is not a pass, and drops the
// dash before its reason when the reason is empty. "Not measured" still gets a row, whereas "not
// requested" leaves the row out.
TEST(QcReport, AuthenticityRows) {
    FileAnalysis a = full_analysis();
    a.authenticity = AuthenticityFailed{""};
    EXPECT_TRUE(has(section(a), "<tr><th>Authenticity</th><td colspan=\"3\" class=\"warn\">analysis failed (result "
                                "unavailable, not a pass)</td></tr>"));
    a.authenticity = AuthenticityFailed{"stft <bad>"};
    EXPECT_TRUE(has(section(a), "analysis failed — stft &lt;bad&gt; (result unavailable, not a pass)"));
    a.authenticity = AuthenticityNotMeasured{};
    EXPECT_TRUE(has(section(a), "<tr><th>Authenticity</th><td colspan=\"3\">not measured (no height bed to "
                                "analyse)</td></tr>"));
    a.authenticity = AuthenticityNotRequested{};
    EXPECT_FALSE(has(section(a), "Authenticity"));
    // The last field is empty here and both verdicts below print "(provisional)"; full_analysis
    // fills that field and prints none. 0.125 is exactly representable as a float, so it is a true
    // tie.
    AuthenticityResult r{41, AuthenticityVerdict::Inconclusive, 0.125f, 0, 0, 0, 0, 0, std::nullopt};
    a.authenticity = r;
    EXPECT_TRUE(has(section(a), "41/100 · inconclusive (provisional) · coh 0.12</td>"));  // an exact tie goes to even
    r.verdict = AuthenticityVerdict::LikelySynthetic;
    a.authenticity = r;
    EXPECT_TRUE(has(section(a), "41/100 · likely-synthetic (provisional) · coh"));
}

// The all_automatic flag decides before the blocks are looked at: at this point blocks 0 and 2 are
// still manual, yet the row says "automatic". The row disappears both when the trims are missing
// and when the whole dbmd report is.
TEST(QcReport, TrimsRow) {
    FileAnalysis a = full_analysis();
    a.probe.dbmd->atmos_trims->all_automatic = true;
    EXPECT_TRUE(has(section(a), "<tr><th>Trims</th><td colspan=\"3\">automatic (renderer-computed)</td></tr>"));
    // Every block automatic but the table not flagged so: an empty cell.
    a.probe.dbmd->atmos_trims->all_automatic = false;
    for (auto& b : a.probe.dbmd->atmos_trims->blocks) b.mode = TrimMode::Automatic;
    EXPECT_TRUE(has(section(a), "<tr><th>Trims</th><td colspan=\"3\"></td></tr>"));
    a.probe.dbmd->atmos_trims.reset();
    EXPECT_FALSE(has(section(a), "Trims"));
    a.probe.dbmd.reset();
    EXPECT_FALSE(has(section(a), "Trims"));
}

// Puts markup, quotes, control characters and invalid UTF-8 into fields that reach the page by
// different ways: format, spec name, check cells and label. The result is searched as a whole
// document, so the tags must not get in through the frame either.
TEST(QcReport, HostileTextIsEscapedContentOnly) {
    FileAnalysis a = full_analysis();
    a.probe.format = "<img src=x onerror=alert(1)>";
    a.report->spec_name = "</h3><script>alert('x')</script>";
    a.report->items[0].name = "\"quoted\" & 'single'";
    // The two control bytes each become one U+FFFD. The rest of the sequence, "[31mb", is ordinary
    // text and stays.
    a.report->items[0].actual = "a\x01\x1b[31mb";
    // Neither byte can start a UTF-8 character, so each is replaced on its own and two U+FFFD
    // appear.
    a.report->items[0].expected = "bad \xff\xfe utf-8";
    // A file name cannot hold a separator, so the tag stays unclosed; the label is a path.
    const QcReportEntry entries[] = {{"/m/<script>alert(\"&\")\x07'.wav",
                                      std::make_shared<const FileAnalysis>(a)}};
    const std::string doc = build_qc_report_html(entries, "2026-01-02 03:04:05 UTC");
    EXPECT_FALSE(has(doc, "<script"));
    EXPECT_FALSE(has(doc, "<img"));
    EXPECT_TRUE(has(doc, "<h2><span class=\"badge fail\">FAIL</span>&lt;script&gt;alert(\"&amp;\")\xEF\xBF\xBD'.wav</h2>"));
    EXPECT_TRUE(has(doc, "<h3>QC · &lt;/h3&gt;&lt;script&gt;alert('x')&lt;/script&gt;</h3>"));
    EXPECT_TRUE(has(doc, "<td>\"quoted\" &amp; 'single'</td>"));
    EXPECT_TRUE(has(doc, "<td>a\xEF\xBF\xBD\xEF\xBF\xBD[31mb</td>"));
    EXPECT_TRUE(has(doc, "<td>bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8</td>"));
    EXPECT_TRUE(has(doc, "<td>&lt;img src=x onerror=alert(1)&gt;</td>"));
}

// Goes from no entries to a mixed folder. No entries still give a complete page with an empty
// body, equal to what the frame alone renders. Two files are compared with a stored golden page,
// and the folder report is put together again from its parts, so that sections, summary and frame
// must agree with the functions that make them alone.
TEST(QcReport, DocumentsForNoneOneAndSeveralFiles) {
    EXPECT_EQ(build_qc_report_html({}, "t"), render_report_document(kQcReport, "t", ""));

    FileAnalysis plain;
    plain.probe.format = "PCM WAV 16-bit";
    plain.probe.channels = 2;
    plain.probe.sample_rate = 48000;
    plain.probe.bits_per_sample = 16;
    plain.probe.duration_secs = 0.04;
    LoudnessResult l;
    l.basis = LoudnessBasis::SourceBed;
    l.integrated_lufs = -23.0;
    l.true_peak_dbtp = -3.004;
    l.loudness_range_lu = 0.0;
    plain.loudness = l;
    const std::vector<QcReportEntry> entries = {
        {"Song One.wav", std::make_shared<const FileAnalysis>(full_analysis())},
        {"stereo.wav", std::make_shared<const FileAnalysis>(plain)},
    };
    const std::string doc = build_qc_report_html(entries, "2026-03-07 09:05:41 UTC");
    test::expect_golden(test::golden_path(__FILE__, "qc_report_two_files.html"), doc);
    // Sections follow the order of the entries.
    EXPECT_LT(doc.find("Song One.wav"), doc.find("stereo.wav"));

    // A folder's report: a file that was not checked has its section saying why, and the
    // line above the sections counts every file by where it stands.
    const std::vector<QcReportEntry> folder = {
        entries[0],
        {"/m/<dropped>.wav", nullptr, "not checked: a FIFO (named pipe), not a file & <more>", BatchStanding::NotAFile},
        entries[1],
        {"/m/cut.wav", nullptr, "parse WAV container"},
        {"/m/later.wav", nullptr, "check cancelled", BatchStanding::Stopped},
    };
    const std::string batch = build_batch_report_html(folder, "2026-03-07 09:05:41 UTC");
    // The reason is reworded for the page: the leading "not checked: " is dropped, since the bold
    // text already says it, and the next letter is made a capital, so "a FIFO" becomes "A FIFO".
    const std::string dropped =
        "<section class=\"file\">\n  <h2><span class=\"badge skip\">NOT A FILE</span>&lt;dropped&gt;.wav</h2>\n  <p "
        "class=\"notmaster skip\"><strong>Not checked.</strong> A FIFO (named pipe), not a file &amp; "
        "&lt;more&gt;</p>\n</section>\n";
    EXPECT_EQ(not_checked_section(folder[1].label, folder[1].error, folder[1].standing), dropped);
    // The internal reason "parse WAV container" is replaced by a plain sentence for the reader.
    // With the default standing the badge is the red fail one, and the paragraph lacks the skip
    // class that the grey ones have.
    const std::string cut = not_checked_section("/m/cut.wav", "parse WAV container");
    EXPECT_NE(cut.find("<span class=\"badge fail\">COULD NOT BE READ</span>cut.wav"), std::string::npos) << cut;
    EXPECT_NE(cut.find("<p class=\"notmaster\"><strong>Not checked.</strong> Not a WAV or RF64 file</p>"),
              std::string::npos)
            << cut;
    // An MP4 without IAMF was read, and this build does not analyse it: grey, in its own words.
    const std::string mp4 =
            not_checked_section("/m/Master.mp4", std::string(kMp4NotAnalysed), BatchStanding::NotAnalysed);
    EXPECT_NE(mp4.find("<span class=\"badge skip\">NOT ANALYSED</span>Master.mp4"), std::string::npos) << mp4;
    EXPECT_NE(mp4.find("<p class=\"notmaster skip\"><strong>Not checked.</strong> This build checks an MP4 or M4A file "
                       "only when it holds an IAMF stream."),
              std::string::npos)
            << mp4;
    const std::string later = not_checked_section("/m/later.wav", "check cancelled", BatchStanding::Stopped);
    EXPECT_NE(later.find("<span class=\"badge skip\">LEFT BY A STOP</span>later.wav"), std::string::npos) << later;
    // One count for each of the five folder entries. Song One takes the standing that
    // batch_standing derives from its analysis; stereo.wav has no spec report and so counts as
    // without a target.
    BatchCounts counts{};
    ++counts[static_cast<std::size_t>(batch_standing(*entries[0].analysis))];
    counts[static_cast<std::size_t>(BatchStanding::NoTarget)] += 1;
    counts[static_cast<std::size_t>(BatchStanding::NotAFile)] += 1;
    counts[static_cast<std::size_t>(BatchStanding::Unreadable)] += 1;
    counts[static_cast<std::size_t>(BatchStanding::Stopped)] += 1;
    const std::string summary = fmt::format("<p class=\"summary\">{}</p>\n", batch_count_text(counts));
    // Fixes the order of the last four groups, which differs from the order of the files in the
    // folder.
    EXPECT_TRUE(summary.ends_with(" · 1 without a target · 1 could not be read · 1 not a file · 1 left by a stop</p>\n"))
            << summary;
    // The summary comes first and the sections keep the folder's order, with unchecked files
    // between the checked ones. The test rebuilds the body by hand because the batch report must
    // add nothing else.
    EXPECT_EQ(batch, render_report_document(kQcReport, "2026-03-07 09:05:41 UTC",
                                            summary + qc_report_section("Song One.wav", *entries[0].analysis) +
                                                    dropped + qc_report_section("stereo.wav", plain) + cut + later));
}

}  // namespace
}  // namespace tavik
