/*
 * Runs the delivery check at two levels: whole reports built by run_check from a target and a set
 * of inputs, and single rows built by calling their row functions directly. Inputs mostly begin as
 * clean fixtures that the tests then damage field by field, so a status or text can be traced to
 * the few values set just above it. Within a test the same probe or level set is often changed
 * further from step to step, so later expectations depend on the earlier assignments and the
 * statements can't be reordered freely. The tests pin exact wording as well as status, because
 * rows carry their reasons in the actual and note texts. No measurement is made here: levels,
 * loudness, sync and timecode are handed in as finished results, including their "failed" and "not
 * measured" states.
 */
#include "qc/check.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "check_fixtures.hpp"
#include "measure/silent_objects.hpp"
#include "qc/check_adm_rows.hpp"
#include "qc/check_text.hpp"
#include "qc/check_names.hpp"
#include "support/golden.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using S = CheckStatus;
using test::CheckInputs;
using test::find_row;
using test::run_check;

using test::spec;

// Used negated as the level of a channel that holds nothing but zeros. A channel that is merely
// very quiet has a finite level, and the size and silence tests depend on telling the two apart.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Whole reports ------------------------------------------------------------------------

TEST(CheckSpec, CleanMasterAgainstUmg) {
    CheckInputs in;
    // The fields are the offset in milliseconds, the correlation, the duration difference in
    // milliseconds and the reference path. 5 ms and 10 ms lie inside this target's 50 ms and 41.7
    // ms limits, so both stereo rows pass.
    in.sync = SyncResult{5.0, 0.912, 10.0, "/masters/stereo.wav"};
    AuthenticityResult a;
    a.score = 78;
    a.verdict = AuthenticityVerdict::LikelyDiscrete;
    a.height_coherence = 0.414f;
    in.authenticity = a;
    const SpecReport r = run_check(spec("umg-atmos"), in);
    // The golden file holds the text of the whole report, so a change to any row's wording, order
    // or rounding shows up here and the golden has to change with it.
    test::expect_golden(test::golden_path(__FILE__, "check_umg_clean.txt"), test::report_text(r));
    EXPECT_EQ(spec_report_overall(r), S::Pass);
}

// Many faults in one report, none of them a hard failure: the overall status has to stay at Warn,
// so a row that turns into Fail here breaks the last expectation even if its text is unchanged.
TEST(CheckSpec, OversizedNinetySixKMasterAgainstSony) {
    CheckInputs in;
    in.probe.sample_rate = 96000;
    in.probe.file_bytes = 2'100'000'000;
    in.probe.path = "/masters/My Song.wav";
    in.file_name = "My Song.wav";
    // Two all-zero objects and one that only hums: the first two could go, the third stays.
    in.probe.objects.push_back(ProbeObject{13, "Pad", {0, 0, 0}, 1.0f});
    // The added object sits on track 13, so the channel count and the level arrays must both grow
    // to 13. Without that, its track would have no level and would count as unavailable instead of
    // quiet.
    in.probe.channels = 13;
    in.levels = test::clean_levels(13);
    // Level arrays are indexed by track number minus one, so indexes 10 and 11 are the objects on
    // tracks 11 and 12, and index 12 is the added pad.
    in.levels->rms_db[10] = in.levels->peak_db[10] = -kInf;
    in.levels->rms_db[11] = in.levels->peak_db[11] = -kInf;
    // -95 dB RMS and -82 dB peak are under the silence limits of -80 and -70, so the pad is
    // flagged as silent. Both values are finite, so it isn't counted among the all-zero tracks
    // whose removal is used in the size estimate.
    in.levels->rms_db[12] = -95.0;
    in.levels->peak_db[12] = -82.0;
    // Height beds silent too: nothing above the ear.
    in.levels->rms_db[8] = in.levels->rms_db[9] = -90.0;
    in.lfe->above_400hz_peak_dbfs = -59.96;
    // -0.96 is above the -1.0 ceiling but rounds to it at one decimal, which brings the sentence
    // about the unrounded true peak into the golden text.
    in.loudness = test::loudness_on(LoudnessBasis::Render51Bed, -18.7, -0.96);
    in.authenticity = AuthenticityFailed{"fewer than 4 active frames"};
    in.timecode = FrameRateUnknown{1.5, FrameRateGap::NoAtmosMaster};
    const SpecReport r = run_check(spec("sony-music"), in);
    test::expect_golden(test::golden_path(__FILE__, "check_sony_faults.txt"), test::report_text(r));
    EXPECT_EQ(spec_report_overall(r), S::Warn);
}

// This target treats its format limits as advice, so values that fail elsewhere, such as a 44100
// Hz rate, give Warn here and the overall status stays at Warn.
TEST(CheckSpec, AdvisoryFaultsAgainstAmazon) {
    CheckInputs in;
    in.probe.sample_rate = 44100;
    in.probe.bits_per_sample = 16;
    in.probe.format = "PCM WAV 16-bit";
    in.probe.beds.resize(6);
    // Index 3 of the clean bed is already its LFE, so this label makes a second one and the LFE
    // channel row warns about two.
    in.probe.beds[4].label = "LFE2";
    in.probe.objects.clear();
    // Tracks 7 to 125 give 119 objects, one more than the limit of 118. With the six remaining
    // beds that makes the 125 channels set below, and the level arrays get the same size so that
    // each object has a level.
    for (std::uint32_t t = 7; t < 7 + 119; ++t) in.probe.objects.push_back(ProbeObject{t, "Obj", {0, 0, 0}, 1.0f});
    in.probe.channels = 125;
    in.probe.anomalies.push_back(ProbeAnomaly{ObjectSubject{9, "Obj"}, AnomalyKind::PositionOutOfRange,
                                              "[0.00, 1.60, 0.00] at keyframe 7 exceeds ±1"});
    // (A position that is not a number fails whatever the target: no advisory fault.)
    in.probe.anomalies.push_back(ProbeAnomaly{ObjectSubject{12, "Obj"}, AnomalyKind::PositionOutOfRange,
                                              "[0.00, 0.00, -1.20] at keyframe 2 exceeds ±1"});
    in.probe.programme_start = "00:00:10.00000";
    // The order is off, near, mid, far, so all 200 blocks are Mid and the row reports a uniform
    // setting, not a distribution.
    in.probe.binaural_modes = BinauralModeCounts{0, 0, 200, 0};
    // The flag and the parsed report have to go together. With the flag still set and no report,
    // the dialnorm row would say that the chunk is unreadable, not that it is absent.
    in.probe.has_dbmd = false;
    in.probe.dbmd.reset();
    in.levels = test::clean_levels(125);
    in.lfe.reset();
    LoudnessResult unavailable;
    unavailable.basis = LoudnessBasis::Unavailable;
    // A true peak is present although the basis is unavailable. The row has to ignore the figure
    // and skip with the basis error, since a peak without a known basis can't be judged, even one
    // that looks well under the ceiling.
    unavailable.true_peak_dbtp = -3.0;
    unavailable.basis_error = "loudness measurement failed: parse_render_plan: no audioObject";
    in.loudness = unavailable;
    in.sync = SyncNoResult{};
    AuthenticityResult a;
    a.score = 52;
    a.verdict = AuthenticityVerdict::Inconclusive;
    a.height_coherence = 0.66f;
    in.authenticity = a;
    in.timecode = FrameRateKnown{24.0 / 1.001, FrameRateSource::AtmosMaster};
    const SpecReport r = run_check(spec("amazon-music-hd"), in);
    test::expect_golden(test::golden_path(__FILE__, "check_amazon_advisory.txt"), test::report_text(r));
    EXPECT_EQ(spec_report_overall(r), S::Warn);
}

// Each target is checked twice with the same inputs and the two texts are compared, which catches
// state kept between calls or an order that varies from run to run.
TEST(CheckSpec, SameInputsGiveIdenticalReports) {
    CheckInputs in;
    in.sync = SyncResult{-12.5, 0.7, -3.0, "ref.wav"};
    for (std::string_view id : {"umg-atmos", "sony-music", "netflix-film-atmos", "eclipsa-youtube"}) {
        const SpecReport first = run_check(spec(id), in);
        const SpecReport second = run_check(spec(id), in);
        EXPECT_EQ(test::report_text(first), test::report_text(second)) << id;
    }
}

