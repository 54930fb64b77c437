// What the master reader takes from a file's chunks: the first chna, axml and dbmd of the
// table wherever they lie (before or behind the audio, behind an odd data chunk's pad byte,
// in an RF64 file), where the data lies, what a file cut short holds of its last chunk, and
// nothing from inside a data chunk whose declared size swallows the rest of the file.
#include "readers/master.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/adm_builder.hpp"
#include "support/dbmd_builder.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::Bytes;
using test::ByteBuilder;
using test::bytes_of;

std::string text_of(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A WAVE file: the magic, its 32-bit size (the real one unless given) and the chunks.
Bytes wave(std::string_view magic, const ByteBuilder& chunks, std::optional<std::uint32_t> size = std::nullopt) {
    ByteBuilder b;
    b.raw(magic).u32(size.value_or(static_cast<std::uint32_t>(chunks.size() + 4))).raw("WAVE").raw(chunks.bytes);
    return b.bytes;
}

// A ds64 chunk giving the data chunk's 64-bit size.
ByteBuilder& ds64(ByteBuilder& b, std::uint64_t data_size) {
    return b.raw("ds64").u32(28).u64(0).u64(data_size).u64(0).u32(0);
}

// One byte a frame: 8-bit mono, so that a data chunk may be as short or odd as a case wants.
ByteBuilder& mono_fmt(ByteBuilder& b) { return b.chunk("fmt ", test::fmt_payload({.channels = 1, .bits = 8})); }

// What the reader holds of a metadata chunk: its payload as the file has it, and whether
// the file has all the header declares.
struct Held {
    std::string bytes;
    bool whole = true;
    bool operator==(const Held&) const = default;
};

std::optional<Held> held(const std::optional<HeldChunk>& c) {
    if (!c) return std::nullopt;
    return Held{text_of(c->bytes), c->whole()};
}

// The axml where the reader placed it, as far as the file holds it.
std::optional<Held> placed_axml(const Master& m) {
    if (!m.axml) return std::nullopt;
    std::vector<std::byte> bytes(static_cast<std::size_t>(held_bytes(*m.axml, m.file_length)));
    EXPECT_TRUE(m.file.pread_exact(m.axml->offset, bytes));
    return Held{text_of(bytes), m.holds_whole(*m.axml)};
}

TEST(MasterReader, TheFirstOfEachMetadataChunkWhereverItLies) {
    struct Case {
        std::string name;
        Bytes file;
        std::optional<Held> chna, axml, dbmd;
        std::uint64_t data_offset;
        std::uint64_t data_size;
    };
    const auto case_of = [](std::string name, Bytes file, std::optional<Held> chna, std::optional<Held> axml,
                            std::optional<Held> dbmd, std::uint64_t data_offset, std::uint64_t data_size) {
        return Case{std::move(name), std::move(file), std::move(chna), std::move(axml), std::move(dbmd), data_offset,
                    data_size};
    };
    std::vector<Case> cases;
    {
        // RF64 whose data size lives in ds64; the metadata behind 5 bytes of data (odd:
        // one pad byte), chna repeated, an odd chunk between.
        ByteBuilder b;
        ds64(b, 5);
        mono_fmt(b).raw("data").u32(0xFFFFFFFFu).raw("abcde").u8(0);
        b.chunk("chna", bytes_of("first")).chunk("chna", bytes_of("second")).chunk("odd ", bytes_of("xyz"));
        b.chunk("axml", bytes_of("<x/>"));
        cases.push_back(case_of("RF64 behind an odd data chunk", wave("RF64", b), Held{"first"}, Held{"<x/>"},
                                std::nullopt, 12 + 36 + 24 + 8, 5));
    }
    {
        // Every metadata chunk before the audio, dbmd twice; a lying size behind the audio
        // ends the table quietly.
        ByteBuilder b;
        mono_fmt(b).chunk("dbmd", bytes_of("D1")).chunk("chna", bytes_of("C")).chunk("axml", bytes_of("A"));
        b.chunk("dbmd", bytes_of("D2")).chunk("data", bytes_of("ab"));
        b.raw("JUNK").u32(1000000).raw("xx");
        cases.push_back(case_of("before the audio, dbmd twice", wave("RIFF", b), Held{"C"}, Held{"A"}, Held{"D1"},
                                12 + 24 + 10 + 10 + 10 + 10 + 8, 2));
    }
    for (const bool with_ds64 : {false, true}) {
        // In a plain RIFF file a data size of 0xFFFFFFFF is the size, with or without a
        // ds64: what follows the data header lies inside the data chunk.
        ByteBuilder b;
        if (with_ds64) ds64(b, 0);
        mono_fmt(b).raw("data").u32(0xFFFFFFFFu);
        b.chunk("chna", bytes_of("c")).chunk("axml", bytes_of("a"));
        cases.push_back(case_of(with_ds64 ? "RIFF data size 0xFFFFFFFF, ds64" : "RIFF data size 0xFFFFFFFF",
                                wave("RIFF", b, 0xFFFFFFFFu), std::nullopt, std::nullopt, std::nullopt,
                                12 + (with_ds64 ? 36 : 0) + 24 + 8, 0xFFFFFFFFu));
    }
    {
        // An RF64 ds64 data size near 2^64 saturates and ends the table at the data.
        ByteBuilder b;
        ds64(b, ~std::uint64_t{0} - 3);
        mono_fmt(b).raw("data").u32(0xFFFFFFFFu).chunk("axml", bytes_of("A"));
        cases.push_back(case_of("RF64 data size near 2^64", wave("RF64", b), std::nullopt, std::nullopt, std::nullopt,
                                12 + 36 + 24 + 8, ~std::uint64_t{0} - 3));
    }
    {
        // An axml claiming 4 GB is placed, never held: the file holds 4 bytes of it.
        ByteBuilder b;
        mono_fmt(b).chunk("data", bytes_of("ab")).chunk("chna", bytes_of("C"));
        b.raw("axml").u32(0xFFFFFFF0u).raw("<a/>");
        cases.push_back(case_of("axml running past the end", wave("RIFF", b), Held{"C"}, Held{"<a/>", false},
                                std::nullopt, 12 + 24 + 8, 2));
    }
    {
        // A file cut inside its last chunk, the chna: what it holds of it, and not whole.
        ByteBuilder b;
        mono_fmt(b).chunk("data", bytes_of("ab")).chunk("axml", bytes_of("<a/>")).raw("chna").u32(40).raw("0123");
        cases.push_back(case_of("cut inside the chna", wave("RIFF", b), Held{"0123", false}, Held{"<a/>"},
                                std::nullopt, 12 + 24 + 8, 2));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_file(dir / "m.wav", c.file);
        const auto m = open_master(dir / "m.wav");
        ASSERT_TRUE(m) << m.error().full();
        EXPECT_EQ(held(m->chna), c.chna);
        EXPECT_EQ(placed_axml(*m), c.axml);
        EXPECT_EQ(held(m->dbmd), c.dbmd);
        EXPECT_EQ(m->info.data_offset, c.data_offset);
        EXPECT_EQ(m->info.data_size, c.data_size);
        EXPECT_EQ(m->file_length, c.file.size());
        EXPECT_EQ(text_of(std::vector<std::byte>(m->riff_head.begin(), m->riff_head.begin() + 4)),
                  text_of(std::vector<std::byte>(c.file.begin(), c.file.begin() + 4)));
        EXPECT_EQ(m->ds64_head.has_value(), c.name.find("RF64") != std::string::npos || c.name.ends_with("ds64"));
        // Without both ADM chunks nothing is read for a plan; a chunk the file cuts short
        // fails the plan as a short read does.
        if (!m->chna || !m->axml) {
            EXPECT_TRUE(m->plan && !*m->plan);
        }
        if (m->chna && m->axml && (!m->chna->whole() || !m->holds_whole(*m->axml))) {
            ASSERT_FALSE(m->plan);
            EXPECT_EQ(m->plan.error().full(), "failed to fill whole buffer");
        }
    }
}

// An ADM master of three object tracks, noise on the first.
test::StripMaster three_objects() {
    test::StripMaster m;
    m.objects = {test::strip_object("Lead", {1}), test::strip_object("Spare A", {2}), test::strip_object("Spare B", {3})};
    return m;
}

test::WavSpec three_tracks() { return {.channels = 3, .bits = 24}; }

Bytes dbmd_with_frame_rate(std::uint8_t code) {
    return test::as_chunk_bytes(test::build_dbmd({.segments = {{9, test::dbmd_seg9_payload({.frame_rate_code = code})}}}));
}

std::vector<std::uint32_t> object_tracks(const Master& m) {
    std::vector<std::uint32_t> out;
    for (const auto& o : m.probe.objects) out.push_back(o.track_index);
    return out;
}

std::vector<std::uint32_t> object_tracks(const Result<std::optional<RenderPlan>>& plan) {
    std::vector<std::uint32_t> out;
    if (plan && *plan)
        for (const auto& o : (*plan)->objects) out.push_back(o.track_index);
    return out;
}

// The probe, the render plans and the timecode read the chunks the reader holds: the first
// chna (every object track) and the first dbmd (25 fps) of a table that repeats them, and
// nothing of chunks that lie inside a data chunk declared 0xFFFFFFFF bytes long.
TEST(MasterReader, TheProbePlansAndTimecodeReadTheHeldChunks) {
    const auto adm = three_objects();
    const Bytes silent_only[] = {test::chna_entry(2, "ATU_00000002", "AT_00031002_01", "AP_00031002")};
    const Bytes samples(3 * 3 * 4800);
    test::TempDir dir;

    test::WavSpec repeated = three_tracks();
    repeated.after_data = {{"dbmd", dbmd_with_frame_rate(3)},
                           {"dbmd", dbmd_with_frame_rate(2)},
                           {"chna", test::strip_chna(adm)},
                           {"chna", test::chna_payload(silent_only)},
                           {"axml", bytes_of(test::strip_axml(adm))}};
    test::write_wav_bytes(dir / "repeated.wav", repeated, samples);

    ByteBuilder b;
    b.raw("RIFF").u32(0xFFFFFFFFu).raw("WAVE").chunk("fmt ", test::fmt_payload(three_tracks()));
    b.raw("data").u32(0xFFFFFFFFu);
    b.chunk("chna", test::strip_chna(adm)).chunk("axml", bytes_of(test::strip_axml(adm)));
    b.raw(samples);
    test::write_file(dir / "swallowed.wav", b.bytes);

    struct Case {
        const char* file;
        std::vector<std::uint32_t> objects;
        ProgrammeTimecode timecode;
    };
    const Case cases[] = {
        {"repeated.wav", {1, 2, 3}, FrameRateKnown{25.0, FrameRateSource::Dbmd}},
        {"swallowed.wav", {}, NotAdm{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto m = open_master(dir / c.file);
        ASSERT_TRUE(m) << m.error().full();
        EXPECT_EQ(object_tracks(*m), c.objects);
        EXPECT_EQ(object_tracks(m->plan), c.objects);
        EXPECT_EQ(object_tracks(master_render_plan(*m, true)), c.objects);
        EXPECT_EQ(object_tracks(master_render_plan(*m, false)), c.objects);
        EXPECT_EQ(m->timecode, c.timecode);
        EXPECT_EQ(m->probe.has_chna, !c.objects.empty());
        EXPECT_EQ(m->probe.has_dbmd, m->dbmd.has_value());
    }
}

// A master cut inside one of its ADM chunks behind the audio: the probe lists the chunk as
// cut and reads nothing of it as if it were whole, and the plans fail as a short read does.
TEST(MasterReader, AChunkCutShortIsNeverReadAsWhole) {
    const auto adm = three_objects();
    test::WavSpec spec = three_tracks();
    spec.after_data = {{"chna", test::strip_chna(adm)},
                       {"axml", bytes_of(test::strip_axml(adm))},
                       {"dbmd", dbmd_with_frame_rate(3)}};
    const Bytes whole = test::build_wav(spec, Bytes(3 * 3 * 4800));
    test::TempDir dir;
    const auto whole_master = [&] {
        test::write_file(dir / "whole.wav", whole);
        return open_master(dir / "whole.wav");
    }();
    ASSERT_TRUE(whole_master) << whole_master.error().full();
    ASSERT_TRUE(whole_master->chna && whole_master->axml && whole_master->dbmd);
    ASSERT_TRUE(whole_master->probe.dbmd);
    for (const char* cut_in : {"chna", "axml", "dbmd"}) {
        SCOPED_TRACE(cut_in);
        // The file ends 3 bytes into the payload; what follows is not there.
        const WavChunk& chunk = std::string_view(cut_in) == "chna"   ? whole_master->chna->chunk
                                : std::string_view(cut_in) == "axml" ? *whole_master->axml
                                                                     : whole_master->dbmd->chunk;
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(chunk.offset + 3));
        test::write_file(dir / "cut.wav", cut);
        const auto m = open_master(dir / "cut.wav");
        ASSERT_TRUE(m) << m.error().full();
        const auto kinds = cut_chunks(m->probe);
        ASSERT_EQ(kinds.size(), 1u);
        EXPECT_EQ(kinds[0]->kind, AnomalyKind::ChunkCutShort);
        EXPECT_EQ(anomaly_kind_text(*kinds[0]), fmt::format("{} chunk cut short", cut_in));
        // The timecode wants every ADM chunk whole.
        EXPECT_EQ(m->timecode, ProgrammeTimecode(NotAdm{}));
        if (std::string_view(cut_in) == "dbmd") {
            ASSERT_TRUE(m->dbmd);
            EXPECT_EQ(m->dbmd->bytes.size(), 3u);
            EXPECT_FALSE(m->dbmd->whole());
            EXPECT_FALSE(m->probe.dbmd);
            // The ADM chunks before it are whole: the plan and the probe read them.
            EXPECT_EQ(object_tracks(m->plan), (std::vector<std::uint32_t>{1, 2, 3}));
            EXPECT_EQ(object_tracks(*m), (std::vector<std::uint32_t>{1, 2, 3}));
        } else {
            EXPECT_FALSE(m->dbmd);
            EXPECT_TRUE(m->probe.objects.empty());
            ASSERT_FALSE(m->plan);
            EXPECT_EQ(m->plan.error().full(), "failed to fill whole buffer");
            EXPECT_EQ(master_render_plan(*m, true).error().full(), "failed to fill whole buffer");
        }
    }
}

}  // namespace
}  // namespace tavik
