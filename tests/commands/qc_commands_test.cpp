#include "commands/qc_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/command_fixtures.hpp"
#include "commands/dispatch.hpp"
#include "commands/report_file.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "pipeline/analysis.hpp"
#include "qc/spec.hpp"
#include "readers/wav.hpp"
#include "report/qc_report.hpp"
#include "report/report_frame.hpp"
#include "support/adm_builder.hpp"
#include "support/example_master.hpp"
#include "support/open_counter.hpp"
#include "support/read_faults.hpp"
#include "support/renderer_report.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const test::ExampleMasterSpec kShort{.seconds = 2.0};

std::string analysis_json(const FileAnalysis& a) { return json::to_json(a, serialize_file_analysis); }

struct Fixture {
    test::TempDir dir;
    Dispatcher d{CommandContext{.temp_dir = dir.path()}};
    AnalysisCache& cache() { return d.context().state->cache; }
};

TEST(CheckFile, AnswersTheAnalysisAndCachesItUnderThePathText) {
    Fixture f;
    const std::string path = (f.dir / "Song.wav").string();
    test::write_example_master(path, kShort);

    auto a = f.d.call("check_file", Json{{"path", path}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(a) << a.error();
    const auto expected = check_file_task({.path = path, .spec = "umg-atmos"});
    ASSERT_TRUE(expected);
    EXPECT_EQ(*a, analysis_json(*expected));
    const FileAnalysis& direct = *expected;
    EXPECT_EQ(authenticity_status_word(direct.authenticity), "measured");  // up-mix test on
    ASSERT_TRUE(direct.report);
    EXPECT_EQ(direct.sync, SyncOutcome(SyncNotRequested{}));

    auto cached = get_cached_analysis(f.cache(), path);
    ASSERT_TRUE(cached);
    EXPECT_EQ(analysis_json(*cached), *a);
    // Another spelling of the same file is another key.
    EXPECT_FALSE(get_cached_analysis(f.cache(), (f.dir.path() / "." / "Song.wav").string()));

    // Without a target: no rows, and the entry is replaced.
    auto bare = f.d.call("check_file", Json{{"path", path}, {"spec", nullptr}, {"stereoRef", nullptr}});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(Json::parse(*bare)["report"], Json());
    EXPECT_EQ(analysis_json(*get_cached_analysis(f.cache(), path)), *bare);
}

TEST(CheckFile, FailuresAnswerTheErrorAndKeepTheCachedEntry) {
    Fixture f;
    const std::string path = (f.dir / "Song.wav").string();
    test::write_example_master(path, kShort);
    ASSERT_TRUE(f.d.call("check_file", Json{{"path", path}}));
    const auto before = get_cached_analysis(f.cache(), path);

    // The target is looked up before any file is read.
    auto spec = f.d.call("check_file", Json{{"path", (f.dir / "none.wav").string()}, {"spec", "Apple-Music"}});
    EXPECT_EQ(spec, CommandAnswer(std::unexpected(unknown_spec_text("Apple-Music"))));

    // A renderer report that is no report: the import's error, nothing cached.
    test::write_file(f.dir / "report.txt", test::bytes_of("not a loudness report\n"));
    auto rejected = f.d.call("check_file", Json{{"path", path}, {"rendererReport", (f.dir / "report.txt").string()}});
    ASSERT_FALSE(rejected);
    auto direct = check_file_task({.path = path, .renderer_report = (f.dir / "report.txt").string()});
    ASSERT_FALSE(direct);
    EXPECT_EQ(rejected.error(), direct.error());

    // A file that cannot be analysed: its message with every cause.
    test::write_file(f.dir / "broken.wav", test::bytes_of("RIFF"));
    auto broken = f.d.call("check_file", Json{{"path", (f.dir / "broken.wav").string()}});
    ASSERT_FALSE(broken);
    auto broken_direct =
            analyze_file(f.dir / "broken.wav", nullptr, {.measure = true, .authenticity = true}, AtmosSiblingState::No);
    ASSERT_FALSE(broken_direct);
    EXPECT_EQ(broken.error(), broken_direct.error().full());

    EXPECT_EQ(get_cached_analysis(f.cache(), path), before);
    EXPECT_FALSE(get_cached_analysis(f.cache(), (f.dir / "broken.wav").string()));
    EXPECT_EQ(cached_analysis_count(f.cache()), 1u);
}

// A check that imports a Renderer report reads the master, its time reference and its hash
// included, through the one open of the check.
TEST(CheckFile, WithARendererReportOpensTheMasterOnce) {
    Fixture f;
    test::ScopedTimeZone tz{"UTC0"};
    const fs::path path = f.dir / "Song.wav";
    const fs::path report = f.dir / "report.txt";
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::dolby);
    adm.programme_start = "00:00:00.00000";
    test::write_adm_wav(path, adm, 24000);
    constexpr std::int64_t kT0 = 1'700'000'000;
    test::RendererReportSpec r;
    r.master = path.string();
    r.analyzed_at = test::renderer_time_text(static_cast<std::time_t>(kT0 + 5));
    r.out = "00:00:00:15";  // half a second at 30 frames a second
    test::write_text(report, test::renderer_report_text(r));
    test::set_mtime(path, kT0);
    test::set_mtime(report, kT0 + 10);

    test::OpenCounter opens(path);
    ASSERT_TRUE(opens.watching());
    const auto a = f.d.call("check_file", Json{{"path", path.string()}, {"spec", "umg-atmos"},
                                               {"rendererReport", report.string()}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(Json::parse(*a)["loudness"]["basis"], "dolby-renderer-report");
    EXPECT_EQ(opens.opens(), 1);
}

// In a process that checks several files at once (--stdio, the window: no warning sink of
// the front end's own) each warning of a check or an export names its file; a front end with
// a sink of its own (the one-shot command line) gets the lines as they are.
TEST(CheckFile, WarningsNameTheirFileWhereSeveralFilesAreChecked) {
    Fixture f;
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    auto second_lfe = adm.bed[3];
    second_lfe.label = "lfe";
    adm.bed.push_back(second_lfe);
    const fs::path path = f.dir / "Two LFE.wav";
    test::write_adm_wav(path, adm, test::only_channel(test::sine(1000.0, -20, 48000, 4800), adm.bed.size(), 0));
    const std::string what = "2 LFE channels in bed - skipping LFE band-limit (routing row will flag the count)";

    for (const char* command : {"check_file", "export_report"}) {
        SCOPED_TRACE(command);
        Dispatcher fresh{CommandContext{.temp_dir = f.dir.path()}};  // nothing cached: the file is measured
        testing::internal::CaptureStderr();
        auto a = fresh.call(command, Json{{"path", path.string()}});
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(err, "warning: Two LFE.wav: " + what + "\n");
    }

    std::vector<std::string> lines;
    Dispatcher own{CommandContext{.warnings = [&lines](std::string_view line) { lines.emplace_back(line); },
                                  .temp_dir = f.dir.path()}};
    ASSERT_TRUE(own.call("check_file", Json{{"path", path.string()}}));
    EXPECT_EQ(lines, std::vector<std::string>{"warning: " + what});
}

TEST(CheckFile, AStereoReferenceAddsTheAlignment) {
    Fixture f;
    const std::string path = (f.dir / "Song.wav").string();
    test::write_example_master(path, kShort);
    auto tone = test::sine(440.0, -20.0, 48000, 96000);
    test::write_pcm_wav(f.dir / "ref.wav", 48000, 2, test::repeat_channels(tone, 2));
    auto a = f.d.call("check_file", Json{{"path", path}, {"spec", "umg-atmos"}, {"stereoRef", (f.dir / "ref.wav").string()}});
    ASSERT_TRUE(a) << a.error();
    auto direct = check_file_task({.path = path, .spec = "umg-atmos", .stereo_ref = (f.dir / "ref.wav").string()});
    ASSERT_TRUE(direct);
    EXPECT_EQ(*a, analysis_json(*direct));
}

TEST(BatchDir, AnswersOneEntryPerFileAndCachesTheSuccesses) {
    Fixture f;
    const fs::path folder = f.dir / "Deliveries";
    fs::create_directory(folder);
    test::write_example_master(folder / "A.wav", kShort);
    test::write_file(folder / "B.wav", test::bytes_of("RIFF...."));  // damaged
    test::write_file(folder / "notes.txt", test::bytes_of("x"));
    // An MP4 that holds no IAMF stream (coded Atmos, say): read, and not analysed here.
    test::write_file(folder / "C.mp4", test::bytes_of(std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom\0\0\0\x08" "free", 32)));
    const std::string a_path = (folder / "A.wav").string();

    // A check of the same path text is replaced by the batch's analysis.
    ASSERT_TRUE(f.d.call("check_file", Json{{"path", a_path}}));
    EXPECT_EQ(authenticity_status_word(get_cached_analysis(f.cache(), a_path)->authenticity), "measured");

    auto answer = f.d.call("batch_dir", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(answer) << answer.error();
    const Json entries = Json::parse(*answer);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1]["standing"], "unreadable");
    EXPECT_EQ(entries[2]["name"], "C.mp4");
    EXPECT_EQ(entries[2]["standing"], "not_analysed");
    EXPECT_EQ(entries[0]["name"], "A.wav");
    EXPECT_EQ(entries[0]["path"], a_path);
    EXPECT_EQ(entries[0]["error"], Json());
    EXPECT_EQ(entries[1]["name"], "B.wav");
    EXPECT_EQ(entries[1]["analysis"], Json());
    // The failing file's error with its causes: the step alone does not say what is wrong.
    auto b = analyze_file(folder / "B.wav", nullptr, {.measure = true}, AtmosSiblingState::No);
    ASSERT_FALSE(b);
    EXPECT_EQ(entries[1]["error"], b.error().full());
    EXPECT_EQ(entries[1]["error"], "parse WAV container: read RIFF header: failed to fill whole buffer");

    auto cached = get_cached_analysis(f.cache(), a_path);
    EXPECT_EQ(authenticity_status_word(cached->authenticity), "not_requested");
    EXPECT_NE(answer->find(analysis_json(*cached)), std::string::npos);
    EXPECT_FALSE(get_cached_analysis(f.cache(), (folder / "B.wav").string()));
}

// A target change or an export of a folder a batch measured reads none of its unchanged
// files again, and answers what a batch that measures them answers.
TEST(BatchDir, UnchangedFilesAreCheckedAgainFromTheCache) {
    Fixture f;
    const fs::path folder = f.dir / "Deliveries";
    fs::create_directory(folder);
    test::write_example_master(folder / "A.wav", kShort);
    test::write_example_master(folder / "B.wav", {.seconds = 1.0, .level_dbfs = -20.0});
    test::write_file(folder / "C.wav", test::bytes_of("RIFF...."));  // fails every time
    const auto batch = [&](Dispatcher& d, const char* spec) {
        auto answer = d.call("batch_dir", Json{{"dir", folder.string()}, {"spec", spec}});
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or("");
    };
    // What a dispatcher with nothing in hand answers.
    const auto fresh = [&](const char* spec) {
        Dispatcher d{CommandContext{.temp_dir = f.dir.path()}};
        return batch(d, spec);
    };
    const std::array<const char*, 3> specs = {"apple-music", "sony-music", "umg-atmos"};
    std::vector<std::string> expected;
    for (const char* spec : specs) expected.push_back(fresh(spec));
    // The files opened since the counter began (the folder itself is listed, not opened), in
    // name order: small files are checked side by side, so they open in any order.
    const auto files_opened = [](test::OpenCounter& c) {
        auto names = c.opened_names();
        std::erase(names, "");
        std::ranges::sort(names);
        return names;
    };
    ASSERT_EQ(batch(f.d, "umg-atmos"), expected[2]);

    test::OpenCounter opens(folder);
    ASSERT_TRUE(opens.watching());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(specs[i]);
        EXPECT_EQ(batch(f.d, specs[i]), expected[i]);
    }
    auto exported = f.d.call("export_batch_report", Json{{"dir", folder.string()}, {"spec", "apple-music"}});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(files_opened(opens), std::vector<std::string>{"C.wav"});

    // A file touched since its analysis is measured again; so is one a file check replaced.
    fs::last_write_time(folder / "B.wav", fs::last_write_time(folder / "B.wav") + std::chrono::seconds(1));
    ASSERT_TRUE(f.d.call("check_file", Json{{"path", (folder / "A.wav").string()}}));
    test::OpenCounter again(folder);
    EXPECT_EQ(batch(f.d, "apple-music"), expected[0]);
    EXPECT_EQ(files_opened(again), (std::vector<std::string>{"A.wav", "B.wav", "C.wav"}));
    EXPECT_EQ(authenticity_status_word(get_cached_analysis(f.cache(), (folder / "A.wav").string())->authenticity),
              "not_requested");
}

// Two masters whose names differ only in a byte that is not UTF-8 (a Latin-1 share) are two
// rows with two names and two paths, and each path opens its own file again: in a file check
// and in the folder's report.
TEST(BatchDir, TwoNamesThatAreNotUtf8StayTwoAndEachPathOpensItsFile) {
    Fixture f;
    const fs::path folder = f.dir / "Latin1";
    fs::create_directory(folder);
    test::write_example_master(folder / "A\xFF.wav", {.seconds = 0.5});
    test::write_example_master(folder / "A\xFE.wav", {.seconds = 1.0});
    auto answer = f.d.call("batch_dir", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(answer) << answer.error();
    const Json entries = Json::parse(*answer);
    ASSERT_EQ(entries.size(), 2u);
    const std::string shown = "A\xEF\xBF\xBD.wav";  // A, U+FFFD, .wav
    EXPECT_EQ(entries[0]["name"], shown + name_digest("A\xFE.wav"));
    EXPECT_EQ(entries[1]["name"], shown + name_digest("A\xFF.wav"));
    std::set<std::string> paths;
    for (const Json& e : entries) {
        const std::string path = e["path"];
        paths.insert(path);
        EXPECT_EQ(path, folder.string() + "/" + e["name"].get<std::string>());
        // The row's path checks the row's own file.
        auto checked = f.d.call("check_file", Json{{"path", path}, {"spec", "umg-atmos"}});
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(Json::parse(*checked)["probe"]["duration_secs"], e["analysis"]["probe"]["duration_secs"]);
        auto exported = f.d.call("export_report", Json{{"path", path}, {"spec", "umg-atmos"}});
        ASSERT_TRUE(exported) << exported.error();
    }
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_NE(entries[0]["analysis"]["probe"]["duration_secs"], entries[1]["analysis"]["probe"]["duration_secs"]);
    auto report = f.d.call("export_batch_report", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(report) << report.error();
    const std::string html = test::read_file_text(Json::parse(*report).get<std::string>());
    for (const Json& e : entries) EXPECT_NE(html.find(e["name"].get<std::string>()), std::string::npos);
}

// A batch counts its files as it goes: once listed, then after each file. Its total is every
// entry it answers, as the page's title counts them; an entry that is no file is done once listed.
TEST(BatchDir, SendsProgressAfterEachFile) {
    test::TempDir dir;
    std::mutex m;
    std::vector<std::pair<std::string, Json>> events;
    Dispatcher d{CommandContext{.events = [&](std::string_view event, std::string_view payload) {
        std::lock_guard lock(m);
        events.emplace_back(std::string(event), Json::parse(payload));
    }}};
    test::write_file(dir / "B.wav", test::bytes_of("RIFF...."));
    test::write_file(dir / "C.wav", test::bytes_of("RIFF...."));
    test::write_file(dir / "notes.txt", test::bytes_of("x"));
    ASSERT_EQ(::mkfifo((dir / "D.wav").c_str(), 0600), 0);
    ASSERT_TRUE(d.call("batch_dir", Json{{"dir", dir.path().string()}}));
    // Files are analysed side by side, so they finish in any order; the count goes up by one.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (std::pair<std::string, Json>{
                                 "batch-progress",
                                 {{"done", 1}, {"total", 3}, {"current", ""}, {"reading", Json::array()}}}));
    std::set<std::string> finished;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "batch-progress");
        EXPECT_EQ(events[i].second["done"], i + 1);
        EXPECT_EQ(events[i].second["total"], 3);
        finished.insert(events[i].second["current"].get<std::string>());
    }
    EXPECT_EQ(finished, (std::set<std::string>{"B.wav", "C.wav"}));
    // An empty folder sends nothing.
    events.clear();
    fs::create_directory(dir / "empty");
    ASSERT_TRUE(d.call("batch_dir", Json{{"dir", (dir / "empty").string()}}));
    EXPECT_TRUE(events.empty());
}

