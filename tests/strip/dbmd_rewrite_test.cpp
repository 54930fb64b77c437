/*
 * Checks that rewrite_dbmd_segment10 cuts the per-element tables of segment 10 down to the kept
 * channels and carries the bytes around that segment over. Payloads are built from segment specs,
 * so a case can choose the checksum form, leave out the terminator or append bytes. A segment 10
 * that does not fit the expected layout is refused with an exact message, and a payload without
 * one comes back as it was.
 */
#include "strip/dbmd_rewrite.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "support/dbmd_builder.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

using test::DbmdChecksum;
using test::DbmdSegmentSpec;
using test::DbmdSpec;

std::vector<std::uint8_t> u8(const std::vector<std::byte>& b) {
    std::vector<std::uint8_t> out;
    for (std::byte x : b) out.push_back(std::to_integer<std::uint8_t>(x));
    return out;
}

Result<DbmdRewrite> rewrite(const std::vector<std::uint8_t>& payload, std::uint16_t channels,
                            std::vector<std::size_t> kept) {
    return rewrite_dbmd_segment10(test::as_chunk_bytes(payload), channels, kept);
}

// A segment 10 for `channels` elements: trim bypass byte of element i is 0x10 + i, binaural
// mode byte 0x40 + i, so every moved byte can be told apart.
std::vector<std::uint8_t> seg10(std::size_t channels) {
    test::Seg10Spec s;
    for (std::size_t i = 0; i < channels; ++i) {
        s.binaural.push_back(static_cast<std::uint8_t>(0x40 + i));
        s.trim_bypass.push_back(static_cast<std::uint8_t>(0x10 + i));
    }
    return test::dbmd_seg10_payload(s);
}

TEST(DbmdRewrite, ShrinksSegment10ToTheKeptChannelsAndKeepsEverythingElse) {
    const auto s10 = seg10(12);
    // The segment has 142 fixed bytes and two per element: 142 + 2 * 12 = 166.
    ASSERT_EQ(s10.size(), 166u);
    DbmdSpec spec = test::typical_dbmd();
    spec.segments[2].payload = s10;
    auto src = test::build_dbmd(spec);
    src.insert(src.end(), {0xAA, 0xBB});  // bytes after the terminator ride along
    const auto r = rewrite(src, 12, {0, 1, 4});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->rewritten);
    const auto out = u8(r->payload);
    // Nine of the twelve elements go, at two bytes each.
    ASSERT_EQ(out.size() + 18, src.size());
    // Version and the segments before 10 are byte for byte the source's.
    const std::size_t at = 4 + (3 + spec.segments[0].payload.size() + 1) + (3 + spec.segments[1].payload.size() + 1);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + at, src.begin()));
    EXPECT_EQ(out[at], 10);
    // The size is little-endian and must shrink with the tables: 142 + 2 * 3 = 148.
    EXPECT_EQ(out[at + 1] | (out[at + 2] << 8), 148);
    const std::vector<std::uint8_t> body(out.begin() + at + 3, out.begin() + at + 3 + 148);
    EXPECT_EQ(body[4] | (body[5] << 8), 3);
    EXPECT_TRUE(std::equal(body.begin() + 6, body.begin() + 142, s10.begin() + 6));
    // The trim bytes of all elements come first and the binaural bytes follow, so elements 0, 1
    // and 4 have to be picked from two separate tables.
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin() + 142, body.end()),
              (std::vector<std::uint8_t>{0x10, 0x11, 0x14, 0x40, 0x41, 0x44}));
    // Checksum over both size bytes, the payload and the checksum sums to 0.
    unsigned sum = out[at + 1] + out[at + 2] + out[at + 3 + 148];
    sum = std::accumulate(body.begin(), body.end(), sum);
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 3, out.end()), (std::vector<std::uint8_t>{0, 0xAA, 0xBB}));
}

