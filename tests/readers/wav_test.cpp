/*
 * Checks how WAV, RF64 and BW64 files are opened, how their chunks are listed and how their
 * samples become floats. The tests build files from raw bytes with ByteBuilder and riff, or from a
 * WavSpec, and write them to a temporary folder. open_wav turns the headers into a WavInfo, and
 * for_each_block takes that together with an open file and hands out interleaved blocks, which
 * stream collects for comparison. A sample format that cannot be decoded is reported when
 * streaming or decoding, not when opening. Failures are compared by their full text, so a change
 * of wording in the reader shows up here. The closing test needs the sample files.
 */
#include "readers/wav.hpp"

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/chunk_readers.hpp"
#include "support/cpu_tiers.hpp"
#include "support/samples.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::ByteBuilder;
using test::Bytes;
using test::bytes_of;
using test::ExtraChunk;
using test::WavSpec;
using ::testing::ElementsAre;
using namespace std::string_view_literals;

// The payload of the first chunk with this id, read where the table places it; empty when
// the table has no such chunk or the file cannot supply it.
Bytes payload_at(const std::filesystem::path& path, const WavInfo& info, std::string_view id) {
    const WavChunk* c = find_chunk(info, id, ChunkIdMatch::trimmed);
    if (!c) return {};
    std::ifstream in(path, std::ios::binary);
    // The table stores the offset of the payload, behind the 8-byte chunk header, so nothing has
    // to be skipped.
    in.seekg(static_cast<std::streamoff>(c->offset));
    // The buffer takes the declared size at once, so this helper is meant for chunks whose
    // declared size is small.
    Bytes out(static_cast<std::size_t>(c->size));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // A short read sets the stream's fail state, so a payload comes back whole or empty and never
    // partly filled.
    return in ? out : Bytes{};
}

// Everything for_each_block handed out, in order. The sizes count the samples of all channels
// together, so a full stereo block of 65,536 frames is recorded as 131,072.
struct Streamed {
    std::vector<float> samples;
    std::vector<std::size_t> block_sizes;  // in samples
};

// Opens the path anew, so `info` must describe the file that stands there now. If streaming fails,
// the blocks gathered up to then are dropped and only the error is returned; a test that needs
// them passes its own callback.
Result<Streamed> stream(const std::filesystem::path& path, const WavInfo& info) {
    auto file = ReadFile::open(path);
    if (!file) return std::unexpected(file.error());
    Streamed out;
    auto s = for_each_block(std::move(*file), info, [&](std::span<const float> block) {
        out.block_sizes.push_back(block.size());
        out.samples.insert(out.samples.end(), block.begin(), block.end());
    });
    if (!s) return std::unexpected(s.error());
    return out;
}

// Returns the error of whichever step failed first, so the expected text is what tells a failed
// open from a failed stream.
Result<Streamed> open_and_stream(const std::filesystem::path& path) {
    auto info = open_wav(path);
    if (!info) return std::unexpected(info.error());
    return stream(path, *info);
}

std::vector<std::string> chunk_ids(const WavInfo& info) {
    std::vector<std::string> ids;
    for (const auto& c : info.chunks) ids.push_back(c.id);
    return ids;
}

// A minimal fmt payload: tag, channels, rate, byte rate, block align, bits.
Bytes fmt16(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, std::uint32_t rate = 48000) {
    // A frame is one sample of each channel in whole bytes: 2 channels of 16 bits give 2 * 2 = 4,
    // and the byte rate at 48,000 Hz is then 192,000.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits / 8));
    return ByteBuilder{}.u16(tag).u16(channels).u32(rate).u32(rate * align).u16(align).u16(bits).bytes;
}

// Writes the 12-byte file header and lets `body` add the chunks. The size field stays 0, and the
// chunks behind it are still found; tests in which that size matters use riff_sized.
Bytes riff(std::function<void(ByteBuilder&)> body, const char* magic = "RIFF") {
    ByteBuilder b;
    b.raw(magic).u32(0).raw("WAVE");
    body(b);
    return b.bytes;
}

// ---- open_wav / for_each_block errors ---------------------------------------------------

struct ErrorCase {
    const char* name;
    Bytes file;
    std::string expected;  // Error::full()
};

TEST(OpenWav, ErrorsInTheSystemsWords) {
    const Bytes pcm16 = fmt16(1, 2, 16);
    // The sv suffix matters for the literals with zero bytes in them: a plain C string would end
    // at the first one and give a shorter file. When both chunks are absent, the missing fmt is
    // the one reported.
    const std::vector<ErrorCase> cases = {
        {"shorter than 12 bytes", bytes_of("RIFF\x04\0\0\0WA"sv), "read RIFF header: failed to fill whole buffer"},
        {"empty file", {}, "read RIFF header: failed to fill whole buffer"},
        {"ogg magic", bytes_of("OggS\0\0\0\0WAVE"sv), "not a RIFF/RF64 file (magic = [79, 103, 103, 83])"},
        {"avi magic", bytes_of("AVI \0\0\0\0WAVE"sv), "not a RIFF/RF64 file (magic = [65, 86, 73, 32])"},
        // BW64 is the RF64 layout under another id: read as one.
        {"bw64 without chunks", bytes_of("BW64\0\0\0\0WAVE"sv), "missing fmt chunk"},
        {"not WAVE", bytes_of("RIFF\0\0\0\0AVI "sv), "not a WAVE file"},
        {"no chunks at all", bytes_of("RIFF\0\0\0\0WAVE"sv), "missing fmt chunk"},
        {"data without fmt", riff([](ByteBuilder& b) { b.chunk("data", Bytes(4)); }), "missing fmt chunk"},
        {"fmt without data", riff([&](ByteBuilder& b) { b.chunk("fmt ", pcm16); }), "missing data chunk"},
        {"fmt of size 0", riff([](ByteBuilder& b) { b.raw("fmt ").u32(0); }), "truncated fmt chunk"},
        {"fmt of 15 bytes", riff([&](ByteBuilder& b) { b.chunk("fmt ", std::span(pcm16).first(15)); }),
         "truncated fmt chunk"},
        {"fmt payload cut by end of file", riff([&](ByteBuilder& b) { b.raw("fmt ").u32(16).raw(std::span(pcm16).first(6)); }),
         "failed to fill whole buffer"},
        {"short fmt cut by end of file", riff([&](ByteBuilder& b) { b.raw("fmt ").u32(12).raw(std::span(pcm16).first(6)); }),
         "failed to fill whole buffer"},
        {"ds64 cut by end of file", riff([](ByteBuilder& b) { b.raw("ds64").u32(28).u64(0); }, "RF64"),
         "read ds64: failed to fill whole buffer"},
        {"ds64 declaring 4 GiB", riff([](ByteBuilder& b) { b.raw("ds64").u32(0xFFFFFFFF).u64(0).u64(0); }, "RF64"),
         "read ds64: failed to fill whole buffer"},
        {"ds64 cut in a RIFF file", riff([](ByteBuilder& b) { b.raw("ds64").u32(16).u32(0); }),
         "read ds64: failed to fill whole buffer"},
        // A walk stopped by its cap has not seen the rest of the file, and says so.
        {"data behind more chunks than the walk takes",
         riff([&](ByteBuilder& b) {
             b.chunk("fmt ", pcm16);
             // The fmt chunk counts too. With it, these kMaxWavChunks - 1 empty chunks bring the
             // walk exactly to its limit, so the data chunk is the first one that is not read.
             for (std::size_t i = 0; i + 1 < kMaxWavChunks; ++i) b.raw("JUNK").u32(0);
             b.chunk("data", Bytes(4));
         }),
         "missing data chunk: the chunk walk stopped at its limit of 1048576 chunks"},
        {"fmt behind more chunks than the walk takes",
         riff([](ByteBuilder& b) {
             // Here the empty chunks fill the limit by themselves, which puts the fmt chunk just
             // out of reach.
             for (std::size_t i = 0; i < kMaxWavChunks; ++i) b.raw("JUNK").u32(0);
             b.chunk("fmt ", fmt16(1, 2, 16));
         }),
         "missing fmt chunk: the chunk walk stopped at its limit of 1048576 chunks"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "case.wav";
        test::write_file(path, c.file);
        auto info = open_wav(path);
        // Must be an ASSERT: asking an expected that holds a value for its error is undefined.
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().full(), c.expected);
    }
}