// Pins the order of the rows as well as their presence. The full list has 22 names; the test of a
// WAV without ADM relies on the same total when it expects 20.
TEST(CheckSpec, RowOrderFollowsTheTargetsRules) {
    CheckInputs in;
    const auto umg = test::row_names(run_check(spec("umg-atmos"), in));
    const std::vector<std::string> want_umg = {
            "Sample rate",    "Bit depth",       "ADM metadata",     "Bed layout",          "LFE channel",
            "LFE band-limit", "Object count",    "Object positions", "Programme start",     "Binaural metadata",
            "Channel count",  "Silent objects",  "Height content",   "True peak",           "Integrated loudness",
            "Stereo alignment", "Duration match", "Dialnorm",        "Spatialization authenticity",
            "File naming",    "DAMF package",    "Timecode frame rate"};
    EXPECT_EQ(umg, want_umg);

    // Sony adds the 400 Hz row after the band limit and the size row before the silent objects.
    const auto sony = test::row_names(run_check(spec("sony-music"), in));
    // Each extra row pushes the later ones down by one. Silent objects is at index 11 in the list
    // above; the 400 Hz row at 6 moves it to 12, and the file size row, which takes index 12,
    // moves it to 13.
    EXPECT_EQ(sony[6], "LFE above 400 Hz");
    EXPECT_EQ(sony[12], "File size");
    EXPECT_EQ(sony[13], "Silent objects");

    // No listed rates, no bed requirement, no window, no frame rate: those rows are absent.
    in.probe.has_chna = false;
    // Only the chna flag is cleared and axml is still present, so this shows that a missing chna
    // alone is enough to drop the positions row. A missing axml alone leaves the row in place as a
    // skip, as the positions test shows.
    const auto without_chna = test::row_names(run_check(spec("warner-music"), in));
    EXPECT_EQ(std::count(without_chna.begin(), without_chna.end(), "Object positions"), 0);
}

// The check reads no file for the timecode: the probe's path names none, and the rows of
// the targets with a frame rate show the programme timecode the input holds.
TEST(CheckSpec, TimecodeRowsReadTheHandedTimecode) {
    CheckInputs in;
    in.probe.path = "/no/such/folder/m.wav";
    in.timecode = FrameRateKnown{25.0, FrameRateSource::AtmosMaster};
    for (const char* id : {"umg-atmos", "warner-music", "netflix-film-atmos"}) {
        const SpecReport r = run_check(spec(id), in);
        const CheckItem* tc = test::find_row(r, "Timecode frame rate");
        // Stops this test before the pointer is used when the row is missing; an EXPECT would go
        // on and dereference null.
        ASSERT_NE(tc, nullptr) << id;
        EXPECT_EQ(tc->actual, "25 fps") << id;
        EXPECT_TRUE(tc->note.starts_with("source: .atmos master")) << id << ": " << tc->note;
    }
    // A target without a frame rate gets no timecode row at all, even though the inputs hold a
    // known rate. An absent row and a skipped row mean different things in a report.
    EXPECT_EQ(test::find_row(run_check(spec("eclipsa-youtube"), in), "Timecode frame rate"), nullptr);
}

// ---- Routing ------------------------------------------------------------------------------

FileProbe iamf_probe() {
    // Sets only what identifies an IAMF file and its header. The remaining fields keep their
    // defaults instead of the clean master's values, so no ADM data from a fixture can slip into
    // the tests that use it.
    FileProbe p;
    p.path = "/masters/mix.iamf";
    p.format = "IAMF (Opus)";
    p.container = ContainerKind::Iamf;
    IamfProbe iamf;
    iamf.has_sequence_header = true;
    iamf.primary_profile = 1;
    p.iamf = iamf;
    return p;
}

// Covers both directions of a mismatch between file and target. The report must hold just one
// failed row, because the other rows would judge the file by rules for a different kind of
// deliverable; the target's id and name are still filled in.
TEST(CheckSpec, FamilyMismatchGivesTheSingleDeliverableFormatRow) {
    CheckInputs in;
    in.probe = iamf_probe();
    SpecReport r = run_check(spec("apple-music"), in);
    EXPECT_EQ(r.spec_id, "apple-music");
    EXPECT_EQ(r.spec_name, "Apple Spatial Audio");
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].name, "Deliverable format");
    EXPECT_EQ(r.items[0].status, S::Fail);
    EXPECT_EQ(r.items[0].expected, "ADM BWF (Dolby Atmos)");
    EXPECT_EQ(r.items[0].actual, "IAMF (Eclipsa Audio)");
    EXPECT_EQ(r.items[0].note,
              "this spec checks Dolby Atmos ADM BWF masters; pick an Eclipsa Audio spec for this file");

    struct Case {
        ContainerKind container;
        bool axml;
        const char* actual;
    };
    // The actual text names what was found. For a WAV the axml flag decides it: the clean inputs
    // keep their chna in the second case, yet without axml the file is called a plain WAV.
    for (const Case& c : {Case{ContainerKind::Wav, true, "ADM BWF (Dolby Atmos)"}, Case{ContainerKind::Wav, false, "WAV"},
                          Case{ContainerKind::Mp4, false, "MP4 without an IAMF track"}}) {
        // Fresh inputs on each pass, so that the container and axml flag of one case can't carry
        // over into the next.
        CheckInputs wav;
        wav.probe.container = c.container;
        wav.probe.has_axml = c.axml;
        r = run_check(spec("iamf-format"), wav);
        EXPECT_EQ(r.spec_id, "iamf-format");
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].name, "Deliverable format");
        EXPECT_EQ(r.items[0].status, S::Fail);
        EXPECT_EQ(r.items[0].expected, "IAMF (.iamf, or MP4 with an 'iamf' track)");
        EXPECT_EQ(r.items[0].actual, c.actual);
        EXPECT_EQ(r.items[0].note,
                  "this spec checks Eclipsa Audio (IAMF) deliverables; pick a Dolby Atmos spec for ADM BWF");
    }
}

// The counterpart of the mismatch test: when file and target belong together, the report starts
// with the bitstream row and holds no ADM rows.
TEST(CheckSpec, IamfFileAgainstIamfTargetTakesTheIamfRows) {
    CheckInputs in;
    in.probe = iamf_probe();
    const SpecReport r = run_check(spec("eclipsa-youtube"), in);
    EXPECT_EQ(r.spec_id, "eclipsa-youtube");
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].name, "IAMF bitstream");
    EXPECT_EQ(find_row(r, "ADM metadata"), nullptr);
}

// A WAV that lacks ADM is a faulty master, not a file of another family. It therefore isn't cut
// down to the single format row but goes through the list, where the ADM metadata row fails and
// explains why.
TEST(CheckSpec, WavWithoutAdmStillGetsTheWholeAdmList) {
    CheckInputs in;
    // Flags and parsed data are cleared together to keep the probe consistent. Beds or objects
    // left behind without their chunks would describe a file that can't exist, and the rows below
    // would judge that layout.
    in.probe.has_chna = in.probe.has_axml = in.probe.has_dbmd = false;
    in.probe.beds.clear();
    in.probe.objects.clear();
    in.probe.motion.clear();
    in.probe.dbmd.reset();
    in.probe.programme_start.reset();
    in.probe.binaural_modes.reset();
    in.probe.binaural_source.reset();
    in.probe.channels = 2;
    in.lfe.reset();
    in.levels.reset();
    in.timecode = NotAdm{};
    const SpecReport r = run_check(spec("umg-atmos"), in);
    const CheckItem* adm = find_row(r, "ADM metadata");
    ASSERT_NE(adm, nullptr);
    EXPECT_EQ(adm->status, S::Fail);
    EXPECT_EQ(adm->actual, "chna=no axml=no");
    EXPECT_EQ(adm->note, "not a valid ADM BWF deliverable");
    EXPECT_EQ(find_row(r, "Object count")->status, S::Skip);
    // The positions row needs a chna and the LFE channel row needs a bed, so both are left out
    // here, while the object count row stays and is skipped.
    EXPECT_EQ(find_row(r, "Object positions"), nullptr);
    EXPECT_EQ(find_row(r, "LFE channel"), nullptr);
    EXPECT_EQ(find_row(r, "Bed layout")->actual, "no ADM layout parsed");
    const CheckItem* tc = find_row(r, "Timecode frame rate");
    EXPECT_EQ(tc->status, S::Skip);
    EXPECT_EQ(tc->actual, "not an ADM BWF");
    EXPECT_EQ(tc->note, "no timecode concept for non-ADM WAVs (see tavik-engine timecode)");
    // The full list for this target has 22 rows; without Object positions and LFE channel, 20
    // remain. The total catches a row that disappears or is added without being named above.
    EXPECT_EQ(r.items.size(), 20u);
}

// An MP4 isn't refused by an ADM target as an IAMF file is. Its chunks can't be expected, so the
// ADM metadata row is skipped instead of failed.
TEST(CheckSpec, Mp4CarriageStaysOnTheAdmPath) {
    CheckInputs in;
    in.probe.format = "MP4 E-AC-3 JOC";
    in.probe.container = ContainerKind::Mp4;
    const SpecReport r = run_check(spec("umg-atmos"), in);
    EXPECT_EQ(find_row(r, "ADM metadata")->actual, "MP4/JOC carriage — ADM chunks N/A");
    EXPECT_EQ(find_row(r, "ADM metadata")->status, S::Skip);
    // The default inputs do hold LFE measurements, yet the row says "not analyzed": for this
    // carriage the check sets them aside.
    EXPECT_EQ(find_row(r, "LFE band-limit")->actual, "not analyzed");
    // Only the format text tells: an "mp4" container with another text keeps its chunk row.
    in.probe.format = "mp4 without carriage";
    EXPECT_EQ(find_row(run_check(spec("umg-atmos"), in), "ADM metadata")->status, S::Pass);
}

