#include "commands/ship_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <climits>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "core/json_fields.hpp"
#include "core/run_owner.hpp"
#include "core/sha256.hpp"
#include "readers/master.hpp"
#include "ship/ship_manifest.hpp"
#include "ship/ship_scratch.hpp"
#include "support/adm_builder.hpp"
#include "support/atmos_master.hpp"
#include "support/deep_folders.hpp"
#include "support/example_master.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/write_faults.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ShipArguments, ReadsObjectsAndArraysWithTheReaderTexts) {
    const Json minimal = {{"path", "/m.wav"}, {"profile", "nope"},  {"artist", "A"},
                          {"product_title", "P"}, {"track_no", 0}, {"track_title", "T"}};
    const auto ok = read_ship_args(minimal);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->profile, "nope");
    EXPECT_FALSE(ok->product_number || ok->damf_dir || ok->stereo_ref || ok->mixer_initials || ok->resubmission);

    const auto with = [&](const char* key, Json v) {
        Json j = minimal;
        if (v.is_discarded()) j.erase(key);
        else j[key] = v;
        return j;
    };
    const Json gone = Json(Json::value_t::discarded);
    Json array9 = {"/m.wav", "p", "A", "P", nullptr, 1, "T", nullptr, nullptr};
    Json array14 = array9;
    for (int i = 0; i < 5; ++i) array14.push_back(nullptr);
    Json array8 = array9;
    array8.erase(8);
    Json two_wrong = with("artist", 5);
    two_wrong["track_no"] = -1;
    Json both_missing = minimal;
    both_missing.erase("track_no");
    both_missing.erase("track_title");
    struct Case {
        Json args;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {with("track_no", gone), "missing field `track_no`"},
        {both_missing, "missing field `track_no`"},
        {with("track_no", 1.5), "invalid type: floating point `1.5`, expected u32"},
        {with("track_no", 1.0), "invalid type: floating point `1.0`, expected u32"},
        {with("track_no", -1), "invalid value: integer `-1`, expected u32"},
        {with("track_no", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
        {with("resubmission", "2"), "invalid type: string \"2\", expected u32"},
        {with("artist", 5), "invalid type: integer `5`, expected a string"},
        // Members are visited in key order: "artist" before "track_no".
        {two_wrong, "invalid type: integer `5`, expected a string"},
        {with("outDir", "/x"), ""},
        {with("product_number", nullptr), ""},
        {array9, ""},
        {array8, "invalid length 8, expected struct ShipArgs with 13 elements"},
        {array14, "invalid length 14, expected fewer elements in array"},
        {Json::array(), "invalid length 0, expected struct ShipArgs with 13 elements"},
        {"x", "invalid type: string \"x\", expected struct ShipArgs"},
        {nullptr, "invalid type: null, expected struct ShipArgs"},
    };
    for (const auto& c : cases) {
        const auto r = read_ship_args(c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.args.dump() << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.args.dump();
            EXPECT_EQ(r.error(), c.error) << c.args.dump();
        }
    }
    EXPECT_EQ(*read_ship_args(with("product_number", nullptr)), *read_ship_args(minimal));
    EXPECT_EQ(read_ship_args(with("product_number", ""))->product_number, std::optional<std::string>(""));

    EXPECT_TRUE(read_normalise_args(Json{"umg-atmos", "artist", "x"}));
    EXPECT_EQ(read_normalise_args(Json{"umg-atmos", "artist"}).error(),
              "invalid length 2, expected struct NormaliseArgs with 3 elements");
}

// A dispatcher whose cache holds a passing analysis of a master in a temporary folder.
struct ShipCommands : ::testing::Test {
    test::TempDir dir;
    fs::path master = dir / "Mix.wav";
    fs::path out = dir / "out";
    Dispatcher d;

    void SetUp() override {
        test::write_file(master, test::bytes_of(std::string(1000, 'x')));
        auto a = std::make_shared<FileAnalysis>();
        a->probe.path = master.string();
        a->probe.sample_rate = 48000;
        a->report = SpecReport{"apple-music", "Apple", {make_check_item("Sample rate", CheckStatus::Pass, "", "")}};
        cache_analysis(d.context().state->cache, master.string(), a);
    }

    Json args(const char* profile = "distributor-generic") const {
        return {{"path", master.string()}, {"profile", profile}, {"artist", "Jane Doe"},
                {"product_title", "My Song"}, {"track_no", 1},  {"track_title", "My Song"}};
    }
    Json execute(bool write, const char* op = "op", bool resume = false, Json a = {}) const {
        return {{"args", a.is_null() ? args() : a}, {"outDir", out.string()}, {"write", write}, {"allowFail", false},
                {"noStereoAck", false}, {"resume", resume}, {"opId", op}};
    }
    // The delivered master, its sidecar folder, and the verification of what is there.
    fs::path delivered() const { return out / "JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav"; }
    fs::path sidecar() const { return out / "JaneDoe_MySong__ship"; }
    Json verify() {
        const auto r = d.call("ship_verify", {{"sidecarDir", sidecar().string()}, {"opId", "v"}});
        EXPECT_TRUE(r) << r.error();
        return r ? Json::parse(*r) : Json();
    }
};

std::string digest_of(std::string_view text) {
    return sha256_hex(sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// The id of a process that has ended.
std::uint32_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

TEST_F(ShipCommands, PlanPreviewsTheDelivery) {
    const auto plan = d.call("ship_plan", {{"args", args()}});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan,
              "{\"profile\":\"distributor-generic\",\"root\":\"JaneDoe_MySong\",\"entries\":[{\"role\":\"admbwf\","
              "\"source\":" + Json(master.string()).dump() +
                  ",\"dest\":\"JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav\",\"bytes\":1000}],\"blocked\":[],\"warnings\":[],"
                  "\"fields_snapshot\":[{\"original\":\"Jane Doe\",\"normalised\":\"JaneDoe\"},{\"original\":\"My "
                  "Song\",\"normalised\":\"MySong\"},{\"original\":\"My Song\",\"normalised\":\"MySong\"}],"
                  "\"output\":\"ready\",\"qc\":{\"fail_items\":[],\"overall\":\"Pass\",\"spec_id\":\"apple-music\","
                  "\"warn_items\":[]},\"stereo\":null,\"overridable_by_allow_fail\":false,\"resumable\":false}");

    Json with_ref = args();
    with_ref["stereo_ref"] = "/refs/st.wav";
    const auto rehint = d.call("ship_plan", {{"args", with_ref}});
    ASSERT_TRUE(rehint);
    EXPECT_NE(rehint->find(",\"stereo_rehint\":\"re-run QC with the stereo reference to populate sync evidence\","),
              std::string::npos);

    Json other = args();
    other["path"] = (dir / "Other.wav").string();
    // Told by its kind, which the page words, with the master it names; the text stays the
    // one a script reads.
    Rejection unchecked("run QC first", "run_qc_first");
    unchecked.path = other["path"];
    EXPECT_EQ(d.call("ship_plan", {{"args", other}}).error(), unchecked);
    EXPECT_EQ(d.call("ship_plan", {{"args", args("umg")}}).error(),
              ship::UnknownProfileId{"umg"}.message());
    EXPECT_EQ(d.call("ship_plan", Json::object()).error(),
              "invalid args `args` for command `ship_plan`: command ship_plan missing required key args");
    EXPECT_EQ(d.call("ship_plan", {{"args", "x"}}).error(),
              "invalid args `args` for command `ship_plan`: invalid type: string \"x\", expected struct ShipArgs");
}

// The preview carries the acknowledgement the user ticked, so a plan that only lacks stereo
// evidence previews as the plan that ships; without the flag the reason stays.
TEST_F(ShipCommands, PlanTakesTheNoStereoEvidenceAcknowledgement) {
    const auto blocked_kinds = [&](const Json& call) {
        const auto r = d.call("ship_plan", call);
        EXPECT_TRUE(r) << r.error();
        std::vector<std::string> kinds;
        const Json plan = r ? Json::parse(*r) : Json::object();
        for (const auto& b : plan.value("blocked", Json::array())) kinds.push_back(b["kind"].get<std::string>());
        return kinds;
    };
    const std::vector<std::string> stereo{"no_stereo_evidence"};
    EXPECT_EQ(blocked_kinds({{"args", args("sony-music-atmos")}}), stereo);
    EXPECT_EQ(blocked_kinds({{"args", args("sony-music-atmos")}, {"noStereoAck", false}}), stereo);
    EXPECT_EQ(blocked_kinds({{"args", args("sony-music-atmos")}, {"noStereoAck", nullptr}}), stereo);
    EXPECT_EQ(blocked_kinds({{"args", args("sony-music-atmos")}, {"noStereoAck", true}}), std::vector<std::string>{});
    EXPECT_EQ(d.call("ship_plan", {{"args", args()}, {"noStereoAck", "yes"}}).error(),
              "invalid args `noStereoAck` for command `ship_plan`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(ShipCommands, ExecuteWritesAndVerifyChecksTheDelivery) {
    const auto dry = d.call("ship_execute", execute(false));
    ASSERT_TRUE(dry) << dry.error();
    const Json dj = Json::parse(*dry);
    EXPECT_EQ(dj["status"], "dry_run_only");
    EXPECT_EQ(dj["manifest_status"], "dry-run");
    EXPECT_EQ(dj["wrote"], false);
    EXPECT_FALSE(fs::exists(out / "JaneDoe_MySong"));

    const auto wrote = d.call("ship_execute", execute(true));
    ASSERT_TRUE(wrote) << wrote.error();
    const fs::path sidecar = out / "JaneDoe_MySong__ship";
    EXPECT_EQ(*wrote, "{\"manifest_path\":" + Json((sidecar / "manifest.json").string()).dump() +
                          ",\"sha256sums_path\":" + Json((sidecar / "SHA256SUMS").string()).dump() +
                          ",\"delivery_note_path\":" + Json((sidecar / "DELIVERY_NOTE.md").string()).dump() +
                          ",\"status\":\"ready\",\"manifest_status\":\"complete\",\"overrides\":{\"allow_fail\":false,"
                          "\"resumed_from\":null,\"no_stereo_evidence_ack\":false},\"wrote\":true,\"resumable\":false,"
                          "\"reason\":null,\"reason_kind\":null}");
    EXPECT_EQ(test::read_file_text(out / "JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav"), std::string(1000, 'x'));

    const Json verify = {{"sidecarDir", sidecar.string()}, {"opId", "v"}};
    const auto report = d.call("ship_verify", verify);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report,
              "{\"added\":[],\"missing\":[],\"changed\":[],\"matched\":1,\"ok\":true,"
              "\"display\":\"added=0 missing=0 changed=0 matched=1 ok=true\"}");
    test::write_file(sidecar / "extra.txt", test::bytes_of("x"));
    const Json after = Json::parse(*d.call("ship_verify", verify));
    EXPECT_EQ(after["added"], Json::array({(sidecar / "extra.txt").string()}));
    EXPECT_EQ(after["ok"], false);
    // A folder of the delivery that is a link: its file is changed with no digest and the
    // answer names the link after the summary.
    fs::remove(sidecar / "extra.txt");
    const fs::path admbwf = out / "JaneDoe_MySong/ADMBWF";
    fs::rename(admbwf, dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", admbwf);
    const auto linked = d.call("ship_verify", verify);
    ASSERT_TRUE(linked) << linked.error();
    const std::string digest = Json::parse(test::read_file_text(sidecar / "manifest.json"))["entries"][0]["sha256"];
    EXPECT_EQ(*linked, "{\"added\":[],\"missing\":[],\"changed\":[{\"path\":" +
                           Json((admbwf / "01_MySong_ADMBWF.wav").string()).dump() + ",\"expected_sha256\":\"" + digest +
                           "\",\"actual_sha256\":\"\"}],\"matched\":0,\"ok\":false,"
                           "\"display\":\"added=0 missing=0 changed=1 matched=0 ok=false\",\"links\":[" +
                           Json(admbwf.string()).dump() + "]}");

    const auto none = d.call("ship_verify", {{"sidecarDir", (dir / "none").string()}, {"opId", "v"}});
    EXPECT_TRUE(none.error().text.starts_with("MissingManifest: " + (dir / "none/manifest.json").string() + ": "));
    EXPECT_EQ(none.error().kind, "manifest_missing");
    // The record Verify looked for is named beside the text.
    EXPECT_EQ(none.error().path, (dir / "none/manifest.json").string());
    // A record only claimed, as a delivery stopped while it took the name leaves it: its own kind.
    fs::create_directories(dir / "claimed");
    test::write_file(dir / "claimed/manifest.json", test::bytes_of(""));
    const auto claimed = d.call("ship_verify", {{"sidecarDir", (dir / "claimed").string()}, {"opId", "v"}});
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().text.starts_with("InvalidManifest: " + (dir / "claimed/manifest.json").string() + ": "))
        << claimed.error().text;
    EXPECT_EQ(claimed.error().kind, "left_claim");
    // Every operation freed the session.
    EXPECT_FALSE(ship::is_ship_running(d.context().state->ship));
}

// An incomplete check (overall Skip) is no evidence that the master may go: it is refused
// as a failed one is, and allowFail, which lets a failed one through, does not let it.
TEST_F(ShipCommands, ExecuteRefusesAnIncompleteCheckAsAFailedOne) {
    struct Case {
        const char* what;
        std::vector<CheckItem> rows;
        bool allow_fail;
        const char* manifest_status;  // null: refused, nothing written
    };
    const auto row = [](const char* name, CheckStatus s) { return make_check_item(name, s, "", ""); };
    const Case cases[] = {
        {"pass", {row("Sample rate", CheckStatus::Pass)}, false, "complete"},
        {"fail", {row("Sample rate", CheckStatus::Pass), row("True peak", CheckStatus::Fail)}, false, nullptr},
        {"fail, allowed", {row("Sample rate", CheckStatus::Pass), row("True peak", CheckStatus::Fail)}, true, "blocked"},
        {"incomplete", {row("Sample rate", CheckStatus::Pass), row("Channel count", CheckStatus::Skip)}, false, nullptr},
        {"incomplete, allowFail", {row("Sample rate", CheckStatus::Pass), row("Channel count", CheckStatus::Skip)}, true,
         nullptr},
        {"nothing measured, allowFail", {row("File naming", CheckStatus::Pass), row("True peak", CheckStatus::Skip)}, true,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        auto a = std::make_shared<FileAnalysis>();
        a->probe.path = master.string();
        a->report = SpecReport{"apple-music", "Apple", c.rows};
        cache_analysis(d.context().state->cache, master.string(), a);
        Json call = execute(true);
        call["allowFail"] = c.allow_fail;
        const auto r = d.call("ship_execute", call);
        if (c.manifest_status) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(Json::parse(*r)["manifest_status"], c.manifest_status) << *r;
            EXPECT_TRUE(fs::exists(delivered()));
        } else {
            ASSERT_FALSE(r) << *r;
            EXPECT_TRUE(r.error().text.starts_with("plan not shippable (1): ")) << r.error();
            EXPECT_FALSE(fs::exists(delivered()));
        }
    }
}

TEST_F(ShipCommands, AnOperationCancelledBeforeItsBodyStops) {
    auto& session = d.context().state->ship;
    auto op = ship::begin_ship_op(session, "op");
    ASSERT_TRUE(op);
    EXPECT_EQ(d.call("ship_execute", execute(true, "other")).error(), "a ship operation is already running");
    EXPECT_EQ(d.call("ship_cancel", {{"opId", "other"}}), CommandAnswer("false"));
    EXPECT_EQ(d.call("ship_cancel", {{"opId", "op"}}), CommandAnswer("true"));
    ShipExecuteJob job;
    job.args = *read_ship_args(args());
    job.out_dir = out.string();
    job.write = true;
    // The stop is told by its kind, as a stop met during the delivery is.
    EXPECT_EQ(run_ship_execute(session, *op, job, d.context().state->cache).error(),
              Rejection("ship cancelled", "cancelled"));
    EXPECT_FALSE(ship::is_ship_running(session));
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ShipCommands, ProfilesAndNormalising) {
    const auto profiles = d.call("ship_profiles", Json::object());
    ASSERT_TRUE(profiles);
    const Json rows = Json::parse(*profiles);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(profiles->starts_with(
        "[{\"id\":\"sony-music-atmos\",\"display_name\":\"Sony Music · Atmos ADM BWF + DAMF\",\"qc_spec_id\":"
        "\"sony-music\",\"required_fields\":[\"artist\",\"product-title\",\"track-title\"],"
        "\"stereo_evidence_required\":true},"));
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"sony-music-atmos", "dolby-generic", "umg-atmos", "umg-archival",
                                             "distributor-generic"}));

    EXPECT_EQ(d.call("ship_normalise", {{"args", {{"profile", "umg-atmos"}, {"field", "artist"}, {"value", ""}}}}),
              CommandAnswer("{\"original\":\"\",\"normalised\":\"\"}"));
    const auto a = d.call("ship_normalise", {{"args", {"dolby-generic", "artist", "Jane Doe"}}});
    EXPECT_EQ(a, d.call("ship_normalise", {{"args", {"dolby-generic", "track_title", "Jane Doe"}}}));
    EXPECT_EQ(d.call("ship_normalise", {{"args", {"x", "artist", "v"}}}).error(), ship::UnknownProfileId{"x"}.message());
    EXPECT_EQ(d.call("ship_cancel", {{"opId", "nothing"}}), CommandAnswer("false"));
}

