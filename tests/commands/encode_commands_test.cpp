/*
 * Runs the encode check through a Dispatcher, with small shell scripts in place of the capture
 * tool. EncodeFixture prepares the master, the temporary folder and the event recorder; a test
 * then calls encode_run and looks at the answer, the events and what is left on disk. A finished
 * run is kept for a later export_report on the same Dispatcher and path, so the order of those two
 * calls matters. The remaining tests cover cancelling, a missing tool and refused arguments.
 */
#include "commands/encode_commands.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_fixtures.hpp"
#include "commands/dispatch.hpp"
#include "commands/report_file.hpp"
#include "encode/encode_fixtures.hpp"
#include "encode/encode_run.hpp"
#include "encode/thresholds.hpp"
#include "support/adm_builder.hpp"
#include "support/syscap_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/master_reader.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Records the events a Dispatcher sends. The lock is needed because they can arrive on another
// thread while the test reads them.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
    std::promise<void> first;
    bool signalled = false;

    void add(std::string_view event, std::string_view payload) {
        std::lock_guard lock(mutex);
        seen.emplace_back(event, payload);
        // A promise can be set only once and throws the second time, so the flag lets just the
        // first event through.
        if (!signalled) {
            signalled = true;
            first.set_value();
        }
    }
    // Returns a copy made under the lock, so the caller can compare it while events still arrive.
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// A short 7.1.2 ADM master of modulated noise, the capture of its render (1,536 frames
// late, 0.8 in level) and the folders of one encode check.
struct EncodeFixture {
    test::TempDir dir;
    fs::path temp = dir / "tmp";
    // The characters & < > are there on purpose: they show whether the exported HTML escapes the
    // file name.
    std::string adm = (dir / "Mix & <Master>.wav").string();
    fs::path capture_source = dir / "made.f32";
    Events events;
    // Declared last so that it is destroyed first, while the events and folders its callback and
    // jobs use still exist.
    std::optional<Dispatcher> d;

    // Without a tool the lookup holds nothing, which is how tests reach the "unavailable" answer.
    // Without a master the path in `adm` is set but no file is written, so the test can put its
    // own there.
    explicit EncodeFixture(std::optional<fs::path> tool, bool with_master = true) {
        fs::create_directories(temp);
        if (with_master) {
            test::AdmSpec spec;
            spec.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
            // The generated master has 12 interleaved channels and the bed has 10, so the loop
            // below keeps the first 10 of each frame: frame 1 takes samples 12 to 21 and skips 22
            // and 23.
            const auto twelve = encode::test_fixtures::make_master(48000, 48000 * 2, 21);
            std::vector<float> ten;
            ten.reserve(twelve.frames * 10);
            for (std::uint64_t fr = 0; fr < twelve.frames; ++fr)
                ten.insert(ten.end(), twelve.samples.begin() + fr * 12, twelve.samples.begin() + fr * 12 + 10);
            test::write_adm_wav(adm, spec, ten);
        }
        CommandContext ctx{.temp_dir = temp};
        // Captures `this`, so the fixture must stay where it was built.
        ctx.events = [this](std::string_view e, std::string_view p) { events.add(e, p); };
        ctx.syscap_lookup = encode::SyscapLookup{std::nullopt, tool ? std::optional(tool->string()) : std::nullopt,
                                                 std::nullopt};
        d.emplace(std::move(ctx));
    }

    // Renders the master and writes a delayed copy at 0.8 level as bare floats without a header.
    // Call it before encode_run, since the tool copies this file when it runs. A failed ASSERT
    // leaves only this function, not the calling test.
    void write_capture(std::int64_t delay) {
        auto master = test::render_pcm_at(adm);
        ASSERT_TRUE(master && *master);
        const auto made = encode::test_fixtures::capture_of(**master, delay, 0.8, 480);
        std::ofstream(capture_source, std::ios::binary)
            .write(reinterpret_cast<const char*>(made.samples.data()),
                   static_cast<std::streamsize>(made.samples.size() * sizeof(float)));
    }

    // Nothing left of a run: the private folder holds no file, and nothing else was made.
    bool temp_is_empty() const {
        // This folder may stay behind, but only empty; any other entry in the temporary folder
        // counts as a leftover.
        const fs::path own = report_folder_path(temp);
        for (const auto& e : fs::directory_iterator(temp))
            if (e.path() != own) return false;
        return !fs::exists(own) || fs::is_empty(own);
    }
    // The scripts in these tests use at most their fifth argument, so the encoded path and the
    // device are mere names to them.
    Json run_args(std::string id = "enc-1") const {
        return Json{{"adm", adm}, {"encoded", "/enc/Mix.mp4"}, {"device", "dev-1"}, {"runId", id}};
    }
};

