// The folder batch with the real per-file analysis, and the QC report of what it found.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "measure/master_pass.hpp"
#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "qc/check_names.hpp"
#include "report/qc_report.hpp"
#include "report/report_frame.hpp"
#include "support/adm_builder.hpp"
#include "support/example_master.hpp"
#include "support/samples.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::spec;
using test::Warnings;

std::string row_actual(const FileAnalysis& a, std::string_view name) {
    if (a.report)
        for (const auto& i : a.report->items)
            if (i.name == name) return i.actual;
    return "(no row)";
}

std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A short 96 kHz 5.1 master with one object; tones on the bed.
void write_master(const std::filesystem::path& path) {
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    adm.objects.push_back({"Lead", {test::cartesian_block(0.0, 0.5, {0.0f, 1.0f, 0.0f})}});
    adm.sample_rate = 96000;
    constexpr std::size_t frames = 48000;
    std::vector<std::vector<float>> channels(7, test::silence(frames));
    for (std::size_t c : {0u, 1u, 2u}) channels[c] = test::sine(330.0 * double(c + 1), -24, 96000, frames);
    test::WavSpec base;
    base.sample_rate = 96000;
    test::write_adm_wav(path, adm, test::interleave(channels), base);
}

std::vector<BatchEntry> entries_of(std::vector<BatchFileResult> results) {
    std::vector<BatchEntry> out;
    for (auto& r : results) out.push_back(make_batch_entry(std::move(r)));
    return out;
}

TEST(AnalysisBatch, GeneratedFolderInPathOrderWithAtmosStateAndErrors) {
    test::TempDir dir;
    write_master(dir / "b_mix.wav");
    write_master(dir / "A_mix.wav");
    test::write_pcm_wav(dir / "stereo.wav", 48000, 2, test::sine(1000.0, -20, 48000, 4800));
    std::ofstream(dir / "broken.wav") << "not a wave file at all";
    std::ofstream(dir / "notes.txt") << "x";

    Warnings w;
    auto results = analyze_folder(dir.path(), &spec("umg-atmos"), test::kMeasured, w.sink());
    ASSERT_TRUE(results) << results.error().full();
    std::vector<BatchEntry> entries = entries_of(std::move(*results));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "A_mix.wav");
    EXPECT_EQ(entries[1].name, "b_mix.wav");
    EXPECT_EQ(entries[2].name, "broken.wav");
    EXPECT_EQ(entries[3].name, "stereo.wav");
    for (std::size_t i : {0u, 1u, 3u}) {
        ASSERT_TRUE(entries[i].analysis) << entries[i].name;
        EXPECT_FALSE(entries[i].error);
        EXPECT_EQ(entries[i].analysis->authenticity, AuthenticityOutcome(AuthenticityNotRequested{}));
        EXPECT_TRUE(entries[i].analysis->loudness);
    }
    EXPECT_FALSE(entries[2].analysis);
    ASSERT_TRUE(entries[2].error);
    // With its causes: the step alone does not say what is wrong with the file.
    EXPECT_EQ(*entries[2].error, "parse WAV container: not a RIFF/RF64 file (magic = [110, 111, 116, 32])");
    // The 96 kHz masters have no .atmos beside them; the 48 kHz file is not asked for one.
    EXPECT_EQ(row_actual(*entries[0].analysis, rows::kDamfPackage), ".atmos package missing");
    EXPECT_EQ(row_actual(*entries[1].analysis, rows::kDamfPackage), ".atmos package missing");

    json::Writer jw;
    {
        auto a = jw.array();
        for (const auto& e : entries) serialize_batch_entry(a.next(), e);
    }
    const auto doc = nlohmann::ordered_json::parse(jw.take());
    ASSERT_EQ(doc.size(), 4u);
    for (const auto& e : doc) {
        EXPECT_EQ(test::keys_of(e.dump()), (std::vector<std::string>{"name", "path", "analysis", "error", "standing"}));
        EXPECT_NE(e["analysis"].is_null(), e["error"].is_null());
    }
    EXPECT_EQ(doc[2]["error"], *entries[2].error);

    // One `.atmos` entry, of any stem, completes the package for every master.
    std::filesystem::create_directory(dir / "Album.ATMOS");
    results = analyze_folder(dir.path(), &spec("umg-atmos"), test::kMeasured, w.sink());
    ASSERT_TRUE(results);
    entries = entries_of(std::move(*results));
    EXPECT_EQ(row_actual(*entries[0].analysis, rows::kDamfPackage), ".atmos package present");
    EXPECT_EQ(row_actual(*entries[1].analysis, rows::kDamfPackage), ".atmos package present");

    // The folder report shows every analysed file, by name, in batch order.
    std::vector<QcReportEntry> report;
    for (const auto& e : entries)
        if (e.analysis) report.push_back({e.name, std::make_shared<const FileAnalysis>(*e.analysis)});
    const std::string html = build_qc_report_html(report, "2026-01-01 00:00:00 UTC");
    EXPECT_EQ(count(html, "<section class=\"file\">"), 3u);
    EXPECT_EQ(count(html, "</section>"), 3u);
    EXPECT_LT(html.find("<h2><span class=\"badge"), html.find("A_mix.wav</h2>"));
    EXPECT_LT(html.find("A_mix.wav</h2>"), html.find("b_mix.wav</h2>"));
    EXPECT_LT(html.find("b_mix.wav</h2>"), html.find("stereo.wav</h2>"));
    EXPECT_EQ(count(html, "<p class=\"notmaster\">"), 1u);
    EXPECT_EQ(count(html, "<td>.atmos package present</td>"), 2u);
}

