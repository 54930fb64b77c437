/*
 * Checks which rows an IAMF description gets and what they say, in two ways. Stream tests build
 * OBU bytes, write them to a temporary file and probe that file before the rows are made, so
 * reader and rows are tested together. Row tests take the description of one clean stream, change
 * single fields and call check_iamf_rows directly, which reaches states that are awkward to
 * encode. A row test keeps editing the same description, so later expectations rest on earlier
 * edits and its blocks cannot be reordered freely.
 */
#include "qc/check_iamf_rows.hpp"

#include <gtest/gtest.h>

#include "check_fixtures.hpp"
#include "qc/check_names.hpp"
#include "readers/iamf_obu.hpp"
#include "readers/probe.hpp"
#include "support/golden.hpp"
#include "support/iamf_builder.hpp"
#include "support/mp4_builder.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using S = CheckStatus;
using test::Octets;

using test::spec;

// Stereo and 7.1.4 loudness of one sub-mix over element 1.
test::MixSpec stereo_and_714_mix(std::uint64_t id = 2) {
    // Loudness and peaks are in 1/256 steps, as IAMF stores them: -23 * 256 is -23.0. In the next
    // line -22 * 256 + 128 is -21.5 and -1 * 256 - 77 is about -1.3.
    test::LoudnessSpec stereo{2, 0, 1, -23 * 256, -3 * 256, -2 * 256, {}, {}};
    test::LoudnessSpec full{2, 9, 1, -22 * 256 + 128, -2 * 256, -1 * 256 - 77, {}, {}};
    // The default id 2 shows up in row texts such as "mix 2 sub-mix 1", so changing it breaks
    // those expectations.
    return test::MixSpec{id, {"default"}, {test::SubMixSpec{{1}, {}, {stereo, full}}}};
}

// A Base-profile stream: one Opus config at 48 kHz, one 7.1.4 element, one mix.
Octets base_714_stream(const test::MixSpec& mix = stereo_and_714_mix()) {
    using namespace test;
    // The layer has 7 substreams, 5 of them coupled pairs, so 7 + 5 = 12 channels. The stream
    // holds descriptors and no audio frame, which matters when it is read raw: the bitstream row
    // then fails.
    return concat({sequence_header(1, 1), obu(0, codec_config_opus(0, 960, -4)),
                   obu(1, audio_element_channel(1, 0, {0, 1, 2, 3, 4, 5, 6}, {LayerSpec{7, 7, 5}})),
                   obu(2, mix_presentation(mix))});
}

// The probe the reader gives for the stream, carried raw or in an MP4.
FileProbe iamf_file(const Octets& obus, bool mp4) {
    test::TempDir dir;
    const auto path = dir / (mp4 ? "mix.mp4" : "mix.iamf");
    if (mp4) {
        test::Mp4Spec m;
        m.config_obus = obus;
        test::write_file(path, test::iamf_mp4(m));
    } else {
        test::write_file(path, obus);
    }
    auto probe = probe_iamf_file(path);
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed read is recorded
    // here and gives an empty probe, whose iamf is unset, so stream tests assert p.iamf before
    // they use it.
    EXPECT_TRUE(probe.has_value()) << (probe ? "" : probe.error().full());
    return probe ? *probe : FileProbe{};
}

SpecReport check(const DeliverySpec& s, const FileProbe& p) {
    test::CheckInputs in;
    in.probe = p;
    // These three defaults are measurements of the 12-channel WAV master and would not belong to
    // this stream. The master's file name and timecode stay set; the exact row list in the first
    // test shows that they add no row here.
    in.loudness.reset();
    in.lfe.reset();
    in.levels.reset();
    return test::run_check(s, in);
}

