/*
 * Checks the glob patterns used for window labels, addresses and paths. parse_glob turns a text
 * into a pattern for one of two modes, or refuses it with the position of the mistake, and
 * glob_matches then holds a text against the result. escape_glob makes a literal text fit for use
 * inside a pattern.
 */
#include "app_config/glob.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavik::app_config {
namespace TAVIK_UNITY_ID {

TEST(Glob, MatchesLabelsAddressesAndPaths) {
    struct Row {
        const char* pattern;
        GlobMode mode;
        const char* text;
        bool matches;
    };
    const auto T = GlobMode::text;
    const auto P = GlobMode::path;
    // A pattern must cover the whole text, so "main" does not match "main2". In text mode a star
    // crosses slashes; in path mode star and question mark stop at them, and "**" stands for any
    // number of whole components, even none. "[[]" and "[]]" are classes holding one bracket each.
    // The last row has many stars and no "b" to find, which would keep a matcher that tries every
    // split busy for very long.
    const std::vector<Row> rows = {
        {"main", T, "main", true},
        {"main", T, "manual", false},
        {"main", T, "main2", false},
        {"ma?n", T, "main", true},
        {"m[a-c]in", T, "main", true},
        {"m[!a]in", T, "main", false},
        {"https://*", T, "https://example.org/download#latest", true},
        {"https://*", T, "http://example.org/", false},
        {"mailto:*", T, "mailto:qc@example.org?subject=Bug%20report&body=a/b", true},
        {"/tmp/*.html", P, "/tmp/tavik-qc-a.html", true},
        {"/tmp/*.html", P, "/tmp/sub/a.html", false},
        {"/tmp/?", P, "/tmp//", false},
        {"/tmp/**", P, "/tmp/sub/deeper/a.html", true},
        {"/tmp/**/a.html", P, "/tmp/a.html", true},
        {"/tmp/**/a.html", P, "/tmp/x/y/a.html", true},
        {"/tmp/**/a.html", P, "/tmp/xa.html", false},
        {"/tmp/[[]x[]]/*", P, "/tmp/[x]/r", true},
        {"*a*a*a*a*a*a*a*a*b", T, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.text);
        auto p = parse_glob(r.pattern, r.mode);
        ASSERT_TRUE(p) << p.error().full();
        EXPECT_EQ(glob_matches(*p, r.text), r.matches);
    }
}

TEST(Glob, EscapedTextMatchesOnlyItself) {
    auto p = parse_glob(escape_glob("C:/Temp [1]/*?"), GlobMode::path);
    ASSERT_TRUE(p);
    EXPECT_TRUE(glob_matches(*p, "C:/Temp [1]/*?"));
    // Without escaping this would match, since "[1]" would accept "1" and "*?" would accept "ab".
    EXPECT_FALSE(glob_matches(*p, "C:/Temp 1/ab"));
}

TEST(Glob, RefusesMalformedPatternsNamingThePosition) {
    struct Row {
        const char* pattern;
        GlobMode mode;
        const char* error;
    };
    // Positions count from 0. In "[]" the closing bracket comes first and is taken as a member of
    // the class, which is then never closed. A reversed range is reported where the range starts,
    // not at its bracket.
    const std::vector<Row> rows = {
        {"ma[in", GlobMode::text, "glob pattern \"ma[in\": unclosed character class at position 2"},
        {"[]", GlobMode::text, "glob pattern \"[]\": unclosed character class at position 0"},
        {"a***", GlobMode::text, "glob pattern \"a***\": more than two stars in a row at position 1"},
        {"[z-a]", GlobMode::text, "glob pattern \"[z-a]\": reversed range in a class at position 1"},
        {"/tmp/a**", GlobMode::path, "glob pattern \"/tmp/a**\": `**` must be a whole path component at position 6"},
    };
    for (const auto& r : rows) {
        auto p = parse_glob(r.pattern, r.mode);
        ASSERT_FALSE(p) << r.pattern;
        EXPECT_EQ(p.error().full(), r.error);
    }
}

}  // namespace
}  // namespace tavik::app_config
