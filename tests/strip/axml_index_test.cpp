/*
 * Checks how ADM XML text becomes an index of elements with byte ranges, along with the attribute
 * readers and the reference walk that go with it. Successful cases mostly go through index_of,
 * while refusals call index_axml_elements directly and compare the error text. Offsets refer to
 * the text as given, byte-order mark included, so slicing that same text must give back the
 * element. IDs are stored trimmed and in upper case, and the walk looks up its next element by
 * such IDs.
 */
#include "strip/axml_index.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

std::string_view slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
    return text.substr(start, end - start);
}

// A failed index is recorded as a non-fatal failure and replaced by an empty one, so a caller
// needs a fatal check on the element count before it uses positions in elements.
AxmlIndex index_of(std::string_view text) {
    auto index = index_axml_elements(text);
    EXPECT_TRUE(index) << index.error().full();
    return index ? *index : AxmlIndex{};
}

TEST(AxmlIndex, RecordsExactByteRangesWithOrWithoutAByteOrderMark) {
    const std::string body =
        "<root><audioObject audioObjectID=\" ao_1001 \" audioObjectName=\" Vox &amp; \">\n"
        "  <audioTrackUIDRef>\n   atu_00000001 </audioTrackUIDRef>\n"
        "  <audioTrackUIDRef/>\n"
        "  <somethingIDRef>x<![CDATA[y]]></somethingIDRef>\n"
        "</audioObject><adm:audioPackFormat audioPackFormatID=\"AP_1\" typeDefinition=\"Objects\"/></root>";
    // Offsets are taken from the text being indexed, so the same slices must match whether or not
    // three mark bytes come first.
    for (const std::string& text : {body, "\xEF\xBB\xBF" + body}) {
        const AxmlIndex index = index_of(text);
        ASSERT_EQ(index.elements.size(), 2u);
        const auto& object = index.elements[0];
        EXPECT_EQ(object.name, "audioObject");
        EXPECT_EQ(object.id, "AO_1001");
        EXPECT_TRUE(slice(text, object.start, object.end).starts_with("<audioObject "));
        EXPECT_TRUE(slice(text, object.start, object.end).ends_with("</audioObject>"));
        // The body holds three reference elements, but the self-closed audioTrackUIDRef has no
        // text to name a target and is left out, so two remain.
        ASSERT_EQ(object.references.size(), 2u);
        EXPECT_EQ(object.references[0].name, "audioTrackUIDRef");
        EXPECT_EQ(object.references[0].target, "ATU_00000001");
        EXPECT_EQ(slice(text, object.references[0].start, object.references[0].end),
                  "<audioTrackUIDRef>\n   atu_00000001 </audioTrackUIDRef>");
        EXPECT_EQ(object.references[1].name, "somethingIDRef");
        // Character data and CDATA within one reference are joined before normalising: x and y
        // become XY.
        EXPECT_EQ(object.references[1].target, "XY");
        // Unlike an ID, the name keeps its outer spaces and its case; just the entity is decoded.
        // It is found under the object's position in elements.
        EXPECT_EQ(index.object_names.at(0), " Vox & ");
        const auto& pack = index.elements[1];
        EXPECT_EQ(pack.name, "audioPackFormat");
        EXPECT_EQ(pack.type_definition, "OBJECTS");
        EXPECT_EQ(slice(text, pack.start, pack.end),
                  "<adm:audioPackFormat audioPackFormatID=\"AP_1\" typeDefinition=\"Objects\"/>");
        EXPECT_TRUE(pack.references.empty());
    }
    const AxmlIndex plain = index_of(body);
    const AxmlIndex marked = index_of("\xEF\xBB\xBF" + body);
    EXPECT_EQ(marked.elements[0].start, plain.elements[0].start + 3);
    EXPECT_EQ(marked.elements[1].end, plain.elements[1].end + 3);
}

// audioBlockFormat gets no entry, so the AO_2 reference inside it goes to the enclosing
// audioChannelFormat. ACO_1 has no indexed element around it and lands on an extra entry named
// document, placed last although its reference comes first in the text. The previous test gets no
// such entry, since its references have an owner.
TEST(AxmlIndex, ReferencesBelongToTheInnermostIndexedElementOrToTheDocument) {
    const std::string text =
        "<root><audioContentIDRef>ACO_1</audioContentIDRef>"
        "<audioChannelFormat audioChannelFormatID=\"AC_1\"><audioBlockFormat>"
        "<audioObjectIDRef>AO_2</audioObjectIDRef></audioBlockFormat></audioChannelFormat>"
        "<audioObject audioObjectID=\"AO_3\"/><x:UID>1</x:UID>"
        "<audioTrackUID x:UID=\"ATU_1\"></audioTrackUID></root>";
    const AxmlIndex index = index_of(text);
    ASSERT_EQ(index.elements.size(), 4u);
    EXPECT_EQ(index.elements[0].references.at(0).target, "AO_2");
    EXPECT_EQ(index.elements[1].name, "audioObject");
    EXPECT_TRUE(index.object_names.empty());
    EXPECT_EQ(index.elements[2].name, "audioTrackUID");
    EXPECT_EQ(index.elements[2].id, "");  // a prefixed ID attribute is not the ID attribute
    EXPECT_EQ(index.elements[3].name, "document");
    EXPECT_EQ(index.elements[3].start, 0u);
    ASSERT_EQ(index.elements[3].references.size(), 1u);
    EXPECT_EQ(index.elements[3].references[0].target, "ACO_1");

    EXPECT_TRUE(index_of("").elements.empty());
}

