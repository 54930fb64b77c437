/*
 * Checks reading, building and renumbering of the chna table that ties track numbers to UIDs and
 * format references. Parsing cases start from raw payloads and expect entries in chunk order or an
 * exact refusal. Renumbering cases start from ready-made entries and take them through the kept
 * tracks, a number map and a UID rename map before the rebuild. UIDs are renamed as a group or not
 * at all, depending on whether they all spell their own track number in hex.
 */
#include "strip/chna.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "support/strip_fixtures.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

// A chna payload of (track, uid, track ref, pack ref) rows.
test::Bytes chna_payload(const std::vector<std::tuple<std::uint16_t, std::string, std::string, std::string>>& rows) {
    std::vector<test::Bytes> entries;
    for (const auto& [t, uid, track_ref, pack_ref] : rows) entries.push_back(test::chna_entry(t, uid, track_ref, pack_ref));
    return test::chna_payload(entries);
}

TEST(ChnaEntries, ParsesUsedEntriesInChunkOrder) {
    // Track 0 marks an unused row, so it is dropped and its bogus UID is not refused. The other
    // three stay in payload order, unsorted, and two of them share track 1.
    const auto payload = chna_payload({{2, "ATU_00000002", "AT_00031002_01", "AP_00031002"},
                                       {0, "bogus", "", ""},
                                       {1, "ATU_00000001", "AT_00031001_01", "AP_00031001"},
                                       {1, "ATU_00000003", "AT_00031003_01", "AP_00031003"}});
    auto entries = parse_chna_entries(payload, 2);
    ASSERT_TRUE(entries) << entries.error().full();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0], (ChnaEntry{2, "ATU_00000002", "AT_00031002_01", "AP_00031002"}));
    EXPECT_EQ((*entries)[1].track_index, 1);
    EXPECT_EQ((*entries)[2].uid, "ATU_00000003");
}

TEST(ChnaEntries, RefusesWhatCouldBeMisread) {
    struct Case {
        test::Bytes payload;
        std::uint16_t channels;
        std::string error;  // empty: parses
    };
    // Byte 2 is the low byte of the entry count. The rest stays zero, so the entries count as
    // unused and the outcome turns on the size alone. n must be at least 3 and declared below 256.
    auto sized = [](std::size_t n, std::uint16_t declared) {
        test::Bytes b(n);
        b[2] = std::byte(declared & 0xFF);
        return b;
    };
    // A payload is a 4-byte header and 40 bytes per entry: three entries need 4 + 3 * 40 = 124
    // bytes, while 84 hold two. UIDs are not checked for hex digits, so ATU_zzzzzzzz parses, but
    // the one with a trailing space is trimmed to 11 characters and refused.
    const std::vector<Case> cases{
        {test::Bytes(3), 2, "chna too short"},
        {sized(4, 0), 2, ""},
        {sized(84, 3), 2, "chna declares 3 entries but holds 84 bytes"},
        {sized(124, 3), 2, ""},  // three unused entries
        {sized(200, 3), 2, ""},  // bytes after the last entry ignored
        {chna_payload({{11, "ATU_0000000B", "", ""}}), 10, "chna track 11 exceeds the file's 10 channels"},
        {chna_payload({{10, "ATU_0000000A", "", ""}}), 10, ""},
        {chna_payload({{1, "ATU_0001", "", ""}}), 2, "unexpected chna UID \"ATU_0001\""},
        {chna_payload({{1, "atu_00000001", "", ""}}), 2, "unexpected chna UID \"atu_00000001\""},
        {chna_payload({{1, "ATU_zzzzzzzz", "", ""}}), 2, ""},
        {chna_payload({{1, "ATU_0000001 ", "", ""}}), 2, "unexpected chna UID \"ATU_0000001\""},
    };
    for (const auto& c : cases) {
        auto r = parse_chna_entries(c.payload, c.channels);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().full();
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().full(), c.error);
        }
    }
}

TEST(ChnaEntries, TextFieldsStopAtNulAndLoseTrailingSpace) {
    auto field = [](std::string_view s) { return read_chna_text_field(test::bytes_of(s)); };
    // The explicit length keeps the NUL bytes in the view; made from the bare literal, it would
    // end before the first one.
    EXPECT_EQ(field(std::string_view("AP_00031001\0\0\0", 14)), "AP_00031001");
    EXPECT_EQ(field(std::string_view(" AP_1 \0xyz", 10)), " AP_1");
    EXPECT_EQ(field("AT_00031001_01"), "AT_00031001_01");
    // A byte that is not valid UTF-8 becomes U+FFFD. The literals are split because A is a hex
    // digit and would be read as part of the escape.
    EXPECT_EQ(field("\xff" "A"), "\xEF\xBF\xBD" "A");
}

TEST(ChnaEntries, BuildWritesTheTrueTrackCountAndFixedFields) {
    const std::vector<ChnaEntry> entries{{1, "ATU_00000001", "AT_00031001_01_TOO_LONG", "AP_1"},
                                         {1, "ATU_00000002", "AT_2", "AP_2"},
                                         {3, "ATU_00000003", "AT_3", "AP_3"}};
    const auto payload = build_chna(entries);
    ASSERT_EQ(payload.size(), 4u + 3 * 40);
    // Tracks 1, 1 and 3 make three entries but two distinct tracks.
    EXPECT_EQ(std::to_integer<int>(payload[0]), 2);  // distinct tracks
    EXPECT_EQ(std::to_integer<int>(payload[2]), 3);  // entries
    auto back = parse_chna_entries(payload, 3);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ((*back)[0].track_ref, "AT_00031001_01");  // cut to 14 bytes
    EXPECT_EQ((*back)[1], entries[1]);
    EXPECT_EQ((*back)[2], entries[2]);
    // Offset 43 is the last byte of the first 40-byte entry, the padding behind the pack
    // reference.
    EXPECT_EQ(std::to_integer<int>(payload[4 + 39]), 0);
}

}  // namespace
}  // namespace tavik::strip

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

