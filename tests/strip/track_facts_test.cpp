/*
 * These tests write small WAV masters with chosen chna and axml payloads, collect per-track facts
 * from them, and check three results: a gain per track, the set of complex tracks and the set of
 * diffuse tracks. Most cases describe objects in a StripMaster, which the fixtures turn into
 * matching chna and axml; cases that need a mismatch build chna rows by hand or edit the axml
 * text. The layout of the written file is read first and handed to the collector, so each check
 * runs against a real file. One test also bounds how many bytes are read, and the last calls the
 * channel format gain fold directly.
 */
#include "strip/track_facts.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/process_io.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/strip_layout.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

using test::StripMaster;
using test::StripObject;

// A 16-bit master of `channels` silent channels with the given chna and axml payloads.
Result<ObjectTrackFacts> facts_of_payloads(const test::TempDir& dir, std::uint16_t channels,
                                           std::optional<test::Bytes> chna, std::optional<std::string> axml) {
    // Four frames of 16-bit silence follow from channels * 2 * 4 bytes, so 5 channels give 40
    // bytes. A nullopt payload leaves its chunk out altogether, which differs from a chunk that is
    // present but too short. The file name is fixed, so a second call with the same directory
    // overwrites the first master.
    test::WavSpec spec{.channels = channels, .bits = 16};
    if (chna) spec.after_data.push_back({"chna", *chna});
    if (axml) spec.after_data.push_back({"axml", test::bytes_of(*axml)});
    const auto path = dir / "m.wav";
    test::write_wav_bytes(path, spec, test::Bytes(std::size_t{channels} * 2 * 4));
    auto layout = test::riff_layout_at(path);
    if (!layout) return fail(layout.error());
    return test::collect_object_track_facts(path, *layout);
}

// Both payloads come from the same StripMaster, so UIDs and format IDs agree between them. A test
// that wants them to disagree goes through facts_of_payloads instead.
Result<ObjectTrackFacts> facts_of(const test::TempDir& dir, std::uint16_t channels, const StripMaster& m) {
    return facts_of_payloads(dir, channels, test::strip_chna(m), test::strip_axml(m));
}

// A failed result is reported without ending the test, and empty facts are returned. A later at()
// on the empty gains then throws, while a check that a set lacks a track would pass, so the
// failure recorded here is the one to read first.
ObjectTrackFacts ok(Result<ObjectTrackFacts> r) {
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : ObjectTrackFacts{};
}

StripObject object(std::vector<std::uint16_t> tracks) {
    StripObject o;
    o.name = "Obj";
    o.tracks = std::move(tracks);
    return o;
}

TEST(TrackFacts, PlainObjectsGetTheirGainAndStayPlain) {
    test::TempDir dir;
    StripMaster m;
    // Track numbers start at 1. The second object owns tracks 2 and 3, so its block gain of 0.5
    // must show up on both, while the fifth channel of the file belongs to no object.
    m.objects = {object({1}), object({2, 3}), object({4})};
    m.objects[1].block_gain = "0.5";
    m.objects[2].object_gain = "2.0";
    const auto f = ok(facts_of(dir, 5, m));
    EXPECT_EQ(f.track_gains.at(1), 1.0);
    EXPECT_EQ(f.track_gains.at(2), 0.5);
    EXPECT_EQ(f.track_gains.at(3), 0.5);
    EXPECT_EQ(f.track_gains.at(4), 2.0);
    EXPECT_FALSE(f.track_gains.contains(5));  // no chna entry
    EXPECT_TRUE(f.complex_tracks.empty());
    EXPECT_TRUE(f.diffuse_tracks.empty());
}

