#include "commands/dispatch.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "qc/spec.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace {

using Json = nlohmann::json;

TEST(Routing, NamesMatchExactlyAndWhole) {
    Dispatcher d;
    for (const char* name : {"check_files", "Check_File", "LIST_SPECS", "list_specs ", ""}) {
        auto a = d.call(name, Json::object());
        ASSERT_FALSE(a) << name;
        EXPECT_EQ(a.error(), fmt::format("Command {} not found", name));
    }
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
        {"path_is_dir", Json{{"Path", "/"}},
         "invalid args `path` for command `path_is_dir`: command path_is_dir missing required key path"},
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
        ASSERT_FALSE(a) << c.command << " " << c.args.dump();
        EXPECT_EQ(a.error(), c.error);
    }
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
    EXPECT_EQ(is_dir(std::string("/\0/missing", 10)), "false");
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
        WorkerPool pool(2);
        // Two jobs that each wait for the other: they only finish when both run at once.
        std::atomic<int> started = 0;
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

TEST(Answers, TextAnswersAreJsonStrings) {
    EXPECT_EQ(json_text_answer("/tmp/a \"b\".html"), CommandAnswer(R"("/tmp/a \"b\".html")"));
}

}  // namespace
}  // namespace tavik
