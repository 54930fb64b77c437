/*
 * Builds small masters on disk and checks which of them get a 5.1 render plan, what gains that
 * plan holds, and which basis their loudness is then measured on. A MasterFile describes one
 * master and write_master turns it into a file. The plan tests read that file back through
 * bed51_plan_at and look at single matrix entries with gain_at. The basis tests run the whole
 * measurement instead, and there the choice of sounding channels matters, because a silent channel
 * can leave the basis unchanged. Where a reference is needed, the same file is also measured
 * directly on the 7.1.4 render.
 */
#include "measure/loudness_bed51.hpp"

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure/loudness.hpp"
#include "support/chunk_readers.hpp"
#include "support/adm_builder.hpp"
#include "support/dbmd_builder.hpp"
#include "support/long_automation.hpp"
#include "support/master_reader.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::AdmBlockSpec;
using test::AdmObjectSpec;
using test::BedChannel;

// Beds named the way production tools name them (no speakerLabel: the name routes).
std::vector<BedChannel> named_bed(std::initializer_list<std::pair<const char*, std::array<float, 3>>> rows) {
    std::vector<BedChannel> out;
    // Row order becomes channel order, and the tests address channels by that index, so reordering
    // a bed table changes what their expectations refer to.
    for (const auto& [name, pos] : rows) out.push_back(BedChannel{"", name, pos});
    return out;
}

// Ten channels: 0 to 3 are L R C LFE, 4 and 5 the side surrounds, 6 and 7 the rears, 8 and 9 the
// tops. The gain checks rely on these indices, and the first object of a master with this bed
// lands on channel 10.
std::vector<BedChannel> bed_712() {
    return named_bed({{"RoomCentricLeft", {-1, 1, 0}},
                      {"RoomCentricRight", {1, 1, 0}},
                      {"RoomCentricCenter", {0, 1, 0}},
                      {"RoomCentricLFE", {-1, 1, -1}},
                      {"RoomCentricLeftSideSurround", {-1, 0, 0}},
                      {"RoomCentricRightSideSurround", {1, 0, 0}},
                      {"RoomCentricLeftRearSurround", {-1, -1, 0}},
                      {"RoomCentricRightRearSurround", {1, -1, 0}},
                      {"RoomCentricLeftTopSurround", {-1, 0, 1}},
                      {"RoomCentricRightTopSurround", {1, 0, 1}}});
}

// The two surround names are parameters so that a row can swap in labels the plan refuses, or
// repeat one, while the positions stay put. Both surrounds sit in the rear corners (y = -1), where
// bed_712 has its rears and not its sides.
std::vector<BedChannel> bed_51(const char* ls = "LeftSurround", const char* rs = "RightSurround") {
    return named_bed({{"Left", {-1, 1, 0}},
                      {"Right", {1, 1, 0}},
                      {"Center", {0, 1, 0}},
                      {"LFE", {-1, 1, -1}},
                      {ls, {-1, -1, 0}},
                      {rs, {1, -1, 0}}});
}

// One block over the whole programme.
AdmObjectSpec static_object(std::array<float, 3> pos, double seconds, std::optional<float> gain = std::nullopt) {
    // The block runs from 0 for the given time, so passing less than the programme length yields
    // an object that does not cover it, which the plan passes over.
    AdmBlockSpec b = test::cartesian_block(0.0, seconds, pos);
    b.gain = gain;
    return {"Static", {b}};
}

// Two jump blocks: `from` for the first half, `to` after it.
AdmObjectSpec moving_object(std::array<float, 3> from, std::array<float, 3> to, double seconds,
                            double second_interpolation = 0.00521) {
    AdmBlockSpec a = test::cartesian_block(0.0, seconds / 2, from);
    a.jump_position = true;
    a.interpolation_length = 0.0;
    AdmBlockSpec b = test::cartesian_block(seconds / 2, seconds / 2, to);
    b.jump_position = true;
    // The default of 0.00521 s is 1/192 s (0.005208) rounded to five decimals. With 0.0 here the
    // object no longer counts as moving and ends up among the unused channels.
    b.interpolation_length = second_interpolation;
    return {"Moving", {a, b}};
}

test::TrimSpec manual_trim(float surround = 0.0f, float height = 0.0f) {
    test::TrimSpec t;
    // Mode 0 is the manual trim the plan needs; a gate row sets 1 for an automatic one and expects
    // a refusal.
    t.mode = 0;
    t.surround_db = surround;
    t.height_db = height;
    return t;
}

// The top two bits hold the bed distribution and the low bits the mode: 0x80 is distribution 2
// with mode 0, and 0x83 is distribution 2 with mode 3. The gate rows use 0x40 and 0xC0 for
// distributions 1 and 3, which are refused.
constexpr std::uint8_t kDirect = 0x80;  // bed distribution 2, mode 0
constexpr std::uint8_t kRoomBalance = 0x81;
constexpr std::uint8_t kProLogic = 0x82;
constexpr std::uint8_t kLoRo = 0x83;

