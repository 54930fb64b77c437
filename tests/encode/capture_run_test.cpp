/*
 * Runs small shell scripts in place of the capture tool and checks what run_capture gives back:
 * the sidecar path on success, or an error with an exact text. A script finds the capture path in
 * $5, reports on standard error and prints sidecar JSON on standard output. Standard error lines
 * arrive through a callback, and cancel acts on the same run.capture state that run_capture was
 * given. The later tests cover runs that end early or outlast their tool.
 */
#include "encode/capture_run.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "encode/syscap.hpp"
#include "support/syscap_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using tavik::test::stand_in_sidecar;
using tavik::test::TempDir;
using tavik::test::write_stand_in_tool;

// State for one run. dir is declared before capture because members are initialised in declaration
// order and the path is built from it.
struct Capture {
    TempDir dir;
    fs::path capture = dir / "tavik-encode-enc-1.f32";
    std::vector<std::string> lines;
    EncodeRun run;

    // Runs the script to its end before returning. Each line is copied into a std::string because
    // the callback receives only a view.
    Result<fs::path> go(std::string_view body, std::uint32_t silence_s = 30) {
        const auto tool = write_stand_in_tool(dir / "tool", body);
        return run_capture(tool, "/enc/take.mp4", "dev-1", capture, silence_s, run.capture,
                           [this](std::string_view line) { lines.emplace_back(line); });
    }
};

TEST(RunCapture, ForwardsStandardErrorLinesAndFindsTheSidecar) {
    Capture c;
    // $5 is the path after --out, and a differing argument list ends the script with exit 2. fmt
    // turns the doubled braces into ${5%.f32}, which strips the suffix, so both
    // tavik-encode-enc-1.f32.json and tavik-encode-enc-1.json are written.
    const std::string body = fmt::format(R"(
[ "$*" = "/enc/take.mp4 --device dev-1 --out $5 --volume 0" ] || exit 2
printf 'tap started\nPROGRESS 1/2\r\nlast line without end' >&2
: > "$5"
echo '{sidecar}' > "$5.json"
echo '{sidecar}' > "${{5%.f32}}.json"
printf '\n  {sidecar}\n')",
                                         fmt::arg("sidecar", stand_in_sidecar()));
    auto r = c.go(body);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, fs::path(c.capture.string() + ".json"));  // the appended name comes first
    // The carriage return before a newline is dropped, and text left without a newline when the
    // stream ends still counts as a line.
    EXPECT_EQ(c.lines, (std::vector<std::string>{"tap started", "PROGRESS 1/2", "last line without end"}));
    EXPECT_FALSE(c.run.capture.job);  // released

    // Only the replaced name.
    Capture d;
    auto only = d.go(fmt::format("echo '{0}' > \"${{5%.f32}}.json\"; echo '{0}'", stand_in_sidecar()));
    ASSERT_TRUE(only) << only.error().full();
    EXPECT_EQ(*only, d.dir / "tavik-encode-enc-1.json");
}

