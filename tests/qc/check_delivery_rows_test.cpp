/*
 * Builds single delivery-check rows straight from a target spec and one input, without running a
 * whole report. The expectations compare the status and mostly the full wording of a row, so a
 * changed message breaks these tests just as a changed verdict does. Similar input goes to several
 * targets, which shows what comes from the spec and what from the input. Three outcomes are kept
 * apart: a judged row, a skipped row that says why it was not judged, and no row at all.
 */
#include "qc/check_delivery_rows.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "check_fixtures.hpp"
#include "qc/check_names.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using S = CheckStatus;

using test::spec;

// Joins n copies of s, so the byte length is n times s.size(). With a two-byte character, 116
// copies give 232 bytes but 116 characters, the gap the length test relies on. Zero copies give an
// empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FileNaming, LengthCountsUnicodeScalars) {
    const DeliverySpec& umg = spec("umg-atmos");
    // 116 + ".wav" = 120 characters: at the limit.
    CheckItem row = file_naming_row(umg, repeat("a", 116) + ".wav");
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(row.expected, "stem [A-Za-z0-9_] + .ext, ≤ 120 chars");
    // One character more makes 117 + 4 = 121, so the limit itself passes and the first value
    // beyond it warns.
    row = file_naming_row(umg, repeat("a", 117) + ".wav");
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.actual, repeat("a", 117) + ".wav (length 121 chars exceeds max 120)");
    EXPECT_EQ(row.note, "UMG §3.1: stem [A-Za-z0-9_], no leading underscore, ≤ 120 chars; mask: " +
                                std::string(umg.naming->mask_note));
    // Two-byte characters count once: 120 characters in 236 bytes.
    row = file_naming_row(umg, repeat("é", 116) + ".wav");
    // No length violation appears here, although 236 bytes would exceed 120. All 116 characters
    // are invalid, yet just the first one is reported.
    EXPECT_EQ(row.actual, repeat("é", 116) + ".wav (invalid char 'é' at position 0)");
    // With 121 characters both rules are broken. The length violation comes first, and "; "
    // separates it from the invalid character.
    row = file_naming_row(umg, repeat("é", 117) + ".wav");
    EXPECT_TRUE(row.actual.find("(length 121 chars exceeds max 120; invalid char 'é' at position 0)") != std::string::npos)
            << row.actual;
}

// The underscore is a legal character for both targets, so the differing result comes from a
// separate rule for the leading position, which UMG has and Sony lacks. Sony's expected text also
// carries no length limit, and its passing row has an empty note.
TEST(FileNaming, LeadingUnderscorePerTarget) {
    CheckItem row = file_naming_row(spec("umg-atmos"), std::string("_Master_01.wav"));
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.actual, "_Master_01.wav (leading underscore)");
    row = file_naming_row(spec("sony-music"), std::string("_Master_01.wav"));
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(row.actual, "_Master_01.wav");
    EXPECT_EQ(row.expected, "stem [A-Za-z0-9_] + .ext");
    EXPECT_EQ(row.note, "");
}

TEST(FileNaming, InvalidCharactersWithBytePositions) {
    const DeliverySpec& sony = spec("sony-music");
    struct Case {
        std::string name;
        const char* violations;
    };
    const Case cases[] = {
            {"My Song.wav", "invalid char ' ' at position 2"},
            {"Song.w-v", "invalid char '-' in extension at position 6"},
            {"A B.w v", "invalid char ' ' at position 1; invalid char ' ' in extension at position 5"},
            {"take.2.wav", "invalid char '.' at position 4"},
            {"no extension", "invalid char ' ' at position 2"},
            {"it's.wav", "invalid char '\\'' at position 2"},
            {"a\\b.wav", "invalid char '\\\\' at position 1"},
            {"a\x1b" "b.wav", "invalid char '\\u{1b}' at position 1"},
            {"a\tb.wav", "invalid char '\\u{9}' at position 1"},
            {"a\x7f.wav", "invalid char '\\u{7f}' at position 1"},
            {"ab\xc2\x85.wav", "invalid char '\\u{85}' at position 2"},
            {"x\xef\xbf\xbe.wav", "invalid char '\\u{fffe}' at position 1"},
            {"x\xef\xb7\x90.wav", "invalid char '\\u{fdd0}' at position 1"},
            {"x\xf0\x9f\xbf\xbf.wav", "invalid char '\\u{1ffff}' at position 1"},
            {"Caf\xc3\xa9_\xe2\x82\xac.wav", "invalid char 'é' at position 3"},
            {"ok.\xe2\x82\xac", "invalid char '€' in extension at position 3"},
    };
    for (const Case& c : cases) {
        const CheckItem row = file_naming_row(sony, c.name);
        EXPECT_EQ(row.status, S::Warn) << c.name;
        EXPECT_EQ(row.actual, c.name + " (" + c.violations + ")");
        EXPECT_EQ(row.note, "Sony §5.1.1 / §5.2.2: only letters a-z, numbers 0-9, and underscores (CamelCase replaces "
                            "spaces); mask: " +
                                    std::string(sony.naming->mask_note));
    }
}