TEST(IamfRows, CleanBaseMp4AgainstYoutube) {
    const FileProbe p = iamf_file(base_714_stream(), true);
    ASSERT_TRUE(p.iamf);
    // The message is evaluated only on failure, when the list is not empty, so front() has an
    // element to return.
    ASSERT_TRUE(p.iamf->problems.empty()) << p.iamf->problems.front();
    const SpecReport r = check(spec("eclipsa-youtube"), p);
    test::expect_golden(test::golden_path(__FILE__, "iamf_youtube_clean.txt"), test::report_text(r));
    // The full list in order: other tests rely on the bitstream row being items[0] and the
    // container row items[1].
    std::vector<std::string> want = {"IAMF bitstream", "Container",       "IAMF profile",      "Audio elements",
                                           "Channel count",  "Codec",           "Sample rate",       "Bit depth",
                                           "Audio element 1", "Mix presentation", "Declared loudness", "Declared peak",
                                           "Headphone rendering"};
    // The reader lists one headphones mode per element, so a real stream has the last row.
    EXPECT_EQ(test::row_names(r), want);
    EXPECT_EQ(spec_report_overall(r), S::Pass);

    // Edits a copy, so the probe the reader gave stays as it was. Only the headphones modes go,
    // and with them the last row: want loses its last name and the other rows must stay unchanged.
    IamfProbe bare = *p.iamf;
    bare.mix_presentations.front().sub_mixes.front().headphones_rendering_modes.clear();
    FileProbe without_modes = p;
    without_modes.iamf = bare;
    want.pop_back();
    EXPECT_EQ(test::row_names(check(spec("eclipsa-youtube"), without_modes)), want);
}

TEST(IamfRows, RawStreamWantsMp4OnlyForYoutube) {
    const FileProbe p = iamf_file(base_714_stream(), false);
    // Copied out of the report, which is a temporary and is gone after this statement. Only the
    // container row is read, because the stream has no audio frame and its bitstream row fails.
    CheckItem youtube = check(spec("eclipsa-youtube"), p).items[1];
    EXPECT_EQ(youtube.status, S::Warn);
    EXPECT_EQ(youtube.expected, "MP4");
    EXPECT_EQ(youtube.actual, "raw .iamf stream");
    // Compared with the target's own text, so rewording the note there does not break this test.
    EXPECT_EQ(youtube.note, spec("eclipsa-youtube").eclipsa->container_note);
    CheckItem format = check(spec("iamf-format"), p).items[1];
    EXPECT_EQ(format.status, S::Pass);
    EXPECT_EQ(format.expected, ".iamf or MP4");
    EXPECT_EQ(format.note, "");
}

TEST(IamfRows, FaultyStreamAgainstIamfFormat) {
    using namespace test;
    // Base-Enhanced, two codec configs (Opus and 16-bit LPCM at 44.1 kHz), a scalable
    // element, a scene-based one, two mixes: one without Stereo loudness, one with
    // placeholder values and reserved headphone modes.
    test::LoudnessSpec surround{2, 3, 0, -20 * 256, -1 * 256, 0, {}, {}};
    test::LoudnessSpec zero{2, 0, 0, 0, 0, 0, {}, {}};
    test::LoudnessSpec binaural{3, 0, 0, 0, 0, 0, {}, {}};
    // The first sub-mix of mix 5 has loudness for a layout other than Stereo, the second has no
    // loudness at all. Mix 6 below plays both elements, one headphones mode for each.
    MixSpec first{5, {"main"}, {SubMixSpec{{1}, {0}, {surround}}, SubMixSpec{{2}, {}, {}}}};
    MixSpec second{6, {"alt"}, {SubMixSpec{{1, 2}, {1, 3}, {zero, binaural}}}};
    // Element 1 uses codec config 0 and element 2 uses config 1, so both configs are in use. The
    // two layers of element 1 have (1 + 1) + (4 + 2) = 8 channels and take 1 + 4 = 5 substreams,
    // the ids 0 to 4. The audio frame at the end keeps "no audio frame" from hiding the faults of
    // the descriptors.
    const Octets stream = concat({sequence_header(2, 2), obu(0, codec_config_opus(0, 960, -4)),
                                 obu(0, codec_config_ipcm(1, 960, 16, 44100)),
                                 obu(1, audio_element_channel(1, 0, {0, 1, 2, 3, 4}, {LayerSpec{1, 1, 1}, LayerSpec{3, 4, 2}})),
                                 obu(1, audio_element_scene_mono(2, 1, {10, 11, 12, 13}, 4, Octets{0, 1, 2, 3})),
                                 obu(2, mix_presentation(first)), obu(2, mix_presentation(second)),
                                 audio_frame(0)});
    const FileProbe p = iamf_file(stream, false);
    ASSERT_TRUE(p.iamf);
    test::expect_golden(test::golden_path(__FILE__, "iamf_format_faults.txt"),
                        test::report_text(check(spec("iamf-format"), p)));
    // The same probe is judged twice, so any difference between the two golden files comes from
    // the target.
    test::expect_golden(test::golden_path(__FILE__, "iamf_youtube_faults.txt"),
                        test::report_text(check(spec("eclipsa-youtube"), p)));
}