TEST(TrackFacts, WhatMakesATrackComplex) {
    test::TempDir dir;
    // The text in what is more than a failure message: the loop below compares it to choose an
    // extra axml edit and the expectation for track 2. Rewording a case means changing those
    // comparisons too.
    struct Case {
        const char* what;
        std::function<void(StripMaster&)> change;
    };
    // Each change is aimed at object 1 or at the document as a whole, and object 2 is the control
    // that shows how far the effect spreads. The mixed case in CoEfficient checks that the word is
    // found whatever its case, even inside a comment.
    const std::vector<Case> cases{
        {"an object no content lists", [](StripMaster& m) { m.objects[0].in_content = false; }},
        {"an object listed twice by one programme",
         [](StripMaster& m) {
             m.extra_elements =
                 "<audioContent audioContentID=\"ACO_1002\"><audioObjectIDRef>AO_1001</audioObjectIDRef>"
                 "</audioContent>";
             // The programme lists the second content too.
             m.objects[0].object_children = "";
         }},
        {"a parent object", [](StripMaster& m) {
             m.objects[0].object_children = "<audioObjectIDRef>AO_1002</audioObjectIDRef>";
         }},
        {"a matrix element anywhere",
         [](StripMaster& m) { m.extra_elements = "<audioPackFormat audioPackFormatID=\"AP_00021001\" typeLabel=\"0002\"/>"; }},
        {"the word coefficient in a comment", [](StripMaster& m) { m.extra_elements = "<!-- CoEfficient -->"; }},
        {"an interaction attribute", [](StripMaster& m) { m.objects[0].object_attributes = " interact=\"1\""; }},
        {"a channel lock", [](StripMaster& m) { m.objects[0].block_children = "<channelLock>1</channelLock>"; }},
    };
    for (const auto& c : cases) {
        StripMaster m;
        m.objects = {object({1}), object({2})};
        c.change(m);
        std::string axml = test::strip_axml(m);
        // The programme element is generated by the fixture, so its second content reference has
        // to be spliced into the finished text. If the fixture stopped writing this exact
        // reference, find would return npos and replace would throw.
        if (std::string_view(c.what) == "an object listed twice by one programme") {
            const std::string ref = "<audioContentIDRef>ACO_1001</audioContentIDRef>";
            axml.replace(axml.find(ref), ref.size(), ref + "<audioContentIDRef>ACO_1002</audioContentIDRef>");
        }
        const auto f = ok(facts_of_payloads(dir, 2, test::strip_chna(m), axml));
        EXPECT_TRUE(f.complex_tracks.contains(1)) << c.what;
        // The matrix element and the word in the comment belong to no particular object, yet they
        // make track 2 complex as well. The parent case also reaches track 2, because object 2
        // becomes the child. In the other cases track 2 must stay plain.
        const bool everything = std::string_view(c.what).starts_with("a matrix") ||
                                std::string_view(c.what).starts_with("the word") ||
                                std::string_view(c.what) == "a parent object";
        EXPECT_EQ(f.complex_tracks.contains(2), everything) << c.what;
    }
}

TEST(TrackFacts, ReachCountsAreTakenPerProgramme) {
    test::TempDir dir;
    StripMaster m;
    m.objects = {object({1})};
    // A second programme with its own content that lists the same object once.
    m.extra_elements =
        "<audioProgramme audioProgrammeID=\"APR_1002\"><audioContentIDRef>ACO_1002</audioContentIDRef></audioProgramme>"
        "<audioContent audioContentID=\"ACO_1002\"><audioObjectIDRef>AO_1001</audioObjectIDRef></audioContent>";
    // Each programme reaches AO_1001 once. A count summed over both programmes would be 2 and
    // would look like the object listed twice by one programme, which is complex.
    EXPECT_TRUE(ok(facts_of(dir, 1, m)).complex_tracks.empty());
}

