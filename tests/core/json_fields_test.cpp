/*
 * Feeds request texts and hand-built values through the JSON field helpers and compares the exact
 * error wording. The tests climb in layers: parsing with marks on repeated keys, then readers for
 * single values, then whole records that combine both. An empty expected error stands for a
 * successful read, so successful values are checked separately.
 */
#include "core/json_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik {
namespace TAVIK_UNITY_ID {

using Json = nlohmann::json;

TEST(JsonFields, MarksAKeyGivenTwiceAndReadsEverythingElseAsJson) {
    struct Case {
        // Each row is read twice: once by the parser under test and once, from `same_as`, by the
        // plain JSON parser. A repeated member has 0 in `same_as`, because a marker cannot be
        // written as JSON text.
        const char* text;
        const char* same_as;  // the value without the repeated members; null: not JSON
        std::vector<std::string> marked;  // JSON pointers of the marked members
    };
    const Case cases[] = {
        {R"({"a":1,"b":[1,{"c":2}],"d":null})", R"({"a":1,"b":[1,{"c":2}],"d":null})", {}},
        {R"({"a":1,"a":2})", R"({"a":0})", {"/a"}},
        {R"({"a":1,"a":{"x":[1,{"y":2}]},"b":3})", R"({"a":0,"b":3})", {"/a"}},
        {R"({"a":[{"k":1,"k":[2,3],"k":4},5]})", R"({"a":[{"k":0},5]})", {"/a/0/k"}},
        {R"({"o":{"a":1},"o":{"a":2}})", R"({"o":0})", {"/o"}},
        {R"([1,2,{"z":true}])", R"([1,2,{"z":true}])", {}},
        {R"({"a":1,})", nullptr, {}},
        {R"({"a":1} x)", nullptr, {}},
        {"", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_request_json(c.text);
        if (!c.same_as) {
            // Trailing commas, text after the value and empty input must fail outright, without
            // yielding a partial value.
            EXPECT_FALSE(v);
            continue;
        }
        ASSERT_TRUE(v);
        for (const auto& pointer : c.marked) {
            const Json::json_pointer at(pointer);
            // The marker must sit exactly at the pointer, for example /a/0/k for `k` in the first
            // element of `a`. Three uses of `k` still leave one marker. It is then overwritten
            // with 0, so the comparison below covers everything else in the document, including
            // that no unlisted member was marked.
            EXPECT_TRUE(is_duplicate_marker(v->at(at)));
            (*v)[at] = 0;
        }
        EXPECT_EQ(*v, Json::parse(c.same_as));
    }
    // An ordinary empty binary value must not be mistaken for the marker.
    EXPECT_FALSE(is_duplicate_marker(Json::binary({})));
    EXPECT_EQ(duplicate_field_text("path"), "duplicate field `path`");
}

// Each reader's texts on values built in code (held as signed) and parsed (held as unsigned).
TEST(JsonFields, ValueReadersNameWhatTheyFoundAndExpected) {
    struct Case {
        Json value;
        std::string text, flag, whole, u32;  // empty: read
    };
    // The numbers sit on the edges of the readers. 4294967295 is the largest u32 and passes;
    // 4294967296 is one more, so it is still a whole number but an invalid value for u32. -1 is a
    // wrong type for a whole number yet a wrong value for u32. 2.0 is refused by both, although it
    // has no fraction to lose.
    const Case cases[] = {
        {"x", "", "invalid type: string \"x\", expected a boolean",
         "invalid type: string \"x\", expected a non-negative whole number", "invalid type: string \"x\", expected u32"},
        {true, "invalid type: boolean `true`, expected a string", "", "invalid type: boolean `true`, expected a non-negative whole number",
         "invalid type: boolean `true`, expected u32"},
        {-1, "invalid type: integer `-1`, expected a string", "invalid type: integer `-1`, expected a boolean",
         "invalid type: integer `-1`, expected a non-negative whole number", "invalid value: integer `-1`, expected u32"},
        {Json::parse("4294967295"), "invalid type: integer `4294967295`, expected a string",
         "invalid type: integer `4294967295`, expected a boolean", "", ""},
        {std::int64_t{4294967296}, "invalid type: integer `4294967296`, expected a string",
         "invalid type: integer `4294967296`, expected a boolean", "", "invalid value: integer `4294967296`, expected u32"},
        {2.0, "invalid type: floating point `2.0`, expected a string", "invalid type: floating point `2.0`, expected a boolean",
         "invalid type: floating point `2.0`, expected a non-negative whole number",
         "invalid type: floating point `2.0`, expected u32"},
        {nullptr, "invalid type: null, expected a string", "invalid type: null, expected a boolean",
         "invalid type: null, expected a non-negative whole number", "invalid type: null, expected u32"},
        {Json::array(), "invalid type: sequence, expected a string", "invalid type: sequence, expected a boolean",
         "invalid type: sequence, expected a non-negative whole number", "invalid type: sequence, expected u32"},
        {Json::object(), "invalid type: map, expected a string", "invalid type: map, expected a boolean",
         "invalid type: map, expected a non-negative whole number", "invalid type: map, expected u32"},
    };
    // Turns a successful read into an empty string, so one comparison covers both outcomes.
    const auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(error_of(json::text_value(c.value)), c.text);
        EXPECT_EQ(error_of(json::flag_value(c.value)), c.flag);
        EXPECT_EQ(error_of(json::whole_value(c.value)), c.whole);
        EXPECT_EQ(error_of(json::u32_value(c.value)), c.u32);
    }
    // The table compares only errors; these two lines check that the numbers themselves arrive
    // intact, one from a parsed value and one from a signed value.
    EXPECT_EQ(*json::u32_value(Json::parse("4294967295")), 4294967295u);
    EXPECT_EQ(*json::whole_value(std::int64_t{4294967296}), 4294967296u);
}

// A record of a required text, an optional whole number and a required flag, read from
// request texts so that a repeated key arrives as it does from a front end.
TEST(JsonFields, RecordsReadFromObjectsAndArrays) {
    struct Rec {
        std::string name;
        std::optional<std::uint64_t> count;
        bool on = false;
    };
    const auto read = [](std::string_view text) -> std::pair<Rec, std::string> {
        Rec r;
        // The order matters for arrays: element 0 goes to `name`, 1 to `count` and 2 to `on`. The
        // setters fill `r`, which therefore has to live until the record has been read.
        const json::ValueField fields[] = {
            {"name", true, json::set(r.name, json::text_value)},
            {"count", false, json::set_optional(r.count, json::whole_value)},
            {"on", true, json::set(r.on, json::flag_value)},
        };
        const auto v = parse_request_json(text);
        if (!v) return {r, "not JSON"};
        // With 1 passed here, an array holding just the name is accepted although `on` is required
        // in an object, while an empty array is refused with length 0.
        const auto st = json::read_value_record(*v, fields, 1, "struct Rec");
        return {r, st ? std::string() : st.error()};
    };
    struct Case {
        const char* text;
        std::string error;  // empty: read
    };
    // In the fourth row both members are wrong and `name` is missing, but `count` sorts before
    // `on`, so its error is the one reported.
    const Case cases[] = {
        {R"({"on":true,"name":"a","extra":[1,2]})", ""},
        {R"({"name":"a","count":null,"on":false})", ""},
        {R"({"name":"a","name":"b","on":true})", "duplicate field `name`"},
        // Members are read in key order; the missing key is told only after them.
        {R"({"on":1,"count":"x"})", "invalid type: string \"x\", expected a non-negative whole number"},
        {R"({"count":3})", "missing field `name`"},
        {R"({"name":"a"})", "missing field `on`"},
        {R"(["a"])", ""},
        {R"(["a",null,true])", ""},
        {R"([5])", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct Rec with 3 elements"},
        {R"(["a",1,true,4])", "invalid length 4, expected fewer elements in array"},
        {R"("a")", "invalid type: string \"a\", expected struct Rec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(c.text).second, c.error);
    }
    // The keys come in a different order from the fields, which shows that object members are
    // matched by name.
    const auto [full, error] = read(R"({"count":7,"on":true,"name":"n"})");
    EXPECT_EQ(error, "");
    EXPECT_EQ(full.name, "n");
    EXPECT_EQ(full.count, std::optional<std::uint64_t>(7));
    EXPECT_TRUE(full.on);
}

}  // namespace
}  // namespace tavik
