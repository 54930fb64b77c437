#include "measure/master_pass.hpp"

#include <cmath>
#include <cerrno>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "readers/master.hpp"
#include "support/adm_builder.hpp"
#include "support/dbmd_builder.hpp"
#include "support/master_reader.hpp"
#include "support/open_counter.hpp"
#include "support/read_faults.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// The threads' schedule follows the budget, not the machine the test runs on: eight cores
// split the decoding into parts, whatever the test machine has.
constexpr WorkBudget kEightCores{8};

using test::AdmObjectSpec;
using test::BedChannel;

// A 7.1.2 bed named as production tools name it, and two objects, one of them moving.
std::vector<BedChannel> bed_712() {
    const std::pair<const char*, std::array<float, 3>> rows[] = {
        {"RoomCentricLeft", {-1, 1, 0}},           {"RoomCentricRight", {1, 1, 0}},
        {"RoomCentricCenter", {0, 1, 0}},          {"RoomCentricLFE", {-1, 1, -1}},
        {"RoomCentricLeftSideSurround", {-1, 0, 0}}, {"RoomCentricRightSideSurround", {1, 0, 0}},
        {"RoomCentricLeftRearSurround", {-1, -1, 0}}, {"RoomCentricRightRearSurround", {1, -1, 0}},
        {"RoomCentricLeftTopSurround", {-1, 0, 1}}, {"RoomCentricRightTopSurround", {1, 0, 1}}};
    std::vector<BedChannel> out;
    for (const auto& [name, pos] : rows) out.push_back(BedChannel{"", name, pos});
    return out;
}

// The master a case writes.
struct TestMaster {
    std::uint32_t rate = 48000;
    double seconds = 1.6;  // more than one block of 65,536 frames
    bool adm = true;
    bool objects = true;        // one static and one moving object, off the 5.1 plan's grid
    bool front_object = false;  // instead one static object at the front, which a 5.1 plan maps
    bool low_moving = false;    // instead one object moving across the floor, which a 5.1 plan follows
    bool dbmd = false;
    bool broken_axml = false;
    std::vector<std::size_t> active = {0, 1, 2, 3, 8, 9, 10, 11};
    std::size_t late_from = 0;  // channels listed in `late` sound only from this frame on
    std::vector<std::size_t> late = {};
    std::size_t extra_objects = 0;  // more static objects, so that per-channel meters are split
};

