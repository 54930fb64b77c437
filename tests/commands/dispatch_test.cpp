#include "commands/dispatch.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "qc/spec.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using Json = nlohmann::json;

TEST(Routing, NamesMatchExactlyAndWhole) {
    Dispatcher d;
    for (const char* name : {"check_files", "Check_File", "LIST_SPECS", "list_specs ", ""}) {
        auto a = d.call(name, Json::object());
        ASSERT_FALSE(a) << name;
        EXPECT_EQ(a.error(), fmt::format("Command {} not found", name));
        EXPECT_EQ(d.check(name, Json::object()).error(), a.error());
    }
    const auto a = d.call(std::string(200000, 'x'), Json::object());
    EXPECT_EQ(a.error(), "Command \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…\" (200000 bytes) not found");
}

TEST(Routing, TableHasUniqueNamesAndEveryEntryIsFound) {
    for (const auto& c : command_table()) {
        EXPECT_EQ(find_command(c.name), &c);
        EXPECT_TRUE(c.join_text == kTaskJoin || c.join_text == kSpawnBlockingJoin || c.join_text == kBackgroundTaskJoin)
            << c.name;
    }
}

TEST(Arguments, MissingAndMistypedKeysGiveTheBridgeTexts) {
    Dispatcher d;
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    const Case cases[] = {
        {"path_is_dir", Json::object(),
         "invalid args `path` for command `path_is_dir`: command path_is_dir missing required key path"},
        // A key the command does not take is refused, not read as absent.
        {"path_is_dir", Json{{"Path", "/"}},
         "invalid args `Path` for command `path_is_dir`: unknown field `Path`, expected one of `path`"},
        {"check_file", Json{{"path", "/m.wav"}, {"sepc", "umg-atmos"}},
         "invalid args `sepc` for command `check_file`: unknown field `sepc`, expected one of `path`, `spec`, "
         "`stereoRef`, `rendererReport`, `runId`"},
        {"list_specs", Json{{"spec", nullptr}},
         "invalid args `spec` for command `list_specs`: unknown field `spec`, there are no fields"},
        // A NUL would cut a path short at the system call: another file than the one named.
        {"check_file", Json{{"path", std::string("/m/x.wav\0.txt", 13)}},
         "invalid args `path` for command `check_file`: invalid value: string \"/m/x.wav\\u0000.txt\", expected a "
         "string without NUL characters"},
        {"ship_plan", Json{{"args", {{"path", std::string("a\0", 2)}}}},
         "invalid args `args` for command `ship_plan`: invalid value: string \"a\\u0000\", expected a string without "
         "NUL characters"},
        // Outside text in a message is a short head.
        {"path_is_dir", Json{{"path", std::string(100000, 'p')}, {std::string(300, 'k'), 1}},
         "invalid args `\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk…\" (300 bytes)` for command `path_is_dir`: "
         "unknown field `\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk…\" (300 bytes)`, expected one of `path`"},
        {"stereo_measure", Json{{"path", Json::array({std::string(100000, 'p')})}},
         "invalid args `path` for command `stereo_measure`: invalid type: sequence, expected a string"},
        {"path_is_dir", Json{{"path", 5}},
         "invalid args `path` for command `path_is_dir`: invalid type: integer `5`, expected a string"},
        {"path_is_dir", Json{{"path", nullptr}},
         "invalid args `path` for command `path_is_dir`: invalid type: null, expected a string"},
        {"stereo_measure", Json::array(),
         "invalid args `path` for command `stereo_measure`: command stereo_measure missing required key path"},
        {"export_stereo_report", Json{{"path", Json{{"a", 1}}}},
         "invalid args `path` for command `export_stereo_report`: invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        auto a = d.call(c.command, c.args);
        ASSERT_FALSE(a) << c.command << " " << c.args.dump().substr(0, 200);
        EXPECT_EQ(a.error(), c.error);
        // The same text before anything runs, for a front end that must tell it apart.
        EXPECT_EQ(d.check(c.command, c.args).error(), c.error);
    }
    EXPECT_TRUE(d.check("path_is_dir", Json{{"path", "/"}}));
}

TEST(Arguments, OptionalValuesAbsentOrNullHaveNoValue) {
    const Json args{{"spec", nullptr}, {"n", 3}, {"neg", -1}, {"f", 1.5}, {"t", true}};
    CommandArgs a(args, "cmd");
    EXPECT_EQ(a.opt_text("spec").value(), std::nullopt);
    EXPECT_EQ(a.opt_text("absent").value(), std::nullopt);
    EXPECT_EQ(a.opt_whole("n").value(), std::optional<std::uint64_t>(3));
    EXPECT_EQ(a.opt_whole("spec").value(), std::nullopt);
    EXPECT_EQ(a.opt_whole("neg").error(),
              "invalid args `neg` for command `cmd`: invalid type: integer `-1`, expected a non-negative whole number");
    EXPECT_FALSE(a.opt_whole("f"));
    EXPECT_EQ(a.opt_text("n").error(), "invalid args `n` for command `cmd`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(a.flag("t").value(), true);
    EXPECT_EQ(a.flag("write").error(), "invalid args `write` for command `cmd`: command cmd missing required key write");
}

TEST(Commands, ListSpecsAnswersTheTwentyTargets) {
    Dispatcher d;
    auto a = d.call("list_specs", Json::object());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, json::to_json(list_spec_rows(), serialize_spec_list_rows));
    EXPECT_EQ(Json::parse(*a).size(), 20u);
}

TEST(Commands, PathIsDirAnswersFalseForEverythingButAFolder) {
    test::TempDir dir;
    test::write_file(dir / "f.wav", test::Bytes(4));
    std::filesystem::create_directory_symlink(dir.path(), dir / "link");
    Dispatcher d;
    auto is_dir = [&](const std::string& p) { return d.call("path_is_dir", Json{{"path", p}}).value(); };
    EXPECT_EQ(is_dir(dir.path().string()), "true");
    EXPECT_EQ(is_dir((dir / "link").string()), "true");  // links are followed
    EXPECT_EQ(is_dir((dir / "f.wav").string()), "false");
    EXPECT_EQ(is_dir((dir / "missing").string()), "false");
    EXPECT_EQ(is_dir(""), "false");
    // A NUL would test a shorter path than the one sent: refused like any bad argument.
    EXPECT_FALSE(d.call("path_is_dir", Json{{"path", std::string("/\0/missing", 10)}}));
}

// A FIFO passes path_is_dir as a file, so the page sends it to the commands that read
// masters. Each must refuse it at once instead of waiting in open() for a writer; a
// writer that comes and goes releases a hung reader, so a fault fails the test rather
// than hanging it.
TEST(Commands, ReadersRefuseAFifoNamedAsAMaster) {
    test::TempDir dir;
    const auto fifo = dir / "Song.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string path = fifo.string();
    const std::vector<std::pair<std::string, Json>> calls = {
            {"check_file", Json{{"path", path}, {"spec", "umg-atmos"}}},
            {"export_report", Json{{"path", path}}},
            {"stereo_measure", Json{{"path", path}}},
            {"export_stereo_report", Json{{"path", path}}},
            {"strip_plan", Json{{"path", path}}},
            {"strip_silent_objects", Json{{"path", path}, {"out", (dir / "out.wav").string()}}},
    };
    Dispatcher d{CommandContext{.temp_dir = dir.path(), .strip_registry = dir / "registry"}};
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        auto answer = std::async(std::launch::async, [&] { return d.call(command, args); });
        bool hung = false;
        while (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            hung = true;
            if (const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
        }
        EXPECT_FALSE(hung);
        const auto a = answer.get();
        ASSERT_FALSE(a);
        EXPECT_NE(a.error().text.find("not a regular file"), std::string::npos) << a.error();
    }
}

TEST(Workers, AThrowingBodyIsAnsweredWithItsJoinText) {
    CommandJob boom([]() -> CommandAnswer { throw std::runtime_error("boom"); });
    EXPECT_EQ(run_guarded(boom, kTaskJoin).error(), "task join: the worker ended abnormally: boom");
    CommandJob odd([]() -> CommandAnswer { throw 7; });
    EXPECT_EQ(run_guarded(odd, kSpawnBlockingJoin).error(), "spawn_blocking join: the worker ended abnormally");
    CommandJob fine([]() -> CommandAnswer { return std::string("1"); });
    EXPECT_EQ(run_guarded(fine, kTaskJoin), CommandAnswer("1"));
}

TEST(Workers, PoolRunsJobsConcurrentlyAndDrainsOnDestruction) {
    std::atomic<int> done = 0;
    {
        // Declared before the pool, so it outlives the jobs the pool's destructor drains.
        std::atomic<int> started = 0;
        WorkerPool pool(2);
        // Two jobs that each wait for the other: they only finish when both run at once.
        for (int i = 0; i < 2; ++i)
            pool.post([&] {
                ++started;
                while (started.load() < 2) std::this_thread::yield();
                ++done;
            });
        for (int i = 0; i < 20; ++i) pool.post([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 22);
}

// Bytes that are not UTF-8 reach answers through names, paths and the texts of files and
// tools; whatever the command, the answer the front end gets is valid text.
TEST(Answers, EveryAnswerTextIsValidUtf8) {
    test::TempDir dir;
    Dispatcher d{CommandContext{.temp_dir = dir.path()}};
    const std::string broken = "\xe2\x82";  // a character cut after two of its three bytes
    const std::string replaced = "\xef\xbf\xbd";
    EXPECT_EQ(d.call("list" + broken, Json::object()), CommandAnswer(std::unexpected("Command list" + replaced + " not found")));
    EXPECT_EQ(d.call("check_file", Json{{"path", (dir / "m.wav").string()}, {"spec", "umg" + broken}}),
              CommandAnswer(std::unexpected(utf8_lossy(unknown_spec_text("umg" + broken)))));
    EXPECT_TRUE(unknown_spec_text("umg" + broken).starts_with("unknown spec 'umg"));
    const auto missing = d.call("stereo_measure", Json{{"path", (dir / ("m" + broken + ".wav")).string()}});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(utf8_first_fault(missing.error().text)) << missing.error();
}

TEST(Answers, TextAnswersAreJsonStrings) {
    EXPECT_EQ(json_text_answer("/tmp/a \"b\".html"), CommandAnswer(R"("/tmp/a \"b\".html")"));
}

}  // namespace
}  // namespace tavik
