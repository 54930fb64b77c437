/*
 * Checks the JSON record that serialize_file_analysis writes for a FileAnalysis: its keys, their
 * order, and how absent or non-finite values come out. full() builds a record with every top-level
 * part set, taking its loudness from loudness(), and the minimal test starts from a default record
 * with only a path. Both texts are compared with golden files, then parsed again so that keys can
 * be counted and ordered. The last test runs each up-mix outcome through the same serializer.
 */
#include "qc/analysis.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/golden.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Keys of a JSON object in the order written (nlohmann's ordered_json keeps it).
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Used twice by full(): as the file's own loudness and, boxed, as the renderer's internal
// measurement. The overall true peak of -1.04 is the highest of the six rendered channels, not of
// the three source channels, whose highest is -1.5.
LoudnessResult loudness() {
    LoudnessResult l;
    l.integrated_lufs = -18.25;
    l.loudness_range_lu = 6.5;
    l.true_peak_dbtp = -1.04;
    l.sample_peak_dbfs = std::nullopt;
    l.true_peak_per_channel_dbtp = {-1.5, -std::numeric_limits<double>::infinity(), -3.0};
    l.excluded_channels = {3};
    l.basis = LoudnessBasis::Render51Bed;
    l.rendered_true_peak_per_channel_dbtp = {-1.04, -2.0, -3.25, -60.0, -7.0, -8.0};
    return l;
}

FileAnalysis full() {
    FileAnalysis a;
    FileProbe& p = a.probe;
    p.path = "/m/Full \"mix\".wav";
    p.format = "PCM WAV 24-bit";
    p.container = ContainerKind::Wav;
    p.channels = 3;
    p.sample_rate = 48000;
    p.bits_per_sample = 24;
    p.duration_secs = 12.5;
    p.file_bytes = 5'400'044;
    p.has_chna = p.has_axml = p.has_dbmd = true;
    p.beds = {{1, "M+030"}, {2, "LFE"}};
    // The NaN in y must reach the JSON as null, since JSON has no NaN.
    p.objects = {{3, "Vox", {0.1f, std::nanf(""), 1.0f}, 0.7f}};
    p.is_dynamic = false;
    p.anomalies = {{ObjectSubject{3, "Vox"}, AnomalyKind::NonFinitePosition, "y is NaN"}};
    p.dbmd = DbmdReport{};
    p.dbmd->note = "ok";
    p.motion = {{3, 0.0f, 0.25f, 0.0f, 0.1}};
    // Two times, one object and three coordinates give six values. Here y goes from 0.0 to 0.25,
    // in line with the 0.25 in the motion row above.
    p.trajectory = ObjectTrajectory{{0.0f, 0.5f}, {3}, {0.1f, 0.0f, 1.0f, 0.1f, 0.25f, 1.0f}};
    p.programme_start = "00:00:00:00";
    p.binaural_modes = BinauralModeCounts{1, 2, 3, 4};
    p.binaural_source = BinauralSource::Axml;
    p.iamf = IamfProbe{};
    // One value per channel in each list, so three to match p.channels. The minus infinity covers
    // a non-finite level.
    a.channel_stats = ChannelLevels{{-20.0, -std::numeric_limits<double>::infinity(), -30.5}, {-3.0, -100.0, -9.0}};
    a.loudness = loudness();
    a.loudness->basis_error = "bed fold";
    RendererReference ref;
    ref.report_path = "/m/report.txt";
    ref.renderer_version = "5.5";
    // Boxed because a LoudnessResult holds a RendererReference, which holds a LoudnessResult
    // again; a type cannot contain itself by value.
    ref.internal_measurement = Box<LoudnessResult>(loudness());
    a.loudness->renderer_reference = ref;
    a.authenticity = AuthenticityResult{72, AuthenticityVerdict::LikelyDiscrete, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 2.5f,
                                        0.75f};
    a.lfe = LfeBandStats{1, -30.0, -40.5, -12.0, std::nullopt, std::nullopt};
    a.sync = SyncResult{-15.0, 0.93, 20.0, "/m/ref.wav"};
    a.report = SpecReport{"umg-atmos", "UMG", {make_check_item("Sample rate", CheckStatus::Pass, "48000 Hz", "48000 Hz")}};
    return a;
}

