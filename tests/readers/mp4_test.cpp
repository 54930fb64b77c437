/*
 * Checks how IAMF audio descriptions are read out of MP4 files, by building small files byte by
 * byte, writing them to a temporary directory and comparing whole results or whole error texts.
 * Most tests start from an Mp4Spec or from nested box calls, change one thing, and hand the bytes
 * to parse_ok or parse_error, which share parse_mp4_bytes. The cases separate two kinds of
 * outcome: faults that stop the parse and come back as an error, and faults that leave a usable
 * probe and are listed in its problems. The last test reads a sample file and is skipped when the
 * samples are absent.
 */
#include "readers/mp4.hpp"
#include "readers/iamf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/iamf_builder.hpp"
#include "support/mp4_builder.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::box;
using test::Octets;
using test::concat;
using test::Mp4Spec;
using Problems = std::vector<std::string>;

// The bytes go through a real file because the reader takes a path. The .mp4 name does not choose
// the reader: parse_iamf_file goes by the content, as FileEntryAndRecognition shows with an MP4
// start named eight.iamf.
Result<IamfProbe> parse_mp4_bytes(const Octets& bytes) {
    test::TempDir dir;
    test::write_file(dir / "movie.mp4", bytes);
    return parse_iamf_file(dir / "movie.mp4");
}

// EXPECT_TRUE evaluates its streamed message only on failure, so error() is not called on a
// successful result. A failed parse then yields an empty IamfProbe, and the caller's own checks
// still run.
IamfProbe parse_ok(const Octets& bytes) {
    auto r = parse_mp4_bytes(bytes);
    EXPECT_TRUE(r.has_value()) << r.error().full();
    return r.value_or(IamfProbe{});
}

// An unexpected success returns the marker "(parsed)", so the caller's comparison fails with
// readable text instead of asking a good result for its error.
std::string parse_error(const Octets& bytes) {
    auto r = parse_mp4_bytes(bytes);
    EXPECT_FALSE(r.has_value());
    return r ? std::string("(parsed)") : r.error().full();
}

Mp4Spec spec_with(const Octets& obus) {
    Mp4Spec s;
    s.config_obus = obus;
    return s;
}

// One Opus codec config, one 5.1 element and one mix, as the JSON in GeneratedFileExactly spells
// out. Many tests below use codec_configs.size() == 1 as the sign that these descriptors were
// reached.
const Octets kDescriptors = test::simple_stream_descriptors(1);
constexpr const char* kNoTrack = "no IAMF track: the MP4 has no 'iamf' sample entry";
constexpr const char* kBrand =
    "MP4 'ftyp' does not list the 'iamf' brand (IAMF \u00A76 requires it among the compatible brands)";

TEST(Mp4Iamf, GeneratedFileExactly) {
    auto p = parse_ok(test::iamf_mp4(spec_with(kDescriptors)));
    // Compares the complete text, so key order, nulls and number formatting are all pinned. The 6
    // channels follow from the substreams: 4 in total, of which 2 are coupled and carry two
    // channels each, so 2 * 2 + 2 = 6.
    EXPECT_EQ(json::to_json(p, serialize_iamf_probe),
              R"j({"container":"mp4","has_sequence_header":true,"primary_profile":1,"additional_profile":1,)j"
              R"j("codec_configs":[{"id":0,"codec":"Opus","samples_per_frame":960,"sample_rate":48000,"bit_depth":null,"lpcm_little_endian":null}],)j"
              R"j("audio_elements":[{"id":1,"kind":"channel","codec_config_id":0,"num_substreams":4,"layers":[{"loudspeaker_layout":2,"expanded_layout":null,"label":"5.1","channels":6,"substream_count":4,"coupled_substream_count":2}],"ambisonics_order":null,"ambisonics_channels":null}],)j"
              R"j("mix_presentations":[{"id":2,"annotations":["default"],"sub_mixes":[{"audio_element_ids":[1],"headphones_rendering_modes":[0],"layouts":[{"layout_type":2,"sound_system":0,"label":"Stereo (A, 0+2+0)","info_type":0,"integrated_lkfs":-24.0,"digital_peak_dbfs":-1.0,"true_peak_dbtp":null}]}]}],)j"
              R"j("duration_secs":10.0,"problems":[],"later_sequences":0})j");
    auto s = iamf_file_summary(p);
    EXPECT_EQ(s.format, "MP4 IAMF (Opus)");
    EXPECT_EQ(s.channels, 6);
    EXPECT_EQ(s.duration_secs, 10.0);
}

