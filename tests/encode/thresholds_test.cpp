/*
 * Follows an encode comparison from its limits to its report. The first tests parse the thresholds
 * document; the next feed hand-made channel rows and an alignment to evaluate_findings to pin
 * wording, limits and order. The last group runs compare_encode on generated masters and captures
 * derived from them, where the result is either an EncodeReport or an EncodeBlock saying why no
 * comparison was made. Expected advisory lists are compared whole, so changing the order or adding
 * a finding breaks several tests at once.
 */
#include "encode/thresholds.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "encode_fixtures.hpp"
#include "readers/wav.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/master_reader.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

using test_fixtures::capture_of;
using test_fixtures::make_master;

// These values are the base for the findings tests below, whose cases sit just on or beside them.
// Changing a limit in the document means moving those cases too.
TEST(Thresholds, CompiledInDocumentReads) {
    const Thresholds t = load_thresholds();
    EXPECT_EQ(t.version, "1");
    EXPECT_FALSE(t.calibrated);
    EXPECT_FALSE(t.source.empty());
    EXPECT_EQ(t.residual_db_notice, -20.0);
    EXPECT_EQ(t.residual_band_db_notice, -20.0);
    EXPECT_EQ(t.correlation_notice, 0.9);
    EXPECT_EQ(t.lufs_delta_db_notice, 1.0);
    EXPECT_EQ(t.true_peak_delta_db_notice, 1.0);
    EXPECT_EQ(t.lag_dispersion_samples_info, 1);
}

// Returns the built-in document with the first occurrence of one piece of text replaced. If the
// text is not found, the expectation records it and replace then throws std::out_of_range, so a
// case cannot go on with an unedited document.
std::string with(std::string_view from, std::string_view to) {
    std::string doc(kThresholdsDocument);
    const auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    doc.replace(at, from.size(), to);
    return doc;
}