TEST(TrackFacts, ChnaEntriesThatDoNotMatchOneObject) {
    test::TempDir dir;
    StripMaster m;
    m.objects = {object({1}), object({2})};
    m.objects[0].block_gain = "0.25";
    m.objects[1].object_gain = "0.5";
    const std::string axml = test::strip_axml(m);
    const std::vector<test::Bytes> rows{
        test::chna_entry(1, "ATU_00000001", "AT_00031001_01", "AP_00031001"),
        test::chna_entry(1, "ATU_00000002", "AT_00031002_01", "AP_00031002"),  // a second entry on track 1
        test::chna_entry(2, "ATU_00000099", "AT_00031002_01", "AP_00031002"),  // a UID no object lists
        test::chna_entry(3, "ATU_00000001", "at_00031001_01", "ap_00031001"),  // format IDs cased differently
    };
    // Rows 1 and 4 share a UID on different tracks, and that alone does not make track 3 complex.
    // On track 2 the unlisted UID leads to no object, so the 0.5 of the second object is not
    // applied although its formats are named.
    const auto f = ok(facts_of_payloads(dir, 3, test::chna_payload(rows), axml));
    EXPECT_TRUE(f.complex_tracks.contains(1));
    EXPECT_EQ(f.track_gains.at(1), 1.0);  // max(0.25 x 1, 1.0 x max(1, 0.5))
    EXPECT_TRUE(f.complex_tracks.contains(2));
    EXPECT_EQ(f.track_gains.at(2), 1.0);  // the channel format factor times 1.0
    // The 0.25 is the block gain of the first object, so the lower-case format IDs must have
    // matched the upper-case ones in the axml. Formats that lead to no channel format would have
    // given 1.0.
    EXPECT_EQ(f.track_gains.at(3), 0.25);
    EXPECT_FALSE(f.complex_tracks.contains(3));
}

// Object gains on a shared UID are not multiplied: max(0.5, 3.0) times a block gain of 1.0 gives
// 3.0, where a product would give 1.5. AO_2001 is written by hand and no content lists it.
TEST(TrackFacts, TwoObjectsOnOneUidTakeTheLargerGain) {
    test::TempDir dir;
    StripMaster m;
    m.objects = {object({1})};
    m.objects[0].object_gain = "0.5";
    m.extra_elements =
        "<audioObject audioObjectID=\"AO_2001\"><audioTrackUIDRef>ATU_00000001</audioTrackUIDRef><gain>3.0</gain>"
        "</audioObject>";
    const auto f = ok(facts_of(dir, 1, m));
    EXPECT_EQ(f.track_gains.at(1), 3.0);
    EXPECT_TRUE(f.complex_tracks.contains(1));
}

TEST(TrackFacts, ReferringObjectsRaiseTheGain) {
    test::TempDir dir;
    StripMaster m;
    m.objects = {object({1}), object({2})};
    m.objects[0].object_gain = "0.5";
    m.objects[1].object_gain = "2.0";
    m.objects[1].object_children = "<audioObjectIDRef>AO_1001</audioObjectIDRef>";
    const auto f = ok(facts_of(dir, 2, m));
    // Gain passes from the referring object down to the one it names, not back up: track 2 keeps
    // 2.0 and is not scaled by the 0.5 of its child.
    EXPECT_EQ(f.track_gains.at(1), 1.0);  // 2.0 x 0.5
    EXPECT_EQ(f.track_gains.at(2), 2.0);
    EXPECT_TRUE(f.complex_tracks.contains(1));  // a sub-object
    EXPECT_TRUE(f.complex_tracks.contains(2));  // a parent

    // This closes the loop, since AO_1002 already names AO_1001. A cycle among objects is an error
    // for the whole collection, unlike the cycle among formats tested further down, which is
    // walked and still gives facts.
    m.objects[0].object_children = "<audioObjectIDRef>AO_1002</audioObjectIDRef>";
    auto cycle = facts_of(dir, 2, m);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().full(), "audioObject reference cycle through AO_1001");
}

TEST(TrackFacts, DiffuseCountsOnlyThroughTheEntryOwnFormats) {
    test::TempDir dir;
    StripMaster m;
    m.objects = {object({1})};
    m.objects[0].diffuse = "0.5";
    const auto f = ok(facts_of(dir, 1, m));
    // The block gain is 1.0 and a diffuse channel format multiplies it by 32, whereas the diffuse
    // value of 0.5 is not itself a factor.
    EXPECT_EQ(f.track_gains.at(1), 32.0);
    EXPECT_TRUE(f.diffuse_tracks.contains(1));
    EXPECT_FALSE(f.complex_tracks.contains(1));

    // The entry names a pack without channel formats; the diffuse format hangs only off the
    // object's own pack.
    const std::vector<test::Bytes> rows{test::chna_entry(1, "ATU_00000001", "AT_NONE", "AP_EMPTY")};
    std::string with_empty = test::strip_axml(m);
    with_empty.insert(with_empty.find("</audioFormatExtended>"),
                      "<audioPackFormat audioPackFormatID=\"AP_EMPTY\" typeDefinition=\"Objects\"/>");
    // The UID still leads to the object and its diffuse pack, so 32.0 here would mean that the
    // object's formats had been followed. With no channel format reached from the entry, the gain
    // falls back to 1.0.
    const auto g = ok(facts_of_payloads(dir, 1, test::chna_payload(rows), with_empty));
    EXPECT_EQ(g.track_gains.at(1), 1.0);
    EXPECT_FALSE(g.diffuse_tracks.contains(1));
}

