/*
 * Pins the exact text of the encode report in its two output forms, JSON and an HTML section.
 * Reports are built by hand or by skipped_report, turned into a JSON tree and compared as written
 * text, so key order, number format and nulls all count. The HTML tests feed the same kind of
 * reports to encode_html_section and check either the whole section or the paragraphs that come
 * and go with the report's fields. Each test builds its own report, so none depends on another
 * having run.
 */
#include "encode/encode_report.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "report/report_frame.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

// Goes through json::Writer instead of the JSON library's own dump, so the expected strings fix
// the number format of that writer too: a floating zero reads 0.0 and an integer zero reads 0.
std::string written(const nlohmann::json& v) {
    json::Writer w;
    json::write_json_value(w, v);
    return w.take();
}

// A blocked report keeps its alignment and probe objects instead of dropping them. The lag of all
// 12 channels is flagged unreliable, so the zeros beside it cannot be taken for a measured lag of
// zero.
TEST(EncodeReport, SkippedReportIsWrittenWithNeutralAlignmentAndKeysInByteOrder) {
    const EncodeReport r = skipped_report(SampleRateMismatch{48000, 44100}, "1", false);
    EXPECT_TRUE(r.blocked());
    EXPECT_TRUE(r.channels.empty());
    EXPECT_TRUE(r.advisories.empty());
    EXPECT_TRUE(r.unverified_channel_map.empty());
    // Gains are floating point and lags are integers, so the two lists of zeros differ in the
    // text. Changing the type of either field would break this comparison.
    const std::string zeros = "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]";
    const std::string int_zeros = "[0,0,0,0,0,0,0,0,0,0,0,0]";
    EXPECT_EQ(written(serialize_encode_report(r)),
              "{\"advisories\":[],\"alignment\":{\"coarse_corr\":0.0,\"dialnorm_db\":null,\"fine_corr\":" + zeros +
                  ",\"gain_db\":0.0,\"lag_dispersion\":0,\"lag_ms\":0.0,\"lag_samples\":0,\"lag_unreliable\":[true,true,"
                  "true,true,true,true,true,true,true,true,true,true],\"per_channel_gain_db\":" +
                  zeros + ",\"per_channel_lag\":false,\"per_channel_lag_samples\":" + int_zeros +
                  "},\"blocks\":[{\"capture\":44100,\"kind\":\"sample_rate_mismatch\",\"master\":48000}],"
                  "\"channels\":[],\"lag_constancy_probe\":{\"reason\":\"no comparison was made\",\"status\":"
                  "\"skipped\",\"windows_checked\":0},\"schema\":\"tavik-encode/1\",\"thresholds_calibrated\":false,"
                  "\"thresholds_version\":\"1\",\"unverified_channel_map\":[]}");
}