TEST(BatchDir, EmptyMissingAndUnknownTarget) {
    Fixture f;
    fs::create_directory(f.dir / "empty");
    test::write_file(f.dir / "empty" / "x.txt", test::bytes_of("x"));
    EXPECT_EQ(f.d.call("batch_dir", Json{{"dir", (f.dir / "empty").string()}}), CommandAnswer("[]"));
    const fs::path missing = f.dir / "missing";
    auto listed = analyze_folder(missing, nullptr, {.measure = true});
    ASSERT_FALSE(listed);
    // The listing error, with the folder it could not list.
    EXPECT_EQ(f.d.call("batch_dir", Json{{"dir", missing.string()}}),
              CommandAnswer(std::unexpected(fmt::format("cannot list the folder {}: {}", missing.string(),
                                                        listed.error().full()))));
    EXPECT_EQ(f.d.call("batch_dir", Json{{"dir", missing.string()}, {"spec", "nope"}}),
              CommandAnswer(std::unexpected(unknown_spec_text("nope"))));
    EXPECT_EQ(f.d.call("batch_dir", Json{{"spec", "nope"}}).error(),
              "invalid args `dir` for command `batch_dir`: command batch_dir missing required key dir");
}

// The events of one dispatcher, and what it should do on an event: the sink runs on the
// worker of the run that sent it, so a stop sent from there lands while the run is going.
struct Watched {
    std::mutex m;
    std::vector<std::pair<std::string, Json>> events;
    std::function<void(Dispatcher&, std::string_view event)> on_event;
    test::TempDir dir;
    Dispatcher d{CommandContext{.events = [this](std::string_view event, std::string_view payload) {
        {
            std::lock_guard lock(m);
            events.emplace_back(std::string(event), Json::parse(payload));
        }
        if (on_event) on_event(d, event);
    }}};
};