// ---- Rows on hand-made descriptions ---------------------------------------------------------

FileProbe described(IamfProbe iamf) {
    FileProbe p;
    p.path = "x.iamf";
    p.container = ContainerKind::Iamf;
    p.iamf = std::move(iamf);
    return p;
}

IamfProbe base_description() {
    // Read through an MP4 because the stream has no audio frame: read raw, its description would
    // fail the bitstream row before a test changed anything.
    FileProbe p = iamf_file(base_714_stream(), true);
    return *p.iamf;
}

// Like test::find_row, but for the plain vector check_iamf_rows returns. The pointer leads into
// items and is dead once items is assigned again, so look the row up anew after each call.
const CheckItem* row(const std::vector<CheckItem>& items, std::string_view name) {
    for (const auto& i : items)
        if (i.name == name) return &i;
    return nullptr;
}

TEST(IamfRows, Bitstream) {
    IamfProbe d = base_description();
    // This test adds one fault at a time and never takes one back, so it shows which one the row
    // reports first: a missing header before problems, problems before later sequences.
    d.later_sequences = 2;
    auto items = check_iamf_rows(spec("iamf-format"), *spec("iamf-format").eclipsa, described(d));
    EXPECT_EQ(items[0].status, S::Warn);
    EXPECT_EQ(items[0].actual, "first IA Sequence parses cleanly; 2 later sequence(s) not checked");
    d.problems = {"a", "b"};
    items = check_iamf_rows(spec("iamf-format"), *spec("iamf-format").eclipsa, described(d));
    EXPECT_EQ(items[0].status, S::Fail);
    EXPECT_EQ(items[0].actual, "2 problem(s)");
    EXPECT_EQ(items[0].note, "a; b");
    // The missing header takes over the actual text while the note still lists the problems.
    d.has_sequence_header = false;
    items = check_iamf_rows(spec("iamf-format"), *spec("iamf-format").eclipsa, described(d));
    EXPECT_EQ(items[0].actual, "no IA Sequence Header");
    EXPECT_EQ(items[0].note, "a; b");
}

