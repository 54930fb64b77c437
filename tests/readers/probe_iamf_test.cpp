#include "readers/probe.hpp"

// The IAMF branch of the file probe (its own file: the IAMF byte builders and the WAV
// writer both name their byte type Octets).
#include <gtest/gtest.h>

#include "support/iamf_builder.hpp"
#include "support/mp4_builder.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// The probe of an IAMF stream carries the summary fields, the file size and the whole
// description; every WAV-only field stays empty, and its JSON has the 23rd key.
TEST(ProbeIamf, RawAndMp4Streams) {
    test::TempDir dir;
    const auto descriptors = test::simple_stream_descriptors();
    const auto raw = test::concat({descriptors, test::audio_frame(0, 16), test::audio_frame(0, 16)});
    test::write_file(dir / "a.iamf", raw);
    test::Mp4Spec mp4;
    mp4.config_obus = descriptors;
    test::write_file(dir / "a.mp4", test::iamf_mp4(mp4));

    struct Case {
        const char* file;
        const char* format;
    };
    for (const Case c : {Case{"a.iamf", "IAMF (Opus)"}, Case{"a.mp4", "MP4 IAMF (Opus)"}}) {
        SCOPED_TRACE(c.file);
        const auto path = dir / c.file;
        const auto p = probe_iamf_file(path);
        ASSERT_TRUE(p) << p.error().full();
        const auto iamf = parse_iamf_file(path);
        ASSERT_TRUE(iamf);
        const auto summary = iamf_file_summary(*iamf);

        FileProbe want;
        want.path = path.string();
        want.format = c.format;
        want.container = ContainerKind::Iamf;
        want.channels = 6;
        want.sample_rate = 48000;
        want.bits_per_sample = 0;
        want.duration_secs = summary.duration_secs;
        want.file_bytes = std::filesystem::file_size(path);
        want.iamf = *iamf;
        EXPECT_EQ(*p, want);
        EXPECT_GT(p->duration_secs, 0.0);

        const auto text = json::to_json(*p, serialize_file_probe);
        EXPECT_NE(text.find(R"("container":"iamf","is_rf64":false,"channels":6,"sample_rate":48000,)"),
                  std::string::npos);
        EXPECT_NE(text.find(R"("binaural_source":null,"iamf":{)"), std::string::npos);
    }
}

TEST(ProbeIamf, ReaderErrorsComeBackUnchanged) {
    test::TempDir dir;
    test::write_file(dir / "bad.iamf", test::obu(0, test::codec_config_opus(0, 960, -4)));
    for (const auto& path : {dir / "bad.iamf", dir / "missing.iamf"}) {
        const auto want = parse_iamf_file(path);
        ASSERT_FALSE(want);
        const auto got = probe_iamf_file(path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), want.error());
    }
}

TEST(ProbeIamf, ReferenceEncoderStreams) {
    SKIP_WITHOUT_SAMPLES("iamf");
    const auto dir = test::samples_dir() / "iamf";
    const auto opus = probe_iamf_file(dir / "iamftools_noise_1024samp_5p1_opus.iamf");
    ASSERT_TRUE(opus) << opus.error().full();
    EXPECT_EQ(opus->format, "IAMF (Opus)");
    EXPECT_EQ(opus->channels, 6);
    EXPECT_EQ(opus->sample_rate, 48000u);
    EXPECT_EQ(opus->duration_secs, 1024.0 / 48000.0);
    EXPECT_EQ(opus->file_bytes, 2240u);

    const auto flac = probe_iamf_file(dir / "iamftools_noise_1024samp_stereo_flac.iamf");
    ASSERT_TRUE(flac) << flac.error().full();
    EXPECT_EQ(flac->format, "IAMF (fLaC)");
    EXPECT_EQ(flac->channels, 2);
    EXPECT_EQ(flac->bits_per_sample, 16);

    // An MP4 without an IAMF track is no IAMF stream.
    EXPECT_FALSE(probe_iamf_file(dir / "iamftools_7_1_4_silent_video_only.mp4"));
}

}  // namespace
}  // namespace tavik