// IDs share one space across element types: X on a pack clashes with x on an object, and the
// message names the later element with its normalised ID. In the mismatched tag case the start
// tags of r and a take bytes 0 to 5, so the bad end tag sits at byte 6.
TEST(AxmlIndex, RefusesWhatItCannotEditExactly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<r><audioObject audioObjectID=\"ao_1\"/><audioObject audioObjectID=\" AO_1 \"/></r>",
         "the axml declares audioObject AO_1 more than once (IDs are case-insensitive); refusing"},
        {"<r><audioPackFormat audioPackFormatID=\"X\"/><audioObject audioObjectID=\"x\"/></r>",
         "the axml declares audioObject X more than once (IDs are case-insensitive); refusing"},
        {"<r><audioObject audioObjectID=\"AO_1\"><audioTrackUIDRef>A</audioTrackUIDRef>",
         "axml element audioObject AO_1 has no clean byte range"},
        {"<r><audioObject audioObjectID=\"AO_1\"><audioTrackUIDRef><![CDATA[\xff]]></audioTrackUIDRef>"
         "</audioObject></r>",
         "non UTF-8 CDATA in axml"},
        {"<r><audioObject a=\"1\" a=\"2\" audioObjectID=\"AO_1\"/></r>", "repeated attribute a"},
        {"<r><audioObject audioObjectID=\"AO_&bad;\"/></r>", "undefined entity &bad;"},
        {"<r><audioObject audioObjectID=\"AO_1\"><audioTrackUIDRef>&bad;</audioTrackUIDRef></audioObject></r>",
         "undefined entity &bad;"},
        {"<r><a></b></r>", "axml parse error at byte 6: mismatched end tag: expected </a>, found </b>"},
    };
    for (const auto& [text, error] : cases) {
        auto index = index_axml_elements(text);
        ASSERT_FALSE(index) << text;
        EXPECT_EQ(index.error().full(), error) << text;
    }
    // CDATA that is not UTF-8 outside a reference is ignored.
    EXPECT_TRUE(index_axml_elements("<r><![CDATA[\xff]]><audioObject audioObjectID=\"A\"/></r>"));
    // The position of a parse error counts the byte-order mark.
    auto marked = index_axml_elements("\xEF\xBB\xBF<r><a></b></r>");
    ASSERT_FALSE(marked);
    EXPECT_TRUE(marked.error().full().starts_with("axml parse error at byte 9: ")) << marked.error().full();
}

