/*
 * Checks which tracks of an ADM master the planner lists as removable, which it keeps and with
 * what reason. Most tests describe a small Master, let write_master turn it into a file and run
 * plan_strip on it. Others enter later in the chain, through choose_among_flagged with tracks
 * already picked or choose_removable_objects with a hand-made probe and levels. The remaining
 * tests cover the JSON text, the untouched source file and real sample masters.
 */
#include "strip/planner.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "support/samples.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/strip_layout.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

using test::StripMaster;
using test::StripObject;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns dBFS into a linear peak: -20 gives 0.1 and -100 gives 1e-5.
double amplitude(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

StripObject object(std::vector<std::uint16_t> tracks) {
    StripObject o;
    o.name = "Obj";
    o.tracks = std::move(tracks);
    return o;
}

// A 64-bit float master (exact sample values): per track a constant amplitude with
// alternating sign; NaN puts one NaN sample among zeros; tracks not listed are zeros.
struct Master {
    StripMaster adm;
    // This is the count that matters: write_master copies it over the one in spec.
    std::uint16_t channels = 1;
    std::map<std::uint16_t, double> amplitudes;
    test::WavSpec spec{.bits = 64, .format_tag = test::kFloat};
};

// Repeated calls in one directory need different names, or the later master replaces the earlier.
std::filesystem::path write_master(const test::TempDir& dir, const Master& m, const std::string& name = "m.wav") {
    test::WavSpec spec = m.spec;
    spec.channels = m.channels;
    const auto data = test::sample_frames(spec, 8, [&](std::size_t ch, std::size_t frame) {
        // Channels count from 0 here, while the map uses track numbers from 1.
        const auto it = m.amplitudes.find(static_cast<std::uint16_t>(ch + 1));
        if (it == m.amplitudes.end()) return 0.0;
        // Must come before the sign flip, which would otherwise make every sample NaN instead of
        // one.
        if (std::isnan(it->second)) return frame == 3 ? kNaN : 0.0;
        // Only the sign changes, so every sample has the same magnitude and the peak is exactly
        // the listed amplitude.
        return frame % 2 ? -it->second : it->second;
    });
    const auto path = dir / name;
    test::write_strip_master(path, spec, m.adm, data);
    return path;
}

// One expected entry of the kept list. An empty peak or worst means that the plan must give none,
// not that the value goes unchecked.
struct Kept {
    std::uint32_t track;
    KeptKind kind;
    std::string reason;
    std::optional<double> peak;
    std::optional<double> worst;
};

constexpr const char* kLinked =
    "linked to other objects (parent or sub-object, complementary group, alternative values, or referenced outside a "
    "content)";
constexpr const char* kSpanning = "its object also plays tracks that stay";

// A failed ASSERT here leaves only this helper, so the caller goes on with its remaining checks.
void expect_number(const std::optional<double>& got, const std::optional<double>& want, const std::string& what) {
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!want) return;
    // Infinity needs an exact comparison: the difference of two infinities is NaN, which no
    // tolerance accepts.
    if (std::isinf(*want)) EXPECT_EQ(*got, *want) << what;
    else EXPECT_NEAR(*got, *want, 1e-9) << what;
}