// A check reports the bytes of its data chunk read so far, a few times a second at most,
// and ends at the whole chunk.
TEST(CheckFile, SendsItsProgressInBytesOfTheDataChunk) {
    Watched w;
    const std::string path = (w.dir / "Song.wav").string();
    test::write_example_master(path, kShort);
    ASSERT_TRUE(w.d.call("check_file", Json{{"path", path}, {"spec", "umg-atmos"}}));
    const auto master = open_master(path);
    ASSERT_TRUE(master);
    ASSERT_FALSE(w.events.empty());
    std::uint64_t before = 0;
    for (const auto& [event, payload] : w.events) {
        EXPECT_EQ(event, "check-progress");
        EXPECT_EQ(payload["total_bytes"], master->info.data_size);
        EXPECT_GT(payload["done_bytes"].get<std::uint64_t>(), before);
        before = payload["done_bytes"];
    }
    EXPECT_EQ(before, master->info.data_size);
}

// A batch names the files it is reading while it reads them, each with how much of its
// audio is read, before it counts them as done: a folder of long masters moves within each.
TEST(BatchDir, NamesTheFilesItReadsWhileItReadsThem) {
    Watched w;
    test::write_example_master(w.dir / "01 Long.wav", kShort);
    test::write_example_master(w.dir / "02 Long.wav", kShort);
    const std::uint64_t data = open_wav((w.dir / "01 Long.wav").string())->data_size;
    ASSERT_TRUE(w.d.call("batch_dir", Json{{"dir", w.dir.path().string()}}));
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events.front().second, (Json{{"done", 0}, {"total", 2}, {"current", ""}, {"reading", Json::array()}}));
    std::set<std::string> finished;
    bool told_midway = false;
    for (const auto& [event, p] : w.events) {
        ASSERT_EQ(event, "batch-progress");
        EXPECT_EQ(p["total"], 2);
        if (p["current"] != "") finished.insert(p["current"].get<std::string>());
        EXPECT_EQ(p["done"], finished.size());
        for (const Json& f : p["reading"]) {
            // Only a file not done yet is being read, and it is read part of the way.
            EXPECT_FALSE(finished.contains(f["name"].get<std::string>())) << p;
            EXPECT_EQ(f["total_bytes"], data);
            EXPECT_GT(f["done_bytes"], 0u);
            EXPECT_LE(f["done_bytes"], data);
            told_midway = told_midway || f["done_bytes"] < data;
        }
    }
    // The first block read is told at once, though each file is read within a few blocks.
    EXPECT_TRUE(told_midway);
    EXPECT_EQ(w.events.back().second["done"], 2);
    EXPECT_EQ(w.events.back().second["reading"], Json::array());
}