// The defaults describe a master that is eligible for the 5.1 plan, so a test row changes just
// what it is about and a refusal can be traced to that change.
struct MasterFile {
    std::vector<BedChannel> bed = bed_712();
    std::vector<AdmObjectSpec> objects = {};
    std::uint32_t rate = 48000;
    // Half a second exceeds the 400 ms gating block of integrated loudness, so even the short
    // basis masters yield a figure. It also sets the motion numbers: the second block of a moving
    // object starts at 0.25 s, frame 12000 at 48 kHz.
    double seconds = 0.5;
    bool dbmd = true;
    bool terminate = true;
    std::uint8_t downmix = kDirect;
    test::TrimSpec slot1 = manual_trim();
    std::optional<std::vector<std::uint8_t>> bypass = std::nullopt;  // default: one 0 per channel
    std::vector<std::size_t> active = {};                             // channels with a 1 kHz tone
    // Peak level of the sine, not its RMS: -20 dBFS gives an amplitude of 10^(-20/20) = 0.1.
    float level_dbfs = -20.0f;
    bool float32 = false;  // 32-bit float samples, for levels above full scale
    std::size_t lead_in = 0;  // frames of silence before the tone

    std::size_t frames() const { return static_cast<std::size_t>(std::llround(seconds * rate)); }
};

// A master on disk together with what was read back from it. The plan is the general render plan
// with object blocks, not the 5.1 plan, so tests can edit a copy and pass it to
// build_bed51_plan_with.
struct Written {
    std::filesystem::path path;
    WavInfo info;
    RenderPlan plan;
};

// The 5.1 plan of the master at `path` as the measurement makes it: from the plan with the
// objects' blocks and the Dolby metadata open_master read, for a 48 or 96 kHz master whose
// metadata reads; none otherwise.
std::optional<Bed51Plan> bed51_plan_at(const std::filesystem::path& path) {
    auto master = open_master(path);
    EXPECT_TRUE(master) << master.error().full();
    // This gate has to come before the return below, which dereferences probe.dbmd. An ineligible
    // rate or unreadable metadata is an expected outcome for many rows, so it gives an empty
    // result without recording a test failure.
    if (!master || !reads_object_blocks(master->info, master->probe.dbmd)) return std::nullopt;
    const auto plan = master_render_plan(*master, true);
    // Two layers are checked: the outer result fails on an error, while the inner optional is
    // empty when the master has no plan. The message tells the two apart.
    EXPECT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().full());
    if (!plan || !*plan) return std::nullopt;
    return build_bed51_plan_with(master->info, **plan, *master->probe.dbmd);
}

// Writes the master and reads it back, so the returned info and plan come from the file and not
// from the description. Calls that share a directory and a name overwrite the earlier file, which
// is why tests that need two masters at once pass different names.
Written write_master(const test::TempDir& dir, const MasterFile& m, const std::string& name = "m.wav") {
    test::AdmSpec spec;
    spec.bed = m.bed;
    spec.objects = m.objects;
    spec.sample_rate = m.rate;
    // Counted after bed and objects are in the spec, because both the default bypass list and the
    // sample interleaving depend on the full channel count.
    const std::uint16_t channels = test::adm_channel_count(spec);
    test::WavSpec base;
    base.sample_rate = m.rate;
    if (m.float32) {
        base.format_tag = test::kFloat;
        base.bits = 32;
    }
    if (m.dbmd) {
        test::Seg9Spec s9;
        s9.downmix_byte = m.downmix;
        test::Seg10Spec s10;
        // Slot 1 is the one trim the 5.1 gates look at in these tests; the other slots keep the
        // builder's defaults.
        s10.trims[1] = m.slot1;
        // With no override the list gets one 0 per channel, objects included. A row may supply a
        // list of the wrong length on purpose, such as 9 entries for 10 channels.
        s10.trim_bypass = m.bypass.value_or(std::vector<std::uint8_t>(channels, 0));
        // Sized from the bypass list and not from the channel count, so a row with a wrong bypass
        // count shortens both lists together.
        s10.binaural.assign(s10.trim_bypass.size(), 0);
        auto d = test::typical_dbmd({}, s9, s10);
        d.terminate = m.terminate;
        const auto bytes = test::build_dbmd(d);
        test::ExtraChunk chunk;
        chunk.id = "dbmd";
        for (auto b : bytes) chunk.payload.push_back(static_cast<std::byte>(b));
        base.before_data.push_back(chunk);
    }
    // Starts as silence; only channels named in `active` receive samples. Frame f of channel c is
    // at f * channels + c.
    std::vector<float> x(m.frames() * channels, 0.0f);
    const double amp = std::pow(10.0, m.level_dbfs / 20.0);
    for (std::size_t f = m.lead_in; f < m.frames(); ++f) {
        // The phase follows the absolute frame number, not the distance from the lead-in. With 96
        // lead-in frames that is two whole cycles at 48 kHz and one at 96 kHz, so the tone still
        // starts at a zero crossing.
        const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * 1000.0 * double(f) / m.rate));
        for (std::size_t c : m.active) x[f * channels + c] = v;
    }
    const auto path = dir / name;
    test::write_adm_wav(path, spec, x, base);
    auto info = open_wav(path);
    EXPECT_TRUE(info) << info.error().full();
    auto plan = test::plan_at(path, true);
    EXPECT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().full());
    // A missing plan was already recorded as a failure above; the empty RenderPlan keeps the
    // dereference from happening and lets the calling test go on.
    return {path, *info, (plan && *plan) ? **plan : RenderPlan{}};
}