TEST(TrackFacts, FormatsOfAnotherTypeMakeATrackComplex) {
    test::TempDir dir;
    // Each string holds the text to find and its replacement, split at the bar. The first turns
    // the pack into another type; the second has nothing after the bar, so the type attributes are
    // removed, and a pack without a type must count as complex too.
    for (const char* attrs : {"typeLabel=\"0003\" typeDefinition=\"Objects\"|typeDefinition=\"DirectSpeakers\"",
                              "typeLabel=\"0003\" typeDefinition=\"Objects\"|"}) {
        StripMaster m;
        m.objects = {object({1})};
        std::string axml = test::strip_axml(m);
        const std::string_view spec(attrs);
        const std::string from(spec.substr(0, spec.find('|')));
        const std::string to(spec.substr(spec.find('|') + 1));
        axml.replace(axml.find(from), from.size(), to);  // the pack (first in the text)
        const auto f = ok(facts_of_payloads(dir, 1, test::strip_chna(m), axml));
        EXPECT_TRUE(f.complex_tracks.contains(1)) << attrs;
    }
}

TEST(TrackFacts, TheReachWalkGivesUpPastItsDepth) {
    test::TempDir dir;
    // The chain length counts AO_1001 itself: 64 means AO_1001 plus N1 to N63, and 65 adds N64.
    // The last object names no child, so the chain ends without a cycle.
    for (int chain : {64, 65}) {
        StripMaster m;
        m.objects = {object({1})};
        // AO_1001 leads a chain of nested objects N1 .. N(chain-1).
        std::string nested;
        m.objects[0].object_children = "<audioObjectIDRef>N1</audioObjectIDRef>";
        for (int i = 1; i < chain; ++i) {
            nested += fmt::format("<audioObject audioObjectID=\"N{}\">", i);
            if (i + 1 < chain) nested += fmt::format("<audioObjectIDRef>N{}</audioObjectIDRef>", i + 1);
            nested += "</audioObject>";
        }
        m.extra_elements = nested;
        // A second, plain track outside the chain shows whether the walk overflowed.
        m.objects.push_back(object({2}));
        // Track 1 is complex in both runs because its object is a parent, so it cannot show the
        // limit. Track 2 turns complex only at 65, which shows that giving up on the walk affects
        // tracks outside the chain as well.
        const auto f = ok(facts_of(dir, 2, m));
        EXPECT_EQ(f.complex_tracks.contains(2), chain == 65) << chain;
    }
}

TEST(TrackFacts, MissingChunksAndBadPayloads) {
    test::TempDir dir;
    StripMaster m;
    m.objects = {object({1})};
    const auto chna = test::strip_chna(m);
    const auto axml = test::strip_axml(m);
    // With both chunks missing the axml is the one reported, which fixes the order of the checks.
    EXPECT_EQ(facts_of_payloads(dir, 1, std::nullopt, std::nullopt).error().full(), "missing axml");
    EXPECT_EQ(facts_of_payloads(dir, 1, chna, std::nullopt).error().full(), "missing axml");
    EXPECT_EQ(facts_of_payloads(dir, 1, std::nullopt, axml).error().full(), "missing chna");
    EXPECT_EQ(facts_of_payloads(dir, 1, test::Bytes(2), axml).error().full(), "chna too short");
    // Byte offsets in parse errors count from 0: the opening tag takes bytes 0 to 2, so the wrong
    // end tag starts at byte 3.
    EXPECT_EQ(facts_of_payloads(dir, 1, chna, "<r></x>").error().full(),
              "axml parse error at byte 3: mismatched end tag: expected </r>, found </x>");
    EXPECT_EQ(facts_of_payloads(dir, 1, chna, "<r><audioChannelFormat audioChannelFormatID=\"A\"><audioBlockFormat>"
                                              "<gain>loud</gain></audioBlockFormat></audioChannelFormat></r>")
                  .error()
                  .full(),
              "unreadable ADM gain loud");
}