TEST(OpenWav, MissingFileNamesTheStepAndPath) {
    test::TempDir dir;
    const auto path = dir / "absent.wav";
    auto info = open_wav(path);
    ASSERT_FALSE(info);
    // message holds the failed step alone; full() adds the system's reason behind a colon.
    EXPECT_EQ(info.error().message, "open " + path.string());
    EXPECT_EQ(info.error().full(), "open " + path.string() + ": No such file or directory (os error 2)");
}

TEST(ForEachBlock, ErrorsInTheSystemsWords) {
    struct Case {
        const char* name;
        WavSpec spec;
        Bytes data;
        std::string expected;
    };
    // The bytes per sample are the bits divided by 8 and rounded down. 20 bits therefore show as
    // bps=2, and 4 bits come to 0, which has a message of its own. An extensible fmt of 25 bytes
    // ends inside the sub-format code, so the tag stays 0xfffe. The last row declares three frames
    // of 4 bytes and holds two.
    const std::vector<Case> cases = {
        {"8-bit PCM", {.channels = 1, .bits = 8}, Bytes(4), "unsupported PCM format tag=0x0001 bits=8 (bps=1)"},
        {"4-bit PCM", {.channels = 1, .bits = 4}, Bytes(4), "unsupported bits_per_sample = 0"},
        {"zero channels", {.channels = 0, .bits = 16}, Bytes(4), "zero channels"},
        {"16-bit float", {.channels = 1, .bits = 16, .format_tag = 3}, Bytes(4),
         "unsupported PCM format tag=0x0003 bits=16 (bps=2)"},
        {"20-bit PCM", {.channels = 1, .bits = 20}, Bytes(4), "unsupported PCM format tag=0x0001 bits=20 (bps=2)"},
        {"extensible fmt too short for the sub-format", {.channels = 1, .bits = 24, .extensible = true, .fmt_size = 25},
         Bytes(6), "unsupported PCM format tag=0xfffe bits=24 (bps=3)"},
        {"data past the end of the file", {.channels = 2, .bits = 16, .data_size_field = 12}, Bytes(8),
         "failed to fill whole buffer"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "case.wav";
        test::write_wav_bytes(path, c.spec, c.data);
        auto got = open_and_stream(path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full(), c.expected);
    }
}

// The stream reads the file its header was read from: a name removed, or another file put
// in its place, after the file was opened changes nothing.
TEST(ForEachBlock, ReadsTheOpenedFileWhateverItsNameNamesLater) {
    test::TempDir dir;
    const auto path = dir / "m.wav";
    // 100 frames more than a block make two blocks, so the later read is also shown not to go back
    // to the path.
    const std::vector<float> x = test::pink_noise(kBlockFrames + 100, -20, 3);
    test::write_pcm_wav(path, 48000, 1, x, 16);
    const auto expected = stream(path, open_wav(path).value());
    ASSERT_TRUE(expected) << expected.error().full();
    for (const bool replaced : {false, true}) {
        auto wav = open_wav_file(path);
        ASSERT_TRUE(wav) << wav.error().full();
        // On POSIX systems an opened file lives on after its name is removed, which is what lets
        // the stream go on here.
        std::filesystem::remove(path);
        // The replacement differs in channel count, depth and length, so a read through the name
        // would change the samples or the block sizes.
        if (replaced) test::write_pcm_wav(path, 48000, 2, test::silence(8), 24);
        Streamed got;
        auto s = for_each_block(std::move(wav->file), wav->info, [&](std::span<const float> block) {
            got.block_sizes.push_back(block.size());
            got.samples.insert(got.samples.end(), block.begin(), block.end());
        });
        ASSERT_TRUE(s) << s.error().full();
        EXPECT_EQ(got.samples, expected->samples) << (replaced ? "replaced" : "removed");
        EXPECT_EQ(got.block_sizes, expected->block_sizes);
        // Puts the first file back, because the next round opens the path again.
        test::write_pcm_wav(path, 48000, 1, x, 16);
    }
}

// A header may declare 65,535 channels of 8 bytes and a data chunk far beyond the file: the
// stream fails as its first read would, without reserving gigabytes first.
TEST(ForEachBlock, HostileSizesFailWithoutHugeBuffers) {
    test::TempDir dir;
    const auto path = dir / "hostile.wav";
    // One frame is 65,535 * 8 = 524,280 bytes, so a block of 65,536 frames would take more than 34
    // GB, while the file holds 64 bytes of samples. A buffer sized from the header alone would
    // fail or exhaust memory before the read could report the short file.
    test::write_wav_bytes(path, {.channels = 65535, .bits = 64, .format_tag = 3, .data_size_field = 0xFFFFFFF0},
                          Bytes(64));
    auto got = open_and_stream(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), "failed to fill whole buffer");

    // 65,535 channels of 8,191 bytes: the format is refused once the file holds the block.
    test::write_wav_bytes(path, {.channels = 65535, .bits = 65535, .data_size_field = 0xFFFFFFF0}, Bytes(64));
    got = open_and_stream(path);
    ASSERT_FALSE(got);
    // The text is about the end of the file and not about the format, since the first read comes
    // before the format is judged.
    EXPECT_EQ(got.error().full(), "failed to fill whole buffer");

    // Less than one frame of data: nothing to read, nothing to refuse.
    test::write_wav_bytes(path, {.channels = 65535, .bits = 65535}, Bytes(64));
    // A frame is 65,535 * 8,191 = 536,797,185 bytes here, and 64 bytes hold none of those. The
    // callback is not called, and the stream succeeds although the format could not be decoded.
    got = open_and_stream(path);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_TRUE(got->block_sizes.empty());
}

