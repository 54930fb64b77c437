/*
 * Feeds ADM XML text to the reader and checks the channels, blocks and reference maps that come
 * back. Most tests go through read_ok or channel, which report a failed read and carry on with an
 * empty value; tests that expect an error, or supply the text in pieces, call read_adm_xml
 * themselves. A running theme is that a bad value does not fail the read but leaves a mark on its
 * block, channel or document, while broken markup and undecodable text do fail it. The later tests
 * cover AdmChannelBlockCount, whose result the reader uses to size a long channel's block list, so
 * a wrong count must not change the document.
 */
#include "readers/adm_xml.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/adm_number_sites.hpp"
#include "support/samples.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// The streamed error() is evaluated only when the check fails, so it is not touched on a
// successful read. After a failure the caller gets an empty document, and must not index into its
// lists without a check of its own.
AdmDocument read_ok(const std::string& xml) {
    auto d = read_adm_xml(xml);
    EXPECT_TRUE(d) << d.error().full();
    return d ? std::move(*d) : AdmDocument{};
}

// One channel with the given attributes and body, read back.
AdmChannel channel(const std::string& body, const std::string& attrs = R"(audioChannelFormatID="AC_00031001")") {
    auto doc = read_ok("<audioFormatExtended><audioChannelFormat " + attrs + ">" + body +
                       "</audioChannelFormat></audioFormatExtended>");
    // Passing attrs replaces the default ID along with everything else, so it has to carry an
    // audioChannelFormatID itself; without one the reader drops the channel and this check fails.
    // The default AdmChannel returned then has no blocks, which matters to callers that index
    // blocks[0].
    EXPECT_EQ(doc.channels.size(), 1u);
    return doc.channels.empty() ? AdmChannel{} : doc.channels.begin()->second;
}

// The sites the reader names as the numbers it reads are numbers it reads: a document that
// gives every one of them is read clean, and garbage at any one of them is told on its
// channel. (The header sweep mutates the values at these sites.)
TEST(AdmXml, EveryNumberSiteIsReadAsANumber) {
    const std::string axml = test::every_number_axml(test::every_number_adm());
    const AdmDocument clean = read_ok(axml);
    for (const auto& [id, c] : clean.channels) EXPECT_EQ(c.number_faults, 0u) << id << ": " << c.first_number_fault;
    // Each place gives an offset and size within axml, plus an index into kAdmNumberSites. The
    // offsets hold for the unchanged text only, which is why every round below edits a fresh copy.
    const auto places = test::adm_number_places(axml);
    // Tracks which sites the document exercised. Without it, a site added to the table but absent
    // from the test document would pass unnoticed, since the loop would have no place to corrupt.
    std::vector<bool> met(kAdmNumberSites.size(), false);
    for (const test::AdmNumberPlace& p : places) {
        SCOPED_TRACE(p.channel + " " + p.what);
        met[p.site] = true;
        std::string changed = axml;
        changed.replace(p.at, p.size, "zz");
        const AdmDocument doc = read_ok(changed);
        bool told = false;
        for (const auto& [id, c] : doc.channels) {
            if (c.name != p.channel) continue;
            // A bad number can show up in two ways: as a counted fault on the channel, or as
            // position_invalid on one of its blocks. Either is enough. If no channel bears the
            // expected name, told stays false and the check fails.
            told = c.number_faults > 0 ||
                   std::any_of(c.blocks.begin(), c.blocks.end(), [](const AdmBlock& b) { return b.position_invalid; });
        }
        EXPECT_TRUE(told);
    }
    for (std::size_t s = 0; s < met.size(); ++s)
        EXPECT_TRUE(met[s]) << kAdmNumberSites[s].element << " " << kAdmNumberSites[s].attribute << " not in the document";
}

// Text with no root element at all is accepted, so a caller can't take a successful read as proof
// that any ADM was present.
TEST(AdmXml, EmptyTextIsAnEmptyDocument) {
    auto d = read_ok("");
    EXPECT_TRUE(d.channels.empty());
    EXPECT_TRUE(d.pack_names.empty());
    EXPECT_TRUE(d.format_channel_refs.empty());
    EXPECT_TRUE(d.uid_object_names.empty());
    EXPECT_FALSE(d.has_unhandled_gain);
}

