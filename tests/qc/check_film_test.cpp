/*
 * Runs the complete check for film and streaming targets on a shared film master and looks at the
 * rows that come out. Each test starts from that master, changes the few inputs it is about, runs
 * the report and picks rows by name. The platform tests compare the report text with a golden file
 * and then assert the rows that matter most. The later tests vary one input at a time to show when
 * a row is judged, shown as informational or left out.
 */
#include "qc/check_film.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "check_fixtures.hpp"
#include "core/number_text.hpp"
#include "qc/check_names.hpp"
#include "qc/check_text.hpp"
#include "support/golden.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using S = CheckStatus;
using test::CheckInputs;
using test::find_row;
using test::run_check;

using test::spec;

// A copy of one row of a fresh report (a pointer into a temporary report would dangle).
std::optional<CheckItem> row_in(std::string_view id, const CheckInputs& in, std::string_view name) {
    // Every call runs the whole check again, so the result reflects the inputs as they are at that
    // moment. An absent row gives nullopt, which the tests use to tell a row that was left out
    // from one that is present but skipped.
    const SpecReport r = run_check(spec(id), in);
    if (const CheckItem* i = find_row(r, name)) return *i;
    return std::nullopt;
}

// Used negated as a level in dB, where digital silence is minus infinity because the logarithm of
// zero has no finite value.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A 5.0.2 film master: no LFE, silent objects, a picture-timecode start, all-Off binaural.
CheckInputs film_master() {
    CheckInputs in;
    // Relies on the fixture keeping its LFE at index 3. A different bed order there would silently
    // remove another channel and leave the LFE in.
    in.probe.beds.erase(in.probe.beds.begin() + 3);  // drop the LFE
    in.probe.programme_start = "01:00:00:00";
    in.probe.binaural_modes = BinauralModeCounts{40, 0, 0, 0};
    // RMS and peak are set together so that the entry is consistently silent. The levels must
    // already be present in the default inputs, as they are dereferenced here.
    in.levels->rms_db[10] = in.levels->peak_db[10] = -kInfinity;
    in.loudness = test::loudness_on(LoudnessBasis::Render51Bed, -24.5, -1.5);
    in.timecode = FrameRateKnown{24.0 / 1.001, FrameRateSource::Dbmd};
    return in;
}

TEST(FilmPass, Netflix) {
    CheckInputs in = film_master();
    // The one departure from the film master in this test, made so that the bit-depth row fails
    // against the required 24 bits.
    in.probe.bits_per_sample = 16;
    const SpecReport r = run_check(spec("netflix-film-atmos"), in);
    // The golden file covers the report text. The assertions after it spell out the rows whose
    // verdicts this test exists for, so that regenerating the file cannot quietly change them.
    test::expect_golden(test::golden_path(__FILE__, "film_netflix.txt"), test::report_text(r));
    // No stereo reference: neither sync row survives.
    EXPECT_EQ(find_row(r, "Stereo alignment"), nullptr);
    EXPECT_EQ(find_row(r, "Duration match"), nullptr);
    // The pointers from find_row point into r, so r has to stay a named local for as long as they
    // are used. A master without an LFE is within "0 or 1" and is skipped instead of failed.
    const CheckItem* lfe = find_row(r, "LFE channel");
    EXPECT_EQ(lfe->status, S::Skip);
    EXPECT_EQ(lfe->expected, "0 or 1");
    const CheckItem* bits = find_row(r, "Bit depth");
    EXPECT_EQ(bits->status, S::Fail);
    EXPECT_EQ(bits->expected, "24-bit");
}

TEST(FilmPass, HboMaxOnASevenOneFourBasis) {
    CheckInputs in = film_master();
    // Puts an LFE back and adds two height channels, which gives a bed layout that this target's
    // bed-channel row fails.
    in.probe.beds.push_back(ProbeBed{13, "RC_Ltf"});
    in.probe.beds.push_back(ProbeBed{14, "RC_Rtf"});
    in.probe.beds.push_back(ProbeBed{15, "RC_LFE"});
    in.loudness = test::loudness_on(LoudnessBasis::Render714, -23.0, -1.2);
    // Supplying a sync result is what keeps the stereo alignment row in the report. The Netflix
    // test has none, and its sync rows are dropped.
    in.sync = SyncResult{0.0, 0.95, 12.0, "stereo.wav"};
    // 30 / 1.001 is 29.97 fps, a rate missing from this target's list of 23.976, 24, 25 and 30.
    in.timecode = FrameRateKnown{30.0 / 1.001, FrameRateSource::AtmosMaster};
    const SpecReport r = run_check(spec("hbo-max-atmos"), in);
    test::expect_golden(test::golden_path(__FILE__, "film_hbo_max.txt"), test::report_text(r));
    EXPECT_EQ(find_row(r, "Bed channels")->status, S::Fail);
    EXPECT_EQ(find_row(r, "Delivery container")->status, S::Warn);
    EXPECT_NE(find_row(r, "Stereo alignment"), nullptr);  // measured rows stay
}