// ---- decoding ---------------------------------------------------------------------------

TEST(DecodeSamples, IntegerPcmIsExact) {
    struct Case {
        std::uint16_t bits;
        Bytes bytes;
        std::vector<float> expected;
    };
    // A signed sample is divided by 2 to the power of bits - 1: 0x4000 is 16384 / 32768 = 0.5, and
    // 0xC00000 is -4194304 / 8388608 = -0.5. The lowest code gives exactly -1.0. The highest stays
    // one step below 1.0 at 16 and 24 bits, where a float can still hold the difference.
    const std::vector<Case> cases = {
        {16, ByteBuilder{}.u16(0x8000).u16(0x7FFF).u16(0).u16(0xFFFF).u16(0x4000).bytes,
         {-1.0f, 0.999969482421875f, 0.0f, -1.0f / 32768, 0.5f}},
        {24, ByteBuilder{}.u24(0x800000).u24(0x7FFFFF).u24(0xFFFFFF).u24(0x000001).u24(0xC00000).bytes,
         {-1.0f, 1.0f - 0x1.0p-23f, -0x1.0p-23f, 0x1.0p-23f, -0.5f}},
        // 0x7FFFFFFF rounds up to 2^31 as a float, so it reads as exactly 1.0.
        {32, ByteBuilder{}.u32(0x80000000).u32(0x7FFFFFFF).u32(0xFFFFFFFF).u32(0x40000000).u32(0x00000100).bytes,
         {-1.0f, 1.0f, -0x1.0p-31f, 0.5f, 0x1.0p-23f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        WavInfo info{.format_tag = 1, .channels = 1, .bits_per_sample = c.bits};
        // No integer sample decodes to 99, so an element that the decoder leaves unwritten is
        // noticed.
        std::vector<float> out(c.expected.size(), 99.0f);
        ASSERT_TRUE(decode_samples(c.bytes, info, out));
        // Compares bit patterns, because float equality would accept -0.0 in place of 0.0.
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(c.expected[i])) << "sample " << i;
    }
}

TEST(DecodeSamples, EveryTierDecodesTwentyFourBitRunsOfEveryLengthAsOneSampleAtATime) {
    // The wide forms take sixteen or four samples at a time and leave the rest to the
    // narrower ones; at every tier, every length from 0 to 100 and every offset into the
    // bytes must give the plain form's floats.
    std::vector<std::uint32_t> values = {0x800000, 0x7FFFFF, 0xFFFFFF, 0x000001, 0x000000, 0xC00000, 0x3FFFFF};
    // Adds to the seven edge values a fixed pseudo-random sequence, the same on every run. The
    // unsigned product wraps at 2^32, which is well defined, and the low 24 bits are kept. 104
    // values are more than the 100 that the longest run needs.
    for (std::uint32_t v = 0x123457; values.size() < 104; v = v * 2654435761u + 12345u) values.push_back(v & 0xFFFFFF);
    ByteBuilder b;
    for (std::uint32_t v : values) b.u24(v);
    WavInfo info{.format_tag = 1, .channels = 1, .bits_per_sample = 24};
    // A sample has 3 bytes, so starting at sample 0, 1, 2 or 3 means starting at byte 0, 3, 6 or
    // 9. Those give the four possible remainders modulo 4, so the unaligned loads are covered as
    // well.
    for (CpuTier tier : test::runnable_tiers())
    for (std::size_t first = 0; first < 4; ++first)
        for (std::size_t n = 0; first + n <= 100; ++n) {
            SCOPED_TRACE(test::tier_trace(tier));
            // Has exactly n elements, so a wide form that stored a full group at the end of a run
            // would write past it. With n = 0 the call must succeed and do nothing.
            std::vector<float> out(n, 99.0f);
            ASSERT_TRUE(decode_samples(std::span<const std::byte>(b.bytes).subspan(first * 3, n * 3), info, out, tier));
            for (std::size_t i = 0; i < n; ++i) {
                // Shifting up by 8 moves the sample's sign bit to bit 31, and the signed shift
                // down copies it into the upper byte. 0xC00000 becomes 0xC0000000 and then
                // -4194304, and times 2^-23 that is -0.5.
                const auto want = static_cast<float>(static_cast<std::int32_t>(values[first + i] << 8) >> 8) * 0x1.0p-23f;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
                    << "sample " << i << " of " << n << " from " << first;
            }
        }
}

TEST(DecodeSamples, FloatFormats) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    WavInfo f32{.format_tag = 3, .channels = 1, .bits_per_sample = 32};
    Bytes b32 = ByteBuilder{}.f32(0.1f).f32(-2.5f).f32(inf).f32(nan).f32(-0.0f).bytes;
    std::vector<float> out(5);
    ASSERT_TRUE(decode_samples(b32, f32, out));
    EXPECT_EQ(out[0], 0.1f);
    EXPECT_EQ(out[1], -2.5f);  // stored as is, not clipped
    EXPECT_EQ(out[2], inf);
    EXPECT_TRUE(std::isnan(out[3]));
    // -0.0 compares equal to 0.0, so only the sign bit shows that it was kept; the nan above needs
    // its own check because it equals nothing.
    EXPECT_TRUE(std::signbit(out[4]));

    // float64 rounds to nearest float32, ties to even.
    WavInfo f64{.format_tag = 3, .channels = 1, .bits_per_sample = 64};
    // 1 + 2^-24 lies halfway between 1 and the next float and goes to 1, whose last bit is even. 1
    // + 3 * 2^-24 lies halfway between 1 + 2^-23 and 1 + 2^-22 and goes up to the latter. 1e300 is
    // beyond the float range and becomes infinity, and 1e-50 is below the smallest subnormal and
    // becomes 0.
    Bytes b64 = ByteBuilder{}.f64(0.1).f64(1.0 + 0x1.0p-24).f64(1.0 + 0x3.0p-24).f64(1e300).f64(1e-50).f64(-0.75).bytes;
    out.assign(6, 0.0f);
    ASSERT_TRUE(decode_samples(b64, f64, out));
    EXPECT_EQ(out[0], 0.1f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 1.0f + 0x1.0p-22f);
    EXPECT_EQ(out[3], inf);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[5], -0.75f);
}