TEST(AdmXml, ChannelIdentityNameAndType) {
    auto d = read_ok(R"(<adm:audioChannelFormat audioChannelFormatID="AC_00031001"></adm:audioChannelFormat>)");
    ASSERT_TRUE(d.channels.count("AC_00031001"));
    EXPECT_EQ(d.channels["AC_00031001"].name, "AC_00031001");
    EXPECT_EQ(d.channels["AC_00031001"].type_definition, "0003");

    // A typeLabel wins over typeDefinition, as the Objects row with label 0001 shows. With
    // neither, the type is the four characters after "AC_", so AC_00031001 gives 0003. An ID that
    // is too short, has another prefix, or would be cut in the middle of a UTF-8 character gives
    // no type.
    const std::vector<std::pair<std::string, std::optional<std::string>>> types{
        {R"(audioChannelFormatID="AC_1" typeDefinition="DirectSpeakers")", "0001"},
        {R"(audioChannelFormatID="AC_1" typeDefinition="Objects" typeLabel="0001")", "0001"},
        {R"(audioChannelFormatID="AC_00040001" typeDefinition="HOA")", "0004"},
        {R"(audioChannelFormatID="AC_1")", std::nullopt},
        {R"(audioChannelFormatID="XC_00031001")", std::nullopt},
        {R"(audioChannelFormatID="AC_000é1")", std::nullopt},  // byte 7 is inside a character
    };
    for (const auto& [attrs, want] : types) EXPECT_EQ(channel("", attrs).type_definition, want) << attrs;

    EXPECT_EQ(channel("", R"(audioChannelFormatID="AC_1" audioChannelFormatName="Kick")").name, "Kick");
    // Without an ID the channel is dropped; a repeated ID replaces the earlier channel.
    EXPECT_TRUE(read_ok("<audioChannelFormat><audioBlockFormat/></audioChannelFormat>").channels.empty());
    auto twice = read_ok(R"(<a><audioChannelFormat audioChannelFormatID="AC_1" audioChannelFormatName="one"/>)"
                         R"(<audioChannelFormat audioChannelFormatID="AC_1" audioChannelFormatName="A"></audioChannelFormat>)"
                         R"(<audioChannelFormat audioChannelFormatID="AC_1" audioChannelFormatName="B"></audioChannelFormat></a>)");
    EXPECT_EQ(twice.channels.size(), 1u);
    EXPECT_EQ(twice.channels["AC_1"].name, "B");
}

TEST(AdmXml, LabelsBlocksAndPositions) {
    auto ch = channel("<speakerLabel>M+030</speakerLabel><speakerLabel> M+030 </speakerLabel><speakerLabel>L</speakerLabel>"
                      "<position coordinate=\"X\">5</position>"  // before any block: nothing
                      "<audioBlockFormat/>"                       // self-closing: no block
                      "<audioBlockFormat rtime=\"00:00:01.00000\" duration=\"00:00:02.5\">"
                      "<position coordinate=\"X\">-1</position><position coordinate=\"Y\">abc</position>"
                      "<gain>0.5</gain></audioBlockFormat>"
                      "<audioBlockFormat><position coordinate=\"Z\">0.5</position></audioBlockFormat>");
    // Labels are trimmed before they are compared, so the second M+030 counts as a repeat and is
    // dropped; the rest keep the order in which they first appear.
    EXPECT_EQ(ch.speaker_labels, (std::vector<std::string>{"M+030", "L"}));
    ASSERT_EQ(ch.blocks.size(), 2u);
    const AdmBlock& b0 = ch.blocks[0];
    EXPECT_EQ(b0.rtime, 1.0);
    EXPECT_EQ(b0.duration, 2.5);
    // An unreadable Y ends up as 0, not as the default of 1 that a missing Y keeps in the second
    // block below.
    EXPECT_EQ(b0.position, (Vec3f{-1.0f, 0.0f, 0.0f}));
    // A bit mask of the Cartesian coordinates that parsed: X sets 1 and Z sets 4, as the second
    // block shows. The bad Y sets nothing here and is told through position_invalid instead.
    EXPECT_EQ(b0.coordinates_given, 1);
    EXPECT_TRUE(b0.position_invalid);
    EXPECT_EQ(b0.gain, 0.5f);
    EXPECT_EQ(ch.blocks[1].position, (Vec3f{0.0f, 1.0f, 0.5f}));
    EXPECT_EQ(ch.blocks[1].coordinates_given, 4);
    // The channel's own position and gain are those of its first block; the second block's
    // different position does not replace them.
    EXPECT_EQ(ch.position, b0.position);
    EXPECT_EQ(ch.gain, 0.5f);
    // An unreadable coordinate is recorded on the block alone and does not count as unsupported
    // metadata.
    EXPECT_FALSE(ch.has_unsupported_metadata);
}