std::optional<Bed51Plan> plan_of(const test::TempDir& dir, const MasterFile& m) {
    return bed51_plan_at(write_master(dir, m).path);
}

// The matrix has one row of 12 outputs per source channel even for a 5.1 plan, which uses outputs
// 0 to 5 in the order L R C LFE Ls Rs. Channel 4 to output 4 is therefore entry 4 * 12 + 4 = 52.
float gain_at(const Bed51Plan& p, std::size_t channel, std::size_t out) {
    return p.plan.static_matrix[channel * 12 + out];
}

// The expected gain of a -3 dB surround trim, taken from the same cubic the plan uses. Tests
// compare with it exactly, so it is rounded to float just as a matrix entry is.
const float kE3 = static_cast<float>(level_from_db(-3.0, kCoarseLevelCubic));

// One change to the default master and its expected outcome. An empty check means that eligibility
// alone is tested.
struct GateRow {
    const char* name;
    std::function<void(MasterFile&)> change;
    bool eligible;
    std::function<void(const Bed51Plan&)> check = {};
};

// Two outcomes need telling apart. Unfit metadata, and at 48 kHz an unfit bed, refuse the plan
// altogether. An object that does not fit leaves the plan standing and is listed in
// unused_channels, and at 96 kHz unmapped bed labels are handled the same way.
TEST(Bed51Plan, EligibilityGates) {
    const GateRow rows[] = {
        {"direct 7.1.2 at 48 kHz", [](MasterFile&) {}, true,
         [](const Bed51Plan& p) {
             EXPECT_FALSE(p.fold_down);
             EXPECT_FALSE(p.pro_logic);
             EXPECT_TRUE(p.unused_channels.empty());
             EXPECT_TRUE(p.object_channels.empty());
             EXPECT_FALSE(p.motion);
             EXPECT_FALSE(p.plan.is_dynamic);
             EXPECT_TRUE(p.plan.keyframe_times.empty());
             // Direct surrounds and the folded side and top channels.
             EXPECT_EQ(gain_at(p, 0, 0), 1.0f);
             EXPECT_EQ(gain_at(p, 3, 3), 1.0f);
             // A side surround is shared equally between front and surround on its side: 0.7071
             // squared twice adds up to 1, so its power is kept.
             EXPECT_EQ(gain_at(p, 4, 0), 0.70710677f);
             EXPECT_EQ(gain_at(p, 4, 4), 0.70710677f);
             EXPECT_EQ(gain_at(p, 6, 4), 1.0f);
             EXPECT_EQ(gain_at(p, 8, 0), std::pow(10.0f, 0.0f) * 0.70710677f);
             EXPECT_EQ(gain_at(p, 9, 5), 0.70710677f);
             // Outputs 6 to 11 exist only because the matrix row is 12 wide; a 5.1 plan must leave
             // them at zero.
             for (std::size_t out = 6; out < 12; ++out) EXPECT_EQ(gain_at(p, 0, out), 0.0f);
         }},
        {"rate 44.1 kHz", [](MasterFile& m) { m.rate = 44100; }, false},
        {"no dbmd chunk", [](MasterFile& m) { m.dbmd = false; }, false},
        {"downmix byte unreadable", [](MasterFile& m) { m.downmix = 0x88; }, false},
        {"bed distribution 1", [](MasterFile& m) { m.downmix = 0x40; }, false},
        {"bed distribution 3", [](MasterFile& m) { m.downmix = 0xC0; }, false},
        {"measurement metadata invalid (unterminated)", [](MasterFile& m) { m.terminate = false; }, false},
        {"trim bypass set on one channel",
         [](MasterFile& m) {
             // Ten entries match the bed's ten channels, so the length gate passes and the single
             // set flag is what refuses the plan.
             m.bypass = std::vector<std::uint8_t>(10, 0);
             (*m.bypass)[7] = 1;
         },
         false},
        {"trim bypass count differs from the channels", [](MasterFile& m) { m.bypass = std::vector<std::uint8_t>(9, 0); },
         false},
        {"slot-1 trim automatic", [](MasterFile& m) { m.slot1.mode = 1; }, false},
        {"overhead balance", [](MasterFile& m) { m.slot1.overhead_balance = 3; }, false},
        {"listener balance", [](MasterFile& m) { m.slot1.listener_balance = 0x81; }, false},
        {"surround trim -13 dB", [](MasterFile& m) { m.slot1.surround_db = -13.0f; }, false},
        {"surround trim +7 dB", [](MasterFile& m) { m.slot1.surround_db = 7.0f; }, false},
        {"height trim -12.5 dB", [](MasterFile& m) { m.slot1.height_db = -12.5f; }, false},
        {"centre trim +6.5 dB", [](MasterFile& m) { m.slot1.centre_db = 6.5f; }, false},
        {"centre trim NaN", [](MasterFile& m) { m.slot1.centre_db = std::nanf(""); }, false},
        {"centre trim at its limits takes no part",
         [](MasterFile& m) { m.slot1.centre_db = -12.0f; }, true,
         [](const Bed51Plan& p) { EXPECT_EQ(gain_at(p, 2, 2), 1.0f); }},
        {"surround trim +3 dB is not applied", [](MasterFile& m) { m.slot1.surround_db = 3.0f; }, true,
         [](const Bed51Plan& p) { EXPECT_EQ(gain_at(p, 6, 4), 1.0f); }},
        {"surround trim -3 dB on the coarse cubic", [](MasterFile& m) { m.slot1.surround_db = -3.0f; }, true,
         [](const Bed51Plan& p) {
             EXPECT_EQ(gain_at(p, 6, 4), kE3);
             // Guards the choice of curve: if the cubic agreed with the plain decibel formula,
             // this row could not tell which of the two the plan applied.
             EXPECT_NE(kE3, static_cast<float>(std::pow(10.0, -3.0 / 20.0)));
             EXPECT_EQ(gain_at(p, 4, 4), 0.70710677f * kE3);
             EXPECT_EQ(gain_at(p, 0, 0), 1.0f);
         }},
        {"height trim -6 dB", [](MasterFile& m) { m.slot1.height_db = -6.0f; }, true,
         [](const Bed51Plan& p) { EXPECT_EQ(gain_at(p, 8, 4), std::pow(10.0f, -6.0f / 20.0f) * 0.70710677f); }},
        {"lo-ro with a 7.1.2 bed", [](MasterFile& m) { m.downmix = kLoRo; }, false},
        {"lo-ro with Ls/Rs labels",
         [](MasterFile& m) {
             m.downmix = kLoRo;
             m.bed = bed_51("Ls", "Rs");
         },
         false},
        {"lo-ro with a canonical 5.1 bed",
         [](MasterFile& m) {
             m.downmix = kLoRo;
             m.bed = bed_51();
             // Shows that the trim also scales the fold-down gain: the surround entry becomes
             // 1.4158915 times kE3.
             m.slot1.surround_db = -3.0f;
         },
         true,
         [](const Bed51Plan& p) {
             EXPECT_TRUE(p.fold_down);
             EXPECT_FALSE(p.pro_logic);
             EXPECT_EQ(gain_at(p, 4, 4), 1.4158915f * kE3);
             // Under this mode a surround feeds its own output alone, whereas the same bed in
             // direct mode sends 0.50059325 of it to the front.
             EXPECT_EQ(gain_at(p, 4, 0), 0.0f);
             EXPECT_EQ(gain_at(p, 5, 5), 1.4158915f * kE3);
         }},
        {"direct with room balance", [](MasterFile& m) {
             m.downmix = kRoomBalance;
             m.bed = bed_51();
         }, true, [](const Bed51Plan& p) { EXPECT_TRUE(p.fold_down); }},
        {"fold-down with an object",
         [](MasterFile& m) {
             m.downmix = kLoRo;
             m.bed = bed_51();
             m.objects = {static_object({0, 0, 0}, m.seconds)};
         },
         false},
        {"fold-down with a role twice",
         [](MasterFile& m) {
             m.downmix = kLoRo;
             m.bed = bed_51("LeftSurround", "LeftSurround");
         },
         false},
        {"pro logic with a canonical 5.1 bed",
         [](MasterFile& m) {
             m.downmix = kProLogic;
             m.bed = bed_51();
         },
         true,
         [](const Bed51Plan& p) {
             EXPECT_TRUE(p.fold_down);
             EXPECT_TRUE(p.pro_logic);
             EXPECT_EQ(gain_at(p, 4, 4), 1.3210448f);
             // Each surround also reaches the opposite surround output here, with gains that
             // mirror each other; this cross-feed is what sets the mode apart from the plain
             // fold-down.
             EXPECT_EQ(gain_at(p, 4, 5), 0.35397288f);
             EXPECT_EQ(gain_at(p, 5, 5), 1.3210448f);
             EXPECT_EQ(gain_at(p, 5, 4), 0.35397288f);
         }},
        {"direct 5.1 bed surrounds", [](MasterFile& m) { m.bed = bed_51(); }, true,
         [](const Bed51Plan& p) {
             EXPECT_EQ(gain_at(p, 4, 0), 0.50059325f);
             EXPECT_EQ(gain_at(p, 4, 4), 1.208539f);
             EXPECT_EQ(gain_at(p, 5, 1), 0.50059325f);
             EXPECT_EQ(gain_at(p, 5, 5), 1.208539f);
         }},
        {"label outside the table at 48 kHz", [](MasterFile& m) { m.bed = bed_51("Ls", "Rs"); }, false},
        {"BS.2051 codes are outside the table at 48 kHz",
         [](MasterFile& m) { m.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu); }, false},
        {"BS.2051 codes are passed over at 96 kHz",
         [](MasterFile& m) {
             m.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
             m.rate = 96000;
         },
         true,
         [](const Bed51Plan& p) {
             // The plan still exists with the whole bed unused and a matrix of zeros. It is then
             // up to the measurement to notice sound on an unused channel.
             EXPECT_EQ(p.unused_channels, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
             for (float g : p.plan.static_matrix) EXPECT_EQ(g, 0.0f);
         }},
        {"7.1.2 at 96 kHz keeps L R C LFE and rears",
         [](MasterFile& m) { m.rate = 96000; }, true,
         [](const Bed51Plan& p) {
             // At 96 kHz the sides (4, 5) and tops (8, 9) drop out while the rears stay direct.
             // The basis tests use this difference between channels 4 and 6.
             EXPECT_EQ(p.unused_channels, (std::vector<std::uint64_t>{4, 5, 8, 9}));
             EXPECT_EQ(gain_at(p, 6, 4), 1.0f);
             EXPECT_EQ(gain_at(p, 4, 0), 0.0f);
         }},
        {"bed position off by 2e-6", [](MasterFile& m) { m.bed[0].position = {-1, 1, 0.000002f}; }, false},
        {"bed position off by 5e-7", [](MasterFile& m) { m.bed[0].position = {-1, 1, 0.0000005f}; }, true},
        {"static object", [](MasterFile& m) { m.objects = {static_object({-1, 1, 0}, m.seconds)}; }, true,
         [](const Bed51Plan& p) {
             EXPECT_EQ(p.object_channels, (std::vector<std::uint64_t>{10}));
             EXPECT_EQ(gain_at(p, 10, 0), 1.0f);
             EXPECT_FALSE(p.motion);
         }},
        {"static object with gain 0.5 is passed over",
         [](MasterFile& m) { m.objects = {static_object({0, 1, 0}, m.seconds, 0.5f)}; }, true,
         [](const Bed51Plan& p) {
             // A gain other than 1 costs an object its place but not the plan, while the same gain
             // on a bed channel refuses the plan, as PlanLevelFailures shows.
             EXPECT_TRUE(p.object_channels.empty());
             EXPECT_EQ(p.unused_channels, (std::vector<std::uint64_t>{10}));
         }},
        {"static object shorter than the programme is passed over",
         [](MasterFile& m) { m.objects = {static_object({0, 1, 0}, m.seconds / 2)}; }, true,
         [](const Bed51Plan& p) { EXPECT_EQ(p.unused_channels, (std::vector<std::uint64_t>{10})); }},
        {"moving object",
         [](MasterFile& m) { m.objects = {moving_object({-1, 1, 0}, {1, -1, 0}, m.seconds)}; }, true,
         [](const Bed51Plan& p) {
             EXPECT_EQ(p.object_channels, (std::vector<std::uint64_t>{10}));
             // Inside a lambda a fatal assertion leaves only the lambda. That is enough to protect
             // the dereferences below, and the row loop carries on.
             ASSERT_TRUE(p.motion);
             ASSERT_EQ(p.motion->motions.size(), 1u);
             EXPECT_EQ(p.motion->motions[0].source_channel, 10u);
             EXPECT_EQ(p.motion->motions[0].keyframes.size(), 2u);
             // The second block starts at half of 0.5 s: 0.25 * 48000 = 12000.
             EXPECT_EQ(p.motion->motions[0].keyframes[1].frame, 12000u);
             EXPECT_EQ(gain_at(p, 10, 0), 1.0f);  // its first-block position
             // Because the two are equal, end_gains also carries the first-block gain of 1 from
             // channel 10 to output 0, although the second block lies in the opposite corner.
             EXPECT_EQ(p.motion->end_gains, p.plan.static_matrix);
             // The static 5.1 plan holds none of what the 7.1.4 render moves by.
             EXPECT_FALSE(p.plan.is_dynamic);
             EXPECT_TRUE(p.plan.motion.tracks.empty());
             ASSERT_EQ(p.plan.objects.size(), 1u);
             EXPECT_EQ(p.plan.objects[0].block_count, 2u);
             EXPECT_TRUE(p.plan.objects[0].blocks.empty());
         }},
        {"moving object without the 1/192 s ramp is passed over",
         [](MasterFile& m) { m.objects = {moving_object({-1, 1, 0}, {1, -1, 0}, m.seconds, 0.0)}; }, true,
         [](const Bed51Plan& p) {
             EXPECT_FALSE(p.motion);
             EXPECT_EQ(p.unused_channels, (std::vector<std::uint64_t>{10}));
         }},
        {"object outside the law (y below -1) is passed over",
         [](MasterFile& m) { m.objects = {static_object({0, -1.5f, 0}, m.seconds)}; }, true,
         [](const Bed51Plan& p) { EXPECT_EQ(p.unused_channels, (std::vector<std::uint64_t>{10})); }},
        {"objects only", [](MasterFile& m) {
             // Without a bed the objects start at channel 0, so the expected list is 0 and 1 and
             // not 10 and 11.
             m.bed.clear();
             m.objects = {static_object({0, 1, 0}, m.seconds), static_object({1, 1, 1}, m.seconds)};
         }, true, [](const Bed51Plan& p) { EXPECT_EQ(p.object_channels, (std::vector<std::uint64_t>{0, 1})); }},
    };
    test::TempDir dir;
    for (const GateRow& row : rows) {
        SCOPED_TRACE(row.name);
        MasterFile m;
        row.change(m);
        const auto p = plan_of(dir, m);
        // Fatal on purpose: a wrong eligibility ends the test at this row, and the trace names it.
        ASSERT_EQ(p.has_value(), row.eligible);
        if (p && row.check) row.check(*p);
    }
}