TEST(FileAnalysisJson, FullRecordMatchesGoldenWithEveryKey) {
    const std::string text = json::to_json(full(), serialize_file_analysis);
    test::expect_golden(test::golden_path(__FILE__, "file_analysis_full.json"), text);
    // ordered_json is needed here: nlohmann's plain json sorts its keys, which would hide a change
    // in the written order.
    const auto j = nlohmann::ordered_json::parse(text);
    // No authenticity_error among these eight, as the outcome is a measured result.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"probe", "channel_stats", "loudness", "authenticity",
                                                    "authenticity_status", "lfe", "sync", "report"}));
    EXPECT_EQ(j["probe"].size(), 23u);
    EXPECT_EQ(keys_of(j["probe"]).back(), "iamf");
    EXPECT_EQ(j["loudness"].size(), 10u);
    EXPECT_EQ(keys_of(j["loudness"]).back(), "renderer_reference");
    // Two fewer than the outer loudness, because basis_error and renderer_reference are unset in
    // the inner one and their keys are left out.
    EXPECT_EQ(j["loudness"]["renderer_reference"]["internal_measurement"].size(), 8u);
    EXPECT_EQ(j["authenticity"].size(), 9u);
    EXPECT_EQ(j["authenticity_status"], "measured");
    EXPECT_EQ(j["sync"].size(), 4u);
    // Single-precision fields keep their own shortest digits.
    EXPECT_NE(text.find("\"gain\":0.7}"), std::string::npos);
    // Widened to double, 0.1f would print as 0.10000000149011612 and this search would fail.
    EXPECT_NE(text.find("\"height_coherence\":0.1,"), std::string::npos);
    EXPECT_NE(text.find("\"position\":[0.1,null,1.0]"), std::string::npos);
}

TEST(FileAnalysisJson, MinimalRecordLeavesOutTheErrorAndWritesNulls) {
    FileAnalysis a;
    a.probe.path = "x.wav";
    const std::string text = json::to_json(a, serialize_file_analysis);
    test::expect_golden(test::golden_path(__FILE__, "file_analysis_minimal.json"), text);
    const auto j = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(j.size(), 8u);
    // One fewer than in the full record: an unset iamf loses its key instead of being written as
    // null.
    EXPECT_EQ(j["probe"].size(), 22u);
    EXPECT_EQ(keys_of(j["probe"]).back(), "binaural_source");
    EXPECT_NE(text.find("\"authenticity_status\":\"not_requested\",\"lfe\":null,\"sync\":null,\"report\":null}"),
              std::string::npos);
    // As j is const, a lookup cannot insert a null for a missing key and so pass by accident.
    for (const char* k : {"channel_stats", "loudness", "authenticity", "lfe", "sync", "report"})
        EXPECT_TRUE(j[k].is_null()) << k;
}

// Each up-mix outcome as the record writes it: the result only when measured, the error
// key (right after the status) only when the test failed.
TEST(FileAnalysisJson, AuthenticityOutcomes) {
    const AuthenticityResult measured{41, AuthenticityVerdict::Inconclusive, 0.125f, 0, 0, 0, 0, 0, std::nullopt};
    struct Case {
        AuthenticityOutcome outcome;
        const char* word;
        bool has_result;
        std::optional<std::string> error;
    };
    const Case cases[] = {
            {AuthenticityNotRequested{}, "not_requested", false, std::nullopt},
            {AuthenticityFailed{"height pairs"}, "failed", false, "height pairs"},
            {AuthenticityFailed{""}, "failed", false, ""},
            {AuthenticityNotMeasured{}, "not_measured", false, std::nullopt},
            {measured, "measured", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(authenticity_status_word(c.outcome), c.word);
        FileAnalysis a;
        a.authenticity = c.outcome;
        const auto j = nlohmann::ordered_json::parse(json::to_json(a, serialize_file_analysis));
        const auto keys = keys_of(j);
        EXPECT_EQ(keys.at(4), "authenticity_status");
        EXPECT_EQ(j["authenticity_status"], c.word);
        EXPECT_EQ(!j["authenticity"].is_null(), c.has_result);
        // Index 5 follows the status directly; without an error, lfe stands there.
        EXPECT_EQ(keys.at(5) == "authenticity_error", c.error.has_value());
        // Guards both sides: neither an empty optional nor a key missing from a const object may
        // be read.
        if (c.error) {
            EXPECT_EQ(j["authenticity_error"], *c.error);
        }
    }
}

}  // namespace
}  // namespace tavik