TEST(AdmXml, PolarPositionsMarkTheChannel) {
    // Both orders must give the same point, so the reader has to combine the two angles whichever
    // arrives first. Azimuth 30 at elevation 0 gives x = -sin 30 = -0.5 and y = cos 30 = 0.866, so
    // positive azimuth turns towards negative x.
    for (const char* body : {R"(<position coordinate="azimuth">30</position><position coordinate="elevation">0</position>)",
                             R"(<position coordinate="elevation">0</position><position coordinate="azimuth">30</position>)"}) {
        auto ch = channel(std::string("<audioBlockFormat>") + body + "</audioBlockFormat>");
        ASSERT_EQ(ch.blocks.size(), 1u);
        const Vec3f p = *ch.blocks[0].position;
        EXPECT_NEAR(p[0], -0.5f, 1e-6);
        EXPECT_NEAR(p[1], 0.8660254f, 1e-6);
        EXPECT_NEAR(p[2], 0.0f, 1e-6);
        // The mask covers X, Y and Z only, so a position given in angles leaves it at 0 even
        // though the block has a position.
        EXPECT_EQ(ch.blocks[0].coordinates_given, 0);
        EXPECT_TRUE(ch.has_unsupported_metadata);
    }
    // Elevation alone, the name attribute, and a distance that leaves the position at its default.
    auto ch = channel(R"(<audioBlockFormat><position name="elevation">90</position></audioBlockFormat>)"
                      R"(<audioBlockFormat><position coordinate="distance">0.5</position></audioBlockFormat>)");
    // With azimuth missing it counts as 0: elevation 90 gives z = sin 90 = 1 and y = cos 90 = 0.
    // The distance of 0.5 in the second block does not scale the default (0, 1, 0).
    EXPECT_NEAR((*ch.blocks[0].position)[2], 1.0f, 1e-6);
    EXPECT_NEAR((*ch.blocks[0].position)[1], 0.0f, 1e-6);
    EXPECT_EQ(ch.blocks[1].position, (Vec3f{0.0f, 1.0f, 0.0f}));
}