// The script reports progress and one log line on stderr, copies `source` to its fifth argument
// and puts the sidecar both beside it and on stdout. `source` need not exist until the script
// runs. The sidecar stands in single shell quotes, so it must not contain one.
fs::path copying_tool(const fs::path& dir, const fs::path& source, std::string_view sidecar) {
    return test::write_stand_in_tool(dir / "tavik-syscap",
                                     fmt::format("echo 'PROGRESS 3/10' >&2\necho 'tap ok' >&2\ncp '{0}' \"$5\"\n"
                                                 "echo '{1}' > \"$5.json\"\necho '{1}'",
                                                 source.string(), sidecar));
}

TEST(EncodeRun, CapturesComparesAndStoresTheSectionForTheReport) {
    test::TempDir tools;
    EncodeFixture f(copying_tool(tools.path(), tools / "made.f32", test::stand_in_sidecar()));
    // The script had to be written before the fixture existed, so the capture lives in the tools
    // folder, and the fixture must be pointed to the same path before write_capture.
    f.capture_source = tools / "made.f32";
    f.write_capture(1536);

    auto a = f.d->call("encode_run", f.run_args("enc-lx3-1"));
    ASSERT_TRUE(a) << a.error();
    const Json answer = Json::parse(*a);
    // Compared as raw text because parsing would lose the order of the keys.
    EXPECT_TRUE(a->starts_with("{\"report\":{\"advisories\":")) << a->substr(0, 80);
    EXPECT_TRUE(a->ends_with(",\"blocked\":false}"));
    // The lag found must equal the delay written into the capture.
    EXPECT_EQ(answer["report"]["alignment"]["lag_samples"], 1536);
    // "PROGRESS 3/10" turns into a progress event of 3.0 out of 10.0 seconds, and the other stderr
    // line is passed on as a log event, in the order written.
    EXPECT_EQ(f.events.all(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"encode-progress", R"({"run_id":"enc-lx3-1","done_seconds":3.0,"total_seconds":10.0})"},
                  {"encode-log", R"({"run_id":"enc-lx3-1","line":"tap ok"})"}}));
    EXPECT_TRUE(f.temp_is_empty());  // capture and sidecar removed after success

    // The next report export of this very path text carries the section.
    auto exported = f.d->call("export_report", Json{{"path", f.adm}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(exported) << exported.error();
    const std::string html = test::read_text(Json::parse(*exported).get<std::string>());
    const auto at = html.find("<section class=\"encode\">");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(at, html.rfind("</body>"));
}

// The capture's names are fixed and guessable: it is written only inside this user's
// private folder, never straight into the shared temporary folder.
TEST(EncodeRun, TheCaptureGoesIntoThePrivateFolder) {
    test::TempDir tools;
    const fs::path seen = tools / "seen.txt";
    // The script only notes the path it was given and fails with exit code 4, so no capture is
    // ever made.
    EncodeFixture f(test::write_stand_in_tool(tools / "tavik-syscap", fmt::format("echo \"$5\" > '{}'; exit 4",
                                                                                   seen.string())));
    ASSERT_FALSE(f.d->call("encode_run", f.run_args("enc-9")));
    std::string capture;
    // Reading a line drops the newline that echo added, which would otherwise spoil the path
    // comparison.
    std::getline(std::ifstream(seen), capture);
    const fs::path own = report_folder_path(f.temp);
    EXPECT_EQ(fs::path(capture), own / "tavik-encode-enc-9.f32");
    // Exactly the owner's three permissions: any bit for group or others fails the test.
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(f.temp_is_empty());
}

// The samples are a good capture without delay; it is the sidecar's 3 dropouts that stop the
// comparison. The command still succeeds: the answer says blocked, with one block and no channels,
// instead of an error.
TEST(EncodeRun, CaptureThatCannotBeComparedAnswersTheSkippedReport) {
    test::TempDir tools;
    EncodeFixture f(copying_tool(tools.path(), tools / "made.f32",
                                 R"({"channels":12,"sample_rate":48000,"dropouts":3})"));
    f.capture_source = tools / "made.f32";
    f.write_capture(0);
    auto a = f.d->call("encode_run", f.run_args());
    ASSERT_TRUE(a) << a.error();
    const Json answer = Json::parse(*a);
    EXPECT_EQ(answer["blocked"], true);
    ASSERT_EQ(answer["report"]["blocks"].size(), 1u);
    EXPECT_EQ(answer["report"]["channels"], Json::array());
}

// The file is a plain 2-channel wave of 4,800 frames without ADM data. As no tool is set, success
// shows that the render plan is looked at before the tool.
TEST(EncodeRun, MasterWithoutRenderPlanNeedsNoTool) {
    EncodeFixture f(std::nullopt, false);
    test::write_float_wav(f.adm, 48000, 2, std::vector<float>(9600, 0.1f));
    auto a = f.d->call("encode_run", f.run_args());
    ASSERT_TRUE(a) << a.error();
    const std::string message = encode::no_render_plan_message(f.adm);
    std::string message_json;
    json::append_string(message_json, message);
    // Doubled braces are fmt's escape for single ones. The version is read from the loaded
    // thresholds, so a new threshold version does not break this text.
    EXPECT_EQ(*a, fmt::format(R"({{"report":{{"advisories":[],"blocks":[{{"kind":"no_render_plan","message":{}}}],)"
                              R"("channels":[],"schema":"tavik-encode/1","thresholds_calibrated":false,)"
                              R"("thresholds_version":"{}","unverified_channel_map":[]}},"blocked":true}})",
                              message_json, encode::load_thresholds().version));

    // A blocked run is stored for the report as well.
    auto exported = f.d->call("export_report", Json{{"path", f.adm}, {"spec", "umg-atmos"}});
    ASSERT_TRUE(exported) << exported.error();
    const std::string html = test::read_text(Json::parse(*exported).get<std::string>());
    EXPECT_NE(html.find("<p class=\"block\">No comparison was made:</p>\n<ul class=\"blocks\">\n<li>" +
                        encode::escape_encode_html(message) + "</li>\n</ul>\n</section>\n"),
              std::string::npos);
    // The escaped name is spelled out here, so this check does not depend on escape_encode_html,
    // which built the expected text above.
    EXPECT_NE(html.find("Mix &amp; &lt;Master&gt;.wav carries no ADM render plan"), std::string::npos);
}

TEST(EncodeRun, MissingToolIsLookedForAfterTheRender) {
    EncodeFixture f(std::nullopt);
    EXPECT_EQ(f.d->call("encode_run", f.run_args()), CommandAnswer(std::unexpected(std::string(encode::kSyscapUnavailable))));
    EXPECT_TRUE(f.temp_is_empty());

    // With neither a tool nor a readable master, the error about the master wins, which shows that
    // the master is opened first.
    EncodeFixture broken(std::nullopt, false);
    std::ofstream(broken.adm) << "not a wave file";
    auto a = broken.d->call("encode_run", broken.run_args());
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().text.starts_with(fmt::format("open master {}: ", broken.adm))) << a.error();
    EXPECT_TRUE(broken.temp_is_empty());
}

