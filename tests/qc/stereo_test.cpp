/*
 * Tests the stereo mode from the platform table up to measured files. The table supplies each
 * platform's reference loudness and its rule for raising quiet masters; platform_preview_row
 * combines those with a measured loudness and true peak, and measure_stereo_file does the same for
 * a WAV file it has read. The tests follow that path: table values, row arithmetic with
 * hand-picked numbers, exact JSON, then generated files in temporary directories. The last one
 * compares the measurement with ffmpeg and is skipped where ffmpeg cannot be run.
 */
#include "qc/stereo.hpp"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "readers/wav.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::TempDir;
using PS = PreviewStatus;
using std::nullopt;

// Looks up a platform for the tests below. The id must be in the table, because the found pointer
// is dereferenced straight away. The check is an EXPECT since gtest's ASSERT macros return without
// a value, which a function returning a reference cannot do.
const LoudnessPlatform& platform(std::string_view id) {
    const auto* p = find_loudness_platform(id);
    EXPECT_NE(p, nullptr) << id;
    return *p;
}

// ---- Platform table ----------------------------------------------------------------------

TEST(LoudnessPlatforms, EightInTheFixedOrderWithTheirRules) {
    struct Want {
        std::string_view id;
        std::string_view name;
        // Also selects the expected kind: a value means a delivery target with that tolerance, and
        // empty means plain normalization.
        std::optional<double> tolerance_lu;  // delivery target
        std::optional<double> reference;
        PositiveGainRule rule;
    };
    const Want want[] = {
        {"spotify-normal", "Spotify (Normal, default)", nullopt, -14.0, PositiveGainRule::TruePeakCeiling},
        {"spotify-loud", "Spotify (Loud)", nullopt, -11.0, PositiveGainRule::Limiter},
        {"spotify-quiet", "Spotify (Quiet)", nullopt, -19.0, PositiveGainRule::Unpublished},
        {"apple-podcasts", "Apple Podcasts", 1.0, -16.0, PositiveGainRule::Unpublished},
        {"apple-music", "Apple Music", nullopt, nullopt, PositiveGainRule::Unpublished},
        {"youtube", "YouTube", nullopt, nullopt, PositiveGainRule::Unpublished},
        {"amazon-music", "Amazon Music", nullopt, nullopt, PositiveGainRule::Unpublished},
        {"deezer", "Deezer", nullopt, nullopt, PositiveGainRule::Unpublished},
    };
    const auto platforms = loudness_platforms();
    // Must stop the test on a mismatch, because the loop runs to the table's size and uses the
    // same index into want.
    ASSERT_EQ(platforms.size(), std::size(want));
    for (std::size_t i = 0; i < platforms.size(); ++i) {
        const auto& p = platforms[i];
        SCOPED_TRACE(p.id);
        EXPECT_EQ(p.id, want[i].id);
        EXPECT_EQ(p.name, want[i].name);
        // Both branches are wrapped in PlatformKind because the two alternatives are unrelated
        // types and the conditional needs one common type. A tolerance of 1.0 yields
        // DeliveryTargetKind{1.0}.
        const PlatformKind kind = want[i].tolerance_lu ? PlatformKind(DeliveryTargetKind{*want[i].tolerance_lu})
                                                       : PlatformKind(NormalizationKind{});
        EXPECT_EQ(p.kind, kind);
        EXPECT_EQ(p.reference_lufs, want[i].reference);
        EXPECT_EQ(positive_gain_rule(p.positive_gain), want[i].rule);
        EXPECT_EQ(p.verified_on, "2026-11-05");
        EXPECT_TRUE(p.source_url.starts_with("https://")) << p.source_url;
        // Compares addresses, so the lookup must hand back the table's own entry.
        EXPECT_EQ(find_loudness_platform(p.id), &p);
    }
    // The enum compared in the loop says which rule applies but not its level, so the levels are
    // read here. std::get throws if the variant holds another alternative.
    EXPECT_EQ(std::get<TruePeakCeilingGain>(platforms[0].positive_gain).ceiling_dbtp, -1.0);
    EXPECT_EQ(std::get<LimiterGain>(platforms[1].positive_gain).level_db, -1.0);
    // The three Spotify modes share one page.
    EXPECT_EQ(platforms[0].source_url, platforms[1].source_url);
    EXPECT_EQ(platforms[0].source_url, platforms[2].source_url);
    EXPECT_NE(platforms[0].source_url, platforms[3].source_url);

    // Lookup is exact: other capitals, a prefix shared by several ids and an empty id find
    // nothing.
    EXPECT_EQ(find_loudness_platform("Spotify-Normal"), nullptr);
    EXPECT_EQ(find_loudness_platform("spotify"), nullptr);
    EXPECT_EQ(find_loudness_platform(""), nullptr);
}

// ---- Preview rows ------------------------------------------------------------------------

struct Expect {
    // The cases fill this struct by position, so the member order is part of every table row
    // below. An empty optional means the row's field must be empty too, not that it goes
    // unchecked.
    std::optional<double> gain;
    bool limited;
    std::optional<double> tp_after;
    std::optional<double> advice;
    std::optional<bool> over;
    std::optional<bool> within;
    PreviewStatus status;
};