TEST(AdmXml, CartesianGainAndMarks) {
    // An explicit 0 asks for polar coordinates and marks the channel, as does an empty cartesian
    // element; only a value of 1 leaves it unmarked.
    auto zero = channel("<audioBlockFormat><cartesian>0</cartesian></audioBlockFormat>");
    EXPECT_TRUE(zero.has_unsupported_metadata);
    EXPECT_FALSE(zero.is_cartesian);
    EXPECT_TRUE(channel("<audioBlockFormat><cartesian/></audioBlockFormat>").has_unsupported_metadata);
    auto one = channel("<audioBlockFormat><cartesian>1</cartesian></audioBlockFormat>");
    EXPECT_TRUE(one.is_cartesian);
    EXPECT_TRUE(one.blocks[0].cartesian);
    EXPECT_FALSE(one.has_unsupported_metadata);

    auto db = read_ok(R"(<audioChannelFormat audioChannelFormatID="AC_1"><audioBlockFormat>)"
                      R"(<gain gainUnit="dB">-6</gain></audioBlockFormat></audioChannelFormat>)");
    // The dB figure is stored as written, not converted to a factor, so a consumer must look at
    // has_unhandled_gain before using it. A gain on an audioObject raises the same document flag,
    // even in linear form.
    EXPECT_EQ(db.channels["AC_1"].blocks[0].gain, -6.0f);
    EXPECT_TRUE(db.has_unhandled_gain);
    EXPECT_FALSE(read_ok(R"(<audioChannelFormat audioChannelFormatID="AC_1"><audioBlockFormat>)"
                         R"(<gain gainUnit="linear">0.5</gain></audioBlockFormat></audioChannelFormat>)")
                     .has_unhandled_gain);
    EXPECT_TRUE(read_ok("<audioObject><gain>0.5</gain></audioObject>").has_unhandled_gain);

    auto inf = channel("<audioBlockFormat><gain>inf</gain></audioBlockFormat>");
    // Infinity parses as a number and is kept, whereas "x" below leaves the gain unset. Both mark
    // the channel, so a gain that is present is not necessarily finite.
    EXPECT_TRUE(std::isinf(*inf.blocks[0].gain));
    EXPECT_TRUE(inf.has_unsupported_metadata);
    auto bad = channel("<audioBlockFormat><gain>x</gain></audioBlockFormat>");
    EXPECT_FALSE(bad.blocks[0].gain);
    EXPECT_TRUE(bad.has_unsupported_metadata);

    // Presence alone is what marks the channel: a value of 0 or an empty element counts just as
    // much as a real setting. A position with no coordinate name, or one that isn't recognised
    // such as "XY", is marked too.
    for (const char* body : {"<width>10</width>", "<depth/>", "<height>1</height>", "<diffuse>0</diffuse>",
                             "<headLocked>0</headLocked>", "<screenRef>0</screenRef>", "<screenEdgeLock/>",
                             "<zoneExclusion/>", "<channelLock/>", "<objectDivergence/>",
                             R"(<position coordinate="X" screenEdgeLock="left">0</position>)",
                             R"(<position coordinate="X" screenEdgeLock="left"/>)", "<position>0</position>",
                             R"(<position coordinate="XY">0</position>)"}) {
        EXPECT_TRUE(channel(std::string("<audioBlockFormat>") + body + "</audioBlockFormat>").has_unsupported_metadata)
            << body;
    }
}

TEST(AdmXml, JumpLockDivergenceAndZones) {
    auto ch = channel(R"(<audioBlockFormat><jumpPosition interpolationLength="0.25">1</jumpPosition>)"
                      R"(<channelLock maxDistance="0.5">1</channelLock>)"
                      R"(<objectDivergence azimuthRange="30">1.7</objectDivergence>)"
                      R"(<zoneExclusion><zone minX="-0.5"/><zone minX="-1" maxX="1" minY="bad" maxY="0" minZ="0" maxZ="0">x</zone></zoneExclusion>)"
                      R"(</audioBlockFormat><audioBlockFormat><jumpPosition interpolationLength="no">0</jumpPosition>)"
                      R"(<objectDivergence>-2</objectDivergence></audioBlockFormat>)");
    ASSERT_EQ(ch.blocks.size(), 2u);
    const AdmBlock& b = ch.blocks[0];
    EXPECT_TRUE(b.jump_position);
    EXPECT_EQ(b.interpolation_length, 0.25);
    EXPECT_TRUE(b.channel_lock);
    EXPECT_EQ(b.max_distance, 0.5f);
    // Divergence is clamped to the range 0 to 1, so 1.7 becomes 1 here and the second block's -2
    // becomes 0.
    EXPECT_EQ(b.divergence, 1.0f);
    EXPECT_EQ(b.azimuth_range, 30.0f);
    ASSERT_EQ(b.zones.size(), 2u);
    // A bound that is missing or unreadable falls back to the full range, -1 for a minimum and 1
    // for a maximum. The first zone sets only minX; in the second, minY="bad" becomes -1. Unlike a
    // self-closing block, a self-closing zone is kept.
    EXPECT_EQ(b.zones[0], (AdmZone{-0.5f, 1, -1, 1, -1, 1}));
    EXPECT_EQ(b.zones[1], (AdmZone{-1, 1, -1, 0, 0, 0}));
    // A copied block has zones of its own.
    AdmBlock copy = b;
    EXPECT_EQ(copy, b);
    copy.zones.push_back(AdmZone{});
    EXPECT_EQ(b.zones.size(), 2u);
    EXPECT_NE(copy, b);
    EXPECT_TRUE(ch.blocks[1].zones.empty());
    EXPECT_TRUE(ch.has_unsupported_metadata);
    EXPECT_FALSE(ch.blocks[1].jump_position);
    // An unreadable length stays unset rather than becoming 0, so it can't be mistaken for a
    // requested length of zero.
    EXPECT_FALSE(ch.blocks[1].interpolation_length);
    EXPECT_EQ(ch.blocks[1].divergence, 0.0f);
}