// Here the format row is put in front of the normal list and replaces nothing, unlike a family
// mismatch: Sample rate follows it at index 1. It appears only when something is wrong, so a
// complete WAV master has no such row instead of a passed one.
TEST(CheckSpec, DistributorPutsDeliverableFormatFirstForAnIncompleteMaster) {
    CheckInputs in;
    in.probe.has_chna = false;
    SpecReport r = run_check(spec("distrokid-atmos"), in);
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].name, "Deliverable format");
    EXPECT_EQ(r.items[0].status, S::Fail);
    EXPECT_EQ(r.items[0].expected, "BWF ADM (24-bit LPCM)");
    EXPECT_EQ(r.items[0].actual, "WAV without ADM (chna/axml)");
    EXPECT_EQ(r.items[0].note, "this platform takes the ADM BWF master only");
    EXPECT_EQ(r.items[1].name, "Sample rate");

    in.probe.has_chna = true;
    in.probe.container = ContainerKind::Mp4;
    // With the chna restored, only the container is wrong. The text changes with the cause, so a
    // coded file isn't reported as a WAV that lacks its chunks.
    EXPECT_EQ(run_check(spec("distrokid-atmos"), in).items[0].actual, "coded MP4 (not a master)");

    in.probe.container = ContainerKind::Wav;
    EXPECT_EQ(find_row(run_check(spec("distrokid-atmos"), in), "Deliverable format"), nullptr);
    // Labels take any file: no format row at all.
    in.probe.has_chna = false;
    EXPECT_EQ(find_row(run_check(spec("umg-atmos"), in), "Deliverable format"), nullptr);
}

// ---- Format and layout rows ---------------------------------------------------------------

TEST(FormatRows, SampleRateAndBitDepth) {
    // The sample rate row is optional, because a target may list no rates, while the bit depth row
    // is returned for each target. That is why one result is read through an arrow and the other
    // through a dot.
    FileProbe p = test::clean_master_probe();
    p.sample_rate = 44100;
    auto row = sample_rate_row(spec("umg-atmos"), p);
    EXPECT_EQ(row->status, S::Fail);
    EXPECT_EQ(row->expected, "48000 Hz / 96000 Hz");
    EXPECT_EQ(row->actual, "44100 Hz");
    row = sample_rate_row(spec("amazon-music-hd"), p);
    // The same 44100 Hz that failed above is a warning here. The target decides the severity, and
    // the "(advisory)" in the expected text tells the reader why.
    EXPECT_EQ(row->status, S::Warn);
    EXPECT_EQ(row->expected, "48000 Hz (advisory)");
    // A WAV master that states no rate cannot be played: a failure, not a row to skip.
    p.sample_rate = 0;
    row = sample_rate_row(spec("umg-atmos"), p);
    EXPECT_EQ(row->status, S::Fail);
    EXPECT_EQ(row->actual, "0 Hz");
    EXPECT_EQ(row->note, "the file states no sample rate; it cannot be played");
    p.container = ContainerKind::Mp4;  // a coded delivery may not state it: unknown
    row = sample_rate_row(spec("umg-atmos"), p);
    EXPECT_EQ(row->status, S::Skip);
    EXPECT_EQ(row->actual, "—");
    p.container = ContainerKind::Wav;
    // The rate is still 0, which fails on a target that lists rates. This one lists none, so it
    // makes no row even for a file that states no rate.
    EXPECT_FALSE(sample_rate_row(spec("disney-plus-atmos"), p));

    // 32 bits separates an exact rule from a minimum: it fails where 24 is required exactly and
    // passes where at least 24 is enough.
    p.bits_per_sample = 32;
    CheckItem bits = bit_depth_row(spec("distrokid-atmos"), p);  // exact 24
    EXPECT_EQ(bits.status, S::Fail);
    EXPECT_EQ(bits.expected, "24-bit");
    EXPECT_EQ(bits.actual, "32-bit");
    bits = bit_depth_row(spec("umg-atmos"), p);
    EXPECT_EQ(bits.status, S::Pass);
    EXPECT_EQ(bits.expected, "≥ 24-bit");
    p.bits_per_sample = 16;
    bits = bit_depth_row(spec("amazon-music-hd"), p);
    EXPECT_EQ(bits.status, S::Warn);
    EXPECT_EQ(bits.expected, "≥ 24-bit (advisory)");
    // Zero means the depth is unknown and gives a skip, although the container is a WAV again.
    // This differs from the sample rate, where zero in a WAV is a failure.
    p.bits_per_sample = 0;
    bits = bit_depth_row(spec("umg-atmos"), p);
    EXPECT_EQ(bits.status, S::Skip);
    EXPECT_EQ(bits.actual, "—");
}

// Present chunks are not enough: a document that cannot be used fails with its reason,
// a damaged chna table warns with what is wrong with it.
TEST(FormatRows, AdmMetadataJudgesWhatWasFound) {
    struct Case {
        const char* name;
        std::vector<ProbeAnomaly> anomalies;
        S status;
        std::string actual;
        std::string note;
    };
    // Kept in one variable because the same text goes in as the anomaly's detail and must come out
    // unchanged at the end of the row's actual text.
    const std::string unsupported =
            "Unsupported ADM DirectSpeakers channel Nowhere (AC_00011001); cannot determine bed routing";
    // The kind of anomaly sets the severity. An unusable document fails and puts its reason in the
    // actual text; chna damage, reference loops and crowded tracks warn, keep the normal actual
    // text and give their details in the note, joined by "; " in the order they were found. An
    // object position out of range leaves the row passed, since it belongs to the positions row.
    const Case cases[] = {
            {"clean", {}, S::Pass, "chna=yes axml=yes", ""},
            {"automation anomalies are not the document's", {{ObjectSubject{3, "Fly"}, AnomalyKind::PositionOutOfRange, "[0.00, 1.60, 0.00] at keyframe 7 exceeds ±1"}},
             S::Pass, "chna=yes axml=yes", ""},
            {"unusable document", {{ChunkSubject{"axml"}, AnomalyKind::UnusableAdm, unsupported}}, S::Fail,
             "chna=yes axml=yes — cannot be used: " + unsupported,
             "the ADM metadata cannot be rendered, so its layout and loudness go unchecked"},
            {"chna count beyond its entries",
             {{ChunkSubject{"chna"}, AnomalyKind::ShortChnaTable, "the chna declares 65535 entries; it holds 1"}}, S::Warn,
             "chna=yes axml=yes", "the chna declares 65535 entries; it holds 1"},
            {"every damage of the table named",
             {{ChunkSubject{"chna"}, AnomalyKind::RepeatedChna, "4 chna entries repeat the track and channel of an earlier bed channel"},
              {ChunkSubject{"chna"}, AnomalyKind::MissingTrackChna, "6 chna entries name tracks the file does not have (14 channels)"}},
             S::Warn, "chna=yes axml=yes",
             "4 chna entries repeat the track and channel of an earlier bed channel; 6 chna entries name tracks the "
             "file does not have (14 channels)"},
            // The render plays each mapped track once whatever the references: told, not failed.
            {"references that loop, a crowded track",
             {{ChunkSubject{"axml"}, AnomalyKind::AdmReferenceLoop, "audioObject AO_1002 refers to itself"},
              {TrackSubject{11, "axml"}, AnomalyKind::CrowdedTrack, "track 11 is named by 100001 audioObjects"}},
             S::Warn, "chna=yes axml=yes",
             "audioObject AO_1002 refers to itself; track 11 is named by 100001 audioObjects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileProbe p = test::clean_master_probe();
        p.anomalies = c.anomalies;
        const CheckItem row = adm_metadata_row(p);
        EXPECT_EQ(row.name, "ADM metadata");
        EXPECT_EQ(row.expected, "chna + axml present");
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.actual, c.actual);
        EXPECT_EQ(row.note, c.note);
    }
}

