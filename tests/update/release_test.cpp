/*
 * Checks the two parsers of a release description: the one for its publication time and the one
 * for the JSON text around it. Fixed texts go in, and the fields read out, or the exact error, are
 * compared. The JSON parser is given the platform's name as well, and the package it returns is
 * the entry under that name.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

namespace tavik::update {
namespace TAVIK_UNITY_ID {

TEST(ReleaseVersion, PublicationDateStaysInItsOwnOffset) {
    // The date is the one written in the text, never shifted to UTC: 00:30 on 2 March at +14:00 is
    // 10:30 on 1 March in UTC, yet 2025-03-02 is expected. The other rows accept a leap day,
    // second 60 with a fraction, a lowercase z, and a space in place of the T.
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T23:30:00-05:00", "2025-03-01"},  // 04:30 on 2 March in UTC
        {"2025-03-02T00:30:00+14:00", "2025-03-02"},
        {"2024-02-29T12:00:00Z", "2024-02-29"},
        {"2025-12-31T23:59:60.123456z", "2025-12-31"},
        {"0099-01-01 00:00:00+00:00", "0099-01-01"},
    };
    for (const auto& [text, date] : cases) {
        auto t = parse_publication_time(text);
        ASSERT_TRUE(t) << text << ": " << t.error().full();
        EXPECT_EQ(publication_date_text(*t), date) << text;
    }
    // The sign covers the minutes too: -(5 * 60 + 30) = -330, not -300 + 30 = -270.
    EXPECT_EQ(parse_publication_time("2025-03-01T23:30:00-05:30")->offset_minutes, -330);
    // The sign stands before a year still padded to four digits, so -44 becomes -0044.
    PublicationTime negative{-44, 3, 15};
    EXPECT_EQ(publication_date_text(negative), "-0044-03-15");

    for (const char* bad : {"2025-03-01", "2025-03-01T23:30:00", "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                            "2025-04-31T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T23:30:00+5:00",
                            "2025-03-01T23:30:00.Z", "2025-03-01T23:30:00Zjunk"})
        EXPECT_FALSE(parse_publication_time(bad)) << bad;
}

TEST(ReleaseDescription, ReadsTheEntryOfThePlatform) {
    // In the raw string \n is two characters that the JSON parser turns into one line break; the
    // notes must keep it and their leading spaces.
    const std::string json = R"({"version":"1.0.15","notes":"  fixes\n","pub_date":"2025-03-01T23:30:00-05:00",
        "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"sig"},
                     "windows-x86_64":{"url":"https://h/w.zip","signature":"w"}}})";
    auto r = parse_release_description(json, "linux-x86_64");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->version, "1.0.15");
    EXPECT_EQ(r->notes, "  fixes\n");
    ASSERT_TRUE(r->pub_date);
    EXPECT_EQ(publication_date_text(*r->pub_date), "2025-03-01");
    ASSERT_TRUE(r->package);
    EXPECT_EQ(r->package->url, "https://h/p.tar.gz");
    EXPECT_EQ(r->package->signature, "sig");

    // A platform with no entry is a successful read without a package, whereas a missing
    // `platforms` object is an error.
    auto other = parse_release_description(json, "linux-riscv64");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->package);

    // A null `notes` counts as absent, and a version may start with v.
    auto bare = parse_release_description(
        R"({"version":"v2.0.0","notes":null,"platforms":{"linux-x86_64":{"url":"https://h/p"}}})", "linux-x86_64");
    ASSERT_TRUE(bare) << bare.error().full();
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
    EXPECT_EQ(bare->package->signature, "");  // refused at install, not here
}

TEST(ReleaseDescription, RefusesMalformedDescriptions) {
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "the release description is not a JSON object"},
        {"{", "the release description is not a JSON object"},
        {R"({"platforms":{}})", "the release description has no `version` text"},
        {R"({"version":"1.0","platforms":{}})", "the release description's version \"1.0\" is not a version"},
        {R"({"version":"1.0.15","notes":5,"platforms":{}})", "the release description's `notes` is not a text"},
        {R"({"version":"1.0.15","pub_date":"yesterday","platforms":{}})",
         "the release description's `pub_date` is not a date and time with an offset: yesterday"},
        {R"({"version":"1.0.15"})", "the release description has no `platforms` object"},
        {R"({"version":"1.0.15","platforms":{"linux-x86_64":[]}})",
         "the release description's entry for linux-x86_64 is not an object"},
        {R"({"version":"1.0.15","platforms":{"linux-x86_64":{"signature":"s"}}})",
         "the release description's entry for linux-x86_64 has no `url` text"},
        {R"({"version":"1.0.15","platforms":{"linux-x86_64":{"url":"https://h","signature":1}}})",
         "the release description's entry for linux-x86_64 has a `signature` that is not a text"},
    };
    for (const auto& [json, error] : cases) {
        auto r = parse_release_description(json, "linux-x86_64");
        ASSERT_FALSE(r) << json;
        // The whole message is compared, so rewording one in the parser means changing its row
        // here.
        EXPECT_EQ(r.error().message, error) << json;
    }
}

}  // namespace
}  // namespace tavik::update
