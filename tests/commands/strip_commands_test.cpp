#include "commands/strip_commands.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "support/open_counter.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A 24-bit master of 100 frames with one track per channel: the listed tracks play a tone
// at their amplitude, every other track is all zeros.
void write_master(const fs::path& path, std::vector<test::StripObject> objects, std::uint16_t channels,
                  const std::map<std::uint16_t, double>& tones) {
    test::StripMaster adm;
    adm.objects = std::move(objects);
    test::WavSpec spec;
    spec.channels = channels;
    const auto data = test::sample_frames(spec, 100, [&](std::size_t ch, std::size_t f) {
        const auto it = tones.find(static_cast<std::uint16_t>(ch + 1));
        if (it == tones.end()) return 0.0;
        return std::sin(0.1 * static_cast<double>(f) + static_cast<double>(ch)) * it->second;
    });
    test::write_strip_master(path, spec, adm, data);
}

// A dispatcher whose strip runs keep their registry entries in the test's own folder.
struct StripDispatcher {
    test::TempDir dir;
    fs::path registry = dir / "registry";
    Dispatcher d{CommandContext{.strip_registry = registry}};
};

TEST(StripCommands, ArgumentsAreReadInOrderAndRefusedWithTheBridgeTexts) {
    StripDispatcher s;
    const fs::path absent = s.dir / "absent.wav";
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"strip_plan", Json::object(),
         "invalid args `path` for command `strip_plan`: command strip_plan missing required key path"},
        {"strip_plan", Json{{"path", 5}},
         "invalid args `path` for command `strip_plan`: invalid type: integer `5`, expected a string"},
        {"strip_silent_objects", Json{{"path", absent.string()}},
         "invalid args `out` for command `strip_silent_objects`: command strip_silent_objects missing required key out"},
        {"strip_silent_objects", Json::object(),
         "invalid args `path` for command `strip_silent_objects`: command strip_silent_objects missing required key "
         "path"},
        // A bad path is reported without looking at out.
        {"strip_silent_objects", Json{{"path", nullptr}, {"out", 1}},
         "invalid args `path` for command `strip_silent_objects`: invalid type: null, expected a string"},
        {"strip_silent_objects", Json{{"path", absent.string()}, {"out", Json::array()}},
         "invalid args `out` for command `strip_silent_objects`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        const auto a = s.d.call(c.command, c.args);
        ASSERT_FALSE(a) << c.command << " " << c.args.dump();
        EXPECT_EQ(a.error(), c.error);
    }
    EXPECT_EQ(test::folder_names(s.dir.path()), std::vector<std::string>{});
}

