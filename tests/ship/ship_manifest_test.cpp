/*
 * Builds manifests from small fixed fixtures and checks the JSON written from them, the manifest
 * read back and the checksum list. Data runs from sample_plan and sample_entries through
 * build_manifest and serialize_manifest to parse_manifest_json. Most refusal cases start from
 * valid text in which manifest_with has swapped a single value. Layouts and error messages are
 * compared literally, so a change of wording in the writer or parser has to be matched here. The
 * tests share no mutable state and can run in any order.
 */
#include "ship/ship_manifest.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

using namespace std::chrono;

DeliveryPlan sample_plan() {
    DeliveryPlan plan;
    plan.profile = ProfileId::UmgAtmos;
    plan.readiness = ShipReadiness::Ready;
    // Source paths reappear, in this order, as the inputs of the built manifest. The values are
    // positional, so a new field in the middle of the entry type shifts them.
    plan.entries = {{"/src/Mix.wav", "R/a.wav", 10, EntryRole::Admbwf, {}, {}},
                    {"/src/S.atmos", "R/DAMF/b.atmos", 3, EntryRole::DamfAtmos, EntryPairing{"matched", 1.0, 1.0}, {}}};
    // Set to true so that the overrides check can tell a copied flag from one left false.
    plan.no_stereo_evidence_ack = true;
    return plan;
}

// The two entries complement each other: the first has QC and stereo but no pairing, the second
// only a pairing, with its last number unset. Optional parts are thus met both as objects and as
// null. The reference path holds a backslash and quotes to exercise escaping.
std::vector<ManifestEntry> sample_entries() {
    return {
        {"admbwf", "/src/Mix.wav", "/out/R/a.wav", 10, std::string(64, 'a'),
         EntryQc{"umg-atmos", "Warn", {"True peak"}, {{"Programme start", "raw"}}}, std::nullopt,
         EntryStereo{12.0, 0.5, "C:\\ref \"x\".wav"}},
        {"damf.atmos", "/src/S.atmos", "/out/R/DAMF/b.atmos", 3, std::string(64, 'b'), std::nullopt,
         EntryPairing{"matched", 1.0, std::nullopt}, std::nullopt},
    };
}

// The two strings come out as qc_version and engine_version; ship_version is not set here.
const ExecuteOptions kOptions{"1.0.4", "tavik-engine", false, false, false, std::nullopt, {}};

TEST(ShipManifest, BuildStatusesAndOverrides) {
    // A fixed time keeps the text predictable, and its single-digit parts show the zero padding:
    // 9h 5min 7s becomes 09:05:07.
    const auto when = sys_days{2026y / 12 / 13} + 9h + 5min + 7s;
    DeliveryPlan plan = sample_plan();
    Manifest m = build_manifest(plan, sample_entries(), kOptions, when);
    EXPECT_EQ(m.status, ShipStatus::Complete);
    EXPECT_EQ(m.created_utc, "2026-12-13 09:05:07 UTC");
    EXPECT_EQ(m.profile_id, "umg-atmos");
    EXPECT_EQ(m.profile_version, "0.2");
    EXPECT_EQ(m.ship_version, "1.0.14");
    EXPECT_EQ(m.inputs, (std::vector<std::filesystem::path>{"/src/Mix.wav", "/src/S.atmos"}));
    EXPECT_EQ(m.overrides, (OverridesRecord{false, std::nullopt, true}));
    EXPECT_TRUE(m.blocked.empty());

    // Dry run and resume are set together because they land in different places: the first decides
    // the status, the second fills resumed_from with the fixed name manifest.json.
    ExecuteOptions dry = kOptions;
    dry.dry_run = true;
    dry.resume = true;
    m = build_manifest(plan, {}, dry, when);
    EXPECT_EQ(m.status, ShipStatus::DryRun);
    EXPECT_EQ(m.overrides.resumed_from, "manifest.json");

    // dry_run is still true from the step above, so this shows that a blocked plan outranks a dry
    // run. allow_fail is recorded in the overrides but does not lift the block.
    plan.blocked = {{block::QcFail{{"True peak"}}, ProfileId::UmgAtmos}};
    plan.readiness = ShipReadiness::Blocked;
    dry.allow_fail = true;
    m = build_manifest(plan, {}, dry, when);
    EXPECT_EQ(m.status, ShipStatus::Blocked);
    EXPECT_EQ(m.blocked, std::vector<std::string>{"QC Fail: True peak under profile umg-atmos"});
    EXPECT_TRUE(m.overrides.allow_fail);
}