TEST(AdmXml, TimeParser) {
    // A fraction followed by S is a count of samples over a rate: 1.24000S48000 is 1 + 24000/48000
    // = 1.5, and 96000/48000 = 2 shows that the count may exceed the rate. A zero rate, or a rate
    // with no fraction, is refused. Minutes may pass 59, so 00:90:00 is 5400 seconds, but the
    // total may not exceed 360000, which is 100 hours. A minus sign is refused even on a zero.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"00:00:05.00000", 5.0},
        {"01:00:00.00000", 3600.0},
        {" 00:00:01.24000S48000\n", 1.5},
        {"00:00:01S48000", std::nullopt},
        {"00:00", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"-1:00:00", std::nullopt},
        {"-0:00:01", std::nullopt},
        {"00:90:00", 5400.0},
        {"00:00:00.96000S48000", 2.0},
        {"100:00:00", 360000.0},
        {"100:00:01", std::nullopt},
        {"00:00:", std::nullopt},
        {"00:00:-1", std::nullopt},
        {"00:00:inf", std::nullopt},
        {"0.5:00:00", 1800.0},
        {"00:00:01.100S0", std::nullopt},
        {"00:00:01.-1S48000", std::nullopt},
        {"aa:00:00", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_adm_time(text), want) << text;
}

TEST(AdmXml, FormatChainPacksAndObjects) {
    auto d = read_ok(R"(<audioFormatExtended>
        <audioTrackFormat audioTrackFormatID="AT_1"><audioStreamFormatIDRef>AS_1</audioStreamFormatIDRef></audioTrackFormat>
        <audioStreamFormat audioStreamFormatID="AS_1"><audioChannelFormatIDRef>AC_1</audioChannelFormatIDRef></audioStreamFormat>
        <audioStreamFormat audioStreamFormatID="AS_2"><audioTrackFormatIDRef>AT_2</audioTrackFormatIDRef>
            <audioChannelFormatIDRef>AC_2</audioChannelFormatIDRef></audioStreamFormat>
        <audioTrackFormat audioTrackFormatID="AT_2"><audioStreamFormatIDRef>AS_2</audioStreamFormatIDRef></audioTrackFormat>
        <audioStreamFormat audioStreamFormatID="AS_3"><audioPackFormatIDRef>AP_3</audioPackFormatIDRef></audioStreamFormat>
        <audioPackFormat audioPackFormatID="AP_00031001" audioPackFormatName="Obj"/>
        <audioPackFormat audioPackFormatID="AP_2"></audioPackFormat>
        <audioPackFormat audioPackFormatName="nameless"></audioPackFormat>
        <audioPackFormat audioPackFormatID="AP_4"><audioChannelFormatIDRef>AC_4</audioChannelFormatIDRef>
            <audioPackFormatIDRef>AP_2</audioPackFormatIDRef><audioChannelFormatIDRef>AC_5</audioChannelFormatIDRef></audioPackFormat>
        <audioProgramme audioProgrammeID="APR_1" audioProgrammeName="Main"><audioContentIDRef>ACO_1</audioContentIDRef></audioProgramme>
        <audioObject audioObjectID="AO_1001" audioObjectName="Dialog">
            <audioPackFormatIDRef>AP_00031001</audioPackFormatIDRef><audioTrackUIDRef>ATU_00000001</audioTrackUIDRef></audioObject>
        <audioObject audioObjectID="AO_1002"><audioTrackUIDRef>ATU_00000002</audioTrackUIDRef><audioTrackUIDRef>atu_3</audioTrackUIDRef></audioObject>
        </audioFormatExtended>)");
    // References are followed through the stream after both elements are known: AT_1 names AS_1,
    // which names AC_1. Resolving at the track's closing tag would miss this, as AS_1 comes later
    // in the text. AS_3 has no channel reference, so its pack reference is used in its place.
    EXPECT_EQ(d.format_channel_refs["AT_1"], "AC_1");  // the track format closed first
    EXPECT_EQ(d.format_channel_refs["AS_2"], "AC_2");  // channel-format reference after a track-format one
    EXPECT_EQ(d.format_channel_refs["AT_2"], "AC_2");
    EXPECT_EQ(d.format_channel_refs["AS_3"], "AP_3");
    // A self-closing pack format is ignored, like every self-closing ADM element.
    EXPECT_EQ(d.pack_names, (std::unordered_map<std::string, std::string>{{"AP_2", "AP_2"}, {"AP_4", "AP_4"}}));
    // An object without a name is shown by its ID, as AO_1002 is. The lower-case atu_3 gets no
    // entry, so the prefix is matched by case.
    EXPECT_EQ(d.uid_object_names,
              (std::unordered_map<std::string, std::string>{{"ATU_00000001", "Dialog"}, {"ATU_00000002", "AO_1002"}}));
    // What the elements say of one another, as written, to tell a chain they contradict.
    using Lists = std::unordered_map<std::string, std::vector<std::string>>;
    EXPECT_EQ(d.track_streams, (std::unordered_map<std::string, std::string>{{"AT_1", "AS_1"}, {"AT_2", "AS_2"}}));
    // The lists differ in how they show absence. Every stream here has an entry, empty if it names
    // no track, while in pack_channels and pack_packs a pack with no references, such as AP_2, has
    // no entry at all. Look-ups in those two must allow for a missing key.
    EXPECT_EQ(d.stream_tracks, (Lists{{"AS_1", {}}, {"AS_2", {"AT_2"}}, {"AS_3", {}}}));
    EXPECT_EQ(d.pack_channels, (Lists{{"AP_4", {"AC_4", "AC_5"}}}));
    EXPECT_EQ(d.pack_packs, (Lists{{"AP_4", {"AP_2"}}}));
    ASSERT_EQ(d.objects.size(), 2u);
    EXPECT_EQ(d.objects[0].packs, std::vector<std::string>{"AP_00031001"});
    EXPECT_EQ(d.objects[1].packs, std::vector<std::string>{});
    ASSERT_EQ(d.programmes.size(), 1u);
    EXPECT_EQ(d.programmes[0].name, "Main");
}

