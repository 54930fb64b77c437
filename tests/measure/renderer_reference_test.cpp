/*
 * Checks how a Renderer text report becomes the loudness reference of an ADM master, from the
 * smallest step to the whole import: finding a field, parsing values, timestamps and timecodes,
 * comparing the reported range with the master, then adopting the figures. The import tests start
 * from a case that passes, change one or more of its members and call its run(), which writes the
 * report, stamps both files and imports with a fixed clock. Nothing set after run() counts,
 * because the files and times are put in place there. Errors are compared by their full text, so
 * the wording is part of what is tested.
 */
#include "measure/renderer_reference.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "readers/master.hpp"
#include "support/adm_builder.hpp"
#include "support/master_reader.hpp"
#include "support/renderer_report.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace labels = renderer_labels;
using test::RendererReportSpec;

// ---------------------------------------------------------------------------------------
// Fields and values

TEST(RendererReportField, LinesLabelsAndDuplicates) {
    // Two similar names pick different lines here: kRange finds the "In: " line, kLoudnessRange
    // the "Range: " line. Blanks around a value are trimmed, as the layout line with two spaces
    // before and one after its value shows.
    const std::string lf = "Layout analyzed:  Dolby Atmos \nIn: 01:00:00:00 Out: 01:00:10:00\nRange: 7 LU\n";
    // The same text with CR LF line ends has to give the same values, so no CR may be left at the
    // end of one.
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    for (const auto& text : {lf, crlf}) {
        EXPECT_EQ(renderer_report_field(text, labels::kLayout).value(), "Dolby Atmos");
        EXPECT_EQ(renderer_report_field(text, labels::kRange).value(), "01:00:00:00 Out: 01:00:10:00");
        EXPECT_EQ(renderer_report_field(text, labels::kLoudnessRange).value(), "7 LU");
    }
    // The label must start the line; the last line needs no line end.
    EXPECT_EQ(renderer_report_field(" Range: 7 LU\nRange:8 LU", labels::kLoudnessRange).error().full(),
              "Renderer report missing Range: ");
    // Here the label follows a line end and has its trailing blank. Above, " Range: " starts with
    // a blank and "Range:8" lacks the one after the colon, so neither counts as the field.
    EXPECT_EQ(renderer_report_field("x\nRange: 8 LU", labels::kLoudnessRange).value(), "8 LU");
    // A repeated label is refused even when both lines say the same.
    EXPECT_EQ(renderer_report_field("Range: 7 LU\n\nRange: 7 LU\n", labels::kLoudnessRange).error().full(),
              "duplicate Renderer report field Range: ");
    EXPECT_EQ(renderer_report_field("", labels::kVersion).error().full(),
              "Renderer report missing Dolby Atmos Renderer - Version ");
    // A label with nothing behind it is present but empty, which is not the same as missing.
    EXPECT_EQ(renderer_report_field("True peak: \r\n", labels::kTruePeak).value(), "");
}

TEST(RendererReportValue, NumbersUnitsAndDashes) {
    // Puts the text into a one-line report, so each case passes through the field lookup and its
    // trimming before the value is parsed.
    const auto value = [](std::string_view v, std::string_view unit = "LKFS") {
        return renderer_report_value("Integrated (level-gated ITU-R BS.1770-4): " + std::string(v) + "\n",
                                     labels::kIntegrated, unit);
    };
    EXPECT_EQ(value("-23.1 LKFS").value(), -23.1);
    // The unit is taken off as a suffix, so the blank before it is optional.
    EXPECT_EQ(value("-23LKFS").value(), -23.0);
    EXPECT_EQ(value("+1.5e1 LKFS").value(), 15.0);
    // Three dashes alone mean that nothing was measured: success with no value. With a unit behind
    // them, as in the next case, they are parsed as a number and fail.
    EXPECT_EQ(value("---").value(), std::nullopt);
    EXPECT_EQ(value("--- LKFS").error().full(),
              "invalid value for Integrated (level-gated ITU-R BS.1770-4): : invalid float literal");
    // The unit is compared with its case.
    EXPECT_EQ(value("-23.1 lkfs").error().full(), "invalid unit for Integrated (level-gated ITU-R BS.1770-4): ");
    // Taking off the unit leaves empty text, which has its own message.
    EXPECT_EQ(value("LKFS").error().full(),
              "invalid value for Integrated (level-gated ITU-R BS.1770-4): : cannot parse float from empty string");
    // Infinity and NaN are valid float text, so they get past the parser and need the separate
    // finiteness check.
    EXPECT_EQ(value("-inf LKFS").error().full(),
              "nonfinite Renderer report value for Integrated (level-gated ITU-R BS.1770-4): ");
    EXPECT_EQ(value("NaN LKFS").error().full(),
              "nonfinite Renderer report value for Integrated (level-gated ITU-R BS.1770-4): ");
    // An absent field is an error from the lookup, unlike dashes, which give an absent value.
    EXPECT_EQ(renderer_report_value("", labels::kTruePeak, "dBTP").error().full(), "Renderer report missing True peak: ");
}

