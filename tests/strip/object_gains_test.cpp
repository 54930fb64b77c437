/*
 * Checks what the scan of an ADM axml text collects about gains and special metadata, and how an
 * object's gain combines with that of the objects referring to it. The first tests wrap small XML
 * pieces through channel, block and scan_of and look into the resulting tables, whose IDs are
 * upper-cased. The failure test calls read_object_gains directly and compares whole messages. The
 * last two tests leave XML aside and call effective_object_gain with hand-made maps, a memo of
 * finished results and a path vector used while walking.
 */
#include "strip/object_gains.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

// The default ID is lower case on purpose: the tests look it up as AC_1, which shows that IDs are
// normalised.
std::string channel(std::string_view blocks, std::string_view id = "ac_1") {
    return fmt::format("<audioChannelFormat audioChannelFormatID=\"{}\">{}</audioChannelFormat>", id, blocks);
}

std::string block(std::string_view children) { return fmt::format("<audioBlockFormat>{}</audioBlockFormat>", children); }

// A failed scan is reported here and replaced by an empty one, so a later at() throws instead of
// reading an absent result.
ObjectGainScan scan_of(const std::string& body) {
    auto scan = read_object_gains("<adm:root>" + body + "</adm:root>");
    EXPECT_TRUE(scan) << scan.error().full();
    return scan ? *scan : ObjectGainScan{};
}

TEST(ObjectGains, ChannelFormatGainIsTheLargestBlockGain) {
    EXPECT_EQ(scan_of(channel(block("<gain>0.5</gain>") + block("<gain>0.25</gain>"))).format_gains.at("AC_1"), 0.5);
    // A block without a direct gain counts 1.0.
    EXPECT_EQ(scan_of(channel(block("<gain>0.5</gain>") + block("<width>1</width>"))).format_gains.at("AC_1"), 1.0);
    // -6 dB is 10^(-6/20) = 10^-0.3, about 0.501. The element prefix and the spaces and case of
    // the unit must not matter. The tolerance allows for rounding in the power.
    EXPECT_NEAR(scan_of(channel(block("<adm:gain gainUnit=\" DB \">-6</adm:gain>"))).format_gains.at("AC_1"),
                std::pow(10.0, -0.3), 1e-15);
    EXPECT_EQ(scan_of(channel(block("<gain gainUnit=\"LINEAR\">2</gain>"))).format_gains.at("AC_1"), 2.0);
    // Minus infinity is accepted in decibels as silence, a linear gain of 0.
    EXPECT_EQ(scan_of(channel(block("<gain gainUnit=\"dB\">-inf</gain>"))).format_gains.at("AC_1"), 0.0);
    // Negative zero passes, unlike the -0.5 refused further down. The comparison treats both zeros
    // as equal, so it does not fix the sign.
    EXPECT_EQ(scan_of(channel(block("<gain>-0</gain>"))).format_gains.at("AC_1"), 0.0);
    // Two channel formats with one ID combine by maximum.
    EXPECT_EQ(scan_of(channel(block("<gain>0.5</gain>")) + channel(block("<gain>0.7</gain>"), " AC_1 "))
                  .format_gains.at("AC_1"),
              0.7);
    // A gain outside every block and object is ignored, whatever its text.
    EXPECT_TRUE(scan_of("<gain>junk</gain>").format_gains.empty());
}

TEST(ObjectGains, ObjectGainIsItsLargestGainRaisedToOneWithoutADirectGain) {
    // AO_3 has no direct gain, which counts as 1.0, but its interaction range reaches 2.0 and the
    // larger one wins. AO_4 and ao_4 are the same ID after normalising.
    const auto scan = scan_of(
        "<audioObject audioObjectID=\"AO_1\"><gain>0.5</gain></audioObject>"
        "<audioObject audioObjectID=\"AO_2\"></audioObject>"
        "<audioObject audioObjectID=\"AO_3\"><gainInteractionRange bound=\"max\">2.0</gainInteractionRange>"
        "</audioObject>"
        "<audioObject audioObjectID=\"AO_4\"><gain>3</gain></audioObject>"
        "<audioObject audioObjectID=\"ao_4\"><gain>0.1</gain></audioObject>"
        "<audioObject><gain>9</gain></audioObject>");
    EXPECT_EQ(scan.object_gains.at("AO_1"), 0.5);
    EXPECT_EQ(scan.object_gains.at("AO_2"), 1.0);
    EXPECT_EQ(scan.object_gains.at("AO_3"), 2.0);
    EXPECT_TRUE(scan.complex_objects.contains("AO_3"));
    EXPECT_EQ(scan.object_gains.at("AO_4"), 0.1);  // the later object replaces the earlier
    // Six elements leave four entries: the two spellings of AO_4 share one, and the object without
    // an ID gets none.
    EXPECT_EQ(scan.object_gains.size(), 4u);
    EXPECT_FALSE(scan.complex_objects.contains("AO_1"));
}