TEST_F(ShipCommands, DeliveriesAreRepeatedAndResumedButNeverOverOthersFiles) {
    enum Step { Dry, Write, Resume };
    const auto step = [&](Step s) { return d.call("ship_execute", execute(s != Dry, "op", s == Resume)); };
    const auto put = [](const fs::path& p, std::string_view text) {
        fs::remove(p);
        fs::create_directories(p.parent_path());
        test::write_file(p, test::bytes_of(text));
    };
    const std::string someone = std::string(1000, 'y');
    const std::uint32_t dead = ended_process();
    const fs::path leftover =
        out / "JaneDoe_MySong/ADMBWF" / ship::scratch_file_name(dead, 3, "01_MySong_ADMBWF.wav", this_machine());
    // Pid 1 runs for as long as the machine does.
    const fs::path live =
        out / "JaneDoe_MySong/ADMBWF" / ship::scratch_file_name(1, 3, "01_MySong_ADMBWF.wav", this_machine());
    struct Case {
        const char* name;
        Step first;
        std::function<void()> alter;
        Step second;
        std::string error;  // empty: the second step delivers, and the delivery verifies
        std::string_view kind = "not_ours";
        fs::path subject = {};  // the file the refusal names, for the user to move
    };
    const Case cases[] = {
        {"dry run, then the run", Dry, {}, Write, ""},
        {"the run twice", Write, {}, Write, ""},
        {"resume over a finished delivery", Write, {}, Resume, ""},
        // The delivered copy replaced since is no longer the delivery's own.
        {"resume over an edited copy", Write, [&] { put(delivered(), someone); }, Resume,
         delivered().string() + " is not as this delivery wrote it: it was changed since; refusing to replace it",
         "changed_since", delivered()},
        {"resume after the outputs were lost",
         Write,
         [&] {
             for (const char* f : {"manifest.json", "DELIVERY_NOTE.md"}) fs::remove(sidecar() / f);
         },
         Resume, ""},
        {"resume over a dead run's scratch file", Write, [&] { put(leftover, "half"); }, Resume, ""},
        {"someone's file where the copy goes", Dry, [&] { put(delivered(), someone); }, Write,
         delivered().string() + " was not written by this delivery; refusing to replace it", "not_ours", delivered()},
        {"a link to the master where the copy was",
         Write,
         [&] {
             fs::remove(delivered());
             fs::create_symlink(master, delivered());
         },
         Resume, delivered().string() + " is not a regular file; refusing to ship over it", "not_ours", delivered()},
        {"a scratch file of a process number in use", Write, [&] { put(live, "half"); }, Resume,
         live.string() + " is a scratch file of process 1 of this computer, which is running and may be the "
                         "delivery writing that file; once no delivery is writing there, remove it, then ship again",
         "left_scratch", live},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        const auto first = step(c.first);
        ASSERT_TRUE(first) << first.error();
        if (c.alter) c.alter();
        // A resume names the record it continued, and only one it found.
        const bool recorded = fs::exists(sidecar() / "manifest.json");
        const auto second = step(c.second);
        if (!c.error.empty()) {
            // Refused before anything is written: a file in the way that is not ours, or ours edited,
            // named beside the text so that the page can say which file to act on.
            Rejection want(c.error, c.kind);
            want.path = c.subject.string();
            EXPECT_EQ(second, CommandAnswer(std::unexpected(want)));
            EXPECT_EQ(test::read_file_text(master), std::string(1000, 'x'));
            continue;
        }
        ASSERT_TRUE(second) << second.error();
        const Json answer = Json::parse(*second);
        EXPECT_EQ(answer["manifest_status"], "complete");
        EXPECT_EQ(answer["overrides"]["resumed_from"], c.second == Resume && recorded ? Json("manifest.json") : Json());
        EXPECT_EQ(test::read_file_text(delivered()), std::string(1000, 'x'));
        EXPECT_FALSE(fs::exists(leftover));
        const Json v = verify();
        EXPECT_EQ(v["display"], "added=0 missing=0 changed=0 matched=1 ok=true");
    }
    // What verification makes of a link left in place of the delivered copy.
    fs::remove_all(out);
    ASSERT_TRUE(step(Write));
    fs::remove(delivered());
    fs::create_symlink(master, delivered());
    const Json v = verify();
    EXPECT_EQ(v["changed"], Json::parse(R"([{"path":)" + Json(delivered().string()).dump() +
                                        R"(,"expected_sha256":)" + Json(digest_of(std::string(1000, 'x'))).dump() +
                                        R"(,"actual_sha256":""}])"));
    EXPECT_EQ(v["ok"], false);
}