std::vector<ChnaEntry> numbered_entries(std::uint16_t n, bool lower = false) {
    std::vector<ChnaEntry> out;
    for (std::uint16_t t = 1; t <= n; ++t) {
        // The UID spells t in hex while the references use decimal, so track 10 gets ATU_0000000A
        // beside AT_00031010_01.
        std::string uid = lower ? fmt::format("ATU_{:08x}", t) : fmt::format("ATU_{:08X}", t);
        out.push_back(ChnaEntry{t, uid, fmt::format("AT_0003{:04}_01", 1000 + t), fmt::format("AP_0003{:04}", 1000 + t)});
    }
    return out;
}

std::vector<ChnaEntry> renumbered(const std::vector<ChnaEntry>& entries, std::uint16_t channels, TrackNumbers removed,
                                  bool* follows = nullptr) {
    // The kept numbers give the number map, which both the UID renames and the rebuild depend on.
    // follows is answered from the source entries, not from the renumbered ones.
    const auto kept = kept_track_numbers(channels, removed);
    const auto renumber = renumber_track_map(kept, 0);
    if (follows) *follows = uids_follow_track_numbers(entries);
    return rebuild_chna_entries(entries, removed, renumber, uid_rename_map(entries, renumber));
}

TEST(ChnaRenumbering, KeptTracksTakeConsecutiveNumbersAndUidsFollowInTheSourceCase) {
    bool follows = false;
    // Removing the last track: the rule is on although no UID changes.
    auto out = renumbered(numbered_entries(12), 12, {12}, &follows);
    EXPECT_TRUE(follows);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out.back().uid, "ATU_0000000B");
    // Removing track 2: the former track 11 becomes track 10, ATU_0000000A.
    out = renumbered(numbered_entries(12), 12, {2});
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[9].track_index, 10);
    EXPECT_EQ(out[9].uid, "ATU_0000000A");
    // The format reference is not renumbered: it still carries the source's 1011 although the
    // track is now 10.
    EXPECT_EQ(out[9].track_ref, "AT_00031011_01");
    out = renumbered(numbered_entries(12, true), 12, {2});
    EXPECT_EQ(out[9].uid, "ATU_0000000a");
    // Digits only: lower case.
    out = renumbered(numbered_entries(9), 9, {1});
    EXPECT_EQ(out[0].uid, "ATU_00000001");
}

TEST(ChnaRenumbering, OneForeignUidKeepsEveryUidText) {
    auto entries = numbered_entries(4);
    entries[2].uid = "ATU_00000009";
    bool follows = true;
    const auto out = renumbered(entries, 4, {1}, &follows);
    EXPECT_FALSE(follows);
    ASSERT_EQ(out.size(), 3u);
    // Former track 2 is now track 1 but keeps ATU_00000002, because the foreign UID on track 3
    // turned renaming off for the whole table.
    EXPECT_EQ(out[0], (ChnaEntry{1, "ATU_00000002", entries[1].track_ref, entries[1].pack_ref}));
    EXPECT_EQ(out[1].uid, "ATU_00000009");
    EXPECT_EQ(out[1].track_index, 2);
    // 0x10 is 16: ATU_00000010 on track 10 does not name its own track.
    EXPECT_FALSE(uids_follow_track_numbers(std::vector<ChnaEntry>{{10, "ATU_00000010", "", ""}}));
    // An empty table breaks no rule and so counts as following; with no letters to judge by, it
    // does not count as upper case.
    EXPECT_TRUE(uids_follow_track_numbers(std::vector<ChnaEntry>{}));
    EXPECT_FALSE(uids_use_upper_hex(std::vector<ChnaEntry>{}));
}

TEST(ChnaRenumbering, SeveralEntriesOfOneKeptTrackAllStayAndUidSetsAreNormalised) {
    std::vector<ChnaEntry> entries{{1, "ATU_00000001", "A", "P"}, {2, "atu_00000002", "B", "Q"}, {2, "ATU_00000002", "C", "R"}};
    const auto out = renumbered(entries, 2, {1});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].track_index, 1);
    EXPECT_EQ(out[1].track_index, 1);
    // The two UIDs on track 2 differ in case alone and collapse into one, which is also why three
    // entries give two UIDs below.
    EXPECT_EQ(uids_of_tracks(entries, {2}), (std::unordered_set<std::string>{"ATU_00000002"}));
    EXPECT_EQ(all_chna_uids(entries).size(), 2u);
    // Track numbers count from 1 and channel indices from 0, so keeping 1, 3 and 5 gives 0, 2 and
    // 4.
    EXPECT_EQ(channel_indices(kept_track_numbers(5, {2, 4})), (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_TRUE(kept_track_numbers(0, {}).empty());
}

}  // namespace
}  // namespace tavik::strip