// Every chunk the file cuts short fails first, whatever the target; the data chunk keeps
// its own texts.
TEST(CheckSpec, CutChunksFailFirstOnEveryTarget) {
    CheckInputs in;
    in.probe.anomalies.push_back({ChunkSubject{"dbmd"}, AnomalyKind::ChunkCutShort, "the dbmd chunk declares 4096 bytes; the file holds 3996"});
    // Walks the list of targets instead of naming some, so a target added to that list is tested
    // as well, and the trace names the one that failed.
    for (const DeliverySpec& target : delivery_specs()) {
        SCOPED_TRACE(target.id);
        const SpecReport r = run_check(target, in);
        ASSERT_FALSE(r.items.empty());
        const CheckItem& row = r.items[0];
        EXPECT_EQ(row.name, "dbmd chunk complete");
        EXPECT_EQ(row.status, S::Fail);
        EXPECT_EQ(row.expected, "the whole dbmd chunk the header declares");
        EXPECT_EQ(row.actual, "the dbmd chunk declares 4096 bytes; the file holds 3996");
        EXPECT_EQ(row.note, "the file ends inside its dbmd chunk: a cut or failed copy; deliver the whole file");
        EXPECT_EQ(spec_report_overall(r), S::Fail);
    }
    // Assigning the list drops the dbmd anomaly, so the data chunk is the only one cut short. Its
    // row has a name and a note of its own, and Sample rate at index 1 shows that the cut row is
    // added in front of the ordinary rows.
    in.probe.anomalies = {{ChunkSubject{"data"}, AnomalyKind::ChunkCutShort, "the data chunk declares 10 bytes; the file holds 4"}};
    const SpecReport r = run_check(spec("umg-atmos"), in);
    EXPECT_EQ(r.items[0].name, "Data chunk complete");
    EXPECT_EQ(r.items[0].expected, "the whole data chunk the header declares");
    EXPECT_EQ(r.items[0].note, "the file ends before its audio does: a cut or failed copy; deliver the whole file");
    EXPECT_EQ(r.items[1].name, "Sample rate");
}

// One LFE passes, two warn and none fails, while an empty bed gives no row, because nothing can be
// said about routing when no layout is known. Both "lfe" and "LFE2" count as LFE labels.
TEST(FormatRows, LfeChannelCountsLabelsInAnyCase) {
    FileProbe p = test::clean_master_probe();
    p.beds[3].label = "lfe";
    EXPECT_EQ(lfe_channel_row(p)->status, S::Pass);
    EXPECT_EQ(lfe_channel_row(p)->actual, "1 LFE channel");
    p.beds[3].label = "LFE";
    p.beds[4].label = "LFE2";
    auto row = lfe_channel_row(p);
    EXPECT_EQ(row->status, S::Warn);
    EXPECT_EQ(row->actual, "2 LFE channels");
    EXPECT_EQ(row->note, "more than one LFE labelled in bed");
    p.beds[3].label = "C";
    p.beds[4].label = "Ls";
    row = lfe_channel_row(p);
    EXPECT_EQ(row->status, S::Fail);
    EXPECT_EQ(row->actual, "no LFE in bed");
    EXPECT_EQ(row->note, "bed has no LFE channel — LFE routing likely wrong");
    p.beds.clear();
    EXPECT_FALSE(lfe_channel_row(p));
}

TEST(FormatRows, ObjectCountAndPositions) {
    FileProbe p = test::clean_master_probe();
    EXPECT_EQ(object_count_row(spec("umg-atmos"), p).status, S::Pass);
    EXPECT_EQ(object_count_row(spec("umg-atmos"), p).expected, "≤ 118");
    EXPECT_EQ(object_count_row(spec("amazon-music-hd"), p).expected, "≤ 118 (advisory)");
    // A cut data chunk is the container's anomaly, not an object's: it has its own row.
    p.anomalies.push_back({ChunkSubject{"data"}, AnomalyKind::ChunkCutShort, "the data chunk declares 10 bytes; the file holds 4"});
    EXPECT_EQ(object_positions_row(p)->status, S::Pass);
    EXPECT_EQ(object_positions_row(p)->actual, "all in range");
    // Losing the axml keeps the row but downgrades it to a skip: the text still says "all in
    // range", yet without the document that isn't evidence enough for a pass. Once the chna is
    // gone too, the row disappears and the object count is skipped.
    p.has_axml = false;
    auto pos = object_positions_row(p);
    EXPECT_EQ(pos->status, S::Skip);
    EXPECT_EQ(pos->actual, "all in range");
    p.has_chna = false;
    EXPECT_EQ(object_count_row(spec("umg-atmos"), p).status, S::Skip);
    EXPECT_FALSE(object_positions_row(p));
}

TEST(FormatRows, ProgrammeStartZeroTest) {
    // The text must have exactly three fields, all zero, with a fraction allowed on the seconds.
    // Blanks around it, single digits, a leading plus and a bare trailing point are accepted. A
    // minus, a doubled or lone sign, an empty field or a stray letter is refused, and so is
    // "00:00:00:00": four fields are a frame timecode, not a time, even when each is zero.
    const std::pair<const char*, bool> cases[] = {
            {"00:00:00.00000", true}, {"00:00:00", true},         {"  0:0:0.0 ", true},    {"+00:00:00.000", true},
            {"00:00:00.", true},      {"00:00:01.00000", false},  {"00:00:00.00001", false}, {"00:00", false},
            {"01:00:00:00", false},   {"-0:00:00", false},        {"+:00:00", false},       {"::", false},
            {"00:00:00:00", false},   {"00:0a:00", false},        {"++0:00:00", false},     {"", false},
    };
    // The quotes around the value make leading and trailing blanks, and the empty string, visible
    // in a failure message.
    for (auto [text, zero] : cases) EXPECT_EQ(is_zero_programme_start(text), zero) << '"' << text << '"';

    FileProbe p = test::clean_master_probe();
    p.programme_start = " 00:00:00 ";
    CheckItem row = programme_start_row(p);
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(row.actual, " 00:00:00 ");  // as stored, untrimmed
    p.programme_start = "00:00:10.00000";
    row = programme_start_row(p);
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_TRUE(row.note.starts_with("audioProgramme starts at a non-zero timecode - usually a leftover"));
    // A missing start isn't taken for zero: the row is skipped and names the missing element.
    p.programme_start.reset();
    row = programme_start_row(p);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "not analyzed");
    EXPECT_EQ(row.note, "no audioProgramme element");
}

TEST(FormatRows, BinauralCounts) {
    struct Case {
        BinauralModeCounts counts;
        BinauralSource source;
        const char* spec_id;
        S status;
        const char* actual;
        const char* note;
    };
    // This text is the whole note of a passed row and the second half of a flagged one, joined by
    // "; ". It appears only for counts from the dbmd segment; counts from axml need no remark
    // about their source.
    constexpr const char* kSeg10 = "source: dbmd segment 10 (Dolby-private, per-element mapping pinned 2026-09-04)";
    // Only a uniform Off or Mid is flagged, and only where the target has a rule on it: 12 Off
    // blocks warn on one target and pass on another. Three Near blocks pass although they are
    // uniform too. Four zeros mean that the attribute was there but held no known value, so the
    // row is skipped and doesn't read as an even distribution.
    const Case cases[] = {
            {{12, 0, 0, 0}, BinauralSource::Axml, "umg-atmos", S::Warn, "all Off (12 blocks)",
             "UMG: prohibited, fails technical QC"},
            {{12, 0, 0, 0}, BinauralSource::Axml, "distrokid-atmos", S::Pass, "all Off (12 blocks)", ""},
            {{0, 0, 7, 0}, BinauralSource::Axml, "umg-atmos", S::Warn, "all Mid (7 blocks)",
             "UMG: flagged for approval (default neglected)"},
            {{0, 0, 7, 0}, BinauralSource::DbmdSeg10, "umg-atmos", S::Warn, "all Mid (7 blocks)",
             "UMG: flagged for approval (default neglected); source: dbmd segment 10 (Dolby-private, per-element "
             "mapping pinned 2026-09-04)"},
            {{1, 2, 3, 4}, BinauralSource::Axml, "umg-atmos", S::Pass, "off/near/mid/far = 1/2/3/4", ""},
            {{1, 2, 3, 4}, BinauralSource::DbmdSeg10, "umg-atmos", S::Pass, "off/near/mid/far = 1/2/3/4", kSeg10},
            {{0, 3, 0, 0}, BinauralSource::Axml, "umg-atmos", S::Pass, "off/near/mid/far = 0/3/0/0", ""},
            {{0, 0, 0, 0}, BinauralSource::Axml, "umg-atmos", S::Skip, "unrecognised values in axml",
             "binauralRenderMode attribute present in axml but no value is off/near/mid/far; dbmd segment 10 not "
             "consulted (axml takes precedence)"},
    };
    for (const Case& c : cases) {
        FileProbe p = test::clean_master_probe();
        // Counts and source are set as a pair, because the row needs the source to word its note
        // about where the counts came from.
        p.binaural_modes = c.counts;
        p.binaural_source = c.source;
        const CheckItem row = binaural_metadata_row(spec(c.spec_id), p);
        EXPECT_EQ(row.status, c.status) << c.actual;
        EXPECT_EQ(row.actual, c.actual);
        EXPECT_EQ(row.note, c.note) << c.actual;
    }
    FileProbe p = test::clean_master_probe();
    EXPECT_EQ(binaural_metadata_row(spec("umg-atmos"), p).expected, "Not all Off (UMG Required)");
    EXPECT_EQ(binaural_metadata_row(spec("tme-atmos"), p).expected,
              "informational (this platform states no binaural rule)");
}