// Two separate reasons lead to the same skip: the target has no naming rules, or no file name was
// given. The expected text is filled in even when the target has no rules.
TEST(FileNaming, SkippedWithoutRulesOrName) {
    CheckItem row = file_naming_row(spec("apple-music"), std::string("My Song.wav"));
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "not analyzed");
    EXPECT_EQ(row.expected, "stem [A-Za-z0-9_] + .ext");
    row = file_naming_row(spec("umg-atmos"), std::nullopt);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "not analyzed");

    // A target of its own with naming rules gets the mask note alone.
    DeliverySpec custom = spec("umg-atmos");
    // Changes a copy, so the spec used by other tests keeps its id. Everything but the id still
    // matches umg-atmos, so this shows that the "UMG §3.1" lead-in of the note is chosen by id and
    // not by the presence of naming rules.
    custom.id = "label-x";
    row = file_naming_row(custom, std::string("a b.wav"));
    EXPECT_EQ(row.note, custom.naming->mask_note);
}

// The sample rate is judged before the sibling state. At 96 kHz a missing package warns, a present
// one passes, and an unreadable folder skips because absence cannot be concluded from it.
TEST(DamfPackage, ByRateAndSiblingState) {
    FileProbe p = test::clean_master_probe();
    p.sample_rate = 96000;
    CheckItem row = damf_package_row(spec("sony-music"), p, AtmosSiblingState::No);
    EXPECT_EQ(row.status, S::Warn);
    EXPECT_EQ(row.expected, ".atmos file alongside the ADM BWF (96 kHz delivery)");
    EXPECT_EQ(row.actual, ".atmos package missing");
    EXPECT_EQ(row.note, "96 kHz delivery requires DAMF package (UMG: when natively created in 96 kHz; Sony §5.2.3.2)");
    row = damf_package_row(spec("sony-music"), p, AtmosSiblingState::Yes);
    EXPECT_EQ(row.status, S::Pass);
    EXPECT_EQ(row.actual, ".atmos package present");
    row = damf_package_row(spec("umg-atmos"), p, AtmosSiblingState::Unreadable);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "folder not readable");
    // The same target and sibling state that warned at 96 kHz now skip, since 48000 Hz lies on the
    // exempt side of the limit.
    p.sample_rate = 48000;
    row = damf_package_row(spec("sony-music"), p, AtmosSiblingState::No);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "48000 Hz ≤ 48 kHz");
    EXPECT_EQ(row.note, "Sony does not require a DAMF set for 44.1/48 kHz deliveries (5.2.3.2)");
    // A target without a DAMF rule skips even though the package is present, so a found package
    // alone does not earn a pass.
    row = damf_package_row(spec("apple-music"), p, AtmosSiblingState::Yes);
    EXPECT_EQ(row.status, S::Skip);
    EXPECT_EQ(row.actual, "not analyzed");
}

// One table entry: the target, the timecode finding fed in, and the row expected from it. The
// timecode is either a known rate with its source, an unknown rate with the reason, or the mark of
// a file that is no ADM.
struct TimecodeCase {
    const char* spec_id;
    ProgrammeTimecode timecode;
    S status;
    const char* actual;
    const char* note;
};