TEST_F(ShipCommands, AMasterChangedSinceItsCheckNeedsQcAgain) {
    const auto same_time = [&] { return fs::last_write_time(master); };
    struct Case {
        const char* name;
        std::function<void()> alter;
        bool changed;  // false: planned
    };
    const Case cases[] = {
        {"unchanged", [] {}, false},
        {"touched", [&] { fs::last_write_time(master, same_time() + std::chrono::seconds(5)); }, true},
        {"edited, same size",
         [&] {
             const auto t = same_time();
             test::write_file(master, test::bytes_of(std::string(1000, 'z')));
             fs::last_write_time(master, t + std::chrono::nanoseconds(1));
         },
         true},
        // What rsync -t --inplace or a write and touch -r leave: the same file, size and
        // modification time; only the change time, which no call sets back, tells.
        {"rewritten in place, its size and modification time put back",
         [&] {
             const auto t = same_time();
             // The change time moves in clock ticks: a rewrite comes a tick after the check.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             std::fstream f(master, std::ios::in | std::ios::out | std::ios::binary);
             f << std::string(1000, 'z');
             f.close();
             fs::last_write_time(master, t);
             ASSERT_EQ(same_time(), t);
             ASSERT_EQ(fs::file_size(master), 1000u);
         },
         true},
        {"replaced by another file of the same size and time",
         [&] {
             const auto t = same_time();
             test::write_file(dir / "other.wav", test::bytes_of(std::string(1000, 'z')));
             fs::last_write_time(dir / "other.wav", t);
             fs::rename(dir / "other.wav", master);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // the master checked afresh
        c.alter();
        const auto plan = d.call("ship_plan", {{"args", args()}});
        const auto run = d.call("ship_execute", execute(true));
        if (!c.changed) {
            EXPECT_TRUE(plan && run);
        } else {
            // Told apart from a master never checked: the verdict held is of the file before it
            // changed, and the refusal names the master to check again.
            Rejection want(master.string() + " changed after it was checked: run QC first", "master_changed_since_check");
            want.path = master.string();
            EXPECT_EQ(plan, CommandAnswer(std::unexpected(want)));
            EXPECT_EQ(run, CommandAnswer(std::unexpected(want)));
        }
        fs::remove_all(out);
    }
    // A master that is gone keeps its analysis: the plan says what became of it.
    SetUp();
    fs::remove(master);
    const auto plan = d.call("ship_plan", {{"args", args()}});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(Json::parse(*plan)["blocked"][0]["kind"], "source_missing");
    EXPECT_EQ(Json::parse(*plan)["resumable"], true);
    // Shipped all the same (the plan on screen made before it went): refused, naming the master.
    const auto run = d.call("ship_execute", execute(true));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, "source_missing");
    EXPECT_EQ(run.error().path, master.string());
}

// After a complete delivery, the same master shipped into the same folder under another track
// title meets the master it delivered there before, under its old name: refused as the earlier
// delivery's, as the record beside it says, never as another's file. A file put in place of
// that master since is not what the earlier delivery put there, and is another's.
TEST_F(ShipCommands, ATitleChangedAfterACompleteDeliveryMeetsTheEarlierDelivery) {
    ASSERT_TRUE(d.call("ship_execute", execute(true)));
    Json retitled = args();
    retitled["track_title"] = "Other Song";
    const auto again = d.call("ship_execute", execute(true, "op2", false, retitled));
    Rejection want(delivered().string() + " is the master of an earlier delivery into this folder, as its manifest " +
                       (sidecar() / "manifest.json").string() +
                       " records, under a name this delivery does not give it; choose another output folder, or "
                       "move the earlier delivery away, then ship again",
                   "earlier_delivery");
    want.path = delivered().string();
    EXPECT_EQ(again, CommandAnswer(std::unexpected(want)));
    EXPECT_EQ(test::read_file_text(delivered()), std::string(1000, 'x'));

    const fs::path copy = dir / "copy.wav";
    fs::copy_file(delivered(), copy);
    fs::rename(copy, delivered());
    const auto other = d.call("ship_execute", execute(true, "op3", false, retitled));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, "not_ours");
    EXPECT_EQ(other.error().path, delivered().string());
}