TEST(AdmXml, OnlyMalformedMarkupAndBadTextAreErrors) {
    auto mismatched = read_adm_xml("<a><b></a>");
    ASSERT_FALSE(mismatched);
    // Offsets count bytes from 0 and point at the offending tag: <a> and <b> take bytes 0 to 5, so
    // </a> starts at 6.
    EXPECT_EQ(mismatched.error().full(), "ADM XML parse error: mismatched end tag: expected </b>, found </a> at byte 6");
    auto unterminated = read_adm_xml("<a><b");
    ASSERT_FALSE(unterminated);
    EXPECT_TRUE(unterminated.error().full().starts_with("ADM XML parse error: unclosed tag"));
    auto entity = read_adm_xml("<a>&foo;</a>");
    ASSERT_FALSE(entity);
    EXPECT_EQ(entity.error().full(), "ADM XML text decode error: undefined entity &foo;");
    // Open elements at the end, unknown elements and bad attributes are fine.
    EXPECT_TRUE(read_adm_xml("<a><unknown x=1><audioChannelFormat audioChannelFormatID=\"AC_1\">"));
}

TEST(AdmXml, HostileDocumentsEndInBoundedErrors) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<audioObject>";
    auto d = read_adm_xml(deep);
    ASSERT_FALSE(d);
    // Each "<audioObject>" is 13 bytes, so 1024 of them fill bytes 0 to 13311 and the one that
    // breaks the limit starts at 13312. The read stops there instead of working through all
    // 100000.
    EXPECT_EQ(d.error().full(), "ADM XML parse error: elements nested deeper than 1024 levels at byte 13312");

    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;\">]><lolz>&lol2;</lolz>";
    auto l = read_adm_xml(laughs);
    ASSERT_FALSE(l);
    // Entities declared in the DOCTYPE are not taken up, so &lol2; is simply undefined and nothing
    // is ever expanded. An input that relies on its own entity declarations therefore fails to
    // read.
    EXPECT_EQ(l.error().full(), "ADM XML text decode error: undefined entity &lol2;");

    // A huge attribute and many labels cost time linear in the input.
    std::string big = R"(<audioChannelFormat audioChannelFormatID="AC_1" audioChannelFormatName=")" +
                      std::string(4 << 20, 'n') + "\">";
    // The number makes every label distinct; repeated labels would be dropped and the count at the
    // end would not reach 50000.
    for (int i = 0; i < 50000; ++i) big += "<speakerLabel>L" + std::to_string(i) + "</speakerLabel>";
    big += "</audioChannelFormat>";
    auto b = read_adm_xml(big);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->channels["AC_1"].speaker_labels.size(), 50000u);
}