// Compares the computed part of a row. The ASSERTs leave this function alone and the caller
// carries on, so callers set a SCOPED_TRACE to name the case that failed.
void expect_row(const PlatformPreviewRow& row, const Expect& e) {
    // Presence is compared first, so the dereferences below happen just when both sides hold a
    // value.
    ASSERT_EQ(row.gain_db.has_value(), e.gain.has_value());
    if (e.gain) {
        // The gain is a difference of decimal fractions that binary doubles cannot hold exactly,
        // such as -14.0 minus -13.99, so an exact comparison with -0.01 could fail.
        EXPECT_NEAR(*row.gain_db, *e.gain, 1e-9);
    }
    EXPECT_EQ(row.gain_limited_by_true_peak, e.limited);
    ASSERT_EQ(row.true_peak_after_dbtp.has_value(), e.tp_after.has_value());
    if (e.tp_after) {
        EXPECT_NEAR(*row.true_peak_after_dbtp, *e.tp_after, 1e-9);
    }
    EXPECT_EQ(row.tp_advice_dbtp, e.advice);
    EXPECT_EQ(row.master_tp_over_advice, e.over);
    EXPECT_EQ(row.within_tolerance, e.within);
    EXPECT_EQ(row.status, e.status);
}

// The gain is the reference minus the integrated loudness, and the predicted peak is the true peak
// plus that gain. For a -9 LUFS master on spotify-normal that is -14 - (-9) = -5 dB, and a peak of
// -0.5 becomes -5.5 dBTP.
TEST(PlatformPreview, PredictsEachPlatformsRule) {
    struct Case {
        const char* what;
        std::string_view id;
        double integrated;
        double true_peak;
        // On the Spotify rows the advised peak is -1 dBTP, or -2 once the master is louder than
        // -14 LUFS; the podcast rows stay at -1. The master counts as over when its peak is
        // strictly higher than the advice: -1.5 is over -2, but -1.0 is not over -1.
        Expect want;
    };
    // With a ceiling the gain is cut to the room left under it. At -20 LUFS spotify-normal wants
    // +6 dB, but a peak of -3 under a ceiling of -1 leaves 2, so the gain is 2 and the row is
    // marked limited. The room never turns into a cut: a peak of -0.5 gives a gain of 0, not -0.5.
    // A limiter platform takes its full gain but predicts no peak for a positive one, even one as
    // small as 0.04 dB.
    const Case cases[] = {
        // Loud master: every platform turns it down, whatever its positive-gain rule.
        {"loud, ceiling", "spotify-normal", -9.0, -0.5, {-5.0, false, -5.5, -2.0, true, nullopt, PS::TurnedDown}},
        {"loud, limiter", "spotify-loud", -9.0, -0.5, {-2.0, false, -2.5, -2.0, true, nullopt, PS::TurnedDown}},
        {"loud, delivery target", "apple-podcasts", -9.0, -0.5, {-7.0, false, -7.5, -1.0, true, false, PS::TurnedDown}},
        // Quiet master: turned up, held back by the ceiling, by nothing, or by a limiter.
        {"quiet, ceiling", "spotify-normal", -20.0, -3.0, {2.0, true, -1.0, -1.0, false, nullopt, PS::TurnedUp}},
        {"quiet, limiter", "spotify-loud", -20.0, -3.0, {9.0, false, nullopt, -1.0, false, nullopt, PS::TurnedUp}},
        {"quiet, unpublished", "spotify-quiet", -20.0, -3.0, {1.0, false, -2.0, -1.0, false, nullopt, PS::TurnedUp}},
        {"quiet, delivery target", "apple-podcasts", -20.0, -3.0, {4.0, false, 1.0, -1.0, false, false, PS::TurnedUp}},
        {"no reference", "apple-music", -20.0, -3.0, {nullopt, false, nullopt, nullopt, nullopt, nullopt, PS::NotPublished}},
        {"no reference, loud", "deezer", -9.0, -0.5, {nullopt, false, nullopt, nullopt, nullopt, nullopt, PS::NotPublished}},
        // A gain under 0.05 dB leaves the master unchanged but is still reported.
        {"tiny gain", "spotify-normal", -14.03, -3.0, {0.03, false, -2.97, -1.0, false, nullopt, PS::Unchanged}},
        {"tiny cut", "spotify-normal", -13.96, -3.0, {-0.04, false, -3.04, -2.0, false, nullopt, PS::Unchanged}},
        {"tiny limiter gain", "spotify-loud", -11.04, -3.0, {0.04, false, nullopt, -2.0, false, nullopt, PS::Unchanged}},
        {"gain of exactly 0.05", "spotify-quiet", -19.05, -3.0, {0.05, false, -2.95, -1.0, false, nullopt, PS::TurnedUp}},
        // Advice switches only above the threshold.
        {"at the threshold", "spotify-normal", -14.0, -1.5, {0.0, false, -1.5, -1.0, false, nullopt, PS::Unchanged}},
        {"just above the threshold", "spotify-normal", -13.99, -1.5, {-0.01, false, -1.51, -2.0, true, nullopt, PS::Unchanged}},
        // Already above the ceiling: no gain at all, and that counts as held back.
        {"peak above the ceiling", "spotify-normal", -16.0, -0.5, {0.0, true, -0.5, -1.0, true, nullopt, PS::Unchanged}},
        {"peak at the ceiling", "spotify-normal", -16.0, -1.0, {0.0, true, -1.0, -1.0, false, nullopt, PS::Unchanged}},
        // Delivery tolerance is inclusive.
        {"within tolerance", "apple-podcasts", -15.0, -3.0, {-1.0, false, -4.0, -1.0, false, true, PS::TurnedDown}},
        {"outside tolerance", "apple-podcasts", -14.9, -3.0, {-1.1, false, -4.1, -1.0, false, false, PS::TurnedDown}},
        {"exactly the reference", "apple-podcasts", -16.0, -1.0, {0.0, false, -1.0, -1.0, false, true, PS::Unchanged}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto row = platform_preview_row(platform(c.id), c.integrated, c.true_peak);
        EXPECT_EQ(row.id, c.id);
        expect_row(row, c.want);
    }
}

TEST(PlatformPreview, RowsCopyThePlatform) {
    const auto& p = platform("apple-podcasts");
    // Runs the same checks on a measured and an unmeasured row, since both must carry the
    // platform's own data.
    for (const auto& row : {platform_preview_row(p, -20, -3), unmeasured_preview_row(p)}) {
        EXPECT_EQ(row.name, "Apple Podcasts");
        EXPECT_EQ(row.kind, PlatformKind(DeliveryTargetKind{1.0}));
        EXPECT_EQ(row.reference_lufs, -16.0);
        EXPECT_EQ(row.positive_gain_rule, PositiveGainRule::Unpublished);
        EXPECT_EQ(row.source_url, p.source_url);
        EXPECT_EQ(row.verified_on, "2026-11-05");
    }
}

TEST(PlatformPreview, UnmeasuredRowsKeepOnlyThePlatformsData) {
    for (const auto& p : loudness_platforms()) {
        SCOPED_TRACE(p.id);
        const auto row = unmeasured_preview_row(p);
        EXPECT_EQ(row.reference_lufs, p.reference_lufs);
        EXPECT_EQ(row.positive_gain_rule, positive_gain_rule(p.positive_gain));
        // The reference checked above stays in the row, but nothing that depends on a measurement
        // is filled in. The status is NotMeasurable even for platforms that publish no reference.
        expect_row(row, {nullopt, false, nullopt, nullopt, nullopt, nullopt, PS::NotMeasurable});
    }
}

// ---- JSON --------------------------------------------------------------------------------

TEST(StereoJson, EnumerationWords) {
    const std::pair<PreviewStatus, const char*> statuses[] = {
        {PS::TurnedDown, "\"turned-down\""},     {PS::TurnedUp, "\"turned-up\""},
        {PS::Unchanged, "\"unchanged\""},        {PS::NotPublished, "\"not-published\""},
        {PS::NotMeasurable, "\"not-measurable\""},
    };
    // These words are what readers of the JSON match on, so renaming an enumerator must not change
    // them.
    for (auto [s, want] : statuses) EXPECT_EQ(json::to_json(s, serialize_preview_status), want);
    const std::pair<PositiveGainRule, const char*> rules[] = {
        {PositiveGainRule::TruePeakCeiling, "\"true-peak-ceiling\""},
        {PositiveGainRule::Limiter, "\"limiter\""},
        {PositiveGainRule::Unpublished, "\"unpublished\""},
    };
    for (auto [r, want] : rules) EXPECT_EQ(json::to_json(r, serialize_positive_gain_rule), want);

    // The kind has two JSON shapes: a bare string for normalization and an object holding the
    // tolerance for a delivery target. A whole tolerance keeps its decimal, as 1.0.
    EXPECT_EQ(json::to_json(PlatformKind(NormalizationKind{}), serialize_platform_kind), "\"normalization\"");
    EXPECT_EQ(json::to_json(PlatformKind(DeliveryTargetKind{1.0}), serialize_platform_kind),
              R"({"delivery_target":{"tolerance_lu":1.0}})");
    EXPECT_EQ(json::to_json(PlatformKind(DeliveryTargetKind{0.5}), serialize_platform_kind),
              R"({"delivery_target":{"tolerance_lu":0.5}})");
}

TEST(StereoJson, RowsHaveTheirFourteenKeys) {
    // Compares the whole text, so key order, number format and null for empty fields are all
    // fixed. The j delimiter is needed because the platform name ends in a parenthesis followed by
    // a quote, which would close a plain raw string early.
    EXPECT_EQ(json::to_json(platform_preview_row(platform("spotify-normal"), -20.0, -3.0), serialize_platform_preview_row),
              R"j({"id":"spotify-normal","name":"Spotify (Normal, default)","kind":"normalization","reference_lufs":-14.0,)j"
              R"("gain_db":2.0,"gain_limited_by_true_peak":true,"positive_gain_rule":"true-peak-ceiling",)"
              R"("true_peak_after_dbtp":-1.0,"tp_advice_dbtp":-1.0,"master_tp_over_advice":false,"within_tolerance":null,)"
              R"("status":"turned-up","source_url":"https://artists.spotify.com/help/article/loudness-normalization",)"
              R"("verified_on":"2026-11-05"})");
    EXPECT_EQ(json::to_json(platform_preview_row(platform("apple-podcasts"), -9.0, -0.5), serialize_platform_preview_row),
              R"({"id":"apple-podcasts","name":"Apple Podcasts","kind":{"delivery_target":{"tolerance_lu":1.0}},)"
              R"("reference_lufs":-16.0,"gain_db":-7.0,"gain_limited_by_true_peak":false,)"
              R"("positive_gain_rule":"unpublished","true_peak_after_dbtp":-7.5,"tp_advice_dbtp":-1.0,)"
              R"("master_tp_over_advice":true,"within_tolerance":false,"status":"turned-down",)"
              R"("source_url":"https://podcasters.apple.com/support/893-audio-requirements","verified_on":"2026-11-05"})");
    // The limiter row has a gain of 9.0 but a null predicted peak: an unknown value is written as
    // null, and its key stays.
    EXPECT_EQ(json::to_json(platform_preview_row(platform("spotify-loud"), -20.0, -3.0), serialize_platform_preview_row),
              R"j({"id":"spotify-loud","name":"Spotify (Loud)","kind":"normalization","reference_lufs":-11.0,)j"
              R"("gain_db":9.0,"gain_limited_by_true_peak":false,"positive_gain_rule":"limiter",)"
              R"("true_peak_after_dbtp":null,"tp_advice_dbtp":-1.0,"master_tp_over_advice":false,"within_tolerance":null,)"
              R"("status":"turned-up","source_url":"https://artists.spotify.com/help/article/loudness-normalization",)"
              R"("verified_on":"2026-11-05"})");
    // YouTube has no reference, so a measured row would say not-published. Built as unmeasured, it
    // says not-measurable.
    EXPECT_EQ(json::to_json(unmeasured_preview_row(platform("youtube")), serialize_platform_preview_row),
              R"({"id":"youtube","name":"YouTube","kind":"normalization","reference_lufs":null,"gain_db":null,)"
              R"("gain_limited_by_true_peak":false,"positive_gain_rule":"unpublished","true_peak_after_dbtp":null,)"
              R"("tp_advice_dbtp":null,"master_tp_over_advice":null,"within_tolerance":null,"status":"not-measurable",)"
              R"("source_url":"https://support.google.com/youtube/answer/1722171","verified_on":"2026-11-05"})");
}

TEST(StereoJson, MeasurementHasItsThirteenKeys) {
    StereoMeasurement m;
    // The backslashes and quotes make the expected text show JSON escaping in both the path and
    // the file name.
    m.path = "C:\\Mixes\\\"Final\".wav";
    m.file_name = "\"Final\".wav";
    m.sample_rate = 44100;
    m.bit_depth = 16;
    m.duration_s = 5.25;
    m.integrated_lufs = -9.0;
    m.loudness_range_lu = std::numeric_limits<double>::quiet_NaN();  // not finite: null
    m.true_peak_dbtp = -0.5;
    m.sample_peak_dbfs = std::nullopt;
    // The channel count, basis and basis note are not set by this test, yet the output must
    // contain them. The platform rows are nested in the same form that they have on their own.
    m.platforms = {platform_preview_row(platform("deezer"), -9.0, -0.5)};
    EXPECT_EQ(json::to_json(m, serialize_stereo_measurement),
              R"({"path":"C:\\Mixes\\\"Final\".wav","file_name":"\"Final\".wav","channels":2,"sample_rate":44100,)"
              R"("bit_depth":16,"duration_s":5.25,"integrated_lufs":-9.0,"loudness_range_lu":null,"true_peak_dbtp":-0.5,)"
              R"("sample_peak_dbfs":null,"basis":"stereo-direct","basis_note":"Measured directly on the stereo PCM: )"
              R"(ITU-R BS.1770-4 K-weighting and gating, true peak with 4× oversampling. No rendering, no gain applied, )"
              R"(the file is not modified.","platforms":[{"id":"deezer","name":"Deezer","kind":"normalization",)"
              R"("reference_lufs":null,"gain_db":null,"gain_limited_by_true_peak":false,"positive_gain_rule":"unpublished",)"
              R"("true_peak_after_dbtp":null,"tp_advice_dbtp":null,"master_tp_over_advice":null,"within_tolerance":null,)"
              R"("status":"not-published","source_url":"https://support.deezer.com/hc/en-gb","verified_on":"2026-11-05"}]})");
}

// ---- Measuring files ---------------------------------------------------------------------

// A 1 kHz tone of the same phase in both channels: its loudness is its peak level in dBFS.
std::vector<float> stereo_tone(double dbfs, std::uint32_t rate, double seconds) {
    // Counts frames, not samples: 0.5 s at 48000 Hz is 24,000 frames, which then become two
    // channels. By BS.1770 a full-scale tone near 1 kHz in one front channel reads about -3.01
    // LUFS, and the second equal channel adds 3.01, which is why level and loudness agree.
    const auto n = static_cast<std::size_t>(seconds * rate);
    return test::repeat_channels(test::sine(997.0, dbfs, rate, n), 2);
}

// Takes an ordered_json because it keeps the keys in document order. The plain nlohmann::json type
// sorts them, which would hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// The expected keys are in output order. Comparing the vectors therefore catches a moved key as
// well as a missing or added one.
const std::vector<std::string> kMeasurementKeys = {
    "path", "file_name", "channels", "sample_rate", "bit_depth", "duration_s", "integrated_lufs", "loudness_range_lu",
    "true_peak_dbtp", "sample_peak_dbfs", "basis", "basis_note", "platforms"};
const std::vector<std::string> kRowKeys = {
    "id", "name", "kind", "reference_lufs", "gain_db", "gain_limited_by_true_peak", "positive_gain_rule",
    "true_peak_after_dbtp", "tp_advice_dbtp", "master_tp_over_advice", "within_tolerance", "status", "source_url",
    "verified_on"};

// Follows one quiet tone from file to measurement to rows to JSON, at two combinations of sample
// rate and bit depth.
TEST(MeasureStereoFile, QuietToneIsTurnedUpAndLimited) {
    TempDir dir;
    struct Case {
        const char* what;
        std::uint32_t rate;
        std::uint16_t bits;
    };
    for (const Case c : {Case{"48 kHz 16-bit", 48000, 16}, Case{"44.1 kHz 24-bit", 44100, 24}}) {
        SCOPED_TRACE(c.what);
        // The capital extension shows that the file type check ignores case, and the space shows
        // that the name is reported unchanged.
        const auto path = (dir / "Quiet Mix.WAV").string();
        test::write_pcm_wav(path, c.rate, 2, stereo_tone(-20.0, c.rate, 4.0), c.bits);
        const auto m = measure_stereo_file(path);
        ASSERT_TRUE(m.has_value()) << m.error().full();

        EXPECT_EQ(m->path, path);
        EXPECT_EQ(m->file_name, "Quiet Mix.WAV");
        EXPECT_EQ(m->channels, 2);
        EXPECT_EQ(m->sample_rate, c.rate);
        EXPECT_EQ(m->bit_depth, c.bits);
        EXPECT_DOUBLE_EQ(m->duration_s, 4.0);
        // The values are optional because silence has none. This stops the test before the
        // dereferences below.
        ASSERT_TRUE(m->integrated_lufs && m->true_peak_dbtp && m->sample_peak_dbfs && m->loudness_range_lu);
        EXPECT_NEAR(*m->integrated_lufs, -20.0, 0.1);
        EXPECT_NEAR(*m->true_peak_dbtp, -20.0, 0.1);
        EXPECT_NEAR(*m->sample_peak_dbfs, -20.0, 0.1);
        // Loudness range measures how much the level varies, so a steady tone has a range near
        // zero.
        EXPECT_NEAR(*m->loudness_range_lu, 0.0, 0.1);
        EXPECT_EQ(m->basis, "stereo-direct");
        EXPECT_EQ(m->basis_note,
                  "Measured directly on the stereo PCM: ITU-R BS.1770-4 K-weighting and gating, true peak "
                  "with 4× oversampling. No rendering, no gain applied, the file is not modified.");

        ASSERT_EQ(m->platforms.size(), 8u);
        // Rebuilds each row from the measured values and compares it exactly. Both sides get the
        // same doubles, so the file path must add no rounding of its own, and the rows must follow
        // the table order.
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(m->platforms[i], platform_preview_row(loudness_platforms()[i], *m->integrated_lufs, *m->true_peak_dbtp));
        // Needs +6 dB on Spotify's normal mode; the peak is far from the ceiling.
        EXPECT_EQ(m->platforms[0].status, PS::TurnedUp);
        // The gain of about 6 dB lifts the peak from -20 to about -14 dBTP, far below the ceiling
        // of -1.
        EXPECT_FALSE(m->platforms[0].gain_limited_by_true_peak);
        EXPECT_FALSE(m->platforms[1].true_peak_after_dbtp.has_value());

        // The JSON: 13 keys, 8 rows of 14 keys, the numbers as measured.
        const auto j = nlohmann::ordered_json::parse(json::to_json(*m, serialize_stereo_measurement));
        EXPECT_EQ(keys_of(j), kMeasurementKeys);
        EXPECT_EQ(j["sample_rate"], c.rate);
        EXPECT_EQ(j["bit_depth"], c.bits);
        // Compares without a tolerance, so the writer must print enough digits for the parser to
        // get back the same double.
        EXPECT_EQ(j["integrated_lufs"].get<double>(), *m->integrated_lufs);
        ASSERT_EQ(j["platforms"].size(), 8u);
        for (const auto& row : j["platforms"]) EXPECT_EQ(keys_of(row), kRowKeys);
        EXPECT_EQ(j["platforms"][0]["status"], "turned-up");
    }
}

TEST(MeasureStereoFile, LoudFileIsTurnedDownEverywhere) {
    TempDir dir;
    // A loud 24-bit tone with an inter-sample peak: quarter-rate sine at 45° phase, whose
    // samples sit 3 dB under its true peak.
    const std::uint32_t rate = 48000;
    std::vector<float> mono(rate * 3);
    // The tone advances 90 degrees per sample from 45, so each sample is 0.9 times ±0.707, or
    // about ±0.636. That is about -3.9 dBFS, while the wave itself peaks at 0.9, about -0.9 dBFS,
    // between the samples.
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<float>(0.9 * std::sin(std::numbers::pi / 2 * double(i) + std::numbers::pi / 4));
    const auto path = (dir / "loud.bwf").string();
    test::write_pcm_wav(path, rate, 2, test::repeat_channels(mono, 2), 24);
    const auto m = measure_stereo_file(path);
    ASSERT_TRUE(m.has_value()) << m.error().full();
    ASSERT_TRUE(m->integrated_lufs && m->true_peak_dbtp && m->sample_peak_dbfs);
    // Being above -14 LUFS is also what selects the stricter peak advice of -2.0 checked at the
    // end.
    EXPECT_GT(*m->integrated_lufs, -14.0);
    EXPECT_NEAR(*m->sample_peak_dbfs, 20 * std::log10(0.9 * std::sqrt(0.5)), 0.05);
    // In theory the gap is about 3.01 dB. Asking for 2 leaves room for the error of the
    // interpolated peak and still fails if true peak were just the sample peak.
    EXPECT_GT(*m->true_peak_dbtp, *m->sample_peak_dbfs + 2.0);
    for (const auto& row : m->platforms) {
        SCOPED_TRACE(row.id);
        // Platforms without a reference have no gain to check, so the loop moves on before the
        // dereferences below.
        if (!row.reference_lufs) {
            EXPECT_EQ(row.status, PS::NotPublished);
            continue;
        }
        // This also covers spotify-loud, whose reference of -11 is the highest, so the tone has to
        // be louder than that and not just above -14.
        EXPECT_EQ(row.status, PS::TurnedDown);
        EXPECT_FALSE(row.gain_limited_by_true_peak);
        // Turned down, even the limiter's platform predicts the peak.
        ASSERT_TRUE(row.true_peak_after_dbtp);
        EXPECT_DOUBLE_EQ(*row.true_peak_after_dbtp, *m->true_peak_dbtp + *row.gain_db);
    }
    EXPECT_EQ(m->platforms[0].tp_advice_dbtp, -2.0);
    EXPECT_EQ(m->platforms[0].master_tp_over_advice, true);
}

TEST(MeasureStereoFile, DigitalSilenceGivesNotMeasurableRows) {
    TempDir dir;
    const auto path = (dir / "silence.wav").string();
    // Counts samples over both channels: 2 seconds times 48,000 frames times 2 channels.
    test::write_pcm_wav(path, 48000, 2, test::silence(2 * 48000 * 2), 24);
    const auto m = measure_stereo_file(path);
    // Silence is a valid result, not an error. A level of zero has no finite decibel value, so the
    // loudness and peak fields stay empty.
    ASSERT_TRUE(m.has_value()) << m.error().full();
    std::string rows;
    // Builds the expected rows from the platform table, with a comma before each row but the
    // first.
    for (const auto& p : loudness_platforms())
        rows += (rows.empty() ? "" : ",") + json::to_json(unmeasured_preview_row(p), serialize_platform_preview_row);
    // The path is pasted in as it stands, so the temporary directory's name must hold no character
    // that JSON would escape. The duration is still reported, since it comes from the data size
    // and not from the signal.
    EXPECT_EQ(json::to_json(*m, serialize_stereo_measurement),
              R"({"path":")" + path + R"(","file_name":"silence.wav","channels":2,"sample_rate":48000,"bit_depth":24,)"
              R"("duration_s":2.0,"integrated_lufs":null,"loudness_range_lu":null,"true_peak_dbtp":null,)"
              R"("sample_peak_dbfs":null,"basis":"stereo-direct","basis_note":")" + std::string(kStereoBasisNote) +
                  R"(","platforms":[)" + rows + "]}");
    // Every row still carries its platform's reference.
    EXPECT_EQ(m->platforms[0].reference_lufs, -14.0);
    EXPECT_EQ(m->platforms[3].reference_lufs, -16.0);
}

TEST(MeasureStereoFile, DurationCountsWholeFrames) {
    TempDir dir;
    // 1,000,003 bytes of 16-bit stereo: 250,000 whole frames and three stray bytes.
    const auto path = (dir / "odd.wav").string();
    // A 16-bit stereo frame takes 4 bytes, and 250,000 times 4 leaves 3 bytes that must not add to
    // the duration. Dividing the raw byte count by the byte rate would give a slightly larger
    // number and fail the exact comparison.
    test::write_wav_bytes(path, test::WavSpec{.sample_rate = 48000, .channels = 2, .bits = 16},
                          test::Bytes(1'000'003, std::byte{0}));
    const auto m = measure_stereo_file(path);
    ASSERT_TRUE(m.has_value()) << m.error().full();
    EXPECT_EQ(m->duration_s, 250000.0 / 48000.0);

    EXPECT_EQ(stereo_duration_s(1'000'003, 16, 2, 48000), 250000.0 / 48000.0);
    // A sample rate of zero gives a duration of zero instead of a division by zero.
    EXPECT_EQ(stereo_duration_s(1'000'003, 16, 2, 0), 0.0);
    EXPECT_EQ(stereo_duration_s(1'000'003, 4, 2, 48000), 0.0);  // frames of 0 bytes
    // A 24-bit stereo frame is 6 bytes, so 44,100 of them last exactly one second.
    EXPECT_EQ(stereo_duration_s(6 * 44100, 24, 2, 44100), 1.0);
}

TEST(MeasureStereoFile, RefusesWhatIsNotAStereoWav) {
    TempDir dir;
    const auto tone = stereo_tone(-20.0, 48000, 0.5);
    // Every file here is written as a proper stereo WAV, so each refusal below comes from the name
    // alone.
    for (const char* name : {"mix", "mix.aiff", "mix.M4A", "mix.mp4", "mix.IAMF", "mix.", ".wav", "mix.wav.flac"})
        test::write_pcm_wav(dir / name, 48000, 2, tone);
    struct Case {
        const char* name;
        std::string want;
    };
    // The extension follows std::filesystem rules. A name that is just ".wav" has none, "mix." has
    // the extension ".", and "mix.wav.flac" counts as .flac. Known container types get a message
    // pointing to the QC tab, whatever their capitals.
    const Case cases[] = {
        {"mix", "Stereo mode reads WAV, BWF or W64 files only (this file has no extension)."},
        {".wav", "Stereo mode reads WAV, BWF or W64 files only (this file has no extension)."},
        {"mix.aiff", "Stereo mode reads WAV, BWF or W64 files only (this file is .aiff)."},
        {"mix.wav.flac", "Stereo mode reads WAV, BWF or W64 files only (this file is .flac)."},
        {"mix.", "Stereo mode reads WAV, BWF or W64 files only (this file is .)."},
        {"mix.M4A", "Stereo mode reads WAV, BWF or W64 files only. This file is a different container: check it in the QC tab."},
        {"mix.mp4", "Stereo mode reads WAV, BWF or W64 files only. This file is a different container: check it in the QC tab."},
        {"mix.IAMF", "Stereo mode reads WAV, BWF or W64 files only. This file is a different container: check it in the QC tab."},
    };
    for (const auto& c : cases) {
        const auto m = measure_stereo_file((dir / c.name).string());
        ASSERT_FALSE(m.has_value()) << c.name;
        EXPECT_EQ(m.error().full(), c.want) << c.name;
    }
    // Not-UTF-8 extension: read as none.
    const auto bad = measure_stereo_file((dir / "mix.w\xff").string());
    ASSERT_FALSE(bad.has_value());
    // This file was never written, and the answer is still the one about the extension, so the
    // name is judged before a missing file is reported.
    EXPECT_EQ(bad.error().full(), cases[0].want);
}

TEST(MeasureStereoFile, RefusesAdmMastersAndOtherChannelCounts) {
    TempDir dir;
    const auto tone = stereo_tone(-20.0, 48000, 0.5);
    constexpr std::string_view kAdm = "This is a Dolby Atmos ADM master. Check it in the QC tab.";
    {
        const auto path = dir / "adm.bwf";
        // The tone is ordinary stereo, so the channel count cannot cause the refusal; the chna
        // chunk alone must. It stands before the audio data here, and the next block puts an axml
        // chunk after the data, so the reader has to look on both sides.
        test::write_wav(path, test::WavSpec{.before_data = {{.id = "chna", .payload = test::Bytes(44)}}}, tone);
        const auto m = measure_stereo_file(path.string());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().full(), kAdm);
    }
    {
        const auto path = dir / "adm.wav";
        test::write_wav(path, test::WavSpec{.after_data = {{.id = "axml", .payload = test::bytes_of("<x/>")}}}, tone);
        const auto m = measure_stereo_file(path.string());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().full(), kAdm);
    }
    {
        const auto path = dir / "six.wav";
        // Writes 4,800 frames, a tenth of a second. The count in the message comes from the file,
        // as the mono case shows with the same wording.
        test::write_pcm_wav(path, 48000, 6, test::repeat_channels(test::sine(997, -20, 48000, 4800), 6));
        const auto m = measure_stereo_file(path.string());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().full(), "Stereo mode measures 2-channel files only (this file has 6 channels).");
    }
    {
        const auto path = dir / "mono.wav";
        test::write_pcm_wav(path, 48000, 1, test::sine(997, -20, 48000, 4800));
        const auto m = measure_stereo_file(path.string());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().full(), "Stereo mode measures 2-channel files only (this file has 1 channels).");
    }
}