// Gates that generated masters cannot reach: hand-made plans against a valid report.
TEST(Bed51Plan, PlanLevelFailures) {
    test::TempDir dir;
    MasterFile m;
    m.bed = bed_51();
    const Written w = write_master(dir, m);
    const auto dbmd = test::read_dbmd_dd_plus(w.path, w.info);
    ASSERT_TRUE(dbmd);
    // The unedited plan must pass first; otherwise the refusals below would prove nothing about
    // the edits.
    ASSERT_TRUE(build_bed51_plan_with(w.info, w.plan, *dbmd));

    RenderPlan twice = w.plan;
    // Track indices count from 1, so this gives the second bed channel the track of the first.
    twice.beds[1].track_index = 1;
    EXPECT_FALSE(build_bed51_plan_with(w.info, twice, *dbmd));

    RenderPlan object_at_zero = w.plan;
    PlanObject o;
    o.track_index = 0;
    o.block_count = 1;
    // The object has one block over the whole programme, so its track index of 0, which names no
    // channel, is what stands out.
    o.first_duration = m.seconds;
    object_at_zero.objects.push_back(o);
    EXPECT_FALSE(build_bed51_plan_with(w.info, object_at_zero, *dbmd));

    RenderPlan gained = w.plan;
    gained.beds[2].gain = 0.5f;
    EXPECT_FALSE(build_bed51_plan_with(w.info, gained, *dbmd));
    // Putting the gain back makes the plan valid again. This ties the refusal above to the gain,
    // and the one below to the flag alone.
    gained.beds[2].gain = 1.0f;
    EXPECT_TRUE(build_bed51_plan_with(w.info, gained, *dbmd));
    gained.beds[2].has_unhandled_gain = true;
    EXPECT_FALSE(build_bed51_plan_with(w.info, gained, *dbmd));

    RenderPlan empty = w.plan;
    // There are no objects either, so nothing is left to render.
    empty.beds.clear();
    EXPECT_FALSE(build_bed51_plan_with(w.info, empty, *dbmd));
}