// A known rate other than 24 fps fails for UMG but only warns for Amazon, whose requirement is
// advisory. With an unknown rate, the start time decides: 1.5 s × 24 = 36 whole frames gives a
// warning, while 1.51 s × 24 = 36.24 frames fails for UMG. A NaN start fails too, and a missing
// start warns.
TEST(TimecodeFrameRate, MusicTargets) {
    const TimecodeCase cases[] = {
            {"umg-atmos", FrameRateKnown{24.0, FrameRateSource::Dbmd}, S::Pass, "24 fps", "source: dbmd"},
            {"umg-atmos", FrameRateKnown{24.0 / 1.001, FrameRateSource::AtmosMaster}, S::Fail, "23.976 fps",
             "source: .atmos master"},
            {"amazon-music-hd", FrameRateKnown{24.0 / 1.001, FrameRateSource::Dbmd}, S::Warn, "23.976 fps",
             "source: dbmd"},
            {"umg-atmos", FrameRateKnown{25.0, FrameRateSource::Dbmd}, S::Fail, "25 fps", "source: dbmd"},
            // 1.5 s is 36 whole frames at 24 fps: the start does not refute the rate.
            {"umg-atmos", FrameRateUnknown{1.5, FrameRateGap::NoAtmosMaster}, S::Warn, "unreadable",
             "no .atmos master alongside (adm start 1.50000s, refutes 24 fps)"},
            {"umg-atmos", FrameRateUnknown{1.51, FrameRateGap::OffsetMismatch}, S::Fail, "unreadable",
             ".atmos master offset does not match this ADM (adm start 1.51000s, refutes 24 fps)"},
            {"amazon-music-hd", FrameRateUnknown{1.51, FrameRateGap::NoFpsLine}, S::Warn, "unreadable",
             ".atmos master has no fps line (adm start 1.51000s, refutes 24 fps)"},
            {"umg-atmos", FrameRateUnknown{std::nullopt, FrameRateGap::DbmdUnspecified}, S::Warn, "unreadable",
             "dbmd frame rate is unspecified"},
            {"umg-atmos", FrameRateUnknown{std::nan(""), FrameRateGap::NoAtmosMaster}, S::Fail, "unreadable",
             "no .atmos master alongside (adm start NaNs, refutes 24 fps)"},
            {"umg-atmos", NotAdm{}, S::Skip, "not an ADM BWF",
             "no timecode concept for non-ADM WAVs (see tavik-engine timecode)"},
            // A .atmos master that is there and could not be read fails, advisory or not: its
            // frame rate was never read, and the row names it and the error.
            {"umg-atmos",
             FrameRateUnknown{0.0, FrameRateGap::AtmosMasterUnreadable, "/m/a.atmos: Input/output error (os error 5)"},
             S::Fail, "unreadable",
             ".atmos master could not be read (/m/a.atmos: Input/output error (os error 5)): its frame rate went "
             "unchecked"},
            {"amazon-music-hd", FrameRateUnknown{std::nullopt, FrameRateGap::AtmosMasterUnreadable, "/m/a.atmos: x"},
             S::Fail, "unreadable", ".atmos master could not be read (/m/a.atmos: x): its frame rate went unchecked"},
    };
    for (const auto& c : cases) {
        auto row = timecode_frame_rate_row(spec(c.spec_id), c.timecode);
        // The row is optional, so this stops the test before the dereferences below. It also ends
        // the loop, leaving later cases unchecked.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, c.status) << c.actual << " / " << c.note;
        EXPECT_EQ(row->actual, c.actual);
        EXPECT_EQ(row->note, c.note);
    }
    auto amazon = timecode_frame_rate_row(spec("amazon-music-hd"), NotAdm{});
    EXPECT_EQ(amazon->expected, "24 fps (advisory)");
    // The music row builder returns nothing for a film target. The film pass adds its own
    // frame-rate row, and a second one from here would duplicate it.
    EXPECT_FALSE(timecode_frame_rate_row(spec("netflix-film-atmos"), NotAdm{}));
    // A fractional rate is padded to three decimals, while a whole rate drops its decimals.
    EXPECT_EQ(frame_rate_text(29.97), "29.970 fps");
    EXPECT_EQ(frame_rate_text(30.0), "30 fps");
}

}  // namespace
}  // namespace tavik