// A copy that reads back otherwise than its master (a share that garbled a write) is answered as
// the incomplete delivery the disk then holds, naming the file, with Resume, which copies it
// again and ends the delivery.
TEST_F(ShipCommands, ACopyThatReadsBackWrongIsAnIncompleteDeliveryThatResumes) {
    const std::string scratch_end = delivered().filename().string() + ".part";
    {
        const auto garble = InjectedWriteFault::meanwhile(out, WriteCall::Fsync, "*" + scratch_end, [&] {
            for (const auto& e : fs::recursive_directory_iterator(out))
                if (e.path().filename().string().ends_with(scratch_end)) {
                    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
                    f.seekp(10);
                    f.put('!');
                }
        });
        const auto run = d.call("ship_execute", execute(true));
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(garble->fired());
        const Json answer = Json::parse(*run);
        EXPECT_EQ(answer["manifest_status"], "incomplete");
        EXPECT_EQ(answer["reason_kind"], "copy_mismatch");
        EXPECT_EQ(answer["reason_path"], delivered().string());
        EXPECT_EQ(answer["resumable"], true);
    }
    EXPECT_FALSE(fs::exists(delivered()));
    EXPECT_EQ(Json::parse(test::read_file_text(sidecar() / "manifest.json"))["status"], "Incomplete");
    const auto resumed = d.call("ship_execute", execute(true, "op2", true));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(Json::parse(*resumed)["manifest_status"], "complete");
    EXPECT_EQ(test::read_file_text(delivered()), std::string(1000, 'x'));
    EXPECT_EQ(verify()["ok"], true);
}

