#include "strip/chna.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "support/strip_fixtures.hpp"

namespace tavik::strip {
namespace {

// A chna payload of (track, uid, track ref, pack ref) rows.
test::Bytes chna_payload(const std::vector<std::tuple<std::uint16_t, std::string, std::string, std::string>>& rows) {
    std::vector<test::Bytes> entries;
    for (const auto& [t, uid, track_ref, pack_ref] : rows) entries.push_back(test::chna_entry(t, uid, track_ref, pack_ref));
    return test::chna_payload(entries);
}

TEST(ChnaEntries, ParsesUsedEntriesInChunkOrder) {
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
    auto sized = [](std::size_t n, std::uint16_t declared) {
        test::Bytes b(n);
        b[2] = std::byte(declared & 0xFF);
        return b;
    };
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
    EXPECT_EQ(field(std::string_view("AP_00031001\0\0\0", 14)), "AP_00031001");
    EXPECT_EQ(field(std::string_view(" AP_1 \0xyz", 10)), " AP_1");
    EXPECT_EQ(field("AT_00031001_01"), "AT_00031001_01");
    EXPECT_EQ(field("\xff" "A"), "\xEF\xBF\xBD" "A");
}

TEST(ChnaEntries, BuildWritesTheTrueTrackCountAndFixedFields) {
    const std::vector<ChnaEntry> entries{{1, "ATU_00000001", "AT_00031001_01_TOO_LONG", "AP_1"},
                                         {1, "ATU_00000002", "AT_2", "AP_2"},
                                         {3, "ATU_00000003", "AT_3", "AP_3"}};
    const auto payload = build_chna(entries);
    ASSERT_EQ(payload.size(), 4u + 3 * 40);
    EXPECT_EQ(std::to_integer<int>(payload[0]), 2);  // distinct tracks
    EXPECT_EQ(std::to_integer<int>(payload[2]), 3);  // entries
    auto back = parse_chna_entries(payload, 3);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ((*back)[0].track_ref, "AT_00031001_01");  // cut to 14 bytes
    EXPECT_EQ((*back)[1], entries[1]);
    EXPECT_EQ((*back)[2], entries[2]);
    EXPECT_EQ(std::to_integer<int>(payload[4 + 39]), 0);
}

}  // namespace
}  // namespace tavik::strip