TEST(StripCommands, PlanThenStripWritesTheNewMasterAndAnswersEveryField) {
    StripDispatcher s;
    // Objects B (track 2) and D (track 4) are silent; A and C play.
    const fs::path source = s.dir / "master.wav";
    write_master(source, {test::strip_object("A", {1}), test::strip_object("B", {2}), test::strip_object("C", {3}), test::strip_object("D", {4})}, 4,
                 {{1, 0.5}, {3, 0.25}});
    const auto hash = hash_file_sha256(source).value();

    const auto plan = s.d.call("strip_plan", Json{{"path", source.string()}});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, R"({"removable":[2,4],"kept":[]})");

    // Both paths come back exactly as given: not normalised, backslashes escaped.
    const std::string in = (s.dir / "." / "master.wav").string();
    const std::string out = (s.dir / "new\\master.wav").string();
    const auto a = s.d.call("strip_silent_objects", Json{{"path", in}, {"out", out}});
    ASSERT_TRUE(a) << a.error();
    const auto escaped = [](const std::string& text) {
        std::string j;
        json::append_string(j, text);
        return j;
    };
    EXPECT_EQ(*a, fmt::format(R"({{"input":{},"output":{},"removed_tracks":[2,4],"removed_objects":["B","D"],)"
                              R"("channels_before":4,"channels_after":2,"objects_before":4,"objects_after":2,)"
                              R"("bytes_before":{},"bytes_after":{},"uids_renumbered":true,"dbmd_rewritten":false,)"
                              R"("copied_chunks":[],"dropped_chunks":[],"removed_peaks_dbfs":[null,null],)"
                              R"("kept_quiet_tracks":[],"kept":[],"verified_render_plan":true,"verified_binaural":false}})",
                              escaped(in), escaped(out), fs::file_size(source), fs::file_size(out)));
    EXPECT_EQ(hash_file_sha256(source).value(), hash);
    EXPECT_EQ(test::folder_names(s.dir.path()), (std::vector<std::string>{"master.wav", "new\\master.wav", "registry"}));
    EXPECT_EQ(test::folder_names(s.registry), std::vector<std::string>{});

    // The new master has nothing left to remove.
    EXPECT_EQ(s.d.call("strip_plan", Json{{"path", out}}), CommandAnswer(R"({"removable":[],"kept":[]})"));
    // A second run never replaces the first one's output.
    const auto again = s.d.call("strip_silent_objects", Json{{"path", in}, {"out", out}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Rejection(fmt::format("output already exists: {} (refusing to overwrite)", out), "output_exists"));
    // The refusal carries its kind beside the text, for the page to word it.
    EXPECT_EQ(again.error().kind, "output_exists");
    // A refusal of the input's form carries none: its text is all there is.
    const auto none = s.d.call("strip_silent_objects", Json{{"path", out}, {"out", (s.dir / "third.wav").string()}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no silent objects to remove");
    EXPECT_EQ(none.error().kind, "");
}

// A plan and a strip each read their source through one open, the strip's comparison of
// the new master with it included.
TEST(StripCommands, PlanAndStripEachOpenTheSourceOnce) {
    StripDispatcher s;
    const fs::path source = s.dir / "master.wav";
    write_master(source, {test::strip_object("A", {1}), test::strip_object("B", {2})}, 2, {{1, 0.5}});
    test::OpenCounter opens(source);
    ASSERT_TRUE(opens.watching());
    ASSERT_TRUE(s.d.call("strip_plan", Json{{"path", source.string()}}));
    EXPECT_EQ(opens.opens(), 1);
    const auto a =
            s.d.call("strip_silent_objects", Json{{"path", source.string()}, {"out", (s.dir / "new.wav").string()}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(opens.opens(), 2);
}

TEST(StripCommands, NothingToRemoveIsAnEmptyPlanButAFailedStrip) {
    StripDispatcher s;
    const fs::path loud = s.dir / "loud.wav";
    write_master(loud, {test::strip_object("A", {1}), test::strip_object("B", {2})}, 2, {{1, 0.5}, {2, 0.5}});
    // Track 5 is all zeros but its object also plays track 4; track 6 is all zeros but is
    // linked through alternative values.
    auto linked = test::strip_object("L", {6});
    linked.object_children = "<alternativeValueSet alternativeValueSetID=\"AVS_1005_0001\"/>\n";
    const fs::path kept = s.dir / "kept.wav";
    write_master(kept, {test::strip_object("A", {1}), test::strip_object("B", {2}), test::strip_object("C", {3}), test::strip_object("X", {4, 5}), linked}, 6,
                 {{1, 0.5}, {2, 0.5}, {3, 0.5}, {4, 0.5}});
    constexpr const char* kLinked =
        "linked to other objects (parent or sub-object, complementary group, alternative values, or referenced "
        "outside a content)";

    const struct {
        fs::path source;
        std::string plan;
        std::string strip_error;
    } cases[] = {
        {loud, R"({"removable":[],"kept":[]})", "no silent objects to remove"},
        {kept,
         fmt::format(R"({{"removable":[],"kept":[)"
                     R"({{"track":5,"kind":"spanning","reason":"its object also plays tracks that stay","peak_dbfs":null,"worst_dbfs":null}},)"
                     R"({{"track":6,"kind":"linked","reason":"{}","peak_dbfs":null,"worst_dbfs":null}}]}})",
                     kLinked),
         fmt::format("none of the 2 flagged objects can be removed safely (track 5: its object also plays tracks that "
                     "stay; track 6: {})",
                     kLinked)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.d.call("strip_plan", Json{{"path", c.source.string()}}), CommandAnswer(c.plan));
        const auto a = s.d.call("strip_silent_objects",
                                Json{{"path", c.source.string()}, {"out", (s.dir / "new.wav").string()}});
        ASSERT_FALSE(a) << c.source;
        EXPECT_EQ(a.error(), c.strip_error);
        EXPECT_FALSE(fs::exists(s.dir / "new.wav"));
    }
}

TEST(StripCommands, PlanningErrorsAnswerTheirChainText) {
    StripDispatcher s;
    const fs::path absent = s.dir / "absent.wav";
    const fs::path junk = s.dir / "junk.wav";
    test::write_file(junk, test::bytes_of("RIFF"));
    const std::string out = (s.dir / "new.wav").string();
    // A failure that names its file is told as it is; one that does not is told with the
    // step and the paths.
    const struct {
        fs::path source;
        std::string plan_error;
        std::string strip_error;
    } cases[] = {
        {absent, fmt::format("open {}: No such file or directory (os error 2)", absent.string()),
         fmt::format("open {}: No such file or directory (os error 2)", absent.string())},
        {junk, fmt::format("plan the strip of {}: read RIFF header: failed to fill whole buffer", junk.string()),
         fmt::format("strip {} into {}: read RIFF header: failed to fill whole buffer", junk.string(), out)},
    };
    for (const auto& c : cases) {
        for (const char* command : {"strip_plan", "strip_silent_objects"}) {
            const bool strip = std::string_view(command) == "strip_silent_objects";
            Json args{{"path", c.source.string()}};
            if (strip) args["out"] = out;
            const auto a = s.d.call(command, args);
            ASSERT_FALSE(a) << command << " " << c.source;
            // The strip words a failure of the system by its kind; the plan answers its text alone.
            EXPECT_EQ(a.error(), strip ? Rejection(c.strip_error, "io") : Rejection(c.plan_error)) << command;
        }
    }
    EXPECT_EQ(test::folder_names(s.dir.path()), (std::vector<std::string>{"junk.wav"}));
}

}  // namespace
}  // namespace tavik
