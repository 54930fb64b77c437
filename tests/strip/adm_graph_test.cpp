/*
 * Checks the graph queries over ADM metadata: which ids an XML text names, which tracks and pack
 * formats its objects reach, and which elements count as roots. The graph tests build small
 * element lists by hand and pass them through the lookup maps (UID to track, id to position) that
 * the queries take as input. Expected positions are indexes into those lists, so inserting or
 * reordering an element changes the numbers. Spaces and letter case in the inputs are deliberate,
 * since several queries normalise ids and others do not.
 */
#include "strip/adm_graph.hpp"

#include <gtest/gtest.h>

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

// Each pair is a reference's name and target; the two trailing zeros suit queries that don't
// depend on those fields.
AxmlElement element(std::string name, std::string id, std::vector<std::pair<std::string, std::string>> refs = {}) {
    AxmlElement e;
    e.name = std::move(name);
    e.id = std::move(id);
    for (auto& [n, t] : refs) e.references.push_back({std::move(n), std::move(t), 0, 0});
    return e;
}

TEST(AxmlReferences, CollectsEveryAttributeNamedSomethingId) {
    const std::string text =
        "<r><audioObject audioObjectID=\" ao_1001 \" audioObjectIDRef=\"no\"/>"
        "<x:audioTrackUID x:UID=\"atu_00000001\"/><other fooID=\"f&amp;\" empty=\"\" blankID=\"\"/></r>";
    auto ids = parse_axml_references(text);
    ASSERT_TRUE(ids) << ids.error().full();
    // Values are trimmed, entity-decoded and upper-cased, so "f&amp;" gives "F&". A blank id still
    // adds the empty string, while audioObjectIDRef and empty add nothing because their names
    // don't end in ID.
    EXPECT_EQ(*ids, (IdSet{"AO_1001", "ATU_00000001", "F&", ""}));
    EXPECT_EQ(parse_axml_references("\xEF\xBB\xBF" + text).value(), *ids);
    // A byte order mark with nothing after it is an empty set, not a parse error.
    EXPECT_TRUE(parse_axml_references("\xEF\xBB\xBF").value().empty());

    auto bad = parse_axml_references("<r></x>");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().full().starts_with("axml parse error: mismatched end tag")) << bad.error().full();
    auto repeated = parse_axml_references("<r a=\"1\" a=\"2\"/>");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().full(), "repeated attribute a");
}

