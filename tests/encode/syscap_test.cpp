/*
 * Exercises finding, starting and reading the output of the capture tool, with small shell scripts
 * in a temporary folder standing in for it. Lookup inputs travel in a SyscapLookup, so a case sets
 * program folder, override and PATH by hand. Device listing chains lookup, process run and line
 * parsing; progress lines, exit meanings and capture arguments are tested as plain functions with
 * no process.
 */
#include "encode/syscap.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "support/syscap_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using tavik::test::TempDir;
using tavik::test::write_stand_in_tool;

// Candidates are added from weakest to strongest and earlier ones stay on disk, so each new match
// shows precedence: beside the program beats TAVIK_SYSCAP, which beats PATH.
TEST(LocateSyscap, CandidatesInOrder) {
    TempDir t;
    const fs::path prog = t / "prog", env_dir = t / "env", on_path = t / "bin", other = t / "bin2";
    for (const auto& d : {prog, env_dir, on_path, other}) fs::create_directories(d);
    write_stand_in_tool(on_path / "tavik-syscap.exe", "exit 0");
    write_stand_in_tool(other / "tavik-syscap", "exit 0");  // PATH is searched for the .exe name only
    // The double colon leaves an empty PATH entry; the search has to get past it, and past the
    // extensionless script, to reach the .exe in the last folder.
    const std::string path_var = fmt::format("{}::{}", other.string(), on_path.string());

    // Only through PATH.
    SyscapLookup where{prog, std::nullopt, path_var};
    EXPECT_EQ(locate_syscap(where).value(), on_path / "tavik-syscap.exe");

    // TAVIK_SYSCAP set: a folder fails at once, PATH is not searched; a file wins.
    where.syscap_env = env_dir.string();
    EXPECT_EQ(locate_syscap(where).error(),
              fmt::format("TAVIK_SYSCAP is set to {}, which is not an executable file. See {}", env_dir.string(),
                          kSyscapHint));
    write_stand_in_tool(env_dir / "tool", "exit 0");
    where.syscap_env = (env_dir / "tool").string();
    EXPECT_EQ(locate_syscap(where).value(), env_dir / "tool");

    // Beside the program: the name without extension before the .exe.
    write_stand_in_tool(prog / "tavik-syscap.exe", "exit 0");
    EXPECT_EQ(locate_syscap(where).value(), prog / "tavik-syscap.exe");
    write_stand_in_tool(prog / "tavik-syscap", "exit 0");
    EXPECT_EQ(locate_syscap(where).value(), prog / "tavik-syscap");

    // Nothing anywhere; a folder named like the tool is no candidate either.
    SyscapLookup none{t / "empty", std::nullopt, other.string()};
    fs::create_directories(t / "empty" / "tavik-syscap");
    EXPECT_EQ(locate_syscap(none).error(), kSyscapUnavailable);
    EXPECT_EQ(locate_syscap(SyscapLookup{}).error(), kSyscapUnavailable);
}

TEST(SyscapDevices, DeviceLinesAndTheirJson) {
    // A line needs a non-empty uid, a name that may be empty, and out= with an unsigned 64-bit
    // count; a line that breaks this is dropped and the others still parse. 18446744073709551615
    // is the largest count that fits, and one more is rejected, not wrapped.
    const std::string text =
        "abc\tSpeakers\tout=12\n"
        "crlf\tHeadphones\tout=+2\tignored\r\n"
        "noname\t\tout=18446744073709551615\n"
        "bare\tX\tout=\n"
        "neg\tX\tout=-2\n"
        "letters\tX\tout=12ch\n"
        "big\tX\tout=18446744073709551616\n"
        "two\tfields\n"
        "\tNo uid\tout=2\n"
        "plus\tX\tout=+\n"
        "last\tTail\tout=6";
    const std::vector<CaptureDevice> expected = {{"abc", "Speakers", 12},
                                                 {"crlf", "Headphones", 2},
                                                 {"noname", "", 18446744073709551615ull},
                                                 {"last", "Tail", 6}};
    EXPECT_EQ(parse_device_lines(text), expected);
    EXPECT_TRUE(parse_device_lines("").empty());

    // The largest count must come out digit for digit; going through a double would round it up by
    // one.
    EXPECT_EQ(json::to_json(expected, serialize_capture_devices),
              R"([{"uid":"abc","name":"Speakers","out_channels":12},{"uid":"crlf","name":"Headphones","out_channels":2},)"
              R"({"uid":"noname","name":"","out_channels":18446744073709551615},{"uid":"last","name":"Tail","out_channels":6}])");
}