TEST(RunCapture, DecisionTexts) {
    const std::string hint(kSyscapHint);
    const std::string sidecar = stand_in_sidecar();
    const std::string long_text(250, 'x');
    struct Case {
        std::string body;
        std::string message;
    };
    Capture dummy;
    const std::string cap = dummy.capture.string();
    // A nonzero exit is reported even when standard output holds a valid sidecar, as the exit 1
    // row shows. With exit 0, blanks alone count as no sidecar, and text before the JSON spoils
    // it. Quoted output is cut to 200 of the 250 characters. In the last row cap.size() - 4 takes
    // off .f32.
    const std::vector<Case> cases = {
        {"exit 4", fmt::format("tavik-syscap exited 4: the tap never prepared (the endpoint is not rendering). See {}", hint)},
        {"exit 5", fmt::format("tavik-syscap exited 5: unknown failure. See {}", hint)},
        {"exit 7", fmt::format("tavik-syscap exited 7: unknown failure. See {}", hint)},
        {"echo '" + sidecar + "'; exit 1", fmt::format("tavik-syscap exited 1: unknown failure. See {}", hint)},
        {"printf ' \\n\\t '", "tavik-syscap exited 0 but printed no sidecar JSON on stdout"},
        {"echo 'tap ok'; echo '" + sidecar + "'", "tavik-syscap stdout is not sidecar JSON: tap ok\n" + sidecar},
        {"echo " + long_text, "tavik-syscap stdout is not sidecar JSON: " + long_text.substr(0, 200)},
        {"echo '" + sidecar + "'",
         fmt::format("tavik-syscap wrote no sidecar next to {0} (looked for {0}.json and {1}.json)", cap,
                     cap.substr(0, cap.size() - 4))},
    };
    for (const auto& c : cases) {
        Capture run;
        run.capture = dummy.capture;  // the same path text in every message
        auto r = run.go(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
        if (c.message.starts_with("tavik-syscap stdout is not sidecar JSON")) {
            EXPECT_EQ(r.error().causes.size(), 1u);
        }
    }
}

TEST(RunCapture, SilenceStopsTheToolWithEverythingItStarted) {
    Capture c;
    // The one second limit runs out long before the 30 second sleep ends, so the last echo must
    // not be delivered.
    auto r = c.go("echo started >&2; sleep 30; echo never >&2", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              fmt::format("tavik-syscap produced no output for 1 s and was stopped; the capture is incomplete. "
                          "Capture is real-time, so silence means the tap stopped running, not that it finished. "
                          "See {}",
                          kSyscapHint));
    EXPECT_EQ(c.lines, std::vector<std::string>{"started"});
}

TEST(RunCapture, CancellationBeforeAndDuringTheCapture) {
    {
        Capture c;
        cancel(c.run.capture);
        auto r = c.go("touch \"$5\"");
        EXPECT_EQ(r.error(), capture_cancelled("capture cancelled before it started"));
        EXPECT_FALSE(fs::exists(c.capture));  // never started
    }
    {
        // Cancelled from another thread while the tool plays: the job stops it, and the
        // cancellation wins over the exit code of the killed tool.
        Capture c;
        // Set from the line callback, so the cancel below comes only once the tool is running. A
        // promise can be set only once, hence a single line of output.
        std::promise<void> playing;
        const auto tool = write_stand_in_tool(c.dir / "tool", "echo 'PROGRESS 0/10' >&2; sleep 30; exit 0");
        // std::launch::async forces a separate thread; a deferred call would not begin until get,
        // and the wait on playing would never return.
        auto done = std::async(std::launch::async, [&] {
            return run_capture(tool, "e", "d", c.capture, 30, c.run.capture, [&](std::string_view) {
                playing.set_value();
            });
        });
        playing.get_future().wait();
        cancel(c.run.capture);
        EXPECT_EQ(done.get().error(), capture_cancelled());
    }
    {
        // A cancellation seen right after a line ends the receive loop.
        Capture c;
        const auto tool = write_stand_in_tool(c.dir / "tool", "echo one >&2; echo two >&2; sleep 30");
        auto r = run_capture(tool, "e", "d", c.capture, 30, c.run.capture,
                             [&](std::string_view line) {
                                 c.lines.emplace_back(line);
                                 cancel(c.run.capture);
                             });
        EXPECT_EQ(r.error(), capture_cancelled());
        EXPECT_EQ(c.lines, std::vector<std::string>{"one"});
    }
}

// A process the tool starts in a session of its own escapes the group kill and keeps
// the tool's streams open. Once the tool itself has exited (or was stopped by a cancel),
// the run answers after a short grace instead of waiting for that process.
TEST(RunCapture, AProcessThatLeftTheGroupDoesNotHoldTheAnswer) {
    struct Case {
        std::string name;
        bool cancel;
    };
    for (const Case& k : {Case{"tool exits", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(k.name);
        Capture c;
        const fs::path pid_file = c.dir / "escaped.pid";
        // setsid moves the helper into a new session, and exec keeps its process id, so the file
        // names the sleeping process itself. The loop holds back the PROGRESS line until the file
        // has content, so the helper has left the group by then.
        const std::string body = fmt::format(R"(
setsid sh -c 'echo $$ > "{pid}"; exec sleep 60' &
while [ ! -s "{pid}" ]; do sleep 0.01; done
echo 'PROGRESS 0/10' >&2
{rest})",
                                             fmt::arg("pid", pid_file.string()),
                                             fmt::arg("rest", k.cancel ? "sleep 60" : "exit 5"));
        const auto tool = write_stand_in_tool(c.dir / "tool", body);
        auto done = std::async(std::launch::async, [&] {
            // The 120 second silence limit exceeds the 60 second sleeps and the 20 second wait, so
            // silence cannot end the run.
            return run_capture(tool, "e", "d", c.capture, 120, c.run.capture, [&](std::string_view) {
                if (k.cancel) cancel(c.run.capture);
            });
        });
        const bool answered = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Stays 0 when no id can be read; the check below then skips the kill, since kill with 0
        // would signal the test's own process group.
        int escaped = 0;
        std::ifstream(pid_file) >> escaped;
        // Has to come before the assertion: a failed one leaves the test, and the future from
        // std::async then blocks in its destructor until the run returns. Killing the helper
        // releases the streams it holds.
        if (escaped > 0) ::kill(escaped, SIGKILL);
        ASSERT_TRUE(answered) << "the run waited for the escaped process";
        const auto r = done.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), k.cancel ? std::string(kCaptureCancelled)
                                             : fmt::format("tavik-syscap exited 5: unknown failure. See {}", kSyscapHint));
    }
}

TEST(RunCapture, ToolThatCannotStart) {
    Capture c;
    EncodeRun run;
    const fs::path missing = c.dir / "nope";
    auto r = run_capture(missing, "e", "d", c.capture, 30, run.capture, [](std::string_view) {});
    EXPECT_EQ(r.error().full(), fmt::format("spawn {}: No such file or directory (os error 2)", missing.string()));
}

TEST(RunCapture, StandardErrorThatStopsBeingTextIsNoLongerForwarded) {
    // For printf, \377 is the byte 0xFF, which never occurs in UTF-8. The short sleep gives the
    // reader time to stop, and the last echo sits in a subshell so that a failed write cannot end
    // the script.
    Capture c;
    // The tool's later writes to standard error meet a closed pipe; it exits 0 anyway.
    auto r = c.go(fmt::format("echo '{0}' > \"$5.json\"; echo '{0}'; echo ok >&2; printf 'bad \\377\\n' >&2; "
                              "sleep 0.2; (echo after >&2); exit 0",
                              stand_in_sidecar()));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(c.lines, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace tavik::encode