TEST(DecodeSamples, EmptySliceAndUnsupportedFormat) {
    std::vector<float> none;
    EXPECT_TRUE(decode_samples({}, WavInfo{.format_tag = 1, .bits_per_sample = 16}, none));
    // The format is judged even when there are no bytes to decode. for_each_block differs in that:
    // with less than one frame of data it succeeds for a format it could not decode.
    auto s = decode_samples({}, WavInfo{.format_tag = 0xFFFE, .bits_per_sample = 32}, none);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "unsupported PCM format tag=0xfffe bits=32 (bps=4)");
}

// Every writer format comes back as the quantised input.
TEST(ForEachBlock, RoundTripsEveryFormat) {
    // Eight interleaved values, which makes four stereo frames. -1.0 is among them but +1.0 is
    // not, as signed integer PCM has no code for it. 0.999 and 0.1 are not exact at 16 or 24 bits,
    // so they put the tolerances to use.
    const std::vector<float> input = {0.0f, 0.5f, -0.5f, -1.0f, 0.25f, -0.125f, 0.999f, 0.1f};
    struct Case {
        std::uint16_t tag;
        std::uint16_t bits;
        bool extensible;
        float tolerance;
    };
    // The tolerance is one quantisation step at 16 and 24 bits and zero for the float formats. At
    // 32 bits the step is 2^-31, about 4.7e-10, which lies within 1e-9.
    const std::vector<Case> cases = {{1, 16, false, 1.0f / 32768}, {1, 24, false, 1.0f / 8388608}, {1, 32, false, 1e-9f},
                                     {3, 32, false, 0.0f},         {3, 64, false, 0.0f},           {1, 24, true, 1.0f / 8388608},
                                     {3, 32, true, 0.0f}};
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " bits " << c.bits << " ext " << c.extensible);
        const auto path = dir / "rt.wav";
        test::write_wav(path, {.channels = 2, .bits = c.bits, .format_tag = c.tag, .extensible = c.extensible}, input);
        auto info = open_wav(path);
        ASSERT_TRUE(info) << info.error().full();
        // The extensible rows expect the plain tag as well, 1 or 3: with a complete header the
        // reader replaces 0xFFFE by the sub-format.
        EXPECT_EQ(info->format_tag, c.tag);
        EXPECT_EQ(info->bits_per_sample, c.bits);
        EXPECT_EQ(info->channels, 2);
        EXPECT_EQ(info->sample_rate, 48000u);
        auto got = stream(path, *info);
        ASSERT_TRUE(got) << got.error().full();
        ASSERT_EQ(got->samples.size(), input.size());
        for (std::size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(got->samples[i], input[i], c.tolerance) << i;
    }
}

// ---- chunk walk -------------------------------------------------------------------------

TEST(OpenWav, ListsChunksBeforeAndAfterDataWithPadBytes) {
    test::TempDir dir;
    const auto path = dir / "chunks.wav";
    WavSpec spec{.channels = 1, .bits = 16,
                 .before_fmt = {{"JUNK", Bytes(3)}},
                 .before_data = {{"bext", Bytes(5)}},
                 .after_data = {{"chna", Bytes(7)}, {"axml", bytes_of("<x/>")}, {"dbmd", Bytes(1)}}};
    test::write_wav(path, spec, test::silence(3));  // 6 data bytes
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_THAT(chunk_ids(*info), ElementsAre("JUNK", "fmt ", "bext", "data", "chna", "axml", "dbmd"));
    // Offsets are payload offsets; odd sizes are recorded as declared and skipped with their pad byte.
    EXPECT_EQ(info->chunks[0].offset, 20u);
    EXPECT_EQ(info->chunks[0].size, 3u);
    // The file header and the JUNK header take 12 + 8 = 20 bytes. The 3 bytes of JUNK fill 4 with
    // their pad byte, and the fmt header takes 8 more, so the fmt payload starts at 32.
    EXPECT_EQ(info->chunks[1].offset, 20u + 4 + 8);
    EXPECT_EQ(info->chunks[2].size, 5u);
    EXPECT_EQ(info->data_offset, info->chunks[3].offset);
    EXPECT_EQ(info->data_size, 6u);
    EXPECT_EQ(info->chunks[4].size, 7u);
    // The first 8 is the 7 bytes of chna with a pad byte, the second is the header of axml.
    EXPECT_EQ(info->chunks[5].offset, info->chunks[4].offset + 8 + 8);
    EXPECT_FALSE(info->is_rf64);

    EXPECT_TRUE(has_chunk(*info, "fmt", ChunkIdMatch::trimmed));
    EXPECT_TRUE(has_chunk(*info, "fmt ", ChunkIdMatch::trimmed));
    EXPECT_TRUE(has_chunk(*info, "axml", ChunkIdMatch::trimmed));
    EXPECT_FALSE(has_chunk(*info, "ds64", ChunkIdMatch::trimmed));
    // A default WavInfo has an empty table, and looking in it is no error.
    EXPECT_FALSE(has_chunk(WavInfo{}, "fmt", ChunkIdMatch::trimmed));

    EXPECT_EQ(payload_at(path, *info, "axml"), bytes_of("<x/>"));
    EXPECT_EQ(find_chunk(*info, "iXML", ChunkIdMatch::trimmed), nullptr);
}

TEST(OpenWav, ChunkIdsAreLossyUtf8AndCompareWithoutTrailingSpace) {
    test::TempDir dir;
    const auto path = dir / "ids.wav";
    WavSpec spec{.channels = 1, .bits = 16,
                 .after_data = {{std::string("a\xFF\xC3\xA9", 4), {}}, {"\xE2\x80\x83x", {}}, {"ab\xC2\xA0", {}},
                                {"ab  ", {}}}};
    test::write_wav(path, spec, test::silence(1));
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    // The fmt and data chunks come first, so the four added chunks have the indices 2 to 5.
    ASSERT_EQ(info->chunks.size(), 6u);
    EXPECT_EQ(info->chunks[2].id, "a\xEF\xBF\xBD\xC3\xA9");  // one replacement character, then é
    EXPECT_EQ(info->chunks[3].id, "\xE2\x80\x83x");
    EXPECT_EQ(info->chunks[4].id, "ab\xC2\xA0");
    EXPECT_TRUE(has_chunk(*info, "ab", ChunkIdMatch::trimmed));  // U+00A0 is white space
    // Chunks 4 and 5 are both "ab" once trimmed, and the earlier one in the file is returned. The
    // id being looked for is trimmed too.
    EXPECT_EQ(find_chunk(*info, "ab ", ChunkIdMatch::trimmed), &info->chunks[4]);
    EXPECT_TRUE(has_chunk(*info, "\xE2\x80\x83x", ChunkIdMatch::trimmed));
    // The exact rule takes an id only as written: the strip must not rewrite "ab  " for "ab".
    const struct {
        std::string_view id;
        const WavChunk* want;
    } exact[] = {{"ab", nullptr},          {"ab ", nullptr},           {"ab  ", &info->chunks[5]},
                 {"ab\xC2\xA0", &info->chunks[4]}, {"fmt", nullptr}, {"fmt ", &info->chunks[0]}};
    // Compares addresses, which tells apart two entries that would be the same under the trimmed
    // rule.
    for (const auto& c : exact) EXPECT_EQ(find_chunk(*info, c.id, ChunkIdMatch::exact), c.want) << c.id;
}

