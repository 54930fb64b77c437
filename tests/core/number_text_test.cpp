#include "core/number_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberText, PlainFormIsShortestWithoutExponentOrWholeFraction) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"},          {0.1, "0.1"},         {41.7, "41.7"},
        {-18.0, "-18"},      {0.0, "0"},           {-0.0, "-0"},
        {0.1 + 0.2, "0.30000000000000004"},        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"}, {1.5e-7, "0.00000015"}, {123.456, "123.456"},
        {1000.0 / 44100.0, "0.022675736961451247"}, {std::nan(""), "NaN"},
        {kInf, "inf"},       {-kInf, "-inf"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(plain_number(v), want) << v;
    // Single precision keeps its own shortest digits.
    EXPECT_EQ(plain_number_f32(0.1f), "0.1");
    EXPECT_EQ(plain_number_f32(0.7f), "0.7");
    EXPECT_EQ(plain_number_f32(16777216.0f), "16777216");
}

// Fixed decimals round the exact binary value; only exact ties go to even.
TEST(NumberText, FixedDecimalsRoundTheExactBinaryValue) {
    struct Case {
        double v;
        int n;
        const char* want;
    };
    const Case cases[] = {
        {0.125, 2, "0.12"},  // exact tie, to even
        {0.375, 2, "0.38"},  // exact tie, to even
        {2.5, 0, "2"},       {3.5, 0, "4"},   {-2.5, 0, "-2"},
        {1.005, 2, "1.00"},  // stored just below 1.005
        {0.045, 2, "0.04"},  // stored just below 0.045
        {1.015, 2, "1.01"},  // stored just below 1.015
        {-0.04, 1, "-0.0"},  // the sign of a negative value stays
        {-18.0, 0, "-18"},   {-14.0, 1, "-14.0"}, {-59.96, 3, "-59.960"},
        {kInf, 2, "inf"},    {-kInf, 1, "-inf"},  {std::nan(""), 1, "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_decimals(c.v, c.n), c.want) << c.v << " " << c.n;

    EXPECT_EQ(signed_fixed_decimals(1.5, 2), "+1.50");
    EXPECT_EQ(signed_fixed_decimals(-1.5, 1), "-1.5");
    EXPECT_EQ(signed_fixed_decimals(0.0, 1), "+0.0");
    EXPECT_EQ(signed_fixed_decimals(kInf, 1), "+inf");
    EXPECT_EQ(signed_fixed_decimals(std::nan(""), 1), "NaN");
}

TEST(NumberText, FormatMinDecimalsNeverPrintsANeighbourAsTheLimit) {
    struct Case {
        double value, limit;
        const char* want;
    };
    const Case cases[] = {
        {-1.0, -1.0, "-1.0"},        // equal: one decimal
        {-0.96, -1.0, "-0.96"},      // one decimal would read -1.0
        {-0.99995, -1.0, "-1.000"},  // even three decimals read as the limit
        {-59.96, -60.0, "-59.96"},
        {-59.5, -60.0, "-59.5"},     // one decimal already differs
        {-0.95, -1.0, "-0.9"},       // stored as -0.9499999..., so one decimal reads -0.9
        {-60.0004, -60.0, "-60.000"},
        {-60.004, -60.0, "-60.004"},
        {-100.0, -100.0, "-100.0"},
        {-99.96, -100.0, "-99.96"},
        {-99.9996, -100.0, "-100.000"},
        {kInf, -100.0, "inf"},
        {-kInf, -100.0, "-inf"},
        {std::nan(""), -1.0, "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_min_decimals(c.value, c.limit), c.want) << c.value << " vs " << c.limit;
}

}  // namespace
}  // namespace tavik