TEST(Bed51Plan, LabelNormalisation) {
    // Letters are lowered and underscores, hyphens and spaces dropped, so different spellings of a
    // channel name meet in one table entry.
    EXPECT_EQ(normalise_bed51_label("Room_Centric_Left"), "roomcentricleft");
    EXPECT_EQ(normalise_bed51_label("roomcentric-left"), "roomcentricleft");
    EXPECT_EQ(normalise_bed51_label("Left Surround"), "leftsurround");
}

// ---------------------------------------------------------------------------------------
// The basis the check's measurement chooses

// The loudness the check measures of the master at `path`.
Result<LoudnessResult> loudness_of(const std::filesystem::path& path) {
    auto pass = test::measure_master_at(path, {.loudness = true});
    if (!pass) return fail(pass.error());
    return std::move(pass->loudness.value());
}

LoudnessResult measured(const Written& w) {
    auto r = loudness_of(w.path);
    EXPECT_TRUE(r) << r.error().full();
    // The failure is already recorded; a default result lets the caller's own expectations run and
    // report as well.
    return r ? *r : LoudnessResult{};
}

// The same change is measured at both rates, since each 5.1 basis has a separate 96 kHz variant.
struct BasisRow {
    const char* name;
    std::function<void(MasterFile&)> change;
    LoudnessBasis at48;
    LoudnessBasis at96;
};