TEST(OpenWav, OddDataIsPaddedAndAChunkRunningPastTheEndEndsTheWalk) {
    test::TempDir dir;
    const auto path = dir / "odd.wav";
    // 8-bit mono, 3 data bytes: a pad byte follows; then a chunk that claims more than the file holds.
    WavSpec spec{.channels = 1, .bits = 8, .after_data = {{"LIST", Bytes(4), 1000}, {"axml", Bytes(2)}}};
    test::write_wav_bytes(path, spec, Bytes(3));
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    // LIST is listed with the size it claims, but the next header would then lie beyond the end of
    // the file. The axml that really follows its 4 bytes is therefore not found.
    EXPECT_THAT(chunk_ids(*info), ElementsAre("fmt ", "data", "LIST"));
    EXPECT_EQ(info->data_size, 3u);
    EXPECT_EQ(info->chunks[2].size, 1000u);
    // The 4 is three data bytes and their pad byte, the 8 is the header of LIST.
    EXPECT_EQ(info->chunks[2].offset, info->data_offset + 4 + 8);
}

TEST(OpenWav, LaterFmtAndDataReplaceEarlierOnes) {
    test::TempDir dir;
    const auto path = dir / "two.wav";
    // The two pairs differ in depth, rate and length, so a result mixed from the first and the
    // second would be seen. Reading the first data as 16-bit would give a single sample of -1.0.
    const Bytes file = riff([](ByteBuilder& b) {
        b.chunk("fmt ", fmt16(1, 1, 24));
        b.chunk("data", ByteBuilder{}.u16(0x8000).bytes);
        b.chunk("fmt ", fmt16(1, 1, 16, 44100));
        b.chunk("data", ByteBuilder{}.u16(0x4000).u16(0x7FFF).bytes);
    });
    test::write_file(path, file);
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->bits_per_sample, 16);
    EXPECT_EQ(info->sample_rate, 44100u);
    EXPECT_EQ(info->data_size, 4u);
    auto got = stream(path, *info);
    ASSERT_TRUE(got);
    EXPECT_THAT(got->samples, ElementsAre(0.5f, 0.999969482421875f));
}

TEST(OpenWav, ExtensibleResolvesToItsSubFormat) {
    test::TempDir dir;
    const auto path = dir / "ext.wav";
    struct Case {
        WavSpec spec;
        std::uint16_t tag;
    };
    // The sub-format code is the two bytes at 24 and 25 of the fmt payload. A size of 26 just
    // includes both, while 25 or 16 does not, and the tag then stays 0xFFFE. The file still opens
    // in that case; the refusal comes when its samples are streamed.
    const std::vector<Case> cases = {
        {{.bits = 24, .format_tag = 1, .extensible = true}, 1},
        {{.bits = 32, .format_tag = 3, .extensible = true}, 3},
        {{.bits = 32, .format_tag = 3, .extensible = true, .fmt_size = 26}, 3},
        {{.bits = 32, .format_tag = 3, .extensible = true, .fmt_size = 25}, 0xFFFE},
        {{.bits = 32, .format_tag = 3, .extensible = true, .fmt_size = 16}, 0xFFFE},
    };
    for (const auto& c : cases) {
        test::write_wav_bytes(path, c.spec, Bytes(12));
        auto info = open_wav(path);
        ASSERT_TRUE(info) << info.error().full();
        EXPECT_EQ(info->format_tag, c.tag);
    }
}

TEST(OpenWav, Rf64TakesTheDataSizeFromDs64) {
    test::TempDir dir;
    const auto path = dir / "rf64.wav";
    const auto samples = test::sine(1000, -6, 48000, 100);
    test::write_wav(path, {.channels = 1, .bits = 16, .rf64 = true, .after_data = {{"axml", Bytes(4)}}}, samples);
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_TRUE(info->is_rf64);
    EXPECT_THAT(chunk_ids(*info), ElementsAre("ds64", "fmt ", "data", "axml"));
    // 100 mono samples of 2 bytes.
    EXPECT_EQ(info->data_size, 200u);
    // The table entry carries the size from the ds64 too. The walk needs it there to step over the
    // samples and find the axml behind them.
    EXPECT_EQ(info->chunks[2].size, 200u);
    auto got = stream(path, *info);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->samples.size(), 100u);
}

TEST(OpenWav, Rf64WithoutDs64HasNoData) {
    test::TempDir dir;
    const auto path = dir / "nods64.wav";
    test::write_wav_bytes(path, {.channels = 1, .bits = 16, .rf64 = true, .ds64 = false, .data_size_field = 0xFFFFFFFF},
                          Bytes(4));
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    // In an RF64 file 0xFFFFFFFF in the data header means that the size stands in the ds64. With
    // no ds64 to ask, the size becomes 0 and is not taken for 4 GiB.
    EXPECT_EQ(info->data_size, 0u);
    auto got = stream(path, *info);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->block_sizes.empty());

    // A ds64 too short to hold the size, or one that only follows the data, is not used.
    const Bytes fmt = fmt16(1, 1, 16);
    // The fields are the file size, the data size and the sample count with 8 bytes each, then the
    // table's entry count with 4. The data size takes bytes 8 to 15, so the first 15 bytes used
    // below miss its last one.
    const Bytes ds64 = ByteBuilder{}.u64(100).u64(4).u64(2).u32(0).bytes;
    for (const Bytes& file :
         {riff([&](ByteBuilder& b) { b.chunk("ds64", std::span(ds64).first(15)).chunk("fmt ", fmt).raw("data").u32(0xFFFFFFFF).u32(0); }, "RF64"),
          riff([&](ByteBuilder& b) { b.chunk("fmt ", fmt).raw("data").u32(0xFFFFFFFF).chunk("ds64", ds64); }, "RF64")}) {
        test::write_file(path, file);
        info = open_wav(path);
        ASSERT_TRUE(info) << info.error().full();
        EXPECT_EQ(info->data_size, 0u);
        // A ds64 whose sizes are not used is still listed as a chunk.
        EXPECT_TRUE(has_chunk(*info, "ds64", ChunkIdMatch::trimmed));
    }

    // In a RIFF file 0xFFFFFFFF is a size like any other.
    test::write_wav_bytes(path, {.channels = 1, .bits = 16, .data_size_field = 0xFFFFFFFF}, Bytes(4));
    info = open_wav(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->data_size, 0xFFFFFFFFu);
}