std::filesystem::path write_master(const test::TempDir& dir, const TestMaster& m, const std::string& name) {
    test::AdmSpec spec;
    spec.bed = bed_712();
    spec.sample_rate = m.rate;
    if (m.front_object) {
        spec.objects.push_back({"Front", {test::cartesian_block(0.0, m.seconds, {0.0f, 1.0f, 0.0f})}});
    } else if (m.low_moving) {
        auto a = test::cartesian_block(0.0, m.seconds / 2, {-1, 1, 0});
        a.jump_position = true;
        a.interpolation_length = 0.0;
        auto b = test::cartesian_block(m.seconds / 2, m.seconds / 2, {1, -1, 0});
        b.jump_position = true;
        b.interpolation_length = 0.00521;
        spec.objects.push_back({"Moving low", {a, b}});
    } else if (m.objects) {
        spec.objects.push_back({"Static", {test::cartesian_block(0.0, m.seconds, {0.5f, 0.5f, 0.5f})}});
        auto a = test::cartesian_block(0.0, m.seconds / 2, {-1, 1, 0});
        auto b = test::cartesian_block(m.seconds / 2, m.seconds / 2, {1, -1, 1});
        spec.objects.push_back({"Moving", {a, b}});
    }
    for (std::size_t i = 0; i < m.extra_objects; ++i) {
        const float x = -1.0f + 2.0f * float(i % 5) / 4.0f;
        spec.objects.push_back({"Extra " + std::to_string(i), {test::cartesian_block(0.0, m.seconds, {x, 0.3f, 0.5f})}});
    }
    const std::uint16_t channels = test::adm_channel_count(spec);
    const auto frames = static_cast<std::size_t>(m.seconds * m.rate);
    std::vector<float> x(frames * channels, 0.0f);
    for (std::size_t c = 0; c < channels; ++c) {
        const bool on = std::find(m.active.begin(), m.active.end(), c) != m.active.end();
        const bool late = std::find(m.late.begin(), m.late.end(), c) != m.late.end();
        if (!on && !late) continue;
        const auto noise = test::pink_noise(frames, -18.0 - double(c), 40 + c);
        for (std::size_t f = late ? m.late_from : 0; f < frames; ++f) x[f * channels + c] = noise[f];
    }
    const auto path = dir / name;
    test::WavSpec base;
    base.sample_rate = m.rate;
    if (m.dbmd) {
        test::Seg10Spec s10;
        s10.trims[1].mode = 0;
        s10.trim_bypass.assign(channels, 0);
        s10.binaural.assign(channels, 0);
        test::Seg9Spec s9;
        s9.downmix_byte = 0x80;  // Direct render
        const auto bytes = test::build_dbmd(test::typical_dbmd({}, s9, s10));
        test::ExtraChunk chunk{"dbmd", {}};
        for (auto v : bytes) chunk.payload.push_back(static_cast<std::byte>(v));
        base.before_data.push_back(chunk);
    }
    if (!m.adm) {
        base.channels = channels;
        base.bits = 24;
        test::write_wav(path, base, x);
    } else if (m.broken_axml) {
        base.channels = channels;
        base.after_data = {{"chna", test::adm_chna(spec)}, {"axml", test::bytes_of("<ebuCoreMain><broken")}};
        test::write_wav(path, base, x);
    } else {
        test::write_adm_wav(path, spec, x, base);
    }
    return path;
}

template <typename T>
void expect_same(const std::optional<Result<T>>& together, const std::optional<Result<T>>& alone, const char* what) {
    ASSERT_TRUE(together.has_value() && alone.has_value()) << what;
    ASSERT_EQ(together->has_value(), alone->has_value())
            << what << ": " << (*alone ? together->error().full() : alone->error().full());
    if (*alone) EXPECT_EQ(**together, **alone) << what;
    else EXPECT_EQ(together->error().full(), alone->error().full()) << what;
}

// Every measurement of `all` asked for on its own, each in a pass of its own on the
// caller's thread over the master as open_master reads it (`adjust` changes what was
// read): what the pass must give of it whatever else it measures beside it.
MasterPassResult each_alone(const std::filesystem::path& path, const MasterPassRequest& all,
                            const std::function<void(Master&)>& adjust = {}) {
    const auto alone = [&](MasterPassRequest one) {
        one.one_thread_up_to = ~std::uint64_t{0};
        auto r = test::measure_master_at(path, one, adjust);
        EXPECT_TRUE(r) << r.error().full();
        return r ? std::move(*r) : MasterPassResult{};
    };
    MasterPassResult out;
    if (all.channel_levels) out.channel_levels = alone({.channel_levels = true}).channel_levels;
    if (all.lfe_channel) out.lfe = alone({.lfe_channel = all.lfe_channel}).lfe;
    if (all.loudness) out.loudness = alone({.loudness = true}).loudness;
    if (all.authenticity)
        out.authenticity = alone({.authenticity = true, .object_static_ratio = all.object_static_ratio}).authenticity;
    if (all.stereo_reference) out.sync = alone({.stereo_reference = all.stereo_reference}).sync;
    return out;
}

void expect_same_figures(const MasterPassResult& together, const MasterPassResult& alone) {
    expect_same(together.channel_levels, alone.channel_levels, "levels");
    expect_same(together.lfe, alone.lfe, "lfe");
    expect_same(together.loudness, alone.loudness, "loudness");
    EXPECT_EQ(together.authenticity, alone.authenticity);
    EXPECT_EQ(together.sync, alone.sync);
}