TEST(FiveOneBasis, ChosenOnGeneratedMasters) {
    const BasisRow rows[] = {
        {"bed", [](MasterFile& m) { m.active = {0, 1}; }, LoudnessBasis::Render51Bed, LoudnessBasis::Render51Bed96},
        {"fold",
         [](MasterFile& m) {
             m.bed = bed_51();
             m.downmix = kLoRo;
             m.active = {0, 4};
         },
         LoudnessBasis::Render51BedFold, LoudnessBasis::Render51BedFold96},
        {"prologic",
         [](MasterFile& m) {
             m.bed = bed_51();
             m.downmix = kProLogic;
             m.active = {1, 5};
         },
         LoudnessBasis::Render51BedProLogic, LoudnessBasis::Render51BedProLogic96},
        {"silent object keeps the bed basis",
         [](MasterFile& m) {
             m.objects = {static_object({0, 0, 0}, m.seconds)};
             // Channel 10, the object, stays silent. Compare the next row, where the same object
             // sounds and the basis becomes the static one.
             m.active = {0};
         },
         LoudnessBasis::Render51Bed, LoudnessBasis::Render51Bed96},
        {"static",
         [](MasterFile& m) {
             m.objects = {static_object({0, 0, 0}, m.seconds)};
             m.active = {0, 10};
         },
         LoudnessBasis::Render51Static, LoudnessBasis::Render51Static96},
        {"motion",
         [](MasterFile& m) {
             m.objects = {moving_object({-1, 1, 0}, {1, -1, 0}, m.seconds)};
             m.active = {10};
         },
         LoudnessBasis::Render51Motion, LoudnessBasis::Render51Motion96},
    };
    test::TempDir dir;
    for (const BasisRow& row : rows)
        for (std::uint32_t rate : {48000u, 96000u}) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(rate));
            MasterFile m;
            m.rate = rate;
            row.change(m);
            const auto r = measured(write_master(dir, m));
            EXPECT_EQ(r.basis, rate == 48000 ? row.at48 : row.at96) << loudness_basis_name(r.basis);
            // Index 3 is the LFE of the 5.1 render, not a file channel: the two-channel sample
            // master further down expects the same 3.
            EXPECT_EQ(r.excluded_channels, (std::vector<std::uint16_t>{3}));
            EXPECT_EQ(r.rendered_true_peak_per_channel_dbtp.size(), 6u);
            EXPECT_TRUE(r.integrated_lufs);
            EXPECT_FALSE(r.basis_error);
        }
}