TEST(EncodeReport, EveryBlockHasItsKindFieldsAndSentence) {
    struct Case {
        EncodeBlock block;
        const char* json;
        const char* sentence;
    };
    // CaptureDropout appears twice because it has two sources. With a sidecar count of 3 the
    // window fields are null and the sentence gives the count; with a count of 0 the sentence
    // names the window at 48.0 s, where the lag is 990 against a global 1000.
    const Case cases[] = {
        {EndpointNotSpatialised{2}, R"({"channels":2,"kind":"endpoint_not_spatialised"})",
         "capture endpoint returned 2 channels, not a spatialised 7.1.4 bus — pick a 7.1.4 output device and capture "
         "again (this is an endpoint finding, not an encoder finding)"},
        {UnsupportedLayout{16}, R"({"channels":16,"kind":"unsupported_layout"})",
         "capture layout has 16 channels; Encode v0 compares 7.1.4 (12) only"},
        {CaptureDropout{3, std::nullopt, std::nullopt, std::nullopt},
         R"({"at_window_seconds":null,"global_lag_samples":null,"kind":"capture_dropout","sidecar_dropouts":3,"window_lag_samples":null})",
         "capture helper reported 3 dropout(s); capture again"},
        {CaptureDropout{0, 48.0, 990, 1000},
         R"({"at_window_seconds":48.0,"global_lag_samples":1000,"kind":"capture_dropout","sidecar_dropouts":0,"window_lag_samples":990})",
         "capture is not continuous: alignment lag changes at 48.0 s"},
        {CaptureLengthNotFrameAligned{13, 12}, R"({"channels":12,"kind":"capture_length_not_frame_aligned","samples":13})",
         "capture file holds 13 samples, which is not a whole number of 12-channel frames; it is truncated or the "
         "channel count is wrong"},
        {SampleRateMismatch{48000, 44100}, R"({"capture":44100,"kind":"sample_rate_mismatch","master":48000})",
         "master is 48000 Hz and the capture is 44100 Hz; Encode v0 does no sample-rate conversion"},
        {NoAlignment{0.4567}, R"({"coarse_correlation":0.4567,"kind":"no_alignment"})",
         "no alignment found (peak envelope correlation 0.457); these two files do not look like the same programme"},
    };
    // Each block travels inside a skipped report, so it is found at blocks[0]. JSON keeps the full
    // value while the sentence rounds it: 0.4567 stays 0.4567 in the tree and reads 0.457 in the
    // text.
    for (const auto& c : cases) {
        const EncodeReport r = skipped_report(c.block, "1", false);
        const auto tree = serialize_encode_report(r);
        EXPECT_EQ(written(tree["blocks"][0]), c.json);
        EXPECT_EQ(fmt_encode_block(c.block), c.sentence);
    }
}

// One row that mixes the kinds of value a writer must handle: set numbers, a NaN gain, and
// optional fields left unset, such as capture_rms_dbfs and true_peak_delta_db. Setting one of
// those here changes the expected JSON and the expected table row below.
ChannelMetrics sample_row() {
    ChannelMetrics m;
    m.index = 6;
    m.label = "Lrs";
    m.map_unverified = true;
    m.lag_samples = 1536;
    m.lag_unreliable = true;
    m.fine_corr = 0.25;
    m.gain_db = std::numeric_limits<double>::quiet_NaN();
    m.master_lufs = -30.5;
    m.capture_lufs = -31.0;
    m.lufs_delta = -0.5;
    m.master_rms_dbfs = -20.0;
    m.master_silent = false;
    m.residual_db = -18.25;
    // The four bands alternate a finite number with the two cases that have none, an absent value
    // and an infinity, so one row tests both.
    m.residual_bands_db = {-40.0, std::nullopt, -12.5, std::numeric_limits<double>::infinity()};
    m.correlation = 0.875;
    return m;
}

// A report with no blocks, so the HTML takes its full form. The lag values agree with each other
// at 48 kHz: 1536 / 48000 is 0.032 s, or 32 ms. Callers change the returned copy freely.
EncodeReport full_report() {
    EncodeReport r;
    r.alignment.lag_samples = 1536;
    r.alignment.lag_ms = 32.0;
    r.alignment.gain_db = 1.5;
    r.alignment.coarse_corr = 0.9876;
    r.lag_constancy_probe = {"probed", std::nullopt, 5};
    r.channels = {sample_row()};
    r.advisories = {Advisory{AdvisoryLevel::Info, "enc.align.lag", std::nullopt, "whole"},
                    Advisory{AdvisoryLevel::Notice, "enc.residual.band", std::string("Lrs"), "Lrs: <120 & more"}};
    r.thresholds_version = "1";
    r.unverified_channel_map = {"Lrs", "Rrs"};
    return r;
}

