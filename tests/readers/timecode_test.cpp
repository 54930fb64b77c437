#include "readers/timecode.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/dbmd_builder.hpp"

namespace tavik {
namespace {

using test::build_dbmd;
using test::typical_dbmd;

TEST(ProgrammeStart, Parses) {
    struct Case {
        const char* axml;
        std::optional<double> want;
    };
    const Case cases[] = {
        {R"(<audioProgramme audioProgrammeID="APR_1001" start="00:00:00.00000" end="00:00:10.00000">)", 0.0},
        {R"(<audioProgramme start="01:00:00.00000">)", 3600.0},
        {R"(<audioProgramme start="10:00:00.00000">)", 36000.0},
        {R"(<audioProgramme start="00:01:30.5">)", 90.5},
        {R"(<audioProgramme start="+1:-1:1e1">)", 3600.0 - 60.0 + 10.0},
        {R"(<audioProgramme start="00:00">)", std::nullopt},
        {R"(<audioProgramme start="00:00:00:00">)", std::nullopt},
        {R"(<audioProgramme start="00:00:xx">)", std::nullopt},
        {R"(<audioProgramme start="00:00: 1">)", std::nullopt},  // no trimming
        {R"(<audioProgramme start="">)", std::nullopt},
        {R"(<audioProgramme end="00:00:10.0">)", std::nullopt},
        // Only the first element counts, and only up to its '>'.
        {R"(<audioProgramme end="1"> <audioProgramme start="00:00:01.0">)", std::nullopt},
        {R"(<audioProgramme a="1"> start="00:00:01.0")", std::nullopt},
        {R"(<AudioProgramme start="00:00:01.0">)", std::nullopt},      // exact case
        {R"(<adm:audioProgramme start="00:00:01.0">)", std::nullopt},  // prefixed
        {R"(<audioProgramme start="00:00:02.0)", 2.0},                 // neither quote nor '>'
        {"no programme here", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_programme_start(c.axml), c.want) << c.axml;
    // A start whose fields convert to nan is still a start.
    EXPECT_TRUE(std::isnan(*parse_programme_start(R"(<audioProgramme start="0:0:nan">)")));
}

TEST(AtmosMasterText, OffsetAndFpsLines) {
    struct Case {
        const char* text;
        AtmosMasterText want;
    };
    const Case cases[] = {
        {"version: 0.5.1\npresentations:\n  - type: home\n    offset: 3600.0\n    fps: 23.976\n", {3600.0, 23.976}},
        {"offset: 1.5\r\nfps: 25\r\n", {1.5, 25.0}},
        {"Offset: 1.5\nfps: 25", {std::nullopt, 25.0}},                  // capital O: no offset line
        {"offset:\noffset: abc\noffset: 2\noffset: 3\n", {2.0, std::nullopt}},  // first that converts
        {"fps: 24 fps\nfps:24\n", {std::nullopt, 24.0}},
        {"\xC2\xA0offset:\t7\xE3\x80\x80\nfps:", {7.0, std::nullopt}},
        {"offsets: 1\nfps_x: 2\n", {std::nullopt, std::nullopt}},
        {"offset: 1,5\n", {std::nullopt, std::nullopt}},
        {"", {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_atmos_master_text(c.text), c.want) << c.text;
}

TEST(DbmdFrameRate, Codes) {
    const std::pair<std::uint8_t, std::optional<double>> cases[] = {
        {0, std::nullopt}, {1, 24.0 / 1.001}, {2, 24.0}, {3, 25.0}, {4, 30.0 / 1.001},
        {5, 30.0 / 1.001}, {6, 30.0},         {7, std::nullopt}, {15, std::nullopt},
    };
    for (auto [code, want] : cases) {
        const auto bytes = build_dbmd(typical_dbmd({}, {.frame_rate_code = code}));
        EXPECT_EQ(dbmd_frame_rate(bytes), want) << int(code);
    }
    EXPECT_EQ(24.0 / 1.001, 23.976023976023978);
    EXPECT_EQ(30.0 / 1.001, 29.970029970029973);
    EXPECT_NE(30.0 / 1.001, 30000.0 / 1001.0);
}

TEST(DbmdFrameRate, Walk) {
    // Segment 9 of 111 bytes holds no code; of 112 it does; checksums are not examined.
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(typical_dbmd({}, {.frame_rate_code = 3, .size = 111}))), std::nullopt);
    auto spec = typical_dbmd({}, {.frame_rate_code = 3, .size = 112});
    spec.segments[1].checksum = test::DbmdChecksum::Bad;
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(spec)), 25.0);

    // Only the first segment 9 counts.
    spec = typical_dbmd({}, {.frame_rate_code = 0});
    spec.segments.push_back({9, test::dbmd_seg9_payload({.frame_rate_code = 3})});
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(spec)), std::nullopt);

    // The walk ends at a 0 id, and at a segment that runs past the chunk (a segment whose
    // checksum byte alone is missing is still read).
    spec = typical_dbmd({}, {.frame_rate_code = 3});
    spec.segments.insert(spec.segments.begin(), {0, {}});
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(spec)), std::nullopt);
    spec = test::DbmdSpec{.segments = {{9, test::dbmd_seg9_payload({.frame_rate_code = 6})}}, .terminate = false};
    auto bytes = build_dbmd(spec);
    bytes.pop_back();
    EXPECT_EQ(dbmd_frame_rate(bytes), 30.0);
    bytes.pop_back();
    EXPECT_EQ(dbmd_frame_rate(bytes), std::nullopt);
    EXPECT_EQ(dbmd_frame_rate(std::vector<std::uint8_t>{6, 0, 0}), std::nullopt);
}

TEST(FrameRateWords, AsTheCheckRowsShowThem) {
    EXPECT_EQ(frame_rate_source_name(FrameRateSource::Dbmd), "dbmd");
    EXPECT_EQ(frame_rate_source_name(FrameRateSource::AtmosMaster), ".atmos master");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::NoAtmosMaster), "no .atmos master alongside");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::OffsetMismatch), ".atmos master offset does not match this ADM");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::NoFpsLine), ".atmos master has no fps line");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::DbmdUnspecified), "dbmd frame rate is unspecified");
}

}  // namespace
}  // namespace tavik
