/*
 * Checks the reading of IAMF audio streams from the bottom up: single bits and OBU headers first,
 * then whole streams, and last the names, summaries and JSON made from the result. The stream
 * tests build bytes with the support builders, write them to a temporary file, parse it and
 * compare the returned probe. A successful parse may still carry problems, since a damaged
 * descriptor is recorded and skipped while the walk goes on; the call itself fails for a file that
 * cannot be opened or whose first complete OBU is not a sequence header. Problem texts are
 * compared whole and in order, so rewording a message or moving a check changes what these tests
 * expect.
 */
#include "readers/iamf.hpp"
#include "readers/iamf_obu.hpp"

#include <gtest/gtest.h>

#include "support/iamf_builder.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::Octets;
using test::concat;
using test::obu;

// Goes through a real file because the parser takes a path. The result is built before dir goes
// out of scope, so the directory lasts for the whole parse.
Result<IamfProbe> parse_raw_bytes(const Octets& bytes) {
    test::TempDir dir;
    test::write_file(dir / "stream.iamf", bytes);
    return parse_iamf_raw(dir / "stream.iamf");
}

// For streams that must parse, with or without problems. The error text is evaluated only when the
// expectation fails, so error() is not touched on a good result. A failure is recorded without
// stopping the test, and an empty probe is returned, so the caller's later checks will fail too.
IamfProbe parse_ok(const Octets& bytes) {
    auto r = parse_raw_bytes(bytes);
    EXPECT_TRUE(r.has_value()) << r.error().full();
    return r.value_or(IamfProbe{});
}

// A stream of a sequence header followed by the given OBUs.
IamfProbe parse_after_header(std::initializer_list<Octets> obus) {
    // The default header takes 8 bytes: type, size, four of ia_code and two profiles. The first
    // OBU added here therefore starts at byte 8, the offset that the walk tests expect in their
    // messages.
    Octets all = test::sequence_header();
    for (const auto& o : obus) test::append(all, o);
    return parse_ok(all);
}

std::string to_json(const IamfProbe& p) { return json::to_json(p, serialize_iamf_probe); }

using Problems = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// Bit reader, leb128, strings, OBU headers
// ---------------------------------------------------------------------------------------

TEST(IamfPrimitives, Leb128) {
    // An empty value means the read must fail with exactly the text in error; otherwise error is
    // unused.
    struct Case {
        Octets bytes;
        std::optional<std::uint64_t> value;
        std::string error;
    };
    // Each byte gives seven bits, lowest group first, and its top bit says that another byte
    // follows. So C0 07 is 0x40 + (7 << 7) = 64 + 896 = 960. The two limits are separate: the
    // value must fit 32 bits, and the encoding may take eight bytes at most, even when padding
    // keeps the value at 0.
    const Case cases[] = {
        {{0x00}, 0, ""},
        {{0x7F}, 127, ""},
        {{0x80, 0x01}, 128, ""},
        {{0xC0, 0x07}, 960, ""},
        {{0x80, 0x80, 0x80, 0x80, 0x00}, 0, ""},  // padded encodings are fine
        {test::leb128(0xFFFF'FFFFu), 0xFFFF'FFFFu, ""},
        {test::leb128(0x1'0000'0000u), std::nullopt, "leb128 value 4294967296 exceeds 32 bits"},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, ""},  // eight bytes
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt, "leb128 longer than 8 bytes"},
        {{0x80, 0x80}, std::nullopt, "descriptor ends before its fields do"},
        {{}, std::nullopt, "descriptor ends before its fields do"},
    };
    for (const auto& c : cases) {
        IamfBitReader r(c.bytes);
        auto v = read_leb128(r);
        if (c.value) {
            ASSERT_TRUE(v.has_value()) << v.error().full();
            EXPECT_EQ(*v, *c.value);
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().full(), c.error);
        }
    }
}

TEST(IamfPrimitives, BitsAreReadMostSignificantFirstAndBoundsAreChecked) {
    // The first 16 bits are 10110010 11111111. Three bits give 101, the next seven cross into the
    // second byte and give 1001011, and six more ones reach the byte boundary, which leaves one
    // byte unread.
    const Octets b{0b1011'0010, 0xFF, 0x01};
    IamfBitReader r(b);
    EXPECT_EQ(*r.read_bits(3), 0b101u);
    EXPECT_EQ(*r.read_bits(7), 0b1001011u);
    // The refused skip must not move the reader: the six bits read next still start at bit 10.
    EXPECT_FALSE(r.skip_bytes(1).has_value());  // not on a byte boundary
    EXPECT_EQ(*r.read_bits(6), 0b111111u);
    EXPECT_EQ(r.remaining_bytes(), 1u);
    // Two bytes are asked for with one left. The failed read consumes nothing, which is why
    // read_u8 below can still return that last byte.
    auto over = r.read_u16();
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().full(), "descriptor ends before its fields do");
    EXPECT_EQ(*r.read_u8(), 1u);
    EXPECT_FALSE(r.read_bits(1).has_value());
    const Octets eight{1, 2, 3, 4, 5, 6, 7, 8};
    IamfBitReader w(eight);
    // A read of the full 64 bits is the widest case, where a shift by the whole width of the type
    // would be undefined in C++.
    EXPECT_EQ(*w.read_bits(64), 0x0102030405060708u);
}

TEST(IamfPrimitives, StringsStopAt128Bytes) {
    const std::string ok(128, 'a');
    const std::string too_long(129, 'a');
    auto bytes_of = [](const std::string& s) { return test::BitWriter{}.str(s).take(); };
    {
        auto b = bytes_of(ok);
        IamfBitReader r(b);
        // 128 bytes of text is the longest accepted string, and reading it must leave nothing
        // behind, or the fields after a string would be read from the wrong place.
        EXPECT_EQ(*read_iamf_string(r), ok);
        EXPECT_EQ(r.remaining_bytes(), 0u);
    }
    {
        auto b = bytes_of(too_long);
        IamfBitReader r(b);
        EXPECT_EQ(read_iamf_string(r).error().full(), "string longer than 128 bytes");
    }
    {
        const Octets b{'a', 0xFF, 'b', 0};
        IamfBitReader r(b);
        // The byte FF cannot occur in UTF-8, so it comes back as U+FFFD, which is EF BF BD. The
        // literal is split before the b because a hex escape takes every hex digit that follows,
        // and b is one.
        EXPECT_EQ(*read_iamf_string(r), "a\xEF\xBF\xBD" "b");
    }
    {
        const Octets b{'a', 'b'};
        IamfBitReader r(b);
        // A string must end with a zero byte; running out of data is an error and not an implied
        // end.
        EXPECT_EQ(read_iamf_string(r).error().full(), "descriptor ends before its fields do");
    }
}