// The axml is read a piece at a time as its index asks for it: a 256 MB payload refused at
// its start is read only up to about its fault, from the file as from an opened master.
TEST(TrackFacts, AxmlIsReadOnlyUntilItsIndexRefusesIt) {
    test::TempDir dir;
    StripMaster m;
    m.objects = {object({1})};
    const std::string refused = "<?xml version=\"1.0\"?><ebuCoreMain><coreMetadata></ebuCoreMain>";
    constexpr std::uint32_t kDeclared = 256u << 20;
    test::WavSpec spec{.channels = 1, .bits = 16};
    // The third value declares a chunk size of 256 MB, while only the short refused text is
    // written. The axml has to be the last chunk, because the file is extended at its end to cover
    // the rest.
    spec.after_data = {{"chna", test::strip_chna(m)}, {"axml", test::bytes_of(refused), kDeclared}};
    const auto path = dir / "big.wav";
    test::write_wav_bytes(path, spec, test::Bytes(8));
    // The rest of the declared payload is a hole, and the RIFF covers it.
    const auto length = std::filesystem::file_size(path) + (kDeclared - refused.size());
    std::filesystem::resize_file(path, length);
    {
        // Opening for both in and out keeps the existing contents, where out alone would truncate
        // the file. The RIFF size sits at offset 4 and leaves out the first 8 bytes, hence length
        // - 8. The enclosing block closes the stream, so the patch is flushed before the layout is
        // read.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4);
        test::ByteBuilder riff_size;
        riff_size.u32(static_cast<std::uint32_t>(length - 8));
        f.write(reinterpret_cast<const char*>(riff_size.bytes.data()), 4);
    }
    const std::string error = "axml parse error at byte " + std::to_string(refused.find("</ebuCoreMain>")) +
                              ": mismatched end tag: expected </coreMetadata>, found </ebuCoreMain>";

    const auto layout = test::riff_layout_at(path);
    ASSERT_TRUE(layout) << layout.error().full();
    // The counter is sampled after the layout has been read, so the difference covers the
    // collection alone.
    std::uint64_t before = test::bytes_read_by_process();
    const auto from_file = test::collect_object_track_facts(path, *layout);
    std::uint64_t read = test::bytes_read_by_process() - before;
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error().full(), error);
    // A counter that never moved would satisfy the upper bound without proving anything, so some
    // reading must be seen first.
    EXPECT_GT(read, 0u);
    EXPECT_LE(read, 2 * kAdmXmlPiece);

    const auto master = open_master(path);
    ASSERT_TRUE(master) << master.error().full();
    const auto master_layout = riff_layout_of(*master);
    ASSERT_TRUE(master_layout) << master_layout.error().full();
    // Opening the master and finding its layout are again left out of the measurement. The same
    // error text is expected on this path, with the fault at byte 48, where the wrong end tag
    // begins.
    before = test::bytes_read_by_process();
    const auto from_master = adm_model_of(*master, *master_layout);
    read = test::bytes_read_by_process() - before;
    ASSERT_FALSE(from_master);
    EXPECT_EQ(from_master.error().full(), error);
    EXPECT_LE(read, 2 * kAdmXmlPiece);
}