TEST(StripPlanner, DecidesEveryKindFromItsOwnMaster) {
    ASSERT_EQ(20.0 * std::log10(1e-5), -100.0);  // the "exactly -100" row relies on it
    // A factor of 32 adds about 30.1 dB, which takes -125 to the -94.9 dBFS in the message.
    const double diffuse_worst = -125.0 + 20.0 * std::log10(32.0);
    // Two equal tracks in phase double the amplitude, about 6 dB more: -105 becomes -98.98, above
    // the limit although each track alone is below it.
    const double pair_sum = 20.0 * std::log10(2.0 * amplitude(-105.0));
    struct Row {
        std::string name;
        Master master;
        std::vector<std::uint32_t> removable;
        std::vector<Kept> kept;
        // When set, the row skips plan_strip and hands these tracks to choose_among_flagged.
        std::optional<std::vector<std::uint32_t>> flagged = std::nullopt;  // planner after flagging
    };
    // Builds a mono master with one object on track 1; the callback may alter that object before
    // the file is written.
    auto one = [](std::function<void(StripObject&)> change = {}) {
        Master m;
        m.adm.objects = {object({1})};
        if (change) change(m.adm.objects[0]);
        return m;
    };
    // Takes the master by value, so one base such as two_objects can serve several rows without
    // being changed.
    auto with_amp = [](Master m, std::map<std::uint16_t, double> amps) {
        m.amplitudes = std::move(amps);
        return m;
    };
    Master two_objects;
    two_objects.channels = 2;
    two_objects.adm.objects = {object({1}), object({2})};
    Master sub_object = two_objects;
    // The first object names AO_1002 as its sub-object. Both ends of such a link are kept, even
    // the parent whose own track is all zeros.
    sub_object.adm.objects[0].object_children = "<audioObjectIDRef>AO_1002</audioObjectIDRef>\n";
    Master spanning;
    spanning.channels = 2;
    // One object on both tracks: with track 2 loud, the silent track 1 has to stay too.
    spanning.adm.objects = {object({1, 2})};
    Master split;
    split.channels = 3;
    // Tracks 2 and 3 are each quiet enough alone but fail together. Track 1 is all zeros and would
    // be free to go, yet it shares an object with track 2 and stays for that reason.
    split.adm.objects = {object({1, 2}), object({3})};
    // Objects that share tracks: A plays 1 (loud) and 2, X plays 2 and 3, Y plays 3 and 4.
    Master chain;
    chain.channels = 4;
    // Loud track 1 holds track 2 through A, track 2 holds 3 through X, and 3 holds 4 through Y.
    // The check for shared objects must therefore repeat until nothing changes; a single pass in
    // the wrong order could miss the end of the chain.
    chain.adm.objects = {object({1, 2}), object({3}), object({4})};
    chain.adm.extra_elements =
        "<audioObject audioObjectID=\"AO_2001\"><audioTrackUIDRef>ATU_00000002</audioTrackUIDRef>"
        "<audioTrackUIDRef>ATU_00000003</audioTrackUIDRef></audioObject>\n"
        "<audioObject audioObjectID=\"AO_2002\"><audioTrackUIDRef>ATU_00000003</audioTrackUIDRef>"
        "<audioTrackUIDRef>ATU_00000004</audioTrackUIDRef></audioObject>\n";
    Master no_entry;
    no_entry.channels = 2;
    // Track 2 belongs to no object, so no ADM gain is known for it. It is judged as if the gain
    // were unlimited, hence the infinite worst case in its row.
    no_entry.adm.objects = {object({1})};

    // The limit itself still counts as silent: exactly -100 dBFS is removable, -99.96 is not. That
    // is why the message gives the level with gain in two decimals, as the rounded peak alone
    // would read -100.0. Gains count before the decision: a block gain of 0.5 takes 6 dB off, so
    // -95 becomes about -101 and the track may go. Complex metadata blocks removal only if the
    // track is not all zeros, while a link blocks it even then.
    const std::vector<Row> rows{
        {"all zeros", one(), {1}, {}},
        {"exactly -100 dBFS", with_amp(one(), {{1, 1e-5}}), {1}, {}},
        {"-99.96 dBFS at gain 1",
         with_amp(one(), {{1, amplitude(-99.96)}}),
         {},
         {{1, KeptKind::level, "peaks at -100.0 dBFS, -99.96 dBFS with its ADM gain, above -100 dBFS", -99.96, -99.96}}},
        {"a block gain of 0", with_amp(one([](StripObject& o) { o.block_gain = "0"; }), {{1, amplitude(-90)}}), {1}, {}},
        {"a gain that lowers a quiet track below the limit",
         with_amp(one([](StripObject& o) { o.block_gain = "0.5"; }), {{1, amplitude(-95)}}),
         {1},
         {}},
        {"one quiet track alone", with_amp(one(), {{1, amplitude(-105)}}), {1}, {}},
        {"two quiet tracks at -105 dBFS",
         with_amp(two_objects, {{1, amplitude(-105)}, {2, amplitude(-105)}}),
         {},
         {{1, KeptKind::sum, "the quiet non-zero tracks together could peak at -99.0 dBFS in phase, above -100 dBFS",
           std::nullopt, pair_sum},
          {2, KeptKind::sum, "the quiet non-zero tracks together could peak at -99.0 dBFS in phase, above -100 dBFS",
           std::nullopt, pair_sum}}},
        {"diffuse",
         with_amp(one([](StripObject& o) { o.diffuse = "0.5"; }), {{1, amplitude(-125)}}),
         {},
         {{1, KeptKind::diffuse,
           "peaks at -125.0 dBFS; as a diffuse object a renderer's decorrelation could raise it to -94.9 dBFS (ADM "
           "gain included), above -100 dBFS",
           -125.0, diffuse_worst}}},
        {"complex and not all zeros",
         with_amp(one([](StripObject& o) { o.object_attributes = " interact=\"1\""; }), {{1, amplitude(-90)}}),
         {},
         {{1, KeptKind::complex, "not all zeros (-90.0 dBFS) and its ADM metadata goes beyond a plain object gain",
           -90.0, std::nullopt}}},
        {"complex and all zeros", one([](StripObject& o) { o.object_attributes = " interact=\"1\""; }), {1}, {}},
        {"linked by alternative values",
         one([](StripObject& o) { o.object_children = "<alternativeValueSet alternativeValueSetID=\"AVS_1001_0001\"/>\n"; }),
         {},
         {{1, KeptKind::linked, kLinked, std::nullopt, std::nullopt}}},
        {"a parent and its sounding sub-object",
         with_amp(sub_object, {{2, amplitude(-90)}}),
         {},
         {{1, KeptKind::linked, kLinked, std::nullopt, std::nullopt},
          {2, KeptKind::linked, kLinked, -90.0, std::nullopt}}},
        {"an object that also plays a loud track",
         with_amp(spanning, {{2, amplitude(-20)}}),
         {},
         {{1, KeptKind::spanning, kSpanning, std::nullopt, std::nullopt}}},
        {"a sum that leaves an object half kept",
         with_amp(split, {{2, amplitude(-105)}, {3, amplitude(-105)}}),
         {},
         {{1, KeptKind::spanning, kSpanning, std::nullopt, std::nullopt},
          {2, KeptKind::sum, "the quiet non-zero tracks together could peak at -99.0 dBFS in phase, above -100 dBFS",
           std::nullopt, pair_sum},
          {3, KeptKind::sum, "the quiet non-zero tracks together could peak at -99.0 dBFS in phase, above -100 dBFS",
           std::nullopt, pair_sum}}},
        {"objects that pass the kept track along",
         with_amp(chain, {{1, amplitude(-20)}}),
         {},
         {{2, KeptKind::spanning, kSpanning, std::nullopt, std::nullopt},
          {3, KeptKind::spanning, kSpanning, std::nullopt, std::nullopt},
          {4, KeptKind::spanning, kSpanning, std::nullopt, std::nullopt}}},
        {"a NaN sample", with_amp(one(), {{1, kNaN}}), {},
         {{1, KeptKind::level, "peaks at inf dBFS, inf dBFS with its ADM gain, above -100 dBFS", kInf, kInf}}},
        {"a track without a gain entry",
         with_amp(no_entry, {{2, amplitude(-90)}}),
         {},
         {{2, KeptKind::level, "peaks at -90.0 dBFS, inf dBFS with its ADM gain, above -100 dBFS", -90.0, kInf}},
         std::vector<std::uint32_t>{2}},
    };

    for (const auto& row : rows) {
        // A new directory for each row, since every master is called m.wav.
        test::TempDir dir;
        const auto path = write_master(dir, row.master);
        PlanResult plan;
        if (row.flagged) {
            auto layout = test::riff_layout_at(path);
            ASSERT_TRUE(layout) << row.name;
            plan = choose_among_flagged(path, *layout, *row.flagged);
        } else {
            plan = plan_strip(path);
        }
        ASSERT_TRUE(plan) << row.name << ": " << plan.error().full();
        EXPECT_EQ(plan->removable, row.removable) << row.name;
        // Stops before the loop below could index past a shorter list.
        ASSERT_EQ(plan->kept.size(), row.kept.size()) << row.name;
        for (std::size_t i = 0; i < row.kept.size(); ++i) {
            // Entries are compared by position, so the order of the kept list, by track number, is
            // part of what is checked.
            const KeptTrack& got = plan->kept[i];
            const Kept& want = row.kept[i];
            const std::string what = row.name + ", entry " + std::to_string(i);
            EXPECT_EQ(got.track, want.track) << what;
            EXPECT_EQ(got.kind, want.kind) << what;
            EXPECT_EQ(got.reason, want.reason) << what;
            expect_number(got.peak_dbfs, want.peak, what + ", peak");
            expect_number(got.worst_dbfs, want.worst, what + ", worst");
        }
    }
}