TEST(Thresholds, ReadingRules) {
    // A whole number is accepted where a floating-point value is stored, and the result equals the
    // unedited document in every compared field.
    auto whole = parse_thresholds(with("\"residual_db_notice\": -20.0", "\"residual_db_notice\": -20"));
    ASSERT_TRUE(whole) << whole.error().full();
    EXPECT_EQ(*whole, load_thresholds());
    // The integer field is signed and parsing applies no range check to it, so -3 is kept as it
    // is.
    auto negative = parse_thresholds(with("\"lag_dispersion_samples_info\": 1", "\"lag_dispersion_samples_info\": -3"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->lag_dispersion_samples_info, -3);
    // The same fields may come as an array, matched by position: version is first and the lag
    // dispersion limit is ninth and last.
    auto array_form = parse_thresholds(R"(["2", true, "s", -10, -11, 0.5, 2, 3, 4])");
    ASSERT_TRUE(array_form) << array_form.error().full();
    EXPECT_EQ(array_form->version, "2");
    EXPECT_EQ(array_form->lag_dispersion_samples_info, 4);

    struct Case {
        std::string doc;
        const char* message_start;
    };
    // Types are not converted loosely: 1 is no string, 0 is no boolean and 1.5 is no integer. A
    // repeated key is an error instead of the later value winning, and text after the closing
    // brace is refused. The object with two fields lacks several others, yet the error names
    // version.
    const std::vector<Case> cases = {
        {with("\"version\": \"1\"", "\"version\": 1"), "invalid type: integer `1`, expected a string"},
        {with("\"calibrated\": false,", ""), "missing field `calibrated`"},
        {with("\"calibrated\": false", "\"calibrated\": 0"), "invalid type: integer `0`, expected a boolean"},
        {with("\"lag_dispersion_samples_info\": 1", "\"lag_dispersion_samples_info\": 1.5"),
         "invalid type: floating point `1.5`, expected i64"},
        {with("\"correlation_notice\": 0.9,", "\"correlation_notice\": 0.9, \"correlation_notice\": 0.8,"),
         "duplicate field `correlation_notice`"},
        {R"({"source": "s", "calibrated": true})", "missing field `version`"},
        {std::string(kThresholdsDocument) + "{}", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto t = parse_thresholds(c.doc);
        ASSERT_FALSE(t) << c.message_start;
        // Only the start is compared, which leaves room for further text after it in the message.
        EXPECT_TRUE(t.error().message.starts_with(c.message_start)) << t.error().message;
    }
}

// Builds a row in which each measured value is on the quiet side of its limit: -30 dB against -20,
// correlation 0.99 against 0.9, deltas of 0.1 against 1.0. A case can then change one value and
// expect findings from that change alone. The index must be within CHANNEL_LABELS.
ChannelMetrics quiet_row(std::size_t index) {
    ChannelMetrics r;
    r.index = index;
    r.label = std::string(CHANNEL_LABELS[index]);
    r.residual_db = -30.0;
    r.residual_bands_db = {-30.0, -30.0, -30.0, -30.0};
    r.correlation = 0.99;
    r.lufs_delta = 0.1;
    r.true_peak_delta_db = 0.1;
    r.master_rms_dbfs = -20.0;
    r.capture_rms_dbfs = -20.1;
    r.fine_corr = 0.99;
    return r;
}

// An alignment that yields only the standing gain and lag findings, since the lag dispersion keeps
// its default. The milliseconds are filled in by hand to agree with the samples: 1000 samples at
// 48 kHz is 20.83 ms.
Alignment plain_alignment() {
    Alignment a;
    a.lag_samples = 1000;
    a.lag_ms = 1000.0 * 1000.0 / 48000.0;
    a.gain_db = 6.0206;
    return a;
}

// Shortens findings to code/channel, or the bare code for findings about the whole capture, so
// that order and repeats can be compared in one list.
std::vector<std::string> codes(const std::vector<Advisory>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.code + (a.channel ? "/" + *a.channel : ""));
    return out;
}

TEST(Findings, WholeCaptureFindingsComeFirst) {
    const Thresholds t = load_thresholds();
    Alignment a = plain_alignment();
    // No channel rows are passed, so what comes back is about the capture as a whole.
    auto f = evaluate_findings(t, a, {});
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], (Advisory{AdvisoryLevel::Info, "enc.thresholds.uncalibrated", std::nullopt,
                              "Thresholds v1 are provisional and not calibrated against real material; treat every "
                              "row below as context, not as a verdict."}));
    EXPECT_EQ(f[1].message,
              "Capture level is +6.02 dB relative to the master; the comparison below is compensated by that amount. "
              "Dialnorm is reported, never applied.");
    EXPECT_EQ(f[2].message, "Decode lag 1000 samples (20.83 ms); the comparison below is compensated by that amount.");

    Thresholds calibrated = t;
    // Calibrated thresholds drop the first finding, which leaves gain and lag.
    calibrated.calibrated = true;
    // A spread of 1 equals the limit and stays silent; 2 is the first integer above it.
    a.lag_dispersion = 1;
    EXPECT_EQ(codes(evaluate_findings(calibrated, a, {})), (std::vector<std::string>{"enc.align.gain", "enc.align.lag"}));
    a.lag_dispersion = 2;
    auto spread = evaluate_findings(calibrated, a, {});
    ASSERT_EQ(spread.size(), 3u);
    EXPECT_EQ(spread[2].message,
              "Channels do not share one lag (spread 2 samples): the encoder rebuilt the surround/height channels "
              "rather than passing them through. Each channel is compensated with its own lag; LFE follows the "
              "global lag.");
}