TEST(Mp4Iamf, Brands) {
    struct Case {
        std::string major;
        std::vector<std::string> compatible;
        bool problem;
    };
    // 'iamf' comes last of 1100 brands, at payload offset 8 + 1099 * 4 = 4404. That is beyond the
    // part of 'ftyp' that is examined, so the brand counts as missing.
    std::vector<std::string> late(1100, "mp42");
    late.back() = "iamf";
    // The 4096 bytes are payload: major brand and minor version take 8, and 1022 brands of 4 bytes
    // take 4088.
    std::vector<std::string> edge(1022, "mp42");  // the last brand that fits in 4096 bytes
    edge.back() = "iamf";
    // The first row shows that 'iamf' as the major brand is enough, even when the compatible list
    // lacks it. A missing brand is only a problem entry; the parse itself succeeds in each row.
    const Case cases[] = {
        {"iamf", {"iso6"}, false},
        {"isom", {"iso6", "iamf"}, false},
        {"isom", {"iso6", "mp41"}, true},
        {"isom", {}, true},
        {"mp42", edge, false},
        {"mp42", late, true},
    };
    for (const auto& c : cases) {
        Mp4Spec s = spec_with(kDescriptors);
        s.major = c.major;
        s.compatible = c.compatible;
        auto p = parse_ok(test::iamf_mp4(s));
        EXPECT_EQ(p.problems, c.problem ? Problems{kBrand} : Problems{}) << c.major << " " << c.compatible.size();
    }
    // Without 'ftyp' first the file entry takes it for a raw stream; the MP4 reader
    // itself still finds the track and notes the missing brand.
    test::TempDir dir;
    test::write_file(dir / "x.mp4", concat({box("free", {}), box("moov", test::iamf_trak(spec_with(kDescriptors)))}));
    auto p = parse_iamf_mp4(dir / "x.mp4");
    ASSERT_TRUE(p.has_value()) << p.error().full();
    EXPECT_EQ(p->problems, Problems{kBrand});
    EXPECT_FALSE(parse_iamf_file(dir / "x.mp4").has_value());
}