TEST(EncodeRun, OneCaptureAtATimeAndCancel) {
    test::TempDir tools;
    // The first line tells the test that the tool is running; the sleep keeps it running while the
    // second run and the cancel are tried.
    const auto tool = test::write_stand_in_tool(tools / "tavik-syscap", "echo 'tap started' >&2; sleep 30");
    EncodeFixture f(tool);
    EXPECT_EQ(f.d->call("encode_cancel", Json::object()), CommandAnswer("false"));

    std::promise<CommandAnswer> first;
    // The callback refers to the local promise, so the test must not end before the answer has
    // come; the get() below waits for it.
    f.d->invoke("encode_run", f.run_args("enc-a"), [&](CommandAnswer a) { first.set_value(std::move(a)); });
    auto answered = first.get_future();
    // The tool is playing once its first line has arrived.
    ASSERT_EQ(f.events.first.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Refused at once, and the first capture goes on: the cancel that follows still finds it.
    EXPECT_EQ(f.d->call("encode_run", f.run_args("enc-b")),
              CommandAnswer(std::unexpected(std::string("a capture is already running"))));
    EXPECT_EQ(f.d->call("encode_cancel", Json::object()), CommandAnswer("true"));
    EXPECT_EQ(answered.get(), CommandAnswer(std::unexpected(Rejection("capture cancelled", "cancelled"))));
    // Asked only after the first run has answered; by then there is nothing left to cancel.
    EXPECT_EQ(f.d->call("encode_cancel", Json::object()), CommandAnswer("false"));
    EXPECT_TRUE(f.temp_is_empty());
}

TEST(EncodeCommands, DevicesAndArgumentErrors) {
    test::TempDir tools;
    // The raw string leaves \t and \n for the shell's printf to turn into tabs and a newline. The
    // three fields become uid, name and, from "out=12", 12 output channels.
    const auto tool = test::write_stand_in_tool(tools / "tool", R"(printf 'abc\tSpeakers\tout=12\n')");
    EncodeFixture f(tool, false);
    EXPECT_EQ(f.d->call("encode_devices", Json::object()),
              CommandAnswer(R"([{"uid":"abc","name":"Speakers","out_channels":12}])"));
    EncodeFixture none(std::nullopt, false);
    EXPECT_EQ(none.d->call("encode_devices", Json::object()),
              CommandAnswer(std::unexpected(std::string(encode::kSyscapUnavailable))));

    Json args = f.run_args();
    args.erase("runId");
    EXPECT_EQ(f.d->call("encode_run", args),
              CommandAnswer(std::unexpected(invalid_args_text("runId", "encode_run",
                                                              missing_key_text("encode_run", "runId")))));
    // Starts from complete arguments again, so that the wrong type is the only fault.
    args = f.run_args();
    args["device"] = 3;
    EXPECT_EQ(f.d->call("encode_run", args),
              CommandAnswer(std::unexpected(std::string(
                  "invalid args `device` for command `encode_run`: invalid type: integer `3`, expected a string"))));
    // Refused arguments must not leave a capture marked as running, which would block the next
    // run.
    EXPECT_FALSE(encode::is_capture_running(*f.d->context().state->encode));
}

}  // namespace
}  // namespace tavik