// A raw stream of descriptors without one audio frame fails, as a master without a whole
// frame does; a mix gain that mutes what it mixes warns.
TEST(IamfRows, BitstreamWithoutSoundFailsAndAMutingGainWarns) {
    struct Case {
        const char* name;
        test::Octets stream;
        bool mp4;
        S status;
        std::string actual;
    };
    test::MixSpec muted = stereo_and_714_mix();
    // The lowest 16-bit value, -128 dB in 1/256 steps. In the table below this mix is followed by
    // a frame, so that the gain is the only thing left to warn about.
    muted.output_gain = -32768;
    const test::Octets frame = test::audio_frame(0);
    const Case cases[] = {
            {"raw, no frame", base_714_stream(), false, S::Fail, "no audio frame"},
            {"raw, one frame", test::concat({base_714_stream(), frame}), false, S::Pass, "descriptors parse cleanly"},
            // Its samples are not read: the MP4's frames are not counted.
            {"mp4", base_714_stream(), true, S::Pass, "descriptors parse cleanly"},
            {"raw, muted mix", test::concat({base_714_stream(muted), frame}), false, S::Warn,
             "parses cleanly; 1 muting mix gain(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileProbe p = iamf_file(c.stream, c.mp4);
        // The row must come out the same for both targets, because it judges the stream and not
        // the delivery.
        for (const char* target : {"eclipsa-youtube", "iamf-format"}) {
            const SpecReport r = check(spec(target), p);
            const CheckItem* bitstream = row(r.items, rows::kIamfBitstream);
            ASSERT_NE(bitstream, nullptr);
            EXPECT_EQ(bitstream->status, c.status);
            EXPECT_EQ(bitstream->actual, c.actual);
            // A failed bitstream has to fail the whole report. The other cases leave the overall
            // result open, since further rows count too: a raw stream also gets a container
            // warning from the YouTube target.
            if (c.status == S::Fail) {
                EXPECT_EQ(spec_report_overall(r), S::Fail);
            }
        }
    }
}

TEST(IamfRows, BitstreamCountsEveryProblemBeyondTheListing) {
    test::Octets obus = test::sequence_header(1, 1);
    // 0x80 has the LEB128 continuation bit set and no byte after it, so the config's id cannot be
    // read and each of the 150 OBUs adds one problem.
    for (int i = 0; i < 150; ++i) test::append(obus, test::obu(0, {0x80}));
    const FileProbe p = iamf_file(obus, false);
    ASSERT_TRUE(p.iamf);
    // The list stops at one entry past the limit, so its size is not the number of problems. The
    // row has to say 150, which it could not get by counting the entries.
    ASSERT_EQ(p.iamf->problems.size(), kIamfMaxProblems + 1);
    auto items = check_iamf_rows(spec("iamf-format"), *spec("iamf-format").eclipsa, p);
    EXPECT_EQ(items[0].status, S::Fail);
    EXPECT_EQ(items[0].actual, "150 problem(s)");
}

TEST(IamfRows, Profiles) {
    const auto& yt = spec("eclipsa-youtube");
    const auto& fmt_spec = spec("iamf-format");
    IamfProbe d = base_description();
    // Base-Enhanced for both fields: the YouTube target warns about it and the plain format target
    // accepts it.
    d.primary_profile = 2;
    d.additional_profile = 2;
    auto items = check_iamf_rows(yt, *yt.eclipsa, described(d));
    EXPECT_EQ(row(items, "IAMF profile")->status, S::Warn);
    EXPECT_EQ(row(items, "IAMF profile")->note, yt.eclipsa->warned_profile_note);
    EXPECT_EQ(row(items, "Audio elements")->expected, "1–28 (Base-Enhanced profile)");
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "IAMF profile")->status, S::Pass);

    // An unknown profile has no known limits, so the rows that compare against limits are left out
    // instead of being judged by a guess.
    d.primary_profile = 3;
    d.additional_profile = 3;
    for (const DeliverySpec* s : {&yt, &fmt_spec}) {
        items = check_iamf_rows(*s, *s->eclipsa, described(d));
        EXPECT_EQ(row(items, "IAMF profile")->status, S::Fail);
        EXPECT_EQ(row(items, "IAMF profile")->actual, "profile 3 (unknown)");
        EXPECT_EQ(row(items, "IAMF profile")->note,
                  "IAMF v2.0 profile: newer than the IAMF v1.x that Eclipsa Audio players decode");
        EXPECT_EQ(row(items, "Audio elements"), nullptr);
        EXPECT_EQ(row(items, "Channel count"), nullptr);
    }

    // A Simple stream that also declares Base is judged against Base's limits.
    d.primary_profile = 0;
    d.additional_profile = 1;
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "IAMF profile")->actual, "Simple (additional: Base)");
    EXPECT_EQ(row(items, "Audio elements")->expected, "1–2 (Base profile)");
    EXPECT_EQ(row(items, "Channel count")->expected, "≤ 18 per mix (Base profile)");
    EXPECT_EQ(row(items, "Channel count")->status, S::Pass);  // 12 channels fit Simple too

    // Without the additional profile only Simple is left, and the limit drops from 2 elements to
    // 1.
    d.additional_profile.reset();
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Audio elements")->expected, "1 (Simple profile)");

    // Now neither profile is known. That is a skip and not a failure, and again there is no limit
    // to print for the elements.
    d.primary_profile.reset();
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "IAMF profile")->status, S::Skip);
    EXPECT_EQ(row(items, "IAMF profile")->actual, "unreadable");
    EXPECT_EQ(row(items, "Audio elements"), nullptr);
}