TEST(FormatRows, BinauralFromDolbyMetadata) {
    FileProbe p = test::clean_master_probe();
    // With no counts from either source, the row falls back on what the dbmd report says about
    // segment 10. The steps below change only that part and tell apart why nothing can be
    // reported.
    p.binaural_modes.reset();
    p.binaural_source.reset();
    // Builds a segment report from pairs of raw byte and decoded mode, numbering the elements from
    // zero in list order. Both values are given because the row judges by the mode but prints the
    // raw bytes it could not recognise.
    auto elements = [](std::initializer_list<std::pair<std::uint8_t, BinauralRenderMode>> list) {
        AtmosBinaural b;
        std::uint64_t i = 0;
        for (auto [raw, mode] : list) b.elements.push_back(BinauralElement{i++, raw, mode});
        return b;
    };
    constexpr const char* kA = "no binauralRenderMode attribute in axml";
    using M = BinauralRenderMode;

    CheckItem row = binaural_metadata_row(spec("umg-atmos"), p);  // dbmd without segment 10
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "not stored in ADM BWF");
    EXPECT_EQ(row.note, std::string(kA) + " and no per-element bytes in dbmd segment 10");

    // Of eight elements only 0x41 has a known mode, hence "7 of 8". The unknown bytes are listed
    // once each in rising order: 0x07 occurs twice, so there are six different values, of which
    // four are shown and two, 0xc8 and 0xff, become "+2 more".
    p.dbmd->atmos_binaural = elements({{0xff, M::Unknown}, {0x07, M::Unknown}, {0x41, M::Near}, {0x07, M::Unknown},
                                       {0xc8, M::Unknown}, {0x09, M::Unknown}, {0x0c, M::Unknown}, {0x30, M::Unknown}});
    row = binaural_metadata_row(spec("umg-atmos"), p);
    EXPECT_EQ(row.actual, "unrecognised bytes in dbmd segment 10");
    EXPECT_EQ(row.note, std::string(kA) +
                                "; dbmd segment 10 per-element bytes: 7 of 8 unrecognised (0x07, 0x09, 0x0c, 0x30, "
                                "+2 more), so no distribution is reported");

    // No byte is unknown here, but a known mode stands next to an unset one. As the probe carries
    // no counts, the row says that the bytes weren't summarised and doesn't count them itself.
    p.dbmd->atmos_binaural = elements({{0x00, M::Unset}, {0x41, M::Near}});
    row = binaural_metadata_row(spec("umg-atmos"), p);
    EXPECT_EQ(row.actual, "not summarised");
    EXPECT_EQ(row.note,
              std::string(kA) + "; dbmd segment 10 per-element bytes present but not summarised on this probe");

    // When each element is unset, the segment holds no choice at all, so the actual text is the
    // same as for a file without the segment; only the note tells that the bytes were there.
    p.dbmd->atmos_binaural = elements({{0x00, M::Unset}, {0x00, M::Unset}, {0x00, M::Unset}});
    row = binaural_metadata_row(spec("umg-atmos"), p);
    EXPECT_EQ(row.actual, "not stored in ADM BWF");
    EXPECT_EQ(row.note, std::string(kA) + "; dbmd segment 10 per-element bytes: 3 of 3 unset (0x00)");
    EXPECT_EQ(row.status, S::Skip);
}

TEST(FormatRows, ChannelCountBounds) {
    FileProbe p = test::clean_master_probe();
    const DeliverySpec& fuga = spec("fuga-atmos");  // minimum 8
    struct Case {
        std::uint16_t channels;
        S status;
        const char* actual;
    };
    // The two limits differ in weight: more than 128 channels warns, fewer than the platform's 8
    // fails, and both 8 and 128 themselves pass. Zero is below the minimum as well but means an
    // unknown count, so it has to be skipped, not failed.
    for (const Case& c : {Case{129, S::Warn, "129 channels (exceeds 128)"}, Case{6, S::Fail, "6 channels (fewer than 8)"},
                          Case{0, S::Skip, "not analyzed"}, Case{8, S::Pass, "8 channels"},
                          Case{128, S::Pass, "128 channels"}}) {
        p.channels = c.channels;
        const CheckItem row = channel_count_row(fuga, p);
        EXPECT_EQ(row.status, c.status) << c.channels;
        EXPECT_EQ(row.actual, c.actual);
        EXPECT_EQ(row.expected, "8–128 (platform minimum; Dolby Atmos Music master MUST ≤ 128)");
    }
    // The same six channels pass on a target that states no minimum, and its expected text names
    // only the upper limit.
    p.channels = 6;
    EXPECT_EQ(channel_count_row(spec("umg-atmos"), p).status, S::Pass);
    EXPECT_EQ(channel_count_row(spec("umg-atmos"), p).expected, "<= 128 (Dolby Atmos Music master MUST)");
}

// ---- LFE, size, silence and height --------------------------------------------------------

TEST(SignalRows, LfeBandLimit) {
    const FileProbe p = test::clean_master_probe();
    LfeBandStats s = test::quiet_lfe();
    // -11.9 dB is over the -12 dB limit and would warn by itself. The peak of -62 dBFS lies under
    // the -60 dBFS dither limit, and that test must come first: a ratio taken from noise says
    // nothing about programme content.
    s.hf_ratio_db = -11.9;
    s.peak_dbfs = -62.0;
    CheckItem row = lfe_band_limit_row(p, s);
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(row.expected, "HF ratio ≤ -12 dB (advisory)");
    EXPECT_EQ(row.actual, "LFE dither only (peak -62.0 dBFS)");
    EXPECT_EQ(row.note,
              "no programme on the LFE: a peak at or below -60 dBFS is dither or noise floor, not full-band content");
    // With a real peak the ratio counts again. Exactly -12.0 still passes and -11.9 warns, so the
    // limit itself is allowed.
    s.peak_dbfs = -20.0;
    s.hf_ratio_db = -12.0;
    row = lfe_band_limit_row(p, s);
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(row.actual, "HF ratio -12.0 dB");
    EXPECT_EQ(row.note, "");
    s.hf_ratio_db = -11.9;
    row = lfe_band_limit_row(p, s);
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.note,
              "above -12 dB provisional threshold - Apple: full-frequency content must not be present in LFE; UMG: "
              "low-pass 100-150 Hz");
    // A missing ratio is what marks the channel as silent: the peak of -20 dBFS is still set, yet
    // the row reads "LFE silent" and passes. Missing statistics as a whole are a different matter
    // and give a skip.
    s.hf_ratio_db.reset();
    row = lfe_band_limit_row(p, s);
    EXPECT_EQ(row.actual, "LFE silent");
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(lfe_band_limit_row(p, std::nullopt).status, S::Skip);
}

TEST(SignalRows, LfeAbove400Hz) {
    const FileProbe p = test::clean_master_probe();
    const DeliverySpec& sony = spec("sony-music");
    LfeBandStats s = test::quiet_lfe();
    // At one decimal this level would print as -60.0, equal to the limit, next to a warning. The
    // row shows two decimals in that case, so that the reader can see the excess.
    s.above_400hz_peak_dbfs = -59.96;
    // This is a bin of a 4096-point spectrum at 48 kHz: the bins are 11.71875 Hz apart, and 36 of
    // them give 421.875 Hz, shown as 422.
    s.above_400hz_peak_hz = 421.875;
    auto row = lfe_above_400hz_row(sony, p, s);
    EXPECT_EQ(row->status, S::Warn);
    EXPECT_EQ(row->expected, "≤ -60 dBFS at ≥ 400 Hz (Sony QC)");
    EXPECT_EQ(row->actual, "-59.96 dBFS @ 422 Hz");
    EXPECT_TRUE(row->note.starts_with("Sony QC rejects an active LFE with content louder than -60 dBFS"));
    s.above_400hz_peak_dbfs = -60.0;
    row = lfe_above_400hz_row(sony, p, s);
    EXPECT_EQ(row->status, S::Pass);
    EXPECT_EQ(row->actual, "-60.0 dBFS @ 422 Hz");
    EXPECT_TRUE(row->note.starts_with("peak-hold spectrum, 4096-point Hann"));
    // A level without its frequency counts as coming from an older report, so the row is skipped
    // even though -60.0 would pass.
    s.above_400hz_peak_hz.reset();
    row = lfe_above_400hz_row(sony, p, s);
    EXPECT_EQ(row->status, S::Skip);
    EXPECT_EQ(row->note, "this report predates the 400 Hz spectrum; check the file again");
    // The frequency is still missing here, so this also shows that the test for a silent channel
    // comes before the one for an older report.
    s.peak_dbfs.reset();
    EXPECT_EQ(lfe_above_400hz_row(sony, p, s)->actual, "LFE silent");
    EXPECT_FALSE(lfe_above_400hz_row(spec("umg-atmos"), p, s));
}