MasterPassRequest every_measurement(const std::filesystem::path& ref, std::uint64_t one_thread_up_to) {
    return {.channel_levels = true,
            .lfe_channel = 3,
            .loudness = true,
            .authenticity = true,
            .object_static_ratio = 0.5f,
            .stereo_reference = ref,
            .one_thread_up_to = one_thread_up_to};
}

// Every measurement of the one pass, with all the others beside it, equals what the pass
// gives of it asked for alone, the pass running on one thread when the data has at most
// `one_thread_up_to` bytes, else sharing its work out over the cores of `budget`.
void expect_pass_as_alone(const std::filesystem::path& path, const std::filesystem::path& ref,
                          const MasterPassResult& alone, LoudnessBasis basis, unsigned reads,
                          std::uint64_t one_thread_up_to, WorkBudget budget) {
    // The pass over the opened master as the check runs it (which reads the plan without
    // the objects' blocks where no 5.1 attempt can use them).
    auto master = open_master(path, {.budget = budget});
    ASSERT_TRUE(master) << master.error().full();
    // The plan the master was opened with serves the pass, which lets go of the objects'
    // blocks a 5.1 attempt read.
    const bool blocks = reads_object_blocks(master->info, master->probe.dbmd);
    if (!master->probe.has_chna || !master->probe.has_axml) {
        EXPECT_TRUE(master->plan && !*master->plan);
    }
    const auto held_blocks = [&] {
        std::size_t n = 0;
        if (master->plan && *master->plan)
            for (const PlanObject& o : (*master->plan)->objects) n += o.blocks.size();
        return n;
    };
    if (master->plan && *master->plan && !(*master->plan)->objects.empty()) {
        EXPECT_EQ(held_blocks() > 0, blocks);
    }
    const MasterPassResult r = measure_master(*master, every_measurement(ref, one_thread_up_to));
    EXPECT_EQ(held_blocks(), 0u);
    expect_same_figures(r, alone);
    EXPECT_EQ(r.data_reads, reads);
    ASSERT_TRUE(r.loudness && *r.loudness);
    EXPECT_EQ(loudness_basis_name((*r.loudness)->basis), loudness_basis_name(basis));
}

// The same on the caller's thread alone, as a small master is measured, and on threads.
void expect_as_alone(const std::filesystem::path& path, const std::filesystem::path& ref, LoudnessBasis basis,
                     unsigned reads) {
    const MasterPassResult alone = each_alone(path, every_measurement(ref, 0));
    // The levels, which need no plan, are those of the one reading that measures nothing else.
    const auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    expect_same(alone.channel_levels, std::optional(test::channel_levels_alone(path, *info)), "levels read alone");
    {
        SCOPED_TRACE("on one thread");
        expect_pass_as_alone(path, ref, alone, basis, reads, kSmallPassBytes, kEightCores);
    }
    {
        SCOPED_TRACE("on threads, eight cores");
        expect_pass_as_alone(path, ref, alone, basis, reads, 0, kEightCores);
    }
    // Two cores share the work out differently (the decoding stage feeds the source
    // meters itself, and two threads take the stages in turn).
    SCOPED_TRACE("on threads, two cores");
    expect_pass_as_alone(path, ref, alone, basis, reads, 0, WorkBudget{2});
}

struct Row {
    const char* name;
    std::function<void(TestMaster&)> change;
    LoudnessBasis basis;
    unsigned reads = 1;
};