TEST(OpenWav, Rf64DataSizeNearTheLimitEndsTheWalk) {
    test::TempDir dir;
    const auto path = dir / "huge.wav";
    // This is 2^64 - 4, so adding even a small payload offset goes past 2^64. A sum that wrapped
    // would send the walk back towards the start of the file; the expected table shows that it
    // ends at the data chunk instead, without the axml.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 3;
    test::write_wav_bytes(path, {.channels = 1, .bits = 16, .rf64 = true, .ds64_data_size = huge,
                                 .after_data = {{"axml", Bytes(4)}}},
                          Bytes(4));
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_THAT(chunk_ids(*info), ElementsAre("ds64", "fmt ", "data"));
    EXPECT_EQ(info->data_size, huge);
    auto got = stream(path, *info);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), "failed to fill whole buffer");
}

// A RIFF whose size field says how long it is (`declared`, else the bytes written), and
// `tail` behind it.
Bytes riff_sized(std::function<void(ByteBuilder&)> body, const Bytes& tail = {},
                 std::optional<std::uint32_t> declared = std::nullopt, const char* magic = "RIFF") {
    Bytes b = riff(std::move(body), magic);
    // The RIFF size leaves out the first 8 bytes, the id and the size field itself. It is taken
    // before the tail is appended, so the tail lies outside the RIFF.
    const auto size = declared.value_or(static_cast<std::uint32_t>(b.size() - 8));
    // Writes the size in little-endian order, lowest byte first, over the 0 that riff left there.
    for (int i = 0; i < 4; ++i) b[4 + i] = std::byte((size >> (8 * i)) & 0xFF);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The walk stays inside the size the RIFF declares: what lies behind it is a count of
// bytes, never a chunk, unless a plausible chunk stands there (the size is short of the
// chunks). Inside the RIFF an id is taken for a chunk only when its size fits in the file
// or it names a chunk the readers know; other bytes read as a header are named by offset.
TEST(OpenWav, TheWalkStaysInsideTheRiffAndTakesOnlyPlausibleHeaders) {
    const Bytes fmt = fmt16(1, 1, 16);
    const Bytes audio(40);
    const Bytes axml = bytes_of("<audioBlockFormat> <position coordinate=\"X\">0</position></audioBlockFormat>");
    const auto plain = [&](ByteBuilder& b) { b.chunk("fmt ", fmt).chunk("data", audio); };
    const auto with_axml = [&](ByteBuilder& b) { plain(b); b.chunk("axml", axml); };
    Bytes tag = bytes_of("TAGTitle of the song");
    tag.resize(128, std::byte{' '});
    Bytes noise(16);
    // A formula in place of a random source, so the bytes are the same on every run.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::byte((i * 73 + 11) & 0xFF);
    // A data size that runs into the ADM text and lands on the letters of "<position".
    const std::size_t into = std::string_view(reinterpret_cast<const char*>(axml.data()), axml.size()).find("posi");
    // Counts the 40 audio bytes, the 8 of the axml header and the 20 characters before "posi", 68
    // in all. The walk steps over that many and reads "posi" as an id and "tion" as its size, a
    // number far larger than this file, which makes it a stray header.
    const std::uint32_t long_data = static_cast<std::uint32_t>(audio.size() + 8 + into);
    // An odd size would be followed by a skipped pad byte, and the walk would land one letter
    // further on.
    ASSERT_EQ(long_data % 2, 0u);
    const auto lying_data = [&](ByteBuilder& b) {
        b.chunk("fmt ", fmt).raw("data").u32(long_data).raw(audio).chunk("axml", axml);
    };
    // 12 bytes of file header, 8 of fmt header and 16 of fmt payload make 36.
    const std::size_t header = 12 + 8 + fmt.size();  // where the data chunk's header lies

    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::string> ids;
        std::uint64_t after_end = 0;
        std::optional<std::uint64_t> chunk_after_end = std::nullopt;
        std::optional<std::string> stray = std::nullopt;  // the stray header's bytes in hex
    };
    // In the row with the short size the field says 36 + 8 + 40 - 8 = 76, so the RIFF ends at
    // offset 84, right behind the audio. The axml header stands there, so 84 is reported as the
    // chunk's place, the axml is listed, and no bytes are counted as lying after the end.
    const Case cases[] = {
            {"whole", riff_sized(with_axml), {"fmt ", "data", "axml"}},
            {"an ID3v1 tag behind the RIFF", riff_sized(plain, tag), {"fmt ", "data"}, 128},
            {"16 bytes of noise behind the RIFF", riff_sized(plain, noise), {"fmt ", "data"}, 16},
            {"3 zero bytes behind the RIFF", riff_sized(plain, Bytes(3)), {"fmt ", "data"}, 3},
            {"a RIFF size short of the axml",
             riff_sized(with_axml, {}, static_cast<std::uint32_t>(header + 8 + audio.size() - 8)),
             {"fmt ", "data", "axml"}, 0, header + 8 + audio.size()},
            {"a data size that runs into the axml", riff_sized(lying_data), {"fmt ", "data", "posi"}, 0, std::nullopt,
             "0x706f7369"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "m.wav", c.file);
        auto info = open_wav(dir / "m.wav");
        ASSERT_TRUE(info) << info.error().full();
        EXPECT_EQ(chunk_ids(*info), c.ids);
        EXPECT_EQ(info->bytes_after_riff_end, c.after_end);
        EXPECT_EQ(info->chunk_after_riff_end, c.chunk_after_end);
        EXPECT_EQ(info->stray_header ? std::optional(info->stray_header->id_hex) : std::nullopt, c.stray);
        EXPECT_FALSE(info->declared_length);
    }
}