// ---------------------------------------------------------------------------------------
// Analysis time

TEST(RendererTimestamp, LayoutAndRangesInUtc) {
    // Timestamps are read as local time, so the zone is pinned to make the expected seconds
    // independent of the test machine.
    test::ScopedTimeZone tz("UTC0");
    const auto at = [](std::string_view t) { return parse_renderer_timestamp(t); };
    EXPECT_EQ(at("Thu Jan  1 00:00:00 1970").value(), 0);
    // The day may be padded with a blank, written as one digit or padded with a zero; these three
    // lines give the same second.
    EXPECT_EQ(at("Tue Mar  5 14:03:09 2024").value(), 1709647389);
    EXPECT_EQ(at("Tue Mar 5 14:03:09 2024").value(), 1709647389);
    EXPECT_EQ(at("Tue Mar 05 14:03:09 2024").value(), 1709647389);
    EXPECT_EQ(at("Sun Mar  5 14:03:09 2024").value(), 1709647389);  // the weekday is not compared
    EXPECT_EQ(at("Fri Dec 31 23:59:60 1999").value(), 946684799);     // a leap second reads as :59
    EXPECT_EQ(at("Thu Feb 29 12:00:00 2024").value(), 1709208000);
    EXPECT_EQ(at("Tue Feb 29 12:00:00 2000").value(), 951825600);

    // Text of the wrong shape is "unsupported": month and weekday names in another case, a day
    // padded too far, a year that is not four digits. The last entry has 23 characters, just like
    // the valid form with a one-digit day, so the length alone cannot decide.
    for (const char* bad : {"Tue Mar  5 14:03:09 2024 ", "tue Mar  5 14:03:09 2024", "Tue MAR  5 14:03:09 2024",
                            "Tue Mar   5 14:03:09 2024", "Tue Mar 123 14:03:09 2024", "Tue Mar  5 14:03:9 2024",
                            "Tue Mar  5 14.03.09 2024", "Tue Mar  5 14:03:09 24", "Tue Mar  5 14:03:09 20245",
                            "Tue Mar  5 1a:03:09 2024", "Tue\tMar  5 14:03:09 2024", "Tue Mar 5 14:03:09 202",
                            "Tue Mär 5 14:03:09 2024", "2024-03-05T14:03:09Z   "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(at(bad).error().full(), "unsupported Renderer analysis timestamp");
    }
    // These have the right shape but name no usable time, hence "invalid" instead of
    // "unsupported". Second 60 is accepted above but 61 is not, 2100 is no leap year although 2000
    // was, and the last entry would be second -1.
    for (const char* bad : {"Tue Mar  5 24:00:00 2024", "Tue Mar  5 14:60:00 2024", "Tue Mar  5 14:03:61 2024",
                            "Tue Mar  0 14:03:09 2024", "Tue Apr 31 14:03:09 2024", "Wed Feb 29 12:00:00 2023",
                            "Mon Feb 29 12:00:00 2100", "Wed Dec 31 23:59:59 1969"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(at(bad).error().full(), "invalid Renderer analysis timestamp");
    }
}

TEST(RendererTimestamp, LocalTimeOfTheImportingMachine) {
    // Central European time: UTC+1, UTC+2 from the last Sunday of March 02:00 to the last
    // Sunday of October 03:00.
    test::ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // The text carries no zone, so the same wall clock time gives different UTC offsets in winter
    // and summer: noon is 11:00 UTC in January and 10:00 UTC in July.
    EXPECT_EQ(parse_renderer_timestamp("Mon Jan 15 12:00:00 2024").value(), 1705316400);  // 11:00 UTC
    EXPECT_EQ(parse_renderer_timestamp("Mon Jul 15 12:00:00 2024").value(), 1721037600);  // 10:00 UTC
    // 31 March 2024 02:30 does not exist; 27 October 2024 02:30 happens twice (the earlier counts).
    EXPECT_EQ(parse_renderer_timestamp("Sun Mar 31 02:30:00 2024").error().full(), "invalid Renderer analysis timestamp");
    // The first 02:30 is still summer time, UTC+2, hence 00:30 UTC; the second would be an hour
    // later.
    EXPECT_EQ(parse_renderer_timestamp("Sun Oct 27 02:30:00 2024").value(), 1729989000);  // 00:30 UTC
    // Before 1970 in UTC.
    EXPECT_EQ(parse_renderer_timestamp("Thu Jan  1 00:30:00 1970").error().full(), "invalid Renderer analysis timestamp");
    // 01:00 at UTC+1 is second zero itself, the earliest time accepted. Half an hour earlier is
    // negative and refused.
    EXPECT_EQ(parse_renderer_timestamp("Thu Jan  1 01:00:00 1970").value(), 0);
}

// ---------------------------------------------------------------------------------------
// Timecodes

TEST(RendererTimecode, FieldsFramesAndRates) {
    EXPECT_EQ(parse_renderer_timecode("01:00:00:00", 30.0).value(), 3600.0);
    // 3600 + 2 * 60 + 3 + 15 / 30 = 3723.5. A leading plus sign and a one-digit hour are both
    // accepted.
    EXPECT_EQ(parse_renderer_timecode("+1:02:03:15", 30.0).value(), 3723.5);
    EXPECT_EQ(parse_renderer_timecode("00:00:00:29", 30.0).value(), 29.0 / 30.0);
    // Frames may have a fraction: 12.5 / 25 = 0.5 s.
    EXPECT_EQ(parse_renderer_timecode("00:00:00:12.5", 25.0).value(), 0.5);
    EXPECT_EQ(parse_renderer_timecode("00:00:00:23.9", 24000.0 / 1001.0).value(), 23.9 * 1001.0 / 24000.0);
    // Hours are not limited to two digits or to one day.
    EXPECT_EQ(parse_renderer_timecode("100:00:00:00", 24.0).value(), 360000.0);

    const auto error = [](std::string_view tc, double rate = 30.0) {
        return parse_renderer_timecode(tc, rate).error().full();
    };
    // Given for a semicolon or a field count other than four, before any number is parsed.
    const std::string unsupported = "unsupported Renderer timecode; use non-drop-frame Entire master";
    EXPECT_EQ(error("01:00:00;00"), unsupported);
    EXPECT_EQ(error("01:00:00:00:00"), unsupported);
    EXPECT_EQ(error("01:00:00"), unsupported);
    EXPECT_EQ(error(""), unsupported);
    // With four fields in place, each number is parsed strictly, and the parser's own message
    // comes through: empty text, a sign without digits, a minus or an inner blank.
    EXPECT_EQ(error(":00:00:00"), "cannot parse integer from empty string");
    EXPECT_EQ(error("-1:00:00:00"), "invalid digit found in string");
    EXPECT_EQ(error("+:00:00:00"), "invalid digit found in string");
    EXPECT_EQ(error("01: 0:00:00"), "invalid digit found in string");
    // Hours have to fit in 32 unsigned bits: 4294967296 is one too many, while 4294967295 below
    // still parses.
    EXPECT_EQ(error("4294967296:00:00:00"), "number too large to fit in target type");
    EXPECT_EQ(parse_renderer_timecode("4294967295:00:00:00", 30.0).value(), 4294967295.0 * 3600.0);
    // The frame field is parsed as a float, so its messages differ from those of the three integer
    // fields.
    EXPECT_EQ(error("00:00:00:"), "cannot parse float from empty string");
    EXPECT_EQ(error("00:00:00:1f"), "invalid float literal");
    // For fields that parse but lie out of range. Minutes and seconds stop below 60 and frames
    // below the rate: 30 is refused at 30 fps, and 24 at 24000/1001 fps, where 23.9 passed.
    // Negative, NaN and infinite frame counts end here too.
    const std::string invalid = "invalid Renderer timecode";
    EXPECT_EQ(error("00:60:00:00"), invalid);
    EXPECT_EQ(error("00:00:60:00"), invalid);
    EXPECT_EQ(error("00:00:00:30"), invalid);
    EXPECT_EQ(error("00:00:00:24", 24000.0 / 1001.0), invalid);
    EXPECT_EQ(error("00:00:00:-1"), invalid);
    EXPECT_EQ(error("00:00:00:nan"), invalid);
    EXPECT_EQ(error("00:00:00:inf"), invalid);
}

// ---------------------------------------------------------------------------------------
// Range coverage

// A 5.1 master, 0.5 s at 48 kHz, with the given programme start and extra chunks.
std::filesystem::path write_master(const test::TempDir& dir, std::optional<std::string> start,
                                   std::vector<test::ExtraChunk> before_data = {}, std::size_t frames = 24000) {
    // The file name is fixed, so a second master in the same directory would replace the first.
    // The directory has to outlive each use of the returned path.
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::dolby);
    adm.programme_start = std::move(start);
    test::WavSpec base;
    base.before_data = std::move(before_data);
    const auto path = dir / "master.wav";
    test::write_adm_wav(path, adm, frames, base);
    return path;
}

FileProbe probe_of(const std::filesystem::path& path) {
    auto p = test::probe_master(path);
    // ASSERT_TRUE would not compile in a function that returns a value. A failed probe is
    // therefore recorded here and the caller goes on with an empty one.
    EXPECT_TRUE(p) << p.error().full();
    return p.value_or(FileProbe{});
}

// The range check on a master as a check opens and reads it.
Status range_check(const std::filesystem::path& master, const FileProbe& probe, std::string_view in,
                   std::string_view out) {
    // The master stays open during the check, because without a programme start the time reference
    // is read from the file.
    auto m = open_master(master);
    if (!m) return fail(m.error());
    return check_renderer_range(m->file, probe, master_timing(m->info), in, out);
}

TEST(RendererRange, ProgrammeStartAndFrameRates) {
    test::TempDir dir;
    const auto master = write_master(dir, "01:00:00.00000");
    const auto probe = probe_of(master);
    // The report names no frame rate, so the check has to find one that fits. The master lasts 0.5
    // s, which is 15 frames at 30 fps, 12.5 at 25 fps and 12 at 24 fps.
    EXPECT_TRUE(range_check(master, probe, "01:00:00:00", "01:00:00:15"));
    EXPECT_TRUE(range_check(master, probe, "01:00:00:00", "01:00:00:12.5"));  // 25 fps
    EXPECT_TRUE(range_check(master, probe, "01:00:00:00", "01:00:00:12"));    // 24 fps
    const std::string uncovered = "Renderer report does not cover this ADM's complete range; export Entire master";
    // 14 frames come to about 0.467 s at 30 fps, 0.56 s at 25 fps and 0.583 s at 24 fps, so none
    // of these matches.
    EXPECT_EQ(range_check(master, probe, "01:00:00:00", "01:00:00:14").error().full(), uncovered);
    // The length is right at 30 fps, but both ends lie one frame late: the start has to match as
    // well.
    EXPECT_EQ(range_check(master, probe, "01:00:00:01", "01:00:00:16").error().full(), uncovered);
    // Drop-frame timecodes parse at no rate.
    EXPECT_EQ(range_check(master, probe, "01:00:00;00", "01:00:00;15").error().full(), uncovered);

    // The tolerance is 0.005 / rate + 2 samples.
    auto shifted = probe;
    shifted.programme_start = "01:00:00.000204";  // 0.005/30 + 2/48000 = 0.0002083 s
    EXPECT_TRUE(range_check(master, shifted, "01:00:00:00", "01:00:00:15"));
    // 0.250 ms is more than the 0.208 ms allowed at 30 fps, the rate at which the 15 frames give
    // the right length.
    shifted.programme_start = "01:00:00.000250";
    EXPECT_EQ(range_check(master, shifted, "01:00:00:00", "01:00:00:15").error().full(), uncovered);
}

TEST(RendererRange, FractionalRatesAreTriedLast) {
    test::TempDir dir;
    // 17 frames at 24000/1001 fps last 34,034 samples; at 24 fps the same timecode falls
    // 14 samples short, beyond the tolerance.
    const auto master = write_master(dir, "00:00:00.00000", {}, 34034);
    const auto probe = probe_of(master);
    EXPECT_TRUE(range_check(master, probe, "00:00:00:00", "00:00:00:17"));
}

TEST(RendererRange, BroadcastWaveTimeReference) {
    test::TempDir dir;
    // No programme start: the first bext chunk of at least 346 bytes gives the start.
    const auto master = write_master(dir, std::nullopt,
                                     {{"bext", test::Bytes(100)}, {"bext", test::bext_payload(48000ull * 3600)}});
    const auto probe = probe_of(master);
    // With a programme start in the probe, the bext chunk would not be put to the test.
    ASSERT_FALSE(probe.programme_start);
    // The payload holds 48,000 * 3,600 samples, one hour at 48 kHz, so the programme starts at
    // 01:00:00:00. The 100-byte chunk in front of it is skipped, not taken as an error.
    EXPECT_TRUE(range_check(master, probe, "01:00:00:00", "01:00:00:15"));
    EXPECT_FALSE(range_check(master, probe, "00:00:00:00", "00:00:00:15"));

    test::TempDir other;
    // 345 bytes is one short of the minimum, so this chunk counts as no time reference at all, and
    // the message says so instead of reporting an uncovered range.
    const auto bare = write_master(other, std::nullopt, {{"bext", test::Bytes(345)}});
    EXPECT_EQ(range_check(bare, probe_of(bare), "00:00:00:00", "00:00:00:15").error().full(),
              "ADM has no programme/BWF time reference; cannot verify Entire-master range");
}

TEST(RendererRange, ProgrammeStartErrors) {
    test::TempDir dir;
    const auto master = write_master(dir, "00:00:00.00000");
    auto probe = probe_of(master);
    // Only the probe changes and the file stays as it is: the check takes the start from the
    // probe. The reported range would fit the master, so each error comes from the start text.
    const auto error = [&](std::string start) {
        probe.programme_start = std::move(start);
        return range_check(master, probe, "00:00:00:00", "00:00:00:15").error().full();
    };
    EXPECT_EQ(error("00:00"), "unsupported ADM programme start");
    // Four fields make a timecode. An ADM start has three, with the fraction in the seconds.
    EXPECT_EQ(error("00:00:00:00"), "unsupported ADM programme start");
    EXPECT_EQ(error("00:x:00.0"), "invalid digit found in string");
    EXPECT_EQ(error(":00:00.0"), "cannot parse integer from empty string");
    // A fraction with a sample rate behind it is not read; the seconds have to be a plain decimal
    // number.
    EXPECT_EQ(error("00:00:00.0S48000"), "invalid float literal");
    EXPECT_EQ(error("00:00:"), "cannot parse float from empty string");
    EXPECT_EQ(error("00:60:00.0"), "invalid ADM programme start");
    EXPECT_EQ(error("00:00:60.0"), "invalid ADM programme start");
    // The seconds parse as a float, so negative and NaN values have to be caught by the range
    // check after it.
    EXPECT_EQ(error("00:00:-0.5"), "invalid ADM programme start");
    EXPECT_EQ(error("00:00:nan"), "invalid ADM programme start");

    // Without a programme start the time reference is read through the opened file: a read
    // that fails is the error.
    auto opened = open_master(master);
    ASSERT_TRUE(opened) << opened.error().full();
    probe.programme_start.reset();
    // Passing the file length as the first member sends the lookup to the end of the file, where
    // nothing is left to read. That failure must not turn into the message for a missing time
    // reference.
    const MasterTiming beyond{opened->file_length, 0.5};
    EXPECT_EQ(check_renderer_range(opened->file, probe, beyond, "00:00:00:00", "00:00:00:15").error().full(),
              kEofText);
}

// ---------------------------------------------------------------------------------------
// The import

constexpr std::int64_t kT0 = 1'700'000'000;  // the master's last write

// A master, its probe and own loudness, and a report that passes every check: master
// written at kT0, analysed at kT0 + 5, report written at kT0 + 10, imported at kT0 + 100.
struct ImportCase {
    // The member order matters, because later initialisers use earlier members: the master needs
    // the directory, the probe and the spec need the master. The zone comes first, so it is in
    // force for everything after it and is restored last.
    test::ScopedTimeZone tz{"CET-1CEST,M3.5.0,M10.5.0/3"};
    test::TempDir dir;
    std::filesystem::path master = write_master(dir, "01:00:00.00000");
    std::filesystem::path report = dir / "report.txt";
    FileProbe probe = probe_of(master);
    std::optional<LoudnessResult> loudness = own_loudness();
    RendererReportSpec spec = passing_spec();
    // Whole seconds since 1970. run() applies them, so a test may change them freely until it
    // calls run(), in relation to one another as well.
    std::int64_t master_mtime = kT0;
    std::int64_t analysis_time = kT0 + 5;
    std::int64_t report_mtime = kT0 + 10;
    std::int64_t now = kT0 + 100;
    // Lets a test change a file in the middle of an import.
    std::function<void()> at_clock;  // runs when the import reads the clock
    bool write_report = true;

    // These figures differ from the ones the report gives, so a value that was not adopted shows
    // up. Being static, this does not depend on members that are not yet initialised.
    static LoudnessResult own_loudness() {
        LoudnessResult r;
        r.integrated_lufs = -16.0;
        r.loudness_range_lu = 5.0;
        r.true_peak_dbtp = -0.5;
        r.sample_peak_dbfs = -0.7;
        r.true_peak_per_channel_dbtp = {-0.5, -0.6, -3.0, -20.0, -4.0, -4.5};
        r.excluded_channels = {3};
        r.basis = LoudnessBasis::Render51Bed;
        r.rendered_true_peak_per_channel_dbtp = {-1.0, -1.1, -2.0, -30.0, -5.0, -5.5};
        return r;
    }

    // The range fits the half-second master at 30 fps: 15 / 30 = 0.5 s, starting at its programme
    // start. Other fields keep the defaults of the spec.
    RendererReportSpec passing_spec() const {
        RendererReportSpec s;
        s.master = master.string();
        s.in = "01:00:00:00";
        s.out = "01:00:00:15";
        return s;
    }

    Result<LoudnessResult> run() {
        // An untouched default means that the test gave no text of its own, so it is made from
        // analysis_time here, after any change to that time. A text set by the test is left alone,
        // even a malformed one.
        if (spec.analyzed_at == RendererReportSpec{}.analyzed_at)
            spec.analyzed_at = test::renderer_time_text(static_cast<std::time_t>(analysis_time));
        test::set_mtime(master, master_mtime);
        if (write_report) {
            test::write_text(report, test::renderer_report_text(spec));
            // The time is set after writing, since writing would stamp the report with the real
            // time.
            test::set_mtime(report, report_mtime);
        }
        auto opened = open_master(master);
        if (!opened) return fail(opened.error());
        // The hook runs before the time is returned, inside the import. The returned time stays
        // fixed, so future and freshness checks do not depend on when the test runs.
        const auto clock = [this] {
            if (at_clock) at_clock();
            return std::chrono::system_clock::time_point(std::chrono::seconds(now));
        };
        return adopt_renderer_report({master, opened->file, master_timing(opened->info)}, report, probe, loudness,
                                     clock);
    }
};

TEST(RendererImport, AdoptsTheReportsFigures) {
    ImportCase c;
    const auto adopted = c.run();
    ASSERT_TRUE(adopted) << adopted.error().full();

    // Starting from the own measurement states what must survive: sample peak, per-channel true
    // peaks and excluded channels stay, and only the members set below change.
    LoudnessResult want = *c.loudness;
    want.integrated_lufs = -18.2;
    want.true_peak_dbtp = -1.3;
    want.loudness_range_lu = 7.5;
    // These peaks belong to the own rendering, so they may not stand beside figures that come from
    // the report.
    want.rendered_true_peak_per_channel_dbtp.clear();
    want.basis = LoudnessBasis::DolbyRendererReport;
    RendererReference ref;
    ref.report_path = std::filesystem::canonical(c.report).string();
    ref.renderer_version = "5.2.0 (build 0042)";
    ref.measurement_process_version = "1.0";
    ref.analyzed_at_local = test::renderer_time_text(static_cast<std::time_t>(c.analysis_time));
    // Hashing after the import works because it leaves both files as they were.
    ref.master_sha256 = hash_file_sha256(c.master).value();
    ref.report_sha256 = hash_file_sha256(c.report).value();
    ref.in_timecode = "01:00:00:00";
    ref.out_timecode = "01:00:00:15";
    // The own figures are kept whole, including the ones replaced above.
    ref.internal_measurement = *c.loudness;
    want.renderer_reference = ref;
    EXPECT_EQ(*adopted, want);
    EXPECT_EQ(adopted->renderer_reference->master_sha256.size(), 64u);
    // A cross-check with an outside tool, skipped when that tool gives no result.
    if (const auto tool = test::sha256sum_of(c.master)) {
        EXPECT_EQ(adopted->renderer_reference->master_sha256, *tool);
    }
    // Catches one file being hashed for both members.
    EXPECT_NE(adopted->renderer_reference->master_sha256, adopted->renderer_reference->report_sha256);

    // The JSON carries the reference last, with the whole own measurement inside it.
    const auto text = json::to_json(*adopted, serialize_loudness_result);
    EXPECT_NE(text.find(R"("basis":"dolby-renderer-report","rendered_true_peak_per_channel_dbtp":[],)"
                        R"("renderer_reference":{"report_path":)"),
              std::string::npos)
            << text;
    EXPECT_NE(text.find(R"("internal_measurement":{"integrated_lufs":-16.0,)"), std::string::npos) << text;
}

TEST(RendererImport, BasisErrorIsDroppedAndDashesLeaveValuesAbsent) {
    ImportCase c;
    c.loudness->basis_error = "5.1 plan unavailable";
    // Dashes replace the own figure with no value; they do not fall back to the -0.5 dBTP measured
    // here.
    c.spec.true_peak = "---";
    c.spec.range = "---";
    c.spec.integrated = "20 LKFS";  // the bounds are inclusive
    c.spec.crlf = true;
    const auto adopted = c.run();
    ASSERT_TRUE(adopted) << adopted.error().full();
    EXPECT_EQ(adopted->integrated_lufs, 20.0);
    EXPECT_EQ(adopted->true_peak_dbtp, std::nullopt);
    EXPECT_EQ(adopted->loudness_range_lu, std::nullopt);
    EXPECT_EQ(adopted->basis_error, std::nullopt);
    EXPECT_EQ(adopted->sample_peak_dbfs, -0.7);
    EXPECT_EQ(adopted->true_peak_per_channel_dbtp, c.loudness->true_peak_per_channel_dbtp);
    EXPECT_EQ(adopted->excluded_channels, c.loudness->excluded_channels);
    // The dropped basis error is still found here, because the copy is compared whole.
    EXPECT_EQ(*adopted->renderer_reference->internal_measurement, *c.loudness);
}

TEST(RendererImport, SizeLimitIsInclusive) {
    ImportCase c;
    // Fixed before measuring, since run() would otherwise put in another text and the size worked
    // out here might not hold.
    c.spec.analyzed_at = test::renderer_time_text(static_cast<std::time_t>(c.analysis_time));
    const auto base = test::renderer_report_text(c.spec).size();
    // One ignored line (and its LF) brings the report to exactly the limit, then one over.
    c.spec.extra_lines = {std::string(kRendererReportMaxBytes - base - 1, '#')};
    ASSERT_EQ(test::renderer_report_text(c.spec).size(), kRendererReportMaxBytes);
    EXPECT_TRUE(c.run());
    // The second run rewrites the report and stamps the files again, so only this one byte differs
    // from the run that passed.
    c.spec.extra_lines[0] += '#';
    EXPECT_EQ(c.run().error().full(), "Renderer summary is too large");
}

TEST(RendererImport, RefusalsInTheOrderChecked) {
    struct Refusal {
        const char* what;
        std::function<void(ImportCase&)> setup;
        std::string message;
    };
    // The rows follow the order of the checks, so a setup has to get past the earlier ones to
    // reach its own. A master stamped analysis_time + 2 is at kT0 + 7, still older than the report
    // at kT0 + 10, so only the comparison with the analysis can refuse it.
    const std::vector<Refusal> refusals = {
            {"not an ADM master", [](ImportCase& c) { c.probe.has_axml = false; },
             "Renderer reference requires an ADM master"},
            {"report missing", [](ImportCase& c) { c.write_report = false; },
             "No such file or directory (os error 2)"},
            {"invalid UTF-8", [](ImportCase& c) { c.spec.version = "5.2 \xff"; },
             "stream did not contain valid UTF-8"},
            {"field missing", [](ImportCase& c) { c.spec.omit = {"atmos_loudness_measurement_process_version "}; },
             "Renderer report missing atmos_loudness_measurement_process_version "},
            {"field twice", [](ImportCase& c) { c.spec.extra_lines = {"Layout analyzed: Dolby Atmos"}; },
             "duplicate Renderer report field Layout analyzed: "},
            {"binaural report", [](ImportCase& c) { c.spec.layout = "Binaural"; },
             "select the Dolby Atmos report, not a Binaural/Stereo report"},
            {"layout in other case", [](ImportCase& c) { c.spec.layout = "dolby atmos"; },
             "select the Dolby Atmos report, not a Binaural/Stereo report"},
            {"named master missing", [](ImportCase& c) { c.spec.master = (c.dir / "gone.wav").string(); },
             "No such file or directory (os error 2)"},
            {"another master",
             [](ImportCase& c) {
                 // The other file has to exist, or the missing-file error of the row above would
                 // come first.
                 test::write_text(c.dir / "other.wav", "x");
                 c.spec.master = (c.dir / "other.wav").string();
             },
             "Renderer report belongs to another master file"},
            {"master newer than report", [](ImportCase& c) { c.master_mtime = c.report_mtime + 1; },
             "master changed after this report; analyze and export a new Renderer report"},
            {"timestamp layout", [](ImportCase& c) { c.spec.analyzed_at = "2023-11-14 22:13:25"; },
             "unsupported Renderer analysis timestamp"},
            {"timestamp date", [](ImportCase& c) { c.spec.analyzed_at = "Thu Feb 30 10:00:00 2023"; },
             "invalid Renderer analysis timestamp"},
            {"timestamp ahead of the clock",
             [](ImportCase& c) {
                 // Three seconds ahead is one more than the tolerance. Both files are stamped with
                 // the clock's own time, so only the analysis lies in the future.
                 c.analysis_time = c.now + 3;
                 c.master_mtime = c.report_mtime = c.now;
             },
             "Renderer analysis timestamp is in the future; import on the Renderer machine"},
            {"master written after the analysis", [](ImportCase& c) { c.master_mtime = c.analysis_time + 2; },
             "master changed after Renderer analysis; analyze and export a new report"},
            {"no Out", [](ImportCase& c) { c.spec.range_line = "01:00:00:00 - 01:00:00:15"; },
             "invalid Renderer report range"},
            {"programme start malformed", [](ImportCase& c) { c.probe.programme_start = "01:00"; },
             "unsupported ADM programme start"},
            {"programme start out of range", [](ImportCase& c) { c.probe.programme_start = "01:75:00.0"; },
             "invalid ADM programme start"},
            {"no time reference", [](ImportCase& c) { c.probe.programme_start.reset(); },
             "ADM has no programme/BWF time reference; cannot verify Entire-master range"},
            {"drop-frame range",
             [](ImportCase& c) {
                 // The semicolons fail in the timecode parser, but the import reports an uncovered
                 // range, with the advice to export again.
                 c.spec.in = "01:00:00;00";
                 c.spec.out = "01:00:00;15";
             },
             "Renderer report does not cover this ADM's complete range; export Entire master"},
            {"part of the programme", [](ImportCase& c) { c.spec.out = "01:00:00:10"; },
             "Renderer report does not cover this ADM's complete range; export Entire master"},
            {"unit", [](ImportCase& c) { c.spec.integrated = "-18.2 lkfs"; },
             "invalid unit for Integrated (level-gated ITU-R BS.1770-4): "},
            {"value", [](ImportCase& c) { c.spec.true_peak = "about -1 dBTP"; },
             "invalid value for True peak: : invalid float literal"},
            {"non-finite", [](ImportCase& c) { c.spec.range = "inf LU"; },
             "nonfinite Renderer report value for Range: "},
            {"integrated too loud", [](ImportCase& c) { c.spec.integrated = "20.01 LKFS"; },
             "Renderer report values outside supported measurement ranges"},
            {"integrated too quiet", [](ImportCase& c) { c.spec.integrated = "-100.5 LKFS"; },
             "Renderer report values outside supported measurement ranges"},
            {"true peak too high", [](ImportCase& c) { c.spec.true_peak = "40.1 dBTP"; },
             "Renderer report values outside supported measurement ranges"},
            {"negative range", [](ImportCase& c) { c.spec.range = "-0.1 LU"; },
             "Renderer report values outside supported measurement ranges"},
            {"master touched during the import",
             [](ImportCase& c) { c.at_clock = [&c] { test::set_mtime(c.master, c.master_mtime, 1); }; },
             "master/report changed during reference import"},
            {"report grown during the import",
             [](ImportCase& c) {
                 // The old write time is put back, so only the added byte gives the change away.
                 // The row above does the reverse: same content, with the write time moved by a
                 // nanosecond. The reference to c held in its own hook is valid because c is not
                 // moved.
                 c.at_clock = [&c] {
                     test::write_text(c.report, test::renderer_report_text(c.spec) + "\n");
                     test::set_mtime(c.report, c.report_mtime);
                 };
             },
             "master/report changed during reference import"},
            {"no own loudness", [](ImportCase& c) { c.loudness.reset(); },
             "run loudness analysis before importing a Renderer reference"},
            {"second import",
             [](ImportCase& c) { c.loudness->renderer_reference = RendererReference{}; },
             "rerun internal QC before replacing a Renderer reference"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        // A fresh case per row keeps one setup from leaking into the next.
        ImportCase c;
        r.setup(c);
        const auto result = c.run();
        // Ends the whole test when a row is accepted, because there is no error to read in the
        // next line.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full(), r.message);
    }
}

TEST(RendererImport, FreshnessEdgesAreInclusive) {
    {
        ImportCase c;  // two seconds ahead of the clock still passes
        // One second more is refused in the table above.
        c.analysis_time = c.now + 2;
        c.master_mtime = c.report_mtime = c.now;
        EXPECT_TRUE(c.run());
    }
    {
        ImportCase c;  // the master may be written up to one second after the analysis
        c.master_mtime = c.analysis_time + 1;
        EXPECT_TRUE(c.run());
    }
    {
        ImportCase c;  // ... and not a nanosecond more
        c.master_mtime = c.analysis_time + 1;
        // The steps of run() are written out here because it stamps the master in whole seconds,
        // and this case needs one nanosecond beyond that.
        c.spec.analyzed_at = test::renderer_time_text(static_cast<std::time_t>(c.analysis_time));
        test::write_text(c.report, test::renderer_report_text(c.spec));
        test::set_mtime(c.report, c.report_mtime);
        // This puts the master at kT0 + 6 s and 1 ns, where kT0 + 6 s passed in the block before.
        test::set_mtime(c.master, c.master_mtime, 1);
        const auto opened = open_master(c.master);
        ASSERT_TRUE(opened) << opened.error().full();
        const auto r = adopt_renderer_report({c.master, opened->file, master_timing(opened->info)}, c.report, c.probe,
                                             c.loudness, [&c] {
                                                 return std::chrono::system_clock::time_point(
                                                         std::chrono::seconds(c.now));
                                             });
        EXPECT_EQ(r.error().full(), "master changed after Renderer analysis; analyze and export a new report");
    }
    {
        ImportCase c;  // the same last-write time as the report is not later
        // Master, analysis and report all share the second kT0 + 10 here, so no comparison may ask
        // for a strictly earlier time.
        c.master_mtime = c.report_mtime;
        c.analysis_time = c.report_mtime;
        EXPECT_TRUE(c.run());
    }
}

TEST(RendererImport, MasterNamedThroughAnotherPath) {
    ImportCase c;
    std::filesystem::create_directory(c.dir / "sub");
    std::filesystem::create_symlink(c.master, c.dir / "sub" / "link.wav");
    // The text differs from the master's path through both the detour and the link, so the match
    // has to be made on the file the path leads to, not on its spelling.
    c.spec.master = (c.dir / "sub" / ".." / "sub" / "link.wav").string();
    EXPECT_TRUE(c.run());
}

}  // namespace
}  // namespace tavik
