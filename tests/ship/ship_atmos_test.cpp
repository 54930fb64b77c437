/*
 * Tests how the `metadata:` and `audio:` lines of an `.atmos` text, which name its two sibling
 * files, are found and changed. parse_atmos_pointers turns a text into a list of values with their
 * line numbers and byte ranges. rewrite_atmos_pointers takes the expected old names and the new
 * ones, and gives back the text with those values swapped, or an error. The tests share one
 * constant, kRename, and need no files and no order among themselves.
 */
#include "ship/ship_atmos.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

const PointerRename kRename{"old.atmos.metadata", "NEW.atmos.metadata", "old.atmos.audio", "NEW.atmos.audio"};

TEST(ShipAtmos, RecognisesPointerLines) {
    struct Case {
        std::string line;
        bool recognised;
        std::string value;
    };
    // The key is case-sensitive and its colon must follow directly. Blanks before it and a `- `
    // list mark are passed over, but a tab after that mark is not. The value loses the blanks
    // around it and keeps quotes and `# note` as they stand.
    const Case cases[] = {
        {"metadata: a.atmos.metadata", true, "a.atmos.metadata"},
        {"audio:a.atmos.audio", true, "a.atmos.audio"},
        {"Metadata: a", false, ""},
        {"metadata : a", false, ""},
        {"# metadata: a", false, ""},
        {"  - metadata:   x.atmos.metadata  ", true, "x.atmos.metadata"},
        {"- \tmetadata: x", false, ""},
        {"\t metadata: x \t", true, "x"},
        {"metadata: \"x\"", true, "\"x\""},
        {"metadata: a b # note", true, "a b # note"},
        {"metadata:", true, ""},
        {"-", false, ""},
    };
    for (const auto& c : cases) {
        const auto p = parse_atmos_pointers(c.line + "\n");
        ASSERT_TRUE(p) << c.line;
        // A line that is no pointer gives an empty list, not an error. The check is fatal because
        // element 0 is read next.
        ASSERT_EQ(p->size(), c.recognised ? 1u : 0u) << c.line;
        if (c.recognised) {
            EXPECT_EQ((*p)[0].value, c.value) << c.line;
            EXPECT_EQ(c.line.substr((*p)[0].start, (*p)[0].end - (*p)[0].start), c.value) << c.line;
        }
    }
}

TEST(ShipAtmos, CountsLinesAndOffsetsOverTheWholeText) {
    const std::string text = "version: 1\r\n\r\naudio: b.audio\r\nmetadata: m";
    const auto p = parse_atmos_pointers(text);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ((*p)[0], (AtmosPointer{"b.audio", 3, 21, 28, AtmosPointerKind::Audio}));
    EXPECT_EQ((*p)[1], (AtmosPointer{"m", 4, 40, 41, AtmosPointerKind::Metadata}));
    // A last carriage return without a line feed is not part of the value.
    const auto cr = parse_atmos_pointers("metadata: m\r");
    ASSERT_TRUE(cr);
    EXPECT_EQ((*cr)[0].value, "m");
    // A byte-order mark is not passed over.
    const auto bom = parse_atmos_pointers("\xEF\xBB\xBFmetadata: m\n");
    ASSERT_TRUE(bom);
    EXPECT_TRUE(bom->empty());
}

TEST(ShipAtmos, RefusesTextThatIsNotUtf8) {
    // `metadata: a` and its line feed fill bytes 0 to 11, so the bad byte is at index 12. The
    // valid pointer before it does not save the text.
    const auto p = parse_atmos_pointers("metadata: a\n\xFF");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, ".atmos is not UTF-8: invalid utf-8 sequence of 1 bytes from index 12");
    EXPECT_FALSE(rewrite_atmos_pointers("\xC3", kRename));
}

TEST(ShipAtmos, RewritesOnlyTheValues) {
    const std::string text =
        "# DAMF\r\n"
        "  - metadata:   old.atmos.metadata  \r\n"
        "audio:old.atmos.audio\r\n"
        "metadata: old.atmos.metadata\r\n"
        "other: old.atmos.audio\r\n";
    // The key decides, not the value: `other:` holds the old audio name and keeps it. Both
    // metadata lines change, while spacing and CRLFs stay.
    const auto r = rewrite_atmos_pointers(text, kRename);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r,
              "# DAMF\r\n"
              "  - metadata:   NEW.atmos.metadata  \r\n"
              "audio:NEW.atmos.audio\r\n"
              "metadata: NEW.atmos.metadata\r\n"
              "other: old.atmos.audio\r\n");
}

TEST(ShipAtmos, RefusesTextsThatDoNotPointAtTheExpectedSiblings) {
    struct Case {
        std::string text;
        std::string message;
    };
    // One matching line is not enough: a second `metadata:` line with another name is refused too.
    const Case cases[] = {
        {"audio: old.atmos.audio\n", "no `metadata:` pointer line found"},
        {"metadata: old.atmos.metadata\n", "no `audio:` pointer line found"},
        {"", "no `metadata:` pointer line found"},
        {"metadata: old.atmos.metadata\naudio: old.atmos.audio\nmetadata: other\n",
         "line 3: `metadata: other` does not name the expected sibling `old.atmos.metadata`"},
        {"metadata: \"old.atmos.metadata\"\naudio: old.atmos.audio\n",
         "line 1: `metadata: \"old.atmos.metadata\"` does not name the expected sibling `old.atmos.metadata`"},
        {"metadata:\naudio: old.atmos.audio\n",
         "line 1: `metadata: ` does not name the expected sibling `old.atmos.metadata`"},
        // Metadata is checked before audio, whatever the line order.
        {"audio: x\nmetadata: y\n", "line 2: `metadata: y` does not name the expected sibling `old.atmos.metadata`"},
    };
    for (const auto& c : cases) {
        const auto r = rewrite_atmos_pointers(c.text, kRename);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(ShipAtmos, HoldsTextsToOneMebibyte) {
    std::string text = "metadata: old.atmos.metadata\naudio: old.atmos.audio\n";
    // The text ends in a line feed, so the padding forms one `#` line that is no pointer. Exactly
    // the limit passes; one byte more does not.
    text.resize(kAtmosTextLimit, '#');
    EXPECT_TRUE(rewrite_atmos_pointers(text, kRename));
    text.push_back('#');
    const auto r = rewrite_atmos_pointers(text, kRename);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, ".atmos is 1048577 bytes, over the 1048576 byte limit");
}

}  // namespace
}  // namespace tavik::ship