TEST(MasterPass, EveryMeasurementAsItIsMeasuredAlone) {
    test::TempDir dir;
    // A stereo reference a little late against the master.
    std::vector<float> ref = test::pink_noise(48000 * 2, -20, 9);
    test::write_pcm_wav(dir / "ref.wav", 48000, 1, ref);
    const Row rows[] = {
        {"7.1.4 render of bed and objects", [](TestMaster&) {}, LoudnessBasis::Render714},
        {"5.1 bed basis", [](TestMaster& m) { m.dbmd = true; m.objects = false; m.active = {0, 1, 2}; },
         LoudnessBasis::Render51Bed},
        {"5.1 with an active object", [](TestMaster& m) { m.dbmd = true; m.front_object = true; m.active = {0, 1, 10}; },
         LoudnessBasis::Render51Static},
        {"5.1 attempt failing at once on objects it cannot place",
         [](TestMaster& m) { m.dbmd = true; m.active = {0, 1, 10, 11}; }, LoudnessBasis::Render714},
        {"5.1 attempt failing in its last block",
         [](TestMaster& m) {
             m.dbmd = true;
             m.active = {0, 1};
             m.late = {11};
             m.late_from = 70000;
         },
         LoudnessBasis::Render714},
        {"96 kHz 5.1 attempt failing: a second read",
         [](TestMaster& m) {
             m.rate = 96000;
             m.seconds = 0.8;
             m.dbmd = true;
             m.objects = false;
             m.active = {0, 4};
         },
         LoudnessBasis::Render714, 2},
        {"plain 12-channel WAV", [](TestMaster& m) { m.adm = false; }, LoudnessBasis::SourceBed},
        {"unreadable ADM metadata", [](TestMaster& m) { m.broken_axml = true; }, LoudnessBasis::Unavailable},
        {"silence", [](TestMaster& m) { m.active = {}; }, LoudnessBasis::Render714},
        // Its block is cut to its length, a whole number of the render's sub-blocks.
        {"shorter than one block: 5.1 with an object moving",
         [](TestMaster& m) {
             m.seconds = 0.3;
             m.dbmd = true;
             m.low_moving = true;
             m.active = {0, 1, 2, 10};
         },
         LoudnessBasis::Render51Motion},
        // Beyond 16 channels the pass reads smaller blocks than the functions do.
        {"31 channels: 5.1 with an object moving across blocks",
         [](TestMaster& m) {
             m.dbmd = true;
             m.low_moving = true;
             m.extra_objects = 20;
             m.active = {0, 1, 2, 10};
         },
         LoudnessBasis::Render51Motion},
        {"32 channels: 5.1 attempt failing in a later block",
         [](TestMaster& m) {
             m.dbmd = true;
             m.extra_objects = 20;
             m.active = {0, 1, 20};
             m.late = {11};
             m.late_from = 70000;
         },
         LoudnessBasis::Render714},
        {"32 channels: levels, peaks and decoding shared out",
         [](TestMaster& m) {
             m.extra_objects = 20;
             m.active = {0, 1, 2, 3, 5, 8, 12, 15, 16, 17, 23, 24, 30, 31};
         },
         LoudnessBasis::Render714},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestMaster m;
        row.change(m);
        expect_as_alone(write_master(dir, m, "m" + std::to_string(n++) + ".wav"), dir / "ref.wav", row.basis, row.reads);
    }
}

// The pass, its 96 kHz second read and the stereo reference included, reads each file
// through the handle it was opened with: one open of each, and a file put in the master's
// place once it was opened is not what is measured.
TEST(MasterPass, ReadsTheOpenedMasterThroughOneOpen) {
    test::TempDir dir;
    test::write_pcm_wav(dir / "ref.wav", 48000, 1, test::pink_noise(48000, -20, 9));
    TestMaster m;
    m.rate = 96000;
    m.seconds = 0.8;
    m.dbmd = true;
    m.objects = false;
    m.active = {0, 4};
    const auto path = write_master(dir, m, "m.wav");
    const MasterPassRequest all = every_measurement(dir / "ref.wav", 0);
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another master in its place" : "the master");
        auto expected = test::measure_master_at(path, all);
        ASSERT_TRUE(expected) << expected.error().full();
        ASSERT_EQ(expected->data_reads, 2u);
        test::OpenCounter master_opens(path), ref_opens(dir / "ref.wav");
        ASSERT_TRUE(master_opens.watching() && ref_opens.watching());
        auto master = open_master(path, {.budget = kEightCores});
        ASSERT_TRUE(master) << master.error().full();
        if (replaced) {
            TestMaster other = m;
            other.active = {1, 2};
            write_master(dir, other, "other.wav");
            std::filesystem::rename(dir / "other.wav", path);
        }
        const MasterPassResult r = measure_master(*master, all);
        EXPECT_EQ(r.data_reads, 2u);
        expect_same_figures(r, *expected);
        EXPECT_EQ(master_opens.opens(), 1);
        EXPECT_EQ(ref_opens.opens(), 1);
    }
}