TEST(ObjectGains, MarksMetadataBeyondAPlainGain) {
    // Attributes that spell out "no", such as " False " or "0", leave an object plain, and so does
    // a mute of 0. A reference marks the object that holds it, not the one it names.
    const auto scan = scan_of(
        "<audioObject audioObjectID=\"AO_plain\" interact=\" False \" dialogue=\"0\"><mute>0</mute></audioObject>"
        "<audioObject audioObjectID=\"AO_zero\" interact=\"0\"/>"
        "<audioObject audioObjectID=\"AO_interact\" interact=\"1\"></audioObject>"
        "<audioObject audioObjectID=\"AO_label\" typeLabel=\"0003\"></audioObject>"
        "<audioObject audioObjectID=\"AO_parent\"><audioObjectIDRef>AO_plain</audioObjectIDRef></audioObject>"
        "<audioObject audioObjectID=\"AO_alt\"><alternativeValueSet/></audioObject>"
        "<audioObject audioObjectID=\"AO_ia\"><audioObjectInteraction onOffInteract=\"1\"/></audioObject>" +
        channel(block("<diffuse>0</diffuse>"), "AC_zero") + channel(block("<diffuse> 0.3 </diffuse>"), "AC_d1") +
        channel(block("<diffuse>1</diffuse>"), "AC_d2") + channel(block("<diffuse>1.5</diffuse>"), "AC_big") +
        channel(block("<diffuse>-0.2</diffuse>"), "AC_neg") + channel(block("<diffuse>x</diffuse>"), "AC_text") +
        channel(block("<objectDivergence>0.5</objectDivergence>"), "AC_div") +
        channel(block("<position coordinate=\"X\">1</position><jumpPosition>1</jumpPosition>"), "AC_plain"));
    // Whole sets are compared, so this also proves that AO_PLAIN and AO_ZERO are absent.
    EXPECT_EQ(scan.complex_objects, (std::unordered_set<std::string>{"AO_INTERACT", "AO_LABEL", "AO_PARENT",
                                                                     "AO_ALT", "AO_IA"}));
    EXPECT_EQ(scan.alternative_objects, (std::unordered_set<std::string>{"AO_ALT"}));
    // Only a diffuse value above 0 and up to 1 lands here: 0.3 and 1 do, while 0 marks nothing.
    EXPECT_EQ(scan.diffuse_formats, (std::unordered_set<std::string>{"AC_D1", "AC_D2"}));
    // Diffuse values outside 0 to 1 and unreadable ones count as complex instead of failing the
    // scan, unlike a bad gain.
    EXPECT_EQ(scan.complex_formats, (std::unordered_set<std::string>{"AC_BIG", "AC_NEG", "AC_TEXT", "AC_DIV"}));
}