// Stopped by its run id while it reads, a check answers "check cancelled" and stores
// nothing; a batch stops before its next file. A stop for a run that is over, or was never
// started, finds nothing.
TEST(CheckCancel, StopsTheRunningCheckOrBatchOfThatRunId) {
    Watched w;
    const std::string path = (w.dir / "Song.wav").string();
    test::write_example_master(path, kShort);
    std::vector<CommandAnswer> stops;
    w.on_event = [&](Dispatcher& d, std::string_view event) {
        if (event == "check-progress" || event == "batch-progress")
            stops.push_back(d.call("check_cancel", Json{{"runId", "run-1"}}));
    };
    // The stop carries its kind, by which a page tells it from a failure.
    EXPECT_EQ(w.d.call("check_file", Json{{"path", path}, {"spec", "umg-atmos"}, {"runId", "run-1"}}),
              CommandAnswer(std::unexpected(Rejection("check cancelled", "cancelled"))));
    // Stopped after its first block: the run was still going when the stop came.
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], CommandAnswer("true"));
    EXPECT_FALSE(get_cached_analysis(w.d.context().state->cache, path));
    EXPECT_EQ(w.d.call("check_cancel", Json{{"runId", "run-1"}}), CommandAnswer("false"));

    // Another run id is not stopped.
    stops.clear();
    ASSERT_TRUE(w.d.call("check_file", Json{{"path", path}, {"spec", "umg-atmos"}, {"runId", "run-2"}}));
    for (const auto& stop : stops) EXPECT_EQ(stop, CommandAnswer("false"));

    // A batch stopped once its files are listed takes none of them: it answers each file as
    // stopped before it was done.
    test::write_example_master(w.dir / "Other.wav", kShort);
    stops.clear();
    auto stopped = w.d.call("batch_dir", Json{{"dir", w.dir.path().string()}, {"runId", "run-1"}});
    ASSERT_TRUE(stopped) << stopped.error();
    const Json rows = Json::parse(*stopped);
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& row : rows) {
        EXPECT_EQ(row["error"], "check cancelled");
        EXPECT_EQ(row["kind"], "cancelled");
        EXPECT_EQ(row["analysis"], Json());
    }
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops[0], CommandAnswer("true"));

    EXPECT_EQ(w.d.call("check_cancel", Json::object()).error(),
              "invalid args `runId` for command `check_cancel`: command check_cancel missing required key runId");
}