TEST(IamfPrimitives, ObuHeader) {
    // 0x32 is 00110 010: the upper five bits give type 6, and the lower three are redundant,
    // trimming and extension, here 0, 1, 0. The size is F5 01 = 0x75 + 128 = 245. header_length
    // covers the type byte and the two size bytes; the trim fields announced by the flag are not
    // part of it.
    auto h = parse_obu_header(Octets{0x32, 0xF5, 0x01, 0xAA});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->obu_type, 6);
    EXPECT_TRUE(h->trimming);
    EXPECT_FALSE(h->redundant);
    EXPECT_FALSE(h->extension);
    EXPECT_EQ(h->obu_size, 245u);
    EXPECT_EQ(h->header_length, 3u);

    // The trimming bit means nothing outside audio frames.
    h = parse_obu_header(Octets{0xFF, 0x00});
    // 0xFF sets all three flags on type 31, so trimming must be masked out by type while redundant
    // and extension stay. The two calls below set the same trimming bit on type 4, where it is
    // ignored, and on type 23, where it counts.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->obu_type, 31);
    EXPECT_FALSE(h->trimming);
    EXPECT_TRUE(h->redundant);
    EXPECT_TRUE(h->extension);
    EXPECT_FALSE(parse_obu_header(Octets{0x22, 0x00})->trimming);  // type 4
    EXPECT_TRUE(parse_obu_header(Octets{0xBA, 0x00})->trimming);   // type 23

    // obu_size has no 32-bit limit here and may take eight bytes.
    h = parse_obu_header(Octets{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
    ASSERT_TRUE(h);
    // Eight size bytes of seven bits each make 56 bits, all ones here, and the type byte brings
    // the header to nine bytes.
    EXPECT_EQ(h->header_length, 9u);
    EXPECT_EQ(h->obu_size, (std::uint64_t{1} << 56) - 1);

    // Three headers that cannot be read: no size byte at all, a size whose only byte announces
    // another, and a size that takes nine bytes, one more than leb128 may have.
    EXPECT_FALSE(parse_obu_header(Octets{0xF8}));
    EXPECT_FALSE(parse_obu_header(Octets{0xF8, 0x80}));
    EXPECT_FALSE(parse_obu_header(Octets{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}));
}

// ---------------------------------------------------------------------------------------
// The raw walk
// ---------------------------------------------------------------------------------------

TEST(IamfRaw, EmptyAndTinyFiles) {
    // An empty file is a valid parse with nothing found, not an error and not a problem. Callers
    // tell it apart by has_sequence_header.
    auto empty = parse_ok({});
    EXPECT_TRUE(empty.problems.empty());
    EXPECT_FALSE(empty.has_sequence_header);
    EXPECT_FALSE(empty.duration_secs);
    EXPECT_EQ(empty.container, IamfContainer::Raw);

    // The lone byte has type 31 but no size. The second stream announces 16 bytes and holds one.
    // It starts with type 0 and is still not refused as a foreign file, because the overrun ends
    // the walk before the first OBU's type is judged.
    EXPECT_EQ(parse_ok({0xF8}).problems, Problems{"truncated OBU header at byte 0"});
    EXPECT_EQ(parse_ok({0x00, 0x10, 0x00}).problems, Problems{"OBU type 0 at byte 0 runs past the end of the file"});
}

TEST(IamfRaw, FirstObuMustBeASequenceHeader) {
    // Here the OBU is complete, so its type is judged, and a stream that opens with a codec config
    // fails as a whole and gives no probe.
    auto r = parse_raw_bytes(obu(0, test::codec_config_opus(0, 960, -4)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "not an IAMF stream: the first OBU is not an IA Sequence Header");

    // A file that cannot be opened gives an error with the path and the system's own text and
    // number for it.
    auto missing = parse_iamf_raw("/nonexistent/dir/x.iamf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().full(), "open /nonexistent/dir/x.iamf: No such file or directory (os error 2)");
}

TEST(IamfRaw, WalkEndsAtTruncationAndOverrun) {
    // After the 8-byte header a single byte remains, enough for a type but not for a size. What
    // was read before the damage is kept.
    auto p = parse_ok(concat({test::sequence_header(), Octets{0x00}}));
    EXPECT_TRUE(p.has_sequence_header);
    EXPECT_EQ(p.problems, Problems{"truncated OBU header at byte 8"});

    // 0x08 is type 1 with no flags; it announces five bytes and has one. There is no way to find a
    // next OBU after that, so the walk stops.
    p = parse_ok(concat({test::sequence_header(), Octets{0x08, 0x05, 0x01}}));
    EXPECT_EQ(p.problems, Problems{"OBU type 1 at byte 8 runs past the end of the file"});
}

TEST(IamfRaw, ObuSizeCapIsTwoMebibytesIncludingTheHeader) {
    // A parameter block (type 3) whose header takes 4 bytes: 1 + a 3-byte obu_size.
    auto block = [](std::uint64_t total) {
        // The size is padded to three bytes to keep the header at four in both cases. Three bytes
        // hold up to 2097151, and the sizes needed are 2097148 and 2097149. The zero fill makes
        // the parameter id read as 0.
        Octets b = concat({{0x18}, test::leb128(total - 4, 3)});
        b.resize(total, 0);
        return b;
    };
    // 2097152 bytes in total is exactly 2 MiB and is still read. The second sequence header proves
    // that the walk went on after it.
    auto at_cap = parse_ok(concat({test::sequence_header(), block(2'097'152), test::sequence_header()}));
    // Read, and refused for what it says: no descriptor defines its parameter.
    EXPECT_EQ(at_cap.problems, Problems{"OBU type 3: parameter block for parameter 0, which no descriptor defines"});
    EXPECT_EQ(at_cap.later_sequences, 1u);  // the OBU after it was read

    // One byte more is refused. The message gives obu_size, 2097153 - 4 = 2097149, which by itself
    // lies under the cap, so header and payload must be added before the comparison.
    auto over = parse_ok(concat({test::sequence_header(), block(2'097'153), test::sequence_header()}));
    EXPECT_EQ(over.problems, Problems{"OBU type 3 at byte 8 is 2097149 bytes (IAMF caps an OBU at 2 MB); the rest of "
                                      "the stream was not read"});
    // Unlike a bad descriptor, an oversized OBU ends the walk, so the header behind it is not
    // counted.
    EXPECT_EQ(over.later_sequences, 0u);
}

TEST(IamfRaw, BadObusAreRecordedAndSkipped) {
    // The first OBU fails on its id, which needs 33 bits, and the valid config after it is still
    // stored. Types 4 and 28 are passed over without a problem.
    auto p = parse_after_header({obu(0, test::leb128(0x1'0000'0000u)), obu(0, test::codec_config_opus(0, 960, -4)),
                                 obu(4, {}), obu(28, {1, 2, 3})});
    EXPECT_EQ(p.problems, Problems{"OBU type 0: leb128 value 4294967296 exceeds 32 bits"});
    ASSERT_EQ(p.codec_configs.size(), 1u);
}

TEST(IamfRaw, ProblemsAreCappedAtOneHundredLines) {
    Octets all = test::sequence_header();
    // The payload 80 is an id that never ends. With no id to recognise a repeat by, each of the
    // 150 equal OBUs is reported by itself.
    for (int i = 0; i < 150; ++i) test::append(all, obu(0, {0x80}));
    auto p = parse_ok(all);
    // The list holds the first 100 problems and then one line for the remaining 150 - 100 = 50, so
    // its length never tells the true number once it reaches 101.
    ASSERT_EQ(p.problems.size(), 101u);
    EXPECT_EQ(p.problems[0], "OBU type 0: descriptor ends before its fields do");
    EXPECT_EQ(p.problems[99], "OBU type 0: descriptor ends before its fields do");
    EXPECT_EQ(p.problems[100], "\u2026 and 50 more problems");
}

TEST(IamfRaw, SequenceHeaders) {
    // Different values for the two profiles make sure that they are not swapped.
    auto p = parse_ok(test::sequence_header(1, 2));
    EXPECT_TRUE(p.has_sequence_header);
    EXPECT_EQ(p.primary_profile, 1);
    EXPECT_EQ(p.additional_profile, 2);

    // A header cut short after its ia_code still counts as met.
    p = parse_ok(obu(31, {'i', 'a', 'm', 'f', 1}));
    // Five payload bytes hold ia_code and the primary profile. The fields are stored as they are
    // read, so the primary profile stays set while the missing one stays empty.
    EXPECT_TRUE(p.has_sequence_header);
    EXPECT_EQ(p.primary_profile, 1);
    EXPECT_FALSE(p.additional_profile);
    EXPECT_EQ(p.problems, Problems{"OBU type 31: descriptor ends before its fields do"});

    // A wrong ia_code leaves the next header to be the first; odd bytes are escaped.
    p = parse_ok(concat({obu(31, {'i', '"', 0x01, 0xFF, 0, 0}), test::sequence_header(2, 2)}));
    EXPECT_EQ(p.problems, Problems{"OBU type 31: IA Sequence Header ia_code is \"i\\\"\\u{1}\xEF\xBF\xBD\", not 'iamf'"});
    EXPECT_TRUE(p.has_sequence_header);
    EXPECT_EQ(p.primary_profile, 2);
    EXPECT_EQ(p.later_sequences, 0u);

    // Backslash, tab and newline get short escapes and 7F the braced form, which keeps a problem
    // on one line. The parse still succeeds, because type 31 alone is enough for the first OBU.
    p = parse_ok(obu(31, {'\\', '\t', '\n', 0x7F, 0, 0}));
    EXPECT_EQ(p.problems, Problems{"OBU type 31: IA Sequence Header ia_code is \"\\\\\\t\\n\\u{7f}\", not 'iamf'"});
    EXPECT_FALSE(p.has_sequence_header);
}

TEST(IamfRaw, RepeatedDescriptors) {
    const Octets cc = obu(0, test::codec_config_opus(0, 960, -4));
    // An exact copy under the same id is a permitted repeat and is dropped silently.
    auto p = parse_after_header({cc, cc});
    EXPECT_EQ(p.codec_configs.size(), 1u);
    EXPECT_TRUE(p.problems.empty());

    // The same id with other contents is a conflict: it is reported, and the first copy wins, so
    // the frame size stays 960 and not 1920.
    p = parse_after_header({cc, obu(0, test::codec_config_opus(0, 1920, -2))});
    EXPECT_EQ(p.codec_configs.size(), 1u);
    EXPECT_EQ(p.codec_configs[0].samples_per_frame, 960u);
    EXPECT_EQ(p.problems, Problems{"OBU type 0: two different descriptors share id 0"});

    // Ids of different OBU types never clash; a failed first copy is not parsed again.
    const Octets bad = obu(0, test::codec_config_opus(5, 960, 0));
    // The codec config and the audio element both have id 0 and are both kept. The two bad configs
    // share id 5 and give one problem, not two.
    p = parse_after_header({cc, obu(1, test::audio_element_channel(0, 0, {0, 1, 2, 3}, {{}})), bad, bad});
    EXPECT_EQ(p.audio_elements.size(), 1u);
    EXPECT_EQ(p.problems, Problems{"OBU type 0: audio_roll_distance is 0, IAMF requires -4 for Opus"});
}

TEST(IamfRaw, ManyTinyDistinctDescriptors) {
    // Each id is distinct: every one is kept and looked up without scanning the others.
    Octets all = test::sequence_header();
    // Each of these configs is refused and adds one problem, so 20000 - 100 = 19900 are left for
    // the closing line. The large number makes a search through all earlier ids costly enough to
    // notice.
    for (std::uint64_t id = 0; id < 20000; ++id) test::append(all, obu(0, test::codec_config_raw(id, "Opus", 960, 0)));
    auto p = parse_ok(all);
    EXPECT_TRUE(p.codec_configs.empty());
    EXPECT_EQ(p.problems.size(), 101u);
    EXPECT_EQ(p.problems.back(), "\u2026 and 19900 more problems");
}

// ---------------------------------------------------------------------------------------
// Codec configs
// ---------------------------------------------------------------------------------------

TEST(IamfCodecConfigs, DecoderConfigsAndRollDistances) {
    // An empty stored means that the config must be dropped. The prefix of a problem follows from
    // that: "OBU type 0" goes with a refused descriptor, "codec config N" with one that is kept in
    // spite of a broken rule.
    struct Case {
        const char* name;
        Octets body;
        std::optional<IamfCodecConfig> stored;
        Problems problems;
    };
    // The helper's arguments are object type, rate index and channel setting. Index 15 says that
    // the rate is written out, here 44100, and 13 names no rate. Object types above 31 need the
    // longer escape form: 31 in five bits, then the type less 32 in six, so 42 is 31 and 10.
    const auto aac = test::aac_decoder_config();
    // The roll distance expected for Opus is 3840 divided by the frame size, rounded up and
    // negated: -4 for 960, and -1 for both 3840 and 4000. A frame size of 0 cannot be divided by,
    // so the roll of 7 passes and only the size is reported. Opus is stored with 48000 Hz even
    // where its own config says 44100, whereas FLAC and AAC take the rate from theirs.
    const Case cases[] = {
        {"opus", test::codec_config_opus(3, 960, -4, {1, 2, 312, 44100, 0, 0}),
         IamfCodecConfig{3, "Opus", 960, 48000, {}, {}}, {}},
        {"opus 3840", test::codec_config_opus(0, 3840, -1), IamfCodecConfig{0, "Opus", 3840, 48000, {}, {}}, {}},
        {"opus 4000", test::codec_config_opus(0, 4000, -1), IamfCodecConfig{0, "Opus", 4000, 48000, {}, {}}, {}},
        {"opus no frame size", test::codec_config_opus(0, 0, 7), IamfCodecConfig{0, "Opus", 0, 48000, {}, {}},
         {"codec config 0: num_samples_per_frame is 0 (IAMF requires a non-zero frame size)"}},
        {"opus roll", test::codec_config_opus(0, 960, 0), {},
         {"OBU type 0: audio_roll_distance is 0, IAMF requires -4 for Opus"}},
        {"opus channels", test::codec_config_opus(0, 960, -4, {1, 6, 312, 48000, 0, 0}), {},
         {"OBU type 0: Opus decoder config: Output Channel Count is 6 (IAMF requires 2)"}},
        {"opus gain", test::codec_config_opus(0, 960, -4, {1, 2, 312, 48000, -256, 1}), {},
         {"OBU type 0: Opus decoder config: Output Gain is -256 (IAMF requires 0 dB)"}},
        {"opus family", test::codec_config_opus(0, 960, -4, {1, 2, 312, 48000, 0, 1}), {},
         {"OBU type 0: Opus decoder config: Channel Mapping Family is 1 (IAMF requires 0)"}},
        {"flac", test::codec_config_flac(1, 4608, {0, 34, 0, 0, 44100, 2, 24, false}),
         IamfCodecConfig{1, "fLaC", 4608, 44100, 24, {}}, {}},
        {"flac short", test::codec_config_flac(1, 4608, {0, 34, 0, 0, 48000, 2, 16, true}), {},
         {"OBU type 0: FLAC decoder config does not start with a complete STREAMINFO block"}},
        {"flac block type", test::codec_config_flac(1, 4608, {4, 34, 0, 0, 48000, 2, 16, false}), {},
         {"OBU type 0: FLAC decoder config does not start with a complete STREAMINFO block"}},
        {"flac block size", test::codec_config_flac(1, 4608, {0, 34, 4608, 4096, 48000, 2, 16, false}), {},
         {"OBU type 0: FLAC STREAMINFO block size 4608/4096 differs from num_samples_per_frame 4608"}},
        {"flac roll", test::codec_config_raw(1, "fLaC", 4608, -1), {},
         {"OBU type 0: audio_roll_distance is -1, IAMF requires 0 for fLaC"}},
        {"lpcm", test::codec_config_ipcm(2, 256, 24, 96000, false), IamfCodecConfig{2, "ipcm", 256, 96000, 24, false}, {}},
        {"lpcm odd", test::codec_config_ipcm(2, 256, 20, 22050), IamfCodecConfig{2, "ipcm", 256, 22050, 20, true},
         {"codec config 2: LPCM sample_size 20 (IAMF allows 16, 24 or 32)",
          "codec config 2: LPCM sample_rate 22050 Hz (IAMF allows 16, 32, 44.1, 48 or 96 kHz)"}},
        {"aac", test::codec_config_mp4a(4, 1024, aac), IamfCodecConfig{4, "mp4a", 1024, 48000, {}, {}}, {}},
        {"aac explicit rate", test::codec_config_mp4a(4, 1024, test::aac_decoder_config(2, 15)),
         IamfCodecConfig{4, "mp4a", 1024, 44100, {}, {}}, {}},
        {"aac he", test::codec_config_mp4a(4, 1024, test::aac_decoder_config(5)), {},
         {"OBU type 0: AAC decoder config: audioObjectType 5 (IAMF requires AAC-LC, 2)"}},
        {"aac escape type", test::codec_config_mp4a(4, 1024, test::aac_decoder_config(42)), {},
         {"OBU type 0: AAC decoder config: audioObjectType 42 (IAMF requires AAC-LC, 2)"}},
        {"aac mono", test::codec_config_mp4a(4, 1024, test::aac_decoder_config(2, 3, 1)), {},
         {"OBU type 0: AAC decoder config: DecoderConfigDescriptor / AudioSpecificConfig unreadable"}},
        {"aac bad index", test::codec_config_mp4a(4, 1024, test::aac_decoder_config(2, 13)), {},
         {"OBU type 0: AAC decoder config: DecoderConfigDescriptor / AudioSpecificConfig unreadable"}},
        {"aac roll", test::codec_config_mp4a(4, 1024, aac, 0), {},
         {"OBU type 0: audio_roll_distance is 0, IAMF requires -1 for mp4a"}},
        {"unknown", test::codec_config_raw(9, "abcd", 480, 5), IamfCodecConfig{9, "abcd", 480, {}, {}, {}},
         {"codec config 9: unknown codec_id 'abcd'"}},
        {"invalid utf8", test::codec_config_raw(9, "\xFFpus", 480, 5),
         IamfCodecConfig{9, "\xEF\xBF\xBDpus", 480, {}, {}, {}}, {"codec config 9: unknown codec_id '\xEF\xBF\xBDpus'"}},
        {"short", test::codec_config_raw(9, "ipcm", 480, 0, {1, 16}), {},
         {"OBU type 0: descriptor ends before its fields do"}},
    };
    for (const auto& c : cases) {
        // Every case gets a stream of its own, so neither ids nor problems carry over between
        // cases.
        auto p = parse_after_header({obu(0, c.body)});
        EXPECT_EQ(p.problems, c.problems) << c.name;
        if (c.stored) {
            // The size is asserted first because indexing an empty vector below would be
            // undefined.
            ASSERT_EQ(p.codec_configs.size(), 1u) << c.name;
            EXPECT_EQ(p.codec_configs[0], *c.stored) << c.name;
        } else {
            EXPECT_TRUE(p.codec_configs.empty()) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Audio elements
// ---------------------------------------------------------------------------------------

TEST(IamfAudioElements, ChannelBasedLayers) {
    // A problem that starts with "audio element" leaves the element in the probe, while the "OBU
    // type 1" prefix of the mix-gain case means that it was refused.
    struct Case {
        const char* name;
        Octets body;
        Problems problems;
    };
    const std::vector<std::uint64_t> seven{0, 1, 2, 3, 4, 5, 6};
    // A layer lists its layout, substreams and coupled substreams; a coupled substream carries two
    // channels. The sum over the layers so far must equal the channels of the current layout:
    // {1,1,1} gives 2 for Stereo, and {2,3,1} adds 4, making 6 for 5.1. Only the first mismatch is
    // reported: with seven Mono layers the second one already has 2 channels against 1, and the
    // later ones add no message.
    const Case cases[] = {
        {"7.1.4", test::audio_element_channel(1, 0, seven, {{7, 7, 5}}), {}},
        {"7.1.4 short", test::audio_element_channel(1, 0, seven, {{7, 7, 4}}),
         {"audio element 1: substreams carry 11 channels but the 7.1.4 layer has 12"}},
        {"scalable", test::audio_element_channel(1, 0, {0, 1, 2, 3}, {{1, 1, 1}, {2, 3, 1}}), {}},
        {"substream total", test::audio_element_channel(1, 0, {0, 1, 2}, {{1, 1, 1}, {2, 3, 1}}),
         {"audio element 1: layers carry 4 substreams but num_substreams is 3"}},
        {"coupled > substreams", test::audio_element_channel(1, 0, {0}, {{1, 1, 2}}),
         {"audio element 1: layer coupled_substream_count 2 > substream_count 1",
          "audio element 1: substreams carry 3 channels but the Stereo layer has 2"}},
        {"empty layer", test::audio_element_channel(1, 0, {}, {{1, 0, 0}}),
         {"audio element 1: a layer adds no substream",
          "audio element 1: substreams carry 0 channels but the Stereo layer has 2"}},
        {"reserved", test::audio_element_channel(1, 0, {0}, {{10, 1, 0}}), {"audio element 1: reserved layout 10"}},
        {"no layers", test::audio_element_channel(1, 0, {}, {}), {"audio element 1: num_layers is 0 (IAMF allows 1 to 6)"}},
        {"seven layers", test::audio_element_channel(1, 0, {0, 1, 2, 3, 4, 5, 6}, std::vector<test::LayerSpec>(7, {0, 1, 0})),
         {"audio element 1: num_layers is 7 (IAMF allows 1 to 6)",
          "audio element 1: substreams carry 2 channels but the Mono layer has 1"}},
        {"expanded", test::audio_element_channel(1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {{15, 10, 6, false, 8}}), {}},
        {"expanded two layers",
         test::audio_element_channel(1, 0, {0, 1}, {{1, 1, 1}, {15, 1, 0, false, 0}}),
         {"audio element 1: expanded loudspeaker layout used with 2 layers (IAMF allows it only when num_layers = 1)",
          "audio element 1: substreams carry 3 channels but the LFE layer has 1"}},
        {"expanded v2", test::audio_element_channel(1, 0, {0}, {{15, 1, 0, false, 13}}),
         {"audio element 1: IAMF v2.0-only expanded layout 13"}},
        {"output gain and params",
         test::audio_element_channel(1, 0, {0, 1, 2, 3}, {{2, 4, 2, true}}, {{1, {}}, {2, {}}, {9, {1, 2, 3}}}), {}},
        {"mix gain", test::audio_element_channel(4, 0, {0}, {{1, 1, 1}}, {{0, {}}}),
         {"OBU type 1: audio element 4 carries a mix-gain parameter (not allowed)"}},
    };
    for (const auto& c : cases) {
        // The codec config is there to satisfy the reference from each element; without it every
        // case would also report a missing config.
        auto p = parse_after_header({obu(0, test::codec_config_opus(0, 960, -4)), obu(1, c.body)});
        EXPECT_EQ(p.problems, c.problems) << c.name;
    }

    // A layer stores the channel count of its layout, not what its substreams carry: 9.1.6 is
    // stored with 16 although only four channels have been carried by then. The rule breaks in
    // this stream do not keep the layers from being stored.
    auto p = parse_after_header({obu(1, test::audio_element_channel(1, 0, {0, 1, 2}, {{1, 1, 1}, {15, 2, 0, true, 8}}))});
    ASSERT_EQ(p.audio_elements.size(), 1u);
    const auto& layers = p.audio_elements[0].layers;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0], (IamfChannelLayer{1, {}, "Stereo", 2, 1, 1}));
    EXPECT_EQ(layers[1], (IamfChannelLayer{15, 8, "9.1.6", 16, 2, 0}));
    EXPECT_EQ(p.audio_elements[0].substream_ids, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(IamfAudioElements, SceneBased) {
    // Sixteen channels is order 3, as (3 + 1)^2 = 16, with one mono substream for each and a
    // mapping that sends each channel to its own.
    std::vector<std::uint64_t> sixteen(16);
    for (std::uint64_t i = 0; i < 16; ++i) sixteen[i] = i;
    Octets identity(16);
    for (std::uint8_t i = 0; i < 16; ++i) identity[i] = i;

    auto p = parse_after_header({obu(1, test::audio_element_scene_mono(1, 0, sixteen, 16, identity))});
    ASSERT_EQ(p.audio_elements.size(), 1u);
    EXPECT_EQ(p.audio_elements[0].kind, "scene");
    EXPECT_EQ(p.audio_elements[0].ambisonics_order, 3u);
    EXPECT_EQ(p.audio_elements[0].ambisonics_channels, 16u);
    EXPECT_EQ(p.audio_elements[0].ambisonics_mode, 0u);
    // The stream holds no codec config, so the missing reference is the one problem, and it does
    // not remove the element.
    EXPECT_EQ(p.problems, Problems{"audio element 1 references codec config 0, which is not in the stream"});

    struct Case {
        const char* name;
        Octets body;
        Problems problems;
    };
    // In a channel mapping 255 marks a channel that is left out, and any other entry must be below
    // the number of substreams. {0, 3, 9, 9} breaks this three times with three substreams, but
    // only the first bad entry is reported. The projection helper takes channels, substreams and
    // coupled substreams after the ids.
    const Case cases[] = {
        {"dropped channels", test::audio_element_scene_mono(1, 0, {0, 1, 2}, 4, {0, 255, 1, 2}), {}},
        {"mapping", test::audio_element_scene_mono(1, 0, {0, 1, 2}, 4, {0, 3, 9, 9}),
         {"audio element 1: ambisonics channel_mapping 3 >= substream_count 3"}},
        {"five channels", test::audio_element_scene_mono(1, 0, {0, 1, 2, 3, 4}, 5, {0, 1, 2, 3, 4}),
         {"audio element 1: 5 ambisonics channels is not (N+1)^2"}},
        {"zero channels", test::audio_element_scene_mono(1, 0, {}, 0, {}),
         {"audio element 1: 0 ambisonics channels is not (N+1)^2"}},
        {"projection", test::audio_element_scene_projection(1, 0, {0, 1, 2}, 4, 3, 1), {}},
        {"projection coupled", test::audio_element_scene_projection(1, 0, {0}, 4, 1, 2),
         {"audio element 1: coupled_substream_count 2 > substream_count 1"}},
        {"projection count", test::audio_element_scene_projection(1, 0, {0, 1}, 4, 3, 1),
         {"audio element 1: ambisonics substream_count 3 != num_substreams 2"}},
        {"reserved mode", test::audio_element_scene_mode(1, 0, {0}, 7, 4, 1),
         {"audio element 1: reserved ambisonics_mode 7"}},
    };
    for (const auto& c : cases) {
        auto q = parse_after_header({obu(0, test::codec_config_opus(0, 960, -4)), obu(1, c.body)});
        EXPECT_EQ(q.problems, c.problems) << c.name;
        // All of these rule breaks are of the kind that keeps the element, even the reserved mode.
        EXPECT_EQ(q.audio_elements.size(), 1u) << c.name;
    }

    // A truncated projection matrix drops the element and the problems it gathered.
    Octets cut = test::audio_element_scene_projection(1, 0, {0}, 4, 1, 2);
    // Uncut, this element is the "projection coupled" case above and reports 2 > 1. With its last
    // byte gone only the read failure may be left, since a problem about an element that is not
    // stored would refer to nothing.
    cut.resize(cut.size() - 1);
    p = parse_after_header({obu(1, cut)});
    EXPECT_TRUE(p.audio_elements.empty());
    EXPECT_EQ(p.problems, Problems{"OBU type 1: descriptor ends before its fields do"});

    // An unknown element type is kept too. Its number goes into kind, and the label falls back to
    // kind because there are no layers and no ambisonics order.
    p = parse_after_header({obu(1, test::audio_element_of_type(6, 5, 0, {0}))});
    ASSERT_EQ(p.audio_elements.size(), 1u);
    EXPECT_EQ(p.audio_elements[0].kind, "type 5");
    EXPECT_EQ(audio_element_labels(p.audio_elements), std::vector<std::string>{"type 5"});
}

// ---------------------------------------------------------------------------------------
// Mix presentations
// ---------------------------------------------------------------------------------------

TEST(IamfMixPresentations, LoudnessAndRules) {
    test::MixSpec mix{7, {"Main", "Alt"}, {}};
    test::SubMixSpec sub{{1}, {1}, {}};
    // Loudness is in steps of 1/256 dB, so the smallest value is -32768 / 256 = -128 and the
    // largest 32767 / 256 = 127.99609375. Bit 0 of info_type announces a true peak; it is clear
    // here, so the field must come out empty and not as 0.
    sub.layouts.push_back({2, 9, 0, static_cast<std::int16_t>(0x8000), 0x7FFF, 0, {}, {}});
    sub.layouts.push_back({3, 0, 1, -24 * 256, -256, -128, {}, {}});
    // info_type 3 adds anchored loudness values and 7 also adds extension bytes. Neither appears
    // in the result, but both have to be read past, or the layout after them would start at the
    // wrong byte.
    sub.layouts.push_back({2, 14, 3, -6400, -300, -200, {{1, -5000}, {2, -5100}}, {}});
    sub.layouts.push_back({1, 0, 7, 0, 0, 0, {{1, 0}}, {9, 9, 9}});
    // The second sub-mix names element 1 twice and the third names none. Together with the first
    // that makes three references to element 1.
    mix.sub_mixes = {sub, {{1, 1}, {0, 2}, {}}, {{}, {}, {}}};
    auto p = parse_after_header({obu(2, test::mix_presentation(mix))});
    ASSERT_EQ(p.mix_presentations.size(), 1u);
    const auto& m = p.mix_presentations[0];
    EXPECT_EQ(m.id, 7u);
    EXPECT_EQ(m.annotations, (std::vector<std::string>{"Main", "Alt"}));
    ASSERT_EQ(m.sub_mixes.size(), 3u);
    const auto& l = m.sub_mixes[0].layouts;
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], (IamfLayoutLoudness{2, 9, "7.1.4 (J, 4+7+0)", 0, -128.0, 127.99609375, {}}));
    EXPECT_EQ(l[1], (IamfLayoutLoudness{3, {}, "Binaural", 1, -24.0, -1.0, -0.5}));
    // A reserved sound system is only named so in the label, while the reserved layout type in the
    // next entry is also reported as a problem.
    EXPECT_EQ(l[2], (IamfLayoutLoudness{2, 14, "reserved sound system 14", 3, -25.0, -300 / 256.0, -200 / 256.0}));
    EXPECT_EQ(l[3], (IamfLayoutLoudness{1, {}, "reserved layout type 1", 7, 0.0, 0.0, 0.0}));
    EXPECT_EQ(m.sub_mixes[1].headphones_rendering_modes, (std::vector<std::uint8_t>{0, 2}));
    // Rule breaks found while reading come first. The references are checked afterwards, one
    // message for each mention, so element 1 appears three times.
    EXPECT_EQ(p.problems, (Problems{"mix presentation 7: reserved layout_type 1",
                                    "mix presentation 7: an audio element is referenced twice",
                                    "mix presentation 7: a sub-mix with no audio element",
                                    "mix presentation 7 references audio element 1, which is not in the stream",
                                    "mix presentation 7 references audio element 1, which is not in the stream",
                                    "mix presentation 7 references audio element 1, which is not in the stream"}));

    p = parse_after_header({obu(2, test::mix_presentation({3, {}, {}}))});
    EXPECT_EQ(p.problems, Problems{"mix presentation 3: no sub-mix"});

    Octets cut = test::mix_presentation(mix);
    // Two missing bytes at the end discard the whole presentation, together with the rule breaks
    // it reported above when it was complete.
    cut.resize(cut.size() - 2);
    p = parse_after_header({obu(2, cut)});
    EXPECT_TRUE(p.mix_presentations.empty());
    EXPECT_EQ(p.problems, Problems{"OBU type 2: descriptor ends before its fields do"});
}

// ---------------------------------------------------------------------------------------
// Audio frames, duration and later sequences
// ---------------------------------------------------------------------------------------

TEST(IamfFrames, DurationCountsTheFirstSubstreamMinusTrims) {
    Octets all = test::simple_stream_descriptors();
    std::uint64_t trims = 0;
    for (int i = 0; i < 1000; ++i) {
        // A fresh value for each frame keeps the trims of the first frame from passing on to the
        // others.
        test::ObuOptions opt;
        if (i == 0) opt.trim = std::pair<std::uint64_t, std::uint64_t>{0, 300};
        if (i == 999) opt.trim = std::pair<std::uint64_t, std::uint64_t>{12, 0};
        if (opt.trim) trims += opt.trim->first + opt.trim->second;
        test::append(all, test::audio_frame(0, 8, opt));
        // Frames of the other substreams, one with trims of its own, are not counted.
        test::append(all, test::audio_frame(1, 8, {false, std::pair<std::uint64_t, std::uint64_t>{7, 7}, {}}));
    }
    // Guards the test's own arithmetic, 300 on the first frame and 12 on the last, before the
    // duration is judged by it.
    ASSERT_EQ(trims, 312u);
    auto p = parse_ok(all);
    // front() would be invalid on an empty list, but the message is evaluated only when the check
    // fails, and then there is a first problem.
    EXPECT_TRUE(p.problems.empty()) << p.problems.front();
    ASSERT_TRUE(p.duration_secs);
    // 1000 frames of 960 samples less 312 are 959688 samples, or 19.9935 seconds at 48 kHz.
    // Counting the second substream would double the frames and also take off its 14 samples each
    // time.
    EXPECT_DOUBLE_EQ(*p.duration_secs, (960'000.0 - 312.0) / 48'000.0);
    EXPECT_EQ(*p.duration_secs, 19.9935);
}

TEST(IamfFrames, ExplicitSubstreamsExtensionsAndOverTrimming) {
    // Type 5 frames with an extension header; more trimmed than played floors at 0.
    test::ObuOptions opt{false, std::pair<std::uint64_t, std::uint64_t>{5000, 0}, Octets(40, 0xEE)};
    // No substream has more than two frames here, 1920 samples at most, against 5000 trimmed. The
    // difference has to stop at zero and not turn negative or wrap. The two frames of the unknown
    // substream share one problem line with a count.
    Octets all = concat({test::simple_stream_descriptors(), test::audio_frame(100, 4, opt), test::audio_frame(100, 4),
                        test::audio_frame(3, 4, opt)});
    auto p = parse_ok(all);
    EXPECT_EQ(p.problems, Problems{"2 audio frame(s) of substream 100, which no audio element carries"});
    ASSERT_TRUE(p.duration_secs);
    EXPECT_EQ(*p.duration_secs, 0.0);

    // Only the first 32 bytes of a frame are read, more when an extension header needs it.
    opt.trim = std::pair<std::uint64_t, std::uint64_t>{10, 10};
    // The 40 extension bytes alone are more than the usual 32-byte read. Each frame trims 10 + 10,
    // so two frames lose 40 of their 1920 samples, and the payload itself is never needed.
    all = concat({test::simple_stream_descriptors(), test::audio_frame(0, 3000, opt), test::audio_frame(0, 3000, opt)});
    p = parse_ok(all);
    EXPECT_TRUE(p.problems.empty());
    EXPECT_DOUBLE_EQ(*p.duration_secs, (1920.0 - 40.0) / 48000.0);
}

TEST(IamfFrames, NoDurationWithoutFramesRateOrFrameSize) {
    EXPECT_FALSE(parse_ok(test::simple_stream_descriptors()).duration_secs);
    // A config with an unknown codec_id stores no sample rate, so there is nothing to divide a
    // number of samples by.
    auto unknown = parse_ok(concat({test::sequence_header(), obu(0, test::codec_config_raw(0, "abcd", 960, 0)),
                                    test::audio_frame(0)}));
    EXPECT_FALSE(unknown.duration_secs);
    // With a frame size of 0 the length of a frame is unknown, and an empty duration says so where
    // 0.0 would claim a known one.
    auto zero = parse_ok(concat({test::sequence_header(), obu(0, test::codec_config_ipcm(0, 0, 16, 48000)),
                                 test::audio_frame(0)}));
    EXPECT_FALSE(zero.duration_secs);
}

TEST(IamfFrames, LaterSequencesStopTheDescription) {
    // The second header has its redundant flag set, so it repeats the first and opens no new
    // sequence. Both frames count, giving 1920 samples.
    Octets all = concat({test::simple_stream_descriptors(), test::audio_frame(0),
                        test::sequence_header(0, 0, "iamf", {true, {}, {}}), test::audio_frame(0)});
    auto p = parse_ok(all);
    EXPECT_EQ(p.later_sequences, 0u);
    EXPECT_DOUBLE_EQ(*p.duration_secs, 960.0 / 48000.0 * 2);

    all = concat({test::simple_stream_descriptors(), test::audio_frame(0), test::sequence_header(1, 1),
                  obu(0, test::codec_config_opus(9, 960, 0)), obu(0, test::codec_config_opus(0, 1920, -2)),
                  test::audio_frame(0), test::sequence_header()});
    // The header in the middle is not redundant and ends the description. What follows is neither
    // stored nor checked: the wrong roll distance and the clash on id 0 raise no problem, and
    // profile 0 stays. Later headers are still counted. The duration is left empty because the
    // first sequence alone would not give that of the file.
    p = parse_ok(all);
    EXPECT_EQ(p.later_sequences, 2u);
    EXPECT_EQ(p.primary_profile, 0);
    EXPECT_EQ(p.codec_configs.size(), 1u);
    EXPECT_TRUE(p.problems.empty());
    EXPECT_FALSE(p.duration_secs);
}

// ---------------------------------------------------------------------------------------
// Parameter blocks
// ---------------------------------------------------------------------------------------

// A stream whose mix gains are all parameter 7, defined as `definition`, with a default
// gain of `gain` dB (Q7.8), then `blocks` and one audio frame.
Octets stream_with_blocks(const Octets& definition, std::initializer_list<Octets> blocks, std::int16_t gain = 0) {
    test::MixSpec mix{2, {}, {{{1}, {}, {{2, 0, 0, -24 * 256, -256, 0, {}, {}}}}}, definition, gain, 0};
    // The order matters: a parameter block can only be read against a definition met earlier, so
    // the mix presentation that defines parameter 7 comes before the blocks.
    Octets all = concat({test::sequence_header(), obu(0, test::codec_config_opus(0, 960, -4)),
                        obu(1, test::audio_element_channel(1, 0, {0, 1, 2, 3}, {{2, 4, 2}})),
                        obu(2, test::mix_presentation(mix))});
    for (const auto& b : blocks) test::append(all, b);
    // The closing frame shows that a refused block or definition did not stop the walk, since
    // every case expects it to be counted.
    test::append(all, test::audio_frame(0));
    return all;
}

// A subblock starts with its animation type: 0 holds one gain, while 1 holds a start and an end.
Octets step(std::int16_t gain) { return test::BitWriter{}.leb(0).u16(static_cast<std::uint16_t>(gain)).take(); }
Octets fade(std::int16_t from, std::int16_t to) {
    return test::BitWriter{}.leb(1).u16(static_cast<std::uint16_t>(from)).u16(static_cast<std::uint16_t>(to)).take();
}

// Parameter blocks are read against their definitions, far enough to refuse what a decoder
// refuses: an unknown parameter, an unknown animation, subblocks that cannot be there or
// whose durations do not make the block's; a step to -128 dB is a caution, a fade to it not.
TEST(IamfParameterBlocks, AreReadAgainstTheirDefinitions) {
    // With fixed the durations stand in the definition, 480 + 480 = 960, and a block carries only
    // its two animations. With own each block brings its duration, a constant subblock duration or
    // 0, and in the latter case a count and a duration for each subblock.
    const Octets fixed = test::param_definition(7, false, 960, 0, {480, 480});
    const Octets own = test::param_definition(7, true);
    const auto block = [](std::uint64_t id, std::initializer_list<Octets> parts) {
        return test::parameter_block(id, concat(parts));
    };
    struct Case {
        const char* name;
        Octets stream;
        Problems problems;
        Problems cautions = {};
    };
    // A count of subblocks is held against the bytes that are left before it is trusted with a
    // loop: after the count of 2^32-1 come two bytes of duration and a three-byte step, hence "in
    // 5 bytes". With a constant duration the count is derived, 4294967295 / 1, and goes through
    // the same check. The gain -32768 is -128 dB, and -32767 is already no mute. The caution
    // appears once although three steps reach it.
    const Case cases[] = {
            {"two steps of a fixed definition", stream_with_blocks(fixed, {block(7, {step(0), step(-256)})}), {}},
            {"a step to -128 dB, twice", stream_with_blocks(fixed, {block(7, {step(0), step(-32768)}),
                                                                    block(7, {step(-32768), step(-32768)})}),
             {},
             {"parameter 7: a mix gain block mutes its output (-128 dB)"}},
            {"a fade out to -128 dB", stream_with_blocks(fixed, {block(7, {fade(0, -32768), step(-32768 + 1)})}), {}},
            {"a bezier fade", stream_with_blocks(fixed, {block(7, {test::BitWriter{}.leb(2).u16(0).u16(0).u16(0).u8(9).take(),
                                                                   step(0)})}),
             {}},
            {"an unknown parameter", stream_with_blocks(fixed, {block(9, {step(0), step(0)})}),
             {"OBU type 3: parameter block for parameter 9, which no descriptor defines"}},
            {"animation type 7",
             stream_with_blocks(fixed, {block(7, {test::leb128(7), test::BitWriter{}.u16(0).u16(0).take(), step(0)})}),
             {"OBU type 3: parameter block 7: unknown animation type 7"}},
            {"a block's own durations that add up",
             stream_with_blocks(own, {block(7, {test::leb128(960), test::leb128(0), test::leb128(2), test::leb128(480),
                                                step(0), test::leb128(480), step(0)})}),
             {}},
            {"a block's own durations that do not add up",
             stream_with_blocks(own, {block(7, {test::leb128(960), test::leb128(0), test::leb128(2), test::leb128(480),
                                                step(0), test::leb128(400), step(0)})}),
             {"OBU type 3: parameter block 7: subblock durations add up to 880, not its duration 960"}},
            {"2^32-1 subblocks",
             stream_with_blocks(own, {block(7, {test::leb128(960), test::leb128(0), test::leb128(0xFFFF'FFFF),
                                                test::leb128(480), step(0)})}),
             {"OBU type 3: parameter block 7 declares 4294967295 subblocks in 5 bytes"}},
            {"a constant subblock of one sample over 2^32-1",
             stream_with_blocks(own, {block(7, {test::leb128(0xFFFF'FFFF), test::leb128(1), step(0)})}),
             {"OBU type 3: parameter block 7 declares 4294967295 subblocks in 3 bytes"}},
            {"a duration of 0", stream_with_blocks(own, {block(7, {test::leb128(0), test::leb128(1), step(0)})}),
             {"OBU type 3: parameter block 7 has a duration of 0"}},
            {"a definition whose durations do not add up",
             stream_with_blocks(test::param_definition(7, false, 960, 0, {480, 400}), {}),
             {"OBU type 2: parameter 7: subblock durations add up to 880, not its duration 960"}},
            {"a definition of 2^32-1 subblocks",
             stream_with_blocks(test::BitWriter{}.leb(7).leb(48000).u8(0).leb(960).leb(0).leb(0xFFFF'FFFF).take(), {}),
             {"OBU type 2: parameter 7 declares 4294967295 subblocks in 24 bytes"}},
            {"a default gain of -128 dB", stream_with_blocks(fixed, {}, -32768), {},
             {"mix presentation 2: audio element 1 is muted by its default mix gain of -128 dB"}},
    };
    for (const Case& c : cases) {
        // Names the case in any failure below, which would otherwise show only the shared line.
        SCOPED_TRACE(c.name);
        const IamfProbe p = parse_ok(c.stream);
        EXPECT_EQ(p.problems, c.problems);
        EXPECT_EQ(p.cautions, c.cautions);
        EXPECT_EQ(p.audio_frames, 1u);
    }
}

// A frame of a substream that no element carries cannot be placed by a decoder; a stream
// without frames has none to count.
TEST(IamfFrames, FramesOfMissingSubstreamsAndNoFrameAtAll) {
    auto p = parse_ok(concat({test::simple_stream_descriptors(), test::audio_frame(0), test::audio_frame(9),
                              test::audio_frame(9), test::audio_frame(12)}));
    // All frames without an element go into one line: two of substream 9 and one of 12 make 3, and
    // only substream 9 is named. They are left out of audio_frames, which counts the one frame of
    // substream 0.
    EXPECT_EQ(p.problems, Problems{"3 audio frame(s) of substream 9, which no audio element carries"});
    EXPECT_EQ(p.audio_frames, 1u);
    p = parse_ok(test::simple_stream_descriptors());
    EXPECT_EQ(p.problems, Problems{});
    EXPECT_EQ(p.audio_frames, 0u);
}

// ---------------------------------------------------------------------------------------
// Cross-references
// ---------------------------------------------------------------------------------------

TEST(IamfReferences, CodecConfigsSubstreamsAndElements) {
    // The mix names elements 1 and 2, which exist, and 9, which does not. Element 3 is in no mix,
    // and that is no problem.
    test::MixSpec mix{5, {}, {{{1, 2, 9}, {}, {}}}};
    auto p = parse_after_header({obu(0, test::codec_config_ipcm(0, 64, 16, 48000)),
                                 obu(1, test::audio_element_channel(1, 0, {0, 1}, {{1, 1, 1}}, {}, {})),
                                 obu(1, test::audio_element_scene_projection(2, 0, {1, 2, 2}, 4, 3, 1)),
                                 obu(1, test::audio_element_channel(3, 4, {7}, {{0, 1, 0}})),
                                 obu(2, test::mix_presentation(mix))});
    // The mismatch inside element 1 is found while reading, so it precedes the reference checks.
    // Those run by kind, not by element: codec configs, substreams, the LPCM rule, then mixes.
    // Element 2 lists substream 2 twice and so clashes with itself.
    EXPECT_EQ(p.problems,
              (Problems{"audio element 1: layers carry 1 substreams but num_substreams is 2",
                        "audio element 3 references codec config 4, which is not in the stream",
                        "audio substream 1 is claimed by audio elements 1 and 2",
                        "audio substream 2 is claimed by audio elements 2 and 2",
                        "audio element 2: LPCM ambisonics must use MONO mode, not PROJECTION",
                        "mix presentation 5 references audio element 9, which is not in the stream"}));
}

// ---------------------------------------------------------------------------------------
// Names, summaries and JSON
// ---------------------------------------------------------------------------------------

TEST(IamfNames, Tables) {
    // The tables are tested at their edges, the last known number and the first one after it. An
    // unknown number still gives a label with the number in it, so every value a stream can hold
    // can be shown.
    EXPECT_EQ(iamf_profile_name(0), "Simple");
    EXPECT_EQ(iamf_profile_name(1), "Base");
    EXPECT_EQ(iamf_profile_name(2), "Base-Enhanced");
    EXPECT_EQ(iamf_profile_name(3), "profile 3 (unknown)");
    EXPECT_EQ(sound_system_name(0), "Stereo (A, 0+2+0)");
    EXPECT_EQ(sound_system_name(13), "9.1.6");
    EXPECT_EQ(sound_system_name(14), "reserved sound system 14");
    EXPECT_EQ(loudspeaker_layout_name(7).label, "7.1.4");
    EXPECT_EQ(loudspeaker_layout_name(7).channels, 12);
    EXPECT_EQ(loudspeaker_layout_name(9).label, "Binaural");
    EXPECT_EQ(loudspeaker_layout_name(12).label, "reserved layout 12");
    // An empty channel count means unknown. Callers must keep it apart from 0, as the summary test
    // does for a reserved layer.
    EXPECT_FALSE(loudspeaker_layout_name(12).channels);
    EXPECT_EQ(loudspeaker_layout_name(15).label, "Expanded");
    // Layout 15 only points to a second number, and the channels are known once that one has been
    // looked up among the expanded layouts.
    EXPECT_FALSE(loudspeaker_layout_name(15).channels);
    EXPECT_EQ(expanded_layout_name(12).label, "Top-6ch");
    EXPECT_EQ(expanded_layout_name(12).channels, 6);
    EXPECT_EQ(expanded_layout_name(13).label, "IAMF v2.0-only expanded layout 13");
    EXPECT_EQ(expanded_layout_name(20).label, "reserved expanded layout 20");
    EXPECT_FALSE(expanded_layout_name(255).channels);
}

TEST(IamfNames, DescribeAndLabels) {
    // A missing profile shows as a question mark, while missing elements and mixes are spelled
    // out, so the line always has three parts.
    EXPECT_EQ(describe_iamf(IamfProbe{}), "? profile \u00B7 no audio element \u00B7 0 mix presentation(s)");

    IamfProbe p;
    p.primary_profile = 0;
    IamfAudioElement channel;
    channel.kind = "channel";
    // Layers build on one another, so the last one describes the whole element: the label is 7.1.4
    // and the smaller layouts before it are not shown.
    channel.layers = {{1, {}, "Stereo", 2, 1, 1}, {3, {}, "5.1.2", 8, 3, 1}, {7, {}, "7.1.4", 12, 2, 2}};
    IamfAudioElement hoa;
    hoa.kind = "scene";
    hoa.ambisonics_order = 3;
    IamfAudioElement odd;
    // A scene element without an order, as an unreadable mode leaves it, is labelled with its bare
    // kind.
    odd.kind = "scene";
    p.audio_elements = {channel};
    p.mix_presentations.resize(2);
    EXPECT_EQ(describe_iamf(p), "Simple profile \u00B7 7.1.4 \u00B7 2 mix presentation(s)");
    p.audio_elements = {channel, hoa, odd};
    EXPECT_EQ(audio_element_labels(p.audio_elements), (std::vector<std::string>{"7.1.4", "ambisonics order 3", "scene"}));
    EXPECT_EQ(describe_iamf(p), "Simple profile \u00B7 7.1.4 + ambisonics order 3 + scene \u00B7 2 mix presentation(s)");
}

TEST(IamfSummary, FormatChannelsRateAndDuration) {
    IamfProbe p;
    EXPECT_EQ(iamf_file_summary(p).format, "IAMF");
    p.container = IamfContainer::Mp4;
    EXPECT_EQ(iamf_file_summary(p).format, "MP4 IAMF");
    // The codec name is a space, a no-break space and a space. Trimming leaves nothing, and then
    // the parentheses are left out as well.
    p.codec_configs = {{0, " \xC2\xA0 ", 960, {}, {}, {}}};
    EXPECT_EQ(iamf_file_summary(p).format, "MP4 IAMF");
    // Format, sample rate and bit depth all come from the first config, with the name trimmed; the
    // second one has no say.
    p.codec_configs = {{0, " fLaC\t", 960, 44100, 24, {}}, {1, "Opus", 960, 48000, {}, {}}};
    p.duration_secs = 2.5;
    auto s = iamf_file_summary(p);
    EXPECT_EQ(s.format, "MP4 IAMF (fLaC)");
    EXPECT_EQ(s.sample_rate, 44100u);
    EXPECT_EQ(s.bits_per_sample, 24);
    EXPECT_EQ(s.duration_secs, 2.5);
    EXPECT_EQ(s.channels, 0);  // no element

    IamfAudioElement a;
    a.layers = {{7, {}, "7.1.4", 12, 7, 5}};
    IamfAudioElement b;
    b.ambisonics_channels = 16;
    p.audio_elements = {a, b};
    // The channels are added over the elements: 12 from the last layer of the first and 16
    // ambisonics channels from the second.
    EXPECT_EQ(iamf_file_summary(p).channels, 28);
    // 6000 elements of 12 channels make 72000, which does not fit in 16 bits. The sum stops at
    // 65535 and does not wrap to 6464.
    p.audio_elements = std::vector<IamfAudioElement>(6000, a);
    EXPECT_EQ(iamf_file_summary(p).channels, 65535);
    IamfAudioElement reserved;
    // The last layer has no known channel count. The total then becomes 0 for unknown; neither the
    // 12 of the layer before it nor the 12 of the other element is passed off as the sum.
    reserved.layers = {{7, {}, "7.1.4", 12, 7, 5}, {12, {}, "reserved layout 12", {}, 1, 0}};
    p.audio_elements = {a, reserved};
    EXPECT_EQ(iamf_file_summary(p).channels, 0);
}

TEST(IamfJson, GeneratedStreamExactly) {
    // Substream 0 has three frames: 3 * 960 - 100 = 2780 samples, which at 48 kHz is the duration
    // expected below. The frame of substream 1 adds nothing.
    Octets all = concat({test::simple_stream_descriptors(), test::audio_frame(0, 8, {false, std::pair<std::uint64_t, std::uint64_t>{0, 100}, {}}),
                        test::audio_frame(1), test::audio_frame(0), test::audio_frame(0)});
    auto p = parse_ok(all);
    // The whole text is compared, so key order and number format count as well. The cautions and
    // the frame count of the probe are not written. The raw strings need the j delimiter because
    // the label ends in a parenthesis and a quote, which would close a plain one.
    EXPECT_EQ(to_json(p),
              R"j({"container":"raw","has_sequence_header":true,"primary_profile":0,"additional_profile":0,)j"
              R"j("codec_configs":[{"id":0,"codec":"Opus","samples_per_frame":960,"sample_rate":48000,"bit_depth":null,"lpcm_little_endian":null}],)j"
              R"j("audio_elements":[{"id":1,"kind":"channel","codec_config_id":0,"num_substreams":4,"layers":[{"loudspeaker_layout":2,"expanded_layout":null,"label":"5.1","channels":6,"substream_count":4,"coupled_substream_count":2}],"ambisonics_order":null,"ambisonics_channels":null}],)j"
              R"j("mix_presentations":[{"id":2,"annotations":["default"],"sub_mixes":[{"audio_element_ids":[1],"headphones_rendering_modes":[0],"layouts":[{"layout_type":2,"sound_system":0,"label":"Stereo (A, 0+2+0)","info_type":0,"integrated_lkfs":-24.0,"digital_peak_dbfs":-1.0,"true_peak_dbtp":null}]}]}],)j"
              R"j("duration_secs":0.057916666666666665,"problems":[],"later_sequences":0})j");
}

TEST(IamfJson, AmbisonicsModeKeyOnlyForSceneElements) {
    // Mode 7 is reserved, so order and channels stay null while the mode itself is written. The
    // channel element in the test above has no such key at all, not even as null.
    auto p = parse_after_header({obu(0, test::codec_config_ipcm(0, 64, 32, 48000)),
                                 obu(1, test::audio_element_scene_mode(1, 0, {0}, 7, 4, 1))});
    EXPECT_EQ(to_json(p),
              R"j({"container":"raw","has_sequence_header":true,"primary_profile":0,"additional_profile":0,)j"
              R"j("codec_configs":[{"id":0,"codec":"ipcm","samples_per_frame":64,"sample_rate":48000,"bit_depth":32,"lpcm_little_endian":true}],)j"
              R"j("audio_elements":[{"id":1,"kind":"scene","codec_config_id":0,"num_substreams":1,"layers":[],"ambisonics_order":null,"ambisonics_channels":null,"ambisonics_mode":7}],)j"
              R"j("mix_presentations":[],"duration_secs":null,"problems":["audio element 1: reserved ambisonics_mode 7"],"later_sequences":0})j");

    // A true peak of 0.0 is a real value and must not turn into null. The digital peak is -1/256,
    // the smallest step below zero.
    IamfLayoutLoudness l{3, {}, "Binaural", 1, -23.5, -0.00390625, 0.0};
    EXPECT_EQ(json::to_json(l, serialize_iamf_layout_loudness),
              R"j({"layout_type":3,"sound_system":null,"label":"Binaural","info_type":1,"integrated_lkfs":-23.5,"digital_peak_dbfs":-0.00390625,"true_peak_dbtp":0.0})j");

    // The file probe leaves the key out when there is no IAMF description.
    json::Writer w;
    {
        // The inner block ends the life of the object writer and with it closes the brace, which
        // has to happen before take() collects the text.
        auto o = w.object();
        json::serialize_field_bool(o, "a", true);
        serialize_field_opt_iamf_probe(o, "iamf", std::nullopt);
    }
    EXPECT_EQ(w.take(), R"j({"a":true})j");
}

// ---------------------------------------------------------------------------------------
// Damaged input never crashes
// ---------------------------------------------------------------------------------------

TEST(IamfRaw, EveryTruncationAndByteFlipParses) {
    // One mix with two elements and both kinds of extra loudness data, so that damage can land in
    // as many sorts of field as possible.
    test::MixSpec mix{2, {"x"}, {{{1, 3}, {1, 0}, {{2, 9, 3, -5000, -100, -50, {{1, -10}}, {}}, {3, 0, 4, 0, 0, 0, {}, {1}}}}}};
    // Includes FLAC, a channel element with output gain and parameters, a projection element, a
    // frame with trims and an extension, and a frame of a substream that no element has.
    const Octets stream = concat({test::sequence_header(1, 1), obu(0, test::codec_config_flac(0, 1024)),
                                 obu(1, test::audio_element_channel(1, 0, {0, 1}, {{1, 1, 1}, {2, 1, 2, true}}, {{1, {}}, {2, {}}})),
                                 obu(1, test::audio_element_scene_projection(3, 0, {2}, 4, 1, 0)),
                                 obu(2, test::mix_presentation(mix)), test::audio_frame(0, 4, {false, std::pair<std::uint64_t, std::uint64_t>{1, 2}, Octets{1}}),
                                 test::audio_frame(20, 4)});
    test::TempDir dir;
    const auto path = dir / "s.iamf";
    test::write_file(path, stream);
    // Counts n from the full length down to 0, both included; the test before the decrement keeps
    // the unsigned counter from wrapping. The file only ever shrinks, so each step cuts one more
    // byte off the same bytes.
    for (std::size_t n = stream.size() + 1; n-- > 0;) {
        std::filesystem::resize_file(path, n);
        auto r = parse_iamf_raw(path);
        // Every prefix must parse: a cut first OBU is recorded as a problem, and a whole one is
        // the sequence header.
        EXPECT_TRUE(r.has_value()) << n;
    }
    // The loop above left the file empty, so the full stream is written again.
    test::write_file(path, stream);
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // The masks flip the lowest bit, the highest, which in leb128 says whether a byte follows,
        // and all eight. Each is applied to the original byte, not to the previous result.
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            test::overwrite_at(path, i, {static_cast<std::uint8_t>(stream[i] ^ mask)});
            auto r = parse_iamf_raw(path);
            // An error is allowed here, for instance when the flip changes the type of the first
            // OBU. If there is a probe, its list must keep to the cap plus the closing line.
            if (r) {
                EXPECT_LE(r->problems.size(), kIamfMaxProblems + 1);
            }
        }
        // Puts the byte back so that each parse sees exactly one damaged byte.
        test::overwrite_at(path, i, {stream[i]});
    }
}

// ---------------------------------------------------------------------------------------
// Real streams from the reference encoder
// ---------------------------------------------------------------------------------------

TEST(IamfSamples, ReferenceEncoderStreams) {
    // The streams are not built by the test, so it is skipped where the samples are absent.
    SKIP_WITHOUT_SAMPLES("iamf");
    const auto dir = test::samples_dir() / "iamf";

    auto opus = parse_iamf_file(dir / "iamftools_noise_1024samp_5p1_opus.iamf");
    ASSERT_TRUE(opus.has_value()) << opus.error().full();
    EXPECT_TRUE(opus->problems.empty());
    EXPECT_EQ(opus->primary_profile, 0);
    EXPECT_EQ(opus->additional_profile, 0);
    ASSERT_EQ(opus->codec_configs.size(), 1u);
    EXPECT_EQ(opus->codec_configs[0], (IamfCodecConfig{0, "Opus", 960, 48000, {}, {}}));
    ASSERT_EQ(opus->audio_elements.size(), 1u);
    EXPECT_EQ(opus->audio_elements[0].layers, (std::vector<IamfChannelLayer>{{2, {}, "5.1", 6, 4, 2}}));
    // Two 960-sample frames with 312 samples trimmed at the start and 584 at the end.
    EXPECT_EQ(opus->duration_secs, 1024.0 / 48000.0);
    // The same probe goes through the one-line description and the summary. Its single layer has
    // four substreams, two of them coupled, which gives the 4 + 2 = 6 channels of 5.1.
    EXPECT_EQ(describe_iamf(*opus), "Simple profile \u00B7 5.1 \u00B7 1 mix presentation(s)");
    auto s = iamf_file_summary(*opus);
    EXPECT_EQ(s.format, "IAMF (Opus)");
    EXPECT_EQ(s.channels, 6);

    // Its name says 1024 samples, but the bytes hold one untrimmed 4608-sample frame.
    auto flac = parse_iamf_file(dir / "iamftools_noise_1024samp_stereo_flac.iamf");
    ASSERT_TRUE(flac.has_value()) << flac.error().full();
    EXPECT_TRUE(flac->problems.empty());
    ASSERT_EQ(flac->codec_configs.size(), 1u);
    EXPECT_EQ(flac->codec_configs[0], (IamfCodecConfig{0, "fLaC", 4608, 48000, 16, {}}));
    EXPECT_EQ(flac->audio_elements[0].layers, (std::vector<IamfChannelLayer>{{1, {}, "Stereo", 2, 1, 1}}));
    EXPECT_EQ(flac->duration_secs, 4608.0 / 48000.0);

    auto pcm = parse_iamf_file(dir / "iamftools_tones_256samp_5p1_pcm.iamf");
    ASSERT_TRUE(pcm.has_value()) << pcm.error().full();
    // This file itself declares a frame size of 0. The config is kept and reported, the duration
    // stays empty, and the summary can still name the format and the bit depth.
    EXPECT_EQ(pcm->problems, Problems{"codec config 0: num_samples_per_frame is 0 (IAMF requires a non-zero frame size)"});
    EXPECT_FALSE(pcm->duration_secs);
    EXPECT_EQ(pcm->codec_configs[0], (IamfCodecConfig{0, "ipcm", 0, 48000, 16, true}));
    EXPECT_EQ(iamf_file_summary(*pcm).format, "IAMF (ipcm)");
    EXPECT_EQ(iamf_file_summary(*pcm).bits_per_sample, 16);
}

}  // namespace
}  // namespace tavik