// The count over a text cut into pieces anywhere is the count over the whole text.
TEST(AdmChannelBlockCount, CountsOneChannelsBlocksOverAnyCut) {
    struct Case {
        std::string text;
        std::size_t blocks;
        bool ended_before_last;  // by the channel's own end or the next channel's start
    };
    // Blocks count only between a channel's start and its end, or the start of the next channel; a
    // stray end tag before any start is ignored. Names must match in full after any namespace
    // prefix, so audioChannelFormatIDRef and audioBlockFormatX don't count. Self-closing blocks do
    // count, though the reader makes no block from them, so the count can be higher than the
    // number of blocks read.
    const std::vector<Case> cases{
        {R"(<a><audioBlockFormat/><audioChannelFormat audioChannelFormatID="AC_1"><audioBlockFormat/>)"
         R"(<audioBlockFormat rtime="0"><position>1</position></audioBlockFormat>)"
         R"(<audioBlockFormat	rtime="1"/></audioChannelFormat><audioBlockFormat/></a>)",
         3, true},
        {"<adm:audioChannelFormat><adm:audioBlockFormat/><x:audioBlockFormat></x:audioBlockFormat></adm:audioChannelFormat>",
         2, true},
        {"<audioChannelFormatIDRef>AC_1</audioChannelFormatIDRef><audioChannelFormat><audioBlockFormatX/>"
         "<audioBlockFormat/><audioChannelFormat><audioBlockFormat/>",
         1, true},
        {"<audioChannelFormat><audioBlockFormat/><audioBlockFormat/>", 2, false},
        {"<audioBlockFormat/></audioChannelFormat><audioBlockFormat/>", 0, false},
        {"<audioChannelFormat><" + std::string(300, 'n') + ":audioBlockFormat/><audioBlockFormat", 1, false},
    };
    for (const Case& c : cases) {
        // The cut runs from 0 to the full size inclusive, which also tries an empty first piece
        // and an empty last one.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            AdmChannelBlockCount count;
            // add returns whether it still wants text. Once the channel has ended, the second
            // piece is not needed and is not passed on; otherwise the last-piece flag ends the
            // count, which is why ended() holds either way.
            const bool open = count.add(std::string_view(c.text).substr(0, cut), false);
            if (open) count.add(std::string_view(c.text).substr(cut), true);
            EXPECT_EQ(count.blocks(), c.blocks) << c.text << " cut at " << cut;
            EXPECT_TRUE(count.ended());
        }
        AdmChannelBlockCount bytes;
        // Each one-byte string is gone once the condition has been evaluated, so the counter has
        // to keep a partly seen tag itself. No piece is flagged as last, so ended() afterwards
        // shows whether the markup alone finished the count.
        for (std::size_t i = 0; i < c.text.size() && bytes.add(c.text.substr(i, 1), false); ++i) {
        }
        EXPECT_EQ(bytes.ended(), c.ended_before_last) << c.text;
        if (!bytes.ended()) bytes.add({}, true);
        EXPECT_EQ(bytes.blocks(), c.blocks) << c.text << " a byte at a time";
    }
}