// Another target, or another Renderer report, for a master a check has measured starts from
// that analysis while the file and the stereo reference are unchanged: no audio is read,
// and the answer is what a fresh check gives. A file touched since, or another reference,
// is measured again.
TEST(CheckFile, ASecondTargetOnAnUnchangedMasterReadsNoAudio) {
    Watched w;
    const std::string path = (w.dir / "Song.wav").string();
    test::write_example_master(path, kShort);
    auto tone = test::sine(440.0, -20.0, 48000, 96000);
    test::write_pcm_wav(w.dir / "ref.wav", 48000, 2, test::repeat_channels(tone, 2));
    const std::string ref = (w.dir / "ref.wav").string();
    const auto fresh = [&](const Json& args) {
        Dispatcher d{CommandContext{.temp_dir = w.dir.path()}};
        return d.call("check_file", args).value_or("failed");
    };
    const std::array<Json, 4> checks = {Json{{"path", path}, {"spec", "apple-music"}},
                                        Json{{"path", path}, {"spec", "sony-music"}},
                                        Json{{"path", path}},
                                        Json{{"path", path}, {"spec", "umg-atmos"}}};
    std::vector<std::string> expected;
    for (const Json& args : checks) expected.push_back(fresh(args));
    const Json with_ref{{"path", path}, {"spec", "apple-music"}, {"stereoRef", ref}};
    const std::string expected_ref = fresh(with_ref);

    ASSERT_TRUE(w.d.call("check_file", Json{{"path", path}, {"spec", "umg-atmos"}}));
    w.events.clear();
    {
        test::OpenCounter opens(path);
        ASSERT_TRUE(opens.watching());
        for (std::size_t i = 0; i < checks.size(); ++i) {
            SCOPED_TRACE(checks[i].dump());
            EXPECT_EQ(w.d.call("check_file", checks[i]).value_or("failed"), expected[i]);
        }
        EXPECT_EQ(opens.opens(), 0);
        EXPECT_TRUE(w.events.empty());  // no bytes of its audio were read
        // The export of the master on screen starts from the same analysis.
        ASSERT_TRUE(w.d.call("export_report", Json{{"path", path}, {"spec", "apple-music"}}));
        EXPECT_EQ(opens.opens(), 0);
    }
    // A stereo reference is measured with the master; the same reference again is not.
    {
        test::OpenCounter opens(path);
        EXPECT_EQ(w.d.call("check_file", with_ref).value_or("failed"), expected_ref);
        EXPECT_GT(opens.opens(), 0);
    }
    {
        test::OpenCounter opens(path);
        EXPECT_EQ(w.d.call("check_file", with_ref).value_or("failed"), expected_ref);
        EXPECT_EQ(opens.opens(), 0);
        // A reference changed since is aligned again.
        fs::last_write_time(ref, fs::last_write_time(ref) + std::chrono::seconds(1));
        EXPECT_EQ(w.d.call("check_file", with_ref).value_or("failed"), expected_ref);
        EXPECT_GT(opens.opens(), 0);
    }
    // A master touched since its check is measured again.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    w.events.clear();
    test::OpenCounter opens(path);
    EXPECT_EQ(w.d.call("check_file", checks[0]).value_or("failed"), expected[0]);
    EXPECT_GT(opens.opens(), 0);
    EXPECT_FALSE(w.events.empty());
}

