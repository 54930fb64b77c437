/*
 * Checks how the chunk table of a WAVE file is split at the size its RIFF header states, and which
 * contradictory layouts are refused with which message. The tests assemble chunk bytes in a
 * ByteBuilder, let riff put a header in front and have layout_of write the file and read its
 * layout back. The header size is passed in rather than computed, so a test can make header and
 * contents disagree on purpose. The last test covers exact range reads from a file.
 */
#include "strip/layout.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"
#include "support/strip_layout.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

using test::ByteBuilder;
using test::Bytes;

// 16-bit mono fmt payload.
Bytes mono16_fmt() {
    ByteBuilder f;
    // PCM tag, one channel, 48000 Hz, then values that must agree: 2 bytes per frame and 48000 * 2
    // = 96000 bytes per second.
    f.u16(1).u16(1).u32(48000).u32(96000).u16(2).u16(16);
    return f.bytes;
}

// "RIFF", a size field, "WAVE", then the given chunk bytes.
Bytes riff(std::uint32_t riff_size, const Bytes& body, std::string_view magic = "RIFF") {
    // The size counts from "WAVE" on, so an honest caller passes 4 plus the body size.
    ByteBuilder b;
    b.raw(magic).u32(riff_size).raw("WAVE").raw(body);
    return b.bytes;
}

// Each call overwrites the same m.wav, so a test may use it repeatedly, but only the latest file
// remains on disk.
Result<RiffLayout> layout_of(const test::TempDir& dir, const Bytes& file) {
    const auto path = dir / "m.wav";
    test::write_file(path, file);
    return test::riff_layout_at(path);
}

std::vector<std::string> ids_of(const RiffLayout& l) {
    std::vector<std::string> ids;
    for (const auto& c : l.info.chunks) ids.push_back(c.id);
    return ids;
}

TEST(RiffLayout, SplitsTheChunkTableAtTheRiffEnd) {
    test::TempDir dir;
    ByteBuilder body;
    body.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(8)).chunk("LIST", Bytes(4));
    // 4 for "WAVE", 24 for fmt, 16 for data and 12 for LIST make 56, so the RIFF ends at byte 64.
    const auto inside = static_cast<std::uint32_t>(4 + body.size());
    // Trailing bytes whose first four bytes are no chunk id the strip cares about.
    ByteBuilder tail;
    // An 8-byte header and 92 zeros give the 100 trailing bytes expected below.
    tail.raw("junk").u32(92).zeros(92);
    Bytes file = riff(inside, body.bytes);
    file.insert(file.end(), tail.bytes.begin(), tail.bytes.end());

    auto l = layout_of(dir, file);
    ASSERT_TRUE(l) << l.error().full();
    EXPECT_EQ(ids_of(*l), (std::vector<std::string>{"fmt ", "data", "LIST"}));
    EXPECT_EQ(l->trailing_bytes, 100u);
    EXPECT_EQ(l->info.channels, 1);
}

TEST(RiffLayout, AcceptsAMissingFinalPadByteOnly) {
    test::TempDir dir;
    ByteBuilder body;
    // The odd LIST payload of 3 bytes would need a pad byte. Without it the body has 47 bytes and
    // the file 59, while the header speaks for 60.
    body.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4)).chunk("LIST", Bytes(3), std::nullopt, /*pad=*/false);
    // The RIFF size counts the pad byte the file lacks.
    auto l = layout_of(dir, riff(static_cast<std::uint32_t>(4 + body.size() + 1), body.bytes));
    ASSERT_TRUE(l) << l.error().full();
    EXPECT_EQ(l->trailing_bytes, 0u);

    // Two bytes short: refused with both numbers.
    ByteBuilder shorter;
    shorter.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4));
    // The body has 36 bytes, so the file has 48 while the header claims 50. The last payload is
    // even, so no absent pad byte can explain the gap.
    const Bytes file = riff(static_cast<std::uint32_t>(4 + shorter.size() + 2), shorter.bytes);
    auto r = layout_of(dir, file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), fmt::format("the file is shorter than its RIFF header says ({} of {} bytes); "
                                            "refusing to rewrite",
                                            file.size(), file.size() + 2));
}