// A delivery written to a folder named relatively records where it is: a verify from any
// other folder, naming the sidecar folder in any way, finds every file.
TEST_F(ShipCommands, ADeliveryToARelativeFolderVerifiesFromAnyFolder) {
    const fs::path was = fs::current_path();
    fs::create_directories(dir / "work" / "elsewhere");
    fs::current_path(dir / "work");
    Json run = execute(true);
    run["outDir"] = "../out";
    const auto written = d.call("ship_execute", run);
    fs::current_path(was);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(Json::parse(*written)["manifest_path"], (sidecar() / "manifest.json").string());
    const auto manifest = Json::parse(test::read_file_text(sidecar() / "manifest.json"));
    EXPECT_EQ(manifest["entries"][0]["dest_path"], delivered().string());
    EXPECT_EQ(test::read_file_text(sidecar() / "SHA256SUMS"),
              digest_of(std::string(1000, 'x')) + "  ../JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav\n");
    for (const fs::path& cwd : {dir / "work" / "elsewhere", fs::path("/")}) {
        fs::current_path(cwd);
        const auto r = d.call("ship_verify", {{"sidecarDir", fs::relative(sidecar(), cwd).string()}, {"opId", "v"}});
        fs::current_path(was);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(Json::parse(*r)["display"], "added=0 missing=0 changed=0 matched=1 ok=true") << cwd;
    }
    // A file added beside the delivered one is seen from there too.
    test::write_file(delivered().parent_path() / "extra.wav", test::bytes_of("x"));
    fs::current_path(dir / "work" / "elsewhere");
    const auto r = d.call("ship_verify", {{"sidecarDir", fs::relative(sidecar()).string()}, {"opId", "v"}});
    fs::current_path(was);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(Json::parse(*r)["display"], "added=1 missing=0 changed=0 matched=1 ok=false");
    EXPECT_EQ(Json::parse(*r)["added"], Json::array({(delivered().parent_path() / "extra.wav").string()}));
}