TEST(IamfRows, ChannelCountAgainstMixesAndProfiles) {
    const auto& fmt_spec = spec("iamf-format");
    IamfProbe d = base_description();
    // Two 7.1.4 elements in one mix: 24 channels exceed Base.
    IamfAudioElement second = d.audio_elements.front();
    second.id = 9;
    d.audio_elements.push_back(second);
    // Id 1 is listed twice but counted once: 12 + 12 = 24 channels, not 36.
    d.mix_presentations.front().sub_mixes.front().audio_element_ids = {1, 9, 1};
    auto items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Channel count")->status, S::Fail);
    EXPECT_EQ(row(items, "Channel count")->actual, "24 channels");

    // Base-Enhanced allows 28, but no mix fits the primary Base profile.
    d.additional_profile = 2;
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Channel count")->status, S::Fail);
    EXPECT_EQ(row(items, "Channel count")->expected, "≤ 28 per mix (Base-Enhanced profile)");
    EXPECT_EQ(row(items, "Channel count")->note, "no Mix Presentation fits the primary Base profile (2 elements / 18 channels)");

    // An id that names no element leaves the mix incomplete: no total.
    d.mix_presentations.front().sub_mixes.front().audio_element_ids = {1, 77};
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Channel count")->status, S::Skip);
    EXPECT_EQ(row(items, "Channel count")->actual, "not analyzed");
    const auto summaries = mix_channel_summaries(d);
    ASSERT_EQ(summaries.size(), 1u);
    // Id 77 still counts as an element; just the channel total is given up, since 12 channels for
    // element 1 alone would understate the mix.
    EXPECT_EQ(summaries[0].element_count, 2u);
    EXPECT_FALSE(summaries[0].complete);

    // Without mixes every element counts.
    d.mix_presentations.clear();
    d.additional_profile.reset();
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Channel count")->actual, "24 channels");
    EXPECT_EQ(row(items, "Mix presentation")->status, S::Fail);
    EXPECT_EQ(row(items, "Mix presentation")->actual, "none");
    EXPECT_EQ(row(items, "Mix presentation")->expected, "≥ 1 Mix Presentation OBU");

    // With no elements there is nothing to add up, so the channel row is skipped while the element
    // row carries the failure.
    d.audio_elements.clear();
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Audio elements")->status, S::Fail);
    EXPECT_EQ(row(items, "Audio elements")->note, "no Audio Element OBU");
    EXPECT_EQ(row(items, "Channel count")->status, S::Skip);
}