TEST(MeasureStereoFile, PassesReaderErrorsOnUnchanged) {
    TempDir dir;
    const auto missing = dir / "missing.wav";
    const auto w64 = dir / "sony.w64";
    // The name has an accepted extension, so the file gets past the name check. Its few bytes are
    // no complete audio file, which leaves the refusal to the reader.
    test::write_file(w64, test::bytes_of("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00"));
    for (const auto& path : {missing, w64}) {
        const auto m = measure_stereo_file(path.string());
        ASSERT_FALSE(m.has_value());
        // Calls the reader directly and compares the error objects, so the stereo mode may not add
        // text of its own or replace the error.
        EXPECT_EQ(m.error(), open_wav(path).error());
    }
}

// ---- Against ffmpeg ----------------------------------------------------------------------

bool have_ffmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

struct FfmpegLoudness {
    double integrated;
    double true_peak;
};

// The summary of ffmpeg's ebur128 filter with true-peak metering.
std::optional<FfmpegLoudness> ffmpeg_loudness(const std::filesystem::path& path) {
    // ffmpeg writes its log to standard error while popen reads standard output, hence the
    // redirect. The null output format decodes and measures the audio without writing a file.
    const std::string cmd =
        "ffmpeg -hide_banner -nostats -i '" + path.string() + "' -af ebur128=peak=true -f null - 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return nullopt;
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // Comes after the read loop has reached the end of the output, so ffmpeg is not cut off while
    // still writing. It waits for the process and yields its exit status.
    if (pclose(pipe) != 0) return nullopt;
    // The filter also logs running values in the same notation while it works. Cutting the text at
    // the last summary heading makes the searches below find the final figures.
    const auto summary = out.rfind("Summary:");
    if (summary == std::string::npos) return nullopt;
    const std::string tail = out.substr(summary);
    std::smatch i, tp;
    // The pattern accepts plain decimal numbers, so a value such as -inf gives no match and
    // therefore no result.
    if (!std::regex_search(tail, i, std::regex(R"j(I:\s+(-?[0-9.]+) LUFS)j"))) return nullopt;
    if (!std::regex_search(tail, tp, std::regex(R"j(True peak:\s+Peak:\s+(-?[0-9.]+) dBFS)j"))) return nullopt;
    return FfmpegLoudness{std::stod(i[1]), std::stod(tp[1])};
}

