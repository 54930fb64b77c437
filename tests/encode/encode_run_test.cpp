/*
 * Tests one encode run from its temporary files to its comparison, using real files in temporary
 * folders. A run first proves it owns the session, then renders the master to a file in blocks,
 * and compare_capture reads that file and the capture a piece at a time. The tests hold this path
 * to three rules: a cancel takes effect at the next block or piece, a failed write fails the
 * render, and reading in pieces gives the same report as comparing whole signals in memory. Cancel
 * callbacks that count their calls show where work stopped.
 */
#include "encode/encode_run.hpp"

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "encode/thresholds.hpp"
#include "encode_fixtures.hpp"
#include "support/adm_builder.hpp"
#include "support/open_counter.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

TEST(CaptureTempPath, RunIdStaysInsideTheFolder) {
    const fs::path dir = "/t";
    struct Case {
        const char* id;
        const char* name;
    };
    // Slashes, backslashes and the newline each become an underscore while dots stay, so
    // ../../etc/x turns into the single file name .._.._etc_x. An empty id still gives a usable
    // name.
    const Case cases[] = {{"enc-lx3k9-1", "tavik-encode-enc-lx3k9-1.f32"},
                          {"../../etc/x", "tavik-encode-.._.._etc_x.f32"},
                          {"a\\b\nc", "tavik-encode-a_b_c.f32"},
                          {"", "tavik-encode-.f32"}};
    for (const auto& c : cases) {
        const fs::path p = capture_temp_path(c.id, dir);
        EXPECT_EQ(p.parent_path(), dir) << c.id;
        EXPECT_EQ(p.filename(), c.name) << c.id;
    }
}

TEST(CaptureTempFiles, RemovesTheCaptureBothSidecarPlacesAndTheMasterRenderBeforeAndAfter) {
    tavik::test::TempDir t;
    const fs::path capture = t / "tavik-encode-enc-1.f32";
    // The sidecar is looked for under two names, with .json added to the capture's full name or
    // put in place of its .f32. The master render lies beside them and goes with them.
    const fs::path places[] = {capture, t / "tavik-encode-enc-1.f32.json", t / "tavik-encode-enc-1.json",
                               t / "tavik-encode-enc-1.master.f32"};
    auto write_all = [&] {
        for (const auto& p : places) std::ofstream(p) << "x";
    };
    write_all();  // left by an interrupted run
    std::ofstream(t / "other.json") << "x";
    {
        // The constructor clears leftovers and the destructor clears what this run wrote, so the
        // checks stand on both sides of the closing brace. The unrelated other.json shows that the
        // removal goes by name and does not sweep the folder.
        CaptureTempFiles files(capture);
        for (const auto& p : places) EXPECT_FALSE(fs::exists(p)) << p;
        write_all();
    }
    for (const auto& p : places) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(t / "other.json"));
}

TEST(EncodeRunBlocking, OwnershipIsTestedBeforeAnyWork) {
    tavik::test::TempDir t;
    auto session = std::make_shared<EncodeSession>();
    EncodeRunEnv env;
    env.temp_dir = t.path();
    const std::string missing = (t / "missing.wav").string();

    auto run = std::make_shared<EncodeRun>();
    // The run is cancelled after it began but before any work. The master path does not exist, so
    // an error about opening it would show that the run went on before testing for the cancel.
    ASSERT_TRUE(begin_encode_run(*session, run));
    EXPECT_TRUE(encode_cancel(*session));
    auto cancelled = encode_run_blocking(EncodeRunGuard(session, run), "enc-1", missing, "e", "d", env);
    EXPECT_EQ(cancelled.error(), capture_cancelled());
    EXPECT_FALSE(is_capture_running(*session));  // the guard let go

    // A run that never began owns nothing; the master is not even opened.
    auto stray = std::make_shared<EncodeRun>();
    auto lost = encode_run_blocking(EncodeRunGuard(session, stray), "enc-2", missing, "e", "d", env);
    EXPECT_EQ(lost.error(), Error("capture ownership lost"));

    auto owner = std::make_shared<EncodeRun>();
    ASSERT_TRUE(begin_encode_run(*session, owner));
    auto failed = encode_run_blocking(EncodeRunGuard(session, owner), "enc-3", missing, "e", "d", env);
    // This run owns the session and is not cancelled, so it gets as far as opening the master. The
    // same missing path that went unnoticed in the two calls above now gives the error, and the
    // temporary folder is left empty.
    EXPECT_TRUE(failed.error().full().starts_with("open master " + missing + ": ")) << failed.error().full();
    EXPECT_TRUE(fs::is_empty(t.path()));
}