TEST(StripPlanner, NothingFlaggedIsItsOwnKindOfOutcome) {
    test::TempDir dir;
    Master loud;
    loud.channels = 2;
    loud.adm.objects = {object({1}), object({2})};
    // The rows above report tracks at -90 dBFS as kept with a reason. At -79 a track is not even a
    // candidate, so nothing is left to plan.
    loud.amplitudes = {{1, amplitude(-20)}, {2, amplitude(-79)}};  // the second is quiet but not silent
    auto plan = plan_strip(write_master(dir, loud));
    ASSERT_FALSE(plan);
    // Lets a caller tell an ordinary "nothing to do" from a real failure without comparing text.
    EXPECT_TRUE(plan.error().is_nothing_to_remove());
    EXPECT_EQ(plan.error().full(), "no silent objects to remove");
}

// Of a table that repeats the chna the strip plans from the first, as the master reader
// reads it: the first names every object track, the second a silent track alone.
TEST(StripPlanner, PlansFromTheFirstOfRepeatedChunks) {
    test::TempDir dir;
    StripMaster adm;
    adm.objects = {test::strip_object("Lead", {1}), test::strip_object("Spare A", {2}),
                   test::strip_object("Spare B", {3})};
    // If this table were used, tracks 1 and 3 would have no entry at all.
    const test::Bytes silent_only[] = {test::chna_entry(2, "ATU_00000002", "AT_00031002_01", "AP_00031002")};
    test::WavSpec spec{.channels = 3, .bits = 64, .format_tag = test::kFloat};
    spec.after_data = {{"chna", test::strip_chna(adm)},
                       {"chna", test::chna_payload(silent_only)},
                       {"axml", test::bytes_of(test::strip_axml(adm))}};
    const auto data = test::sample_frames(spec, 8, [](std::size_t ch, std::size_t frame) {
        // Track 1 alternates at 0.1, which is -20 dBFS; the other two are all zeros.
        return ch == 0 ? (frame % 2 ? -0.1 : 0.1) : 0.0;
    });
    test::write_wav_bytes(dir / "m.wav", spec, data);
    auto plan = plan_strip(dir / "m.wav");
    ASSERT_TRUE(plan) << plan.error().full();
    // Track 3 is named only in the first table, so its presence here shows which one was read.
    EXPECT_EQ(plan->removable, (std::vector<std::uint32_t>{2, 3}));
}