// RF64 sizes other readers take: the ds64's sample count and its table of chunk sizes are
// kept to tell where they disagree with the file; BW64 is the same layout; an RF64 data
// chunk without a ds64 before it ends the walk, its end unknown.
TEST(OpenWav, Rf64SizesAreKeptAndBw64ReadsAsRf64) {
    const Bytes fmt = fmt16(1, 1, 16);
    const Bytes audio(40);
    const auto rf64 = [&](std::uint64_t samples, std::vector<std::pair<const char*, std::uint64_t>> table,
                          const char* magic) {
        return riff([&](ByteBuilder& b) {
            ByteBuilder ds64;
            // The data size of 40 is correct; the sample count and the table come from the caller
            // and may contradict the file. One table entry is a 4-byte id and an 8-byte size.
            ds64.u64(0xFFFFFFFF).u64(audio.size()).u64(samples).u32(static_cast<std::uint32_t>(table.size()));
            for (const auto& [id, size] : table) ds64.raw(id).u64(size);
            // The data header holds the marker, so the 40 can be learned from the ds64 alone, and
            // the axml can be found only if that worked.
            b.chunk("ds64", ds64.bytes).chunk("fmt ", fmt).raw("data").u32(0xFFFFFFFF).raw(audio).chunk("axml", Bytes(4));
        }, magic);
    };
    test::TempDir dir;
    const auto open = [&](const Bytes& file) {
        test::write_file(dir / "m.wav", file);
        auto info = open_wav(dir / "m.wav");
        // An EXPECT, because the ASSERT macros return without a value and so cannot stand in a
        // lambda that returns one. After a failure the default WavInfo lets the later checks run
        // and report.
        EXPECT_TRUE(info) << info.error().full();
        return info.value_or(WavInfo{});
    };
    for (const char* magic : {"RF64", "BW64"}) {
        SCOPED_TRACE(magic);
        WavInfo info = open(rf64(20, {}, magic));
        EXPECT_TRUE(info.is_rf64);
        EXPECT_EQ(info.data_size, 40u);
        // 20 mono samples of 2 bytes are the 40 bytes of data, so here the count agrees.
        EXPECT_EQ(info.ds64_sample_count, 20u);
        EXPECT_THAT(chunk_ids(info), ElementsAre("ds64", "fmt ", "data", "axml"));
        EXPECT_TRUE(info.ds64_table_disagrees.empty());
    }
    WavInfo info = open(rf64(1, {{"axml", std::uint64_t{1} << 36}}, "RF64"));
    // One sample would be 2 bytes, while the data holds 40. The count is kept as written, for the
    // caller to compare, and is not corrected.
    EXPECT_EQ(info.ds64_sample_count, 1u);
    ASSERT_EQ(info.ds64_table_disagrees.size(), 1u);
    EXPECT_EQ(info.ds64_table_disagrees[0].id, "axml");
    // The table claims 2^36 bytes for the axml and the chunk's own header says 4. Both numbers are
    // reported side by side.
    EXPECT_EQ(info.ds64_table_disagrees[0].table_size, std::uint64_t{1} << 36);
    EXPECT_EQ(info.ds64_table_disagrees[0].header_size, 4u);

    // Without a ds64 the samples' end is unknown, and says so.
    info = open(riff([&](ByteBuilder& b) { b.chunk("fmt ", fmt).raw("data").u32(0xFFFFFFFF).raw(audio).chunk("axml", Bytes(4)); },
                     "RF64"));
    // This flag tells a size of 0 that stands for "unknown" from a data chunk that is really
    // empty.
    EXPECT_TRUE(info.data_without_ds64);
    EXPECT_EQ(info.data_size, 0u);
}

// Zeros read as headers are 8-byte chunks: the table stops growing at its bound.
TEST(OpenWav, ChunkTableIsBounded) {
    test::TempDir dir;
    const auto path = dir / "zeros.wav";
    // The data size is taken as 0, so the walk reads on in the zero bytes behind the data header,
    // where 8 bytes make an empty chunk. There is room for ten more of those than the table takes,
    // so the limit and not the end of the file stops the walk.
    test::write_sparse_wav(path, {.channels = 1, .bits = 16, .rf64 = true, .ds64 = false, .data_size_field = 0xFFFFFFFF},
                           8 * (kMaxWavChunks + 10));
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->chunks.size(), kMaxWavChunks);
    EXPECT_EQ(info->data_size, 0u);
    // Built with a count, because a literal of zero bytes would convert to an empty string.
    EXPECT_EQ(info->chunks.back().id, std::string(4, '\0'));
}

// Only the headers and the trailing chunks take disk space.
TEST(OpenWav, SparseRf64Beyond4GiBListsEveryChunk) {
    test::TempDir dir;
    const auto path = dir / "big.wav";
    // More than 2^32 = 4,294,967,296, so a position kept in 32 bits anywhere in the walk would
    // come out wrong.
    const std::uint64_t data_bytes = 4'500'000'000ull + 3;  // odd: a pad byte follows
    const Bytes xml = bytes_of("<ebuCoreMain/>");
    test::write_sparse_wav(path, {.channels = 3, .bits = 24, .rf64 = true,
                                  .before_data = {{"chna", Bytes(4)}},
                                  .after_data = {{"axml", xml}, {"dbmd", Bytes(9)}}},
                           data_bytes);
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_TRUE(info->is_rf64);
    EXPECT_THAT(chunk_ids(*info), ElementsAre("ds64", "fmt ", "chna", "data", "axml", "dbmd"));
    EXPECT_EQ(info->data_size, data_bytes);
    // The 1 is the pad byte of the odd data size and the 8 is the axml header.
    EXPECT_EQ(info->chunks[4].offset, info->data_offset + data_bytes + 1 + 8);
    EXPECT_EQ(info->chunks[4].size, xml.size());
    // Reading the text back at that offset shows that the position is right in the file itself and
    // not just in the table.
    EXPECT_EQ(payload_at(path, *info, "axml"), xml);
}

TEST(ReadChunkPrefix, TakesWhatTheFileStillHolds) {
    test::TempDir dir;
    const auto path = dir / "lie.wav";
    test::write_wav_bytes(path, {.channels = 1, .bits = 16, .after_data = {{"axml", Bytes(4), 0x7FFFFFF0}}}, Bytes(2));
    auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    const WavChunk& chunk = info->chunks.back();
    // Asks for 65,536 bytes of a chunk that claims 0x7FFFFFF0 while the file has 4 left, and gets
    // those 4 without an error. The call below asks for 3, less than what is left, and gets 3.
    auto prefix = test::read_chunk_prefix(path, chunk, 65536);
    ASSERT_TRUE(prefix) << prefix.error().full();
    EXPECT_EQ(prefix->size(), 4u);
    prefix = test::read_chunk_prefix(path, chunk, 3);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->size(), 3u);
}

// ---- streaming --------------------------------------------------------------------------