TEST(AdmGraph, TracksOfObjectsAndLinkedObjects) {
    const std::vector<AxmlElement> elements{
        element("audioContent", "ACO_1", {{"audioObjectIDRef", "AO_1"}}),
        element("audioObject", "AO_1",
                {{"audioTrackUIDRef", "ATU_00000005"},
                 {"audioTrackUIDRef", "ATU_00000003"},
                 {"audioTrackUIDRef", "ATU_00000005"},
                 {"audioPackFormatIDRef", "AP_1"},
                 {"audioObjectIDRef", "AO_2"}}),
        element("audioObject", "AO_2", {{"audioComplementaryObjectIDRef", "AO_3"}, {"audioTrackUIDRef", "ATU_X"}}),
        element("audioPackFormat", "AP_1"),
        element("document", "", {{"audioObjectIDRef", "AO_4"}}),
    };
    const std::vector<ChnaEntry> entries{{3, " atu_00000003 ", "at_1", "ap_1"}, {5, "ATU_00000005", "AT_2", "AP_1"}};
    const UidTrackMap uids = uid_track_map(entries);
    EXPECT_EQ(uids.at("ATU_00000003"), 3);
    const auto identity = [](std::uint16_t t) { return std::uint32_t{t}; };
    const auto lists = object_track_lists(elements, uids, identity);
    // The list is sorted by track and keeps repeats: references to 5, 3, 5 give 3, 5, 5.
    EXPECT_EQ(lists.at("AO_1"), (std::vector<std::uint32_t>{3, 5, 5}));
    // ATU_X has no chna entry, so it adds no track, yet the object still gets a list; at() would
    // throw without one.
    EXPECT_TRUE(lists.at("AO_2").empty());
    // Mapping back through a kept list [2, 4]: new track t is the t-th kept track, or 0.
    const std::vector<std::uint32_t> kept{2, 4};
    const auto back = [&](std::uint16_t t) { return t >= 1 && t <= kept.size() ? kept[t - 1] : 0u; };
    const std::vector<ChnaEntry> renumbered{{1, "ATU_A", "", ""}, {2, "ATU_B", "", ""}, {3, "ATU_C", "", ""}};
    const UidTrackMap new_uids = uid_track_map(renumbered);
    // ATU_B is new track 2, and kept[1] is 4. The next two differ on purpose: ATU_C is known but
    // track 3 lies past the kept list, giving 0, whereas an unknown UID gives no value.
    EXPECT_EQ(track_of_reference({"audioTrackUIDRef", "ATU_B", 0, 0}, new_uids, back), 4u);
    EXPECT_EQ(track_of_reference({"audioTrackUIDRef", "ATU_C", 0, 0}, new_uids, back), 0u);
    EXPECT_EQ(track_of_reference({"audioTrackUIDRef", "ATU_Z", 0, 0}, new_uids, back), std::nullopt);

    // The set starts non-empty to show that ids are added to what the caller already holds.
    IdSet linked{"EARLIER"};
    linked_object_ids(elements, linked);
    EXPECT_EQ(linked, (IdSet{"EARLIER", "AO_2", "AO_3", "AO_4"}));  // not AO_1: only a content lists it
    // Narrower than the linked set: AO_3 is named only as a complementary object and AO_4 only by
    // the document element.
    EXPECT_EQ(child_object_ids(elements), (IdSet{"AO_2"}));
    // An object's own object references make it linked even with both id sets empty; failing that,
    // its id must be in a set. Other element kinds never qualify, whatever they reference.
    EXPECT_TRUE(is_linked_object(elements[1], {}, {}));
    EXPECT_TRUE(is_linked_object(elements[2], {}, {}));
    EXPECT_TRUE(is_linked_object(element("audioObject", "AO_9"), {}, {"AO_9"}));
    EXPECT_FALSE(is_linked_object(element("audioObject", "AO_9"), {"AO_8"}, {}));
    EXPECT_FALSE(is_linked_object(element("audioPackFormat", "AO_9", {{"audioObjectIDRef", "X"}}), {"AO_9"}, {}));

    // AO_1 names this UID twice but its position is returned once.
    EXPECT_EQ(objects_with_track_uid(elements, "ATU_00000005"), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(object_names_uid(entries[0], elements[1]));
    EXPECT_FALSE(object_names_uid(entries[0], elements[2]));
    const IdMap map = element_position_map(elements, 0);
    EXPECT_EQ(pack_formats_of_objects(std::vector<std::size_t>{1, 2}, elements, map), (std::vector<std::size_t>{3}));
    EXPECT_EQ(chna_format_refs(entries), (std::vector<std::string>{"AT_1", "AP_1", "AT_2", "AP_1"}));
}

TEST(AdmGraph, MapsAndProgrammeQueries) {
    const std::vector<AxmlElement> elements{
        element("audioProgramme", "APR_1", {{"audioContentIDRef", "ACO_1"}, {"audioContentIDRef", "ACO_2"}}),
        element("audioProgramme", "APR_2"),
        element("audioObject", ""),
        element("audioObject", ""),
    };
    EXPECT_EQ(content_refs_of(elements[0]), (std::vector<std::string>{"ACO_1", "ACO_2"}));
    EXPECT_TRUE(programme_had_content(elements, "APR_1"));
    EXPECT_FALSE(programme_had_content(elements, "APR_2"));
    // The programme id is compared as given, without case folding.
    EXPECT_FALSE(programme_had_content(elements, "apr_1"));
    // Blank ids share one key here and the last element wins; the position map below leaves them
    // out and adds its offset of 10.
    EXPECT_EQ(element_id_map(elements).at(""), 3u);
    const IdMap positions = element_position_map(elements, 10);
    EXPECT_EQ(positions, (IdMap{{"APR_1", 10}, {"APR_2", 11}}));
    const std::vector<std::string> ids{"APR_2", "NONE", "APR_1"};
    // Results follow the order of the requested ids, and an unknown id is skipped.
    EXPECT_EQ(positions_of_ids(ids, positions), (std::vector<std::size_t>{11, 10}));
}

TEST(AdmGraph, RootsAndUnreachableFormats) {
    const std::vector<AxmlElement> elements{
        element("audioPackFormat", "AP_1"), element("audioObject", "AO_1"), element("document", ""),
        element("audioTrackUID", "ATU_1"), element("audioChannelFormat", "AC_1")};
    const IdMap map = element_position_map(elements, 0);
    const std::vector<std::string> extra{"AP_1", "ap_1", "AO_1"};
    // Position 1 is held back from the first pass, which yields 2 and 3; the extra ids then append
    // 0 and 1. The lower-case "ap_1" adds nothing.
    EXPECT_EQ(collect_root_elements(elements, map, extra, {1}), (std::vector<std::size_t>{2, 3, 0, 1}));
    // With an empty map no extra id resolves, leaving just the elements that are roots by kind.
    EXPECT_EQ(collect_root_elements(elements, {}, extra, {}), (std::vector<std::size_t>{1, 2, 3}));
    for (const char* kind : {"audioPackFormat", "audioChannelFormat", "audioStreamFormat", "audioTrackFormat"})
        EXPECT_FALSE(is_root_kind_outside(0, element(kind, "X"), {}));

    const std::string axml =
        "<r><audioPackFormat audioPackFormatID=\"AP_1\"><audioChannelFormatIDRef>AC_1</audioChannelFormatIDRef>"
        "</audioPackFormat><audioChannelFormat audioChannelFormatID=\"AC_1\"/>"
        "<audioTrackFormat audioTrackFormatID=\"AT_1\"/></r>";
    // Without chna entries nothing reaches the pack, so its reference to AC_1 doesn't count and
    // all three formats are unreachable.
    EXPECT_EQ(count_unreachable_formats(axml, {}).value(), 3u);
    const std::vector<ChnaEntry> entries{{1, "ATU_00000001", "AT_1", " ap_1 "}};
    // The entry reaches AT_1 directly and AP_1 after trimming and upper-casing, and AP_1 leads on
    // to AC_1.
    EXPECT_EQ(count_unreachable_formats(axml, entries).value(), 0u);
    EXPECT_FALSE(count_unreachable_formats("<r><a></r>", entries));
}

TEST(AdmGraph, SmallTests) {
    const TrackSet planned{2, 3};
    // True needs a mix of tracks inside and outside the set: {1, 3} has both, while an empty list
    // has neither.
    EXPECT_FALSE(spans_removed_and_kept(std::vector<std::uint32_t>{}, planned));
    EXPECT_FALSE(spans_removed_and_kept(std::vector<std::uint32_t>{2, 3}, planned));
    EXPECT_FALSE(spans_removed_and_kept(std::vector<std::uint32_t>{1, 4}, planned));
    EXPECT_TRUE(spans_removed_and_kept(std::vector<std::uint32_t>{1, 3}, planned));

    std::vector<std::string> dropped;
    for (const char* id : {"MD5 ", "md5 ", "levl", "PEAK", "peak", "iXML", "iXM", "iXMLs", "bext"}) keep_chunk_id(id, dropped);
    // The first spelling is the one recorded; a later case variant adds nothing, nor does an id of
    // the wrong length.
    EXPECT_EQ(dropped, (std::vector<std::string>{"MD5 ", "levl", "PEAK", "iXML"}));

    EXPECT_TRUE(is_uid_ref_into({"audioTrackUIDRef", "ATU_1", 0, 0}, {"ATU_1"}));
    EXPECT_FALSE(is_uid_ref_into({"audioObjectIDRef", "ATU_1", 0, 0}, {"ATU_1"}));

    const std::unordered_map<std::uint32_t, std::uint32_t> renumber{{3, 2}};
    EXPECT_EQ(expected_chna_row({3, "ATU_00000003", " at_1 ", "ap_1"}, renumber), (ChnaRow{"AT_1", 2, "AP_1"}));
    // Track 2 appears in the renumbering only as a new number, not as a key, so no row is
    // expected.
    EXPECT_EQ(expected_chna_row({2, "ATU_00000002", "AT_1", "AP_1"}, renumber), std::nullopt);
    EXPECT_EQ(element_position_of_target({"x", "AP_1", 0, 0}, IdMap{{"AP_1", 7}}), 7u);
}

}  // namespace
}  // namespace tavik::strip