TEST(DbmdRewrite, AcceptsTheLowSizeByteChecksumOnReading) {
    // 200 elements make 142 + 400 = 542 bytes, or 0x21E, so the high size byte is not zero. Below
    // 256 bytes the sums with and without that byte would be equal, and the two checksum forms
    // could not be told apart.
    const auto src = test::build_dbmd(DbmdSpec{0x01000006, {{10, seg10(200), DbmdChecksum::GoodLowByte}}, true});
    const auto r = rewrite(src, 200, {3});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->rewritten);
}

TEST(DbmdRewrite, WithoutSegment10ThePayloadComesBackUnchanged) {
    // The first payload is a version and a terminator alone. In the second, segment 9 has a bad
    // checksum, which does not matter because that segment is not the one to be rewritten.
    for (const auto& src : {std::vector<std::uint8_t>{6, 0, 0, 1, 0},
                            test::build_dbmd(DbmdSpec{0x01000006, {{7, test::dbmd_seg7_payload()}, {9, {1, 2, 3}, DbmdChecksum::Bad}}, true})}) {
        const auto r = rewrite(src, 2, {0});
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_FALSE(r->rewritten);
        EXPECT_EQ(u8(r->payload), src);
    }
}

TEST(DbmdRewrite, RefusesWhatItCannotRead) {
    // Two bytes go in at the front and two come off the end, so the length still fits two elements
    // and the shifted content is what must be refused.
    auto sync_late = seg10(2);
    sync_late.insert(sync_late.begin(), {0, 0});
    sync_late.resize(sync_late.size() - 2);
    const auto overrun = [] {
        auto b = test::build_dbmd(DbmdSpec{0x01000006, {{9, {1, 2, 3}}}, false});
        b.pop_back();  // the checksum would lie one byte past the end
        return b;
    }();
    // A body of 141 zero bytes is one short of the fixed part. It is refused for its layout when
    // the checksum is good but for the checksum when that is bad, so the checksum is tested first.
    // Twelve elements take 166 bytes where 10 channels call for 162.
    const struct {
        std::vector<std::uint8_t> payload;
        std::uint16_t channels;
        std::string message;
    } cases[] = {
        {{6, 0, 0}, 2, "dbmd too short"},
        {{6, 0, 0, 1}, 2, "dbmd has no segment terminator"},
        {test::build_dbmd(DbmdSpec{0x01000006, {{9, {1, 2, 3}}}, false}), 2, "dbmd has no segment terminator"},
        {overrun, 2, "dbmd segment 9 overruns the chunk"},
        {{6, 0, 0, 1, 9, 1}, 2, "dbmd segment header truncated"},
        {test::build_dbmd(DbmdSpec{0x01000006, {{10, std::vector<std::uint8_t>(141, 0)}}, true}), 2,
         "dbmd segment 10 layout not recognised"},
        {test::build_dbmd(DbmdSpec{0x01000006, {{10, std::vector<std::uint8_t>(141, 0), DbmdChecksum::Bad}}, true}), 2,
         "dbmd segment 10 checksum mismatch; refusing to rewrite it"},
        {test::build_dbmd(DbmdSpec{0x01000006, {{10, {}}}, true}), 2, "dbmd segment 10 layout not recognised"},
        {test::build_dbmd(DbmdSpec{0x01000006, {{10, sync_late}}, true}), 2, "dbmd segment 10 layout not recognised"},
        {test::build_dbmd(DbmdSpec{0x01000006, {{10, seg10(12)}}, true}), 10,
         "dbmd segment 10 element table (12 elements, 166 bytes) does not match the 10-channel layout this tool "
         "knows how to edit"},
        {test::build_dbmd(DbmdSpec{0x01000006, {{10, seg10(2)}, {10, seg10(2)}}, true}), 2,
         "dbmd carries more than one segment 10"},
    };
    for (const auto& c : cases) {
        const auto r = rewrite(c.payload, c.channels, {0});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().full(), c.message);
    }
}

}  // namespace
}  // namespace tavik::strip