TEST(FilmPass, ParamountWithAnIncompleteMaster) {
    CheckInputs in = film_master();
    // Takes away the chna chunk alone and leaves axml in place, so the master is only partly
    // complete.
    in.probe.has_chna = false;
    in.loudness = test::loudness_on(LoudnessBasis::Render51Static, -27.0, -0.05);
    in.timecode = FrameRateKnown{25.0, FrameRateSource::Dbmd};
    const SpecReport r = run_check(spec("paramount-plus-atmos"), in);
    test::expect_golden(test::golden_path(__FILE__, "film_paramount.txt"), test::report_text(r));
    // Guards the access to the first item. The deliverable-format row is expected to lead the
    // report, so its position is tested as well as its text.
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].name, "Deliverable format");
    EXPECT_EQ(r.items[0].expected, "ADM BWF (Dolby Atmos home master)");
    // At -27.0 LUFS the programme lies outside the window. This target warns about that, whereas
    // Netflix skips the row because its dialogue-gated route could still accept the mix.
    EXPECT_EQ(find_row(r, "Programme loudness")->status, S::Warn);
}

// Strips the input down to a plain WAV with no ADM content, which leaves nearly every check
// without data. Because the platform publishes no format requirement, the bit-depth and
// deliverable-format rows disappear, and the missing ADM metadata is reported as informational
// instead of failing.
TEST(FilmPass, DisneyWithoutFormatRequirements) {
    CheckInputs in = film_master();
    in.probe.has_chna = in.probe.has_axml = false;
    in.probe.beds.clear();
    in.probe.objects.clear();
    in.probe.motion.clear();
    in.probe.binaural_modes.reset();
    in.probe.programme_start.reset();
    in.lfe.reset();
    // A result marked Unavailable is not the same as no result: it records that a measurement was
    // tried and carries the reason for its failure into the report. Clearing in.loudness, as other
    // tests do, stands for no measurement.
    LoudnessResult u;
    u.basis = LoudnessBasis::Unavailable;
    u.basis_error = "loudness measurement failed: no render plan";
    in.loudness = u;
    in.timecode = NotAdm{};
    const SpecReport r = run_check(spec("disney-plus-atmos"), in);
    test::expect_golden(test::golden_path(__FILE__, "film_disney.txt"), test::report_text(r));
    EXPECT_EQ(find_row(r, "Bit depth"), nullptr);
    EXPECT_EQ(find_row(r, "Deliverable format"), nullptr);
    EXPECT_EQ(find_row(r, "ADM metadata")->status, S::Skip);
    EXPECT_EQ(find_row(r, "ADM metadata")->note, "informational: this platform publishes no format requirement");
}

TEST(FilmPass, PrimeVideo) {
    CheckInputs in = film_master();
    in.timecode = FrameRateUnknown{3600.0, FrameRateGap::NoAtmosMaster};
    const SpecReport r = run_check(spec("prime-video-atmos"), in);
    test::expect_golden(test::golden_path(__FILE__, "film_prime_video.txt"), test::report_text(r));
    const CheckItem* rf64 = find_row(r, "RF64 container");
    EXPECT_EQ(rf64->status, S::Skip);
    EXPECT_EQ(rf64->actual, "plain RIFF WAVE");
    // Changing the input does not touch r, which was built earlier, so row_in runs a new check.
    // The pair of results shows that RF64 earns a pass while a plain RIFF file is only skipped,
    // not faulted.
    in.probe.is_rf64 = true;
    const auto rf64_now = row_in("prime-video-atmos", in, "RF64 container");
    EXPECT_EQ(rf64_now->status, S::Pass);
    EXPECT_EQ(rf64_now->actual, "RF64");
    // Still read from the first report. The row stays visible although the platform sets no
    // ceiling, and its expected text says so.
    const CheckItem* tp = find_row(r, "True peak");
    EXPECT_EQ(tp->status, S::Skip);
    EXPECT_EQ(tp->expected, "no published film true-peak ceiling");
}

TEST(FilmPass, TruePeakOffTheFiveOneBasisIsInformational) {
    CheckInputs in = film_master();
    // Moves the measurement to a 7.1.4 render. The platform's ceiling applies to a 5.1 render, so
    // the value cannot be judged against it and the row turns informational, with the actual basis
    // named in the note.
    in.loudness = test::loudness_on(LoudnessBasis::Render714, -24.0, -3.0);
    auto tp = row_in("netflix-film-atmos", in, "True peak");
    EXPECT_EQ(tp->status, S::Skip);
    EXPECT_EQ(tp->note, "informational: the platform measures true peak on a 5.1 render and this value is not on one. " +
                                std::string(measurement_basis_note(LoudnessBasis::Render714)));
    // A row already skipped keeps its note.
    in.loudness.reset();
    tp = row_in("netflix-film-atmos", in, "True peak");
    EXPECT_EQ(tp->actual, "not measured");
    EXPECT_EQ(tp->note, "");
}