TEST(EncodeReport, FullReportRowsWriteAbsentAndNonFiniteValuesAsNull) {
    const auto tree = serialize_encode_report(full_report());
    // JSON has no NaN or infinity, so the NaN gain and the infinite fourth band are written as
    // null, just like the fields that were never set. A reader of the file cannot tell these cases
    // apart.
    EXPECT_EQ(written(tree["channels"][0]),
              "{\"capture_lufs\":-31.0,\"capture_rms_dbfs\":null,\"capture_true_peak_dbtp\":null,\"correlation\":0.875,"
              "\"fine_corr\":0.25,\"gain_db\":null,\"index\":6,\"label\":\"Lrs\",\"lag_samples\":1536,"
              "\"lag_unreliable\":true,\"lufs_delta\":-0.5,\"map_unverified\":true,\"master_lufs\":-30.5,"
              "\"master_rms_dbfs\":-20.0,\"master_silent\":false,\"master_true_peak_dbtp\":null,"
              "\"residual_bands_db\":[-40.0,null,-12.5,null],\"residual_db\":-18.25,\"rms_delta_db\":null,"
              "\"true_peak_delta_db\":null}");
    EXPECT_EQ(written(tree["advisories"]),
              "[{\"channel\":null,\"code\":\"enc.align.lag\",\"level\":\"info\",\"message\":\"whole\"},"
              "{\"channel\":\"Lrs\",\"code\":\"enc.residual.band\",\"level\":\"notice\",\"message\":\"Lrs: <120 & "
              "more\"}]");
    EXPECT_EQ(written(tree["lag_constancy_probe"]), "{\"reason\":null,\"status\":\"probed\",\"windows_checked\":5}");
    EXPECT_EQ(written(tree["blocks"]), "[]");
    EXPECT_EQ(written(tree["unverified_channel_map"]), "[\"Lrs\",\"Rrs\"]");
}

TEST(EncodeReport, NoRenderPlanResultHasNoAlignmentOrProbe) {
    // Here the alignment and lag_constancy_probe keys are left out altogether, unlike in a skipped
    // report, so a consumer must test for the keys before reading them. The block also carries its
    // sentence as a message field.
    EXPECT_EQ(written(no_render_plan_result("/m/a.wav", "1", false)),
              "{\"advisories\":[],\"blocks\":[{\"kind\":\"no_render_plan\",\"message\":\"/m/a.wav carries no ADM "
              "render plan (axml/chna missing or unusable), so there is no master render to compare against; Encode "
              "does not fall back to a bed comparison (ENC-R008)\"}],\"channels\":[],\"schema\":\"tavik-encode/1\","
              "\"thresholds_calibrated\":false,\"thresholds_version\":\"1\",\"unverified_channel_map\":[]}");
}

TEST(EncodeHtml, BlockedFormListsOnlyTheEscapedReasons) {
    EXPECT_EQ(encode_html_section(skipped_report(UnsupportedLayout{16}, "1", false)),
              "<section class=\"encode\">\n<h2>Encode</h2>\n<p class=\"block\">No comparison was made:</p>\n<ul "
              "class=\"blocks\">\n<li>capture layout has 16 channels; Encode v0 compares 7.1.4 (12) only</li>\n</ul>\n"
              "</section>\n");
    const std::vector<std::string> reasons{no_render_plan_message("/a&b/<x>.wav")};
    const std::string html = encode_blocked_html_section(reasons);
    EXPECT_NE(html.find("<li>/a&amp;b/&lt;x&gt;.wav carries no ADM render plan"), std::string::npos) << html;
    // Only the ampersand and the angle brackets are replaced; both kinds of quote pass through
    // unchanged, which suits text placed between tags.
    EXPECT_EQ(escape_encode_html("\"a\" & 'b' <c>"), "\"a\" &amp; 'b' &lt;c&gt;");
}