TEST(SyscapDevices, ListingRunsTheToolWithItsOneArgument) {
    TempDir t;
    // The script checks its caller: exit 9 for a wrong argument list, exit 8 if standard input has
    // data. cat waits for end of input, so a pipe left open would stall the listing.
    const auto ok = write_stand_in_tool(t / "ok", R"sh(
[ "$#" = 1 ] && [ "$1" = "--list-devices" ] || exit 9
[ -z "$(cat)" ] || exit 8   # nothing arrives on standard input
printf 'abc\tSpeakers\tout=12\r\nxyz\tHDMI\tout=8\n'
echo "chatter on stderr" >&2)sh");
    const std::vector<CaptureDevice> devices = {{"abc", "Speakers", 12}, {"xyz", "HDMI", 8}};
    EXPECT_EQ(list_capture_devices(ok).value(), devices);
    EXPECT_EQ(run_encode_devices(SyscapLookup{std::nullopt, ok.string(), std::nullopt}).value(), devices);

    // The reason in the error is taken from standard error, with surrounding blanks and blank
    // lines trimmed off.
    const auto bad = write_stand_in_tool(t / "bad", R"(printf '  no audio service\n \n' >&2; exit 1)");
    EXPECT_EQ(list_capture_devices(bad).error().full(), "tavik-syscap --list-devices exited 1: no audio service");

    EXPECT_EQ(list_capture_devices(t / "missing").error().full(),
              fmt::format("run {} --list-devices: No such file or directory (os error 2)", (t / "missing").string()));
    EXPECT_EQ(run_encode_devices(SyscapLookup{}).error(), kSyscapUnavailable);

    // A tool that never exits does not hold the caller forever.
    const auto hung = write_stand_in_tool(t / "hung", "sleep 30");
    // The limit is far below the 30 s sleep, so getting this error shows the wait was cut short.
    EXPECT_EQ(list_capture_devices(hung, std::chrono::milliseconds(300)).error().full(),
              "tavik-syscap --list-devices did not exit within 0.3 s and was stopped");
}

TEST(SyscapProgress, ProgressLinesAndLogLines) {
    struct Case {
        const char* line;
        std::optional<std::pair<double, double>> progress;
    };
    // The prefix is case-sensitive and needs its space, and exactly one slash must separate two
    // numbers. Blanks around the numbers, signs and exponents are fine, so -1e1/+2.5E2 gives -10
    // and 250. Hex is refused, although strtod would read 0x10 as 16.
    const Case cases[] = {
        {"PROGRESS 12.5/300", std::pair{12.5, 300.0}},
        {"PROGRESS  3 /\t10 ", std::pair{3.0, 10.0}},
        {"PROGRESS -1e1/+2.5E2", std::pair{-10.0, 250.0}},
        {"PROGRESS12.5/300", std::nullopt},
        {"progress 12.5/300", std::nullopt},
        {"PROGRESS 1/2/3", std::nullopt},
        {"PROGRESS /300", std::nullopt},
        {"PROGRESS 12.5", std::nullopt},
        {"PROGRESS ", std::nullopt},
        {"PROGRESS", std::nullopt},
        {"PROGRESS 0x10/2", std::nullopt},
        {"tap started", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.progress) << c.line;
}

TEST(SyscapContract, ExitMeaningsAndCaptureArguments) {
    EXPECT_EQ(syscap_exit_meaning(4), "the tap never prepared (the endpoint is not rendering)");
    EXPECT_EQ(syscap_exit_meaning(3), "device not found, or it is not an output endpoint");
    for (int code : {1, 5, 7, -1}) EXPECT_EQ(syscap_exit_meaning(code), "unknown failure") << code;
    // A path or uid with a space stays one argument, with no quotes added.
    const std::vector<std::string> expected = {"/e/a b.mp4", "--device", "uid 1", "--out", "/t/c.f32", "--volume", "0"};
    EXPECT_EQ(capture_arguments("/e/a b.mp4", "uid 1", "/t/c.f32"), expected);
}

}  // namespace
}  // namespace tavik::encode