// Limits are compared with the unrounded value. A correlation of exactly 0.9 passes, while a
// residual of -19.96 trips the -20 limit even though its message prints -20.0. Loudness is judged
// by magnitude, so -1.05 trips and -1.0 does not. NaN trips nothing because a comparison with it
// is false.
TEST(Findings, ThresholdsAreStrictAndNaNNeverTrips) {
    const Thresholds t = load_thresholds();
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(ChannelMetrics&);
        std::vector<std::string> channel_codes;
        const char* message;
    };
    // In the two-band case, -10 and -5 exceed the limit, -30 does not, and the band without a
    // value is skipped. That gives two findings with the same code, and the message checked is
    // that of the first, the lowest band.
    const Case cases[] = {
        {"correlation at limit", [](ChannelMetrics& r) { r.correlation = 0.9; }, {}, ""},
        {"correlation NaN", [](ChannelMetrics& r) { r.correlation = std::nan(""); }, {}, ""},
        {"correlation low", [](ChannelMetrics& r) { r.correlation = 0.8994; }, {"enc.correlation.low/L"},
         "L: correlation 0.899."},
        {"residual at limit", [](ChannelMetrics& r) { r.residual_db = -20.0; }, {}, ""},
        {"residual high", [](ChannelMetrics& r) { r.residual_db = -19.96; }, {"enc.residual.high/L"},
         "L: residual -20.0 dB relative to the master."},
        {"lufs +1.0", [](ChannelMetrics& r) { r.lufs_delta = 1.0; }, {}, ""},
        {"lufs -1.0", [](ChannelMetrics& r) { r.lufs_delta = -1.0; }, {}, ""},
        {"lufs -0.95", [](ChannelMetrics& r) { r.lufs_delta = -0.95; }, {}, ""},
        {"lufs -1.05", [](ChannelMetrics& r) { r.lufs_delta = -1.05; }, {"enc.lufs.delta/L"},
         "L: -1.05 LU after gain compensation."},
        {"true peak", [](ChannelMetrics& r) { r.true_peak_delta_db = 1.5; }, {"enc.true_peak.delta/L"},
         "L: true peak +1.50 dB."},
        {"two bands", [](ChannelMetrics& r) { r.residual_bands_db = {-10.0, -30.0, std::nullopt, -5.0}; },
         {"enc.residual.band/L", "enc.residual.band/L"}, "L: <120 Hz residual -10.0 dB relative to the master in that band."},
        {"silent master, live capture",
         [](ChannelMetrics& r) {
             // With no residual values there is nothing to compare against those limits, so
             // silence is reported alone, together with the level found in the capture.
             r.master_silent = true;
             r.residual_db.reset();
             r.residual_bands_db = {};
             r.capture_rms_dbfs = -42.04;
         },
         {"enc.master.silent/L"},
         "L: the master is silent on this channel while the capture carries -42.0 dBFS of content; no residual ratio "
         "can be formed."},
        {"silent both",
         [](ChannelMetrics& r) {
             // The row still has its quiet residuals here; the absent capture level is what
             // selects the wording for two silent sides.
             r.master_silent = true;
             r.capture_rms_dbfs.reset();
         },
         {"enc.master.silent/L"},
         "L: both the master and the capture are silent on this channel; no residual ratio can be formed."},
        {"lag unreliable",
         [](ChannelMetrics& r) {
             r.lag_unreliable = true;
             r.fine_corr = 0.4;
         },
         {"enc.align.lag_unreliable/L"},
         "No trustworthy sample-level lag for L (fine correlation 0.400); the global lag was used and this channel is "
         "excluded from the spread."},
        {"map unverified", [](ChannelMetrics& r) { r.map_unverified = true; }, {"enc.map.unverified/L"},
         "The channel-identification evidence does not cover L; its position in the capture is assumed from the "
         "device layout."},
    };
    for (const auto& c : cases) {
        ChannelMetrics row = quiet_row(0);
        c.edit(row);
        auto f = evaluate_findings(t, plain_alignment(), {row});
        // The three whole-capture findings always lead with these inputs. The size is asserted
        // first because erasing past the end would be undefined behaviour.
        ASSERT_GE(f.size(), 3u);
        f.erase(f.begin(), f.begin() + 3);
        EXPECT_EQ(codes(f), c.channel_codes) << c.name;
        if (!f.empty()) {
            EXPECT_EQ(f[0].message, c.message) << c.name;
            // Alignment and channel-map findings are informational, and the other codes in this
            // table are notices.
            EXPECT_EQ(f[0].level, f[0].code.starts_with("enc.align") || f[0].code.starts_with("enc.map")
                                      ? AdvisoryLevel::Info
                                      : AdvisoryLevel::Notice);
        }
    }
}