// The batch spread over the cores answers and warns as analysing each file in turn does.
TEST(AnalysisBatch, OverTheCoresAsOneFileAfterAnother) {
    test::TempDir dir;
    for (const char* name : {"a.wav", "c.wav", "e.wav"}) write_master(dir / name);
    // Masters with two LFE channels in the bed: each warns as it is measured.
    for (const char* name : {"b.wav", "d.wav", "f.wav"}) {
        test::AdmSpec adm;
        adm.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
        adm.bed.push_back(adm.bed[3]);
        test::write_adm_wav(dir / name, adm, test::repeat_channels(test::sine(440.0, -20, 48000, 4800), 7));
    }
    // Larger than a small master: analysed after the small ones, two at a time. Bytes
    // behind the end the RIFF header declares are no chunk, so the two warning masters
    // padded past the size are still measured (and warn) as before.
    std::ofstream(dir / "0-large.wav") << "not a wave file at all";
    for (const char* name : {"0-large.wav", "d.wav", "f.wav"})
        std::filesystem::resize_file(dir / name, kSmallPassBytes + 1);

    Warnings w;
    AnalysisRequest eight_cores = test::kMeasured;
    eight_cores.budget = WorkBudget{8};
    auto results = analyze_folder(dir.path(), &spec("umg-atmos"), eight_cores, w.sink());
    ASSERT_TRUE(results) << results.error().full();
    ASSERT_EQ(results->size(), 7u);
    test::Lines one_by_one;
    for (const auto& r : *results) {
        Warnings own;
        auto alone = analyze_file(r.path, &spec("umg-atmos"), test::kMeasured, atmos_sibling_state(r.path.string()),
                                  own.sink());
        ASSERT_EQ(r.outcome.has_value(), alone.has_value()) << r.path;
        if (alone) EXPECT_EQ(test::json_of(*r.outcome), test::json_of(*alone)) << r.path;
        else EXPECT_EQ(r.outcome.error().full(), alone.error().full());
        // In a batch each warning names its file, as several are analysed at once.
        for (const auto& line : own.lines) one_by_one.push_back(file_warning(r.path.filename().string(), line));
    }
    EXPECT_EQ(results->front().path.filename(), "0-large.wav");
    EXPECT_FALSE(one_by_one.empty());
    EXPECT_EQ(w.lines, one_by_one);
    const std::string named =
            "warning: b.wav: 2 LFE channels in bed - skipping LFE band-limit (routing row will flag the count)";
    EXPECT_EQ(std::count(w.lines.begin(), w.lines.end(), named), 1) << named;
}