// A programme of several pieces written as the run keeps it: the master render in bus
// order, the capture in tap order beside its sidecar.
struct ProgrammeFiles {
    // Members are initialised in the order they are declared, so dir must stay ahead of the paths
    // and master ahead of capture.
    tavik::test::TempDir dir;
    // Seven seconds, or 336000 frames, with channel 9 silent. The capture lags by 1536 frames, is
    // scaled by 0.8 and has 480 extra frames at its end.
    RenderedPcm master = test_fixtures::make_master(48000, 48000 * 7, 5, {9});
    MappedCapture capture = test_fixtures::capture_of(master, 1536, 0.8, 480);
    fs::path master_path = dir / "m.master.f32";
    fs::path capture_path = dir / "m.f32";
    fs::path sidecar_path = dir / "m.f32.json";

    ProgrammeFiles() {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before a test opens it.
        std::ofstream(master_path, std::ios::binary)
                .write(reinterpret_cast<const char*>(master.samples.data()),
                       static_cast<std::streamsize>(master.samples.size() * sizeof(float)));
        std::vector<float> taps(capture.samples.size());
        // The fixture holds the capture in bus order, but a capture file is in tap order. Tap t
        // takes its samples from bus channel bus_of_tap[t], the reverse of the mapping a reader
        // applies, so a reader gets the fixture's samples back.
        for (std::uint64_t f = 0; f < capture.frames; ++f)
            for (std::size_t t = 0; t < kBusChannels; ++t)
                taps[f * kBusChannels + t] = capture.samples[f * kBusChannels + capture.channel_map.bus_of_tap[t]];
        std::ofstream(capture_path, std::ios::binary)
                .write(reinterpret_cast<const char*>(taps.data()), static_cast<std::streamsize>(taps.size() * sizeof(float)));
        std::ofstream(sidecar_path) << R"({"channels":12,"sample_rate":48000,"dropouts":0})";
    }
};

// Rendering an hour of master takes minutes: a cancel is seen before the next source
// block is rendered, and nothing is rendered or read after it.
TEST(RenderMasterToFile, ACancelStopsTheRenderBeforeTheNextBlock) {
    test::TempDir dir;
    const fs::path adm = dir / "m.wav";
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    const std::uint64_t frames = 4 * kBlockFrames + 100;  // five source blocks
    test::write_adm_wav(adm, spec, frames);
    const std::uint64_t frame_bytes = kBusChannels * sizeof(float);

    const fs::path whole = dir / "whole.f32";
    auto done = render_master_to_file(adm.string(), whole, [] { return false; });
    // There are two layers to check: the outer result fails on an error, and the inner value is
    // empty when the master has no plan.
    ASSERT_TRUE(done && *done) << (done ? "no plan" : done.error().full());
    EXPECT_EQ((*done)->frames(), frames);
    EXPECT_EQ(fs::file_size(whole), frames * frame_bytes);

    for (const std::size_t cancel_at : {1u, 2u, 5u}) {
        SCOPED_TRACE(cancel_at);
        const fs::path out = dir / "cut.f32";
        std::size_t asked = 0;
        // Answers yes from call number cancel_at onwards. With cancel_at 1 the file stays empty;
        // with 5 it holds four whole blocks, and the last 100 frames are never written.
        auto cut = render_master_to_file(adm.string(), out, [&] { return ++asked >= cancel_at; });
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), capture_cancelled());
        EXPECT_EQ(asked, cancel_at);  // asked once per block and never again once it said yes
        EXPECT_EQ(fs::file_size(out), (cancel_at - 1) * kBlockFrames * frame_bytes);
    }
}

