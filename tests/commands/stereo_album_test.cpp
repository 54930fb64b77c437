/*
 * Drives the stereo and album commands through the dispatcher and compares the answers with
 * results computed directly by the measuring, comparing and serialising functions. Audio is
 * written to a temporary folder, which is normally also the root for exported reports. The album
 * commands share one stored album: a measurement takes a ticket and is stored only while that
 * ticket is the newest, and the table and report commands read what was stored. A gate inside the
 * progress sink holds chosen measurements, so the tests decide which one is overtaken.
 */
#include "commands/stereo_album.hpp"

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_fixtures.hpp"

#include "commands/dispatch.hpp"
#include "commands/report_file.hpp"
#include "core/json_writer.hpp"
#include "qc/stereo.hpp"
#include "report/album_report.hpp"
#include "report/stereo_report.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::read_text;

// Both channels carry the same 997 Hz tone, three seconds long at 48 kHz (144000 samples).
void write_stereo(const fs::path& p, double dbfs) {
    auto tone = test::sine(997.0, dbfs, 48000, 48000 * 3);
    test::write_pcm_wav(p, 48000, 2, test::repeat_channels(tone, 2));
}

TEST(StereoCommands, MeasureAnswersTheMeasurementJson) {
    test::TempDir dir;
    write_stereo(dir / "Mix.final.wav", -20.0);
    Dispatcher d(CommandContext{.temp_dir = dir.path()});
    const std::string path = (dir / "Mix.final.wav").string();
    auto a = d.call("stereo_measure", Json{{"path", path}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, json::to_json(measure_stereo_file(path).value(), serialize_stereo_measurement));
}

TEST(StereoCommands, ExportWritesTheReportUnderTheStemAndReplacesIt) {
    test::TempDir dir;
    write_stereo(dir / "Mix.final.wav", -20.0);
    Dispatcher d(CommandContext{.temp_dir = dir.path()});
    const std::string path = (dir / "Mix.final.wav").string();
    // Only the last extension is dropped, so Mix.final.wav gives the stem Mix.final and the inner
    // dot survives in the report name.
    const fs::path expected = report_folder_path(dir.path()) / "tavik-qc-stereo-Mix.final.html";
    // The second pass finds the first report already in place and must answer the same path, not a
    // numbered variant.
    for (int i = 0; i < 2; ++i) {
        auto a = d.call("export_stereo_report", Json{{"path", path}});
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(Json::parse(*a).get<std::string>(), expected.string());
    }
    // The document is the stereo report of this measurement (the timestamp aside).
    test::expect_same_but_time(read_text(expected),
                               build_stereo_report_html(measure_stereo_file(path).value(), "TIME", "File: " + path));
}

TEST(StereoCommands, MeasurementErrorsAreAnsweredAndNothingIsWritten) {
    test::TempDir dir;
    auto tone = test::sine(997.0, -20.0, 48000, 4800);
    test::write_pcm_wav(dir / "six.wav", 48000, 6, test::repeat_channels(tone, 6));
    Dispatcher d(CommandContext{.temp_dir = dir.path()});
    const std::string path = (dir / "six.wav").string();
    auto measured = d.call("stereo_measure", Json{{"path", path}});
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error(), measure_stereo_file(path).error().full());
    auto exported = d.call("export_stereo_report", Json{{"path", path}});
    ASSERT_FALSE(exported);
    // Both commands must answer the same text, so the export passes the measuring error on without
    // a prefix of its own.
    EXPECT_EQ(exported.error(), measured.error());
    // Not even the folder may exist: the measurement has to succeed before the export creates
    // anything on disk.
    EXPECT_FALSE(fs::exists(report_folder_path(dir.path())));
    auto missing = d.call("stereo_measure", Json{{"path", (dir / "none.wav").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), measure_stereo_file((dir / "none.wav").string()).error().full());
}

TEST(StereoCommands, AnUnwritableReportFolderIsAWriteError) {
    test::TempDir dir;
    write_stereo(dir / "Mix.wav", -20.0);
    // The root for reports is itself absent here. The export does not create missing parents, so
    // making the report folder below it fails with error 2.
    Dispatcher d(CommandContext{.temp_dir = dir / "missing"});
    auto a = d.call("export_stereo_report", Json{{"path", (dir / "Mix.wav").string()}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), fmt::format("write report: make the folder {}: No such file or directory (os error 2)",
                                     report_folder_path(dir / "missing").string()));
}

// ---- Album ---------------------------------------------------------------------------------

// Holds every album measurement whose track titles contain `word` inside the progress sink
// until released, and says when the first of them got there.
class ProgressGate {
public:
    // Members are initialised in declaration order, so released_ must stay declared above
    // release_, which takes its future here.
    explicit ProgressGate(std::string word) : word_(std::move(word)), release_(released_.get_future().share()) {}

    // The returned callback captures this, so the gate has to outlive whatever holds the sink. It
    // records each event first and only then decides whether to block.
    EventSink sink() {
        return [this](std::string_view event, std::string_view payload) {
            {
                // The lock covers just the append. Holding it during the wait below would block
                // events() and the progress of other measurements until the release.
                std::lock_guard lock(mutex_);
                events_.emplace_back(event, payload);
            }
            const Json p = Json::parse(payload);
            // A payload without a "current" field yields an empty string, which cannot contain a
            // non-empty word, so it passes straight through.
            if (p.value("current", std::string()).find(word_) == std::string::npos) return;
            // Several events can match, but a promise accepts a value only once; a second
            // set_value would throw.
            std::call_once(arrived_once_, [&] { arrived_.set_value(); });
            release_.wait();
        };
    }
    // Call this at most once per gate, because a promise hands out its future a single time. The
    // same limit applies to release(), which sets a value.
    void wait_arrived() { arrived_.get_future().wait(); }
    void release() { released_.set_value(); }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::string word_;
    std::promise<void> released_;
    std::shared_future<void> release_;
    std::promise<void> arrived_;
    std::once_flag arrived_once_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// The text is spelled out here rather than taken from the library, so a change of wording makes
// the comparisons fail.
CommandAnswer superseded() { return std::unexpected(std::string("ALBUM_SUPERSEDED: a newer folder is being measured")); }

// Member order matters. The dispatcher's sink points into the gate and its files live in dir, so d
// is declared last and destroyed first.
struct AlbumFixture {
    test::TempDir dir;
    ProgressGate gate{"Alpha"};
    Dispatcher d{CommandContext{.events = gate.sink(), .temp_dir = dir.path()}};
    // Direct access to the shared album state, for reading the ticket counter and for poisoning
    // the lock.
    AlbumState& album() { return d.context().state->album; }

    std::string folder(const char* name, std::vector<test::AlbumTrackFiles> tracks) {
        test::write_album(dir / name, tracks);
        return (dir / name).string();
    }
    // Starts a measurement without waiting for its answer. The promise is shared with the callback
    // because it must survive this function's return; the future becomes ready when the callback
    // delivers the answer.
    std::future<CommandAnswer> measure_async(const std::string& folder) {
        auto p = std::make_shared<std::promise<CommandAnswer>>();
        auto f = p->get_future();
        d.invoke("album_measure", Json{{"dir", folder}}, [p](CommandAnswer a) { p->set_value(std::move(a)); });
        return f;
    }
};

TEST(AlbumCommands, MeasureAnswersTheMedianTableAndSortedSkippedFilesAndStoresIt) {
    AlbumFixture f;
    const auto dir = f.folder("Night Drive", {{"01", "One", -20.0, -22.0}, {"02", "Two", -18.0, -20.0}});
    // Created out of order on purpose. The names A.wav and a.wav need a case-sensitive file
    // system, otherwise they would be one file and the count of three below would fail.
    for (const char* name : {"b.wav", "A.wav", "a.wav"}) test::write_file(fs::path(dir) / name, test::bytes_of("junk"));
    EXPECT_EQ(f.d.call("album_table", Json::object()),
              CommandAnswer(std::unexpected(std::string("no album has been measured yet"))));

    auto a = f.d.call("album_measure", Json{{"dir", dir}});
    ASSERT_TRUE(a) << a.error();
    auto scan = measure_album(dir).value();
    // This direct measurement is the reference for the whole test: every expected table and the
    // expected report below are derived from it.
    auto measured = measure_album_tracks(scan, [](const AlbumProgress&) {}, WorkBudget{}).value();
    AlbumMeasureResponse expected{compare_album(measured, AlbumMedian{}, kAlbumToleranceLu).value(),
                                  album_skipped_rows(measured.skipped, dir)};
    sort_album_skipped(expected.skipped);
    EXPECT_EQ(*a, json::to_json(expected, serialize_album_measure_response));
    ASSERT_EQ(expected.skipped.size(), 3u);
    EXPECT_EQ(expected.skipped[0].name, "A.wav");
    EXPECT_EQ(expected.skipped[1].name, "a.wav");
    EXPECT_EQ(expected.skipped[2].name, "b.wav");

    // One progress event per track, with the JSON payload of the album records.
    std::size_t progress = 0;
    for (const auto& [event, payload] : f.gate.events()) {
        EXPECT_EQ(event, "album-progress");
        const Json p = Json::parse(payload);
        // The total counts the two tracks; the three junk files are not part of it.
        EXPECT_EQ(p["total"], 2);
        ++progress;
    }
    EXPECT_EQ(progress, 2u);

    // The stored album answers later tables; another reference needs no new measurement.
    EXPECT_EQ(f.d.call("album_table", Json{{"referenceIndex", nullptr}}),
              CommandAnswer(json::to_json(expected.table, serialize_album_table)));
    // Reference indexes start at zero, so 1 selects the second track and 2, used next, is the
    // first index out of range.
    auto by_track = f.d.call("album_table", Json{{"referenceIndex", 1}});
    ASSERT_TRUE(by_track) << by_track.error();
    EXPECT_EQ(*by_track, json::to_json(compare_album(measured, AlbumTrackReference{1}, kAlbumToleranceLu).value(),
                                       serialize_album_table));
    auto beyond = f.d.call("album_table", Json{{"referenceIndex", 2}});
    EXPECT_EQ(beyond.error(), compare_album(measured, AlbumTrackReference{2}, kAlbumToleranceLu).error().full());
    EXPECT_TRUE(f.d.call("album_table", Json::object()));  // still usable
    // A negative index is rejected while the arguments are decoded, so the error names the
    // argument and differs from the out-of-range error above.
    EXPECT_EQ(f.d.call("album_table", Json{{"referenceIndex", -1}}).error(),
              "invalid args `referenceIndex` for command `album_table`: invalid type: integer `-1`, expected a "
              "non-negative whole number");

    // The report is named after the stored folder.
    auto report = f.d.call("export_album_report", Json{{"referenceIndex", 0}});
    ASSERT_TRUE(report) << report.error();
    const fs::path written = report_folder_path(f.dir.path()) / "tavik-qc-album-Night Drive.html";
    EXPECT_EQ(Json::parse(*report), written.string());
    test::expect_same_but_time(
        read_text(written),
        build_album_report_html(compare_album(measured, AlbumTrackReference{0}, kAlbumToleranceLu).value(), measured,
                                "TIME", "Album folder: " + std::string(dir)));
}

// A backslash is an ordinary character of a folder name here: the album and the batch
// reports of one folder are named by the same rule.
TEST(AlbumCommands, TheReportIsNamedByTheFolderRuleOfTheBatchReport) {
    AlbumFixture f;
    // The escaped literal is one folder called Live\Set, and both report names must keep that
    // backslash instead of cutting at it.
    const auto dir = f.folder("Live\\Set", {{"01", "One", -20.0, -22.0}, {"02", "Two", -18.0, -20.0}});
    ASSERT_TRUE(f.d.call("album_measure", Json{{"dir", dir}}));
    auto album = f.d.call("export_album_report", Json::object());
    ASSERT_TRUE(album) << album.error();
    auto batch = f.d.call("export_batch_report", Json{{"dir", dir}});
    ASSERT_TRUE(batch) << batch.error();
    const fs::path own = report_folder_path(f.dir.path());
    EXPECT_EQ(Json::parse(*album), (own / "tavik-qc-album-Live\\Set.html").string());
    EXPECT_EQ(Json::parse(*batch), (own / "tavik-qc-batch-Live\\Set.html").string());
}

TEST(AlbumCommands, AFolderWithoutPairsIsStoredWithTheNeedTwoNote) {
    AlbumFixture f;
    const auto dir = f.folder("Single", {{"01", "Only"}});
    auto a = f.d.call("album_measure", Json{{"dir", dir}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(Json::parse(*a)["table"]["note"], "need at least two paired tracks to compare");
    // The same note comes back from the stored album, so a folder with a single pair counts as a
    // successful measurement although there is nothing to compare.
    EXPECT_EQ(Json::parse(*f.d.call("album_table", Json::object()))["note"], "need at least two paired tracks to compare");
    EXPECT_EQ(f.d.call("album_measure", Json{{"dir", (f.dir / "missing").string()}}).error(),
              measure_album((f.dir / "missing").string()).error().full());
}

TEST(AlbumCommands, AMeasurementOvertakenByANewerOneIsNeitherStoredNorAnswered) {
    AlbumFixture f;
    const auto alpha = f.folder("A", {{"01", "Alpha One"}, {"02", "Alpha Two"}});
    const auto beta = f.folder("B", {{"01", "Beta One", -20.0, -21.0}, {"02", "Beta Two"}});

    auto first = f.measure_async(alpha);
    f.gate.wait_arrived();  // A is measuring and held there
    // The titles in B lack the word Alpha, so this call passes the gate and completes while A is
    // still held. It would hang if measurements ran strictly one after another.
    auto second = f.d.call("album_measure", Json{{"dir", beta}});
    ASSERT_TRUE(second) << second.error();
    const auto table_b = f.d.call("album_table", Json::object());
    EXPECT_EQ(Json::parse(*second)["table"], Json::parse(*table_b));

    f.gate.release();
    // A holds ticket 1, but the newest is 2 by the time it finishes, so its result is dropped and
    // the caller gets the superseded error.
    EXPECT_EQ(first.get(), superseded());
    EXPECT_EQ(f.d.call("album_table", Json::object()), table_b);  // B stays
    EXPECT_EQ(f.album().generation.load(), 2u);
}

TEST(AlbumCommands, AnOlderMeasurementFinishingFirstIsRefusedAndAFailedNewerOneStoresNothing) {
    AlbumFixture f;
    const auto kept = f.folder("Kept", {{"01", "Kept One"}, {"02", "Kept Two"}});
    const auto older = f.folder("Older", {{"01", "Older One"}, {"02", "Older Two"}});
    const auto newer = f.folder("Newer", {{"01", "Alpha One"}, {"02", "Alpha Two"}});
    // Takes ticket 1 and leaves an album in the store, so the end of the test can show that none
    // of the later calls replaced it.
    ASSERT_TRUE(f.d.call("album_measure", Json{{"dir", kept}}));
    const auto table_kept = f.d.call("album_table", Json::object());

    // The newer call is held; the older one started before it finishes first: refused.
    auto held_older = f.measure_async(older);
    auto held_newer = f.measure_async(newer);
    // Older has ticket 2 and newer has ticket 3. Older is refused although nothing newer has been
    // stored yet: the ticket decides, not the order of finishing.
    EXPECT_EQ(held_older.get(), superseded());
    f.gate.wait_arrived();
    // A newest call that fails stores nothing, and now the held one is overtaken too.
    auto failed = f.d.call("album_measure", Json{{"dir", (f.dir / "missing").string()}});
    EXPECT_FALSE(failed);
    f.gate.release();
    EXPECT_EQ(held_newer.get(), superseded());
    EXPECT_EQ(f.d.call("album_table", Json::object()), table_kept);
    // Tickets went to kept, older, newer and the missing folder, in that order, so a failing call
    // uses one up as well.
    EXPECT_EQ(f.album().generation.load(), 4u);
}

TEST(AlbumCommands, APoisonedAlbumStateFailsEveryAlbumCommand) {
    AlbumFixture f;
    const auto dir = f.folder("P", {{"01", "One"}, {"02", "Two"}});
    // The exception passes through to the caller and leaves the lock poisoned, which is the state
    // the three commands below must report.
    EXPECT_THROW(f.album().stored.with([](auto&) { throw std::runtime_error("half stored"); }), std::runtime_error);
    const CommandAnswer poisoned = std::unexpected(std::string("the album state is poisoned"));
    EXPECT_EQ(f.d.call("album_measure", Json{{"dir", dir}}), poisoned);
    EXPECT_EQ(f.d.call("album_table", Json::object()), poisoned);
    EXPECT_EQ(f.d.call("export_album_report", Json::object()), poisoned);
    // Other state is untouched.
    EXPECT_TRUE(f.d.call("list_specs", Json::object()));
}

TEST(AlbumState, StoreAcceptsOnlyTheNewestTicket) {
    AlbumState state;
    const auto t1 = take_album_ticket(state);
    const auto t2 = take_album_ticket(state);
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(t2, 2u);
    AlbumMeasurement m;
    m.folder = "x";
    // Ticket 1 is behind the newest, 2, so the call returns false and the next line still finds
    // nothing stored.
    EXPECT_EQ(store_album_measurement(state, t1, "a", m), false);
    EXPECT_EQ(copy_stored_album(state).error(), "no album has been measured yet");
    EXPECT_EQ(store_album_measurement(state, t2, "b", m), true);
    EXPECT_EQ(store_album_measurement(state, t2, "c", m), true);  // same ticket again: replaces
    // The stored folder is the name passed to the store call, not the "x" set in the measurement
    // itself.
    EXPECT_EQ(copy_stored_album(state)->folder, "c");
    // Pins the length of the message: 16 characters of code, a colon and a space, then 32 of text
    // make 50.
    EXPECT_EQ(album_superseded_error().size(), 50u);
}

}  // namespace
}  // namespace tavik