TEST(ShipManifest, PrettyTextForm) {
    Manifest m = build_manifest(sample_plan(), {}, kOptions, sys_days{2026y / 1 / 2});
    // Inputs come from the plan, not from the entries passed in, so two paths would remain
    // although the entries are empty. Clearing them shows how an empty list is written.
    m.inputs.clear();
    const auto text = serialize_manifest(m);
    ASSERT_TRUE(text);
    // Pins key order, two-space indent and the absence of a final newline. An unset resumed_from
    // is written as null, while the unset digests of the note and the checksum list leave no key
    // at all.
    EXPECT_EQ(*text,
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"profile_id\": \"umg-atmos\",\n"
              "  \"profile_version\": \"0.2\",\n"
              "  \"ship_version\": \"1.0.14\",\n"
              "  \"created_utc\": \"2026-01-02 00:00:00 UTC\",\n"
              "  \"inputs\": [],\n"
              "  \"entries\": [],\n"
              "  \"blocked\": [],\n"
              "  \"overrides\": {\n"
              "    \"allow_fail\": false,\n"
              "    \"resumed_from\": null,\n"
              "    \"no_stereo_evidence_ack\": true\n"
              "  },\n"
              "  \"status\": \"Complete\",\n"
              "  \"qc_version\": \"1.0.4\",\n"
              "  \"engine_version\": \"tavik-engine\"\n"
              "}");
    m.entries = sample_entries();
    const auto full = serialize_manifest(m);
    ASSERT_TRUE(full);
    // The search matches a substring, so the six spaces also fit the real indent of eight: entry
    // fields sit at six and the stereo object is one level deeper.
    EXPECT_NE(full->find("      \"offset_ms\": 12.0,\n"), std::string::npos) << *full;
    EXPECT_NE(full->find("\"ref_path\": \"C:\\\\ref \\\"x\\\".wav\""), std::string::npos);
    EXPECT_NE(full->find("\"pairing\": null,"), std::string::npos);
}

TEST(ShipManifest, RoundTripInObjectForm) {
    // No time is passed; created_utc is already text in the manifest, so the comparison holds
    // whatever the clock says.
    const Manifest m = build_manifest(sample_plan(), sample_entries(), kOptions);
    const auto text = serialize_manifest(m);
    ASSERT_TRUE(text);
    const auto back = parse_manifest_json(*text);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, m);
}

TEST(ShipManifest, ReadsTheArrayFormAndObjectVariants) {
    // Structs may come as arrays in field order or as objects in any key order, mixed freely. The
    // outer array has 12 elements although the parser's length message speaks of 13, so the last
    // may be left out. The second entry leaves out qc and stereo, and its unknown key is skipped
    // with all its nested values.
    const std::string text = R"( [1, "dolby-generic", "0.2", "1.0.14", "t", ["/a"],
        [["admbwf", "/a", "/o/a", 5, "ff", ["x", "Pass", [], [["n", "raw"]]], null, [1, -2.5, "r"]],
         {"sha256": "ee", "bytes": 0, "dest_path": "/o/b", "source_path": "/b", "role": "damf.atmos",
          "pairing": ["matched", 1, null], "unknown": {"deep": [1, {"x": null}]}}],
        ["b1"], [true, "manifest.json"], {"DryRun": null}, "q", "e"] )";
    const auto m = parse_manifest_json(text);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->profile_id, "dolby-generic");
    EXPECT_EQ(m->status, ShipStatus::DryRun);
    // The two-element array leaves out the third flag, which then reads as false.
    EXPECT_EQ(m->overrides, (OverridesRecord{true, "manifest.json", false}));
    ASSERT_EQ(m->entries.size(), 2u);
    EXPECT_EQ(m->entries[0].qc, (EntryQc{"x", "Pass", {}, {{"n", "raw"}}}));
    // The integer 1 is accepted for a floating point field and becomes 1.0.
    EXPECT_EQ(m->entries[0].stereo, (EntryStereo{1.0, -2.5, "r"}));
    EXPECT_EQ(m->entries[1].pairing, (EntryPairing{"matched", 1.0, std::nullopt}));
    EXPECT_FALSE(m->entries[1].qc);
    EXPECT_EQ(m->blocked, std::vector<std::string>{"b1"});
}

// The manifest text of the sample with the value of the first `key` replaced.
std::string manifest_with(std::string_view key, std::string_view value) {
    Manifest m = build_manifest(sample_plan(), sample_entries(), kOptions);
    std::string text = *serialize_manifest(m);
    // Quotes and the colon with its space match the pretty form, so a string value equal to the
    // key is not taken for it. The key must be one that the sample writes.
    const std::string needle = fmt::format("\"{}\": ", key);
    const auto at = text.find(needle);
    const auto start = at + needle.size();
    std::size_t end = start;
    int depth = 0;
    // The value ends at the first comma outside nested brackets, or at the bracket that closes the
    // enclosing object. For overrides, depth rises to 1 at its brace, the inner commas are passed
    // over, and the scan stops at the comma before status. Quotes are not tracked, so the old
    // value must hold no comma or bracket inside a string.
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
    }
    // The new value goes in unquoted and unchecked, which lets a case add further keys: "a",
    // "profile_id": "b" yields a duplicate field.
    text.replace(start, end - start, value);
    return text;
}