// A master checked while its medium failed reads fails "Data chunk readable"; once the
// medium recovers, the same file (same path, size, times, inode) is read again, by a file
// check and by a batch, and answers what a fresh process answers: an analysis that holds a
// read failure is never kept to be served again.
TEST(CheckFile, AnAnalysisThatMetAReadFailureIsNotKept) {
    Fixture f;
    const fs::path folder = f.dir / "Share";
    fs::create_directory(folder);
    const std::string path = (folder / "Song.wav").string();
    test::write_example_master(path, kShort);
    const auto data_offset = open_wav(path)->data_offset;
    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {{"check_file", Json{{"path", path}, {"spec", "umg-atmos"}}},
                          {"batch_dir", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Dispatcher fresh{CommandContext{.temp_dir = f.dir.path()}};
        const std::string healthy = fresh.call(c.command, c.args).value_or("failed");
        ASSERT_EQ(healthy.find("Data chunk readable"), std::string::npos);
        {
            InjectedReadFault fault(path, data_offset + 5000, EIO);
            for (int round = 0; round < 2; ++round) {
                const std::string failed = f.d.call(c.command, c.args).value_or("failed");
                EXPECT_NE(failed.find(R"("name":"Data chunk readable","status":"Fail")"), std::string::npos) << failed;
                EXPECT_FALSE(get_cached_analysis(f.cache(), path));
            }
        }
        EXPECT_EQ(f.d.call(c.command, c.args).value_or("failed"), healthy);
        EXPECT_TRUE(get_cached_analysis(f.cache(), path));
    }
}

// A batch stopped after its first file answers the files it finished with their analyses
// and the others as stopped; its partial report holds the finished ones and names the ones
// the stop left, measuring nothing; and the batch run again measures only those.
TEST(CheckCancel, AStoppedBatchKeepsWhatItFinished) {
    Watched w;
    const fs::path folder = w.dir / "Album";
    fs::create_directory(folder);
    // More files than cores, so that some are still waiting when the first one is done.
    for (int i = 0; i < 16; ++i) test::write_example_master(folder / fmt::format("{:02}.wav", i), {.seconds = 0.5});
    // And an entry no batch checks: it keeps its reason in every answer and in the report.
    const std::string pipe_reason = "not checked: a FIFO (named pipe), not a file";
    ASSERT_EQ(::mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
    // Stopped once the first file is done (the first event only says the files are listed,
    // the FIFO among them done).
    w.on_event = [&w](Dispatcher& d, std::string_view) {
        {
            std::lock_guard lock(w.m);
            if (w.events.back().second["done"] == w.events.front().second["done"]) return;
        }
        d.call("check_cancel", Json{{"runId", "run-1"}});
    };
    auto stopped = w.d.call("batch_dir", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}, {"runId", "run-1"}});
    w.on_event = nullptr;
    ASSERT_TRUE(stopped) << stopped.error();
    const Json rows = Json::parse(*stopped);
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[16]["error"], pipe_reason);
    std::vector<std::string> finished, left;
    for (const Json& row : rows) {
        if (row["analysis"].is_object()) finished.push_back(row["name"]);
        else if (row["name"] != "pipe.wav") {
            EXPECT_EQ(row["error"], "check cancelled") << row["name"];
            EXPECT_EQ(row["kind"], "cancelled") << row["name"];
            EXPECT_EQ(row["standing"], "stopped") << row["name"];
            left.push_back(row["name"]);
        }
    }
    ASSERT_FALSE(finished.empty());
    ASSERT_FALSE(left.empty());

    test::OpenCounter opens(folder);
    ASSERT_TRUE(opens.watching());
    auto exported = w.d.call("export_batch_report", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}, {"partial", true}});
    ASSERT_TRUE(exported) << exported.error();
    // The folder itself is listed (its name is empty); no file of it is opened.
    auto listed = opens.opened_names();
    std::erase(listed, "");
    EXPECT_TRUE(listed.empty());
    const std::string html = test::read_text(Json::parse(*exported).get<std::string>());
    // Counted as the page's title counts them: every entry the stop did not leave, the FIFO too.
    EXPECT_NE(html.find(fmt::format("Batch · {} of 17 files · stopped", finished.size() + 1)), std::string::npos);
    EXPECT_NE(html.find("<strong>Not checked.</strong> A FIFO (named pipe), not a file</p>"), std::string::npos);
    std::size_t sections = 0;
    for (auto at = html.find("<section class=\"file\">"); at != std::string::npos;
         at = html.find("<section class=\"file\">", at + 1))
        ++sections;
    // The files the stop left are listed as such, and counted apart from the FIFO.
    EXPECT_EQ(sections, rows.size());
    for (const std::string& name : left)
        EXPECT_NE(html.find(fmt::format("<span class=\"badge skip\">LEFT BY A STOP</span>{}</h2>", name)),
                  std::string::npos)
                << name;
    EXPECT_NE(html.find(fmt::format(" · 1 not a file · {} left by a stop</p>", left.size())), std::string::npos);

    auto again = w.d.call("batch_dir", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(again) << again.error();
    for (const Json& row : Json::parse(*again))
        EXPECT_TRUE(row["analysis"].is_object() || row["error"] == pipe_reason) << row["name"];
    auto opened = opens.opened_names();
    std::erase(opened, "");
    std::ranges::sort(opened);
    std::ranges::sort(left);
    EXPECT_EQ(opened, left);
}