using test::DeepFolders;

// From a working folder whose full name is longer than the system's path limit, the
// delivery is written through the name it was given and recorded under its full name.
TEST_F(ShipCommands, ADeliveryUnderAWorkingFolderDeeperThanThePathLimit) {
    const DeepFolders deep(dir.path(), 400);
    deep.enter();
    Json run = execute(true);
    run["outDir"] = "out";
    const auto written = d.call("ship_execute", run);
    const std::string delivered_text = test::read_file_text("out/JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav");
    const std::string sums = test::read_file_text("out/JaneDoe_MySong__ship/SHA256SUMS");
    fs::remove_all("out");
    deep.leave();
    ASSERT_TRUE(written) << written.error();
    // The checksum list names the delivered file from the sidecar folder, as `sha256sum -c` there reads it.
    EXPECT_EQ(sums, digest_of(std::string(1000, 'x')) + "  ../JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav\n");
    const Json answer = Json::parse(*written);
    EXPECT_EQ(answer["manifest_status"], "complete");
    EXPECT_EQ(answer["wrote"], true);
    EXPECT_EQ(delivered_text, std::string(1000, 'x'));
    const std::string manifest_path = answer["manifest_path"];
    EXPECT_TRUE(manifest_path.starts_with(deep.full().string() + "/")) << manifest_path;
    EXPECT_TRUE(manifest_path.ends_with("/out/JaneDoe_MySong__ship/manifest.json")) << manifest_path;
    EXPECT_GE(manifest_path.size(), static_cast<std::size_t>(PATH_MAX));
}