TEST(RiffLayout, RefusesDoubtfulLayouts) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::function<Bytes()> file;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a chunk header four bytes before the RIFF end",
         [] {
             // The body has 52 bytes, so the size is 44 and the RIFF ends at byte 52. The LIST
             // header starts at byte 48: its id lies inside, its size field outside, and the
             // message can still name the chunk.
             ByteBuilder b;
             b.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4)).chunk("LIST", Bytes(8));
             return riff(static_cast<std::uint32_t>(4 + b.size() - 12), b.bytes);
         },
         "chunk \"LIST\" runs past the RIFF end; refusing to rewrite"},
        {"an axml after the RIFF end",
         [] {
             ByteBuilder b;
             b.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4));
             // The size is taken before the next two chunks are added, which puts both behind the
             // RIFF end. The error names the axml and not the LIST in front of it, as an unrelated
             // trailing chunk is tolerated.
             const auto size = static_cast<std::uint32_t>(4 + b.size());
             b.chunk("LIST", Bytes(2)).chunk("axml", test::bytes_of("<a/>"));
             return riff(size, b.bytes);
         },
         "a \"axml\" chunk sits after the RIFF end; refusing to guess which one counts"},
        {"an RF64 file without ds64",
         [] {
             ByteBuilder b;
             b.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4));
             // In RF64 this 32-bit value only says that the real size is in ds64, so without that
             // chunk the end is unknown.
             return riff(0xFFFFFFFF, b.bytes, "RF64");
         },
         "RF64 without ds64"},
        {"an RF64 file whose only ds64 lies after its RIFF end",
         [] {
             ByteBuilder b;
             b.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4));
             ByteBuilder ds;
             // RIFF size, data size, sample count and an empty table. The stated size of 40 ends
             // the RIFF at byte 48, exactly where this ds64 begins.
             ds.u64(4 + b.size()).u64(4).u64(2).u32(0);
             b.chunk("ds64", ds.bytes);
             return riff(0xFFFFFFFF, b.bytes, "RF64");
         },
         "a \"ds64\" chunk sits after the RIFF end; refusing to guess which one counts"},
        {"a chunk id with a quote and a control byte",
         [] {
             ByteBuilder b;
             b.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4)).chunk("a\"\x01z", Bytes(8));
             // The size is 4 bytes short, so the chunk header fits but its payload crosses the
             // end. The id must appear escaped in the message.
             return riff(static_cast<std::uint32_t>(4 + b.size() - 4), b.bytes);
         },
         "chunk \"a\\\"\\u{1}z\" runs past the RIFF end; refusing to rewrite"},
    };
    for (const auto& c : cases) {
        auto l = layout_of(dir, c.file());
        ASSERT_FALSE(l) << c.what;
        EXPECT_EQ(l.error().full(), c.error) << c.what;
    }
}

TEST(RiffLayout, Rf64TakesItsSizeFromDs64) {
    test::TempDir dir;
    test::WavSpec spec{.channels = 2, .bits = 16, .rf64 = true};
    spec.after_data.push_back({"LIST", Bytes(6)});
    const auto path = dir / "rf.wav";
    // Eight samples in two channels of 2 bytes each give the 16 data bytes checked below.
    test::write_wav(path, spec, std::vector<float>(8, 0.25f));
    auto l = test::riff_layout_at(path);
    ASSERT_TRUE(l) << l.error().full();
    EXPECT_TRUE(l->info.is_rf64);
    EXPECT_EQ(ids_of(*l), (std::vector<std::string>{"ds64", "fmt ", "data", "LIST"}));
    EXPECT_EQ(l->trailing_bytes, 0u);
    EXPECT_EQ(l->info.data_size, 16u);
}

TEST(RiffLayout, TwoDataChunksInsideTheRiffPass) {
    test::TempDir dir;
    ByteBuilder b;
    b.chunk("fmt ", mono16_fmt()).chunk("data", Bytes(4)).chunk("data", Bytes(2));
    auto l = layout_of(dir, riff(static_cast<std::uint32_t>(4 + b.size()), b.bytes));
    ASSERT_TRUE(l) << l.error().full();
    EXPECT_EQ(ids_of(*l), (std::vector<std::string>{"fmt ", "data", "data"}));
}

TEST(ReadFileRange, ReadsExactlyOrFailsWithItsContext) {
    test::TempDir dir;
    const auto path = dir / "f.bin";
    test::write_file(path, test::bytes_of("0123456789"));
    // Offset 2 plus 8 bytes ends exactly at the end of the ten-byte file; the 9 bytes asked for
    // later pass it by one.
    auto whole = test::read_file_range(path, 2, 8);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 8u);
    EXPECT_EQ(static_cast<char>((*whole)[0]), '2');
    EXPECT_EQ(test::read_file_range(path, 7, 0).value().size(), 0u);

    auto past = test::read_file_range(path, 2, 9);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().full(), "read 9 bytes at 2: failed to fill whole buffer");
    // A lying size far beyond the file is refused before anything is allocated.
    auto huge = test::read_file_range(path, 0, std::uint64_t{1} << 62);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().full(), fmt::format("read {} bytes at 0: failed to fill whole buffer", std::uint64_t{1} << 62));

    // A file that cannot be opened reports the system error alone, without the byte range.
    auto missing = test::read_file_range(dir / "none.bin", 0, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavik::strip
