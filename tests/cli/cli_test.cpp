#include "cli/cli.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "cli/child_process.hpp"
#include "commands/command_fixtures.hpp"
#include "commands/qc_commands.hpp"
#include "commands/report_file.hpp"
#include "commands/ship_commands.hpp"
#include "core/cpu.hpp"
#include "core/file_stamp.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"
#include "qc/stereo.hpp"
#include "readers/wav.hpp"
#include "support/deep_folders.hpp"
#include "support/example_master.hpp"
#include "support/read_faults.hpp"
#include "support/signals.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/verdict_cases.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kCli = TAVIK_CLI_PATH;

// What an in-process run wrote to a temporary file, which is closed.
std::string text_of(std::FILE* f) {
    std::string t(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    t.resize(std::fread(t.data(), 1, t.size(), f));
    std::fclose(f);
    return t;
}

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

    // --KEY=VALUE; values take their key's type; --args gives the object around them.
    cl = parse({"check_file", "--path=a=b.wav", "--spec=", "--table"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->args, (Json{{"path", "a=b.wav"}, {"spec", ""}}));
    EXPECT_TRUE(cl->table);
    cl = parse({"album_table", "--reference-index", "2"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->args, (Json{{"referenceIndex", 2}}));
    cl = parse({"ship_execute", "--write", "false", "--op-id", "7", "--args", R"({"outDir":"o"})"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->args, (Json{{"outDir", "o"}, {"write", false}, {"opId", "7"}, {"allowFail", false},
                              {"noStereoAck", false}, {"resume", false}}));
    EXPECT_FALSE(parse({"check_file", "--path", "x"})->table);

    // A switch given bare is on, one left out is off; true and false still say it outright.
    cl = parse({"ship_execute", "--write", "--op-id", "7", "--resume", "true", "--allow-fail"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->args, (Json{{"write", true}, {"opId", "7"}, {"resume", true}, {"allowFail", true},
                              {"noStereoAck", false}}));
    cl = parse({"ship_plan", "--ship-args", "{}", "--no-stereo-ack"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->args, (Json{{"args", Json::object()}, {"noStereoAck", true}}));
    // An optional switch that is absent stays absent: the command's own default holds.
    EXPECT_EQ(parse({"ship_plan", "--ship-args", "{}"})->args, (Json{{"args", Json::object()}}));

    // Progress: shown on a terminal by default; -q / --quiet and --progress json before the
    // command or among its keys.
    EXPECT_EQ(parse({"check_file", "--path", "x"})->progress, cli::Progress::Auto);
    for (const auto& words : std::vector<std::vector<std::string_view>>{
                 {"-q", "check_file", "--path", "x"}, {"check_file", "--quiet", "--path", "x"},
                 {"check_file", "--path", "x", "-q"}}) {
        cl = parse(words);
        ASSERT_TRUE(cl) << cl.error();
        EXPECT_EQ(cl->progress, cli::Progress::None);
        EXPECT_EQ(cl->args, (Json{{"path", "x"}}));
    }
    for (const auto& words : std::vector<std::vector<std::string_view>>{
                 {"--progress", "json", "check_file", "--path", "x"}, {"check_file", "--progress=json", "--path", "x"}}) {
        cl = parse(words);
        ASSERT_TRUE(cl) << cl.error();
        EXPECT_EQ(cl->progress, cli::Progress::Json);
        EXPECT_EQ(cl->command, "check_file");
    }
    // A path may be called -q: a key's value is never an option.
    EXPECT_EQ(parse({"check_file", "--path", "-q"})->args, (Json{{"path", "-q"}}));
    EXPECT_TRUE(parse({"list_specs", "--table"})->table);

    EXPECT_EQ(parse({"--stdio"})->mode, cli::Mode::Stdio);
    EXPECT_EQ(parse({"--list"})->mode, cli::Mode::List);
    EXPECT_EQ(parse({"--help"})->mode, cli::Mode::Help);
    EXPECT_EQ(parse({"--version"})->mode, cli::Mode::Version);
    EXPECT_EQ(parse({"check_file", "--path", "x", "--help"})->mode, cli::Mode::CommandHelp);
    EXPECT_EQ(parse({"-V"})->mode, cli::Mode::Version);
    EXPECT_EQ(parse({"version"})->mode, cli::Mode::Version);
    EXPECT_EQ(parse({"help"})->mode, cli::Mode::Help);
    EXPECT_EQ(parse({"help", "strip_plan"})->command, "strip_plan");
    // The packaging commands' own `args` key is --ship-args; --args stays the whole object.
    cl = parse({"ship_plan", "--ship-args", R"({"path":"a"})"});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->args, (Json{{"args", {{"path", "a"}}}}));
    // A name the table lacks is passed on for the dispatcher to refuse in its words.
    EXPECT_EQ(parse({"check_files", "--path", "x"})->args, (Json{{"path", "x"}}));

    const struct {
        std::vector<std::string_view> words;
        std::string error;
    } bad[] = {
            {{}, "no command given"},
            {{"--stdio", "x"}, "--stdio takes nothing more"},
            {{"--version", "x"}, "--version takes nothing more"},
            {{"--bogus"}, "unknown option --bogus"},
            {{"check_file", "--path"}, "--path needs a value"},
            {{"check_file", "path", "x"}, "expected --KEY VALUE, found path"},
            {{"check_file", "--", "x"}, "expected --KEY VALUE, found --"},
            {{"check_file", "--args", "[1]"}, "--args needs a JSON object"},
            {{"check_file", "--args", "{bad"}, "--args needs a JSON object"},
            {{"check_file", "--sepc", "umg-atmos"},
             "check_file takes no key --sepc (its keys: --path, --spec, --stereo-ref, --renderer-report, --run-id)"},
            {{"check_file", "--path", "x", "--spec", "a", "--spec=b"}, "--spec is given twice"},
            {{"check_file", "--stereoRef", "a", "--stereo-ref", "b"}, "--stereo-ref is given twice"},
            {{"check_file", "--path", "x", "--args", R"({"path":"y"})"},
             "--path is given twice (in --args and on its own)"},
            {{"check_file", "--args", "{}", "--args", "{}"}, "--args is given twice"},
            {{"check_file", "--args", R"({"pth":"y"})"},
             "check_file takes no key \"pth\" (in --args) (its keys: --path, --spec, --stereo-ref, --renderer-report, --run-id)"},
            {{"list_specs", "--spec", "x"}, "list_specs takes no key --spec (it takes no keys)"},
            {{"stereo_measure", "--table"}, "--table is for check_file, batch_dir and list_specs, not stereo_measure"},
            {{"-q", "--progress", "lines", "check_file"}, "--progress takes json, found \"lines\""},
            {{"check_file", "--progress"}, "--progress needs a value: json"},
            {{"ship_plan", "--ship-args", "{\"path\":\"/m/\xff.wav\"}"},
             "--ship-args is not valid UTF-8 (byte 12), so it is no JSON text: a file or folder whose name is not "
             "valid UTF-8 cannot be named in it; give it a UTF-8 name (rename it, or link it under one)"},
            {{"batch_dir", "--table", "--table"}, "--table is given twice"},
            {{"album_table", "--reference-index", "-1"}, "--reference-index needs a whole number, found -1"},
            {{"album_table", "--reference-index", "2x"}, "--reference-index needs a whole number, found 2x"},
            {{"ship_execute", "--write", "yes"}, "--write needs true or false, found yes"},
            {{"ship_plan", "--args", "{}", "--help-me", "x"},
             "ship_plan takes no key --help-me (its keys: --ship-args, --no-stereo-ack)"},
            {{"ship_plan", "--ship-args", "{}", "--args", R"({"args":{}})"},
             "--ship-args is given twice (in --args and on its own)"},
            {{"check_files", "--help"}, "unknown command check_files; tavik-qc-cli --list names them"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.words.empty() ? "(nothing)" : fmt::format("{}", fmt::join(c.words, " ")));
        const auto r = parse(c.words);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// The keys the command line offers are the keys the handlers read: an empty argument
// object is refused for the first required key of the table, and nothing else.
TEST(CliCommandLine, TableKeysAreTheKeysTheHandlersRead) {
    test::TempDir dir;
    CommandContext ctx;
    ctx.temp_dir = dir.path();
    ctx.app_data_dir = dir / "data";
    ctx.strip_registry = dir / "strip";
    Dispatcher d(std::move(ctx));
    for (const auto& c : command_table()) {
        const auto first = std::find_if(c.keys.begin(), c.keys.end(), [](const CommandKey& k) { return k.required; });
        if (first == c.keys.end()) continue;
        SCOPED_TRACE(c.name);
        const auto answer = d.call(c.name, Json::object());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), invalid_args_text(first->name, c.name, missing_key_text(c.name, first->name)));
    }
}

TEST(CliStdio, ResponseLines) {
    // The value is spliced as written: 1.10 would become 1.1 through a JSON library.
    EXPECT_EQ(cli::stdio_response_line(Json(3), CommandAnswer("{\"x\":1.10}")), R"({"id":3,"ok":true,"value":{"x":1.10}})");
    EXPECT_EQ(cli::stdio_response_line(Json("q"), std::unexpected(std::string("no \"good\""))),
              R"({"id":"q","ok":false,"error":"no \"good\""})");
    // A refusal with a kind names it beside its text, which stays what a script reads.
    EXPECT_EQ(cli::stdio_response_line(Json(4), std::unexpected(Rejection("io error on /v/x (write): No space left on "
                                                                          "device (os error 28)",
                                                                          "disk_full"))),
              R"x({"id":4,"ok":false,"error":"io error on /v/x (write): No space left on device (os error 28)","kind":"disk_full"})x");
    // And the file it is about, where the user must act on one.
    Rejection in_the_way("/out/A/x.wav was not written by this delivery; refusing to replace it", "not_ours");
    in_the_way.path = "/out/A/x.wav";
    EXPECT_EQ(cli::stdio_response_line(Json(5), std::unexpected(in_the_way)),
              R"x({"id":5,"ok":false,"error":"/out/A/x.wav was not written by this delivery; refusing to replace it","kind":"not_ours","path":"/out/A/x.wav"})x");
    // A byte answer (a picture) is not JSON: it goes out as the list of its byte values.
    EXPECT_EQ(cli::stdio_response_line(Json(1), CommandAnswer(std::string("\xff\0A", 3)), AnswerBody::Bytes),
              R"({"id":1,"ok":true,"value":[255,0,65]})");
    EXPECT_EQ(cli::stdio_response_line(Json(2), CommandAnswer(std::string()), AnswerBody::Bytes),
              R"({"id":2,"ok":true,"value":[]})");
    EXPECT_EQ(cli::event_line("album-progress", R"({"done":1})"), R"({"event":"album-progress","payload":{"done":1}})");
    EXPECT_EQ(cli::progress_text("album-progress", R"({"done":1,"total":3,"current":"Song\u001b[2J"})"),
              "measured track 1/3: Song [2J");
    EXPECT_EQ(cli::progress_text("batch-progress", R"({"done":0,"total":300,"current":""})"), "analysed file 0/300");
    EXPECT_EQ(cli::progress_text("batch-progress", R"({"done":2,"total":300,"current":"b.wav"})"),
              "analysed file 2/300: b.wav");
    EXPECT_EQ(cli::progress_text("batch-progress", R"({"done":2,"total":300,"current":"b.wav","reading":[)"
                                                   R"({"name":"c.wav","done_bytes":450,"total_bytes":1000},)"
                                                   R"({"name":"d.wav","done_bytes":0,"total_bytes":0},)"
                                                   R"({"name":"e.wav","done_bytes":1,"total_bytes":3}]})"),
              "analysed file 2/300: b.wav; reading c.wav 45%, e.wav 33%");
    EXPECT_EQ(cli::progress_text("check-progress", R"({"done_bytes":500000000,"total_bytes":2000000000})"),
              "checking: 500 of 2000 MB read (25%)");
}

// `check-install PREFIX` judges an install folder as an install does, for a launcher that
// cannot read what it met: status 0, or 126 with the install's words (and no start of a
// release: it writes nothing).
TEST(CliBinary, CheckInstallJudgesAnInstallFolderAsTheInstallDoes) {
    test::TempDir dir;
    const std::filesystem::path base = std::filesystem::canonical(dir.path()), prefix = base / "tq";
    std::filesystem::create_directories(prefix / "versions");
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    auto closed = run_cli({"check-install", prefix.string()});
    EXPECT_EQ(closed.exit_code, 0) << closed.err;
    EXPECT_EQ(closed.out, "nobody else may change what TAVIK QC runs from " + prefix.string() + "\n");
    ASSERT_EQ(::chmod(prefix.c_str(), 0777), 0);
    auto opened = run_cli({"check-install", prefix.string()});
    EXPECT_EQ(opened.exit_code, 126);
    EXPECT_EQ(opened.err, "tavik-qc-cli: others may write into " + prefix.string() +
                              ", and so change what TAVIK QC runs; make it yours alone (chmod go-w) or choose "
                              "another install folder\n");
    EXPECT_EQ(test::folder_names(prefix), std::vector<std::string>{"versions"});
    EXPECT_EQ(run_cli({"check-install"}).exit_code, 2);
}

TEST(CliBinary, BuildInfoNamesTheProcessorTierAndARefusedTierEndsTheProgram) {
    const std::string host(cpu_tier_name(host_cpu_tier()));
    auto info = run_cli({"--build-info"}, {}, {"TAVIK_CPU_TIER="});
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_EQ(info.out, cli::version_text() + "processor tier: " + host + " (the processor's highest)\n");
    auto plain = run_cli({"--build-info"}, {}, {"TAVIK_CPU_TIER=plain"});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.out, cli::version_text() + "processor tier: plain (set by TAVIK_CPU_TIER; the processor runs up to " +
                             host + ")\n");
    // --version stays one line: the updater reads it.
    EXPECT_EQ(run_cli({"--version"}, {}, {"TAVIK_CPU_TIER=plain"}).out, cli::version_text());
    // A name that is no tier is refused before any command runs (and so is a tier above the
    // processor's, which a machine with AVX-512 cannot show).
    auto wrong = run_cli({"list_specs"}, {}, {"TAVIK_CPU_TIER=avx1024"});
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "tavik: TAVIK_CPU_TIER=avx1024 is no processor tier (plain, avx2 or avx512)\n");
    if (host_cpu_tier() != CpuTier::avx512) {
        auto high = run_cli({"--build-info"}, {}, {"TAVIK_CPU_TIER=avx512"});
        EXPECT_EQ(high.exit_code, 2);
        EXPECT_NE(high.err.find("cannot run (its highest is " + host + ")"), std::string::npos) << high.err;
    }
}

TEST(CliBinary, ListUsageAndErrors) {
    auto list = run_cli({"--list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, cli::command_list_text());
    std::istringstream lines(list.out);
    std::string line;
    for (const auto& c : command_table()) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(line.starts_with(std::string(c.name) + " ")) << line;
        EXPECT_FALSE(c.purpose.empty()) << c.name;
        EXPECT_TRUE(line.ends_with(std::string(c.purpose))) << line;
    }

    auto version = run_cli({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.starts_with("tavik-qc-cli ")) << version.out;
    EXPECT_EQ(version.out, cli::version_text());

    auto help = run_cli({"check_file", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tavik-qc-cli check_file --path TEXT [--spec TEXT] [--stereo-ref TEXT] "
                                     "[--renderer-report TEXT] [--run-id TEXT] [--table]\n"))
            << help.out;
    for (const char* key : {"--path", "--spec", "--stereo-ref", "--renderer-report", "Exit status 3"})
        EXPECT_NE(help.out.find(key), std::string::npos) << key;
    EXPECT_NE(run_cli({"--help"}).out.find("Exit status:\n  0  "), std::string::npos);

    // A typo is a usage error naming the key and the keys the command takes.
    auto typo = run_cli({"check_file", "--path", "x.wav", "--sepc", "umg-atmos"});
    EXPECT_EQ(typo.exit_code, 2);
    EXPECT_EQ(typo.out, "");
    EXPECT_TRUE(typo.err.starts_with("tavik-qc-cli: check_file takes no key --sepc (its keys: --path, --spec, "
                                     "--stereo-ref, --renderer-report, --run-id)\n\nusage: tavik-qc-cli check_file "))
            << typo.err;
    EXPECT_EQ(run_cli({"check_file", "--path", "x.wav", "--path", "y.wav"}).exit_code, 2);

    auto usage = run_cli({});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("usage: tavik-qc-cli [-q | --progress json] COMMAND"), std::string::npos);
    EXPECT_EQ(run_cli({"check_file", "--path"}).exit_code, 2);

    EXPECT_EQ(run_cli({"--version"}).out, run_cli({"-V"}).out);
    EXPECT_EQ(run_cli({"version"}).out, version.out);
    EXPECT_EQ(run_cli({"help"}).out, run_cli({"--help"}).out);
    EXPECT_EQ(run_cli({"help", "check_file"}).out, help.out);
    EXPECT_EQ(run_cli({"help", "check_files"}).exit_code, 2);
}

// The exit-status table of docs/command-line.md, one row per case that the command line itself can
// tell: everything refused before any work is a usage error (2) with the command's usage.
TEST(CliBinary, EveryRefusalBeforeTheWorkIsAUsageError) {
    std::string ids;
    for (const auto& row : list_spec_rows()) ids += (ids.empty() ? "" : ", ") + row.id;
    const struct {
        std::vector<std::string> words;
        std::string first_line;
    } cases[] = {
        {{"check_files", "--path", "x"}, "tavik-qc-cli: Command check_files not found"},
        {{"stereo_measure"},
         "tavik-qc-cli: invalid args `path` for command `stereo_measure`: command stereo_measure missing required key path"},
        {{"stereo_measure", "--args", R"({"path":5})"},
         "tavik-qc-cli: invalid args `path` for command `stereo_measure`: invalid type: integer `5`, expected a string"},
        {{"check_file", "--path", "x.wav", "--spec", "bogus"},
         "tavik-qc-cli: unknown spec 'bogus'; the delivery targets are: " + ids},
        {{"batch_dir", "--dir", "/nonexistent", "--spec", "Apple-Music"},
         "tavik-qc-cli: unknown spec 'Apple-Music'; the delivery targets are: " + ids},
        {{"ship_execute", "--ship-args", "{}"},
         "tavik-qc-cli: invalid args `args` for command `ship_execute`: missing field `path`"},
        {{"ship_plan", "--ship-args", R"({"path":"a\u0000b"})"},
         // Standard error shows a backslash doubled, as it escapes control characters.
         "tavik-qc-cli: invalid args `args` for command `ship_plan`: invalid value: string \"a\\\\u0000b\", expected a "
         "string without NUL characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
        const auto r = run_cli(c.words);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
        const CommandSpec* spec = find_command(c.words[0]);
        EXPECT_NE(r.err.find(spec ? cli::command_help_text(*spec) : "tavik-qc-cli --list names the commands"),
                  std::string::npos)
                << r.err;
    }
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

}

// The one command line that checks its master before it ships: a master whose mode another
// program changes while it is checked (its change time moves) is not the file the check
// measured, and the answer says it changed during its check, not that QC was never run.
TEST(CliBinary, AMasterChangedDuringTheOneShotsOwnCheckIsSaidSo) {
    test::TempDir dir;
    const fs::path master = dir / "Song.wav";
    test::write_example_master(master.string(), {.seconds = 2.0});
    const Json fields = {{"path", master.string()},   {"profile", "umg-atmos"},   {"artist", "Jane Doe"},
                         {"product_title", "My Song"}, {"track_no", 1},           {"track_title", "My Song"},
                         {"mixer_initials", "AB"},     {"studio_location", "London"}, {"delivery_date", "20260102"}};
    const std::string args = fields.dump(), out_dir = (dir / "out").string();
    // A chmod at the check's first read of the master, made again until the change time shows
    // it (the system's clock for it may move in steps of milliseconds).
    const auto chmod_meanwhile = [&] {
        const auto before = file_stamp(master);
        fs::perms mode = fs::status(master).permissions();
        do {
            mode ^= fs::perms::group_write;
            fs::permissions(master, mode);
        } while (file_stamp(master) && before && file_stamp(master)->ctime_ns == before->ctime_ns);
    };
    for (const std::vector<std::string_view>& words :
         {std::vector<std::string_view>{"ship_execute", "--ship-args", args, "--out-dir", out_dir, "--write",
                                        "--allow-fail", "--no-stereo-ack", "--op-id", "op"},
          std::vector<std::string_view>{"ship_plan", "--ship-args", args}}) {
        SCOPED_TRACE(words[0]);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        int status = 0;
        {
            const auto meanwhile = InjectedReadFault::meanwhile(master, 0, chmod_meanwhile);
            status = cli::run(words, nullptr, out, err, false, false);
            EXPECT_GT(meanwhile->reads(), 0u);
        }
        const std::string answer = text_of(out), said = text_of(err);
        EXPECT_EQ(status, cli::kExitCommandFailed);
        EXPECT_EQ(said, master.string() + " changed during its check; ship it again once nothing is writing it\n");
        if (words[0] == "ship_execute") {
            const Json a = Json::parse(answer);
            EXPECT_EQ(a["reason_kind"], "master_changed_since_check") << answer;
            EXPECT_EQ(a["manifest_status"], "refused") << answer;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// One command line holds the whole delivery road: ship_plan and ship_execute check their
// master first, ship_verify's verdict is its exit status, and a delivery that wrote
// nothing says why and fails.
TEST(CliBinary, DeliveriesFromSingleCommandLines) {
    test::TempDir dir;
    const std::string path = (dir / "Song.wav").string();
    test::write_example_master(path, {.seconds = 2.0});
    const Json fields = {{"path", path},          {"profile", "umg-atmos"},   {"artist", "Jane Doe"},
                         {"product_title", "My Song"}, {"track_no", 1},       {"track_title", "My Song"},
                         {"mixer_initials", "AB"}, {"studio_location", "London"}, {"delivery_date", "20260102"}};
    auto plan = run_cli({"ship_plan", "--ship-args", fields.dump()});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;

    // The record's fields, with their types, in the spelling the record takes.
    for (const char* command : {"ship_plan", "ship_execute"}) {
        const std::string help = run_cli({command, "--help"}).out;
        for (const auto& [key, value] : fields.items())
            EXPECT_NE(help.find(fmt::format("  {:<22} {:<10}", key, value.is_number() ? "NUMBER" : "TEXT")),
                      std::string::npos)
                    << command << " " << key << "\n" << help;
        // What each profile needs filled, in the same spelling, not the catalogue's kebab case.
        EXPECT_NE(help.find("    umg-atmos              artist, product_title, track_title, mixer_initials, "
                            "studio_location, delivery_date\n"),
                  std::string::npos)
                << help;
        EXPECT_NE(help.find("    dolby-generic          artist, product_title\n"), std::string::npos) << help;
    }
    // Every field listed is one the record reads; the required ones are the ones it asks for.
    Json all = fields;
    for (const auto& f : ship_args_fields())
        if (!all.contains(f.name)) all[std::string(f.name)] = f.type == "NUMBER" ? Json(1) : Json("x");
    EXPECT_TRUE(read_ship_args(all));
    for (const auto& f : ship_args_fields()) {
        Json less = fields;
        less.erase(std::string(f.name));
        EXPECT_EQ(read_ship_args(less).has_value(), !f.required) << f.name;
    }
    EXPECT_EQ(Json::parse(plan.out)["entries"].size(), 1u) << plan.out;

    // The switches as a shell gives them: bare is on, absent (--resume) is off.
    const auto execute = [&](const fs::path& out) {
        return run_cli({"ship_execute", "--ship-args", fields.dump(), "--out-dir", out.string(), "--write",
                        "--allow-fail", "--no-stereo-ack", "--op-id", "op"});
    };
    // Without --write it is a dry run: nothing is copied into the delivery folder.
    auto dry = run_cli({"ship_execute", "--ship-args", fields.dump(), "--out-dir", (dir / "dry").string(),
                        "--allow-fail", "--no-stereo-ack", "--op-id", "op"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    for (const auto& e : fs::recursive_directory_iterator(dir / "dry")) EXPECT_NE(e.path().extension(), ".wav") << e.path();
    auto wrote = execute(dir / "out");
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    const Json answer = Json::parse(wrote.out);
    EXPECT_TRUE(answer["reason"].is_null()) << wrote.out;
    const fs::path sidecar = fs::path(answer["manifest_path"].get<std::string>()).parent_path();

    auto verified = run_cli({"ship_verify", "--sidecar-dir", sidecar.string(), "--op-id", "v"});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(Json::parse(verified.out)["ok"], true);
    EXPECT_FALSE(Json::parse(verified.out).contains("note")) << verified.out;
    // A copy on the drive that goes to the label verifies there, and says where it came from.
    fs::create_directories(dir / "drive");
    for (const auto& e : fs::directory_iterator(dir / "out"))
        fs::copy(e.path(), dir / "drive" / e.path().filename(), fs::copy_options::recursive);
    verified = run_cli({"ship_verify", "--sidecar-dir", (dir / "drive" / sidecar.filename()).string(), "--op-id", "v"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    const Json copied = Json::parse(verified.out);
    EXPECT_EQ(copied["ok"], true) << verified.out;
    EXPECT_EQ(copied["moved_from"], (dir / "out" / Json::parse(plan.out)["root"].get<std::string>()).string())
        << verified.out;
    EXPECT_TRUE(copied.contains("note")) << verified.out;
    // Into a folder whose full name is longer than the system's path limit the delivery is
    // written and verified by that name.
    fs::path deep = dir / "deep";
    while (deep.native().size() < PATH_MAX) deep /= std::string(200, 'd');
    wrote = execute(deep);
    ASSERT_EQ(wrote.exit_code, 0) << wrote.out << wrote.err;
    const fs::path deep_manifest = Json::parse(wrote.out)["manifest_path"].get<std::string>();
    EXPECT_EQ(deep_manifest.parent_path().parent_path(), deep);
    verified = run_cli({"ship_verify", "--sidecar-dir", deep_manifest.parent_path().string(), "--op-id", "v"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(Json::parse(verified.out)["display"], "added=0 missing=0 changed=0 matched=1 ok=true") << verified.out;

    // A delivered file changed: the verdict is the check's failing status.
    for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
        if (e.path().extension() == ".wav") test::write_file(e.path(), test::bytes_of("changed"));
    verified = run_cli({"ship_verify", "--sidecar-dir", sidecar.string(), "--op-id", "v"});
    EXPECT_EQ(verified.exit_code, 3) << verified.out;
    EXPECT_EQ(Json::parse(verified.out)["ok"], false);
    // The copy's record only claimed (emptied, as a delivery stopped while it took the name
    // leaves it), then gone: no verdict, the command's failure, the why on standard error, told
    // by its kind and file (the verify tests hold its words).
    const fs::path copied_record = dir / "drive" / sidecar.filename() / "manifest.json";
    const std::pair<bool, std::string> records[] = {{true, "InvalidManifest: " + copied_record.string() + ": "},
                                                    {false, "MissingManifest: " + copied_record.string() + ": "}};
    for (const auto& [emptied, says] : records) {
        if (emptied) test::write_file(copied_record, test::bytes_of(""));
        else fs::remove(copied_record);
        verified = run_cli({"ship_verify", "--sidecar-dir", copied_record.parent_path().string(), "--op-id", "v"});
        EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
        EXPECT_EQ(verified.out, "");
        EXPECT_TRUE(verified.err.starts_with(says)) << verified.err;
    }

    // An output folder whose name is not valid UTF-8: the manifest cannot name it, and a
    // resume would meet the same, so it is not offered.
    auto unnamed = execute(dir / "out-\xff");
    EXPECT_EQ(unnamed.exit_code, 1) << unnamed.out << unnamed.err;
    if (Json::accept(unnamed.out)) {
        const Json u = Json::parse(unnamed.out);
        EXPECT_EQ(u["manifest_status"], "incomplete");
        EXPECT_EQ(u["resumable"], false) << unnamed.out;
        EXPECT_NE(u["reason"].get<std::string>().find("invalid UTF-8"), std::string::npos) << unnamed.out;
    } else {
        EXPECT_NE(unnamed.err.find("UTF-8"), std::string::npos) << unnamed.err;
    }

    // An output folder that cannot be made (a file stands where a folder must go).
    test::write_file(dir / "blocker", test::bytes_of("x"));
    auto blocked = execute(dir / "blocker" / "out");
    EXPECT_EQ(blocked.exit_code, 1) << blocked.out;
    const Json b = Json::parse(blocked.out);
    EXPECT_EQ(b["manifest_status"], "incomplete");
    ASSERT_TRUE(b["reason"].is_string()) << blocked.out;
    EXPECT_NE(b["reason"].get<std::string>().find((dir / "blocker").string()), std::string::npos) << blocked.out;
    EXPECT_NE(blocked.err.find("ship_execute: the delivery was not written: " + b["reason"].get<std::string>()),
              std::string::npos)
            << blocked.err;

    // A refusal answers its record too, the refusal as its reason and no resume offered, and
    // says it was refused: nothing was written, so nothing is incomplete.
    test::write_file(sidecar / "stray.txt", test::bytes_of("x"));
    auto refused = execute(dir / "out");
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    ASSERT_TRUE(Json::accept(refused.out)) << refused.out << refused.err;
    const Json f = Json::parse(refused.out);
    EXPECT_EQ(f["manifest_status"], "refused");
    EXPECT_EQ(f["reason_kind"], "not_ours");
    EXPECT_EQ(f["wrote"], false);
    EXPECT_EQ(f["resumable"], false);
    EXPECT_TRUE(f["reason"].get<std::string>().starts_with("destination tree has 1 foreign file(s)")) << refused.out;
    EXPECT_NE(refused.err.find(f["reason"].get<std::string>()), std::string::npos) << refused.err;
}

// The verdict has its own exit status, JSON or table, one file or a folder.
TEST(CliBinary, FailedCheckExitsWithThreeAndTablePrintsTheRows) {
    test::TempDir dir;
    const fs::path folder = dir / "masters";
    fs::create_directories(folder);
    const std::string path = (folder / "Song.wav").string();
    test::write_example_master(path, {.seconds = 2.0});
    auto direct = check_file_task({.path = path, .spec = "umg-atmos"});
    ASSERT_TRUE(direct && direct->report);
    const int whole_status = spec_report_overall(*direct->report) == CheckStatus::Fail ? 3 : 0;

    auto json = run_cli({"check_file", "--path", path, "--spec", "umg-atmos"});
    EXPECT_EQ(json.exit_code, whole_status) << json.err;
    auto table = run_cli({"check_file", "--path", path, "--spec=umg-atmos", "--table"});
    EXPECT_EQ(table.exit_code, whole_status) << table.err;
    EXPECT_EQ(table.out, cli::check_table_text(json.out, false).value());
    EXPECT_NE(table.out.find("Target    UMG"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(fmt::format("{} checks: ", direct->report->items.size())), std::string::npos);

    // Without a target nothing is checked, and standard error says so.
    auto bare = run_cli({"check_file", "--path", path});
    EXPECT_EQ(bare.exit_code, 0);
    EXPECT_NE(bare.err.find("note: no --spec given, so no check rows"), std::string::npos) << bare.err;
    EXPECT_NE(run_cli({"check_file", "--path", path, "--table"}).out.find("No check rows (no delivery target).\n"),
              std::string::npos);

    // The same master cut short fails, whatever the answer's form.
    const auto info = open_wav(path);
    ASSERT_TRUE(info);
    fs::resize_file(path, info->data_offset + 3000);
    auto cut = run_cli({"check_file", "--path", path, "--spec", "umg-atmos", "--table"});
    EXPECT_EQ(cut.exit_code, 3) << cut.err;
    EXPECT_NE(cut.out.find("Fail    Data chunk complete"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("Data chunk complete: the file ends before its audio does"), std::string::npos);
    EXPECT_EQ(run_cli({"check_file", "--path", path, "--spec", "umg-atmos"}).exit_code, 3);
    auto batch = run_cli({"batch_dir", "--dir", folder.string(), "--spec", "umg-atmos"});
    EXPECT_EQ(batch.exit_code, 3) << batch.err;
    // A failed command is still 1, not a verdict.
    EXPECT_EQ(run_cli({"check_file", "--path", (folder / "none.wav").string(), "--spec", "umg-atmos"}).exit_code, 1);
}

TEST(CliCheckTable, VerdictsAndTablesOfAnswers) {
    const std::string pass = R"({"probe":{"path":"a.wav","format":"PCM WAV 24-bit","channels":2,"sample_rate":48000,)"
                             R"("duration_secs":1.5},"loudness":null,"report":{"spec_id":"t","spec_name":"T","items":[)"
                             R"({"name":"Sample rate","status":"Pass","expected":"≥ 48000 Hz","actual":"48000 Hz","note":""}]}})";
    const std::string fail = R"({"probe":{"path":"b.wav"},"report":{"spec_id":"t","spec_name":"T","items":[)"
                             R"({"name":"Bit depth","status":"Fail","expected":"24-bit","actual":"16-bit","note":"too\nshort"}]}})";
    EXPECT_EQ(cli::verdict_exit_status("check_file", pass), cli::kExitOk);
    EXPECT_EQ(cli::verdict_exit_status("check_file", fail), cli::kExitVerdictFail);
    EXPECT_EQ(cli::verdict_exit_status("check_file", R"({"probe":{},"report":null})"), cli::kExitOk);
    EXPECT_EQ(cli::verdict_exit_status("export_report", fail), cli::kExitOk);
    const auto entry = [](const std::string& analysis) {
        return R"({"name":"x","path":"x","analysis":)" + analysis + R"(,"error":null})";
    };
    EXPECT_EQ(cli::verdict_exit_status("batch_dir", "[" + entry(pass) + "]"), cli::kExitOk);
    EXPECT_EQ(cli::verdict_exit_status("batch_dir", "[" + entry(pass) + "," + entry(fail) + "]"), cli::kExitVerdictFail);
    EXPECT_EQ(cli::verdict_exit_status("batch_dir", R"([{"name":"x","path":"x","analysis":null,"error":"bad"}])"),
              cli::kExitVerdictFail);
    EXPECT_EQ(cli::verdict_exit_status("batch_dir", "[]"), cli::kExitOk);
    // A master is deliverable when its overall status is Pass or Warn: a Fail, and an
    // incomplete check (Skip), exit 3, by the rule the reports, packaging and the page share.
    for (const auto& c : test::verdict_cases()) {
        Json items = Json::array();
        for (const auto& i : c.report.items)
            items.push_back({{"name", i.name}, {"status", check_status_word(i.status)}, {"expected", ""},
                             {"actual", ""}, {"note", ""}});
        const std::string analysis =
                Json{{"probe", Json::object()}, {"report", {{"spec_id", "t"}, {"spec_name", "T"}, {"items", items}}}}.dump();
        const int want = c.overall == CheckStatus::Fail || c.overall == CheckStatus::Skip ? cli::kExitVerdictFail
                                                                                         : cli::kExitOk;
        EXPECT_EQ(cli::verdict_exit_status("check_file", analysis), want) << c.what;
        EXPECT_EQ(cli::verdict_exit_status("batch_dir", "[" + entry(pass) + "," + entry(analysis) + "]"), want) << c.what;
    }

    EXPECT_EQ(cli::check_table_text(pass, false).value(),
              "\nFile      a.wav\n"
              "Format    PCM WAV 24-bit, 2 channels, 48000 Hz, 1.50 s\n"
              "Target    T (t)\n\n"
              "Status  Check        Expected                                      Actual\n"
              "------  -----------  --------------------------------------------  ----------------------------------------\n"
              "Pass    Sample rate  ≥ 48000 Hz                                    48000 Hz\n"
              "\n1 check: 1 Pass, 0 Warn, 0 Fail, 0 Skip\n");
    // Colours on a terminal; a note from a file cannot break the table's lines.
    const auto painted = cli::check_table_text(fail, true).value();
    EXPECT_NE(painted.find("\x1b[31mFail  \x1b[0m  Bit depth"), std::string::npos) << painted;
    EXPECT_NE(painted.find("Notes on the rows that warn or fail:\n  Bit depth: too short\n"), std::string::npos);
    EXPECT_FALSE(cli::check_table_text("[1]", false));
    EXPECT_FALSE(cli::check_table_text("\"x\"", false));
}

TEST(CliBinary, ProgressEventsAreJsonLinesOnStandardErrorWhenAsked) {
    test::TempDir dir;
    test::write_album(dir / "Album", {{"01", "One"}, {"02", "Two"}, {"03", "Three"}});
    auto r = run_cli({"album_measure", "--dir", (dir / "Album").string(), "--progress", "json"});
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

    // A check counts the bytes of audio it has read, up to the whole data chunk; the answer
    // stays alone on standard output.
    const std::string master = (dir / "Master.wav").string();
    test::write_example_master(master, {.seconds = 2.0});
    auto checked = run_cli({"--progress", "json", "check_file", "--path", master, "--spec", "umg-atmos"});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_TRUE(Json::parse(checked.out).contains("probe"));
    std::istringstream check_lines(checked.err);
    std::uint64_t read = 0;
    for (std::string line; std::getline(check_lines, line);) {
        const Json e = Json::parse(line);
        EXPECT_EQ(e["event"], "check-progress");
        EXPECT_EQ(e["payload"]["total_bytes"], open_wav(master)->data_size);
        read = e["payload"]["done_bytes"];
    }
    EXPECT_EQ(read, open_wav(master)->data_size);
}

// An album whose master could not be read is answered with that file among the skipped
// ones (or the track's note saying so) and exit status 3, as a folder batch answers a file it
// could not read; a file that is no track of the album (an MP4, a 6-channel WAV without
// ADM) leaves it 0.
TEST(CliBinary, AnAlbumWithATrackNotMeasuredExitsThree) {
    test::TempDir dir;
    const auto album = dir / "Album";
    test::write_album(album, {{"01", "One"}, {"02", "Two"}});
    test::write_file(album / "01 One.mp4", test::bytes_of("an MP4 the album does not read"));
    test::write_pcm_wav(album / "stems 5.1.wav", 48000, 6, std::vector<float>(6 * 480, 0.0f));
    const auto run = [&] {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const std::string folder = album.string();
        const std::vector<std::string_view> words = {"-q", "album_measure", "--dir", folder};
        const int status = cli::run(words, nullptr, out, err, false, false);
        std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
        std::rewind(out);
        text.resize(std::fread(text.data(), 1, text.size(), out));
        std::fclose(out);
        std::fclose(err);
        return std::pair(status, Json::parse(text, nullptr, false));
    };
    const auto [whole, answer] = run();
    EXPECT_EQ(whole, cli::kExitOk) << answer.dump();
    ASSERT_EQ(answer["skipped"].size(), 2u) << answer.dump();
    const auto master = album / "02 Two Atmos.wav";
    for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{20000}}) {
        SCOPED_TRACE(from);
        InjectedReadFault fault(master, from, EIO);
        const auto [status, faulted] = run();
        EXPECT_EQ(status, cli::kExitVerdictFail) << faulted.dump();
        EXPECT_NE(faulted.dump().find("Input/output error"), std::string::npos) << faulted.dump();
    }
    EXPECT_EQ(cli::verdict_exit_status("album_measure", R"({"table":{"rows":[]},"skipped":[)"
                                                        R"({"name":"a.wav","reason":"not a WAV, BWF or W64 file"},)"
                                                        R"({"name":"b.wav","reason":"not an ADM master or a 2-channel file"}]})"),
              cli::kExitOk);
}

// Off a terminal a command shows no progress unless asked, so its answer can be piped into a
// JSON reader with standard error beside it; on a terminal a one-line display, and -q none.
TEST(CliBinary, ProgressOffATerminalOnlyWhenAskedAndNoneWhenQuiet) {
    test::TempDir dir;
    const std::string master = (dir / "Master.wav").string();
    test::write_example_master(master, {.seconds = 2.0});
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"check_file", "--path", master, "--spec", "umg-atmos"},
          std::vector<std::string>{"-q", "check_file", "--path", master, "--spec", "umg-atmos"}}) {
        auto r = run_cli(words);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // What `check_file … 2>&1 | python3 -m json.tool` reads: one JSON text.
        EXPECT_TRUE(Json::accept(r.out + r.err));
    }

    // On a terminal (standard error one, standard output a file).
    const auto on_terminal = [&](std::vector<std::string_view> words) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int status = cli::run(words, nullptr, out, err, true, false);
        text_of(out);
        return std::pair(status, text_of(err));
    };
    auto [shown_status, shown] = on_terminal({"check_file", "--path", master, "--spec", "umg-atmos"});
    EXPECT_EQ(shown_status, 0);
    EXPECT_NE(shown.find("\r\x1b[Kchecking: "), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;  // the display is gone before the answer
    auto [quiet_status, quiet] = on_terminal({"check_file", "--path", master, "--spec", "umg-atmos", "--quiet"});
    EXPECT_EQ(quiet_status, 0);
    EXPECT_EQ(quiet, "");
    auto [json_status, json_lines] = on_terminal({"--progress=json", "check_file", "--path", master});
    EXPECT_EQ(json_status, 0);
    EXPECT_TRUE(json_lines.find(R"({"event":"check-progress","payload":{"done_bytes":)") != std::string::npos)
            << json_lines;
    EXPECT_EQ(json_lines.find('\r'), std::string::npos);
}

// Each event of a --stdio run names the request it belongs to, and its run's id, so two
// checks at once can be told apart.
TEST(CliBinary, StdioEventsCarryTheirRequestAndRunIds) {
    test::TempDir dir;
    const std::string a = (dir / "A.wav").string(), b = (dir / "B.wav").string();
    test::write_example_master(a, {.seconds = 2.0});
    test::write_example_master(b, {.seconds = 2.0});
    const std::string input =
            Json{{"id", 1}, {"cmd", "check_file"}, {"args", {{"path", a}, {"runId", "run-a"}}}}.dump() + "\n" +
            Json{{"id", "two"}, {"cmd", "check_file"}, {"args", {{"path", b}}}}.dump() + "\n";
    auto r = run_cli({"--stdio"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::map<std::string, std::size_t> events;  // id (and run) -> events
    std::size_t answers = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto v = Json::parse(line);
        if (!v.contains("event")) {
            ++answers;
            EXPECT_TRUE(v["ok"].get<bool>()) << line;
            continue;
        }
        EXPECT_EQ(v["event"], "check-progress");
        if (v["id"] == 1) EXPECT_EQ(v["runId"], "run-a") << line;
        else EXPECT_FALSE(v.contains("runId")) << line;
        ++events[v["id"].dump()];
    }
    EXPECT_EQ(answers, 2u);
    EXPECT_GE(events["1"], 1u);
    EXPECT_GE(events["\"two\""], 1u);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(cli::event_line("check-progress", R"({"done_bytes":1})", Json("x"), std::string("r")),
              R"({"event":"check-progress","id":"x","runId":"r","payload":{"done_bytes":1}})");
}

// A text from outside reaches an error only as a short head, however long it was sent.
TEST(CliBinary, ErrorTextsShowAShortHeadOfWhatWasSent) {
    const std::string long_path = "/nowhere/" + std::string(900'000, 'a') + ".wav";
    const std::string long_spec(900'000, 's');
    const std::string requests =
            Json{{"id", 1}, {"cmd", "check_file"}, {"args", {{"path", long_path}, {"spec", "umg-atmos"}}}}.dump() + "\n" +
            Json{{"id", 2}, {"cmd", "check_file"}, {"args", {{"path", "/x.wav"}, {"spec", long_spec}}}}.dump() + "\n" +
            Json{{"id", 3}, {"cmd", "strip_plan"}, {"args", {{"path", long_path}}}}.dump() + "\n" +
            Json{{"id", 4}, {"cmd", "export_report"}, {"args", {{"path", long_path}}}}.dump() + "\n";
    auto r = run_cli({"--stdio"}, requests);
    EXPECT_EQ(r.exit_code, 0);
    std::istringstream lines(r.out);
    std::size_t answers = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto v = Json::parse(line);
        if (v.contains("event")) continue;
        ++answers;
        SCOPED_TRACE(v["id"].dump());
        ASSERT_FALSE(v["ok"].get<bool>());
        const std::string error = v["error"];
        EXPECT_LT(error.size(), 2000u) << error.substr(0, 300);
    }
    EXPECT_EQ(answers, 4u);

    // The same target error on the command line and through --stdio.
    auto one_shot = run_cli({"check_file", "--path", "/x.wav", "--spec", "nope"});
    EXPECT_EQ(one_shot.exit_code, 2);
    EXPECT_TRUE(one_shot.err.starts_with("tavik-qc-cli: " + unknown_spec_text("nope") + "\n")) << one_shot.err;
    auto served = run_cli({"--stdio"}, R"({"id":1,"cmd":"check_file","args":{"path":"/x.wav","spec":"nope"}})" "\n");
    const Json refused = {{"id", 1}, {"ok", false}, {"error", unknown_spec_text("nope")}};
    EXPECT_EQ(Json::parse(served.out), refused);
    EXPECT_TRUE(unknown_spec_text("nope").starts_with("unknown spec 'nope'; the delivery targets are: apple-music, "));
    EXPECT_TRUE(unknown_spec_text(long_spec).starts_with("unknown spec \"sss"));
    EXPECT_LT(unknown_spec_text(long_spec).size(), 1000u);
}

// A folder's table ends with one line counting its files by verdict.
TEST(CliBinary, BatchTableEndsWithTheCountOfItsFiles) {
    test::TempDir dir;
    const fs::path folder = dir / "masters";
    fs::create_directories(folder);
    test::write_example_master(folder / "A.wav", {.seconds = 2.0});
    test::write_example_master(folder / "B.wav", {.seconds = 2.0});
    const auto info = open_wav((folder / "B.wav").string());
    ASSERT_TRUE(info);
    fs::resize_file(folder / "B.wav", info->data_offset + 3000);  // a cut copy fails
    test::write_file(folder / "C.wav", test::bytes_of("not a wave file at all"));
    // Named like masters but no files: each is counted as not checked, and the FIFO,
    // never opened, holds nothing up.
    fs::create_symlink("/nonexistent-volume/D.wav", folder / "D.wav");
    ASSERT_EQ(::mkfifo((folder / "E.wav").c_str(), 0600), 0);
    fs::create_directory(folder / "F.wav");
    auto table = run_cli({"batch_dir", "--dir", folder.string(), "--spec", "umg-atmos", "--table"});
    EXPECT_EQ(table.exit_code, 3) << table.err;
    auto json = run_cli({"batch_dir", "--dir", folder.string(), "--spec", "umg-atmos"});
    const Json entries = Json::parse(json.out);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[4]["error"], "not checked: a FIFO (named pipe), not a file");
    // The table says why once, in the words of the page and the report.
    EXPECT_NE(table.out.find("Reason    A FIFO (named pipe), not a file\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Reason    Not a WAV or RF64 file\n"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("not checked:"), std::string::npos) << table.out;
    EXPECT_EQ(entries[4]["standing"], "not_a_file");
    EXPECT_EQ(entries[2]["standing"], "unreadable");
    EXPECT_EQ(entries[1]["standing"], "fail");  // the cut copy
    const std::string a = entries[0]["standing"].get<std::string>();
    const std::string last = table.out.substr(table.out.rfind('\n', table.out.size() - 2) + 1);
    EXPECT_EQ(last, fmt::format("6 files: {} pass · {} warn · {} fail{} · 1 could not be read · 3 not a file\n",
                                a == "pass" ? 1 : 0, a == "warn" ? 1 : 0, a == "fail" ? 2 : 1,
                                a == "incomplete" ? " · 1 incomplete" : ""))
            << table.out;
    // Without a target nothing is checked.
    auto bare = run_cli({"batch_dir", "--dir", folder.string(), "--table"});
    EXPECT_TRUE(bare.out.ends_with("\n6 files: 0 pass · 0 warn · 0 fail · 2 without a target · 1 could not be read · 3 "
                                   "not a file\n"))
            << bare.out;
    // A folder's report is written with every file in it, and its exit status says that
    // files failed (here, the files that could not be checked, without the slow masters).
    for (const char* name : {"A.wav", "B.wav"}) fs::remove(folder / name);
    auto report = run_cli({"export_batch_report", "--dir", folder.string(), "--spec", "umg-atmos"}, {},
                          {"TMPDIR=" + dir.path().string()});
    EXPECT_EQ(report.exit_code, 3) << report.err;
    const std::string html = test::read_file_text(Json::parse(report.out).get<std::string>());
    EXPECT_NE(html.find("<p class=\"summary\">4 files: 0 pass · 0 warn · 0 fail · 1 could not be read · 3 not a "
                        "file</p>"),
              std::string::npos);

    // The targets as a table of id and name.
    auto specs = run_cli({"list_specs", "--table"});
    EXPECT_EQ(specs.exit_code, 0);
    std::istringstream lines(specs.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with("Target ")) << line;
    ASSERT_TRUE(std::getline(lines, line));
    for (const auto& row : list_spec_rows()) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(line.starts_with(row.id + " ")) << line;
        EXPECT_TRUE(line.ends_with("  " + row.name)) << line;
    }
    EXPECT_FALSE(std::getline(lines, line));
}

// A master whose name fills the file system's limit still gets its report, under a name the
// file system takes that keeps the stem recognisable and two such masters apart.
TEST(CliBinary, ReportOfAMasterWithAVeryLongName) {
    test::TempDir dir;
    const std::string head(230, 'x');
    std::vector<fs::path> reports;
    for (const char* tail : {"-one.wav", "-two.wav"}) {
        const fs::path master = dir / (head + tail);
        ASSERT_LE(master.filename().string().size(), 255u);
        test::write_example_master(master, {.seconds = 1.0});
        auto r = run_cli({"export_report", "--path", master.string()}, {}, {"TMPDIR=" + dir.path().string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const fs::path report = Json::parse(r.out).get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(report));
        EXPECT_LE(report.filename().string().size(), kMaxReportNameBytes);
        EXPECT_TRUE(report.filename().string().starts_with("tavik-qc-" + head.substr(0, 150))) << report;
        reports.push_back(report);
    }
    EXPECT_NE(reports[0], reports[1]);
    // Short names are left as they are; a cut never splits a character.
    EXPECT_EQ(report_file_name("tavik-qc-", "Song"), "tavik-qc-Song.html");
    const std::string wide = report_file_name("tavik-qc-", std::string(100, 'a') + [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // é
        return s;
    }());
    EXPECT_LE(wide.size(), kMaxReportNameBytes);
    EXPECT_FALSE(utf8_first_fault(wide));
}

// The example master scripts/run checks is one the strip can take its silent objects from.
TEST(CliBinary, TheExampleMasterCanBeStripped) {
    test::TempDir dir;
    const std::string master = (dir / "Example.wav").string();
    test::write_example_master(master, {.seconds = 2.0});
    auto plan = run_cli({"strip_plan", "--path", master});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_EQ(Json::parse(plan.out)["removable"].size(), 2u) << plan.out;
    const std::string out = (dir / "Example-stripped.wav").string();
    auto stripped = run_cli({"strip_silent_objects", "--path", master, "--out", out});
    ASSERT_EQ(stripped.exit_code, 0) << stripped.err;
    const Json result = Json::parse(stripped.out);
    EXPECT_EQ(result["channels_after"].get<int>() + 2, result["channels_before"].get<int>()) << stripped.out;
    EXPECT_TRUE(fs::is_regular_file(out));

    // Into a folder whose full name is longer than the path limit too: the answer names the
    // new master by that name, and the master there is the same new master.
    const test::DeepFolders deep(dir.path(), 0);
    const fs::path deep_out = deep.full() / "Example-stripped.wav";
    auto deeper = run_cli({"strip_silent_objects", "--path", master, "--out", deep_out.string()});
    ASSERT_EQ(deeper.exit_code, 0) << deeper.err;
    EXPECT_EQ(Json::parse(deeper.out)["output"], deep_out.string());
    deep.enter();
    const std::string written = test::read_file_text("Example-stripped.wav");
    deep.leave();
    EXPECT_TRUE(!written.empty() && written == test::read_file_text(out));
}

// Every line gets exactly one answer, in order for these short requests, and a line over
// the limit is counted, not kept, and answered without echoing it.
TEST(CliBinary, StdioAnswersEveryLineOnceAndRefusesWhatIsNoRequest) {
    const std::string huge(3 * kMaxRequestBytes, 'a');
    const struct {
        std::string line;
        std::string answer;
    } cases[] = {
        {R"({"id":1,"cmd":"check_file","args":{"path":")" + huge + "\"}}",
         fmt::format(R"({{"id":null,"ok":false,"error":"invalid request: it holds {} bytes, more than the 1048576 a request may hold"}})",
                     huge.size() + 46)},
        {"{\"id\":2,\"cmd\":\"path_is_dir\",\"args\":{\"path\":\"/tmp/\xff\"}}",
         R"j({"id":2,"ok":false,"error":"invalid request: not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 49)"})j"},
        {R"({"id":3,"id":4,"cmd":"list_specs"})", R"({"id":null,"ok":false,"error":"invalid request: \"id\" is given twice"})"},
        {R"({"id":5,"cmd":"list_specs","cmd":"path_is_dir"})",
         R"({"id":5,"ok":false,"error":"invalid request: \"cmd\" is given twice"})"},
        {R"({"id":6,"cmd":"path_is_dir","args":{"path":"/tmp","path":"/nonexistent"}})",
         R"({"id":6,"ok":false,"error":"invalid args `path` for command `path_is_dir`: duplicate field `path`"})"},
        {R"({"id":7,"cmd":"check_file","args":{"path":"/m/x.wav\u0000.txt"}})",
         R"({"id":7,"ok":false,"error":"invalid args `path` for command `check_file`: invalid value: string \"/m/x.wav\\u0000.txt\", expected a string without NUL characters"})"},
        {R"({"id":8,"cmd":"check_file","args":{"path":"/m/x.wav","sepc":"umg-atmos"}})",
         R"({"id":8,"ok":false,"error":"invalid args `sepc` for command `check_file`: unknown field `sepc`, expected one of `path`, `spec`, `stereoRef`, `rendererReport`, `runId`"})"},
        // 60,000 levels in 120 KB: refused by its depth, and the process goes on.
        {R"({"id":10,"cmd":"check_file","args":{"path":)" + std::string(60000, '[') + std::string(60000, ']') + "}}",
         R"({"id":10,"ok":false,"error":"invalid request: it nests deeper than 128 levels"})"},
        {R"({"cmd":"check_file","args":{"path":1e400},"id":11})",
         R"({"id":11,"ok":false,"error":"invalid request: not a JSON text"})"},
        {R"({"cmd":"check_file","args":{"path":"\udc00"},"id":12})",
         R"({"id":12,"ok":false,"error":"invalid request: not a JSON text"})"},
        {"{\"id\":9,\"cmd\":\"path_is_dir\",\"args\":{\"path\":\"/\"}}\r", R"({"id":9,"ok":true,"value":true})"},
        // What follows a NUL byte is never run: the whole line is refused.
        {std::string(R"({"id":13,"cmd":"path_is_dir","args":{"path":"/"}})") + std::string("\0junk", 5),
         R"({"id":13,"ok":false,"error":"invalid request: it holds a NUL byte at byte 49"})"},
        {"", R"({"id":null,"ok":false,"error":"invalid request: an empty line"})"},
        {" \t ", R"({"id":null,"ok":false,"error":"invalid request: an empty line"})"},
        // Number ids come back as they were sent.
        {R"({"id":18446744073709551616,"cmd":"path_is_dir","args":{"path":"/"}})",
         R"({"id":18446744073709551616,"ok":true,"value":true})"},
        {R"({"id": -0 ,"cmd":1})", R"({"id":-0,"ok":false,"error":"invalid request: \"cmd\" must be a string"})"},
        {R"({"id":1.50,"cmd":"check_file","args":{"path":1e400}})",
         R"({"id":1.50,"ok":false,"error":"invalid request: not a JSON text"})"},
    };
    std::string input, expected;
    for (const auto& c : cases) {
        input += c.line + "\n";
        expected += c.answer + "\n";
    }
    auto r = run_cli({"--stdio"}, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

// A closed terminal or a dropped connection ends a strip by SIGHUP; a quit key by SIGQUIT.
// Either way the partial new master (up to the size of the master) goes, as it does on
// SIGINT and SIGTERM, and the process still ends by that signal.
TEST(CliBinary, AStripEndedByAHangUpOrQuitLeavesNoPartialMaster) {
    test::TempDir dir;
    // Six 24-bit tracks, two of them silent objects, long enough that the signal comes
    // while the new master is being written.
    test::StripMaster adm;
    adm.objects = {test::strip_object("A", {1}), test::strip_object("B", {2}), test::strip_object("C", {3, 4}),
                   test::strip_object("D", {5}), test::strip_object("E", {6})};
    test::WavSpec spec;
    spec.channels = 6;
    spec.bits = 24;
    const auto data = test::sample_frames(spec, 240'000, [](std::size_t ch, std::size_t f) {
        return ch == 1 || ch == 4 ? 0.0 : 0.25 * std::sin(0.01 * static_cast<double>(f) + static_cast<double>(ch));
    });
    test::write_strip_master(dir / "master.wav", spec, adm, data);
    const auto partials = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "out"))
            if (e.path().extension() == ".partial") names.push_back(e.path().filename().string());
        return names;
    };
    // SIGQUIT's own end writes a core where cores are kept; none is wanted of a test.
    const struct rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (const int sig : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        test::ChildProcess p(kCli,
                             {"strip_silent_objects", "--path", (dir / "master.wav").string(), "--out",
                              (dir / "out" / "new.wav").string()},
                             {"XDG_DATA_HOME=" + (dir / "data").string(), "LOCALAPPDATA=", "APPDATA="});
        // The signal as soon as the partial is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (partials().empty() && !fs::exists(dir / "out" / "new.wav") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_FALSE(partials().empty()) << "the strip wrote no partial master to stop";
        ::kill(p.pid(), sig);
        const auto r = p.finish();
        EXPECT_EQ(r.signal, sig) << r.err;
        EXPECT_TRUE(partials().empty());
        EXPECT_FALSE(fs::exists(dir / "out" / "new.wav"));
    }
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
    EXPECT_EQ(answers["null"], R"({"id":null,"ok":false,"error":"invalid request: not a JSON text"})");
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