TEST(StripPlanner, RefusesObjectsWithoutLevelsAndUnsupportedFormats) {
    test::TempDir dir;
    Master m;
    m.channels = 2;
    m.adm.objects = {object({1}), object({2})};
    const auto path = write_master(dir, m);
    auto layout = test::riff_layout_at(path);
    ASSERT_TRUE(layout);
    auto on_track = [](std::uint32_t t) {
        ProbeObject o;
        o.track_index = t;
        return o;
    };
    FileProbe probe;
    // Tracks count from 1 and the file has two, so 0 and 3 have no level. These are the 2 channels
    // in the message, and the valid silent track 1 is not removed either.
    probe.objects = {on_track(1), on_track(0), on_track(3)};
    // Two channels, both at minus infinity, so silence alone would allow removal.
    const ChannelLevels levels{{-kInf, -kInf}, {-kInf, -kInf}};
    auto plan = choose_removable_objects(path, *layout, probe, levels);
    ASSERT_FALSE(plan);
    // A refusal must not look like the harmless case of having nothing to remove.
    EXPECT_FALSE(plan.error().is_nothing_to_remove());
    EXPECT_EQ(plan.error().full(), "2 object channel(s) could not be evaluated; refusing to remove objects");

    // Objects listed out of order still give sorted lists, each track once.
    probe.objects = {on_track(2), on_track(1), on_track(2)};
    auto sorted = choose_removable_objects(path, *layout, probe, levels);
    ASSERT_TRUE(sorted) << sorted.error().full();
    EXPECT_EQ(sorted->removable, (std::vector<std::uint32_t>{1, 2}));

    Master byte;
    byte.adm.objects = {object({1})};
    // An 8-bit file with valid ADM chunks, so that the sample format is the one reason left to
    // refuse it.
    byte.spec = test::WavSpec{.bits = 8};
    test::WavSpec spec = byte.spec;
    spec.after_data.push_back({"chna", test::strip_chna(byte.adm)});
    spec.after_data.push_back({"axml", test::bytes_of(test::strip_axml(byte.adm))});
    spec.channels = 1;
    const auto eight = dir / "eight.wav";
    test::write_wav(eight, spec, std::vector<float>(8, 0.0f));
    auto eight_layout = test::riff_layout_at(eight);
    ASSERT_TRUE(eight_layout);
    // Track 1 is passed as already flagged, which leads straight to the scan of the samples, where
    // the format matters.
    auto refused = choose_among_flagged(eight, *eight_layout, {1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "unsupported PCM format for object removal (tag 0x0001, 8 bits)");
}

TEST(StripPlanner, ScansExactIntegerPeaksAcrossBlocks) {
    test::TempDir dir;
    Master m;
    m.adm.objects = {object({1})};
    // Integer samples this time, unlike the 64-bit float default of Master.
    m.spec = test::WavSpec{.bits = 16};
    // 70,000 frames: the one non-zero sample, the most negative value, sits in the second block.
    test::WavSpec spec = m.spec;
    spec.channels = 1;
    // -1.0 becomes -32768 at 16 bits. Measured against 32768 this is exactly 0 dBFS, which allows
    // the exact comparison below. A scan that stopped after its first block would see only zeros.
    const auto data = test::sample_frames(spec, 70000, [](std::size_t, std::size_t f) { return f == 69999 ? -1.0 : 0.0; });
    const auto path = dir / "long.wav";
    test::write_strip_master(path, spec, m.adm, data);
    auto layout = test::riff_layout_at(path);
    ASSERT_TRUE(layout);
    // A track this loud would not be picked as a candidate, so it is passed as flagged to make the
    // scan judge it.
    auto plan = choose_among_flagged(path, *layout, {1});
    ASSERT_TRUE(plan) << plan.error().full();
    ASSERT_EQ(plan->kept.size(), 1u);
    EXPECT_EQ(plan->kept[0].peak_dbfs, 0.0);
    EXPECT_EQ(plan->kept[0].reason, "peaks at 0.0 dBFS, 0.0 dBFS with its ADM gain, above -100 dBFS");
}

TEST(StripPlanner, NeverChangesTheSourceNorWritesBesideIt) {
    test::TempDir dir;
    Master m;
    m.channels = 3;
    m.adm.objects = {object({1}), object({2, 3})};
    // Track 1 is all zeros and may go. Track 2 is quiet but shares its object with the loud track
    // 3, so the plan has both a removable and a kept track.
    m.amplitudes = {{2, amplitude(-105)}, {3, amplitude(-20)}};
    const auto path = write_master(dir, m);
    // Contents, size, modification time and directory listing are all recorded before planning,
    // because a rewrite with identical bytes would pass the hash check alone.
    const auto before_hash = hash_file_sha256(path);
    ASSERT_TRUE(before_hash);
    const auto before_size = std::filesystem::file_size(path);
    const auto before_time = std::filesystem::last_write_time(path);
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        return names;
    };
    const auto before_listing = listing();

    auto plan = plan_strip(path);
    ASSERT_TRUE(plan) << plan.error().full();
    EXPECT_EQ(plan->removable, (std::vector<std::uint32_t>{1}));
    // Planning a missing file must fail without creating it, which the listing afterwards would
    // reveal.
    auto refused = plan_strip(dir / "missing.wav");
    EXPECT_FALSE(refused);

    EXPECT_EQ(hash_file_sha256(path).value(), *before_hash);
    EXPECT_EQ(std::filesystem::file_size(path), before_size);
    EXPECT_EQ(std::filesystem::last_write_time(path), before_time);
    EXPECT_EQ(listing(), before_listing);
}