// A file the batch tried and could not analyse stands in a stopped batch's report with its
// error, not among the files the stop left; once the file changes, the old error is not
// given for it.
TEST(CheckCancel, AStoppedBatchReportKeepsTheFilesThatFailed) {
    Watched w;
    const fs::path folder = w.dir / "Album";
    fs::create_directory(folder);
    test::write_example_master(folder / "a.wav", {.seconds = 0.5});
    test::write_file(folder / "b.wav", test::bytes_of("not a master at all"));
    auto batch = w.d.call("batch_dir", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(batch) << batch.error();
    const Json rows = Json::parse(*batch);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_TRUE(rows[1]["error"].is_string()) << rows.dump();
    const std::string error = rows[1]["error"];

    const auto partial_report = [&] {
        auto exported =
                w.d.call("export_batch_report", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}, {"partial", true}});
        EXPECT_TRUE(exported) << exported.error();
        return exported ? test::read_text(Json::parse(*exported).get<std::string>()) : std::string();
    };
    const std::string html = partial_report();
    EXPECT_NE(html.find("Batch · 2 of 2 files · stopped"), std::string::npos);
    const std::string reason = "<strong>Not checked.</strong> " + html_escape(batch_reason_text(error, BatchStanding::Unreadable));
    EXPECT_NE(html.find(reason), std::string::npos) << error;

    test::write_file(folder / "b.wav", test::bytes_of("another text, not a master either"));
    EXPECT_EQ(partial_report().find(reason), std::string::npos);
}

// A stopped batch of one file names one file.
TEST(CheckCancel, AStoppedBatchReportOfOneFileSaysFile) {
    Watched w;
    const fs::path folder = w.dir / "Single";
    fs::create_directory(folder);
    test::write_example_master(folder / "a.wav", {.seconds = 0.5});
    ASSERT_TRUE(w.d.call("batch_dir", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}}));
    auto exported = w.d.call("export_batch_report", Json{{"dir", folder.string()}, {"spec", "umg-atmos"}, {"partial", true}});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_NE(test::read_text(Json::parse(*exported).get<std::string>()).find("Batch · 1 of 1 file · stopped"), std::string::npos);
}

