#include "cli/cli.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/child_process.hpp"
#include "commands/command_fixtures.hpp"
#include "commands/qc_commands.hpp"
#include "commands/report_file.hpp"
#include "core/json_writer.hpp"
#include "qc/stereo.hpp"
#include "support/example_master.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kCli = TAVIK_CLI_PATH;

test::ChildProcess::Result run_cli(const std::vector<std::string>& args, const std::string& input = {},
                                   const std::vector<std::string>& env = {}) {
    test::ChildProcess p(kCli, args, env);
    if (!input.empty()) p.write(input);
    return p.finish();
}

TEST(CliKeys, KebabCaseBecomesCamelCase) {
    EXPECT_EQ(cli::camel_case_key("stereo-ref"), "stereoRef");
    EXPECT_EQ(cli::camel_case_key("renderer-report"), "rendererReport");
    EXPECT_EQ(cli::camel_case_key("reference-index"), "referenceIndex");
    EXPECT_EQ(cli::camel_case_key("stereoRef"), "stereoRef");
    EXPECT_EQ(cli::camel_case_key("path"), "path");
}

TEST(CliCommandLine, KeysValuesAndTheWholeArgumentObject) {
    auto parse = [](std::vector<std::string_view> w) { return cli::parse_command_line(w); };
    auto cl = parse({"check_file", "--path", "x.wav", "--stereo-ref", "r.wav", "--spec", "umg-atmos"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->mode, cli::Mode::Command);
    EXPECT_EQ(cl->command, "check_file");
    EXPECT_EQ(cl->args, (Json{{"path", "x.wav"}, {"stereoRef", "r.wav"}, {"spec", "umg-atmos"}}));

    // --args gives the object, keyed values set text on top of it wherever they stand.
    cl = parse({"album_table", "--dir", "d", "--args", R"({"referenceIndex":2,"dir":"x"})"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->args, (Json{{"referenceIndex", 2}, {"dir", "d"}}));

    EXPECT_EQ(parse({"--stdio"})->mode, cli::Mode::Stdio);
    EXPECT_EQ(parse({"--list"})->mode, cli::Mode::List);
    EXPECT_EQ(parse({"--help"})->mode, cli::Mode::Help);

    for (std::vector<std::string_view> bad : std::vector<std::vector<std::string_view>>{
             {}, {"--stdio", "x"}, {"--bogus"}, {"check_file", "--path"}, {"check_file", "path", "x"},
             {"check_file", "--args", "[1]"}, {"check_file", "--args", "{bad"}, {"check_file", "--", "x"}})
        EXPECT_FALSE(parse(bad)) << (bad.empty() ? "(nothing)" : bad[0]);
}

TEST(CliStdio, RequestAndResponseLines) {
    auto r = cli::parse_stdio_request(R"({"id":7,"cmd":"album_table","args":{"referenceIndex":1}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Json(7));
    EXPECT_EQ(r->cmd, "album_table");
    EXPECT_EQ(r->args, (Json{{"referenceIndex", 1}}));
    EXPECT_EQ(cli::parse_stdio_request(R"({"id":"a","cmd":"list_specs"})")->args, Json::object());
    EXPECT_EQ(cli::parse_stdio_request(R"({"id":"a","cmd":3})").error().first, Json("a"));
    EXPECT_FALSE(cli::parse_stdio_request("[]"));
    EXPECT_FALSE(cli::parse_stdio_request(R"({"cmd":"x","args":[1]})"));

    // The value is spliced as written: 1.10 would become 1.1 through a JSON library.
    EXPECT_EQ(cli::stdio_response_line(Json(3), CommandAnswer("{\"x\":1.10}")), R"({"id":3,"ok":true,"value":{"x":1.10}})");
    EXPECT_EQ(cli::stdio_response_line(Json("q"), std::unexpected(std::string("no \"good\""))),
              R"({"id":"q","ok":false,"error":"no \"good\""})");
    // A byte answer (a picture) is not JSON: it goes out as the list of its byte values.
    EXPECT_EQ(cli::stdio_response_line(Json(1), CommandAnswer(std::string("\xff\0A", 3)), AnswerBody::Bytes),
              R"({"id":1,"ok":true,"value":[255,0,65]})");
    EXPECT_EQ(cli::stdio_response_line(Json(2), CommandAnswer(std::string()), AnswerBody::Bytes),
              R"({"id":2,"ok":true,"value":[]})");
    EXPECT_EQ(cli::event_line("album-progress", R"({"done":1})"), R"({"event":"album-progress","payload":{"done":1}})");
    EXPECT_EQ(cli::progress_text("album-progress", R"({"done":1,"total":3,"current":"Song\u001b[2J"})"),
              "measuring track 1/3: Song [2J");
}

TEST(CliBinary, ListUsageAndErrors) {
    auto list = run_cli({"--list"});
    EXPECT_EQ(list.exit_code, 0);
    std::string names;
    for (const auto& c : command_table()) names += std::string(c.name) + "\n";
    EXPECT_EQ(list.out, names);

    auto usage = run_cli({});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("usage: tavik-qc-cli COMMAND"), std::string::npos);
    EXPECT_EQ(run_cli({"check_file", "--path"}).exit_code, 2);

    auto unknown = run_cli({"check_files", "--path", "x"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "Command check_files not found\n");

    auto missing = run_cli({"stereo_measure"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err,
              "invalid args `path` for command `stereo_measure`: command stereo_measure missing required key path\n");

    auto mistyped = run_cli({"stereo_measure", "--args", R"({"path":5})"});
    EXPECT_EQ(mistyped.exit_code, 1);
    EXPECT_EQ(mistyped.err, "invalid args `path` for command `stereo_measure`: invalid type: integer `5`, expected a string\n");
}

TEST(CliBinary, AnswersAreTheDispatchersTextAndReportsGoToTheUsersFolder) {
    test::TempDir dir;
    auto tone = test::sine(997.0, -18.0, 48000, 48000 * 2);
    test::write_pcm_wav(dir / "Mix.final.wav", 48000, 2, test::repeat_channels(tone, 2));
    const std::string path = (dir / "Mix.final.wav").string();
    const std::string tmp_env = "TMPDIR=" + dir.path().string();

    auto measured = run_cli({"stereo_measure", "--path", path}, {}, {tmp_env});
    EXPECT_EQ(measured.exit_code, 0) << measured.err;
    EXPECT_EQ(measured.out, json::to_json(measure_stereo_file(path).value(), serialize_stereo_measurement) + "\n");

    auto exported = run_cli({"export_stereo_report", "--path", path}, {}, {tmp_env});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    const fs::path report = report_folder_path(dir.path()) / "tavik-qc-stereo-Mix.final.html";
    EXPECT_EQ(exported.out, Json(report.string()).dump() + "\n");
    EXPECT_TRUE(fs::is_regular_file(report));
}

TEST(CliBinary, CheckFileAnswersTheAnalysisAndExportWritesTheReport) {
    test::TempDir dir;
    const std::string path = (dir / "Song.wav").string();
    test::write_example_master(path, {.seconds = 2.0});
    auto tone = test::sine(440.0, -20.0, 48000, 96000);
    test::write_pcm_wav(dir / "ref.wav", 48000, 2, test::repeat_channels(tone, 2));
    const std::string ref = (dir / "ref.wav").string();

    // --stereo-ref is the kebab-case spelling of stereoRef.
    auto checked = run_cli({"check_file", "--path", path, "--spec", "umg-atmos", "--stereo-ref", ref});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    auto direct = check_file_task({.path = path, .spec = "umg-atmos", .stereo_ref = ref});
    ASSERT_TRUE(direct);
    EXPECT_EQ(checked.out, json::to_json(*direct, serialize_file_analysis) + "\n");

    auto exported = run_cli({"export_report", "--args", Json{{"path", path}, {"spec", nullptr}}.dump()}, {},
                            {"TMPDIR=" + dir.path().string()});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    const fs::path report = report_folder_path(dir.path()) / "tavik-qc-Song.html";
    EXPECT_EQ(exported.out, Json(report.string()).dump() + "\n");
    EXPECT_TRUE(fs::is_regular_file(report));

    auto unknown = run_cli({"check_file", "--path", path, "--spec", "Apple-Music"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "unknown spec 'Apple-Music'\n");
}

TEST(CliBinary, ProgressEventsAreJsonLinesOnStandardError) {
    test::TempDir dir;
    test::write_album(dir / "Album", {{"01", "One"}, {"02", "Two"}, {"03", "Three"}});
    auto r = run_cli({"album_measure", "--dir", (dir / "Album").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Json::parse(r.out).contains("table"));
    std::istringstream lines(r.err);
    std::set<std::uint64_t> done;
    for (std::string line; std::getline(lines, line);) {
        const Json e = Json::parse(line);
        EXPECT_EQ(e["event"], "album-progress");
        EXPECT_EQ(e["payload"]["total"], 3);
        done.insert(e["payload"]["done"].get<std::uint64_t>());
    }
    EXPECT_EQ(done, (std::set<std::uint64_t>{1, 2, 3}));
}

TEST(CliBinary, StdioAnswersInterleavedRequestsByIdWhileAnAlbumIsMeasured) {
    test::TempDir dir;
    std::vector<test::AlbumTrackFiles> tracks;
    for (int i = 1; i <= 12; ++i) tracks.push_back({fmt::format("{:02}", i), fmt::format("Track {}", i)});
    test::write_album(dir / "Album", tracks, 2.0);

    test::ChildProcess p(kCli, {"--stdio"});
    p.write(Json{{"id", 1}, {"cmd", "album_measure"}, {"args", {{"dir", (dir / "Album").string()}}}}.dump() + "\n");
    // Once the measurement reports progress, send more requests while it runs.
    auto first_event = p.read_line();
    ASSERT_TRUE(first_event);
    const Json event = Json::parse(*first_event);
    ASSERT_EQ(event["event"], "album-progress");
    ASSERT_LT(event["payload"]["done"].get<int>(), 8);
    p.write(R"({"id":"two","cmd":"path_is_dir","args":{"path":"/"}})" "\n");
    p.write(R"({"id":3,"cmd":"album_table","args":{}})" "\n");
    p.write(R"({"id":4,"cmd":"nope"})" "\n");
    p.write("not json\n");
    p.write(R"({"id":5,"cmd":"album_table","args":{"referenceIndex":"x"}})" "\n");

    std::map<std::string, std::string> answers;  // id -> line
    std::vector<std::string> order;
    std::size_t events = 1;
    while (answers.size() < 6) {
        auto line = p.read_line();
        ASSERT_TRUE(line) << "answers so far: " << answers.size();
        const Json v = Json::parse(*line);
        if (v.contains("event")) {
            ++events;
            continue;
        }
        order.push_back(v["id"].dump());
        answers[v["id"].dump()] = *line;
    }
    EXPECT_EQ(answers["\"two\""], R"({"id":"two","ok":true,"value":true})");
    EXPECT_EQ(answers["3"], R"({"id":3,"ok":false,"error":"no album has been measured yet"})");
    EXPECT_EQ(answers["4"], R"({"id":4,"ok":false,"error":"Command nope not found"})");
    EXPECT_EQ(answers["null"], R"({"id":null,"ok":false,"error":"invalid request: not a JSON object"})");
    EXPECT_EQ(answers["5"],
              R"({"id":5,"ok":false,"error":"invalid args `referenceIndex` for command `album_table`: invalid type: string \"x\", expected a non-negative whole number"})");
    EXPECT_TRUE(answers["1"].starts_with(R"({"id":1,"ok":true,"value":{"table":{"rows":[)")) << answers["1"];
    EXPECT_EQ(order.back(), "1");  // the long measurement is answered last
    EXPECT_EQ(events, 12u);        // every track's progress arrived before its answer

    p.write(R"({"id":6,"cmd":"album_table"})" "\n");
    auto r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with(R"({"id":6,"ok":true,"value":{"rows":[)")) << r.out;
}

}  // namespace
}  // namespace tavik