TEST(StripPlanJson, WritesEveryKeyInOrder) {
    // An empty plan still writes both keys, each with an empty list.
    EXPECT_EQ(json::to_json(StripPlan{}, serialize_strip_plan), R"({"removable":[],"kept":[]})");
    const StripPlan plan{{3, 4}, {{7, KeptKind::spanning, kSpanning, std::nullopt, std::nullopt}}};
    EXPECT_EQ(json::to_json(plan, serialize_strip_plan),
              R"({"removable":[3,4],"kept":[{"track":7,"kind":"spanning","reason":"its object also plays tracks that stay","peak_dbfs":null,"worst_dbfs":null}]})");
    // JSON has no infinity, so an infinite level is written as null, just like an absent one. A
    // reader of the JSON cannot tell the two apart and has to go by the reason.
    const KeptTrack level{2, KeptKind::level, "r", -100.0, kInf};
    EXPECT_EQ(json::to_json(level, serialize_kept_track),
              R"({"track":2,"kind":"level","reason":"r","peak_dbfs":-100.0,"worst_dbfs":null})");
    std::vector<std::string> words;
    // The words are part of the JSON output, so changing one changes what readers of the plan
    // receive.
    for (auto k : {KeptKind::linked, KeptKind::spanning, KeptKind::complex, KeptKind::level, KeptKind::diffuse,
                   KeptKind::sum})
        words.emplace_back(kept_kind_word(k));
    EXPECT_EQ(words, (std::vector<std::string>{"linked", "spanning", "complex", "level", "diffuse", "sum"}));
    // The text form gives only track and reason; the kind and the levels are left out.
    const std::vector<KeptTrack> kept{{3, KeptKind::linked, "a", {}, {}}, {9, KeptKind::spanning, "b", {}, {}}};
    EXPECT_EQ(format_kept_reason(kept), (std::vector<std::string>{"track 3: a", "track 9: b"}));
}