TEST(ExportReport, WritesTheQcReportWithTheEncodeSectionOfExactlyThisPath) {
    test::TempDir dir;
    const std::string path = (dir / "Song.final.wav").string();
    test::write_example_master(path, kShort);
    const std::string section = "<section class=\"encode\">ENCODE</section>\n";
    CommandContext ctx{.temp_dir = dir.path()};
    ctx.encode_section = [&](std::string_view master) -> std::optional<std::string> {
        if (master == path) return section;
        return std::nullopt;
    };
    Dispatcher d(std::move(ctx));
    const fs::path report = report_folder_path(dir.path()) / "tavik-qc-Song.final.html";

    auto a = d.call("export_report", Json{{"path", path}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(Json::parse(*a), report.string());
    const QcReportEntry entry{path, std::make_shared<const FileAnalysis>(
                                        check_file_task({.path = path, .spec = "umg-atmos"}).value())};
    // The report names the master it checked, by its full path.
    const std::string expected =
            insert_before_body_end(build_qc_report_html({&entry, 1}, "TIME", "Master: " + path), section);
    test::expect_same_but_time(test::read_text(report), expected);
    EXPECT_EQ(cached_analysis_count(d.context().state->cache), 0u);  // exports never cache

    // Another spelling of the path gets no encode section, and replaces the report.
    const std::string other = (dir.path() / "." / "Song.final.wav").string();
    ASSERT_TRUE(d.call("export_report", Json{{"path", other}, {"spec", "umg-atmos"}}));
    EXPECT_EQ(test::read_text(report).find("ENCODE"), std::string::npos);

    EXPECT_EQ(d.call("export_report", Json{{"path", "/nowhere/x.wav"}, {"spec", "APPLE-music"}}),
              CommandAnswer(std::unexpected(unknown_spec_text("APPLE-music"))));
}

// A report that leaves out what could not be checked reads as a folder that passed: every
// file of the folder stands in it, a failed one with its error, counted in the summary,
// and the front end learns that a file failed.
TEST(ExportBatchReport, ListsEveryFileOfTheFolderAndSaysWhichFailed) {
    test::TempDir dir;
    std::optional<bool> failed;
    Dispatcher d(CommandContext{.temp_dir = dir.path(), .report_verdict = [&](bool f) { failed = f; }});
    const fs::path folder = dir / "Album.Deluxe";
    fs::create_directory(folder);
    test::write_example_master(folder / "A.wav", kShort);
    test::write_file(folder / "B.wav", test::bytes_of("RIFF"));
    test::write_example_master(folder / "C.wav", kShort);
    fs::create_symlink("/nonexistent-volume/D.wav", folder / "D.wav");
    ASSERT_EQ(::mkfifo((folder / "E.wav").c_str(), 0600), 0);
    fs::create_directory(folder / "F.wav");
    // Unreadable to anyone but the super-user, whom permissions do not stop (and who finds
    // no master in it either).
    test::write_file(folder / "G.wav", test::bytes_of("RIFF"));
    fs::permissions(folder / "G.wav", fs::perms::none);

    auto a = d.call("export_batch_report", Json{{"dir", folder.string() + "/"}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(failed, true);
    const fs::path report = report_folder_path(dir.path()) / "tavik-qc-batch-Album.Deluxe.html";
    EXPECT_EQ(Json::parse(*a), report.string());
    const auto analysed = [&](const char* name) {
        return std::make_shared<const FileAnalysis>(
                analyze_file(folder / name, nullptr, {.measure = true}, AtmosSiblingState::No).value());
    };
    const auto error_of = [&](const char* name) {
        return analyze_file(folder / name, nullptr, {.measure = true}, AtmosSiblingState::No).error().full();
    };
    constexpr BatchStanding kNotAFile = BatchStanding::NotAFile;
    std::vector<QcReportEntry> entries{{"A.wav", analysed("A.wav")},
                                       {"B.wav", nullptr, error_of("B.wav")},
                                       {"C.wav", analysed("C.wav")},
                                       {"D.wav", nullptr, "not checked: a link whose target is missing", kNotAFile},
                                       {"E.wav", nullptr, "not checked: a FIFO (named pipe), not a file", kNotAFile},
                                       {"F.wav", nullptr, "not checked: a folder, not a file", kNotAFile},
                                       {"G.wav", nullptr, error_of("G.wav")}};
    const std::string text = test::read_text(report);
    // The report names the folder it checked, by its full path (without the trailing separator).
    test::expect_same_but_time(text, build_batch_report_html(entries, "TIME", {}, "Folder: " + folder.string()));
    EXPECT_NE(text.find("<p class=\"summary\">7 files: 0 pass · 0 warn · 0 fail · 2 without a target · 2 could not be "
                        "read · 3 not a file</p>"),
              std::string::npos);
    EXPECT_NE(text.find("<h2><span class=\"badge skip\">NOT A FILE</span>E.wav</h2>"), std::string::npos);
    EXPECT_NE(text.find("<h2><span class=\"badge fail\">COULD NOT BE READ</span>B.wav</h2>"), std::string::npos);

    // A folder whose one file could not be checked still gets its report; one that holds
    // no master has none.
    const fs::path bad = dir / "bad";
    fs::create_directory(bad);
    test::write_file(bad / "B.wav", test::bytes_of("RIFF"));
    failed.reset();
    ASSERT_TRUE(d.call("export_batch_report", Json{{"dir", bad.string()}}));
    EXPECT_EQ(failed, true);
    const fs::path empty = dir / "empty";
    fs::create_directory(empty);
    failed.reset();
    EXPECT_EQ(d.call("export_batch_report", Json{{"dir", empty.string()}}),
              CommandAnswer(std::unexpected(std::string("no analyzable files in folder"))));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(fs::exists(report_folder_path(dir.path()) / "tavik-qc-batch-empty.html"));
    // Files that all pass, or are checked against no target, fail nothing.
    fs::remove(bad / "B.wav");
    test::write_example_master(bad / "A.wav", kShort);
    ASSERT_TRUE(d.call("export_batch_report", Json{{"dir", bad.string()}}));
    EXPECT_EQ(failed, false);
}

}  // namespace
}  // namespace tavik