TEST(ForEachBlock, TenByteDataInStereo16StreamsTwoFrames) {
    test::TempDir dir;
    const auto path = dir / "ten.wav";
    // Five 16-bit values are 10 bytes. A stereo frame takes 4, so two frames are whole and 0x1234
    // belongs to a third that is never completed.
    const Bytes data = ByteBuilder{}.u16(0x8000).u16(0x7FFF).u16(0x4000).u16(0xC000).u16(0x1234).bytes;
    test::write_wav_bytes(path, {.channels = 2, .bits = 16}, data);
    auto got = open_and_stream(path);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_THAT(got->block_sizes, ElementsAre(4u));
    EXPECT_THAT(got->samples, ElementsAre(-1.0f, 0.999969482421875f, 0.5f, -0.5f));
}

TEST(ForEachBlock, AllBlocksButTheLastHold65536Frames) {
    test::TempDir dir;
    const auto path = dir / "blocks.wav";
    // Two full blocks and 1,001 frames, 132,073 in all.
    const std::size_t frames = 2 * kBlockFrames + 1001;
    const auto left = test::white_noise(frames, -3, 1);
    const auto right = test::pink_noise(frames, -6, 2);
    const auto input = test::interleave({left, right});
    // Written as float, so the samples come back unchanged and can be compared without a
    // tolerance.
    test::write_float_wav(path, 44100, 2, input);
    auto got = open_and_stream(path);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_THAT(got->block_sizes, ElementsAre(2 * kBlockFrames, 2 * kBlockFrames, 2 * 1001u));
    EXPECT_EQ(got->samples, input);
}

TEST(ForEachBlock, DataPastTheEndFailsAfterTheWholeBlocks) {
    test::TempDir dir;
    const auto path = dir / "cut.wav";
    // Declares 65,536 + 10 frames of mono 16-bit; the file holds 65,536 + 5.
    const std::uint32_t declared = 2 * (kBlockFrames + 10);
    // With 2 bytes a frame, the header promises ten frames after the first full block and the file
    // has five of them.
    test::write_wav_bytes(path, {.channels = 1, .bits = 16, .data_size_field = declared}, Bytes(2 * (kBlockFrames + 5)));
    auto info = open_wav(path);
    ASSERT_TRUE(info);
    std::vector<std::size_t> sizes;
    auto s = for_each_block(ReadFile::open(path).value(), *info,
                            [&](std::span<const float> b) { sizes.push_back(b.size()); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "failed to fill whole buffer");
    // The first block was handed out before the error came up, so a caller may already have used
    // samples when the failure is returned. The five frames of the cut block are not passed on.
    EXPECT_THAT(sizes, ElementsAre(kBlockFrames));
}

TEST(ForEachBlock, TrailingPartialFrameIsDropped) {
    test::TempDir dir;
    const auto path = dir / "partial.wav";
    // 3 channels of 24-bit: 2 whole frames (18 bytes) and 5 bytes of a third.
    ByteBuilder data;
    for (std::uint32_t v : {0x400000u, 0xC00000u, 0x000000u, 0x200000u, 0xE00000u, 0x7FFFFFu}) data.u24(v);
    data.zeros(5);
    test::write_wav_bytes(path, {.channels = 3, .bits = 24}, data.bytes);
    auto got = open_and_stream(path);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_THAT(got->samples, ElementsAre(0.5f, -0.5f, 0.0f, 0.25f, -0.25f, 1.0f - 0x1.0p-23f));
}

// ---- real files -------------------------------------------------------------------------

struct SampleCase {
    const char* file;
    std::optional<std::string> error;  // open_wav's error, else it opens with:
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t rate = 0;
    std::uint64_t data_size = 0;
    bool rf64 = false;
    std::vector<std::string> chunks = {};
};

TEST(OpenWav, RealFiles) {
    SKIP_WITHOUT_SAMPLES("wav-container");
    // The rectangle files agree with one another: 132,300 bytes in frames of 6 and 176,400 in
    // frames of 8 are both 22,050 frames, half a second at 44,100 Hz. The RF64 file without a ds64
    // still has its samples, because the data header itself gives the size.
    const std::vector<SampleCase> cases = {
        {"ear_empty_extradata.wav", std::nullopt, 1, 1, 16, 48000, 8, false, {"fmt ", "data"}},
        {"ear_fmt_padding.wav", std::nullopt, 1, 1, 16, 48000, 8, false, {"fmt ", "data"}},
        {"ear_pcm_extradata.wav", std::nullopt, 1, 1, 16, 48000, 8, false, {"fmt ", "data"}},
        {"ear_rect_24bit_bext.wav", std::nullopt, 1, 2, 24, 44100, 132300, false, {"fmt ", "bext", "data"}},
        {"ear_rect_24bit_nods64.wav", std::nullopt, 1, 2, 24, 44100, 132300, true, {"fmt ", "data"}},
        {"ear_rect_24bit_rf64.wav", std::nullopt, 1, 2, 24, 44100, 132300, true, {"ds64", "fmt ", "data"}},
        {"ear_rect_32bit.wav", std::nullopt, 1, 2, 32, 44100, 176400, false, {"fmt ", "LIST", "data"}},
        {"ear_rect_24bit_noriff.wav", "not a RIFF/RF64 file (magic = [82, 70, 54, 53])"},
        {"ear_rect_24bit_nowave.wav", "not a WAVE file"},
        // A 17-byte fmt written without its pad byte: the walk loses step and never meets data.
        {"ear_rect_24bit_wrong_fmt_size.wav", "missing data chunk"},
        {"fq_fmt_cb_size_unknown.wav", "missing data chunk"},
    };
    const auto folder = test::samples_dir() / "wav-container";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = folder / c.file;
        auto info = open_wav(path);
        if (c.error) {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().full(), *c.error);
            continue;
        }
        ASSERT_TRUE(info) << info.error().full();
        EXPECT_EQ(info->format_tag, c.format_tag);
        EXPECT_EQ(info->channels, c.channels);
        EXPECT_EQ(info->bits_per_sample, c.bits);
        EXPECT_EQ(info->sample_rate, c.rate);
        EXPECT_EQ(info->data_size, c.data_size);
        EXPECT_EQ(info->is_rf64, c.rf64);
        EXPECT_EQ(chunk_ids(*info), c.chunks);
        auto got = stream(path, *info);
        ASSERT_TRUE(got) << got.error().full();
        const std::size_t frame = std::size_t{c.channels} * (c.bits / 8u);
        // Divides before it multiplies, so a partial frame at the end would drop out of the count:
        // 132,300 / 6 * 2 = 44,100 samples.
        EXPECT_EQ(got->samples.size(), c.data_size / frame * c.channels);
        // The files that open hold integer PCM, which cannot leave this range. A nan would fail as
        // well, since its comparisons are false.
        for (float x : got->samples) ASSERT_TRUE(x >= -1.0f && x <= 1.0f);
    }
}

}  // namespace
}  // namespace tavik