TEST(FiveOneBasis, ActiveUnmappedChannelFallsBackWithoutATrace) {
    test::TempDir dir;
    MasterFile m;
    m.rate = 96000;
    m.active = {0, 4};  // channel 4 is a side surround: outside the 96 kHz plan
    const auto r = measured(write_master(dir, m));
    // The fallback is complete: twelve rendered peaks, no excluded channels and no basis_error, so
    // the result looks like an ordinary 7.1.4 measurement.
    EXPECT_EQ(r.basis, LoudnessBasis::Render714);
    EXPECT_EQ(r.rendered_true_peak_per_channel_dbtp.size(), 12u);
    EXPECT_TRUE(r.excluded_channels.empty());
    EXPECT_FALSE(r.basis_error);
    EXPECT_TRUE(r.integrated_lufs);

    // The same master with a silent side surround stays on the 5.1 basis.
    m.active = {0, 6};
    EXPECT_EQ(measured(write_master(dir, m, "quiet-side.wav")).basis, LoudnessBasis::Render51Bed96);
}

// One master measured on the basis the check chooses and, for comparison, on render-7.1.4.
struct BothWays {
    LoudnessResult chosen;
    LoudnessResult render714;
};

BothWays measure_both_ways(const test::TempDir& dir, const MasterFile& m, const std::string& name) {
    const Written w = write_master(dir, m, name);
    // With a default input this call gets no 5.1 plan and so stays on the 7.1.4 render, whereas
    // measured() lets the check choose from the same file.
    auto plain = measure_rendered_loudness(test::read_handle(w.path), w.info, w.plan, RenderedLoudnessInput{});
    EXPECT_TRUE(plain) << plain.error().full();
    return {measured(w), plain ? *plain : LoudnessResult{}};
}