TEST(FilmPass, FrameRatesAgainstThePictureRates) {
    CheckInputs in = film_master();
    struct Case {
        const char* spec_id;
        ProgrammeTimecode timecode;
        S status;
        const char* actual;
    };
    // Netflix treats the picture rates as advisory, so 50 fps only warns, while HBO Max and Dolby
    // fail a rate they do not list. HBO Max accepts 25 but not 29.97. A rate that is merely
    // unknown is skipped even with a start of 1.51 s, which the music targets can fail. An .atmos
    // master that exists but cannot be read fails even for the advisory target.
    const Case cases[] = {
            {"netflix-film-atmos", FrameRateKnown{23.976, FrameRateSource::Dbmd}, S::Pass, "23.976 fps"},
            {"netflix-film-atmos", FrameRateKnown{24.0, FrameRateSource::Dbmd}, S::Pass, "24 fps"},
            {"netflix-film-atmos", FrameRateKnown{50.0, FrameRateSource::Dbmd}, S::Warn, "50 fps"},
            {"hbo-max-atmos", FrameRateKnown{30.0 / 1.001, FrameRateSource::Dbmd}, S::Fail, "29.97 fps"},
            {"hbo-max-atmos", FrameRateKnown{25.0, FrameRateSource::AtmosMaster}, S::Pass, "25 fps"},
            {"dolby-atmos-home", FrameRateKnown{59.94, FrameRateSource::Dbmd}, S::Fail, "59.940 fps"},
            {"netflix-film-atmos", FrameRateUnknown{1.51, FrameRateGap::OffsetMismatch}, S::Skip, "unreadable"},
            {"netflix-film-atmos", NotAdm{}, S::Skip, "not an ADM BWF"},
            // A .atmos master that could not be read is no absent one: the rate went unchecked.
            {"netflix-film-atmos",
             FrameRateUnknown{0.0, FrameRateGap::AtmosMasterUnreadable, "/m/a.atmos: Input/output error (os error 5)"},
             S::Fail, "unreadable"},
    };
    for (const Case& c : cases) {
        in.timecode = c.timecode;
        const SpecReport r = run_check(spec(c.spec_id), in);
        // find_row returns a single row and could not reveal a duplicate, so the rows are counted.
        // Both the music and the film code know a row of this name, and exactly one may reach the
        // report.
        const auto count = std::count_if(r.items.begin(), r.items.end(),
                                         [](const CheckItem& i) { return i.name == "Timecode frame rate"; });
        EXPECT_EQ(count, 1);
        const CheckItem* row = find_row(r, "Timecode frame rate");
        EXPECT_EQ(row->status, c.status) << c.spec_id << ' ' << c.actual;
        EXPECT_EQ(row->actual, c.actual);
    }
    in.timecode = FrameRateKnown{25.0, FrameRateSource::AtmosMaster};
    auto row = row_in("netflix-film-atmos", in, "Timecode frame rate");
    // The list for Netflix contains 29.97 and ends in "(advisory)". The HBO Max list below has
    // neither, which matches the failing 29.97 case in the table.
    EXPECT_EQ(row->expected, "23.976 / 24 / 25 / 29.97 / 30 fps, matching picture (advisory)");
    EXPECT_EQ(row->note, "source: .atmos master; QC cannot see the picture, so confirm it matches");
    // Without a start time or a rate there is nothing to judge, so the note asks for a manual
    // comparison with the picture.
    in.timecode = FrameRateUnknown{std::nullopt, FrameRateGap::NoAtmosMaster};
    row = row_in("hbo-max-atmos", in, "Timecode frame rate");
    EXPECT_EQ(row->expected, "23.976 / 24 / 25 / 30 fps, matching picture");
    EXPECT_EQ(row->note,
              "no frame rate in dbmd and no matching .atmos master alongside; confirm it matches the picture");
}

