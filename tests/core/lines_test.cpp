/*
 * Pins how text splits into lines: a final line feed opens no extra line, and a carriage return is
 * dropped only at a line's end.
 */
#include "core/lines.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

TEST(SplitLines, BreaksAtLineFeedsAndDropsTheCarriageReturn) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines("a\nb\r\nc"), (V{"a", "b", "c"}));
    EXPECT_EQ(split_lines("a\n"), (V{"a"}));
    EXPECT_EQ(split_lines("\n\r\n"), (V{"", ""}));
    EXPECT_EQ(split_lines("a\rb\r"), (V{"a\rb"}));
    EXPECT_EQ(split_lines(""), V{});
}

}  // namespace
}  // namespace tavik
