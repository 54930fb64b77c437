#include "commands/ship_commands.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace {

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
    Json execute(bool write, const char* op = "op") const {
        return {{"args", args()}, {"outDir", out.string()}, {"write", write},   {"allowFail", false},
                {"noStereoAck", false}, {"resume", false},      {"opId", op}};
    }
};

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
    EXPECT_EQ(d.call("ship_plan", {{"args", other}}).error(), "run QC first");
    EXPECT_EQ(d.call("ship_plan", {{"args", args("umg")}}).error(),
              ship::UnknownProfileId{"umg"}.message());
    EXPECT_EQ(d.call("ship_plan", Json::object()).error(),
              "invalid args `args` for command `ship_plan`: command ship_plan missing required key args");
    EXPECT_EQ(d.call("ship_plan", {{"args", "x"}}).error(),
              "invalid args `args` for command `ship_plan`: invalid type: string \"x\", expected struct ShipArgs");
}

TEST_F(ShipCommands, ExecuteWritesAndVerifyChecksTheDelivery) {
    const auto dry = d.call("ship_execute", execute(false));
    ASSERT_TRUE(dry) << dry.error();
    const Json dj = Json::parse(*dry);
    EXPECT_EQ(dj["status"], "dry_run_only");
    EXPECT_EQ(dj["manifest_status"], "dry-run");
    EXPECT_EQ(dj["wrote"], false);
    EXPECT_FALSE(fs::exists(out / "JaneDoe_MySong"));
    for (const char* f : {"manifest.json", "SHA256SUMS", "DELIVERY_NOTE.md"}) fs::remove(out / "JaneDoe_MySong__ship" / f);

    const auto wrote = d.call("ship_execute", execute(true));
    ASSERT_TRUE(wrote) << wrote.error();
    const fs::path sidecar = out / "JaneDoe_MySong__ship";
    EXPECT_EQ(*wrote, "{\"manifest_path\":" + Json((sidecar / "manifest.json").string()).dump() +
                          ",\"sha256sums_path\":" + Json((sidecar / "SHA256SUMS").string()).dump() +
                          ",\"delivery_note_path\":" + Json((sidecar / "DELIVERY_NOTE.md").string()).dump() +
                          ",\"status\":\"ready\",\"manifest_status\":\"complete\",\"overrides\":{\"allow_fail\":false,"
                          "\"resumed_from\":null,\"no_stereo_evidence_ack\":false},\"wrote\":true,\"resumable\":false}");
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

    const auto none = d.call("ship_verify", {{"sidecarDir", (dir / "none").string()}, {"opId", "v"}});
    EXPECT_TRUE(none.error().starts_with("MissingManifest: " + (dir / "none/manifest.json").string() + ": "));
    // Every operation freed the session.
    EXPECT_FALSE(ship::is_ship_running(d.context().state->ship));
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
    EXPECT_EQ(run_ship_execute(session, *op, job, d.context().state->cache).error(), "ship cancelled");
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

}  // namespace
}  // namespace tavik