// An absent or unusable 'mdhd' costs the duration and nothing else: each case goes through
// parse_ok, which demands a successful parse.
TEST(Mp4Iamf, TrackDurationFromMdhd) {
    struct Case {
        const char* name;
        std::optional<Octets> mdhd;
        std::optional<double> duration;
    };
    Octets version2 = test::mdhd_v0(48000, 480000);
    // Index 8 is the version byte, the first one after the 8-byte box header.
    version2[8] = 2;
    // A version 1 payload that stops right after its timescale (0xBB80 = 48000), so there is no
    // duration field to read.
    Octets short_v1 = box("mdhd", Octets{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0x80});
    // Duration is the mdhd duration divided by its timescale, e.g. 1323000 / 44100 = 30.0. The
    // large case needs the full 64-bit field. In version 1 a duration of 0xFFFFFFFF also counts as
    // unknown; dividing it by 48000 would otherwise report about 89478 seconds.
    const Case cases[] = {
        {"v0", test::mdhd_v0(48000, 480000), 10.0},
        {"v0 unknown", test::mdhd_v0(48000, 0xFFFF'FFFFu), std::nullopt},
        {"v0 zero", test::mdhd_v0(48000, 0), std::nullopt},
        {"v0 no timescale", test::mdhd_v0(0, 480000), std::nullopt},
        {"v1", test::mdhd_v1(44100, 441000ull * 3), 30.0},
        {"v1 large", test::mdhd_v1(48000, 48000ull << 33), static_cast<double>(std::uint64_t{1} << 33)},
        {"v1 unknown", test::mdhd_v1(48000, 0xFFFF'FFFFu), std::nullopt},
        {"v1 short", short_v1, std::nullopt},
        {"version 2", version2, std::nullopt},
        {"none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Mp4Spec s = spec_with(kDescriptors);
        s.mdhd = c.mdhd;
        auto p = parse_ok(test::iamf_mp4(s));
        EXPECT_EQ(p.duration_secs, c.duration) << c.name;
    }
}

TEST(Mp4Iamf, TracksWithoutAnIamfEntry) {
    Mp4Spec no_iacb = spec_with(kDescriptors);
    no_iacb.with_iacb = false;
    const Octets video_trak = box("trak", box("mdia", concat({test::mdhd_v0(90000, 900000), box("minf", {})})));
    const Octets iamf_trak = test::iamf_trak(spec_with(kDescriptors));
    const Octets ft = test::ftyp("iamf", {});

    // An 'iamf' entry without its 'iacb' gets the same answer as a file with no such entry.
    EXPECT_EQ(parse_error(test::iamf_mp4(no_iacb)), kNoTrack);
    EXPECT_EQ(parse_error(concat({ft, box("moov", box("mvhd", Octets(100, 0)))})), kNoTrack);
    EXPECT_EQ(parse_error(concat({ft, box("mdat", Octets(32, 0))})), kNoTrack);
    // Only the first 'moov' is searched, so the good track in the second one is not found.
    EXPECT_EQ(parse_error(concat({ft, box("moov", video_trak), box("moov", iamf_trak)})), kNoTrack);

    // The first track with an 'iacb' wins, with its own duration only.
    Mp4Spec second = spec_with(kDescriptors);
    // The winning track has no 'mdhd', while the video track before it declares 900000 / 90000 =
    // 10 seconds. An empty duration therefore proves that nothing is borrowed from a neighbouring
    // track.
    second.mdhd = std::nullopt;
    auto p = parse_ok(concat({ft, box("moov", concat({video_trak, test::iamf_trak(second), iamf_trak}))}));
    EXPECT_FALSE(p.duration_secs);
    EXPECT_EQ(p.codec_configs.size(), 1u);

    // An 'iacb' outside an 'iamf' entry is not a configuration.
    Octets stray = box("trak", box("mdia", box("minf", box("stbl", test::iacb(kDescriptors)))));
    EXPECT_EQ(parse_error(concat({ft, box("moov", stray)})), kNoTrack);

    // Any chain of the container boxes leads to the entry.
    Octets direct = box("trak", test::iamf_sample_entry(test::iacb(kDescriptors)));
    EXPECT_EQ(parse_ok(concat({ft, box("moov", direct)})).codec_configs.size(), 1u);
}

TEST(Mp4Iamf, BoxSizes) {
    // With no compatible brands this 'ftyp' is 16 bytes: header 8, major brand 4, minor version 4.
    // The box after it therefore starts at byte 16, the offset in the messages below.
    const Octets ft = test::ftyp("iamf", {});
    const Octets trak = test::iamf_trak(spec_with(kDescriptors));

    // 64-bit largesize and a last box that runs to the end of the file.
    EXPECT_EQ(parse_ok(concat({ft, test::box64("moov", trak)})).codec_configs.size(), 1u);
    EXPECT_EQ(parse_ok(concat({ft, box("free", {}), test::box_to_end("moov", trak)})).codec_configs.size(), 1u);
    EXPECT_EQ(parse_ok(concat({ft, test::box64("free", Octets(3, 0)), box("moov", trak)})).codec_configs.size(), 1u);

    // A size of 4 cannot even cover the 8-byte header. It is reported with the same words as a box
    // that is too long.
    EXPECT_EQ(parse_error(concat({ft, test::box_sized("free", 4, {}), box("moov", trak)})),
              "MP4 box 'free' at byte 16 runs past its parent");
    // The byte 0xFF is not valid UTF-8, so the message shows the replacement character U+FFFD (EF
    // BF BD) in its place.
    EXPECT_EQ(parse_error(concat({ft, test::box_sized("m\xFFov", 4000, {}), box("moov", trak)})),
              "MP4 box 'm\xEF\xBF\xBDov' at byte 16 runs past its parent");
    // A largesize below 16, and a child that passes its parent's end.
    Octets small64 = test::box64("free", {});
    // The largesize sits in bytes 8 to 15, high byte first. An empty 64-bit box declares 16, its
    // own header, so changing the last byte to 15 makes it one too small.
    small64[15] = 15;
    EXPECT_EQ(parse_error(concat({ft, small64, box("moov", trak)})), "MP4 box 'free' at byte 16 runs past its parent");
    Octets moov = box("moov", trak);
    // Bytes 8 to 11 hold the trak's size. Only the low byte is raised, so this relies on that byte
    // being below 0xFF; a wrap to 0 would shrink the size instead. The 'mdat' added after the moov
    // keeps the trak's claimed end inside the file, so the error must come from the check against
    // the parent.
    moov[11] += 1;  // the trak claims one byte more than the moov holds
    EXPECT_EQ(parse_error(concat({ft, moov, box("mdat", Octets(8, 0))})), "MP4 box 'trak' at byte 24 runs past its parent");

    // Fewer than 8 bytes left, or a largesize header cut short: no further box.
    EXPECT_EQ(parse_error(concat({ft, Octets{0, 0, 0, 9, 'f'}})), kNoTrack);
    EXPECT_EQ(parse_error(concat({ft, Octets{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0}})), kNoTrack);
}

TEST(Mp4Iamf, NestingIsBounded) {
    Octets inner = test::iamf_sample_entry(test::iacb(kDescriptors));
    for (int i = 0; i < 8; ++i) inner = box("mdia", inner);
    const Octets ft = test::ftyp("iamf", {});
    // trak (depth 0) + 8 mdia + iamf at depth 9.
    EXPECT_EQ(parse_error(concat({ft, box("moov", box("trak", inner))})),
              "MP4 boxes nest deeper than any IAMF sample entry");
    // One level less, with 7 wrappers, puts 'iamf' at depth 8, which is accepted. The two halves
    // together pin the limit exactly.
    Octets ok = test::iamf_sample_entry(test::iacb(kDescriptors));
    for (int i = 0; i < 7; ++i) ok = box("minf", ok);
    EXPECT_EQ(parse_ok(concat({ft, box("moov", box("trak", ok))})).codec_configs.size(), 1u);
}

TEST(Mp4Iamf, OversizedIacbIsRefusedBeforeReading) {
    // Box headers only; the file is extended sparsely so that the sizes are true.
    const std::uint64_t iacb_size = 8 + 16'777'217;
    // 8 bytes of box header and 28 bytes of sample entry fields come before the 'iacb'. The stsd's
    // 16 are its header, version and flags, and entry count.
    const std::uint64_t entry = 8 + 28 + iacb_size;
    const std::uint64_t stsd = 16 + entry;
    const std::uint64_t stbl = 8 + stsd, minf = 8 + stbl, mdia = 8 + minf, trak = 8 + mdia, moov = 8 + trak;
    test::BitWriter w;
    w.raw(test::ftyp("iamf", {}));
    w.u32(static_cast<std::uint32_t>(moov)).fourcc("moov").u32(static_cast<std::uint32_t>(trak)).fourcc("trak");
    w.u32(static_cast<std::uint32_t>(mdia)).fourcc("mdia").u32(static_cast<std::uint32_t>(minf)).fourcc("minf");
    w.u32(static_cast<std::uint32_t>(stbl)).fourcc("stbl").u32(static_cast<std::uint32_t>(stsd)).fourcc("stsd");
    w.u32(0).u32(1).u32(static_cast<std::uint32_t>(entry)).fourcc("iamf").raw(Octets(28, 0));
    w.u32(static_cast<std::uint32_t>(iacb_size)).fourcc("iacb");
    Octets head = w.take();
    test::TempDir dir;
    const auto path = dir / "big.mp4";
    test::write_file(path, head);
    // Growing the file by exactly the payload size makes each enclosing box end at the end of the
    // file. Without it the sizes would run past the file and a different error would hide the one
    // tested here.
    std::filesystem::resize_file(path, head.size() + 16'777'217);
    auto r = parse_iamf_file(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "iacb box is implausibly large (16777217 bytes)");
    EXPECT_FALSE(is_iamf_file(path));
}

TEST(Mp4Iamf, IacbHeader) {
    Mp4Spec v2 = spec_with(kDescriptors);
    v2.iacb_version = 2;
    auto p = parse_ok(test::iamf_mp4(v2));
    EXPECT_EQ(p.problems, Problems{"iacb configurationVersion is 2, expected 1"});
    EXPECT_EQ(p.codec_configs.size(), 1u);

    // Builds the usual trak, mdia, minf, stbl, stsd chain around a hand-written 'iacb' payload: a
    // version byte, a leb128 size, then that many bytes of OBUs.
    auto with_iacb_payload = [](const Octets& payload) {
        Octets entry = test::iamf_sample_entry(box("iacb", payload));
        Octets trak = box("trak", box("mdia", box("minf", box("stbl", test::stsd(entry)))));
        return concat({test::ftyp("iamf", {}), box("moov", trak)});
    };
    // The first payload lacks the version and the second lacks the size.
    EXPECT_EQ(parse_error(with_iacb_payload({})), "descriptor ends before its fields do");
    EXPECT_EQ(parse_error(with_iacb_payload({1})), "descriptor ends before its fields do");
    EXPECT_EQ(parse_error(with_iacb_payload({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})),
              "leb128 longer than 8 bytes");
    // The size field says 5 but only 2 bytes follow.
    EXPECT_EQ(parse_error(with_iacb_payload({1, 5, 0xF8, 0x00})), "iacb configOBUs_size runs past the box");
    // Octets after the configOBUs are not read.
    auto q = parse_ok(with_iacb_payload({1, 2, 0x20, 0x00, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(q.problems.empty());
    EXPECT_FALSE(q.has_sequence_header);
}

TEST(Mp4Iamf, ConfigObuWalk) {
    // Faults inside the configOBUs surface as problems of a successful parse, unlike the faults of
    // the 'iacb' header itself, which are errors.
    auto problems_of = [](const Octets& obus) { return parse_ok(test::iamf_mp4(spec_with(obus))).problems; };
    // No rule on the first OBU's type in an 'iacb'.
    EXPECT_EQ(problems_of(test::obu(0, test::codec_config_opus(0, 960, -4))), Problems{});
    // Offsets in these messages count from the start of the configOBUs, not of the file.
    const auto end = kDescriptors.size();
    EXPECT_EQ(problems_of(concat({kDescriptors, Octets{0x08}})), Problems{fmt::format("truncated OBU header at byte {}", end)});
    // Type 1 (0x08 >> 3) declares 9 payload bytes and 1 is there.
    EXPECT_EQ(problems_of(concat({kDescriptors, Octets{0x08, 0x09, 0x00}})),
              Problems{fmt::format("OBU type 1 at byte {} runs past the end of the data", end)});

    // One header byte, 3 size bytes and 2097149 of payload make 2097153, one byte over the cap.
    // The reported size thus covers the header as well as the payload.
    Octets big = concat({Octets{0x18}, test::leb128(2'097'149, 3)});
    big.resize(2'097'153, 0);
    EXPECT_EQ(problems_of(concat({test::sequence_header(), big})),
              Problems{"OBU type 3 at byte 8 is 2097153 bytes (IAMF caps an OBU at 2 MB)"});
    big.pop_back();
    // The declared size must drop along with the removed byte. The low seven bits of 2097149 are
    // 125, so taking 1 from that byte borrows nothing from the next.
    big[1] -= 1;
    // At the cap it is read, and refused for what it says: no descriptor defines parameter 0.
    EXPECT_EQ(problems_of(concat({test::sequence_header(), big})),
              Problems{"OBU type 3: parameter block for parameter 0, which no descriptor defines"});
}

TEST(Mp4Iamf, FileEntryAndRecognition) {
    test::TempDir dir;
    // Seven bytes go to the raw reader, whatever they hold.
    test::write_file(dir / "seven.mp4", Octets{0, 0, 0, 8, 'f', 't', 'y'});
    auto seven = parse_iamf_file(dir / "seven.mp4");
    ASSERT_FALSE(seven.has_value());
    EXPECT_EQ(seven.error().full(), "not an IAMF stream: the first OBU is not an IA Sequence Header");
    // Eight bytes are enough to recognise 'ftyp', and the content outweighs the .iamf name: the
    // error is the MP4 reader's.
    test::write_file(dir / "eight.iamf", Octets{0, 0, 0, 8, 'f', 't', 'y', 'p'});
    auto eight = parse_iamf_file(dir / "eight.iamf");
    ASSERT_FALSE(eight.has_value());
    EXPECT_EQ(eight.error().full(), kNoTrack);

    auto missing = parse_iamf_file(dir / "missing.iamf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().full(), "open " + (dir / "missing.iamf").string() + ": No such file or directory (os error 2)");

    const Octets mp4 = test::iamf_mp4(spec_with(kDescriptors));
    test::write_file(dir / "track.M4A", mp4);
    test::write_file(dir / "track.mp4", mp4);
    test::write_file(dir / "track.mov", mp4);
    Mp4Spec none = spec_with(kDescriptors);
    none.with_iacb = false;
    test::write_file(dir / "video.mp4", test::iamf_mp4(none));
    test::write_file(dir / ".iamf", test::simple_stream_descriptors());
    test::write_file(dir / "broken.mp4", Octets{0, 0, 0, 4, 'f', 't', 'y', 'p'});

    // For .mp4 and .m4a, in either case, the file must also hold a readable IAMF track. Another
    // extension is refused whatever the content, as track.mov shows with the same bytes.
    EXPECT_TRUE(is_iamf_file(dir / "track.M4A"));
    EXPECT_TRUE(is_iamf_file(dir / "track.mp4"));
    EXPECT_FALSE(is_iamf_file(dir / "track.mov"));
    EXPECT_FALSE(is_iamf_file(dir / "video.mp4"));
    EXPECT_FALSE(is_iamf_file(dir / "broken.mp4"));
    // std::filesystem treats a name that is only a leading dot and text as having no extension, so
    // the valid stream inside does not count.
    EXPECT_FALSE(is_iamf_file(dir / ".iamf"));
    EXPECT_TRUE(is_iamf_file(dir / "not-there.IAMF"));  // decided by the name alone
    EXPECT_FALSE(is_iamf_file(dir / "not-there.wav"));
    EXPECT_FALSE(is_iamf_file(dir / "not-there.mp4"));
    EXPECT_FALSE(is_iamf_file(dir / "noextension"));
}

TEST(Mp4Iamf, EveryTruncationEndsCleanly) {
    const Octets mp4 = test::iamf_mp4(spec_with(kDescriptors));
    test::TempDir dir;
    const auto path = dir / "t.mp4";
    test::write_file(path, mp4);
    std::size_t probes = 0;
    // The decrement happens in the condition, so n runs from the full size down to 0. The file
    // only ever shrinks, which keeps each step a true prefix of the original.
    for (std::size_t n = mp4.size() + 1; n-- > 0;) {
        std::filesystem::resize_file(path, n);
        if (parse_iamf_file(path)) ++probes;
        (void)is_iamf_file(path);
    }
    EXPECT_GE(probes, 1u);  // the whole file at least
    test::write_file(path, mp4);
    // Inverts one byte at a time and restores it before moving on, so damage never adds up. No
    // outcome is asserted here; the loop needs only that each parse returns.
    for (std::size_t i = 0; i < mp4.size(); ++i) {
        test::overwrite_at(path, i, {static_cast<std::uint8_t>(mp4[i] ^ 0xFF)});
        (void)parse_iamf_file(path);
        test::overwrite_at(path, i, {mp4[i]});
    }
}

TEST(Mp4Samples, VideoOnlyFileHasNoIamfTrack) {
    SKIP_WITHOUT_SAMPLES("iamf");
    const auto path = test::samples_dir() / "iamf" / "iamftools_7_1_4_silent_video_only.mp4";
    auto r = parse_iamf_file(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), kNoTrack);
    EXPECT_FALSE(is_iamf_file(path));
    // The lower-level search reports a missing track as a successful result holding Mp4NotFound,
    // while parse_iamf_file turns the same finding into an error.
    auto found = find_iamf_sample_entry(path);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(std::holds_alternative<Mp4NotFound>(*found));
}

}  // namespace
}  // namespace tavik