TEST(ObjectGains, FailsOnGainsItCannotTrust) {
    // Messages quote the trimmed text, so " 1,5 " appears as 1,5. An element with empty text and a
    // self-closing one have different messages. 1e400 is a well-formed number but too large for a
    // double. A bad gain fails the scan even in an object without an ID.
    const std::vector<std::pair<std::string, std::string>> cases{
        {channel(block("<gain></gain>")), "unreadable ADM gain "},
        {channel(block("<gain> 1,5 </gain>")), "unreadable ADM gain 1,5"},
        {channel(block("<gain/>")), "empty ADM gain element"},
        {"<audioObject audioObjectID=\"A\"><gainInteractionRange/></audioObject>",
         "empty ADM gainInteractionRange element"},
        {channel(block("<gain>1e400</gain>")), "unusable ADM gain 1e400"},
        {channel(block("<gain>nan</gain>")), "unusable ADM gain nan"},
        {channel(block("<gain>-0.5</gain>")), "unusable ADM gain -0.5"},
        {channel(block("<gain gainUnit=\" dBFS \">1</gain>")), "unknown ADM gainUnit dBFS"},
        {"<audioObject><gain>x</gain></audioObject>", "unreadable ADM gain x"},
        {"<a><![CDATA[\xff]]></a>", "non UTF-8 CDATA in axml"},
        {"<a>&nope;</a>", "undefined entity &nope;"},
        {"<audioObject audioObjectID=\"A\" start=\"0\" start=\"1\"></audioObject>", "repeated attribute start"},
        {"<a></b>", "axml parse error: mismatched end tag: expected </a>, found </b>"},
    };
    for (const auto& [body, error] : cases) {
        auto scan = read_object_gains("<r>" + body + "</r>");
        ASSERT_FALSE(scan) << body;
        EXPECT_EQ(scan.error().full(), error) << body;
    }
    // A leading byte-order mark is skipped; an axml without ADM elements gives empty tables.
    auto empty = read_object_gains("\xEF\xBB\xBF<r/>");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->object_gains.empty() && empty->format_gains.empty() && empty->complex_objects.empty());
}

TEST(EffectiveObjectGain, MultipliesAlongTheReferrerChain) {
    const std::unordered_map<std::string, double> own{{"A", 2.0}, {"B", 0.5}, {"C", 0.5}, {"L", 0.5}};
    const ObjectReferrers referrers{{"B", {"A"}}, {"C", {"L"}}};
    GainMemo memo;
    std::vector<std::string> path;
    // B has 0.5 and its referrer A has 2.0, so the result is 1.0.
    EXPECT_EQ(effective_object_gain("B", referrers, own, memo, path).value(), 1.0);
    // C stays at its own 0.5 although its referrer L also has 0.5. A plain product would give
    // 0.25, so a referrer below 1.0 must not lower the result.
    EXPECT_EQ(effective_object_gain("C", referrers, own, memo, path).value(), 0.5);
    // X is in neither map and counts as 1.0.
    EXPECT_EQ(effective_object_gain("X", referrers, own, memo, path).value(), 1.0);
    // The same vector goes into the next call, so a successful walk must leave nothing in it.
    EXPECT_TRUE(path.empty());
    // A was never asked for; its result was stored while B was worked out.
    EXPECT_EQ(memo.at("A"), 2.0);

    const ObjectReferrers self{{"S", {"S"}}};
    GainMemo m2;
    auto cycle = effective_object_gain("S", self, own, m2, path);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().full(), "audioObject reference cycle through S");
}

TEST(EffectiveObjectGain, WalksADeepChainWithoutTheCallStack) {
    // O0 refers to O1, which refers to O2, ...: each object's referrer is the one before it.
    constexpr int kDepth = 100'000;
    ObjectReferrers referrers;
    std::unordered_map<std::string, double> own;
    // The loop starts at 1 because O0 has no referrer and ends the walk.
    for (int i = 1; i < kDepth; ++i) referrers[fmt::format("O{}", i)] = {fmt::format("O{}", i - 1)};
    own["O0"] = 4.0;
    GainMemo memo;
    std::vector<std::string> path;
    // Asking for the last object forces a walk over all 100,000. Only O0 has a gain of its own and
    // the others count 1.0, so 4.0 arrives unchanged.
    EXPECT_EQ(effective_object_gain(fmt::format("O{}", kDepth - 1), referrers, own, memo, path).value(), 4.0);
    EXPECT_EQ(memo.size(), static_cast<std::size_t>(kDepth));
    // Closing the chain into a ring names the first object met twice.
    referrers["O0"] = {fmt::format("O{}", kDepth - 1)};
    // The old memo already holds a result for every object, which could hide the ring.
    GainMemo fresh;
    // From O5 the walk goes down to O0, jumps to O99999 and comes back to O5.
    auto cycle = effective_object_gain("O5", referrers, own, fresh, path);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().full(), "audioObject reference cycle through O5");
}

}  // namespace
}  // namespace tavik::strip