TEST(SignalRows, FileSizeAgainstTheCap) {
    FileProbe p = test::clean_master_probe();
    const DeliverySpec& sony = spec("sony-music");
    // One byte under the cap passes and is shown as 1.99 GB. The figure is cut off, not rounded,
    // since rounding would print 2.00 GB beside a pass under "< 2.00 GB". Exactly 2,000,000,000
    // bytes is already too large.
    p.file_bytes = 1'999'999'999;
    auto row = file_size_row(sony, p, test::clean_levels());
    EXPECT_EQ(row->status, S::Pass);
    EXPECT_EQ(row->expected, "< 2.00 GB (The Orchard)");
    EXPECT_EQ(row->actual, "1.99 GB");
    p.file_bytes = 2'000'000'000;
    row = file_size_row(sony, p, test::clean_levels());
    EXPECT_EQ(row->status, S::Warn);
    EXPECT_EQ(row->note, "The Orchard (Sony's distributor) rejects an ADM BWF of 2.00 GB or more, whatever its length");
    // A size of zero means that the size is unknown. It would pass a plain comparison with the
    // cap, so it has to be skipped.
    p.file_bytes = 0;
    EXPECT_EQ(file_size_row(sony, p, std::nullopt)->status, S::Skip);
    EXPECT_FALSE(file_size_row(spec("umg-atmos"), p, std::nullopt));
}

TEST(SignalRows, FileSizeSavingsArithmetic) {
    // 2,100,000,000 bytes, 24-bit, 48 kHz, 240 s: two all-zero objects take out
    // 2 × 3 × 11,520,000 bytes and the file is still over.
    FileProbe p = test::clean_master_probe();
    p.file_bytes = 2'100'000'000;
    ChannelLevels l = test::clean_levels();
    l.rms_db[10] = l.peak_db[10] = -kInf;
    l.rms_db[11] = l.peak_db[11] = -kInf;
    // The two tracks hold 69,120,000 bytes together, which leaves 2,030,880,000: shown as 2.03 GB
    // and still over the cap.
    EXPECT_EQ(size_without_tracks(p, 2), 2'100'000'000u - 2u * 3u * 11'520'000u);
    auto row = file_size_row(spec("sony-music"), p, l);
    EXPECT_EQ(row->note,
              "The Orchard (Sony's distributor) rejects an ADM BWF of 2.00 GB or more, whatever its length; removing "
              "the 2 all-zero silent objects brings it to about 2.03 GB at best (still over)");
    // One quiet object stays; a smaller file gets under the cap.
    p.file_bytes = 2'010'000'000;
    // A peak of -75 keeps the object flagged as silent but no longer all zeros, so only one track
    // is taken out: 2,010,000,000 minus 34,560,000 is 1,975,440,000, which is cut off to 1.97 GB.
    // The note must not promise the quiet object's bytes, because taking it out could be heard.
    l.peak_db[11] = -75.0;
    l.rms_db[11] = -90.0;
    row = file_size_row(spec("sony-music"), p, l);
    EXPECT_EQ(row->note,
              "The Orchard (Sony's distributor) rejects an ADM BWF of 2.00 GB or more, whatever its length; removing "
              "the 1 all-zero silent objects brings it to about 1.97 GB at best; 1 other flagged objects are quiet, "
              "not all zeros, and stay unless removing them is provably inaudible");
    // The removal can never go below zero.
    p.file_bytes = 2'000'000'000;
    // At this length three tracks would hold far more bytes than the file. The sizes are unsigned,
    // so a plain subtraction would wrap round to a huge number; the result has to stop at zero.
    p.duration_secs = 1e12;
    EXPECT_EQ(size_without_tracks(p, 3), 0u);
}

// The last two arguments are how many flagged objects can be removed and how many have to stay.
// Unlike the size row, which works out its split from the levels, the advice takes these counts
// from the caller.
TEST(SignalRows, FileSizeAdvisory) {
    FileProbe p = test::clean_master_probe();
    p.file_bytes = 2'100'000'000;
    EXPECT_FALSE(file_size_advisory(spec("umg-atmos"), p, 2, 1));
    constexpr std::string_view kHead =
            "The Orchard (Sony's distributor) rejects an ADM BWF of 2.00 GB or more, whatever its length";
    EXPECT_EQ(*file_size_advisory(spec("sony-music"), p, 2, 1),
              std::string(kHead) +
                      "; Remove silent objects can take out 2 of the 3 flagged objects, which brings it to about 2.03 "
                      "GB (still over); 1 stay (it says why)");
    // 2,050,000,000 minus 69,120,000 is 1,980,880,000, which is under the cap, so "(still over)"
    // disappears. With no object staying behind, the last clause goes as well.
    p.file_bytes = 2'050'000'000;
    EXPECT_EQ(*file_size_advisory(spec("sony-music"), p, 2, 0),
              std::string(kHead) +
                      "; Remove silent objects can take out 2 of the 2 flagged objects, which brings it to about 1.98 "
                      "GB");
    EXPECT_EQ(*file_size_advisory(spec("sony-music"), p, 0, 4),
              std::string(kHead) +
                      "; none of the 4 flagged silent objects can be removed safely, so removing them does not help "
                      "here");
}

TEST(SignalRows, SilentObjects) {
    FileProbe p = test::clean_master_probe();
    p.objects.clear();
    // 24 channels leave room for track 21 further down, while track 99 stays beyond the end, so
    // both kinds of lookup are tested on the same levels.
    ChannelLevels l = test::clean_levels(24);
    for (std::uint32_t t = 11; t <= 20; ++t) p.objects.push_back(ProbeObject{t, "o", {0, 0, 0}, 1.0f});
    // Nine of the ten objects are silent because the row lists at most eight track numbers: the
    // ninth shows the "..." while the total still says 9.
    for (std::uint32_t t = 11; t <= 19; ++t) l.rms_db[t - 1] = l.peak_db[t - 1] = -kInf;
    CheckItem row = silent_objects_row(p, l);
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.expected, "RMS ≥ -80 or peak ≥ -70 dBFS (advisory)");
    EXPECT_EQ(row.actual, "9 silent objects (indexes 11, 12, 13, 14, 15, 16, 17, 18, ...)");
    EXPECT_EQ(row.note, "UMG flags for approval; Sony: no silent objects");

    // Thresholds are strict, and a NaN level is not below them.
    l.rms_db[19] = -80.0;
    // The object on track 20 has a peak well below its limit, but its RMS is exactly -80 and so
    // not below it. Both levels have to be under their limits for an object to count as silent, so
    // the total stays at nine.
    l.peak_db[19] = -90.0;
    // Track 0 means no track and 99 lies past the 24 channels, so neither has a level. They are
    // counted apart, and the note mentions them, instead of being taken for silent or for active.
    p.objects.push_back(ProbeObject{0, "untracked", {0, 0, 0}, 1.0f});
    p.objects.push_back(ProbeObject{99, "beyond", {0, 0, 0}, 1.0f});
    const SilentObjects s = find_silent_objects(p, l);
    EXPECT_EQ(s.tracks.size(), 9u);
    EXPECT_EQ(s.without_levels, 2u);
    row = silent_objects_row(p, l);
    EXPECT_EQ(row.note, "UMG flags for approval; Sony: no silent objects; 2 object channel(s) unavailable");

    // If no object is silent but some could not be evaluated, the row must be skipped: a pass
    // would claim something about objects that were never measured.
    p.objects = {ProbeObject{0, "untracked", {0, 0, 0}, 1.0f}};
    row = silent_objects_row(p, l);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "1 object channel(s) unavailable");
    EXPECT_EQ(row.note, "could not evaluate every object channel");

    p.objects = {ProbeObject{21, "nan", {0, 0, 0}, 1.0f}};
    // NaN compares false with both limits, so the object isn't flagged and the row passes with a
    // count of zero.
    l.rms_db[20] = l.peak_db[20] = std::nan("");
    EXPECT_EQ(silent_objects_row(p, l).actual, "0 silent objects");
    EXPECT_EQ(silent_objects_row(p, l).status, S::Pass);
    p.objects.clear();
    EXPECT_EQ(silent_objects_row(p, l).actual, "no objects");
    EXPECT_EQ(silent_objects_row(p, std::nullopt).actual, "not analyzed");

    // Tracks 11 and 12 are all zeros and track 20 is at a finite level. 0 and 200 are outside the
    // level arrays and must be passed over without being read, which leaves 2.
    EXPECT_EQ(count_all_zero_tracks({11, 12, 0, 200, 20}, l), 2u);
}