// An output folder given by a full name longer than the system's path limit is reached one
// folder at a time, the missing ones made on the way: the delivery completes there, its
// record and its answer name the folder as it was given, its checksum list names the files
// from the sidecar folder, a resume there redelivers what is missing, and a run that fails
// there says so under that name too, as the run itself named it.
TEST_F(ShipCommands, ADeliveryIntoAFolderWhoseFullNameIsLongerThanThePathLimit) {
    const DeepFolders deep(dir.path(), 0);
    const fs::path out = deep.full() / "made" / "out";
    Json run = execute(true);
    run["outDir"] = out.string();
    const auto written = d.call("ship_execute", run);
    ASSERT_TRUE(written) << written.error();
    const Json answer = Json::parse(*written);
    EXPECT_EQ(answer["manifest_status"], "complete") << answer.dump();
    EXPECT_EQ(answer["wrote"], true);
    EXPECT_EQ(answer["manifest_path"], (out / "JaneDoe_MySong__ship/manifest.json").string());
    EXPECT_EQ(answer["sha256sums_path"], (out / "JaneDoe_MySong__ship/SHA256SUMS").string());

    deep.enter();
    const std::string delivered_text = test::read_file_text("made/out/JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav");
    const Json manifest = Json::parse(test::read_file_text("made/out/JaneDoe_MySong__ship/manifest.json"));
    const std::string sums = test::read_file_text("made/out/JaneDoe_MySong__ship/SHA256SUMS");
    // The delivered master lost: a resume finds the rest delivered and copies it again.
    fs::remove("made/out/JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav");
    deep.leave();
    Json resume = run;
    resume["resume"] = true;
    const auto resumed = d.call("ship_execute", resume);
    deep.enter();
    const std::string resumed_text = test::read_file_text("made/out/JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator("made/out")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // A second run finds a file it did not write where the master goes: the refusal names it.
    std::ofstream("made/out/JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav") << "someone else's";
    fs::remove("made/out/JaneDoe_MySong__ship/manifest.json");
    deep.leave();
    EXPECT_EQ(delivered_text, std::string(1000, 'x'));
    EXPECT_EQ(manifest["status"], "Complete");
    EXPECT_EQ(manifest["entries"][0]["dest_path"], (out / "JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav").string());
    EXPECT_EQ(sums, digest_of(std::string(1000, 'x')) + "  ../JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav\n");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(Json::parse(*resumed)["manifest_status"], "complete") << *resumed;
    EXPECT_EQ(Json::parse(*resumed)["overrides"]["resumed_from"], "manifest.json");
    EXPECT_EQ(Json::parse(*resumed)["manifest_path"], (out / "JaneDoe_MySong__ship/manifest.json").string());
    EXPECT_EQ(resumed_text, std::string(1000, 'x'));
    // Nothing of the run is left beside what it delivered: no scratch file in any folder.
    EXPECT_EQ(left, (std::vector<std::string>{"01_MySong_ADMBWF.wav", "ADMBWF", "DELIVERY_NOTE.md", "JaneDoe_MySong",
                                              "JaneDoe_MySong__ship", "SHA256SUMS", "manifest.json"}));

    const auto refused = d.call("ship_execute", run);
    const std::string text = refused ? *refused : refused.error().text;
    // The folder's name, too long to be shown whole, as the head of it and its length.
    EXPECT_TRUE(text.starts_with("\"" + dir.path().string() + "/ddd")) << text;
    EXPECT_NE(text.find(fmt::format("({} bytes)/JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav was not written by this "
                                    "delivery",
                                    out.native().size())),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("/proc/"), std::string::npos) << text;
}

// A run that fails while another run writes the same delivery to the end answers with that
// delivery, found in the output folder under the name the run was given: only a record that
// names this run as one it found under way, and that delivers this plan's master to this plan's
// destinations below the output folder, whatever name the other run reached the folder by (a
// link to it here; a share mounted elsewhere on another machine). A complete record of another
// time (its file's clock ahead of this machine's, as a share's server may be), of another
// master, or of other destinations is not taken for it.
TEST_F(ShipCommands, ARunThatFailsBesideADeliveryCompletedMeanwhileAnswersIt) {
    using namespace std::chrono_literals;
    // The same output folder by a second path, as the other run names it.
    const fs::path link = dir / "the-share";
    fs::create_directories(out);
    fs::create_directory_symlink(out, link);
    Json through_link = execute(true);
    through_link["outDir"] = link.string();
    const fs::path manifest = sidecar() / "manifest.json";
    ASSERT_TRUE(d.call("ship_execute", through_link));
    const auto finished_through_link = ship::parse_manifest_json(test::read_file_text(manifest));
    ASSERT_TRUE(finished_through_link);
    EXPECT_EQ(finished_through_link->entries[0].dest_path,
              link / "JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav");
    fs::remove_all(out);
    ASSERT_TRUE(d.call("ship_execute", execute(true)));
    const auto finished = ship::parse_manifest_json(test::read_file_text(manifest));
    ASSERT_TRUE(finished);
    ASSERT_TRUE(finished->run_id);
    struct Case {
        const char* name;
        bool names_this_run;
        std::function<void(ship::Manifest&)> edit;
        bool complete;
    };
    const Case cases[] = {
        {"written by a run that found this one under way", true, [](ship::Manifest&) {}, true},
        {"written by such a run through another path to the folder", true,
         [&](ship::Manifest& m) { m.entries = finished_through_link->entries; }, true},
        {"written by a run that did not, its time ahead", false, [](ship::Manifest&) {}, false},
        {"another master's", true, [](ship::Manifest& m) { m.entries[0].sha256 = std::string(64, '0'); }, false},
        {"other destinations", true, [](ship::Manifest& m) { m.entries[0].dest_path += ".other"; }, false},
        {"the same file names, another tree", true,
         [&](ship::Manifest& m) { m.entries[0].dest_path = out / "Elsewhere/ADMBWF/01_MySong_ADMBWF.wav"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        // The other run finishes just before this one puts the master in place: its record
        // replaces this run's, and its copy of the master takes the name.
        const auto other_run = [&] {
            const auto mine = ship::parse_manifest_json(test::read_file_text(manifest));
            ASSERT_TRUE(mine && mine->run_id);
            EXPECT_EQ(mine->status, ship::ShipStatus::Incomplete);
            ship::Manifest theirs = *finished;
            theirs.run_id = "another-run";
            if (c.names_this_run) theirs.earlier_runs = {"an-earlier-one", *mine->run_id};
            c.edit(theirs);
            fs::remove(manifest);
            test::write_file(manifest, test::bytes_of(*ship::serialize_manifest(theirs)));
            fs::last_write_time(manifest, fs::file_time_type::clock::now() + 1h);
            test::write_file(delivered(), test::bytes_of(std::string(1000, 'x')));
        };
        std::optional<CommandAnswer> r;
        {
            const auto meanwhile =
                InjectedWriteFault::meanwhile(out, WriteCall::RenameWithFlags, "01_MySong_ADMBWF.wav", other_run);
            r = d.call("ship_execute", execute(true));
            EXPECT_TRUE(meanwhile->fired());
        }
        ASSERT_TRUE(*r) << r->error();
        const Json a = Json::parse(**r);
        EXPECT_EQ(a["wrote"], false);
        if (!c.complete) {
            EXPECT_EQ(a["manifest_status"], "incomplete");
            EXPECT_EQ(a["reason_kind"], "not_ours");
            continue;
        }
        EXPECT_EQ(a["manifest_status"], "complete");
        EXPECT_EQ(a["manifest_path"], manifest.string());
        EXPECT_EQ(a["sha256sums_path"], (sidecar() / "SHA256SUMS").string());
        EXPECT_EQ(a["reason"], "the delivery is complete: another run wrote it to the end while this one was writing (" +
                                   manifest.string() + ")");
    }
}

TEST_F(ShipCommands, AnIncompleteDamfSetIsBlockedNamingTheMissingSibling) {
    // An ADM master starting at 0 s and a `.atmos` master with offset 0 beside its siblings.
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    const fs::path damf = dir / "damf";
    const auto write_set = [&] {
        fs::remove_all(damf);
        fs::create_directories(damf);
        test::write_file(damf / "master.atmos", test::bytes_of(test::atmos_master_text()));
        test::write_file(damf / "master.atmos.metadata", test::bytes_of("meta"));
        test::write_file(damf / "master.atmos.audio", test::bytes_of("audio"));
    };
    Json a = args("dolby-generic");
    a["damf_dir"] = damf.string();
    struct Case {
        const char* name;
        std::function<void()> alter;
        std::string missing;  // empty: the set is whole
    };
    const Case cases[] = {
        {"whole set", [] {}, ""},
        {"no metadata", [&] { fs::remove(damf / "master.atmos.metadata"); }, "master.atmos.metadata"},
        {"no audio", [&] { fs::remove(damf / "master.atmos.audio"); }, "master.atmos.audio"},
        {"metadata is a folder",
         [&] {
             fs::remove(damf / "master.atmos.metadata");
             fs::create_directory(damf / "master.atmos.metadata");
         },
         "master.atmos.metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        SetUp();
        test::write_adm_wav(master, spec, 480);
        auto& cache = d.context().state->cache;
        // Checked as it is now: the programme start is what the check read of the master.
        auto checked = std::make_shared<FileAnalysis>(*get_cached_analysis(cache, master.string()));
        checked->programme_start = open_master(master).value().programme_start;
        cache_analysis(cache, master.string(), checked);
        write_set();
        c.alter();
        const Json plan = Json::parse(*d.call("ship_plan", {{"args", a}}));
        Json request = execute(true, "op", false, a);
        request["noStereoAck"] = true;  // the profile asks for stereo evidence this test has none of
        const auto run = d.call("ship_execute", request);
        if (c.missing.empty()) {
            ASSERT_TRUE(run) << run.error();
            const Json answer = Json::parse(*run);
            EXPECT_EQ(answer["manifest_status"], "complete");
            const fs::path sidecar = fs::path(answer["manifest_path"].get<std::string>()).parent_path();
            const auto v = d.call("ship_verify", {{"sidecarDir", sidecar.string()}, {"opId", "v"}});
            EXPECT_EQ(Json::parse(*v)["display"], "added=0 missing=0 changed=0 matched=4 ok=true");
            continue;
        }
        const std::string why = "damf sibling missing: " + (fs::canonical(damf) / c.missing).string();
        const std::string display = "DAMF unreadable (" + why + ") under profile dolby-generic";
        Json damf_reasons = Json::array();
        for (const auto& b : plan["blocked"])
            if (b["kind"] == "damf_unreadable") damf_reasons.push_back(b);
        EXPECT_EQ(damf_reasons, Json::array({{{"kind", "damf_unreadable"}, {"display", display}, {"context", {{"why", why}}}}}));
        EXPECT_EQ(run, CommandAnswer(std::unexpected(Rejection("plan not shippable (1): " + display, "refused"))));
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(ShipCommands, AKeyGivenTwiceIsRefusedByName) {
    const std::string path = Json(master.string()).dump();
    const std::string rest = R"("profile":"distributor-generic","artist":"A","product_title":"P","track_no":1,"track_title":"T")";
    struct Case {
        const char* command;
        std::string request;
        std::string error;  // empty: answered
    };
    const Case cases[] = {
        {"ship_plan", R"({"args":{"path":)" + path + R"(,"path":"/other.wav",)" + rest + "}}",
         "invalid args `args` for command `ship_plan`: duplicate field `path`"},
        {"ship_plan", R"({"args":{"path":)" + path + "," + rest + R"(,"track_no":{"a":[1,{"b":2}]}}})",
         "invalid args `args` for command `ship_plan`: duplicate field `track_no`"},
        // Of two repeated keys, the first in key order is named.
        {"ship_plan", R"({"args":{"path":)" + path + R"(,"artist":"B",)" + rest + R"(,"track_no":-1}})",
         "invalid args `args` for command `ship_plan`: duplicate field `artist`"},
        // A key that names no field is ignored, however often it is given.
        {"ship_plan", R"({"args":{"path":)" + path + "," + rest + R"(,"outDir":"/a","outDir":"/b"}})", ""},
        {"ship_normalise", R"({"args":{"profile":"umg-atmos","field":"artist","value":"a","value":"b"}})",
         "invalid args `args` for command `ship_normalise`: duplicate field `value`"},
        {"ship_execute",
         R"({"args":{"path":)" + path + "," + rest + R"(},"outDir":"/o","write":true,"write":false,"allowFail":false,)"
         R"("noStereoAck":false,"resume":false,"opId":"x"})",
         "invalid args `write` for command `ship_execute`: duplicate field `write`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto request = parse_request_json(c.request);
        ASSERT_TRUE(request);
        const auto answer = d.call(c.command, *request);
        if (c.error.empty()) EXPECT_TRUE(answer) << answer.error();
        else EXPECT_EQ(answer, CommandAnswer(std::unexpected(c.error)));
    }
}

// Every profile, on a generated master checked against its own target: a dry run, the run,
// a resume over the finished delivery, and a verification of what was delivered. The two
// profiles that deliver DAMF files get a matching set.
TEST(ShipProfilesEndToEnd, EveryProfilePlansShipsAndVerifies) {
    test::TempDir dir;
    Dispatcher d;
    const fs::path master = dir / "Mix.wav";
    test::write_example_master(master, {.seconds = 2.0});
    const fs::path damf = dir / "damf";
    fs::create_directories(damf);
    test::write_file(damf / "master.atmos", test::bytes_of(test::atmos_master_text()));
    test::write_file(damf / "master.atmos.metadata", test::bytes_of("meta"));
    test::write_file(damf / "master.atmos.audio", test::bytes_of("audio"));
    struct Case {
        const char* profile;
        const char* target;
        std::size_t files;  // delivered files, the master's DAMF set included
    };
    const Case cases[] = {
        {"sony-music-atmos", "sony-music", 4}, {"dolby-generic", "apple-music", 4}, {"umg-atmos", "umg-atmos", 1},
        {"umg-archival", "umg-atmos", 1},      {"distributor-generic", "apple-music", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const auto checked = d.call("check_file", {{"path", master.string()}, {"spec", c.target}});
        ASSERT_TRUE(checked) << checked.error();
        const Json args = {{"path", master.string()},  {"profile", c.profile},      {"artist", "Jane Doe"},
                           {"product_title", "My Song"}, {"track_no", 1},            {"track_title", "My Song"},
                           {"damf_dir", damf.string()},  {"mixer_initials", "AB"},   {"studio_location", "London"},
                           {"delivery_date", "20260102"}};
        const auto plan = d.call("ship_plan", {{"args", args}});
        ASSERT_TRUE(plan) << plan.error();
        const Json p = Json::parse(*plan);
        ASSERT_EQ(p["entries"].size(), c.files);
        const fs::path out = dir / "out" / c.profile;
        const auto execute = [&](bool write, bool resume) {
            return d.call("ship_execute", {{"args", args}, {"outDir", out.string()}, {"write", write},
                                           {"allowFail", true}, {"noStereoAck", true}, {"resume", resume}, {"opId", "op"}});
        };
        for (auto [write, resume] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
            const auto r = execute(write, resume);
            ASSERT_TRUE(r) << r.error();
            const Json answer = Json::parse(*r);
            EXPECT_EQ(answer["resumable"], false);
            if (!write) continue;
            // Under allow-fail a delivery whose QC failed is delivered and recorded as blocked.
            const bool clean = answer["manifest_status"] == "complete";
            EXPECT_TRUE(clean || answer["manifest_status"] == "blocked") << answer.dump();
            const auto verified = d.call("ship_verify", {{"sidecarDir", fs::path(answer["manifest_path"].get<std::string>())
                                                                           .parent_path()
                                                                           .string()},
                                                         {"opId", "v"}});
            ASSERT_TRUE(verified) << verified.error();
            EXPECT_EQ(Json::parse(*verified)["display"],
                      fmt::format("added=0 missing=0 changed=0 matched={} ok={}", c.files, clean));
        }
    }
}

}  // namespace
}  // namespace tavik
