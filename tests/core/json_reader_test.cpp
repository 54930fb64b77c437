/*
 * Reads JSON texts into a tree of nodes and checks what the tree keeps beyond plain values: member
 * order, repeated keys, number spelling and positions. Further tests pin the errors for bad
 * syntax, trailing text and deep nesting, and then pass parsed nodes on to the typed readers.
 * Lines and columns count from 1.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

#include <string>

#include <fmt/format.h>

namespace tavik::json {
namespace TAVIK_UNITY_ID {

TEST(JsonReader, KeepsMembersInOrderWithDuplicatesAndPositions) {
    auto doc = read_document("{\"a\": 1,\n \"b\": [true, null, -2, 2.50e1, \"s\"],\n \"a\": {}}");
    ASSERT_TRUE(doc) << doc.error().full();
    ASSERT_EQ(doc->members.size(), 3u);
    EXPECT_EQ(doc->members[0].first, "a");
    EXPECT_EQ(doc->members[2].first, "a");
    EXPECT_EQ(doc->key_pos[1].line, 2u);
    EXPECT_EQ(doc->key_pos[1].column, 4u);
    const Node& b = doc->members[1].second;
    ASSERT_EQ(b.items.size(), 5u);
    EXPECT_EQ(describe(b.items[0]), "boolean `true`");
    EXPECT_EQ(describe(b.items[1]), "null");
    EXPECT_EQ(describe(b.items[2]), "integer `-2`");
    // The description keeps the number as it was spelled, while `f` holds its value, 25.0.
    EXPECT_EQ(describe(b.items[3]), "floating point `2.50e1`");
    EXPECT_EQ(b.items[3].f, 25.0);
    EXPECT_EQ(describe(b.items[4]), "string \"s\"");
    EXPECT_EQ(describe(b), "sequence");
    EXPECT_EQ(describe(doc->members[2].second), "map");
    EXPECT_EQ(doc->pos.line, 3u);
}

TEST(JsonReader, TrailingTextAndSyntaxErrors) {
    EXPECT_TRUE(read_document("7 \t\r\n"));
    EXPECT_TRUE(read_document("[1]\n\n"));
    // The position is that of the first character that is not white space after the value: in `12
    // x` the value ends at column 2, the space is 3 and `x` is 4.
    const std::pair<const char*, const char*> cases[] = {
        {"7x", "trailing characters at line 1 column 2"},
        {"[1] 2", "trailing characters at line 1 column 5"},
        {"{}\n\n}", "trailing characters at line 3 column 1"},
        {"12 x", "trailing characters at line 1 column 4"},
    };
    for (auto [text, message] : cases) {
        auto doc = read_document(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().message, message) << text;
    }
    auto bad = read_document("{\"a\" 1}");
    ASSERT_FALSE(bad);
    // The exact column is left open here; what matters is that a position is given and the
    // library's own prefix is gone.
    EXPECT_NE(bad.error().message.find("line 1, column"), std::string::npos) << bad.error().message;
    EXPECT_EQ(bad.error().message.find("[json.exception"), std::string::npos);

    // The parser quotes what it read last; a string broken off inside a character must
    // not make the message itself invalid text.
    for (const char* text : {"{\"a\": \"\xe2\x82\"}", "\"\xc3", "[\"ok\", \"\xf0\x9f\x98 x\"]"}) {
        auto broken = read_document(text);
        ASSERT_FALSE(broken) << text;
        EXPECT_FALSE(utf8_first_fault(broken.error().message)) << broken.error().message;
    }
}

TEST(JsonReader, RefusesDeepNestingWithoutExhaustingTheStack) {
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string t;
        for (std::size_t k = 0; k < depth; ++k) t += open;
        t += "1";
        for (std::size_t k = 0; k < depth; ++k) t += close;
        return t;
    };
    EXPECT_TRUE(read_document(nested(128, "[", "]")));
    // The limit is 128 levels, and the error points at the opening that goes past it. With `[`
    // that is column 129; `{"a":` takes five characters, so the 129th brace is at 128 * 5 + 1 =
    // 641. The 100000-level texts must stop at the same place as the shallow one.
    const std::pair<std::string, std::string> cases[] = {
        {nested(129, "[", "]"), "recursion limit exceeded at line 1 column 129"},
        {nested(100000, "[", "]"), "recursion limit exceeded at line 1 column 129"},
        {nested(100000, "{\"a\":", "}"), "recursion limit exceeded at line 1 column 641"},
    };
    for (const auto& [text, message] : cases) {
        auto doc = read_document(text);
        ASSERT_FALSE(doc) << text.substr(0, 20);
        EXPECT_EQ(doc.error().message, message);
    }
}

TEST(JsonReader, LongDocumentsKeepTheirPositions) {
    // One line per value: the reader counts lines on from value to value.
    constexpr std::size_t kValues = 100000;
    std::string text = "[\n";
    for (std::size_t k = 0; k + 1 < kValues; ++k) text += "0,\n";
    text += "\"last\"\n]";
    auto doc = read_document(text);
    ASSERT_TRUE(doc) << doc.error().full();
    ASSERT_EQ(doc->items.size(), kValues);
    EXPECT_EQ(doc->items.back().pos.line, kValues + 1);
    EXPECT_EQ(doc->items.back().pos.column, 6u);
    // The closing bracket is on line kValues + 2, so the added line feed puts `x` on kValues + 3,
    // after one space.
    auto trailing = read_document(text + "\n x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, fmt::format("trailing characters at line {} column 2", kValues + 3));
}

TEST(JsonReader, RecordFieldsAndValueReaders) {
    std::uint32_t x = 0;
    std::optional<std::string> name;
    RecordField fields[] = {{"x", true, store(x, read_u32)}, {"name", false, store_optional(name, read_string)}};
    // A null leaves the optional name unset, the unknown member `other` is passed over, and `x` is
    // still read after it.
    auto doc = read_document(R"({"name":null,"other":[1,{}],"x":7})");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(read_record(*doc, "struct R", fields));
    EXPECT_EQ(x, 7u);
    EXPECT_FALSE(name);
    EXPECT_EQ(read_i64(*read_document("-9223372036854775808")), INT64_MIN);
    // One above the largest signed 64-bit value must be refused, not wrapped around.
    EXPECT_FALSE(read_i64(*read_document("9223372036854775808")));
    EXPECT_EQ(read_f64(*read_document("-3")), -3.0);
    EXPECT_EQ(read_u64(*read_document("2.0")).error().message,
              "invalid type: floating point `2.0`, expected u64 at line 1 column 3");
}

}  // namespace
}  // namespace tavik::json