TEST(MasterPass, ErrorsAsEachMeasurementMeetsThemAlone) {
    test::TempDir dir;
    TestMaster m;
    const auto path = write_master(dir, m, "m.wav");
    // A data chunk that claims more than the file holds fails every reading alike.
    const auto claim_more = [](Master& master) { master.info.data_size += 1000 * 12 * 3; };
    const std::string short_read = "failed to fill whole buffer";
    const auto missing = dir / "missing.wav";
    MasterPassRequest all{.channel_levels = true, .lfe_channel = 12, .loudness = true, .authenticity = true,
                          .stereo_reference = missing};
    const MasterPassResult alone = each_alone(path, all, claim_more);
    // What each meets: the stream's short read, a channel the master does not have, and a
    // reference that is not there, which is looked at before the master is read.
    ASSERT_TRUE(alone.channel_levels && alone.lfe && alone.loudness);
    EXPECT_EQ(alone.channel_levels->error().full(), short_read);
    EXPECT_EQ(alone.lfe->error().full(), "LFE channel index 12 out of range (file has 12 channels)");
    EXPECT_EQ(alone.loudness->error().full(), short_read);
    EXPECT_EQ(alone.authenticity, AuthenticityOutcome(AuthenticityFailed{short_read}));
    EXPECT_EQ(alone.sync, SyncOutcome(SyncFailed{
                                  "the stereo reference cannot be read: " + open_wav(missing).error().full(), true}));
    for (const std::uint64_t one_thread_up_to : {kSmallPassBytes, std::uint64_t{0}}) {
        SCOPED_TRACE(one_thread_up_to ? "on one thread" : "on threads");
        all.one_thread_up_to = one_thread_up_to;
        const auto together = test::measure_master_at(path, all, [&](Master& master) {
            claim_more(master);
            master.budget = kEightCores;
        });
        ASSERT_TRUE(together) << together.error().full();
        expect_same_figures(*together, alone);
    }
}

// A read of the samples that fails (a failing medium, a file cut while it is read) is kept
// with the first byte that could not be read, on one thread or on several: the check fails
// on it, where a measurement that could not be made is a warning.
TEST(MasterPass, AReadThatFailsIsKeptWithItsByte) {
    test::TempDir dir;
    TestMaster m;
    m.extra_objects = 6;  // more channels than one decoding part takes
    const auto path = write_master(dir, m, "m.wav");
    const auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    const std::uint64_t data = info->data_offset;
    struct Case {
        const char* name;
        std::uint64_t at;
        bool truncate;  // cut the file once it is opened, else a medium failing from `at` on
        std::string error;
    };
    const Case cases[] = {
            {"the first byte of the samples fails", data, false, "Input/output error (os error 5)"},
            {"a byte in the second block fails", data + 3 * 1000 * 1000 + 7, false, "Input/output error (os error 5)"},
            {"the file is cut once opened", data + 1000 * 1000 + 1, true, "failed to fill whole buffer"},
            {"the file is cut before its first block", data + 5, true, "failed to fill whole buffer"},
    };
    for (const Case& c : cases)
        for (const std::uint64_t one_thread_up_to : {kSmallPassBytes, std::uint64_t{0}}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, one_thread_up_to ? "on one thread" : "on threads"));
            const auto fresh = write_master(dir, m, "m.wav");
            std::optional<InjectedReadFault> fault;
            if (!c.truncate) fault.emplace(fresh, c.at, EIO);
            MasterPassRequest all = every_measurement(dir / "none.wav", one_thread_up_to);
            all.stereo_reference.reset();
            const auto r = test::measure_master_at(fresh, all, [&](Master& master) {
                master.budget = kEightCores;
                if (c.truncate) std::filesystem::resize_file(fresh, c.at);
            });
            ASSERT_TRUE(r) << r.error().full();
            ASSERT_TRUE(r->read_failure);
            EXPECT_EQ(r->read_failure->byte, c.at);
            EXPECT_EQ(r->read_failure->error.full(), c.error);
            ASSERT_TRUE(r->loudness && r->channel_levels);
            EXPECT_FALSE(*r->loudness);
            EXPECT_FALSE(*r->channel_levels);
        }
}

