/*
 * Checks how version texts are read, written and compared. parse_semver is strict and semver_text
 * gives back the text it read; parse_release_version also accepts a leading "v", and its results
 * go to compare_versions. The order tested is that of Semantic Versioning.
 */
#include "app_config/version.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app_config/context.hpp"

namespace tavik::app_config {
namespace TAVIK_UNITY_ID {

TEST(Version, ParsesVersionTexts) {
    auto v = parse_semver(kVersionText);
    ASSERT_TRUE(v) << v.error().full();
    EXPECT_EQ(*v, (SemVer{1, 0, 14, "", ""}));
    // Build metadata may hold a number with a leading zero, as in "build.07"; in a pre-release the
    // same is refused, as "rc.01" shows below.
    EXPECT_EQ(*parse_semver("2.10.0-rc.1+build.07"), (SemVer{2, 10, 0, "rc.1", "build.07"}));

    // Nothing is trimmed or guessed: a trailing space and a leading "v" are errors here. The last
    // row has a patch number too large for 64 bits, which is reported instead of wrapping around.
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"1.0", "version \"1.0\": expected '.' after the minor version number"},
        {"01.0.14", "version \"01.0.14\": leading zero in the major version number"},
        {"1.0.14-", "version \"1.0.14-\": invalid pre-release"},
        {"1.0.14-rc.01", "version \"1.0.14-rc.01\": invalid pre-release"},
        {"1.0.14+", "version \"1.0.14+\": invalid build metadata"},
        {"1.0.14 ", "version \"1.0.14 \": unexpected character ' ' after the version"},
        {"v1.0.14", "version \"v1.0.14\": expected the major version number"},
        {"1.0.99999999999999999999", "version \"1.0.99999999999999999999\": the patch version number is too large"},
    };
    for (const auto& [text, error] : bad) {
        auto r = parse_semver(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().full(), error);
    }
}

TEST(Version, WritesVersionsBackAsTheyWereRead) {
    // The last text starts with the largest number that 64 bits hold, which must still be read
    // without loss.
    for (const char* text : {"1.0.14", "0.0.0", "2.10.0-rc.1", "2.10.0+build.07", "2.10.0-rc.1+build.07",
                             "18446744073709551615.1.2"}) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(semver_text(*v), text);
    }
}

TEST(Version, OrdersBySemanticVersionPrecedence) {
    // Each is below the next.
    const char* ascending[] = {"0.9.99",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.9",
                               "1.0.10",      "1.0.14",       "1.1.0",         "2.0.0",            "10.0.0"};
    // Compares the 14 neighbouring pairs in both directions. Numbers count by value, so 1.0.9 is
    // below 1.0.10 and beta.2 below beta.11; a numeric part ranks below a word, a shorter
    // pre-release below its longer form, and every pre-release below its release.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_release_version(ascending[i]), b = parse_release_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_TRUE(compare_versions(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare_versions(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata and a leading "v" do not count.
    EXPECT_TRUE(compare_versions(*parse_release_version("v1.0.15+b7"), *parse_release_version("1.0.15")) == 0);
    // Only one "v" is taken off, so "vv1.0.0" fails, and the rest must be a complete version
    // without spaces around it.
    for (const char* bad : {"", "1.0", "one", "1.0.15 ", "vv1.0.0"}) EXPECT_FALSE(parse_release_version(bad)) << bad;
}

}  // namespace
}  // namespace tavik::app_config
