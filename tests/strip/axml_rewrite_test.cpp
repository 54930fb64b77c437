/*
 * Runs rewrite_axml on ADM XML rendered from a small fixture master and checks either the text
 * after its edits or the exact refusal. A test typically changes a StripMaster, renders it with
 * strip_axml and passes the removed UIDs to the local rewrite helper, which supplies the set of
 * known UIDs. The result is a list of byte edits against the source text, and apply_byte_edits
 * turns them into the new text.
 */
#include "strip/axml_rewrite.hpp"

#include <gtest/gtest.h>

#include "strip/adm_graph.hpp"
#include "strip/axml_index.hpp"
#include "support/strip_fixtures.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

using Uids = std::unordered_set<std::string>;

// Three objects on tracks 1, 2 and 3 of the fixture master.
test::StripObject object(std::string name, std::uint16_t track) {
    test::StripObject o;
    o.name = std::move(name);
    o.tracks = {track};
    return o;
}

// IDs follow the position in the list: Gone, at index 1, is AO_1002 and owns ATU_00000002, the UID
// that most removals here name.
test::StripMaster three_objects() {
    test::StripMaster m;
    m.objects = {object("Keep", 1), object("Gone", 2), object("Also", 3)};
    return m;
}

Result<AxmlRewrite> rewrite(const std::string& axml, Uids removed, std::size_t tracks,
                            std::unordered_map<std::string, std::string> renames = {}) {
    Uids all;
    // The UIDs run from 1 in upper-case hex, so track 10 would be ATU_0000000A. A reference to a
    // UID outside this set is ignored, which makes the track count part of what a case tests.
    for (std::size_t t = 1; t <= tracks; ++t) all.insert(fmt::format("ATU_{:08X}", t));
    return rewrite_axml(axml, removed, all, {}, renames);
}