TEST(TrackFacts, ReferenceCyclesReachEverythingOnThem) {
    test::TempDir dir;
    // The track format and its stream name each other, and the channel format names its pack
    // back: every entry that touches the cycle reaches the diffuse channel format.
    const std::string axml =
        "<r><audioProgramme audioProgrammeID=\"APR_1\"><audioContentIDRef>ACO_1</audioContentIDRef></audioProgramme>"
        "<audioContent audioContentID=\"ACO_1\"><audioObjectIDRef>AO_1</audioObjectIDRef></audioContent>"
        "<audioObject audioObjectID=\"AO_1\"><audioPackFormatIDRef>AP_C</audioPackFormatIDRef>"
        "<audioTrackUIDRef>ATU_00000001</audioTrackUIDRef></audioObject>"
        "<audioPackFormat audioPackFormatID=\"AP_C\" typeDefinition=\"Objects\">"
        "<audioChannelFormatIDRef>AC_C</audioChannelFormatIDRef></audioPackFormat>"
        "<audioChannelFormat audioChannelFormatID=\"AC_C\" typeDefinition=\"Objects\">"
        "<audioBlockFormat><gain>0.5</gain><diffuse>0.5</diffuse></audioBlockFormat>"
        "<audioPackFormatIDRef>AP_C</audioPackFormatIDRef></audioChannelFormat>"
        "<audioStreamFormat audioStreamFormatID=\"AS_C\"><audioChannelFormatIDRef>AC_C</audioChannelFormatIDRef>"
        "<audioTrackFormatIDRef>AT_C</audioTrackFormatIDRef></audioStreamFormat>"
        "<audioTrackFormat audioTrackFormatID=\"AT_C\"><audioStreamFormatIDRef>AS_C</audioStreamFormatIDRef>"
        "</audioTrackFormat></r>";
    // Row 1 enters through the track format and goes by way of the stream to the channel format,
    // as its pack ID is not defined. Row 2 enters through the pack, as its track format is not
    // defined. Both arrive at gain 0.5 with diffuseness, so 0.5 x 32 = 16.0.
    const std::vector<test::Bytes> rows{test::chna_entry(1, "ATU_00000001", "AT_C", "AP_NONE"),
                                        test::chna_entry(2, "ATU_00000002", "AT_NONE", "AP_C")};
    const auto f = ok(facts_of_payloads(dir, 2, test::chna_payload(rows), axml));
    EXPECT_EQ(f.track_gains.at(1), 16.0);
    EXPECT_EQ(f.track_gains.at(2), 16.0);
    EXPECT_EQ(f.diffuse_tracks, (std::unordered_set<std::uint32_t>{1, 2}));
    EXPECT_FALSE(f.complex_tracks.contains(1));
    EXPECT_TRUE(f.complex_tracks.contains(2));  // no object lists its UID
}

// The fold takes positions in the element list and looks gains up by element ID. The pack P
// carries the largest gain as a decoy, since elements other than channel formats must not count.
TEST(TrackFacts, ChannelFormatFoldTakesTheLargestAndAllowsForDiffuseness) {
    std::vector<AxmlElement> elements(4);
    elements[0] = {"audioChannelFormat", "A", "", {}, 0, 0};
    elements[1] = {"audioChannelFormat", "B", "", {}, 0, 0};
    elements[2] = {"audioPackFormat", "P", "", {}, 0, 0};
    elements[3] = {"audioChannelFormat", "C", "", {}, 0, 0};
    const std::unordered_map<std::string, double> gains{{"A", 0.5}, {"B", 0.25}, {"P", 9.0}, {"C", 0.125}};
    EXPECT_EQ(max_channel_format_gain(elements, {0, 1, 2}, gains, {}), 0.5);
    // Diffuseness is applied before the comparison: C has the smallest plain gain, but 0.125 x 32
    // = 4.0 beats 0.5.
    EXPECT_EQ(max_channel_format_gain(elements, {0, 1, 3}, gains, {"C"}), 4.0);
    // With no channel format among the positions the fold returns 0.0, while a channel format that
    // has no entry in the gains, as in the next check, counts as 1.0.
    EXPECT_EQ(max_channel_format_gain(elements, {2}, gains, {}), 0.0);
    EXPECT_EQ(max_channel_format_gain(elements, {0}, {}, {}), 1.0);
    const std::unordered_map<std::string, double> nan{{"A", std::nan("")}, {"B", 0.25}};
    // Comparisons with NaN are false, so a fold that started from its first value could get stuck
    // on it. NaN is placed first here, and 0.25 must still come out.
    EXPECT_EQ(max_channel_format_gain(elements, {0, 1}, nan, {}), 0.25);
}

}  // namespace
}  // namespace tavik::strip
