/*
 * Pins the built-in delivery profiles and the text handling around them. A profile id leads to one
 * catalogue entry, whose rules, fields and naming limits are checked against literal values, so an
 * edit to the catalogue has to be repeated here. Ids must survive the trip to text and back, and
 * field values typed by a user must be reduced to characters a file name may hold.
 */
#include "ship/ship_profiles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/names.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

TEST(ShipProfiles, CatalogueListsFiveProfilesInOrderWithTheirKeyFacts) {
    const auto all = all_profiles();
    // Fatal on a mismatch, because the loop below indexes five entries without a further check.
    ASSERT_EQ(all.size(), 5u);
    // The arrays from here to stereo are parallel: index 2 reads umg-atmos, spec umg-atmos, 14
    // rules, 6 fields, 3 notes, no stereo evidence. A new or moved profile needs the same change
    // in each of them.
    const char* ids[] = {"sony-music-atmos", "dolby-generic", "umg-atmos", "umg-archival", "distributor-generic"};
    const char* specs[] = {"sony-music", "apple-music", "umg-atmos", "umg-atmos", "apple-music"};
    const std::size_t rule_counts[] = {10, 5, 14, 8, 4};
    const std::size_t field_counts[] = {3, 2, 6, 6, 2};
    const std::size_t note_counts[] = {0, 1, 3, 3, 2};
    const bool stereo[] = {true, true, false, false, false};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(all[i].id, kProfileIds[i]);
        // Compares addresses, not contents: the lookup must hand out the catalogue's own entry,
        // and a copy would fail here.
        EXPECT_EQ(&profile_for(kProfileIds[i]), &all[i]);
        EXPECT_EQ(profile_id_name(all[i].id), ids[i]);
        EXPECT_EQ(all[i].qc_spec_id, specs[i]);
        EXPECT_EQ(all[i].rules.size(), rule_counts[i]);
        EXPECT_EQ(all[i].required_fields.size(), field_counts[i]);
        EXPECT_EQ(all[i].notes.size(), note_counts[i]);
        EXPECT_EQ(all[i].stereo_evidence_required, stereo[i]);
        EXPECT_EQ(all[i].profile_version, "0.2");
        EXPECT_NE(all[i].display_name.find(" \u00b7 "), std::string_view::npos);
    }
    EXPECT_EQ(naming_field_text(all[2].required_fields[5]), "delivery-date");
    EXPECT_EQ(all[0].entry_roles.size(), 2u);
    EXPECT_EQ(entry_role_text(all[0].entry_roles[1]), "damf.atmos");
    EXPECT_EQ(all[0].display_name, "Sony Music \u00b7 Atmos ADM BWF + DAMF");
}

TEST(ShipProfiles, NamingRulesAndAdvisoryRules) {
    const auto& sony = profile_for(ProfileId::SonyMusicAtmos);
    // A naming rule that sets no limits differs from having no rule, which is what the two generic
    // profiles show below.
    ASSERT_TRUE(sony.naming_rule);
    EXPECT_FALSE(sony.naming_rule->max_file_name_chars);
    EXPECT_FALSE(sony.naming_rule->forbid_leading_underscore);
    EXPECT_FALSE(profile_for(ProfileId::DolbyGeneric).naming_rule);
    EXPECT_FALSE(profile_for(ProfileId::DistributorGeneric).naming_rule);
    for (ProfileId id : {ProfileId::UmgAtmos, ProfileId::UmgArchival}) {
        const auto& rule = profile_for(id).naming_rule;
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->max_file_name_chars, 120u);
        EXPECT_TRUE(rule->forbid_leading_underscore);
    }
    EXPECT_EQ(advisory_rule_ids(sony.rules),
              (std::vector<std::string_view>{"matched-to-stereo", "dbmd-optional", "track-no-zero-padded",
                                             "non-zero-programme-start-expected"}));
    // Looks at the first two rules alone, so it says nothing about the advisory status of the
    // rest.
    EXPECT_TRUE(advisory_rule_ids(profile_for(ProfileId::DolbyGeneric).rules.first(2)).empty());
}