TEST(AxmlRewrite, RemovesTheObjectItsFormatsAndReferencesLineByLine) {
    const std::string axml = test::strip_axml(three_objects());
    const auto r = rewrite(axml, {"ATU_00000002"}, 3);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->removed_object_labels, (std::vector<std::string>{"Gone"}));
    EXPECT_EQ(r->removed_object_ids, (std::vector<std::string>{"AO_1002"}));
    const std::string out = apply_byte_edits(r->edits, axml);
    // Six IDs must be gone: the object, its pack, channel, stream and track formats, and its track
    // UID. They account for the six elements missing from the count below.
    for (const char* gone : {"AO_1002", "AP_00031002", "AC_00031002", "AS_00031002", "AT_00031002_01", "ATU_00000002"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone;
    for (const char* kept : {"AO_1001", "AO_1003", "ATU_00000003", "AC_00031003"}) EXPECT_NE(out.find(kept), std::string::npos) << kept;
    EXPECT_EQ(out.find("\n\n"), std::string::npos);  // whole lines went, no blank line is left
    auto before = index_axml_elements(axml);
    auto after = index_axml_elements(out);
    ASSERT_TRUE(after) << after.error().full();
    EXPECT_EQ(after->elements.size() + 6, before->elements.size());
}

TEST(AxmlRewrite, NothingRemovedAndNoRenamesGiveTheTextBack) {
    const std::string axml = test::strip_axml(three_objects());
    const auto r = rewrite(axml, {}, 3);
    ASSERT_TRUE(r) << r.error().full();
    // No edits at all are expected, not edits that happen to reproduce the text.
    EXPECT_TRUE(r->edits.empty());
    EXPECT_EQ(apply_byte_edits(r->edits, axml), axml);
}

TEST(AxmlRewrite, RenamesKeptUidsInsideTheirQuotesAndReferences) {
    const std::string axml = test::strip_axml(three_objects());
    // Removing track 2 frees ATU_00000002, which the third object's UID then takes over. Removal
    // has to be judged by the source UIDs: if the rename came first, the kept UID would look like
    // the removed one.
    const auto r = rewrite(axml, {"ATU_00000002"}, 3, {{"ATU_00000001", "ATU_00000001"}, {"ATU_00000003", "ATU_00000002"}});
    ASSERT_TRUE(r) << r.error().full();
    const std::string out = apply_byte_edits(r->edits, axml);
    // The search text runs past the closing quote to sampleRate, so it also shows that the edit
    // stayed inside the attribute value.
    EXPECT_NE(out.find("<audioTrackUID UID=\"ATU_00000002\" sampleRate"), std::string::npos);
    EXPECT_NE(out.find("<audioTrackUIDRef>ATU_00000002</audioTrackUIDRef>"), std::string::npos);
    EXPECT_EQ(out.find("ATU_00000003"), std::string::npos);
    // A reference written across lines has its whole content replaced by the bare UID.
    std::string spread = axml;
    const std::string ref = "<audioTrackUIDRef>ATU_00000003</audioTrackUIDRef>";
    spread.replace(spread.find(ref), ref.size(), "<audioTrackUIDRef>\n  ATU_00000003\n</audioTrackUIDRef>");
    const auto s = rewrite(spread, {}, 3, {{"ATU_00000003", "ATU_00000002"}});
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_NE(apply_byte_edits(s->edits, spread).find("<audioTrackUIDRef>ATU_00000002</audioTrackUIDRef>"), std::string::npos);
}

TEST(AxmlRewrite, AContentEmptiedOfObjectsLeavesUnlessItIsTheProgrammesLast) {
    // Object 2 is in a content of its own beside the fixture's.
    test::StripMaster m = three_objects();
    // With in_content off, the fixture's own content does not list object 2, so ACO_1002 is the
    // content that loses its last object.
    m.objects[1].in_content = false;
    m.extra_elements =
        "<audioContent audioContentID=\"ACO_1002\"><audioObjectIDRef>AO_1002</audioObjectIDRef></audioContent>\n"
        "<audioProgramme audioProgrammeID=\"APR_1002\"><audioContentIDRef>ACO_1002</audioContentIDRef>"
        "<audioContentIDRef>ACO_1001</audioContentIDRef></audioProgramme>\n";
    std::string axml = test::strip_axml(m);
    auto r = rewrite(axml, {"ATU_00000002"}, 3);
    ASSERT_TRUE(r) << r.error().full();
    const std::string out = apply_byte_edits(r->edits, axml);
    EXPECT_EQ(out.find("ACO_1002"), std::string::npos);
    // The reference to the emptied content goes too, which leaves the one to ACO_1001 directly
    // behind the programme's start tag.
    EXPECT_NE(out.find("<audioProgramme audioProgrammeID=\"APR_1002\"><audioContentIDRef>ACO_1001"), std::string::npos);
    // With ACO_1002 as the programme's only content the removal is refused.
    const std::string second = "<audioContentIDRef>ACO_1001</audioContentIDRef></audioProgramme>";
    axml.replace(axml.find(second), second.size(), "</audioProgramme>");
    r = rewrite(axml, {"ATU_00000002"}, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "audioProgramme APR_1002 would be left with no content; refusing");
}

TEST(AxmlRewrite, RefusesRemovalsThatWouldChangeTheKeptProgramme) {
    // Builds a fresh fixture for each call, so a change made for one case does not reach the next.
    const auto with = [](auto change) {
        test::StripMaster m = three_objects();
        change(m);
        return test::strip_axml(m);
    };
    const struct {
        std::string axml;
        std::string message;
    } cases[] = {
        {with([](test::StripMaster& m) { m.objects[1].tracks = {2, 3}; m.objects[2].tracks = {}; }),
         "audioObject AO_1002 spans removed and kept tracks; refusing a partial removal"},
        {with([](test::StripMaster& m) {
             // Both kinds of reference are present and the complementary group is what the message
             // names, so that refusal takes precedence over the one for sub-objects.
             m.objects[1].object_children =
                 "<audioComplementaryObjectIDRef>AO_1003</audioComplementaryObjectIDRef>\n"
                 "<audioObjectIDRef>AO_1003</audioObjectIDRef>\n";
         }),
         "audioObject AO_1002 leads a complementary group; refusing to remove it"},
        {with([](test::StripMaster& m) { m.objects[1].object_children = "<audioObjectIDRef>AO_1003</audioObjectIDRef>\n"; }),
         "audioObject AO_1002 has sub-objects; removing it could cut them off from the programme, refusing"},
        {with([](test::StripMaster& m) {
             m.objects[0].object_children = "<audioComplementaryObjectIDRef>AO_1002</audioComplementaryObjectIDRef>\n";
         }),
         "audioObject AO_1001 lists a removed object in its complementary group; refusing"},
        {with([](test::StripMaster& m) { m.objects[0].object_children = "<audioTrackUIDRef>ATU_00000009</audioTrackUIDRef>\n"; }),
         "axml has no audioTrackUID ATU_00000009"},
        {with([](test::StripMaster& m) {
             // The programme names the object directly, not through a content, and such a
             // reference is refused where one to an emptied content would be dropped.
             m.extra_elements = "<audioProgramme audioProgrammeID=\"APR_1002\"><audioObjectIDRef>AO_1002</audioObjectIDRef>"
                                "<audioContentIDRef>ACO_1001</audioContentIDRef></audioProgramme>\n";
         }),
         "a audioObjectIDRef in audioProgramme APR_1002 names the removed object AO_1002; refusing"},
    };
    for (const auto& c : cases) {
        Uids removed{"ATU_00000002"};
        // The missing-element case needs ATU_00000009 as the removed UID. Passing 9 tracks makes
        // that UID a known one; in the next test it is unknown and the same reference is ignored.
        if (c.message.starts_with("axml has no")) removed = {"ATU_00000009"};
        const auto r = rewrite(c.axml, removed, 9);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().full(), c.message);
    }
}

TEST(AxmlRewrite, KeptObjectOnARemovedTrackIsRefused) {
    // The same UID in two objects: the first goes whole, the second keeps its other track.
    test::StripMaster m = three_objects();
    m.objects[0].object_children = "<audioTrackUIDRef>ATU_00000009</audioTrackUIDRef>\n";
    const auto r = rewrite_axml(test::strip_axml(m), {"ATU_00000002"}, {"ATU_00000001", "ATU_00000002", "ATU_00000003"}, {}, {});
    ASSERT_TRUE(r) << r.error().full();  // an unknown UID reference is ignored, not counted
    // AO_1003 now refers to the removed ATU_00000002 as well as to the UID of its own track 3, so
    // just part of it would go.
    m.objects[2].object_children = "<audioTrackUIDRef>ATU_00000002</audioTrackUIDRef>\n";
    m.objects[2].tracks = {3};
    const auto s = rewrite(test::strip_axml(m), {"ATU_00000002"}, 3);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "audioObject AO_1003 spans removed and kept tracks; refusing a partial removal");
}

TEST(AxmlRewrite, ApplyByteEditsSplicesInOrder) {
    // Positions refer to the source text, not to the text built so far. The a becomes X, the empty
    // range at 3 inserts + before d, and e and f are dropped.
    const std::vector<AxmlEdit> edits{{0, 1, "X"}, {3, 3, "+"}, {4, 6, ""}};
    EXPECT_EQ(apply_byte_edits(edits, "abcdefg"), "Xbc+dg");
    EXPECT_EQ(apply_byte_edits({}, "abc"), "abc");
}

}  // namespace
}  // namespace tavik::strip