// Every write-side call of the master's render onto a disk that fails it, in turn: the
// render answers the failure as its own, never a master rendered in part.
TEST(RenderWriteFaults, EveryFailedWriteFailsTheRender) {
    test::TempDir dir;
    const fs::path adm = dir / "m.wav";
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    test::write_adm_wav(adm, spec, kBlockFrames + 100);  // two source blocks
    const fs::path folder = dir / "render";
    fs::create_directory(folder);
    // A first render with nothing failing records the sequence of write calls, and the faults are
    // then placed from that list. The inner scope ends the counting before the first fault is
    // injected.
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(folder);
        ASSERT_TRUE(render_master_to_file(adm.string(), folder / "out.f32", [] { return false; }));
        kinds = counting->kinds();
    }
    // Made, written a block at a time, synced and closed.
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds.front(), WriteCall::Open);
    // One open, one fsync and one close account for the three calls taken off; all the rest must
    // be writes.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), WriteCall::Write), static_cast<long>(kinds.size() - 3));
    EXPECT_EQ(kinds[kinds.size() - 2], WriteCall::Fsync);
    EXPECT_EQ(kinds.back(), WriteCall::Close);
    for (const auto& c : write_fault_cases(kinds)) {
        SCOPED_TRACE(c.name());
        const auto fault = c.inject(folder);
        const auto r = render_master_to_file(adm.string(), folder / "out.f32", [] { return false; });
        // Without this check, a fault placed on a call that the render never makes would not be
        // noticed as such.
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().full().starts_with("render master " + adm.string() + ": ")) << r.error().full();
    }
}

// The master's header, its plan and its samples all come through one open of it.
TEST(RenderMaster, OpensTheMasterOnce) {
    test::TempDir dir;
    const fs::path adm = dir / "m.wav";
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    const std::uint64_t frames = kBlockFrames + 100;  // two source blocks
    test::write_adm_wav(adm, spec, frames);
    const std::pair<const char*, std::function<std::optional<std::uint64_t>()>> renders[] = {
        {"written", [&]() -> std::optional<std::uint64_t> {
             auto out = render_master_to_file(adm.string(), dir / "out.f32", [] { return false; });
             // An error and a missing plan both become an empty value, which can never equal the
             // expected frame count, so either one fails the test.
             if (!out || !*out) return std::nullopt;
             return (*out)->frames();
         }},
    };
    for (const auto& [name, render] : renders) {
        SCOPED_TRACE(name);
        // The counter must exist before the render starts, or the open it is meant to count would
        // be missed.
        tavik::test::OpenCounter counter(adm);
        ASSERT_TRUE(counter.watching());
        EXPECT_EQ(render(), frames);
        EXPECT_EQ(counter.opens(), 1);
    }
}

std::string report_json(const EncodeReport& r) {
    json::Writer w;
    json::write_json_value(w, serialize_encode_report(r));
    return w.take();
}

// The run compares files it reads a piece at a time; the report must be exactly the one
// the whole signals in memory give.
TEST(CompareCapture, FilesReadPieceByPieceGiveTheWholeSignalReport) {
    ProgrammeFiles p;
    // Guards the purpose of the test: with more than two pieces of master, the file reader has to
    // cross piece boundaries. If the piece size grows past this, make the programme longer.
    ASSERT_GT(p.master.frames, 2 * kFramesPerPiece);
    auto master = BusFrames::open_file(p.master_path, 48000, std::nullopt, {});
    ASSERT_TRUE(master) << master.error().full();
    EXPECT_EQ(master->frames(), p.master.frames);
    auto from_files = compare_capture(*master, p.capture_path, p.sidecar_path, {});
    ASSERT_TRUE(from_files) << from_files.error().full();
    ASSERT_TRUE(std::holds_alternative<EncodeReport>(*from_files));
    const auto in_memory = compare_encode(p.master, p.capture);
    ASSERT_TRUE(std::holds_alternative<EncodeReport>(in_memory));
    // Comparing the written JSON covers the whole report at once, including the digits of each
    // number, so a tiny difference in summation between the two paths would show.
    EXPECT_EQ(report_json(std::get<EncodeReport>(*from_files)), report_json(std::get<EncodeReport>(in_memory)));
    EXPECT_EQ(std::get<EncodeReport>(*from_files).alignment.lag_samples, 1536);
}