// Trips every channel test on L at once and one on R. Findings are grouped by channel, not by
// code, so the low correlation on R comes after everything about L. Silence of the master does not
// suppress the residual findings when residual values are present. The true peak delta of -3 also
// shows that this limit works on magnitude.
TEST(Findings, ChannelFindingsComeInTestOrderAndChannelOrder) {
    ChannelMetrics bad = quiet_row(0);
    bad.lag_unreliable = true;
    bad.map_unverified = true;
    bad.master_silent = true;
    bad.residual_db = -3.0;
    bad.residual_bands_db = {-1.0, -2.0, -3.0, -4.0};
    bad.correlation = 0.1;
    bad.lufs_delta = 3.0;
    bad.true_peak_delta_db = -3.0;
    ChannelMetrics r = quiet_row(1);
    r.correlation = 0.5;
    auto f = evaluate_findings(load_thresholds(), plain_alignment(), {bad, r});
    f.erase(f.begin(), f.begin() + 3);
    EXPECT_EQ(codes(f), (std::vector<std::string>{"enc.align.lag_unreliable/L", "enc.map.unverified/L",
                                                  "enc.master.silent/L", "enc.residual.high/L", "enc.residual.band/L",
                                                  "enc.residual.band/L", "enc.residual.band/L", "enc.residual.band/L",
                                                  "enc.correlation.low/L", "enc.lufs.delta/L",
                                                  "enc.true_peak.delta/L", "enc.correlation.low/R"}));
    // Index 7 is the fourth band finding: lag, map, silence and overall residual take 0 to 3, and
    // the bands take 4 to 7.
    EXPECT_EQ(f[7].message, "L: >8k Hz residual -4.0 dB relative to the master in that band.");
}

TEST(CompareEncode, SampleRateMismatchBlocksBeforeAlignment) {
    const RenderedPcm master = make_master(48000, 4800);
    MappedCapture capture = capture_of(master);
    // Nothing but the declared rate differs, so the block cannot come from the audio content. The
    // expected block gives the master rate first, then the capture rate.
    capture.sample_rate = 44100;
    auto r = compare_encode(master, capture);
    ASSERT_TRUE(std::holds_alternative<EncodeBlock>(r));
    EXPECT_EQ(std::get<EncodeBlock>(r), (EncodeBlock{SampleRateMismatch{48000, 44100}}));
}