TEST(ShipProfiles, ParseProfileIdIsExact) {
    for (ProfileId id : kProfileIds) EXPECT_EQ(parse_profile_id(profile_id_name(id)), id);
    for (std::string bad : {"UMG-ATMOS", " umg-atmos", "umg-atmos ", "", "sony"}) {
        SCOPED_TRACE(bad);
        auto r = parse_profile_id(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().given, bad);
    }
    EXPECT_EQ(parse_profile_id("sony").error().message(),
              "unknown profile id \"sony\" (available: sony-music-atmos | dolby-generic | umg-atmos | umg-archival | "
              "distributor-generic)");
    // 22 characters reach just past the empty quotes and the space after them, so an empty id
    // still shows up in the message as "".
    EXPECT_EQ(parse_profile_id("").error().message().substr(0, 22), "unknown profile id \"\" ");
    EXPECT_EQ(quoted_text("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

TEST(ShipProfiles, SafeNameCharacters) {
    for (char32_t c : {U'A', U'Z', U'a', U'z', U'0', U'9', U'_'}) EXPECT_TRUE(is_safe_name_char(c));
    for (char32_t c : {U'-', U'.', U' ', U'/', U'\\', U':', U'\u00e9', U'\uff21', U'\0'}) EXPECT_FALSE(is_safe_name_char(c));
}

struct NormCase {
    ProfileId profile;
    std::string value;
    std::string normalised;
};

TEST(ShipProfiles, NormaliseFieldExamples) {
    const NormCase cases[] = {
        {ProfileId::SonyMusicAtmos, "my song", "MySong"},
        {ProfileId::SonyMusicAtmos, "my  song ", "MySong"},
        {ProfileId::SonyMusicAtmos, "mY sONG", "MYSONG"},
        {ProfileId::SonyMusicAtmos, "hello-world", "Helloworld"},
        {ProfileId::SonyMusicAtmos, "2nd take", "2ndTake"},
        {ProfileId::SonyMusicAtmos, "my\tsong", "MySong"},
        {ProfileId::SonyMusicAtmos, "my\u00a0song", "MySong"},
        {ProfileId::SonyMusicAtmos, "\u00e9lan vital", "lanVital"},
        {ProfileId::SonyMusicAtmos, "\u00dfe x", "SSeX"},
        {ProfileId::SonyMusicAtmos, "\ufb01ne", "FIne"},
        {ProfileId::UmgAtmos, "My Song", "MySong"},
        {ProfileId::UmgArchival, "AC/DC", "ACDC"},
        {ProfileId::UmgAtmos, "My\tSong", "MySong"},
        {ProfileId::DolbyGeneric, "My Song", "MySong"},
        {ProfileId::DistributorGeneric, "my Song", "mySong"},
        {ProfileId::DolbyGeneric, "???", ""},
        {ProfileId::UmgAtmos, "", ""},
        {ProfileId::UmgAtmos, "_x_", "_x_"},
        {ProfileId::SonyMusicAtmos, "bad\xff" "byte", "Badbyte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const NormalisedValue v = normalise_field(c.profile, c.value);
        EXPECT_EQ(v.original, c.value);
        EXPECT_EQ(v.normalised, c.normalised);
    }
}

TEST(ShipProfiles, HostileFieldsCannotFormAPathOrEscapeTheFolder) {
    for (ProfileId id : kProfileIds) {
        // The last two strings hold look-alikes of dots and a slash, which Unicode compatibility
        // folding would turn into the real characters.
        for (std::string hostile : {"../../etc/passwd", "..", "C:\\Windows\\x", "/abs/path", "a\0b", ".hidden",
                                    "\u2024\u2024", "\uff0e\uff0e\uff0f"}) {
            const std::string n = normalise_field(id, hostile).normalised;
            // Goes through unsigned char because a plain char may be signed, and a byte above 0x7f
            // would then widen to a huge char32_t.
            for (char ch : n) EXPECT_TRUE(is_safe_name_char(static_cast<unsigned char>(ch))) << n;
        }
    }
}

}  // namespace
}  // namespace tavik::ship