// A folder's files share its budget out: the small ones side by side on one core each, the
// large ones two at a time on half of it each, so that the files' own threads do not add
// up to more than the batch was given.
TEST(AnalysisBatch, EachFileGetsItsShareOfTheBudget) {
    test::TempDir dir;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) std::ofstream(dir / name) << "small";
    for (const char* name : {"x.wav", "y.wav"}) {
        std::ofstream(dir / name) << "large";
        std::filesystem::resize_file(dir / name, kSmallPassBytes + 1);
    }
    for (const unsigned cores : {8u, 3u, 1u}) {
        std::mutex lock;
        std::map<std::string, unsigned> given;
        AnalysisRequest request = test::kMeasured;
        request.budget = WorkBudget{cores};
        const auto results = analyze_folder(
                dir.path(), nullptr, request,
                [&](const std::filesystem::path& path, const DeliverySpec*, AnalysisRequest what, AtmosSiblingState,
                    const WarningSink&) -> Result<FileAnalysis> {
                    std::lock_guard hold(lock);
                    given[path.filename().string()] = what.budget.cores;
                    return FileAnalysis{};
                },
                [](std::string_view) {});
        ASSERT_TRUE(results) << results.error().full();
        const unsigned large = cores >= 2 ? cores / 2 : 1;
        EXPECT_EQ(given, (std::map<std::string, unsigned>{{"a.wav", 1}, {"b.wav", 1}, {"c.wav", 1},
                                                          {"x.wav", large}, {"y.wav", large}}))
                << cores << " cores";
    }
}

// A target change re-checks the analysis in hand exactly as a new analysis would check it.
TEST(AnalysisBatch, RecheckAgainstEveryTargetAsAFreshAnalysis) {
    test::TempDir dir;
    const auto path = dir / "Song.wav";
    test::write_example_master(path, {.seconds = 1.0});
    auto measured = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No);
    ASSERT_TRUE(measured) << measured.error().full();
    std::vector<const DeliverySpec*> targets{nullptr};
    for (const DeliverySpec& s : delivery_specs()) targets.push_back(&s);
    for (const DeliverySpec* target : targets) {
        SCOPED_TRACE(target ? target->id : "no target");
        for (const auto sibling : {AtmosSiblingState::No, AtmosSiblingState::Yes}) {
            const auto again = recheck_analysis(*measured, path, target, sibling);
            const auto fresh = analyze_file(path, target, test::kMeasured, sibling);
            ASSERT_TRUE(again);
            ASSERT_TRUE(fresh) << fresh.error().full();
            EXPECT_EQ(test::json_of(*again), test::json_of(*fresh));
        }
    }
    // The strip advice of a target whose size cap this master reaches reads its samples:
    // recheck_file reads the object tracks' peaks for it, and checks as a new analysis would.
    DeliverySpec capped = spec("umg-atmos");
    capped.max_file_bytes = 1000;
    EXPECT_FALSE(recheck_analysis(*measured, path, &capped, AtmosSiblingState::No));
    const auto advised = recheck_file(*measured, path, &capped, AtmosSiblingState::No);
    const auto fresh = analyze_file(path, &capped, test::kMeasured, AtmosSiblingState::No);
    ASSERT_TRUE(advised) << advised.error().full();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(test::json_of(*advised), test::json_of(*fresh));
    EXPECT_NE(test::json_of(*advised).find("silent object"), std::string::npos);
    // Stopped during that read, it says so.
    const auto stopped = recheck_file(*measured, path, &capped, AtmosSiblingState::No, {.cancelled = [] { return true; }});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), check_cancelled());
}

TEST(AnalysisBatch, RealMastersReportOneSectionEach) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    Warnings w;
    auto results = analyze_folder(test::samples_dir() / "adm-bwf", &spec("umg-atmos"), test::kMeasured, w.sink());
    ASSERT_TRUE(results) << results.error().full();
    ASSERT_FALSE(results->empty());
    std::vector<QcReportEntry> report;
    for (auto& r : *results) {
        ASSERT_TRUE(r.outcome) << r.path << ": " << r.outcome.error().full();
        report.push_back({r.path.string(), std::make_shared<const FileAnalysis>(std::move(*r.outcome))});
    }
    const std::string html = build_qc_report_html(report, report_generated_at());
    EXPECT_EQ(count(html, "<section class=\"file\">"), report.size());
    EXPECT_EQ(count(html, "</section>"), report.size());
    // Every master was checked, so every section has its badge, rows and summary.
    EXPECT_EQ(count(html, "<span class=\"badge "), report.size());
    EXPECT_EQ(count(html, "<p class=\"summary\">"), report.size());
    for (const auto& e : report)
        EXPECT_NE(html.find(std::string(path_file_name(e.label)) + "</h2>"), std::string::npos) << e.label;
    EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace tavik