TEST(CompareEncode, IdenticalCaptureGivesAFullReport) {
    // Channel 9, Rtf, is made silent so that one report also covers a channel with nothing to
    // measure.
    const RenderedPcm master = make_master(48000, 48000 * 2, 3, {9});
    const MappedCapture capture = capture_of(master, 0, 1.0);
    auto r = compare_encode(master, capture);
    // The text after the assertion is evaluated only on failure, so std::get does not throw when a
    // report is held.
    ASSERT_TRUE(std::holds_alternative<EncodeReport>(r)) << fmt_encode_block(std::get<EncodeBlock>(r));
    const EncodeReport& report = std::get<EncodeReport>(r);
    EXPECT_FALSE(report.blocked());
    EXPECT_EQ(report.schema, "tavik-encode/1");
    EXPECT_EQ(report.thresholds_version, "1");
    EXPECT_FALSE(report.thresholds_calibrated);
    EXPECT_EQ(report.unverified_channel_map,
              (std::vector<std::string>{"Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"}));
    ASSERT_EQ(report.channels.size(), 12u);
    EXPECT_EQ(report.lag_constancy_probe.status, "skipped");  // 2 s is too short to probe
    EXPECT_EQ(*report.lag_constancy_probe.reason,
              "capture is 2.0 s; the lag-constancy probe needs 54.0 s (2 s head + 5 x 10 s windows + 2 s tail), so "
              "continuity was NOT checked");
    // The silent Rtf gathers four findings. Its correlation must be an ordinary number below the
    // limit, because NaN would not trip. LFE is listed as having no reliable lag of its own even
    // in an identical capture.
    EXPECT_EQ(codes(report.advisories),
              (std::vector<std::string>{"enc.thresholds.uncalibrated", "enc.align.gain", "enc.align.lag",
                                        "enc.align.lag_unreliable/LFE", "enc.map.unverified/Lrs",
                                        "enc.map.unverified/Rrs", "enc.map.unverified/Ltf",
                                        "enc.align.lag_unreliable/Rtf", "enc.map.unverified/Rtf",
                                        "enc.master.silent/Rtf", "enc.correlation.low/Rtf",
                                        "enc.map.unverified/Ltr", "enc.map.unverified/Rtr"}));
    // Gain is reported even when it is zero; it has no limit to pass.
    EXPECT_EQ(report.advisories[1].message,
              "Capture level is +0.00 dB relative to the master; the comparison below is compensated by that amount. "
              "Dialnorm is reported, never applied.");
    EXPECT_EQ(report.advisories[9].message,
              "Rtf: both the master and the capture are silent on this channel; no residual ratio can be formed.");
}

TEST(CompareEncode, LagChangeFoundByTheProbeEndsTheComparison) {
    // A minute at a low rate keeps the test small; the capture loses 4 frames at 47 s.
    const RenderedPcm master = make_master(2000, 2000 * 60, 8);
    MappedCapture capture = capture_of(master, 50, 1.0, 20);
    // Samples are interleaved, so the frame number is multiplied by 12: frame 47 * 2000 + 50 =
    // 94050 starts at sample 1128600. Cutting whole frames keeps the later samples on their own
    // channels; any other amount would shift them.
    const auto at = static_cast<std::ptrdiff_t>((47 * 2000 + 50) * 12);
    capture.samples.erase(capture.samples.begin() + at, capture.samples.begin() + at + 4 * 12);
    // Erasing samples does not update the frame count, so it is computed again.
    capture.frames = capture.samples.size() / 12;
    auto r = compare_encode(master, capture);
    ASSERT_TRUE(std::holds_alternative<EncodeBlock>(r));
    // Losing 4 frames moves the lag from 50 to 50 - 4 = 46. The cut at 47 s lies before the
    // reported 48.0 s, which is where a 10 s window starts if it ends 2 s before the end of the
    // minute.
    EXPECT_EQ(std::get<EncodeBlock>(r), (EncodeBlock{CaptureDropout{0, 48.0, 46, 50}}));
}

TEST(CompareEncode, UnrelatedMaterialIsNotAligned) {
    const RenderedPcm master = make_master(48000, 48000 * 2, 3);
    // A different programme: its own noise and its own swells.
    const MappedCapture capture = capture_of(make_master(48000, 48000 * 2, 4, {}, 2.3));
    auto r = compare_encode(master, capture);
    ASSERT_TRUE(std::holds_alternative<EncodeBlock>(r));
    const auto& block = std::get<EncodeBlock>(r);
    ASSERT_TRUE(std::holds_alternative<NoAlignment>(block));
    // The exact figure depends on the generated noise, so just an upper bound is checked.
    EXPECT_LT(std::get<NoAlignment>(block).coarse_correlation, 0.5);
}


