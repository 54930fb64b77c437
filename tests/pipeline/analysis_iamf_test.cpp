/*
 * Feeds IAMF streams and MP4 files, built in memory and written to a temporary folder, through
 * analyze_file and run_file_qc, and checks which reader takes each file and what comes back. An
 * IAMF stream, bare or inside an MP4, yields a probe and a report but no measured values, even
 * when measuring is asked for. Empty files, MP4s without IAMF and a broken stream come back as
 * errors, not as partial analyses. A stereo reference given with IAMF adds one warning and leaves
 * the analysis as it was.
 */
#include "pipeline/analysis.hpp"

// The IAMF and MP4 branches of the analysis (their own file: the IAMF byte builders and
// the WAV writer both name their byte type Octets).
#include <filesystem>

#include <gtest/gtest.h>

#include "pipeline/analysis_fixtures.hpp"
#include "support/iamf_builder.hpp"
#include "support/mp4_builder.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::json_of;
using test::keys_of;
using test::Lines;
using test::spec;
using test::Warnings;

// Stream fixtures for the IAMF branches.
test::Octets iamf_stream() {
    // The descriptors come first, as a reader needs them to make sense of the two audio frames
    // behind them. The MP4 cases carry the same descriptors in config_obus.
    return test::concat({test::simple_stream_descriptors(), test::audio_frame(0, 16), test::audio_frame(0, 16)});
}

TEST(AnalyzeFile, IamfIsProbedAndCheckedOnly) {
    test::TempDir dir;
    test::write_file(dir / "a.iamf", iamf_stream());
    test::Mp4Spec mp4;
    mp4.config_obus = test::simple_stream_descriptors();
    test::write_file(dir / "a.mp4", test::iamf_mp4(mp4));
    test::write_file(dir / "b.MP4", test::iamf_mp4(mp4));
    // The two MP4 files hold the same bytes; b.MP4 shows that the extension counts in upper case
    // too.
    for (const char* name : {"a.iamf", "a.mp4", "b.MP4"}) {
        SCOPED_TRACE(name);
        Warnings w;
        const auto a =
                analyze_file(dir / name, &spec("eclipsa-youtube"), test::kEverything, AtmosSiblingState::Yes, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        EXPECT_EQ(w.lines, Lines{});
        // Each file must give exactly what the IAMF prober gives when called directly, so the
        // analysis changes nothing in the probe.
        EXPECT_EQ(a->probe, probe_iamf_file(dir / name).value());
        EXPECT_EQ(a->authenticity, AuthenticityOutcome(AuthenticityNotRequested{}));
        EXPECT_EQ(a->sync, SyncOutcome(SyncNotRequested{}));
        EXPECT_FALSE(a->channel_stats || a->loudness || a->lfe);
        ASSERT_TRUE(a->report);
        // The expected report is built from the probe, the file name without its folder and the
        // sibling state alone, with no levels or loudness.
        const auto want = check_spec(spec("eclipsa-youtube"), CheckInput{.probe = a->probe,
                                                                         .file_name = std::string(name),
                                                                         .atmos_sibling = AtmosSiblingState::Yes});
        EXPECT_EQ(json::to_json(*a->report, serialize_spec_report), json::to_json(want, serialize_spec_report));
        // The eight keys stay although five of their values are null here: channel_stats,
        // loudness, authenticity, lfe and sync.
        EXPECT_EQ(keys_of(json_of(*a)).size(), 8u);
    }
    // A broken IAMF stream fails with the reader's error.
    test::write_file(dir / "bad.iamf", test::obu(0, test::codec_config_opus(0, 960, -4)));
    const auto bad = analyze_file(dir / "bad.iamf", nullptr, test::kEverything, AtmosSiblingState::No);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), parse_iamf_file(dir / "bad.iamf").error());
}

