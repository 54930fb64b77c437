/*
 * Checks parse_request_json by swapping each expected marker for a plain 0, so that the whole
 * result can be compared with ordinary parsed JSON.
 */
#include "commands/request_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik {
namespace {

using Json = nlohmann::json;

TEST(RequestJson, MarksAKeyGivenTwiceAndReadsEverythingElseAsJson) {
    struct Case {
        const char* text;
        const char* same_as;  // the value without the repeated members; null: not JSON
        std::vector<std::string> marked;  // JSON pointers of the marked members
    };
    // Repeats count within one object only: the two "a" members under "o" sit in separate objects,
    // so just /o is marked, while three "k" members still give one marker at /a/0/k.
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
        // Leaving here keeps a null same_as from reaching Json::parse.
        if (!c.same_as) {
            EXPECT_FALSE(v);
            continue;
        }
        ASSERT_TRUE(v);
        for (const auto& pointer : c.marked) {
            const Json::json_pointer at(pointer);
            // at() throws on an absent member, where operator[] below would create it.
            EXPECT_TRUE(is_duplicate_marker(v->at(at)));
            (*v)[at] = 0;
        }
        // A marker not listed in the case is still in place here and breaks the equality.
        EXPECT_EQ(*v, Json::parse(c.same_as));
    }
    EXPECT_FALSE(is_duplicate_marker(Json::binary({})));
    EXPECT_EQ(duplicate_field_text("path"), "duplicate field `path`");
}

}  // namespace
}  // namespace tavik
