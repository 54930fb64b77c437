/*
 * Pins the outward form of loudness records and the behaviour of the peak meters behind them. Ids,
 * notes, error texts and the JSON key order are compared as exact text, so readers of the output
 * can rely on them. On the meter side, a group splits the channels over members of at most 64,
 * feeding hands interleaved samples to all of them, and a reading looks up the member that holds
 * the channel. Peaks are linear until linear_to_db turns them into decibels, where silence becomes
 * minus infinity; in JSON that value is written as null.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "measure/loudness.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The position in this list is the numeric value of the enumerator, and name, lookup and JSON must
// agree on it. A new basis needs its id at the same place here, because the loop runs up to
// kLoudnessBasisCount.
TEST(LoudnessBasis, IdsInTheirFixedOrder) {
    const char* ids[] = {"render-7.1.4",          "render-5.1-bed",          "render-5.1-bed-96k",
                         "render-5.1-bed-fold",   "render-5.1-bed-fold-96k", "render-5.1-bed-prologic",
                         "render-5.1-bed-prologic-96k", "render-5.1-static", "render-5.1-static-96k",
                         "render-5.1-motion",     "render-5.1-motion-96k",   "dolby-renderer-report",
                         "source-bed",            "unavailable"};
    for (std::size_t i = 0; i < kLoudnessBasisCount; ++i) {
        const auto b = static_cast<LoudnessBasis>(i);
        EXPECT_EQ(loudness_basis_name(b), ids[i]);
        EXPECT_EQ(loudness_basis_from_id(ids[i]), b);
        EXPECT_EQ(json::to_json(b, serialize_loudness_basis), std::string("\"") + ids[i] + "\"");
        // Values 1 to 10 run from render-5.1-bed to render-5.1-motion-96k, so this check expects
        // the 5.1 bases to stay next to each other.
        EXPECT_EQ(is_five_one_basis(b), i >= 1 && i <= 10) << ids[i];
        EXPECT_FALSE(loudness_basis_note(b).empty());
    }
    // This is the start of several valid ids; only a complete id may match.
    EXPECT_EQ(loudness_basis_from_id("render-5.1"), std::nullopt);
}

TEST(LoudnessBasis, NotesAreTheFixedTexts) {
    EXPECT_EQ(loudness_basis_note(LoudnessBasis::SourceBed),
              "Measured on source PCM using the bed channel map (BS.1770-4); no Dolby Atmos loudness render.");
    EXPECT_EQ(loudness_basis_note(LoudnessBasis::Unavailable),
              "Measurement basis unavailable; source PCM numbers are diagnostic only.");
    // The expected opening is 52 characters long, and the text after it is not compared here.
    EXPECT_EQ(loudness_basis_note(LoudnessBasis::Render714).substr(0, 52),
              "Measured on TAVIK's internal 7.1.4 render (BS.1770-4");
    // The two Pro Logic IIx bases share one note; every other note is its own.
    EXPECT_EQ(loudness_basis_note(LoudnessBasis::Render51BedProLogic),
              loudness_basis_note(LoudnessBasis::Render51BedProLogic96));
    EXPECT_NE(loudness_basis_note(LoudnessBasis::Render51Bed), loudness_basis_note(LoudnessBasis::Render51Bed96));
    EXPECT_TRUE(loudness_basis_note(LoudnessBasis::Render51Motion96).ends_with("Not a certified Dolby-equivalent measurement."));
}

// Mixes the cases the serialiser has to tell apart: plain numbers, an absent value, an empty list,
// and a list holding numbers JSON cannot express.
LoudnessResult sample_result() {
    LoudnessResult r;
    r.integrated_lufs = -23.5;
    r.loudness_range_lu = 4.0;
    r.true_peak_dbtp = -1.25;
    r.sample_peak_dbfs = std::nullopt;
    // Neither minus infinity nor NaN has a JSON form. Both must come out as null and keep their
    // place, so that the index still names the channel.
    r.true_peak_per_channel_dbtp = {-1.25, -kInf, std::nan("")};
    r.excluded_channels = {3, 6};
    r.basis = LoudnessBasis::SourceBed;
    r.rendered_true_peak_per_channel_dbtp = {};
    return r;
}

// An absent peak is kept as null, while basis_error and renderer_reference vanish entirely when
// unset. A whole number such as 4.0 keeps its decimal part.
TEST(LoudnessResultJson, EightKeysWithoutTheOmittedOnes) {
    const std::string text = json::to_json(sample_result(), serialize_loudness_result);
    EXPECT_EQ(text,
              "{\"integrated_lufs\":-23.5,\"loudness_range_lu\":4.0,\"true_peak_dbtp\":-1.25,"
              "\"sample_peak_dbfs\":null,\"true_peak_per_channel_dbtp\":[-1.25,null,null],"
              "\"excluded_channels\":[3,6],\"basis\":\"source-bed\",\"rendered_true_peak_per_channel_dbtp\":[]}");
    EXPECT_EQ(nlohmann::json::parse(text).size(), 8u);
}

// The two optional keys bring the count from eight to ten. The error follows the basis, and the
// reference closes the record.
TEST(LoudnessResultJson, BasisErrorAndRendererReferenceAtTheirPlaces) {
    LoudnessResult inner = sample_result();
    LoudnessResult r = sample_result();
    r.basis = LoudnessBasis::Unavailable;
    // The quotes inside the message check that strings are escaped.
    r.basis_error = "bad \"axml\"";
    RendererReference ref;
    ref.report_path = "/r.txt";
    ref.renderer_version = "5.5";
    ref.internal_measurement = inner;
    r.renderer_reference = ref;
    const std::string text = json::to_json(r, serialize_loudness_result);
    ASSERT_EQ(nlohmann::json::parse(text).size(), 10u);
    // nlohmann sorts keys; check the order in the text itself.
    EXPECT_LT(text.find("\"basis\":"), text.find("\"basis_error\":\"bad \\\"axml\\\"\""));
    EXPECT_LT(text.find("\"basis_error\""), text.find("\"rendered_true_peak_per_channel_dbtp\""));
    // Text fields of the reference that were never set are still written, as empty strings, and
    // the nested measurement has the same form as a record on its own.
    EXPECT_TRUE(text.ends_with(
        "\"renderer_reference\":{\"report_path\":\"/r.txt\",\"renderer_version\":\"5.5\","
        "\"measurement_process_version\":\"\",\"analyzed_at_local\":\"\",\"master_sha256\":\"\","
        "\"report_sha256\":\"\",\"in_timecode\":\"\",\"out_timecode\":\"\",\"internal_measurement\":" +
        json::to_json(inner, serialize_loudness_result) + "}}"));
    // The record copies deeply.
    LoudnessResult copy = r;
    // A shared inner record would let this write reach r as well.
    copy.renderer_reference->internal_measurement->integrated_lufs = -10.0;
    EXPECT_EQ(r.renderer_reference->internal_measurement->integrated_lufs, -23.5);
    EXPECT_NE(copy, r);
}

// For 130 channels the members hold 64, 64 and 2 and start at channels 0, 64 and 128. Members
// follow each other without gaps, so first_channel is the sum of the sizes before it.
TEST(PeakMeterGroup, SpreadsChannelsOverMetersOfSixtyFour) {
    for (auto [channels, sizes] : {std::pair<unsigned, std::vector<unsigned>>{1, {1}},
                                   {64, {64}},
                                   {65, {64, 1}},
                                   {128, {64, 64}},
                                   {130, {64, 64, 2}}}) {
        auto g = new_peak_meter_group(channels, 48000);
        ASSERT_TRUE(g.has_value());
        ASSERT_EQ(g->members.size(), sizes.size()) << channels;
        unsigned first = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(g->members[i].first_channel, first);
            EXPECT_EQ(g->members[i].channels, sizes[i]);
            EXPECT_EQ(g->members[i].meter.rate(), 48000u);
            first += sizes[i];
        }
    }
    // Both refusals come from creating the meters: no channels at all, and a rate of 1 Hz.
    EXPECT_EQ(new_peak_meter_group(0, 48000).error().message, "InvalidChannelIndex");
    EXPECT_EQ(new_peak_meter_group(70, 1).error().message, "InvalidMode");
}

TEST(PeakMeterGroup, EveryChannelReadsItsOwnPeak) {
    // One partly filled member, one channel spilling into a second member, and two full members.
    for (unsigned channels : {3u, 65u, 128u}) {
        auto g = new_peak_meter_group(channels, 96000);
        ASSERT_TRUE(g.has_value());
        // Channel c holds a constant (c + 1) / 256 for 2 frames, then a partial frame of 1.0.
        std::vector<float> x;
        for (int f = 0; f < 2; ++f)
            for (unsigned c = 0; c < channels; ++c) x.push_back(static_cast<float>(c + 1) / 256.0f);
        // This lone sample would belong to channel 0 of an unfinished frame and must be ignored.
        // If it were counted, channel 0 would read 1.0 instead of 1/256.
        x.push_back(1.0f);
        ASSERT_TRUE(feed_meter_group(*g, x).has_value());
        // The interpolation filter answers with a delay, so after only two frames part of the peak
        // is still inside it. Flushing brings it out before the reading.
        for (auto& m : g->members) ASSERT_TRUE(flush_true_peak_tail(m.meter, m.channels).has_value());
        for (unsigned c = 0; c < channels; ++c) {
            // Multiples of 1/256 are exact in float, which allows an exact comparison.
            EXPECT_EQ(*channel_sample_peak(*g, c), (c + 1) / 256.0) << channels << " " << c;
            // The true peak of a two-sample step rings above it, never below.
            EXPECT_GE(*channel_peak(*g, c), (c + 1) / 256.0);
        }
        // A channel past the end falls to the last member and lies outside its range.
        EXPECT_EQ(channel_peak(*g, channels).error().message, "InvalidChannelIndex");
    }
}

TEST(PeakMeterGroup, ReadingsDoNotDependOnHowTheStreamIsCut) {
    // The measurement feeds source peaks a whole block at a time beside the render,
    // where the rules speak of 1,024-frame spans: the readings must be identical.
    const unsigned channels = 66;
    // 66 channels make two members, so the cuts are tried on both.
    std::vector<float> x(channels * 20000);
    std::uint32_t seed = 7;
    for (auto& v : x) {
        // A fixed integer recurrence gives the same noise on each run, scaled to stay within 0.7
        // of full scale.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f * 0.7f;
    }
    auto whole = new_peak_meter_group(channels, 48000);
    auto cut = new_peak_meter_group(channels, 48000);
    ASSERT_TRUE(whole && cut);
    ASSERT_TRUE(feed_meter_group(*whole, x).has_value());
    for (std::size_t f = 0; f < 20000; f += 1024) {
        // 20000 frames are 19 spans of 1024 and a rest of 544. Every cut falls between whole
        // frames.
        const std::size_t n = std::min<std::size_t>(1024, 20000 - f);
        ASSERT_TRUE(feed_meter_group(*cut, std::span<const float>(x).subspan(f * channels, n * channels)).has_value());
    }
    for (unsigned c = 0; c < channels; ++c) EXPECT_EQ(*channel_peak(*whole, c), *channel_peak(*cut, c)) << c;
}

// The linear reading of silence is 0, not an error, and only the conversion turns it into minus
// infinity.
TEST(PeakMeterGroup, SilentChannelIsMinusInfinity) {
    auto g = new_peak_meter_group(2, 48000);
    ASSERT_TRUE(g.has_value());
    const std::vector<float> x(2 * 4800, 0.0f);
    ASSERT_TRUE(feed_meter_group(*g, x).has_value());
    EXPECT_EQ(*channel_peak(*g, 0), 0.0);
    EXPECT_EQ(linear_to_db(*channel_peak(*g, 0)), -kInf);
    EXPECT_EQ(linear_to_db(1.0), 0.0);
    EXPECT_NEAR(linear_to_db(0.5), -6.0206, 1e-4);
}

// A meter error names the library, the step and the cause, in that order. The constant kFeedStep
// reads as add_frames in the text.
TEST(MeterError, NamesMeterStepAndCause) {
    EXPECT_EQ(meter_error("rendered init", "NoMem").full(), "ebur128 rendered init: NoMem");
    EXPECT_EQ(meter_error(kFeedStep, "nonfinite rendered PCM").full(), "ebur128 add_frames: nonfinite rendered PCM");
    // The reason is part of the message itself, not a cause a caller may leave behind.
    EXPECT_EQ(meter_error(kFeedStep, "nonfinite rendered PCM").message, "ebur128 add_frames: nonfinite rendered PCM");
}

}  // namespace
}  // namespace tavik