TEST(ShipManifest, RefusesWhatItCannotRead) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    // Each message is only the start of the expected text, as the parser appends the position. A
    // byte order mark is not skipped, 1.0 is no integer even though it is whole, and a fourth
    // element in overrides is reported as trailing characters, not as a wrong length.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {*serialize_manifest(build_manifest(sample_plan(), {}, kOptions)) + " x", "trailing characters"},
        {R"([1,"a","b","c","d",[],[],[],[false,null],"Complete","q"])",
         "invalid length 11, expected struct Manifest with 13 elements"},
        {"\"x\"", "invalid type: string \"x\", expected struct Manifest"},
        {manifest_with("status", "\"dry-run\""),
         "unknown variant `dry-run`, expected one of `Complete`, `Incomplete`, `Blocked`, `DryRun`"},
        {manifest_with("bytes", "-1"), "invalid value: integer `-1`, expected u64"},
        {manifest_with("bytes", "1.0"), "invalid type: floating point `1.0`, expected u64"},
        {manifest_with("offset_ms", "null"), "invalid type: null, expected f64"},
        // Numbers that would not be written back as read.
        {manifest_with("offset_ms", "1E400"), "number out of range"},
        {manifest_with("adm_start_secs", "-1e99999999999999999999"), "number out of range"},
        {manifest_with("bytes", "010"), "invalid number"},
        {manifest_with("schema_version", "-00"), "invalid number"},
        {manifest_with("overrides", R"({"resumed_from": null})"), "missing field `allow_fail`"},
        {manifest_with("profile_id", R"("a", "profile_id": "b")"), "duplicate field `profile_id`"},
        {manifest_with("overrides", "[true, null, false, true]"), "trailing characters"},
    };
    for (const auto& c : cases) {
        // Many cases share their first sixty characters, so the message printed on a mismatch is
        // what tells them apart.
        SCOPED_TRACE(c.text.substr(0, 60));
        const auto r = parse_manifest_json(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.substr(0, c.message_start.size()), c.message_start) << r.error().message;
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos);
    }
    // Deep nesting inside a skipped value is refused, not recursed into without bound.
    const auto deep = parse_manifest_json(manifest_with("overrides", "{\"allow_fail\": true, \"x\": " +
                                                                         std::string(100000, '[') + "}"));
    ASSERT_FALSE(deep);
    // The 100000 brackets are never closed, so this message also shows that the depth limit is hit
    // before the end of the text. 25 is the length of the compared words with their final space.
    EXPECT_EQ(deep.error().message.substr(0, 25), "recursion limit exceeded ");
    // A missing no_stereo_evidence_ack reads as false.
    const auto ok = parse_manifest_json(manifest_with("overrides", R"({"allow_fail": true})"));
    ASSERT_TRUE(ok) << ok.error().full();
    // resumed_from is missing as well and reads as unset; only allow_fail is required.
    EXPECT_EQ(ok->overrides, (OverridesRecord{true, std::nullopt, false}));
}

TEST(ShipManifest, NanAndInvalidPaths) {
    Manifest m = build_manifest(sample_plan(), sample_entries(), kOptions);
    // JSON has no NaN, so the writer puts null, which the reader refuses for this field: such a
    // manifest can be written but not read back.
    m.entries[0].stereo->offset_ms = std::nan("");
    const auto text = serialize_manifest(m);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"offset_ms\": null"), std::string::npos);
    EXPECT_FALSE(parse_manifest_json(*text));
    // The byte 0xff never occurs in UTF-8. The NaN is still in place and was accepted above, so
    // the path alone causes this failure.
    m.entries[1].dest_path = "/out/\xff.atmos";
    EXPECT_EQ(serialize_manifest(m).error().message, "path contains invalid UTF-8 characters");
}

TEST(ShipManifest, Sha256SumsPathsRelativeToTheSidecar) {
    Manifest m;
    m.entries = {{"admbwf", "/s/a", "/out/Root/ADMBWF/01_X.wav", 1, "aa", {}, {}, {}},
                 {"damf.atmos", "/s/b", "/out/Root__ship/inner.txt", 1, "bb", {}, {}, {}},
                 {"damf.atmos", "/s/c", "/elsewhere/c\\d", 1, "cc", {}, {}, {}}};
    // From /out/Root__ship, a file under /out/Root is reached through "..", and one inside the
    // folder by its bare name. A path that shares only the root stays absolute, and its backslash
    // becomes a slash.
    EXPECT_EQ(sha256sums_lines(m, "/out/Root__ship"),
              "aa  ../Root/ADMBWF/01_X.wav\nbb  inner.txt\ncc  /elsewhere/c/d\n");
    EXPECT_EQ(sha256sums_lines(Manifest{}, "/out/x"), "");
}

}  // namespace
}  // namespace tavik::ship
