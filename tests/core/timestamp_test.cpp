/*
 * Fixes the report's time text, always in UTC and to the whole second, for set moments and for the
 * current time.
 */
#include "core/timestamp.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

TEST(ReportTimestamp, UtcZeroPadded) {
    using namespace std::chrono;
    // The last row is one second before the epoch, a negative count, which must still give a
    // proper date.
    const std::pair<sys_seconds, const char*> cases[] = {
        {sys_days{1970y / January / 1}, "1970-01-01 00:00:00 UTC"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29 23:59:59 UTC"},
        {sys_days{2003y / March / 4} + 5h + 6min + 7s, "2003-03-04 05:06:07 UTC"},
        {sys_days{1969y / December / 31} + 23h + 59min + 59s, "1969-12-31 23:59:59 UTC"},
    };
    for (auto [t, want] : cases) EXPECT_EQ(report_timestamp(t), want);
}

TEST(ReportTimestamp, DropsFractionsOfASecond) {
    using namespace std::chrono;
    const auto t = sys_days{2025y / July / 9} + 12h + 999ms;
    EXPECT_EQ(report_timestamp(time_point_cast<system_clock::duration>(t)), "2025-07-09 12:00:00 UTC");
    // Before 1970 a fraction still belongs to the second that began before it.
    const auto before = sys_days{1970y / January / 1} - 1ms;
    // The moment is -1 ms. Cutting towards zero would give second 0 and print 1970; rounding down
    // gives second -1.
    EXPECT_EQ(report_timestamp(time_point_cast<system_clock::duration>(before)), "1969-12-31 23:59:59 UTC");
}

TEST(ReportTimestamp, NowHasTheShape) {
    // The clock moves between calls, so only the form is compared, not a value.
    EXPECT_TRUE(std::regex_match(report_timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")));
}

}  // namespace
}  // namespace tavik