TEST(SignalRows, HeightContent) {
    FileProbe p = test::clean_master_probe();
    ChannelLevels l = test::clean_levels();
    EXPECT_EQ(height_content_row(p, l).actual, "both");
    EXPECT_EQ(height_content_row(p, l).expected, "active height bed above -60 dBFS or object Z > 0.1 (advisory)");

    // Case and separators don't matter to the label test: "T_O_P" is accepted like "Top", and a
    // prefix such as "RC_" doesn't hide the height label after it.
    for (const char* label : {"Top Front Left", "Ltf", "RC_Rtr", "height-2", "T_O_P"}) EXPECT_TRUE(is_height_label(label)) << label;
    for (const char* label : {"RC_L", "Lss", "LFE", "Ltm"}) EXPECT_FALSE(is_height_label(label)) << label;

    // The first motion entry of a track decides, even when a later one rises.
    p.motion = {ObjectMotion{11, 0, 0, 0, 0.05}, ObjectMotion{11, 0, 0, 0, 0.5}, ObjectMotion{12, 0, 0, 0, 0.1}};
    // Track 11 starts at 0.05, so its later rise to 0.5 doesn't count, and track 12 is at exactly
    // 0.1, which isn't above the limit. With no elevated object left, only the beds remain.
    EXPECT_EQ(height_content_row(p, l).actual, "height beds");
    l.rms_db[8] = -60.0;  // not above -60
    l.rms_db[9] = -75.0;
    CheckItem row = height_content_row(p, l);
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.actual, "no height content");
    EXPECT_EQ(row.note, "Sony: not eligible as Dolby Atmos, deliver as Multi-channel Audio");

    // Track 12 is now clearly raised while the beds stay under their limit, so the objects alone
    // carry the height content.
    p.motion = {ObjectMotion{12, 0, 0, 0, 0.5}};
    EXPECT_EQ(height_content_row(p, l).actual, "elevated objects");
    // Height alone isn't enough, as the object must also be audible: -80.5 dB is too quiet and
    // brings back the warning, while exactly -80.0 counts as active. This matches the silence
    // rule, where -80 isn't silent either.
    l.rms_db[11] = -80.5;  // the elevated object is not active
    EXPECT_EQ(height_content_row(p, l).status, S::Warn);
    l.rms_db[11] = -80.0;
    EXPECT_EQ(height_content_row(p, l).status, S::Pass);
    // A track number of 0 is never active.
    p.objects = {ProbeObject{0, "x", {0, 0, 0}, 1.0f}};
    p.motion = {ObjectMotion{0, 0, 0, 0, 0.9}};
    // Track 0 has no place in arrays indexed by track minus one. Treating it as inactive keeps the
    // lookup inside the array and leaves the file without height content despite a position of
    // 0.9.
    EXPECT_EQ(height_content_row(p, l).status, S::Warn);
    EXPECT_EQ(height_content_row(p, std::nullopt).status, S::Skip);
}

// ---- Loudness, sync, dialnorm and authenticity ------------------------------------------

TEST(LoudnessRows, TruePeakDisplayRounding) {
    const DeliverySpec& umg = spec("umg-atmos");
    std::string bed_note(measurement_basis_note(LoudnessBasis::Render51Bed));
    // The basis decides how many decimals are shown. On the rendered 5.1 bed -0.96 prints as -1.0,
    // the same as the ceiling, although the comparison uses the exact value and warns. The extra
    // sentence explains that apparent contradiction.
    CheckItem row = true_peak_row(umg, test::loudness_on(LoudnessBasis::Render51Bed, -20, -0.96));
    EXPECT_EQ(row.actual, "-1.0 dBTP");
    EXPECT_EQ(row.expected, "≤ -1.0 dBTP");
    EXPECT_EQ(row.note,
              bed_note + " Unrounded true peak: -0.9600 dBTP; exceeds the threshold before display rounding.");
    EXPECT_EQ(row.status, S::Warn);  // over the ceiling warns on this target

    // On this basis the same figure is shown with two decimals, so the excess is visible and no
    // extra sentence is needed.
    row = true_peak_row(umg, test::loudness_on(LoudnessBasis::Render714, -20, -0.96));
    EXPECT_EQ(row.actual, "-0.96 dBTP");
    EXPECT_EQ(row.note, measurement_basis_note(LoudnessBasis::Render714));
    EXPECT_EQ(row.status, S::Warn);

    // Shown one decimal apart from the ceiling: no unrounded sentence.
    row = true_peak_row(umg, test::loudness_on(LoudnessBasis::DolbyRendererReport, -20, -0.5));
    EXPECT_EQ(row.actual, "-0.5 dBTP");
    EXPECT_EQ(row.note, measurement_basis_note(LoudnessBasis::DolbyRendererReport));

    row = true_peak_row(umg, test::loudness_on(LoudnessBasis::Render51Bed, -20, -1.0));
    EXPECT_EQ(row.status, S::Pass);

    // A copy of the target lets single flags be changed without touching the shared one. With the
    // warning flag off, a peak over the ceiling fails; marking the ceiling as advisory then turns
    // it back into a warning and adds "(advisory)" to the expected text.
    DeliverySpec strict = umg;
    strict.true_peak_over_warns = false;
    EXPECT_EQ(true_peak_row(strict, test::loudness_on(LoudnessBasis::SourceBed, -20, 0.2)).status, S::Fail);
    strict.true_peak_advisory = true;
    row = true_peak_row(strict, test::loudness_on(LoudnessBasis::SourceBed, -20, 0.2));
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.expected, "≤ -1.0 dBTP (advisory)");
}

TEST(LoudnessRows, TruePeakThatIsNotANumberNeverPasses) {
    DeliverySpec strict = spec("umg-atmos");
    strict.true_peak_over_warns = false;
    // NaN compares false with any number, so a plain test for "over the ceiling" would let it
    // through. It must take the same path as an excess: Fail on the strict copy and Warn on the
    // unchanged target below. A dash is shown in place of a figure.
    CheckItem row = true_peak_row(strict, test::loudness_on(LoudnessBasis::Render51Bed, -20, std::nan("")));
    EXPECT_EQ(row.status, S::Fail);
    EXPECT_EQ(row.actual, "—");
    EXPECT_EQ(row.note, measurement_basis_note(LoudnessBasis::Render51Bed));
    EXPECT_EQ(true_peak_row(spec("umg-atmos"), test::loudness_on(LoudnessBasis::Render714, -20, std::nan(""))).status,
              S::Warn);
}

TEST(LoudnessRows, TruePeakWithoutAFigure) {
    const DeliverySpec& umg = spec("umg-atmos");
    CheckItem row = true_peak_row(umg, std::nullopt);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "not measured");
    EXPECT_EQ(row.expected, "≤ -1.0 dBTP");
    // The basis is unavailable although a peak of -3 is given, so the row must skip without using
    // it. The reason goes into the note, which stays empty when no reason is known.
    LoudnessResult r = test::loudness_on(LoudnessBasis::Unavailable, -20, -3);
    r.basis_error = "why";
    row = true_peak_row(umg, r);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "analysis incomplete — measurement basis unavailable");
    EXPECT_EQ(row.note, "why");
    r.basis_error.reset();
    EXPECT_EQ(true_peak_row(umg, r).note, "");
    // Measured without one sample above zero: the peak of digital silence, which is under
    // every ceiling.
    r = test::loudness_on(LoudnessBasis::Render714, -20, -3);
    r.true_peak_dbtp.reset();
    row = true_peak_row(umg, r);
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(row.actual, "-inf dBTP (digital silence)");
    EXPECT_EQ(row.note, measurement_basis_note(LoudnessBasis::Render714));
}