// A cancel during the comparison is seen at the next piece read, whichever stage is
// running (envelopes, fine lags, gains, channel measurements), not after the end.
TEST(CompareCapture, ACancelIsAnsweredAtTheNextPiece) {
    ProgrammeFiles p;
    std::size_t reads_before_cancel = 0;
    std::size_t asked = 0;
    // Lets reads_before_cancel calls pass and says yes on the next. With 3, calls one to three
    // answer no and the fourth cancels, which leaves asked at 4, the at + 1 expected below.
    const CancelTest cancelled = [&] { return ++asked > reads_before_cancel; };
    auto master = BusFrames::open_file(p.master_path, 48000, std::nullopt, cancelled);
    ASSERT_TRUE(master);
    std::size_t whole = 0;
    {
        // Counts the calls of a complete comparison and never cancels, since whole is already at
        // least 1 when it is compared with 0.
        const CancelTest counting = [&] { return ++whole == 0; };
        auto counted = BusFrames::open_file(p.master_path, 48000, std::nullopt, counting);
        ASSERT_TRUE(compare_capture(*counted, p.capture_path, p.sidecar_path, counting));
    }
    // The positions cover the very first call, an early one, the middle and the last but one, so
    // that the cancel lands in different stages.
    for (std::size_t at : {std::size_t{0}, std::size_t{3}, whole / 2, whole - 2}) {
        SCOPED_TRACE(at);
        reads_before_cancel = at;
        // Both captured variables must be reset before each comparison, because the callback is
        // shared by all rounds through the one open master.
        asked = 0;
        auto r = compare_capture(*master, p.capture_path, p.sidecar_path, cancelled);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), capture_cancelled());
        EXPECT_EQ(asked, at + 1);  // nothing read after the cancel was seen
    }
}

TEST(CompareCapture, CapturesThatCannotBeComparedAreBlockedAndUnreadableOnesFail) {
    ProgrammeFiles p;
    auto master = BusFrames::open_file(p.master_path, 48000, std::nullopt, {});
    ASSERT_TRUE(master);
    std::ofstream(p.sidecar_path) << R"({"channels":12,"sample_rate":48000,"dropouts":2})";
    auto dropped = compare_capture(*master, p.capture_path, p.sidecar_path, {});
    ASSERT_TRUE(dropped) << dropped.error().full();
    // A capture that can be read but not compared is a successful result holding a block; only a
    // failure to read is an error.
    EXPECT_TRUE(std::holds_alternative<EncodeBlock>(*dropped));
    // Puts the dropout count back to 0, so that the next block can only come from the shortened
    // file.
    std::ofstream(p.sidecar_path) << R"({"channels":12,"sample_rate":48000,"dropouts":0})";
    // Four bytes are one float sample, so the file no longer holds a whole number of 12-channel
    // frames.
    fs::resize_file(p.capture_path, fs::file_size(p.capture_path) - 4);
    auto cut = compare_capture(*master, p.capture_path, p.sidecar_path, {});
    ASSERT_TRUE(cut) << cut.error().full();
    EXPECT_TRUE(std::holds_alternative<EncodeBlock>(*cut));
    auto missing = compare_capture(*master, p.dir / "none.f32", p.sidecar_path, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(),
              "read capture " + (p.dir / "none.f32").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavik::encode