// The schedule a pass chooses, from the master's size and channels, the meters chosen and
// the cores of its budget: every choice in one record, so that what runs where can be read
// off a table. (Whatever the schedule, the figures are the same: see the tests above.)
TEST(PassSchedule, ChosenFromTheMasterTheMetersAndTheBudget) {
    const auto header = [](std::uint16_t channels, std::uint64_t frames) {
        WavInfo info;
        info.format_tag = 1;
        info.channels = channels;
        info.sample_rate = 48000;
        info.bits_per_sample = 24;
        info.data_size = frames * channels * 3;
        return info;
    };
    const std::uint64_t five_minutes = 300 * 48000;
    const PassNeeds check{.levels = true, .first_peak_parts = 4};  // a wide master's check
    const PassNeeds narrow{.levels = true, .first_peak_parts = 1};
    const PassNeeds exact{.exact_peaks = true, .levels = true, .first_peak_parts = 4};
    struct Case {
        const char* name;
        WavInfo info;
        std::uint64_t one_thread_up_to;
        PassNeeds needs;
        unsigned cores;
        PassSchedule expected;
    };
    const Case cases[] = {
            // small, block_frames, slots, decode_parts, in_decode, levels_with_peaks, raw_in_slots, threads
            {"a small 12-channel master", header(12, 240000), kSmallPassBytes, narrow, 8,
             {true, 47104, 1, 1, true, false, false, 0}},
            {"the 5-minute 128-channel master, 8 cores", header(128, five_minutes), kSmallPassBytes, check, 8,
             {false, 8192, 6, 4, false, true, true, 8}},
            {"the same, 64 cores", header(128, five_minutes), kSmallPassBytes, check, 64,
             {false, 8192, 6, 8, false, true, true, 64}},
            {"the same, 4 cores", header(128, five_minutes), kSmallPassBytes, check, 4,
             {false, 8192, 6, 2, false, true, true, 4}},
            {"the same, 3 cores", header(128, five_minutes), kSmallPassBytes, check, 3,
             {false, 8192, 6, 1, true, true, false, 3}},
            {"the same, 2 cores", header(128, five_minutes), kSmallPassBytes, check, 2,
             {false, 8192, 6, 1, true, true, false, 2}},
            {"the same, 1 core", header(128, five_minutes), kSmallPassBytes, check, 1,
             {false, 8192, 6, 1, true, true, false, 0}},
            {"exact peaks, 2 cores", header(128, five_minutes), kSmallPassBytes, exact, 2,
             {false, 8192, 6, 1, true, true, true, 2}},
            {"a 12-channel master on threads, 8 cores", header(12, five_minutes), kSmallPassBytes, narrow, 8,
             {false, 47104, 6, 1, false, false, false, 8}},
            {"a 2-channel master: blocks of at most 65,536 frames", header(2, five_minutes), kSmallPassBytes,
             narrow, 8, {false, 65536, 6, 1, false, false, false, 8}},
            {"shorter than a block, on threads", header(12, 3000), 0, narrow, 8,
             {false, 3072, 1, 1, false, false, false, 8}},
            {"two blocks and a bit, on threads", header(128, 2 * 8192 + 1), 0, check, 8,
             {false, 8192, 3, 4, false, true, true, 8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_schedule(c.info, c.one_thread_up_to, c.needs, WorkBudget{c.cores}), c.expected) << c.name;
}

}  // namespace
}  // namespace tavik
