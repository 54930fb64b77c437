/*
 * Checks that an optional which stores its absence inside the value's own bits still behaves like
 * std::optional. Values go in directly or through a std::optional, are read back by dereference,
 * conversion or value_or, and are compared bit for bit. The cases run from ordinary and special
 * numbers, through the bit pattern reserved for absence, to arrays, where the first element
 * carries the mark.
 */
#include "core/compact_optional.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

// Float equality can't prove a round trip: 0.0f == -0.0f holds although the sign bit differs, and
// a NaN never equals even an identical copy.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Every value keeps its bits through the compact form and back, and the comparisons are
// std::optional's, for values the files can hold: zeros of either sign, NaNs with any
// payload, infinities, denormals.
TEST(CompactOptional, KeepsEveryValueAndComparesAsAnOptional) {
    const float nan_payload = std::bit_cast<float>(0xFFC01234u);
    const std::vector<float> floats{0.0f, -0.0f, 1.5f, -2.0f, std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::quiet_NaN(),
                                    nan_payload, std::numeric_limits<float>::signaling_NaN()};
    for (const float f : floats) {
        const CompactOptional<float> c = f;
        ASSERT_TRUE(c.has_value()) << f;
        EXPECT_EQ(bits(*c), bits(f)) << f;
        const std::optional<float> back = c;
        ASSERT_TRUE(back);
        EXPECT_EQ(bits(*back), bits(f));
        EXPECT_EQ(c == f, std::optional<float>(f) == f) << f;  // NaN is unequal to itself
        EXPECT_EQ(c == CompactOptional<float>(f), f == f) << f;
        EXPECT_FALSE(c == std::nullopt);
        EXPECT_EQ(bits(c.value_or(7.0f)), bits(f));
    }
    // Equality goes by value, not by bits: the two zeros differ in their sign bit yet must compare
    // equal.
    EXPECT_TRUE(CompactOptional<float>(0.0f) == -0.0f);

    for (const double d : {0.0, -0.0, 1e300, -1e-300, std::numeric_limits<double>::quiet_NaN()}) {
        const CompactOptional<double> c = std::optional<double>(d);
        ASSERT_TRUE(c) << d;
        EXPECT_EQ(bits(*c), bits(d));
    }

    const CompactOptional<double> none;
    EXPECT_FALSE(none);
    EXPECT_TRUE(none == std::nullopt);
    EXPECT_TRUE(none == CompactOptional<double>(std::optional<double>{}));
    EXPECT_FALSE(none == 0.0);
    // Absent must stay distinct from a stored zero, so all-zero bits can't serve as the mark.
    EXPECT_FALSE(none == CompactOptional<double>(0.0));
    EXPECT_EQ(none.value_or(2.5), 2.5);
    EXPECT_EQ(std::optional<double>(none), std::nullopt);

    CompactOptional<float> reset = 3.0f;
    reset.reset();
    EXPECT_FALSE(reset);
    reset = std::optional<float>(4.0f);
    EXPECT_TRUE(reset == 4.0f);
    reset = std::nullopt;
    EXPECT_FALSE(reset);
}

// The one pattern that means "absent" is still a value when stored: a NaN.
TEST(CompactOptional, TheAbsentPatternStoredIsANaNValue) {
    // Asserts presence and NaN-ness but not the exact bits, unlike the round trips above.
    const CompactOptional<double> d = std::bit_cast<double>(std::uint64_t{0x7FF5A5A5A5A5A5A5u});
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(std::isnan(*d));
    const CompactOptional<float> f = std::bit_cast<float>(0x7FA5A5A5u);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(std::isnan(*f));
}

TEST(CompactOptional, ArraysMarkTheirFirstElement) {
    using V = std::array<float, 3>;
    const CompactOptional<V> none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.value_or(V{1, 2, 3}), (V{1, 2, 3}));
    // The absent pattern sits in the last element, where it is plain data and must come back bit
    // for bit; the ordinary NaN in front must not read as absent.
    const V odd{std::numeric_limits<float>::quiet_NaN(), -0.0f, std::bit_cast<float>(0x7FA5A5A5u)};
    const CompactOptional<V> c = odd;
    ASSERT_TRUE(c);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bits((*c)[i]), bits(odd[i])) << i;
    EXPECT_TRUE((CompactOptional<V>(V{0, 1, 0}) == V{0, 1, 0}));
    EXPECT_FALSE((CompactOptional<V>(V{0, 1, 0}) == V{0, 1, 1}));
    // Equal sizes leave no room for a separate presence flag.
    static_assert(sizeof(CompactOptional<V>) == sizeof(V));
    static_assert(sizeof(CompactOptional<double>) == sizeof(double));
}

}  // namespace
}  // namespace tavik