TEST(LoudnessRows, IntegratedLoudnessWindowWithTolerance) {
    DeliverySpec s = spec("warner-music");
    s.loudness_window_lufs = LufsWindow{-18.0, -14.0};
    // -13.95 lies outside -18 … -14 but inside it widened by 0.1 LU.
    s.loudness_tolerance_lu = 0.1;
    // A tolerance brings a second decimal into the display, since -13.95 can only be understood
    // against the widened edge of -13.9 when it isn't rounded. The tolerance applies to both ends:
    // -18.1 still passes and -18.11 warns.
    auto row = integrated_loudness_row(s, test::loudness_on(LoudnessBasis::Render714, -13.95, -2));
    EXPECT_EQ(row->status, S::Pass);
    EXPECT_EQ(row->actual, "-13.95 LUFS");
    EXPECT_EQ(row->expected, "-18 … -14 LUFS (±0.1) (advisory)");
    EXPECT_EQ(row->note, measurement_basis_note(LoudnessBasis::Render714));
    row = integrated_loudness_row(s, test::loudness_on(LoudnessBasis::Render714, -18.1, -2));
    EXPECT_EQ(row->status, S::Pass);
    row = integrated_loudness_row(s, test::loudness_on(LoudnessBasis::Render714, -18.11, -2));
    EXPECT_EQ(row->status, S::Warn);
    // Without a tolerance one decimal is shown, and status and text have to agree: -13.95 is
    // outside and prints as -13.9, while -14.05 is inside and prints as -14.1. Neither value is
    // exact in binary, so the tenth shown follows from the stored number.
    s.loudness_tolerance_lu = 0.0;
    row = integrated_loudness_row(s, test::loudness_on(LoudnessBasis::Render714, -13.95, -2));
    EXPECT_EQ(row->status, S::Warn);
    EXPECT_EQ(row->actual, "-13.9 LUFS");
    row = integrated_loudness_row(s, test::loudness_on(LoudnessBasis::Render714, -14.05, -2));
    EXPECT_EQ(row->status, S::Pass);
    EXPECT_EQ(row->actual, "-14.1 LUFS");
    // NaN lies neither inside nor outside the window when compared, so the row must not take a
    // failed "outside" test as a pass.
    row = integrated_loudness_row(s, test::loudness_on(LoudnessBasis::Render714, std::nan(""), -2));
    EXPECT_EQ(row->status, S::Warn);
    // With no measurement at all the expected text has no "(advisory)"; with a result whose basis
    // is unavailable it does. The two states therefore differ in more than their actual text.
    row = integrated_loudness_row(s, std::nullopt);
    EXPECT_EQ(row->status, S::Skip);
    EXPECT_EQ(row->expected, "-18 … -14 LUFS");
    LoudnessResult u;
    u.basis = LoudnessBasis::Unavailable;
    u.basis_error = "loudness measurement failed: x";
    row = integrated_loudness_row(s, u);
    EXPECT_EQ(row->expected, "-18 … -14 LUFS (advisory)");
    EXPECT_EQ(row->actual, "analysis incomplete — measurement basis unavailable");
    EXPECT_EQ(row->note, "loudness measurement failed: x");
    // Apple's window has no lower bound.
    EXPECT_EQ(integrated_loudness_row(spec("apple-music"), std::nullopt)->expected, "≤ -18 LUFS");
    EXPECT_FALSE(integrated_loudness_row(spec("netflix-film-atmos"), std::nullopt));
}

TEST(SyncRows, StatesAndTolerances) {
    // This reminder closes the notes checked below, after the reason for the state or the
    // platform's own remark, so each expected note is put together from two parts.
    constexpr std::string_view kG =
            "gapless album boundaries (half-frame) are a project-level check - align the full album in your DAW";
    std::vector<CheckItem> items;
    // The function appends to the list it is given, alignment first and duration second, and adds
    // both rows even when no comparison was requested. The list is therefore cleared before each
    // later call, or index 0 would still be the old row.
    append_stereo_rows(items, spec("umg-atmos"), SyncNotRequested{});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "Stereo alignment");
    EXPECT_EQ(items[0].expected, "within 50 ms (advisory)");
    EXPECT_EQ(items[0].actual, "not analyzed");
    EXPECT_EQ(items[0].note, fmt::format("no stereo reference (pass --stereo-ref); {}", kG));
    EXPECT_EQ(items[1].name, "Duration match");
    EXPECT_EQ(items[1].expected, "within 41.7 ms (advisory)");
    EXPECT_EQ(items[1].status, S::Skip);

    items.clear();
    append_stereo_rows(items, spec("umg-atmos"), SyncNoResult{});
    EXPECT_EQ(items[0].actual, "not measured");
    EXPECT_EQ(items[1].note, fmt::format("correlation too weak - is this the right stereo master?; {}", kG));
    items.clear();
    append_stereo_rows(items, spec("umg-atmos"), SyncFailed{});
    EXPECT_EQ(items[0].note, fmt::format("stereo comparison failed - see warning; {}", kG));

    struct Case {
        const char* spec_id;
        double offset, delta;
        S alignment, duration;
        const char* alignment_actual;
        const char* duration_actual;
        const char* duration_expected;
    };
    // The sign doesn't matter for the limits: -50.0 passes and -50.1 warns. Durations of 41.7 and
    // 41.8 ms both print as +0.042 s, so only the status shows which side of the limit they are
    // on. Where the durations must be the same, one sample at 48 kHz lasts about 0.021 ms, so 0.01
    // passes and -0.03 warns, although it prints as -0.000 s.
    const Case cases[] = {
            {"umg-atmos", -50.0, 41.7, S::Pass, S::Pass, "-50.0 ms, correlation 0.800", "+0.042 s",
             "within 41.7 ms (advisory)"},
            {"umg-atmos", -50.1, 41.8, S::Warn, S::Warn, "-50.1 ms, correlation 0.800", "+0.042 s",
             "within 41.7 ms (advisory)"},
            {"distrokid-atmos", 0.0, 0.01, S::Pass, S::Pass, "+0.0 ms, correlation 0.800", "+0.000 s",
             "same duration (within one sample)"},
            {"distrokid-atmos", 0.0, -0.03, S::Pass, S::Warn, "+0.0 ms, correlation 0.800", "-0.000 s",
             "same duration (within one sample)"},
            {"tunecore-atmos", 5.0, -50.0, S::Pass, S::Pass, "+5.0 ms, correlation 0.800", "-0.050 s", "within 50 ms"},
    };
    for (const Case& c : cases) {
        items.clear();
        append_stereo_rows(items, spec(c.spec_id), SyncResult{c.offset, 0.8, c.delta, "ref.wav"});
        EXPECT_EQ(items[0].status, c.alignment) << c.spec_id << ' ' << c.offset;
        EXPECT_EQ(items[0].actual, c.alignment_actual);
        EXPECT_EQ(items[1].status, c.duration) << c.spec_id << ' ' << c.delta;
        EXPECT_EQ(items[1].actual, c.duration_actual);
        EXPECT_EQ(items[1].expected, c.duration_expected);
    }
    items.clear();
    // Both values are over their limits here, so each note starts with the rule that was broken
    // and ends with the general reminder.
    append_stereo_rows(items, spec("umg-atmos"), SyncResult{-60.0, 0.8, 100.0, "ref.wav"});
    EXPECT_EQ(items[0].note, fmt::format("Sony: 50ms phase alignment tolerance, may be subject to rejection; {}", kG));
    EXPECT_EQ(items[1].note,
              fmt::format("Dolby: duration MUST match stereo deliverable (end silence < 1 frame); {}", kG));
}

TEST(OtherRows, DialnormAndAuthenticity) {
    FileProbe p = test::clean_master_probe();
    EXPECT_EQ(dialnorm_row(p).actual, "-31 dB");
    EXPECT_EQ(dialnorm_row(p).status, S::Pass);
    // The row gives a value only when the report holds one. From here the test takes away one
    // source at a time, and each step has its own text, because a report without the value, a
    // chunk that could not be read and a chunk that isn't there mean different things for the
    // file.
    p.dbmd->dialnorm_db.reset();
    EXPECT_EQ(dialnorm_row(p).actual, "dbmd present");
    EXPECT_EQ(dialnorm_row(p).note, "segment 7 parsed");
    EXPECT_EQ(dialnorm_row(p).status, S::Skip);
    // A dbmd chunk that is there but gave no report (cut short, unreadable) is not absent.
    p.dbmd.reset();
    EXPECT_EQ(dialnorm_row(p).actual, "dbmd unreadable");
    EXPECT_EQ(dialnorm_row(p).status, S::Skip);
    p.has_dbmd = false;
    EXPECT_EQ(dialnorm_row(p).actual, "no dbmd chunk");

    // Three states without a score, each with its own text, so that a failed analysis isn't
    // mistaken for one that nobody asked for.
    EXPECT_EQ(authenticity_row(AuthenticityNotRequested{}).actual, "not requested");
    EXPECT_EQ(authenticity_row(AuthenticityFailed{"boom"}).actual, "analysis failed — boom");
    EXPECT_EQ(authenticity_row(AuthenticityNotMeasured{}).actual, "not measured");
    AuthenticityResult a;
    a.score = 31;
    a.verdict = AuthenticityVerdict::LikelySynthetic;
    // 0.875 is exact in binary, so the "0.88" expected below depends only on the formatting to two
    // decimals and not on the precision of a float.
    a.height_coherence = 0.875f;
    CheckItem row = authenticity_row(a);
    EXPECT_EQ(row.actual, "31/100 · Likely synthetic · coh 0.88");
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.note, "likely synthetic (provisional thresholds - not auto-Fail)");
    EXPECT_EQ(row.expected, "discrete height bed");
}

// A trailing slash is ignored, so "/a/b/" gives "b". The root and ".." name no file and give no
// value, and neither does a name that isn't valid UTF-8, where the byte 0xff can never occur.
TEST(CheckFileName, LastComponentAsUtf8) {
    EXPECT_EQ(check_file_name("/a/b/Song.wav"), "Song.wav");
    EXPECT_EQ(check_file_name("Song.wav"), "Song.wav");
    EXPECT_EQ(check_file_name("/a/b/"), "b");
    EXPECT_EQ(check_file_name("/"), std::nullopt);
    EXPECT_EQ(check_file_name("/a/.."), std::nullopt);
    EXPECT_EQ(check_file_name("/a/b/\xff.wav"), std::nullopt);
}

}  // namespace
}  // namespace tavik
