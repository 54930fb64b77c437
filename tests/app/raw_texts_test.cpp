/*
 * Exercises the way back for names that are not valid UTF-8: JSON shown to the page replaces their
 * bad bytes, so RawTexts keeps the original bytes and restore puts them back into the page's
 * arguments. The lookup goes by the replaced form, which two names can share. remember takes one
 * name, while remember_strings_of takes the strings out of an answer's JSON text.
 */
#include "app/raw_texts.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavik::app {
namespace TAVIK_UNITY_ID {

using nlohmann::json;

const std::string kLatin1 = "/music/bad-\xff\xfe-\xe9t\xe9.wav";
// Each of the four bad bytes becomes a U+FFFD of its own (EF BF BD); the valid bytes between them
// stay.
const std::string kShown = "/music/bad-\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbdt\xef\xbf\xbd.wav";

TEST(RawTexts, ThePageFormOfARememberedNameGoesBackAsItsBytes) {
    RawTexts t;
    t.remember("/music/plain.wav");  // valid text needs nothing
    t.remember(kLatin1);
    EXPECT_EQ(t.size(), 1u);
    json args = {{"path", kShown},
                 {"spec", "apple-music"},
                 {"paths", json::array({kShown, "/music/plain.wav"})},
                 {"nested", {{"stereoRef", kShown}}},
                 {kShown, 1}};
    // Works in place and goes down through arrays and nested objects.
    t.restore(args);
    EXPECT_EQ(args["path"].get<std::string>(), kLatin1);
    EXPECT_EQ(args["paths"][0].get<std::string>(), kLatin1);
    EXPECT_EQ(args["paths"][1], "/music/plain.wav");
    EXPECT_EQ(args["nested"]["stereoRef"].get<std::string>(), kLatin1);
    EXPECT_EQ(args["spec"], "apple-music");
    EXPECT_TRUE(args.contains(kShown)) << "keys are never names of files";
}

TEST(RawTexts, StringsOfAnAnswerAreRememberedAsWritten) {
    struct Case {
        const char* what;
        std::string answer;
        std::string raw;  // what the page form must give back
    };
    const Case cases[] = {
        {"plain", R"({"path":")" + kLatin1 + R"("})", kLatin1},
        {"escaped quote and backslash", "[\"a\\\"b\\\\\xff.wav\"]", "a\"b\\\xff.wav"},
        {"escaped control and unicode", "{\"p\":\"\\u00e9\\n\\ud83c\\udfb5\xe9.wav\"}",
         "\xc3\xa9\n\xf0\x9f\x8e\xb5\xe9.wav"},
        {"in a key", "{\"\xff\":1}", "\xff"},
    };
    for (const auto& c : cases) {
        RawTexts t;
        t.remember_strings_of(c.answer);
        json shown = json::parse(json(c.raw).dump(-1, ' ', false, json::error_handler_t::replace));
        t.restore(shown);
        EXPECT_EQ(shown.get<std::string>(), c.raw) << c.what;
    }
    // A valid answer, however long, keeps nothing.
    RawTexts valid;
    valid.remember_strings_of(R"({"path":"/music/\u00e9t\u00e9.wav","rows":["a","b"]})");
    EXPECT_EQ(valid.size(), 0u);
}

TEST(RawTexts, TheLatestOfTwoNamesWithOnePageFormWinsAndTheOldestIsForgotten) {
    RawTexts t;
    t.remember("a\xff.wav");
    t.remember("a\xfe.wav");
    json v = "a\xef\xbf\xbd.wav";
    t.restore(v);
    EXPECT_EQ(v.get<std::string>(), "a\xfe.wav");

    RawTexts bounded;
    // Runs from 0 to kLimit, one name more than fits, each with a page form of its own, so name 0
    // must make room.
    for (std::size_t i = 0; i <= RawTexts::kLimit; ++i) bounded.remember(std::to_string(i) + "\xff");
    EXPECT_EQ(bounded.size(), RawTexts::kLimit);
    json first = "0\xef\xbf\xbd";
    bounded.restore(first);
    EXPECT_EQ(first.get<std::string>(), "0\xef\xbf\xbd") << "the oldest went first";
    json last = std::to_string(RawTexts::kLimit) + "\xef\xbf\xbd";
    bounded.restore(last);
    EXPECT_EQ(last.get<std::string>(), std::to_string(RawTexts::kLimit) + "\xff");
}

}  // namespace
}  // namespace tavik::app