TEST(IamfRows, CodecsRatesAndDepths) {
    const auto& yt = spec("eclipsa-youtube");
    IamfProbe d = base_description();
    IamfCodecConfig lpcm;
    lpcm.codec = "ipcm";
    lpcm.sample_rate = 48000;
    lpcm.bit_depth = 16;
    d.codec_configs = {lpcm};
    auto items = check_iamf_rows(yt, *yt.eclipsa, described(d));
    // One config is the normal case and gets no row about the number of configs; the row appears
    // below when a second is added.
    EXPECT_EQ(row(items, "Codec configs"), nullptr);
    EXPECT_EQ(row(items, "Codec")->actual, "LPCM");
    EXPECT_EQ(row(items, "Bit depth")->status, S::Pass);
    EXPECT_EQ(row(items, "Bit depth")->actual, "16-bit");
    EXPECT_EQ(row(items, "Bit depth")->expected, "informational (no platform minimum)");

    // Its bit depth stays unset, and its codec and rate differ from the first config's, so one
    // addition breaks three rows.
    IamfCodecConfig odd;
    odd.codec = "xyz";
    odd.sample_rate = 44100;
    d.codec_configs.push_back(odd);
    items = check_iamf_rows(yt, *yt.eclipsa, described(d));
    EXPECT_EQ(row(items, "Codec configs")->status, S::Fail);
    EXPECT_EQ(row(items, "Codec configs")->actual, "2");
    EXPECT_EQ(row(items, "Codec")->actual, "LPCM, unknown 'xyz'");
    EXPECT_EQ(row(items, "Codec")->status, S::Fail);
    // Rates are listed in ascending order, not in config order: the 48000 Hz config comes first in
    // the stream. Codec names above keep the config order.
    EXPECT_EQ(row(items, "Sample rate")->actual, "44100 Hz / 48000 Hz");
    EXPECT_EQ(row(items, "Sample rate")->status, S::Fail);
    EXPECT_EQ(row(items, "Sample rate")->expected, "48000 Hz");
    // One unreadable rate is enough to skip the row, even though the other config has the wanted
    // 48000 Hz.
    d.codec_configs[1].sample_rate.reset();
    items = check_iamf_rows(yt, *yt.eclipsa, described(d));
    EXPECT_EQ(row(items, "Sample rate")->status, S::Skip);
    EXPECT_EQ(row(items, "Sample rate")->actual, "not readable");

    d.codec_configs.clear();
    items = check_iamf_rows(yt, *yt.eclipsa, described(d));
    EXPECT_EQ(row(items, "Codec")->actual, "no Codec Config OBU");
    EXPECT_EQ(row(items, "Codec")->status, S::Fail);
    EXPECT_EQ(row(items, "Bit depth")->actual, "n/a");
    EXPECT_EQ(row(items, "Bit depth")->note, "lossy codec: no PCM word length");

    EXPECT_EQ(codec_display_name("mp4a"), "AAC-LC");
    EXPECT_EQ(codec_display_name("fLaC"), "FLAC");
    EXPECT_EQ(codec_display_name("Opus"), "Opus");
    // The match is case-sensitive: the code is "Opus", and any other spelling is reported as
    // unknown with its text quoted.
    EXPECT_EQ(codec_display_name("opus"), "unknown 'opus'");
}

