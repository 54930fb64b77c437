// One master, one reading of its chunks: the master reader (the probe, the check's plans and
// timecode, the strip planner) and the path-based ADM readers (the render plans and the
// timecode of a path, the measurements built on them) must find the same chunks, even in
// a file whose table repeats a metadata chunk or whose plain RIFF data size reads
// 0xFFFFFFFF.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure/loudness.hpp"
#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "readers/adm.hpp"
#include "readers/master.hpp"
#include "readers/timecode.hpp"
#include "readers/wav.hpp"
#include "strip/planner.hpp"
#include "support/dbmd_builder.hpp"
#include "support/signals.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using test::Bytes;

constexpr std::size_t kFrames = 48000;

// Three object tracks: noise on the first, silence on the other two.
test::StripMaster three_objects() {
    test::StripMaster m;
    m.objects = {test::strip_object("Lead", {1}), test::strip_object("Spare A", {2}), test::strip_object("Spare B", {3})};
    return m;
}

test::WavSpec three_tracks() { return {.channels = 3, .bits = 24}; }

Bytes three_track_samples() {
    std::vector<std::vector<float>> ch(3, test::silence(kFrames));
    ch[0] = test::white_noise(kFrames, -20, 11);
    return test::encode_samples(three_tracks(), test::interleave(ch));
}

Bytes dbmd_with_frame_rate(std::uint8_t code) {
    return test::as_chunk_bytes(test::build_dbmd({.segments = {{9, test::dbmd_seg9_payload({.frame_rate_code = code})}}}));
}

// Two dbmd chunks (25 fps, then 24 fps) and two chna chunks (every object track, then one
// entry for a silent track only) before the axml.
void write_repeated_chunks(const std::filesystem::path& path) {
    const auto adm = three_objects();
    const Bytes silent_only[] = {test::chna_entry(2, "ATU_00000002", "AT_00031002_01", "AP_00031002")};
    test::WavSpec spec = three_tracks();
    spec.after_data = {{"dbmd", dbmd_with_frame_rate(3)},
                       {"dbmd", dbmd_with_frame_rate(2)},
                       {"chna", test::strip_chna(adm)},
                       {"chna", test::chna_payload(silent_only)},
                       {"axml", test::bytes_of(test::strip_axml(adm))}};
    test::write_wav_bytes(path, spec, three_track_samples());
}

// A plain RIFF file whose RIFF and data sizes read 0xFFFFFFFF (as a writer that never
// learnt its length leaves them), with chna and axml chunk headers right behind the data
// header: they lie inside the data chunk the header declares.
void write_riff_size_unknown(const std::filesystem::path& path) {
    const auto adm = three_objects();
    test::ByteBuilder b;
    b.raw("RIFF").u32(0xFFFFFFFFu).raw("WAVE").chunk("fmt ", test::fmt_payload(three_tracks()));
    b.raw("data").u32(0xFFFFFFFFu);
    b.chunk("chna", test::strip_chna(adm)).chunk("axml", test::bytes_of(test::strip_axml(adm)));
    b.raw(three_track_samples());
    test::write_file(path, b.bytes);
}

std::vector<std::uint32_t> object_tracks(const Result<std::optional<RenderPlan>>& plan) {
    std::vector<std::uint32_t> out;
    if (plan && *plan)
        for (const auto& o : (*plan)->objects) out.push_back(o.track_index);
    return out;
}

TEST(MasterChunks, EveryReaderFindsTheSameChunks) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> write;
        std::vector<std::uint32_t> objects;  // the object tracks every reader sees
        ProgrammeTimecode timecode;
        std::optional<std::vector<std::uint32_t>> removable;  // none: the strip plans nothing
    };
    const Case cases[] = {
        // The first of each id: every object track, and the 25 fps of the first dbmd.
        {"repeated chna and dbmd", write_repeated_chunks, {1, 2, 3}, FrameRateKnown{25.0, FrameRateSource::Dbmd},
         std::vector<std::uint32_t>{2, 3}},
        // 0xFFFFFFFF is the plain RIFF data chunk's size: nothing follows it in the file.
        {"RIFF data size 0xFFFFFFFF", write_riff_size_unknown, {}, NotAdm{}, std::nullopt},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const auto path = dir / "m.wav";
        c.write(path);

        auto master = open_master(path);
        ASSERT_TRUE(master) << c.name << ": " << master.error().full();
        std::vector<std::uint32_t> probed;
        for (const auto& o : master->probe.objects) probed.push_back(o.track_index);
        EXPECT_EQ(probed, c.objects) << c.name;
        EXPECT_EQ(object_tracks(master_render_plan(*master, true)), c.objects) << c.name;
        EXPECT_EQ(master->timecode, c.timecode) << c.name;

        // The path-based readers.
        EXPECT_EQ(object_tracks(parse_render_plan(path, master->info.channels)), c.objects) << c.name;
        EXPECT_EQ(object_tracks(parse_render_plan_with_blocks(path, master->info.channels)), c.objects) << c.name;
        EXPECT_EQ(programme_start_timecode(path), c.timecode) << c.name;
        auto chunks = read_adm_chunks(path, true);
        ASSERT_TRUE(chunks) << c.name;
        EXPECT_EQ(chunks->chna.has_value(), master->chna.has_value()) << c.name;
        if (chunks->chna && master->chna) {
            EXPECT_EQ(*chunks->chna, master->chna->bytes) << c.name;
        }
        EXPECT_EQ(chunks->dbmd.has_value(), master->dbmd.has_value()) << c.name;
        if (chunks->dbmd && master->dbmd) {
            EXPECT_EQ(*chunks->dbmd, master->dbmd->bytes) << c.name;
        }

        // The check: its probe, its timecode row and its loudness, which the path-based
        // measurement must give alike.
        auto a = analyze_file(path, &test::spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No,
                              [](std::string_view) {});
        ASSERT_TRUE(a) << c.name << ": " << a.error().full();
        EXPECT_EQ(a->probe.objects.size(), c.objects.size()) << c.name;
        auto loudness = measure_loudness(path, master->info);
        ASSERT_TRUE(a->loudness) << c.name;
        if (loudness) {
            EXPECT_EQ(a->loudness->integrated_lufs, loudness->integrated_lufs) << c.name;
            EXPECT_EQ(a->loudness->basis, loudness->basis) << c.name;
        } else {
            EXPECT_EQ(a->loudness->basis, LoudnessBasis::Unavailable) << c.name;
        }

        // The strip planner.
        auto plan = strip::plan_strip(path);
        if (c.removable) {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().full();
            EXPECT_EQ(plan->removable, *c.removable) << c.name;
        } else {
            EXPECT_FALSE(plan) << c.name;
        }
    }
}

}  // namespace
}  // namespace tavik