// The whole road after the capture tool: a master file rendered to the 7.1.4 bus, the
// tool's two files read back and mapped, compared, and written as JSON and HTML.
TEST(CompareEncode, RenderedMasterAgainstCaptureFiles) {
    tavik::test::TempDir dir;
    const RenderedPcm material = make_master(48000, 48000 * 2, 21);
    tavik::test::write_float_wav(dir / "master.wav", 48000, 12, material.samples);
    auto info = open_wav(dir / "master.wav");
    ASSERT_TRUE(info) << info.error().full();
    RenderPlan plan;
    plan.source_channels = 12;
    plan.static_matrix.assign(12 * 12, 0.0f);
    // Ones on the diagonal, at 0, 13, 26 and so on to 143, send each source channel to the bus
    // channel of the same number at unit gain.
    for (std::size_t k = 0; k < 12; ++k) plan.static_matrix[k * 12 + k] = 1.0f;
    plan.keyframe_times = {0.0};
    auto master = render_to_pcm(test::read_handle(dir / "master.wav"), *info, plan);
    ASSERT_TRUE(master) << master.error().full();

    // The capture is made from the rendered master, not the source material, so the lag and gain
    // put in here are exactly what the comparison should recover.
    const MappedCapture made = capture_of(*master, 1536, 0.8, 480);
    std::string bytes(made.samples.size() * 4, '\0');
    std::memcpy(bytes.data(), made.samples.data(), bytes.size());
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before load_capture opens the file.
    std::ofstream(dir / "take.f32", std::ios::binary) << bytes;
    // The stated frame count of 1 disagrees with the samples on purpose of the case: loading still
    // succeeds and the full take is compared. The unknown key x is accepted too.
    std::ofstream(dir / "take.json") << R"({"channels":12,"sample_rate":48000,"frames":1,"dropouts":[],"device_name":"Out","x":1})";

    auto loaded = load_capture(dir / "take.f32");
    ASSERT_TRUE(loaded) << loaded.error().full();
    // The loaded capture is moved into the mapping and must not be read from after this.
    auto mapped = map_capture_channels(std::move(*loaded));
    ASSERT_TRUE(std::holds_alternative<MappedCapture>(mapped));
    auto compared = compare_encode(*master, std::get<MappedCapture>(mapped));
    ASSERT_TRUE(std::holds_alternative<EncodeReport>(compared));
    const EncodeReport& report = std::get<EncodeReport>(compared);
    EXPECT_EQ(report.alignment.lag_samples, 1536);
    // A factor of 0.8 is 20 * log10(0.8) = -1.938 dB.
    EXPECT_NEAR(report.alignment.gain_db, -1.938, 1e-3);
    ASSERT_TRUE(report.channels[0].residual_db);
    EXPECT_LT(*report.channels[0].residual_db, -100.0);  // float rounding of the 0.8 scaling only

    json::Writer w;
    json::write_json_value(w, serialize_encode_report(report));
    const std::string text = w.take();
    // Keys are written in alphabetical order, which is why advisories opens the text and
    // unverified_channel_map closes it. An absent channel appears as null and an empty block list
    // as [], so readers find the keys either way.
    EXPECT_TRUE(text.starts_with("{\"advisories\":[{\"channel\":null,\"code\":\"enc.thresholds.uncalibrated\""))
        << text.substr(0, 200);
    EXPECT_NE(text.find("\"blocks\":[],\"channels\":[{\"capture_lufs\":"), std::string::npos);
    // The fourth flag belongs to LFE, which takes the global lag.
    EXPECT_NE(text.find("\"lag_samples\":1536,\"lag_unreliable\":[false,false,false,true,"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"unverified_channel_map\":[\"Lrs\",\"Rrs\",\"Ltf\",\"Rtf\",\"Ltr\",\"Rtr\"]}"));

    const std::string html = encode_html_section(report);
    // 1536 samples at 48 kHz is 32 ms.
    EXPECT_NE(html.find("Decode lag <strong>1536 samples</strong> (32.00 ms), capture level <strong>-1.94 dB</strong>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><td>LFE</td><td>1536 (global)</td>"), std::string::npos);
    // Rtr is in the unverified channel map and its label has a star; LFE is not in it and has
    // none.
    EXPECT_NE(html.find("<tr><td>Rtr *</td><td>1536</td>"), std::string::npos);
}

}  // namespace
}  // namespace tavik::encode