TEST(IamfRows, DeclaredLoudnessAndPeak) {
    const auto& fmt_spec = spec("iamf-format");
    IamfProbe d = base_description();
    // Refers into d, so edits through it reach the next described(d), which takes its own copy.
    // Entry 0 is Stereo and entry 1 is 7.1.4.
    auto& layouts = d.mix_presentations.front().sub_mixes.front().layouts;
    // The row reports the highest peak of the layouts: 0.3 here against -2.0 for Stereo.
    layouts[1].true_peak_dbtp = 0.3;
    auto items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Declared peak")->status, S::Warn);
    EXPECT_EQ(row(items, "Declared peak")->actual, "0.3 dBTP");

    // Without true peaks the digital peak speaks, and says so.
    for (auto& l : layouts) l.true_peak_dbtp.reset();
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    // The digital peaks are -3.0 and -2.0, and the higher one is shown.
    EXPECT_EQ(row(items, "Declared peak")->actual, "-2.0 dBFS sample peak (no true peak declared)");
    EXPECT_EQ(row(items, "Declared peak")->status, S::Pass);

    // Zeros in every value of every layout are read as never filled in. The loudness row then
    // warns, and the peak row is left out because a 0.0 peak would mean nothing.
    for (auto& l : layouts) {
        l.integrated_lkfs = 0.0;
        l.digital_peak_dbfs = 0.0;
        l.true_peak_dbtp = 0.0;
    }
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Declared loudness")->status, S::Warn);
    EXPECT_EQ(row(items, "Declared loudness")->actual, "all 0.0 (placeholder)");
    EXPECT_EQ(row(items, "Declared peak"), nullptr);

    // A second sub-mix names every row by its mix and position.
    IamfSubMix extra = d.mix_presentations.front().sub_mixes.front();
    // One real value is enough to make this sub-mix count as filled in, so it gets a peak row
    // below while sub-mix 1, still all zeros, gets none.
    extra.layouts[0].integrated_lkfs = -18.0;
    // May move the sub-mixes in memory, after which layouts above must not be used any more; extra
    // was copied out beforehand.
    d.mix_presentations.front().sub_mixes.push_back(extra);
    items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    // The first number is the mix's id from the stream, the second the sub-mix's position counted
    // from 1.
    EXPECT_NE(row(items, "Declared loudness (mix 2 sub-mix 1)"), nullptr);
    EXPECT_NE(row(items, "Declared peak (mix 2 sub-mix 2)"), nullptr);
    EXPECT_EQ(row(items, "Declared peak (mix 2 sub-mix 1)"), nullptr);
}

TEST(IamfRows, MixPresentationNamesSubMixesWithoutStereo) {
    const auto& fmt_spec = spec("iamf-format");
    IamfProbe d = base_description();
    auto& layouts = d.mix_presentations.front().sub_mixes.front().layouts;
    layouts.erase(layouts.begin());  // only 7.1.4 remains
    auto items = check_iamf_rows(fmt_spec, *fmt_spec.eclipsa, described(d));
    EXPECT_EQ(row(items, "Mix presentation")->status, S::Fail);
    EXPECT_EQ(row(items, "Mix presentation")->actual, "no Stereo loudness in mix 2 sub-mix 1");
}

TEST(IamfRows, AudioElementRows) {
    IamfAudioElement e;
    e.id = 4;
    // An element with neither known kind nor layers: the row shows the kind's text as it is.
    e.kind = "type 2";
    IamfProbe d = base_description();
    d.audio_elements = {e};
    auto items = check_iamf_rows(spec("iamf-format"), *spec("iamf-format").eclipsa, described(d));
    const CheckItem* r = row(items, "Audio element 4");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, S::Fail);
    EXPECT_EQ(r->expected, "channel-based or scene-based");
    EXPECT_EQ(r->actual, "type 2 (no readable layout)");

    e.kind = "channel";
    // The second layer has a reserved layout and no channel count, which fails the row although
    // the Stereo layer below it is fine.
    e.layers = {IamfChannelLayer{1, std::nullopt, "Stereo", 2, 1, 1}, IamfChannelLayer{11, std::nullopt, "reserved layout 11", std::nullopt, 1, 0}};
    d.audio_elements = {e};
    items = check_iamf_rows(spec("iamf-format"), *spec("iamf-format").eclipsa, described(d));
    // Looked up again because the assignment above replaced the vector that r pointed into.
    r = row(items, "Audio element 4");
    EXPECT_EQ(r->status, S::Fail);
    EXPECT_EQ(r->actual, "channel-based Stereo → reserved layout 11");
    // The note depends on there being more than one layer and appears even though the row fails.
    EXPECT_EQ(r->note, "scalable: lower layers are embedded for smaller speaker setups");
}

}  // namespace
}  // namespace tavik