TEST(StripPlanner, RealMasters) {
    // Skips the test where the sample files are not installed.
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    const auto dir = test::samples_dir() / "adm-bwf";
    // Silent masters from production tools: every object track is all zeros.
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> silent{
        {"wavinfo_Test_ADM_ProTools.wav", {11, 12, 13, 14}},
        {"fq_dolby_metadata.wav", {3}},
    };
    for (const auto& [name, removable] : silent) {
        // Taken before planning, to show at the end of the round that the sample itself was not
        // altered.
        const auto before = hash_file_sha256(dir / name);
        auto plan = plan_strip(dir / name);
        ASSERT_TRUE(plan) << name << ": " << plan.error().full();
        EXPECT_EQ(plan->removable, removable) << name;
        EXPECT_TRUE(plan->kept.empty()) << name;
        // The full number list was checked above, so only the frame of the text is compared here,
        // including the empty kept list.
        const std::string text = json::to_json(*plan, serialize_strip_plan);
        EXPECT_TRUE(text.starts_with(R"({"removable":[)")) << text;
        EXPECT_TRUE(text.ends_with(R"(],"kept":[]})")) << text;
        EXPECT_EQ(hash_file_sha256(dir / name).value(), before.value()) << name;
    }
    // Conversion-tool samples carry a tone in every object.
    for (const char* name : {"dolby_sample_adm_file_0.wav", "dolby_sample_adm_file_1.wav", "ear_test_bwf.wav"}) {
        auto plan = plan_strip(dir / name);
        ASSERT_FALSE(plan) << name;
        // The kind of the error matters: an unreadable sample would also fail to give a plan, but
        // not with this outcome.
        EXPECT_TRUE(plan.error().is_nothing_to_remove()) << name << ": " << plan.error().full();
    }
}

}  // namespace
}  // namespace tavik::strip