TEST(MeasureStereoFile, AgreesWithFfmpeg) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup-deps installs it); skipping";
    TempDir dir;
    for (const std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        // Pink noise at changing levels (so the gates matter), different in the two
        // channels, then a quarter-rate sine whose true peak lies 3 dB over its samples.
        std::vector<float> left, right;
        // The levels span 33 dB. BS.1770's relative gate drops blocks more than 10 LU below the
        // mean loudness, so the quiet parts are left out, and a measurement without gating would
        // come out lower.
        const double levels[] = {-18.0, -30.0, -12.0, -45.0, -20.0};
        for (std::size_t k = 0; k < std::size(levels); ++k) {
            // Each segment lasts two seconds, so five of them and the final second of sine make 11
            // seconds. The third argument differs for every call: 10 to 14 on the left, 20 to 24
            // on the right.
            const auto l = test::pink_noise(rate * 2, levels[k], 10 + k);
            const auto r = test::pink_noise(rate * 2, levels[k] - 3.0, 20 + k);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        }
        for (std::size_t i = 0; i < rate; ++i) {
            const auto v = static_cast<float>(0.7 * std::sin(std::numbers::pi / 2 * double(i) + std::numbers::pi / 4));
            left.push_back(v);
            // The right channel gets the sine at half amplitude, about 6 dB lower, so the left one
            // sets the true peak of this part.
            right.push_back(0.5f * v);
        }
        const auto path = dir / ("mix-" + std::to_string(rate) + ".wav");
        test::write_pcm_wav(path, rate, 2, test::interleave({left, right}), 24);

        const auto ours = measure_stereo_file(path.string());
        ASSERT_TRUE(ours.has_value()) << ours.error().full();
        const auto theirs = ffmpeg_loudness(path);
        // ffmpeg is known to run at this point, so an unreadable summary is a failure and not a
        // reason to skip.
        ASSERT_TRUE(theirs.has_value()) << "could not read ffmpeg's ebur128 summary";
        ASSERT_TRUE(ours->integrated_lufs && ours->true_peak_dbtp);
        // ffmpeg prints its summary to one decimal, so up to 0.05 of the difference can be
        // rounding alone. The true peak gets a wider limit because it is an estimate that depends
        // on the interpolation filter used.
        EXPECT_NEAR(*ours->integrated_lufs, theirs->integrated, 0.1);
        EXPECT_NEAR(*ours->true_peak_dbtp, theirs->true_peak, 0.2);
    }
}

}  // namespace
}  // namespace tavik