// A channel past kCountBlocksAfter blocks is given room for all of them at once, and the
// document is the same whatever the count says.
TEST(AdmChannelBlockCount, RoomForALongChannelLeavesTheDocumentAsItIs) {
    std::string xml = "<a><audioChannelFormat audioChannelFormatID=\"AC_0\"><audioBlockFormat/></audioChannelFormat>"
                      "<!-- the channel --><audioChannelFormat audioChannelFormatID=\"AC_1\">";
    // The ID is part of the search text so that the match is AC_1 and not the short channel before
    // it. This is the offset the reader is expected to hand to the count.
    const std::uint64_t channel_at = xml.find("<audioChannelFormat audioChannelFormatID=\"AC_1\"");
    const std::size_t blocks = kCountBlocksAfter + 3000;
    for (std::size_t i = 0; i < blocks; ++i)
        xml += "<audioBlockFormat rtime=\"" + std::to_string(i) + "\"><gain>0.5</gain></audioBlockFormat>";
    xml += "</audioChannelFormat></a>";
    const auto whole = read_adm_xml(xml);
    ASSERT_TRUE(whole) << whole.error().full();

    // The offset given is local to each call, so every read starts from the beginning of xml. The
    // source appends at most want bytes and returns true along with the final piece, which is how
    // the reader learns that the text is over.
    const auto read_counted = [&](auto counted) {
        std::size_t given = 0;
        const auto source = [&](std::string& text, std::size_t want) -> Result<bool> {
            const std::size_t n = std::min(want, xml.size() - given);
            text.append(xml, given, n);
            given += n;
            return given == xml.size();
        };
        return read_adm_xml(source, [&](std::uint64_t from) { return counted(from); });
    };
    std::vector<std::uint64_t> asked;
    const auto right = read_counted([&](std::uint64_t from) -> std::optional<std::size_t> {
        asked.push_back(from);
        AdmChannelBlockCount count;
        count.add(std::string_view(xml).substr(from), true);
        return count.blocks();
    });
    ASSERT_TRUE(right) << right.error().full();
    // The count is asked for once in the whole read, with the offset of the long channel's start
    // tag. AC_0 stays below the threshold and causes no request.
    EXPECT_EQ(asked, std::vector<std::uint64_t>{channel_at});
    EXPECT_EQ(right->channels.at("AC_1").blocks.size(), blocks);
    // Equal capacity shows that the room was reserved exactly; ordinary vector growth would
    // normally overshoot.
    EXPECT_EQ(right->channels.at("AC_1").blocks.capacity(), blocks);
    EXPECT_TRUE(right->channels == whole->channels);

    // Covers no answer, zero, one too few and twice too many. The count may affect only how much
    // memory is set aside: too low and the vector still grows, too high and room is left over, but
    // the blocks must come out the same. The 999 only labels the missing answer in a failure
    // message.
    for (const std::optional<std::size_t> wrong : {std::optional<std::size_t>{}, std::optional<std::size_t>{0},
                                                   std::optional<std::size_t>{blocks - 1},
                                                   std::optional<std::size_t>{2 * blocks}}) {
        const auto got = read_counted([&](std::uint64_t) { return wrong; });
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_TRUE(got->channels == whole->channels) << wrong.value_or(999);
    }
}

// Opened in binary so that line endings reach the parser unchanged. A file that can't be opened
// gives an empty string, which the reader accepts as an empty document, so callers need to check
// the content and not just that the read succeeded.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(AdmXmlSamples, ThirdPartyDocuments) {
    // Has to stay ahead of the directory_iterator, which throws if the directory does not exist.
    SKIP_WITHOUT_SAMPLES("adm-xml");
    const auto dir = test::samples_dir() / "adm-xml";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        auto d = read_adm_xml(slurp(entry.path()));
        // The one sample expected to fail, because its tags don't match; any other file found in
        // the directory must read without error.
        if (name == "libadm_loudness_metadata.xml") {
            ASSERT_FALSE(d);
            EXPECT_TRUE(d.error().full().starts_with("ADM XML parse error: mismatched end tag")) << d.error().full();
        } else {
            EXPECT_TRUE(d) << name << ": " << d.error().full();
        }
    }
    auto pt = read_adm_xml(slurp(dir / "wavinfo_Test_ADM_ProTools.axml.xml"));
    ASSERT_TRUE(pt);
    // These two checks also catch a missing sample, which would pass the ASSERT above as an empty
    // document.
    EXPECT_FALSE(pt->channels.empty());
    EXPECT_FALSE(pt->uid_object_names.empty());

    // A gain in dB is not applied.
    auto db = read_adm_xml(slurp(dir / "libadm_audio_block_format_objects.xml"));
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->has_unhandled_gain);
}

}  // namespace
}  // namespace tavik