TEST(FiveOneBasis, QuietStereoReadsAsOnTheSevenOneFourRender) {
    // Below the ceiling the limiter is transparent, and at 96 kHz the decimator passes
    // 1 kHz unchanged: the 5.1 figures land where the 7.1.4 render's do.
    test::TempDir dir;
    for (std::uint32_t rate : {48000u, 96000u}) {
        SCOPED_TRACE(rate);
        MasterFile m;
        m.rate = rate;
        m.seconds = 3.0;
        m.active = {0, 1};
        const auto [five_one, reference] = measure_both_ways(dir, m, "q" + std::to_string(rate) + ".wav");
        // Without this, a fallback to the 7.1.4 render would compare that render with itself and
        // pass.
        ASSERT_NE(five_one.basis, LoudnessBasis::Render714);
        ASSERT_TRUE(five_one.integrated_lufs && reference.integrated_lufs);
        EXPECT_NEAR(*five_one.integrated_lufs, *reference.integrated_lufs, 0.05);
        ASSERT_TRUE(five_one.true_peak_dbtp && reference.true_peak_dbtp);
        EXPECT_NEAR(*five_one.true_peak_dbtp, *reference.true_peak_dbtp, 0.05);
        // The source peak meters run at 96 kHz on the -96k bases only.
        if (rate == 48000) {
            EXPECT_EQ(five_one.true_peak_per_channel_dbtp, reference.true_peak_per_channel_dbtp);
        }
    }
}

TEST(FiveOneBasis, LimiterHoldsAHotBedUnderFullScale) {
    // A 1 kHz tone 6 dB over full scale in the left bed channel: render-7.1.4 reads it
    // as it is, the 5.1 bases read it after the limiter (before the decimator at 96 kHz).
    // The tone starts after a short silence: a peak in the very first chunk of a pass
    // meets a gain still ramping down from 1.
    test::TempDir dir;
    for (std::uint32_t rate : {48000u, 96000u}) {
        SCOPED_TRACE(rate);
        MasterFile m;
        m.rate = rate;
        m.seconds = 1.0;
        // Needed for the level: +6 dBFS is an amplitude of about 1.995, which integer samples
        // cannot hold.
        m.float32 = true;
        m.level_dbfs = 6.0f;
        m.lead_in = 96;
        m.active = {0};
        const auto [five_one, plain] = measure_both_ways(dir, m, "hot" + std::to_string(rate) + ".wav");
        ASSERT_EQ(five_one.basis, rate == 48000 ? LoudnessBasis::Render51Bed : LoudnessBasis::Render51Bed96);
        ASSERT_EQ(plain.rendered_true_peak_per_channel_dbtp.size(), 12u);
        EXPECT_NEAR(plain.rendered_true_peak_per_channel_dbtp[0], 6.0, 0.1);
        EXPECT_LT(five_one.rendered_true_peak_per_channel_dbtp[0], 0.1);
        // The lower bound matters as much as the upper: the limiter should bring the peak down to
        // about 0 dB and not far below it.
        EXPECT_GT(five_one.rendered_true_peak_per_channel_dbtp[0], -0.2);
        // The source peaks are read before any limiting.
        EXPECT_NEAR(five_one.true_peak_per_channel_dbtp[0], 6.0, 0.1);
    }
}

TEST(FiveOneBasis, LongDolbyAutomationTakesTheMovingBasis) {
    // The benchmark's long master in its Dolby form, one minute of it: the hopper's 5,625
    // blocks follow the 5.1 law, so the 5.1 plan moves it block by block and the five
    // still objects sit in its matrix.
    test::TempDir dir;
    const auto path = dir / "hopper.wav";
    test::write_long_automation_master(path, 60, 60 * 48000, 48000, true);
    auto info = open_wav(path);
    ASSERT_TRUE(info);
    const auto b = bed51_plan_at(path);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->motion);
    ASSERT_EQ(b->motion->motions.size(), 1u);
    EXPECT_EQ(b->motion->motions[0].source_channel, 10u);
    // One keyframe per block, none merged: 5,625 blocks over 60 * 48000 = 2,880,000 frames average
    // 512 frames each.
    EXPECT_EQ(b->motion->motions[0].keyframes.size(), test::hop_blocks(60));
}

TEST(FiveOneBasis, DolbySampleMasterIsMeasuredOnTheStaticBasis) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    // 48 kHz, two channels, two single-block objects over the whole 5 s programme with
    // gain 1; dbmd: direct mode, bed distribution 2, manual slot-1 trims of 0 dB with
    // neutral balances, no trim bypass. Both objects enter the plan, and they sound.
    const auto path = test::samples_dir() / "adm-bwf" / "dolby_sample_adm_file_1.wav";
    auto info = open_wav(path);
    ASSERT_TRUE(info);
    const auto b = bed51_plan_at(path);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->fold_down);
    EXPECT_FALSE(b->pro_logic);
    EXPECT_FALSE(b->motion);
    EXPECT_TRUE(b->unused_channels.empty());
    EXPECT_EQ(b->object_channels, (std::vector<std::uint64_t>{0, 1}));
    const auto r = loudness_of(path);
    ASSERT_TRUE(r) << r.error().full();
    // Static and not bed, because the objects carry sound; motion is ruled out by the single block
    // of each.
    EXPECT_EQ(r->basis, LoudnessBasis::Render51Static);
    EXPECT_EQ(r->excluded_channels, (std::vector<std::uint16_t>{3}));
}

}  // namespace
}  // namespace tavik
