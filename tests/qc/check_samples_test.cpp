/*
 * Runs the check on sample files from disk instead of built inputs, to show that readers and rows
 * agree on real data. Each test walks a table of files, opens one, hands its probe to check_spec
 * and compares chosen rows with the table. No loudness, level or LFE measurements are passed, so
 * just rows that rest on the file itself are compared. The file name and sibling state are worked
 * out from the probe's path.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "check_fixtures.hpp"
#include "qc/batch.hpp"
#include "readers/master.hpp"
#include "readers/probe.hpp"
#include "support/samples.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using S = CheckStatus;

// Real masters through the master reader (the probe and the programme timecode) and the whole check.
TEST(CheckSamples, RealMastersAgainstUmg) {
    // Has to come first, because the table's files are looked up in this folder.
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    struct Case {
        const char* file;
        const char* binaural;
        S timecode_status;
        const char* timecode;
        // Defaults for the usual case, so that only the one file with an unusable ADM document has
        // to spell these two out.
        S adm = S::Pass;
        const char* adm_actual = "chna=yes axml=yes";
    };
    // The EBU renderer file's document names a DirectSpeakers channel no bed routing knows:
    // present, but of no use for rendering, so its ADM row fails and says why.
    const Case cases[] = {
            {"dolby_sample_adm_file_0.wav", "all Mid (2 blocks)", S::Pass, "24 fps"},
            {"dolby_sample_adm_file_1.wav", "all Mid (2 blocks)", S::Pass, "24 fps"},
            {"ear_test_bwf.wav", "not stored in ADM BWF", S::Warn, "unreadable", S::Fail,
             "chna=yes axml=yes — cannot be used: Unsupported ADM DirectSpeakers channel unnamed (AC_00011003); "
             "cannot determine bed routing"},
            {"fq_dolby_metadata.wav", "all Mid (3 blocks)", S::Pass, "24 fps"},
            {"wavinfo_Test_ADM_ProTools.wav", "off/near/mid/far = 1/0/13/0", S::Fail, "23.976 fps"},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = test::samples_dir() / "adm-bwf" / c.file;
        auto master = open_master(path);
        // Ends the whole test at the first file that cannot be opened, since the lines below read
        // through master.
        ASSERT_TRUE(master) << c.file << ": " << master.error().full();
        // A reference into master, which therefore has to live until the report has been checked.
        const FileProbe& probe = master->probe;
        const SpecReport r = check_spec(test::spec("umg-atmos"),
                                        CheckInput{.probe = probe,
                                                   .file_name = check_file_name(probe.path),
                                                   .atmos_sibling = atmos_sibling_state(probe.path),
                                                   .timecode = master->timecode});
        EXPECT_EQ(test::find_row(r, "ADM metadata")->status, c.adm) << c.file;
        EXPECT_EQ(test::find_row(r, "ADM metadata")->actual, c.adm_actual) << c.file;
        EXPECT_EQ(test::find_row(r, "Binaural metadata")->actual, c.binaural) << c.file;
        const CheckItem* tc = test::find_row(r, "Timecode frame rate");
        EXPECT_EQ(tc->status, c.timecode_status) << c.file;
        EXPECT_EQ(tc->actual, c.timecode) << c.file;
        // Pins the timecode row as the last one of this target's report.
        EXPECT_EQ(r.items.back().name, "Timecode frame rate");
    }
}

// The reference encoder's streams, probed as the analysis probes them, against both IAMF targets.
TEST(CheckSamples, ReferenceEncoderStreams) {
    SKIP_WITHOUT_SAMPLES("iamf");
    struct Case {
        const char* file;
        S bitstream;
        const char* codec;
        const char* channels;
        const char* bit_depth;
    };
    // The expected values do not depend on the target, so each file is held to the same ones
    // twice. Opus is lossy and has no bit depth, while FLAC and LPCM report theirs.
    const Case cases[] = {
            {"iamftools_noise_1024samp_5p1_opus.iamf", S::Pass, "Opus", "6 channels", "n/a"},
            {"iamftools_noise_1024samp_stereo_flac.iamf", S::Pass, "FLAC", "2 channels", "16-bit"},
            // Its zero samples-per-frame field is a problem of the stream.
            {"iamftools_tones_256samp_5p1_pcm.iamf", S::Fail, "LPCM", "6 channels", "16-bit"},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = test::samples_dir() / "iamf" / c.file;
        auto read = probe_iamf_file(path);
        ASSERT_TRUE(read) << c.file << ": " << read.error().full();
        const FileProbe& probe = *read;
        for (const char* id : {"iamf-format", "eclipsa-youtube"}) {
            const SpecReport r = check_spec(test::spec(id), CheckInput{.probe = probe,
                                                                       .file_name = check_file_name(probe.path),
                                                                       .atmos_sibling = atmos_sibling_state(probe.path)});
            // The bitstream row comes first for both targets, so it is taken by position.
            EXPECT_EQ(r.items.at(0).status, c.bitstream) << c.file;
            // The files are raw streams, which the format target accepts and the YouTube target
            // warns about. The string_view makes this compare the text; two char pointers would be
            // compared by address.
            EXPECT_EQ(test::find_row(r, "Container")->status, std::string_view(id) == "iamf-format" ? S::Pass : S::Warn);
            EXPECT_EQ(test::find_row(r, "Codec")->actual, c.codec) << c.file;
            EXPECT_EQ(test::find_row(r, "Channel count")->actual, c.channels) << c.file;
            EXPECT_EQ(test::find_row(r, "Bit depth")->actual, c.bit_depth) << c.file;
            // The encoder wrote no loudness: every value is a 0.0 placeholder.
            EXPECT_EQ(test::find_row(r, "Declared loudness")->actual, "all 0.0 (placeholder)") << c.file;
            // The last row exists only if the stream lists headphones modes, so this also shows
            // that the reader found them.
            EXPECT_EQ(r.items.back().name, "Headphone rendering");
        }
    }
}

}  // namespace
}  // namespace tavik