// An empty file is refused alike whatever its name: the stream reader alone would
// describe an empty .iamf as a stream with nothing in it.
TEST(AnalyzeFile, EmptyFileIsRefusedWhateverItsKind) {
    test::TempDir dir;
    for (const char* name : {"empty.iamf", "empty.wav", "empty.mp4", "empty.WAV"}) {
        SCOPED_TRACE(name);
        test::write_file(dir / name, test::Octets{});
        const auto a = analyze_file(dir / name, &spec("eclipsa-youtube"), test::kEverything, AtmosSiblingState::No);
        ASSERT_FALSE(a);
        // One text for all four names: the refusal does not hang on which reader the extension
        // would pick.
        EXPECT_EQ(a.error().full(), "the file is empty (0 bytes)");
    }
}

TEST(AnalyzeFile, Mp4WithoutIamfIsRefused) {
    test::TempDir dir;
    test::Mp4Spec mp4;
    // Without its iacb box, which carries the IAMF configuration, the file is still an MP4 but
    // offers no IAMF stream to probe.
    mp4.with_iacb = false;
    test::write_file(dir / "song.M4A", test::iamf_mp4(mp4));
    std::filesystem::copy_file(dir / "song.M4A", dir / "song.mp4");
    const std::string refusal =
            "MP4 / M4A coded Atmos analysis is currently available on macOS only (Windows support is pending). ADM "
            "WAV / BWF and IAMF files are fully supported on Windows.";
    for (const char* name : {"song.M4A", "song.mp4"}) {
        const auto a = analyze_file(dir / name, &spec("umg-atmos"), test::kEverything, AtmosSiblingState::No);
        ASSERT_FALSE(a) << name;
        EXPECT_EQ(a.error().full(), refusal);
    }
    // Without an mp4 or m4a extension the same bytes are read as WAV, and fail as such.
    std::filesystem::copy_file(dir / "song.M4A", dir / "song.mp4.bak");
    const auto other = analyze_file(dir / "song.mp4.bak", nullptr, test::kEverything, AtmosSiblingState::No);
    ASSERT_FALSE(other);
    // message is the outermost step alone; full() would append the causes behind it.
    EXPECT_EQ(other.error().message, "parse WAV container");
}

TEST(AnalyzeFile, RealVideoOnlyMp4IsRefused) {
    SKIP_WITHOUT_SAMPLES("iamf");
    const auto a = analyze_file(test::samples_dir() / "iamf" / "iamftools_7_1_4_silent_video_only.mp4", nullptr,
                                test::kEverything, AtmosSiblingState::No);
    ASSERT_FALSE(a);
    // The first 44 characters end just behind "currently ", so the part of the sentence that names
    // a platform is not compared.
    EXPECT_EQ(a.error().full().substr(0, 44), "MP4 / M4A coded Atmos analysis is currently ");
}

TEST(RunFileQc, IamfRefusesTheReference) {
    test::TempDir dir;
    test::write_file(dir / "a.iamf", iamf_stream());
    Warnings w;
    const auto plain = analyze_file(dir / "a.iamf", &spec("eclipsa-youtube"), test::kEverything, AtmosSiblingState::No);
    const auto a = run_file_qc(dir / "a.iamf", &spec("eclipsa-youtube"), test::kEverything, AtmosSiblingState::No,
                               dir / "ref.wav", w.sink());
    ASSERT_TRUE(a && plain);
    // ref.wav is never written, yet the call succeeds: for IAMF the reference is turned down
    // without being opened, so the missing file never becomes an error.
    EXPECT_EQ(w.lines, Lines{"warning: --stereo-ref is not supported for IAMF (no PCM pass)"});
    EXPECT_EQ(json_of(*a), json_of(*plain));
}

TEST(Warnings, GoToStandardErrorByDefault) {
    test::TempDir dir;
    test::write_file(dir / "a.iamf", iamf_stream());
    testing::internal::CaptureStderr();
    // No sink is passed, so the default one is at work. It ends the line with a newline, which the
    // lines handed to a sink do not carry.
    const auto a = run_file_qc(dir / "a.iamf", nullptr, test::kEverything, AtmosSiblingState::No, dir / "ref.wav");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: --stereo-ref is not supported for IAMF (no PCM pass)\n");
    EXPECT_TRUE(a);
}

}  // namespace
}  // namespace tavik