// An index read a piece at a time is the index of the whole payload: elements and
// references cut by a piece's end, a byte-order mark, and errors at their place in the
// whole payload. A payload refused early is read only up to about its fault.
TEST(AxmlIndex, PieceByPieceIsTheWholeIndexAndStopsAtTheFault) {
    // The comment marks add 7 bytes, so padding is kAdmXmlPiece - 33 bytes long. Behind the mark
    // and the root tag it ends at kAdmXmlPiece - 27, and the next 27 bytes run up to the equals
    // sign of audioObjectID. A first piece of kAdmXmlPiece bytes thus cuts right before the
    // opening quote.
    const std::string padding = "<!--" + std::string(kAdmXmlPiece - 40, 'x') + "-->";
    const std::string objects =
        "<audioObject audioObjectID=\"AO_1001\" audioObjectName=\"Vox\"><audioTrackUIDRef>ATU_00000001"
        "</audioTrackUIDRef><audioPackFormatIDRef>AP_00031001</audioPackFormatIDRef></audioObject>"
        "<audioPackFormat audioPackFormatID=\"AP_00031001\" typeDefinition=\"Objects\"/>";
    // The objects straddle the first piece's end; a comment runs over the next two.
    const std::string valid =
        "\xEF\xBB\xBF<r>" + padding + objects + "<!--" + std::string(2 * kAdmXmlPiece, ' ') + "--></r>";
    const std::string refused_early = "<r><a></b>" + std::string(16 * kAdmXmlPiece, ' ') + "</r>";
    // The root tag and two paddings take 2 * kAdmXmlPiece - 63 bytes, which puts the bad end tag
    // in the second piece.
    const std::string refused_late = "<r>" + padding + padding + "<a></b></r>";
    for (const std::string* whole : {&valid, &refused_early, &refused_late}) {
        std::size_t given = 0;
        std::string read;
        // The source appends at most want bytes and returns true once the payload has been handed
        // over in full. given lives outside the lambda, so it also tells afterwards how far the
        // indexer read.
        const auto pieces = index_axml_elements(read, [&](std::string& text, std::size_t want) -> Result<bool> {
            const std::size_t n = std::min(want, whole->size() - given);
            text.append(*whole, given, n);
            given += n;
            return given == whole->size();
        });
        const auto at_once = index_axml_elements(*whole);
        ASSERT_EQ(pieces.has_value(), at_once.has_value());
        if (at_once) {
            EXPECT_EQ(*pieces, *at_once);
            EXPECT_EQ(read, *whole);
            EXPECT_EQ(at_once->elements.size(), 2u);
        } else {
            EXPECT_EQ(pieces.error().full(), at_once.error().full());
        }
        // The fault is at byte 6 with 16 pieces of blanks behind it, so reading on to the end
        // would show in given.
        if (whole == &refused_early) {
            EXPECT_LE(given, kAdmXmlPiece);
        }
    }
    // A source's error ends the indexing as it is.
    std::string read;
    const auto failing = index_axml_elements(read, [](std::string&, std::size_t) -> Result<bool> {
        return fail("read 9 bytes at 4: failed to fill whole buffer");
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().full(), "read 9 bytes at 4: failed to fill whole buffer");
}

// A known label alone stands for its type, as 0003 for OBJECTS; an unknown one is reported as
// LABEL: plus its text, and 3 is not padded to 0003. When both attributes are present they must
// agree. An empty typeDefinition still counts as present, so together with label 0001 it gives
// CONFLICT.
TEST(AdmType, CombinesTypeDefinitionAndTypeLabel) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"( typeDefinition="Objects" typeLabel="0003")", "OBJECTS"},
        {R"( typeDefinition=" objects ")", "OBJECTS"},
        {R"( typeLabel="0003")", "OBJECTS"},
        {R"( typeLabel=" 0002 ")", "MATRIX"},
        {R"( typeDefinition="DirectSpeakers" typeLabel="0003")", "CONFLICT"},
        {R"( typeLabel="0006")", "LABEL:0006"},
        {R"( typeLabel="3")", "LABEL:3"},
        {R"( typeLabel="")", "LABEL:"},
        {R"( typeDefinition="")", ""},
        {R"( typeDefinition="" typeLabel="0001")", "CONFLICT"},
        {R"( adm:typeLabel="0003")", ""},
        {R"( typeLabel="0001" typeLabel="0003")", "DIRECTSPEAKERS"},  // the first of a repeated name
        {"", ""},
    };
    for (const auto& [content, type] : cases) {
        auto t = read_adm_type(content);
        ASSERT_TRUE(t) << content;
        EXPECT_EQ(*t, type) << content;
    }
    EXPECT_FALSE(read_adm_type(R"( typeDefinition="&nope;")"));
}

// Asking for UID is enough to make read_attribute fail on the repeated a, while attribute_value
// returns the first a and ignores the second. Values keep their spaces, and a name that is not
// there gives an empty optional, not an error.
TEST(AttributeReaders, DifferOnlyInTheRepeatCheck) {
    const std::string_view content = R"( a="1" a="2" UID=" x&lt; ")";
    EXPECT_EQ(attribute_value(content, "UID").value(), " x< ");
    EXPECT_EQ(attribute_value(content, "a").value(), "1");
    auto strict = read_attribute(content, "UID");
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().full(), "repeated attribute a");
    EXPECT_EQ(read_attribute(R"( adm:UID="1")", "UID").value(), std::nullopt);
}

TEST(ReachableElements, FollowsReferencesOnceAndNeverEntersExcludedPositions) {
    auto element = [](std::string id, std::vector<std::string> targets) {
        AxmlElement e;
        e.name = "audioObject";
        e.id = std::move(id);
        for (auto& t : targets) e.references.push_back({"audioObjectIDRef", std::move(t), 0, 0});
        return e;
    };
    const std::vector<AxmlElement> elements{element("A", {"B", "MISSING"}), element("B", {"A", "C"}),
                                            element("C", {}), element("D", {"C"})};
    const IdMap ids{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}};
    const std::vector<std::size_t> from_a{0};
    // A and B refer to each other, so the walk must remember where it has been in order to end.
    // MISSING has no entry in ids and is skipped.
    EXPECT_EQ(reachable_elements(elements, ids, from_a, {}), (PositionSet{0, 1, 2}));
    EXPECT_EQ(reachable_elements(elements, ids, from_a, {2}), (PositionSet{0, 1}));
    EXPECT_TRUE(reachable_elements(elements, ids, from_a, {0}).empty());
    const std::vector<std::size_t> two{3, 0};
    // B is excluded, which cuts the path from A to C, but C is still found through D.
    EXPECT_EQ(reachable_elements(elements, ids, two, {1}), (PositionSet{0, 2, 3}));
}

TEST(NormaliseId, TrimsUnicodeSpaceAndUpperCasesAsciiOnly) {
    // The last two bytes are U+00A0, a no-break space, which an ASCII-only trim would leave in
    // place.
    EXPECT_EQ(normalise_id(" \t ao_1001\xC2\xA0"), "AO_1001");
    EXPECT_EQ(normalise_id("\xC3\xA9x"), "\xC3\xA9X");
}

}  // namespace
}  // namespace tavik::strip