TEST(EncodeHtml, FullFormWritesAlignmentNotesTableAndAdvisories) {
    EncodeReport r = full_report();
    // Replaces the NaN of the shared row with a small negative gain. Rounded to two decimals it
    // keeps its sign and prints as -0.00.
    r.channels[0].gain_db = -0.004;
    const std::string html = encode_html_section(r);
    // The row shows how the cells are chosen. The star and the word global appear on a row with
    // map_unverified and lag_unreliable set. Missing deltas become a dash, while a band that is
    // absent or infinite reads master silent. The residual has one decimal, and -18.25, an exact
    // tie in binary, rounds to the even digit and gives -18.2.
    EXPECT_EQ(html,
              "<section class=\"encode\">\n<h2>Encode</h2>\n"
              "<p class=\"alignment\">Decode lag <strong>1536 samples</strong> (32.00 ms), capture level <strong>+1.50 "
              "dB</strong> relative to the master. Lag spread 0 samples. Coarse correlation 0.988. Measured before "
              "compensation; the table below is compensated.</p>\n"
              "<p class=\"provisional\">Thresholds v1 are provisional (not calibrated against real material). Encode "
              "measures and advises; it gives no grade.</p>\n"
              "<p class=\"unverified\">Channel mapping unverified for: Lrs, Rrs.</p>\n"
              "<table class=\"encode-channels\">\n<thead><tr><th>Channel</th><th>Lag</th><th>Gain dB</th><th>LUFS "
              "Δ</th><th>True peak Δ</th><th>RMS Δ</th><th>Residual dB</th><th><120</th><th>120-2k</th><th>2k-8k</"
              "th><th>>8k</th><th>r</th></tr></thead>\n<tbody>\n"
              "<tr><td>Lrs *</td><td>1536 (global)</td><td>-0.00</td><td>-0.50</td><td>—</td><td>—</td><td>-18.2</"
              "td><td>-40.0</td><td>master silent</td><td>-12.5</td><td>master silent</td><td>0.875</td></tr>\n"
              "</tbody>\n</table>\n<ul class=\"advisories\">\n<li class=\"info\">whole</li>\n<li "
              "class=\"notice\">Lrs: &lt;120 &amp; more</li>\n</ul>\n</section>\n");
}

TEST(EncodeHtml, ProbeSpreadAndCalibrationParagraphsFollowTheReport) {
    EncodeReport r = full_report();
    r.alignment.per_channel_lag = true;
    r.alignment.lag_dispersion = 7;
    r.thresholds_calibrated = true;
    // A skipped probe without a reason must still produce a paragraph, so the HTML has its own
    // wording for that case.
    r.lag_constancy_probe = {"skipped", std::nullopt, 0};
    r.advisories.clear();
    r.unverified_channel_map.clear();
    const std::string html = encode_html_section(r);
    EXPECT_NE(html.find("Lag spread 7 samples — the encoder rebuilt the surround/height channels, so each channel "
                        "carries its own lag (LFE follows the global lag). Coarse"),
              std::string::npos);
    EXPECT_EQ(html.find("provisional"), std::string::npos);
    // The row still has map_unverified set, so this also shows that the paragraph depends on the
    // report's list and not on the rows.
    EXPECT_EQ(html.find("unverified"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"probe\">Continuity not verified: the lag-constancy probe did not run</p>\n"),
              std::string::npos);
    // With no advisories the list element is left out entirely; an empty one would stand between
    // the table and the end of the section.
    EXPECT_TRUE(html.ends_with("</tbody>\n</table>\n</section>\n"));
    // A probe that ran gets no paragraph, even when it carries a reason and measured only 2 of 5
    // windows. The status decides, not the reason.
    r.lag_constancy_probe = {"probed", std::string("2 of 5 windows could be measured"), 2};
    EXPECT_EQ(encode_html_section(r).find("class=\"probe\""), std::string::npos);
}

TEST(EncodeHtml, SectionGoesBeforeTheLastBodyEnd) {
    // The whole document is compared, so the text on both sides of the inserted section must
    // survive unchanged.
    const std::string section = encode_html_section(skipped_report(UnsupportedLayout{16}, "1", false));
    const std::string doc = insert_before_body_end("<html><body>x</body></html>", section);
    EXPECT_EQ(doc, "<html><body>x" + section + "</body></html>");
}

}  // namespace
}  // namespace tavik::encode