TEST(FilmPass, ProgrammeLoudnessAndRange) {
    CheckInputs in = film_master();
    struct Case {
        const char* spec_id;
        LoudnessBasis basis;
        double integrated;
        S status;
    };
    // The same -21.9 LUFS gives different results. Netflix skips it because its dialogue-gated
    // route may still decide. Paramount warns when the figure comes from a Dolby renderer report,
    // but skips when it was measured on the source bed, a basis that does not support a verdict.
    const Case cases[] = {
            {"netflix-film-atmos", LoudnessBasis::Render51Bed, -24.0, S::Pass},
            {"netflix-film-atmos", LoudnessBasis::Render51Bed, -26.0, S::Pass},
            {"netflix-film-atmos", LoudnessBasis::Render51Bed, -21.9, S::Skip},
            {"paramount-plus-atmos", LoudnessBasis::DolbyRendererReport, -21.9, S::Warn},
            {"paramount-plus-atmos", LoudnessBasis::SourceBed, -21.9, S::Skip},
    };
    for (const Case& c : cases) {
        in.loudness = test::loudness_on(c.basis, c.integrated, -3.0);
        auto row = row_in(c.spec_id, in, "Programme loudness");
        // Stops before the dereferences if the row is missing, since row_in reports absence as an
        // empty optional.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, c.status) << c.spec_id << ' ' << c.integrated;
        EXPECT_EQ(row->actual, fixed_decimals(c.integrated, 1) + " LUFS");
    }
    in.loudness = test::loudness_on(LoudnessBasis::Render51Bed, -21.9, -3.0);
    EXPECT_EQ(row_in("netflix-film-atmos", in, "Programme loudness")->note,
              "outside this window, but the platform's dialogue-gated route can still decide (QC cannot measure it), "
              "so this is not judged. " +
                      std::string(measurement_basis_note(LoudnessBasis::Render51Bed)));
    // Here the row is absent altogether, not skipped, although a loudness value is available.
    EXPECT_EQ(row_in("prime-video-atmos", in, "Programme loudness"), std::nullopt);

    // Loudness range: only on a 5.1 basis, only for HBO Max.
    in.loudness->loudness_range_lu = 21.0;
    // The basis is still the 5.1 bed render set above, so 21.0 LU is judged against the limit of
    // 20 and warns. The dereference needs the row to exist, and lra holds its own copy.
    auto lra = *row_in("hbo-max-atmos", in, "Loudness range");
    EXPECT_EQ(lra.status, S::Warn);
    EXPECT_EQ(lra.expected, "≤ 20 LU");
    EXPECT_EQ(lra.actual, "21.0 LU");
    // Only the basis changes. The same 21.0 LU is no longer judged, because the limit applies to a
    // 5.1 render.
    in.loudness->basis = LoudnessBasis::Render714;
    lra = *row_in("hbo-max-atmos", in, "Loudness range");
    EXPECT_EQ(lra.status, S::Skip);
    EXPECT_EQ(lra.note, "informational: not measured on a 5.1 render");
    // With no loudness at all HBO Max keeps the row and says "not measured", while Netflix, which
    // has no range limit, gets no row.
    in.loudness.reset();
    lra = *row_in("hbo-max-atmos", in, "Loudness range");
    EXPECT_EQ(lra.actual, "not measured");
    EXPECT_EQ(row_in("netflix-film-atmos", in, "Loudness range"), std::nullopt);

    // Runs while in.loudness is still cleared, so the text has no programme figure to offer. This
    // order matters: the next assignment fills it in.
    auto dialogue = row_in("netflix-film-atmos", in, "Dialogue loudness");
    EXPECT_EQ(dialogue->actual, "not measured");
    EXPECT_EQ(dialogue->status, S::Skip);
    // -23.44 is shown with one decimal as -23.4. The programme value is given as context only, and
    // the dialogue loudness itself still counts as not measured.
    in.loudness = test::loudness_on(LoudnessBasis::Render714, -23.44, -3.0);
    dialogue = row_in("netflix-film-atmos", in, "Dialogue loudness");
    EXPECT_EQ(dialogue->actual, "not measured (full programme -23.4 LUFS)");
}

TEST(FilmPass, BedMaximumCountsTheProbesBeds) {
    CheckInputs in = film_master();
    // Sets the count to exactly 12 whatever the fixture holds, filling up with copies of one bed.
    // The row counts list entries, giving 12 against a maximum of 10.
    in.probe.beds.resize(12, ProbeBed{20, "RC_Ltf"});
    auto row = row_in("hbo-max-atmos", in, "Bed channels");
    EXPECT_EQ(row->status, S::Fail);
    EXPECT_EQ(row->expected, "≤ 10");
    EXPECT_EQ(row->actual, "12 bed ch");
    // Cuts the list to the limit itself, which passes, so the maximum is inclusive.
    in.probe.beds.resize(10);
    EXPECT_EQ(row_in("hbo-max-atmos", in, "Bed channels")->status, S::Pass);
    // The ten beds are still in the probe, but without axml both rows vanish instead of failing or
    // being skipped.
    in.probe.has_axml = false;
    EXPECT_EQ(row_in("hbo-max-atmos", in, "Bed channels"), std::nullopt);
    EXPECT_EQ(row_in("hbo-max-atmos", in, "Delivery container"), std::nullopt);
}

}  // namespace
}  // namespace tavik
