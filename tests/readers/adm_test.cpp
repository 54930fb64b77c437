/*
 * Writes small WAV files with chna and axml chunks into a temporary directory, has a render plan
 * built from them, and compares its beds, objects, keyframes and gain matrices, or the exact error
 * text. Most tests go through `plan_for`, whose result has two levels: an error, or an optional
 * that is empty when the file carries no ADM. Matrices are flat, with twelve outputs per source
 * channel, so row and column are worked out by hand throughout. The later tests feed oversized or
 * damaged documents and check that reading and planning stop at their bounds.
 */
#include "readers/adm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "readers/adm_xml.hpp"
#include "readers/chna.hpp"
#include "readers/master.hpp"
#include "support/adm_builder.hpp"
#include "support/master_reader.hpp"
#include "support/process_io.hpp"
#include "support/read_faults.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::Bytes;
using test::ByteBuilder;
using test::bytes_of;

// The values are the columns of a plan's matrix rows, so their order must stay that of the plan's
// twelve outputs.
enum : std::uint8_t { L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr };

// The render plan of the master at `path` as open_master reads it, built for `channels`
// source channels: the file's own count, or another to try the builder's bounds.
Result<std::optional<RenderPlan>> plan_for(const std::filesystem::path& path, std::uint32_t channels,
                                           bool keep_blocks = false) {
    // The callback replaces the channel count found in the file, which lets a test ask for 0 or
    // 1025 channels of a file that really has 14.
    return test::plan_at(path, keep_blocks, [&](Master& m) { m.info.channels = channels; });
}

// RIFF/RF64 WAVE header followed by the given chunk bytes.
Bytes wave(std::string_view magic, const ByteBuilder& chunks) {
    ByteBuilder b;
    // The RIFF size counts the four bytes of "WAVE" and the chunks, but not the magic and the size
    // field itself.
    b.raw(magic).u32(static_cast<std::uint32_t>(chunks.size() + 4)).raw("WAVE").raw(chunks.bytes);
    return b.bytes;
}

// ---------------------------------------------------------------------------------------
// chna table
// ---------------------------------------------------------------------------------------

TEST(ChnaTable, EntriesAndDamage) {
    // Four bytes of header are the least a table can have: three are an error, and four zero bytes
    // are a table with no entries.
    EXPECT_EQ(read_chna_table(Bytes(3)).error().full(), "chna chunk is too small");
    EXPECT_TRUE(read_chna_table(Bytes(4))->empty());

    // The uid is twelve blanks, which must be trimmed to an empty string, and the track index is
    // 0, which the table reader must not filter out.
    Bytes spaces = test::chna_entry(0, "            ", "AT_00010001_01", "AP_00010002");
    // 0xFF can never occur in UTF-8, and the track reference has blanks on both sides; both are
    // checked below on the undamaged payload.
    Bytes bad = test::chna_entry(2, "ATU_\xFF", " AT_1 ", "AP_1");
    const Bytes entries[] = {test::chna_entry(1, "ATU_00000001", "AT_00010001_01", "AP_00010002"), spaces, bad};
    Bytes payload = test::chna_payload(entries, 5);
    payload.resize(payload.size() - 1);  // the third entry is cut short
    auto t = read_chna_table(payload);
    ASSERT_TRUE(t);
    // A cut last row is dropped without an error, and the two whole rows before it are kept.
    ASSERT_EQ(t->size(), 2u);
    EXPECT_EQ((*t)[0], (ChnaEntry{1, "ATU_00000001", "AT_00010001_01", "AP_00010002"}));
    EXPECT_EQ((*t)[1].track_index, 0u);  // kept in the table
    EXPECT_EQ((*t)[1].uid, "");

    auto full = read_chna_table(test::chna_payload(entries));
    ASSERT_EQ(full->size(), 3u);
    // The invalid byte becomes U+FFFD, which is the three bytes EF BF BD, instead of making the
    // table fail.
    EXPECT_EQ((*full)[2].uid, "ATU_\xEF\xBF\xBD");
    EXPECT_EQ((*full)[2].track_ref, "AT_1");
}

// ---------------------------------------------------------------------------------------
// Speaker labels
// ---------------------------------------------------------------------------------------

TEST(SpeakerLabels, MapTable) {
    // An empty output list means that the label must be refused. The rows show that case, blanks,
    // hyphens, underscores and the URN prefix do not matter, while a trailing character, as in
    // "M+030x", does. The U+ height labels are refused, unlike the top surround names, which map
    // to two outputs each.
    const std::vector<std::pair<std::string, std::vector<int>>> cases{
        {"M+030", {L}}, {"urn:itu:bs:2051:0:speaker:M-030", {R}}, {"m+000", {C}}, {"LFE1", {LFE}},
        {"M+090", {Lss}}, {"M+110", {Lss}}, {"M-090", {Rss}}, {"M-110", {Rss}}, {"M+135", {Lrs}},
        {"M-135", {Rrs}}, {"RoomCentricLeftSurround", {Lss}}, {"Left Surround", {Lss}},
        {"left_surround", {Lss}}, {"Centre", {C}}, {"center", {C}}, {"RoomCentricLFE", {LFE}},
        {"Right-Rear-Surround", {Rrs}}, {"LeftTopSurround", {Ltf, Ltr}}, {"RoomCentricRightTopSurround", {Rtf, Rtr}},
        {"lts", {Ltf, Ltr}}, {"LFE2", {}}, {"U+030", {}}, {"U+045", {}}, {"RC_L", {}}, {"", {}}, {"M+030x", {}},
    };
    for (const auto& [label, outputs] : cases) {
        const auto r = map_speaker_label(label);
        if (outputs.empty()) {
            EXPECT_FALSE(r) << label;
            continue;
        }
        ASSERT_TRUE(r) << label;
        ASSERT_EQ(r->size(), outputs.size()) << label;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ((*r)[i].output, outputs[i]) << label;
            // A label that feeds two outputs gives each 0.7071, whose squares sum to 1, so the
            // power stays that of a single output.
            EXPECT_EQ((*r)[i].gain, outputs.size() == 2 ? 0.70710677f : 1.0f) << label;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Render plan
// ---------------------------------------------------------------------------------------

float at(const std::vector<float>& m, std::uint32_t track, int output) { return m[(track - 1) * 12 + output]; }

// 7.1.2 bed, two static objects (one diverged), one ramp and one channel-locked jump.
test::AdmSpec reference_master() {
    // The bed takes tracks 1 to 10, so the four objects land on tracks 11 to 14 in the order they
    // are listed here. The expected rows, keyframes and object indices in `ReferenceMaster` rest
    // on this order and on the block times below.
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    using test::cartesian_block;
    auto dialog = cartesian_block(0.0, 3.0, {0, 1, 0});
    dialog.gain = 0.5f;
    auto pad = cartesian_block(0.0, 3.0, {0, 1, 0});
    pad.divergence = 1.0f;
    pad.azimuth_range = 30.0f;
    const auto ramp0 = cartesian_block(0.0, 1.0, {0, 1, 0});
    // Without `jump_position` the object moves through the whole length of the block: it leaves
    // (0, 1, 0) at 1 s and reaches (1, 1, 0) at 2 s.
    const auto ramp1 = cartesian_block(1.0, 1.0, {1, 1, 0});
    auto lock0 = cartesian_block(0.0, 2.0, {-1, 0, 0});
    lock0.channel_lock = true;
    auto lock1 = cartesian_block(2.0, 1.0, {1, 0, 0.5f});
    // The jump makes the new position hold from the block's start at 2 s, so the plan needs a
    // keyframe just before it rather than samples along a path.
    lock1.jump_position = true;
    lock1.channel_lock = true;
    spec.objects = {{"Dialog", {dialog}}, {"Pad", {pad}}, {"Ramp", {ramp0, ramp1}}, {"Jump", {lock0, lock1}}};
    return spec;
}

TEST(RenderPlan, ReferenceMaster) {
    test::TempDir dir;
    const auto spec = reference_master();
    test::write_adm_wav(dir / "m.wav", spec, 480);
    // Fourteen is the file's own count: ten bed channels and four objects.
    auto r = plan_for(dir / "m.wav", 14);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(*r);
    const RenderPlan& p = **r;

    EXPECT_EQ(p.source_channels, 14u);
    EXPECT_EQ(p.bed_labels,
              (std::vector<std::string>{"RoomCentricLeft", "RoomCentricRight", "RoomCentricCenter", "RoomCentricLFE",
                                        "RoomCentricLeftSideSurround", "RoomCentricRightSideSurround",
                                        "RoomCentricLeftRearSurround", "RoomCentricRightRearSurround",
                                        "RoomCentricLeftTopSurround", "RoomCentricRightTopSurround"}));
    ASSERT_EQ(p.beds.size(), 10u);
    EXPECT_EQ(p.beds[3].track_index, 4u);
    EXPECT_EQ(p.beds[3].position, (Vec3f{-1, 1, -1}));
    EXPECT_EQ(p.beds[3].block_count, 1u);
    EXPECT_FALSE(p.beds[3].has_unhandled_gain);
    ASSERT_EQ(p.objects.size(), 4u);
    EXPECT_EQ(p.object_tracks, (std::vector<PlanObjectTrack>{{"Dialog", 11}, {"Pad", 12}, {"Ramp", 13}, {"Jump", 14}}));

    // Bed routing exact; the top surrounds feed front and rear heights at -3 dB.
    std::vector<float> want(14 * 12, 0.0f);
    // The first eight bed channels stand in the same order as the outputs, so their part of the
    // matrix is an identity.
    for (int i = 0; i < 8; ++i) want[i * 12 + i] = 1.0f;
    want[8 * 12 + Ltf] = want[8 * 12 + Ltr] = 0.70710677f;
    want[9 * 12 + Rtf] = want[9 * 12 + Rtr] = 0.70710677f;
    want[10 * 12 + C] = 0.5f;     // Dialog
    want[11 * 12 + L] = want[11 * 12 + R] = std::sqrt(0.5f);  // Pad: fully diverged +-30 degrees
    want[12 * 12 + C] = 1.0f;     // Ramp at its start
    want[13 * 12 + Lss] = 1.0f;   // Jump, locked to Lss
    ASSERT_EQ(p.static_matrix.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Bed rows and gains of exactly 1 or 0.5 must match to the bit. The other entries of the
        // object rows, among them the sqrt(0.5) of the diverged object, come through panning
        // arithmetic and get a tolerance.
        if (i < 10 * 12 || want[i] == 1.0f || want[i] == 0.5f) EXPECT_EQ(p.static_matrix[i], want[i]) << i;
        else EXPECT_NEAR(p.static_matrix[i], want[i], 1e-6) << i;
    }

    // Keyframes: 0, 1, the ramp sampled every 0.05 s, the jump 1 us early, 2, and the end of
    // the static objects' blocks at 3 (the last time always stays, even when unchanged).
    ASSERT_EQ(p.keyframe_times.size(), 24u);
    EXPECT_EQ(p.keyframe_times[0], 0.0);
    EXPECT_EQ(p.keyframe_times[1], 1.0);
    // Sample i sits at index 1 + i, since 0 and 1 s hold the first two places; i = 10 is 1.5 s at
    // index 11.
    for (int i = 1; i <= 19; ++i) EXPECT_NEAR(p.keyframe_times[1 + i], 1.0 + 0.05 * i, 1e-9);
    EXPECT_DOUBLE_EQ(p.keyframe_times[21], 2.0 - 1e-6);
    EXPECT_EQ(p.keyframe_times[22], 2.0);
    EXPECT_EQ(p.keyframe_times[23], 3.0);
    // Nothing moves between 2 and 3 s, so the last two keyframes carry the same gains.
    EXPECT_EQ(keyframe_matrix(p, 22), keyframe_matrix(p, 23));
    EXPECT_TRUE(p.is_dynamic);
    EXPECT_TRUE(std::ranges::equal(trajectory_times(p), p.keyframe_times));
    ASSERT_EQ(keyframe_matrix(p, 23).size(), 14u * 12);
    // Index 24 is one past the last keyframe and must give an empty matrix.
    EXPECT_TRUE(keyframe_matrix(p, 24).empty());
    // The first keyframe is the static state; at 2 s the ramp has arrived and the jump landed.
    EXPECT_EQ(p.static_matrix, keyframe_matrix(p, 0));
    const auto last = keyframe_matrix(p, 22);
    // The ramp ends at (1, 1, 0), azimuth 45. That is 15 degrees past R on the 70 degree segment
    // to Rss, so R gets cos(19.3 degrees) = 0.944 and Rss the sine, 0.330.
    const float t = 15.0f / 70.0f * 1.5707964f;
    EXPECT_NEAR(last[12 * 12 + R], std::cos(t), 1e-6);
    EXPECT_NEAR(last[12 * 12 + Rss], std::sin(t), 1e-6);
    EXPECT_EQ(last[12 * 12 + C], 0.0f);
    EXPECT_EQ(last[13 * 12 + Rss], 1.0f);
    EXPECT_EQ(last[13 * 12 + Lss], 0.0f);
    // Just before the jump the locked object is still on Lss.
    EXPECT_EQ(keyframe_matrix(p, 21)[13 * 12 + Lss], 1.0f);

    // Trajectory: 4 objects x 3 per time; the ramp halfway at 1.5 s.
    const std::size_t mid = 11;  // 1.50 s
    EXPECT_NEAR(p.keyframe_times[mid], 1.5, 1e-9);
    const auto halfway = trajectory_positions(p, mid);
    ASSERT_EQ(halfway.size(), 4u * 3);
    // Positions are x, y, z for each object in turn, so index 2 * 3 is the x of the ramp, half of
    // its way from 0 to 1.
    EXPECT_NEAR(halfway[2 * 3 + 0], 0.5f, 1e-6);
    EXPECT_NEAR(halfway[2 * 3 + 1], 1.0f, 1e-6);
    // The trajectory holds the position written in the block, with z at 0.5, although channel lock
    // sends the sound to Rss at ear level.
    EXPECT_EQ(trajectory_positions(p, 22)[3 * 3 + 2], 0.5f);
    EXPECT_TRUE(trajectory_positions(p, 24).empty());

    // Divergence and channel lock are not rendered faithfully; cartesian plain objects are.
    EXPECT_FALSE(p.objects[0].is_approximate);
    EXPECT_TRUE(p.objects[1].is_approximate);
    EXPECT_FALSE(p.objects[2].is_approximate);
    EXPECT_TRUE(p.objects[3].is_approximate);
    EXPECT_EQ(p.objects[0].gain, 0.5f);
    EXPECT_EQ(p.objects[2].block_count, 2u);
    EXPECT_EQ(p.objects[2].first_duration, 1.0);
    // Blocks are left out unless they are asked for, while `block_count` still gives their number.
    EXPECT_TRUE(p.objects[2].blocks.empty());

    // The same file planned with its blocks kept: the blocks must come back as written, and
    // keyframes and motion must not change because of it.
    auto wb = plan_for(dir / "m.wav", 14, true);
    ASSERT_TRUE(wb && *wb);
    const auto& blocks = (*wb)->objects[3].blocks;
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[1].jump_position);
    EXPECT_EQ(blocks[1].rtime, 2.0);
    EXPECT_EQ(blocks[1].position, (Vec3f{1, 0, 0.5f}));
    EXPECT_EQ(blocks[1].coordinates_given, 7);
    EXPECT_TRUE(blocks[1].cartesian);
    EXPECT_EQ((*wb)->keyframe_times, p.keyframe_times);
    EXPECT_EQ((*wb)->motion, p.motion);
}

TEST(RenderPlan, BedsOnlyAndLabelFamilies) {
    test::TempDir dir;
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    test::write_adm_wav(dir / "b.wav", spec, 10);
    auto r = plan_for(dir / "b.wav", 6);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().full());
    const RenderPlan& p = **r;
    EXPECT_EQ(p.bed_labels, (std::vector<std::string>{"M+030", "M-030", "M+000", "LFE1", "M+110", "M-110"}));
    // With no objects there is nothing to sample, so the plan has one keyframe at 0 whose matrix
    // is the static one.
    EXPECT_EQ(p.keyframe_times, std::vector<double>{0.0});
    EXPECT_EQ(keyframe_matrix(p, 0), p.static_matrix);
    EXPECT_FALSE(p.is_dynamic);
    // Positions belong to objects only, so a plan of beds has none, although its one time is still
    // listed.
    EXPECT_TRUE(trajectory_positions(p, 0).empty());
    EXPECT_TRUE(std::ranges::equal(trajectory_times(p), std::vector<double>{0.0}));
    EXPECT_EQ(at(p.static_matrix, 5, Lss), 1.0f);

    // An ITU 7.1.4 bed: the heights do not map, so the first height channel is refused.
    spec.bed = test::bed_channels(test::BedLayout::seven_one_four, test::LabelFamily::itu);
    test::write_adm_wav(dir / "h.wav", spec, 10);
    auto h = plan_for(dir / "h.wav", 12);
    // A bed channel that cannot be routed fails the whole plan; it is not dropped in silence. The
    // message gives the channel's name and ID, not the label that failed to map.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().full(),
              "Unsupported ADM DirectSpeakers channel TopFrontLeft (AC_00011009); cannot determine bed routing");
}

// A master whose chna rows and channels are written by hand.
struct HandMaster {
    std::string channels;  // audioChannelFormat elements
    std::vector<Bytes> rows;
    std::string extra;     // further ADM elements
};

// Joins AT_n to AS_n to AC_n for n from 1 to 4, so a test only has to supply the channels and the
// rows that name them. Anything numbered higher must bring its own track and stream formats in
// `extra`. A reference to a channel the test did not define stays in the document and leads
// nowhere.
std::filesystem::path write_hand(const test::TempDir& dir, const std::string& name, const HandMaster& m,
                                 std::uint16_t channels = 4) {
    std::string axml = "<audioFormatExtended>" + m.channels + m.extra;
    for (int i = 1; i <= 4; ++i)
        axml += "<audioTrackFormat audioTrackFormatID=\"AT_" + std::to_string(i) + "\"><audioStreamFormatIDRef>AS_" +
                std::to_string(i) + "</audioStreamFormatIDRef></audioTrackFormat><audioStreamFormat audioStreamFormatID=\"AS_" +
                std::to_string(i) + "\"><audioChannelFormatIDRef>AC_" + std::to_string(i) +
                "</audioChannelFormatIDRef></audioStreamFormat>";
    axml += "</audioFormatExtended>";
    test::WavSpec w;
    w.channels = channels;
    w.before_data = {{"chna", test::chna_payload(m.rows)}, {"axml", bytes_of(axml)}};
    // The count is samples, not frames: four frames of silence for every channel.
    test::write_wav(dir / name, w, std::vector<float>(channels * 4, 0.0f));
    return dir / name;
}

// Both `attrs` and `body` go into the element as they are, so the caller writes the quotes and any
// escapes.
std::string ch(int n, const std::string& attrs, const std::string& body = "") {
    return "<audioChannelFormat audioChannelFormatID=\"AC_" + std::to_string(n) + "\" " + attrs + ">" + body +
           "</audioChannelFormat>";
}

TEST(RenderPlan, EntryResolution) {
    test::TempDir dir;
    // The label "x" maps to nothing, which leaves the channel's name, "Centre", to decide the
    // routing.
    const std::string lbl = "<audioBlockFormat><speakerLabel>x</speakerLabel></audioBlockFormat>";
    // Only X is given. The expected position (1, 1, 0) below shows what the other two fall back
    // to: Y to 1 and Z to 0.
    const std::string pos = "<audioBlockFormat><cartesian>1</cartesian><position coordinate=\"X\">1</position></audioBlockFormat>";
    HandMaster m;
    m.channels = ch(1, "audioChannelFormatName=\"Centre\"", lbl) +   // no type: routes by name
                 ch(2, "audioChannelFormatName=\"Thing\"") +          // no type, no position
                 ch(3, "audioChannelFormatName=\"Mover\"", pos) +     // no type, a position
                 ch(4, "audioChannelFormatName=\"L\" typeLabel=\"0001\"") +
                 ch(5, "audioChannelFormatName=\"L\" typeLabel=\"0001\"");
    // Five of the nine rows add something to the plan: ATU_1, ATU_4 and ATU_5 are beds, ATU_2 and
    // ATU_3 objects. ATU_9 repeats the channel and track of ATU_4 and is only counted. ATU_6 names
    // track 0, ATU_7 track 5 of 4, and ATU_8 a track format that does not exist, so these three
    // yield nothing. ATU_4 also shows that a channel's own type 0001 wins over a pack whose ID
    // carries 0003.
    m.rows = {test::chna_entry(1, "ATU_1", "AT_1", ""), test::chna_entry(2, "ATU_2", "AT_2", "AP_00031001"),
              test::chna_entry(3, "ATU_3", "AT_3", ""), test::chna_entry(4, "ATU_4", "AT_4", "AP_00031001"),
              test::chna_entry(4, "ATU_5", "AT_5", ""),  // a second bed channel on track 4
              test::chna_entry(4, "ATU_9", "AT_4", ""),  // the first one named again: no third
              test::chna_entry(0, "ATU_6", "AT_1", ""), test::chna_entry(5, "ATU_7", "AT_1", ""),
              test::chna_entry(2, "ATU_8", "AT_9", "")};
    // The AT_5 to AC_5 chain is spelled out here because `write_hand` joins only the first four.
    m.extra = R"(<audioPackFormat audioPackFormatID="AP_00031001" audioPackFormatName="Packed"></audioPackFormat>)"
              R"(<audioObject audioObjectName="Named"><audioTrackUIDRef>ATU_3</audioTrackUIDRef></audioObject>)"
              R"(<audioTrackFormat audioTrackFormatID="AT_5"><audioStreamFormatIDRef>AS_5</audioStreamFormatIDRef>)"
              R"(</audioTrackFormat><audioStreamFormat audioStreamFormatID="AS_5"><audioChannelFormatIDRef>AC_5)"
              R"(</audioChannelFormatIDRef></audioStreamFormat>)";
    auto r = plan_for(write_hand(dir, "m.wav", m), 4);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().full());
    const RenderPlan& p = **r;
    ASSERT_EQ(p.beds.size(), 3u);
    EXPECT_EQ(p.bed_labels, (std::vector<std::string>{"Centre", "L", "L"}));
    EXPECT_EQ(at(p.static_matrix, 1, C), 1.0f);
    EXPECT_EQ(at(p.static_matrix, 4, L), 2.0f);  // two bed channels on one track add up
    EXPECT_EQ(p.repeated_bed_entries, 1u);
    ASSERT_EQ(p.objects.size(), 2u);
    EXPECT_EQ(p.objects[0].name, "Packed");  // pack name when no audioObject names the UID
    // A channel without blocks still becomes an object, placed at the front with a gain of 1, and
    // so it feeds C alone.
    EXPECT_EQ(p.objects[0].position, (Vec3f{0, 1, 0}));
    EXPECT_EQ(p.objects[0].gain, 1.0f);
    EXPECT_TRUE(p.objects[0].is_approximate);  // no blocks: not cartesian
    EXPECT_EQ(p.objects[0].block_count, 0u);
    EXPECT_EQ(p.objects[1].name, "Named");
    EXPECT_EQ(p.objects[1].position, (Vec3f{1, 1, 0}));
    EXPECT_FALSE(p.objects[1].is_approximate);
    EXPECT_EQ(at(p.static_matrix, 2, C), 1.0f);
}

TEST(RenderPlan, TypeCodesAndSkips) {
    test::TempDir dir;
    // A DirectSpeakers pack reference makes an unlabelled channel a bed, and then it must route.
    HandMaster ds;
    ds.channels = ch(1, "audioChannelFormatName=\"Mystery\"");
    ds.rows = {test::chna_entry(1, "ATU_1", "AT_1", "AP_00010002")};
    auto e = plan_for(write_hand(dir, "ds.wav", ds), 4);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full(), "Unsupported ADM DirectSpeakers channel Mystery (AC_1); cannot determine bed routing");

    // HOA, Matrix, odd-length type labels and empty packs without position: nothing to
    // render, and the plan says so.
    HandMaster skip;
    // Four ways of being unrenderable: two types by their codes, a type label of two digits
    // instead of four, and a channel with neither type nor position. The third is refused even
    // though its name, "L", would route as a bed.
    skip.channels = ch(1, "typeDefinition=\"HOA\" typeLabel=\"0004\"") + ch(2, "typeLabel=\"0002\"") +
                    ch(3, "typeLabel=\"01\" audioChannelFormatName=\"L\"") + ch(4, "audioChannelFormatName=\"Thing\"");
    skip.rows = {test::chna_entry(1, "ATU_1", "AT_1", ""), test::chna_entry(2, "ATU_2", "AT_2", ""),
                 test::chna_entry(3, "ATU_3", "AT_3", ""), test::chna_entry(4, "ATU_4", "AT_4", "")};
    auto s = plan_for(write_hand(dir, "skip.wav", skip), 4);
    ASSERT_FALSE(s);
    // The same four rows are counted under both reasons. The missing audioTrackUID elements do not
    // stop a plan by themselves: the documents in `EntryResolution` have none either and still
    // give beds and objects.
    EXPECT_EQ(s.error().full(),
              "no renderable content: 4 chna entries name audioTrackUIDs the document lacks (first ATU_1); "
              "4 chna entries are of a kind this tool does not render "
              "(HOA, Matrix, channels of no known kind, type 01)");

    // A pack whose name says object makes a position-less channel an object.
    HandMaster named;
    named.channels = ch(1, "audioChannelFormatName=\"Thing\"");
    named.rows = {test::chna_entry(1, "ATU_1", "AT_1", "AP_X")};
    // The ID "AP_X" carries no type code, so only the pack's name can decide. The same channel
    // without a pack was refused above.
    named.extra = R"(<audioPackFormat audioPackFormatID="AP_X" audioPackFormatName="My_Atmos_Obj"></audioPackFormat>)";
    auto n = plan_for(write_hand(dir, "named.wav", named), 4);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->objects.size(), 1u);
}

TEST(RenderPlan, NoPlanAndErrors) {
    test::TempDir dir;
    const auto spec = reference_master();
    test::write_adm_wav(dir / "adm.wav", spec, 1);
    // The bound is inclusive, 1024 passes and 1025 does not, and it is tested on the count handed
    // to the builder, since the file has only 14 channels.
    auto big = plan_for(dir / "adm.wav", 1025);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().full(), "ADM source channel count 1025 exceeds the supported maximum of 1024");
    EXPECT_TRUE(*plan_for(dir / "adm.wav", 1024));

    test::write_pcm_wav(dir / "plain.wav", 48000, 2, std::vector<float>(8, 0.0f));
    // The inner optional is what is tested here: a file without ADM is no error, just a plan that
    // is absent.
    EXPECT_FALSE(*plan_for(dir / "plain.wav", 2));

    auto with = [&](const std::string& name, std::vector<test::ExtraChunk> chunks) {
        test::WavSpec w;
        w.channels = 14;
        w.before_data = std::move(chunks);
        test::write_wav(dir / name, w, std::vector<float>(14, 0.0f));
        return plan_for(dir / name, 14);
    };
    // One of the two chunks alone does not make an ADM file, so both cases give an absent plan
    // instead of an error.
    EXPECT_FALSE(*with("no_axml.wav", {{"chna", test::adm_chna(spec)}}));
    EXPECT_FALSE(*with("no_chna.wav", {{"axml", bytes_of(test::adm_axml(spec))}}));
    // Every entry beyond the channel count: nothing to render, and the plan says why.
    auto beyond = plan_for((test::write_adm_wav(dir / "m.wav", spec, 4), dir / "m.wav"), 0);
    ASSERT_FALSE(beyond);
    EXPECT_NE(beyond.error().full().find("chna entries name tracks beyond the file's 0 channels"), std::string::npos)
            << beyond.error().full();

    // The offsets count bytes from the start of the payload, and "<a>" takes three, so each fault
    // lies at 3. 0xC3 opens a two-byte character that "(" cannot finish, which is invalid, while
    // E2 82 at the end of the text is only incomplete; the two give different messages.
    const std::vector<std::pair<std::vector<test::ExtraChunk>, std::string>> errors{
        {{{"chna", Bytes(3)}, {"axml", bytes_of("<a/>")}}, "chna chunk is too small"},
        {{{"chna", test::adm_chna(spec)}, {"axml", bytes_of("<a>\xC3(</a>")}},
         "ADM axml is not UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
        {{{"chna", test::adm_chna(spec)}, {"axml", bytes_of("<a>\xE2\x82")}},
         "ADM axml is not UTF-8: incomplete utf-8 byte sequence from index 3"},
        {{{"chna", test::adm_chna(spec)}, {"axml", bytes_of("<a></b>")}},
         "ADM XML parse error: mismatched end tag: expected </a>, found </b> at byte 3"},
        {{{"chna", test::adm_chna(spec)}, {"axml", bytes_of("<a>&lol;</a>")}},
         "ADM XML text decode error: undefined entity &lol;"},
    };
    int i = 0;
    for (const auto& [chunks, msg] : errors) {
        auto r = with("e" + std::to_string(i++) + ".wav", chunks);
        ASSERT_FALSE(r) << msg;
        EXPECT_EQ(r.error().full(), msg);
    }
    ByteBuilder cut;
    cut.chunk("fmt ", test::fmt_payload({.channels = 14, .bits = 24})).chunk("data", Bytes(14 * 3));
    // The axml header promises 1000 bytes and four follow, so the file ends inside the chunk. The
    // error must be that of the short read, not one about the XML. The chunk is laid down by hand
    // because its size has to disagree with its content.
    cut.chunk("chna", test::adm_chna(spec)).raw("axml").u32(1000).raw("<a/>");
    test::write_file(dir / "cut.wav", wave("RIFF", cut));
    auto c = plan_for(dir / "cut.wav", 14);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().full(), "failed to fill whole buffer");
}

TEST(RenderPlan, StreamFormatListingTheTrackReferenceFirst) {
    test::TempDir dir;
    auto spec = reference_master();
    // Finding a channel must not depend on the order of the references inside a stream format, so
    // the plan has to keep its ten beds and four objects.
    spec.stream_track_ref_first = true;
    test::write_adm_wav(dir / "m.wav", spec, 10);
    auto r = plan_for(dir / "m.wav", 14);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->beds.size(), 10u);
    EXPECT_EQ((*r)->objects.size(), 4u);
}

// A channel of many blocks, its text over many pieces of the payload, is counted from the
// file where its start tag lies: its blocks are read into room made for all of them.
TEST(RenderPlan, LongChannelIsReadIntoRoomForAllItsBlocks) {
    test::TempDir dir;
    std::string blocks;
    // Ten thousand blocks past the constant, so that the channel is long enough to be counted
    // ahead of reading.
    const std::size_t count = kCountBlocksAfter + 10000;
    for (std::size_t i = 0; i < count; ++i)
        blocks += "<audioBlockFormat rtime=\"" + test::adm_time(i * 0.01) +
                  "\" duration=\"00:00:00.01000\"><cartesian>1</cartesian><position coordinate=\"X\">" +
                  std::to_string(i % 2) + "</position></audioBlockFormat>";
    // The comment is a whole piece long, which pushes the channel's start tag past the first
    // piece. The track format names AC_1 directly, with no stream format between them, and this
    // must resolve as well.
    const std::string axml = "<a><!-- " + std::string(kAdmXmlPiece, '-') + " -->" + ch(1, "typeLabel=\"0003\"", blocks) +
                             "<audioTrackFormat audioTrackFormatID=\"AT_1\"><audioStreamFormatIDRef>AC_1</audioStreamFormatIDRef></audioTrackFormat></a>";
    test::WavSpec w;
    w.channels = 1;
    const std::vector<Bytes> rows{test::chna_entry(1, "ATU_1", "AT_1", "")};
    w.before_data = {{"chna", test::chna_payload(rows)}, {"axml", bytes_of(axml)}};
    test::write_wav(dir / "m.wav", w, std::vector<float>(1, 0.0f));
    const auto plan = plan_for(dir / "m.wav", 1, true);
    ASSERT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().full());
    ASSERT_EQ((*plan)->objects.size(), 1u);
    const std::vector<AdmBlock>& read = (*plan)->objects[0].blocks;
    EXPECT_EQ(read.size(), count);
    // Capacity equal to size shows that the room was made once, for the exact count. A vector that
    // grew by appending would normally end with spare room.
    EXPECT_EQ(read.capacity(), count);
    // The last block proves that the list is complete to its end. Both sides parse the same time
    // text, so they can be compared exactly.
    EXPECT_EQ(read.back().rtime, parse_adm_time(test::adm_time((count - 1) * 0.01)));
}

TEST(RenderPlan, PolarDbAndLateObjectsAreApproximate) {
    test::TempDir dir;
    test::AdmSpec spec;
    test::AdmBlockSpec polar;
    polar.rtime = 0.0;
    // Azimuth 30 in a polar block is to the left, so x is -sin(30 degrees) = -0.5. `pan_ring`
    // counts the other way, with 30 degrees at R.
    polar.polar = {{30, 0, 1}};
    auto db = test::cartesian_block(0.0, 0.0, {0, 1, 0});
    db.gain = -6.0f;
    db.gain_in_db = true;
    // Each object is approximate for a reason of its own: polar coordinates, a gain in decibels,
    // and a first block that starts at 1 s instead of 0.
    spec.objects = {{"Polar", {polar}}, {"Db", {db}}, {"Late", {test::cartesian_block(1.0, 1.0, {0, 1, 0})}}};
    test::write_adm_wav(dir / "m.wav", spec, 10);
    auto r = plan_for(dir / "m.wav", 3);
    ASSERT_TRUE(r && *r);
    for (const auto& o : (*r)->objects) EXPECT_TRUE(o.is_approximate) << o.name;
    EXPECT_NEAR((*r)->objects[0].position[0], -0.5f, 1e-6);
    EXPECT_EQ((*r)->objects[1].gain, -6.0f);  // stored as written
}

// ---------------------------------------------------------------------------------------
// Real masters
// ---------------------------------------------------------------------------------------

std::uint16_t channels_of(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> head(4096);
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    const std::string h(head.data(), static_cast<std::size_t>(f.gcount()));
    const auto fmt = h.find("fmt ");
    if (fmt == std::string::npos) return 0;
    // The count lies ten bytes after the start of "fmt ": four for the ID, four for the chunk size
    // and two for the format tag. It is stored low byte first. The casts to unsigned char keep a
    // byte of 0x80 or more from being sign-extended into the upper bits.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(h[fmt + 10]) |
                                      (static_cast<unsigned char>(h[fmt + 11]) << 8));
}

TEST(RenderPlanSamples, RealMasters) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    const auto dir = test::samples_dir() / "adm-bwf";

    const auto pt = dir / "wavinfo_Test_ADM_ProTools.wav";
    auto p = plan_for(pt, channels_of(pt), true);
    ASSERT_TRUE(p) << p.error().full();
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->beds.size(), 10u);
    EXPECT_EQ((*p)->bed_labels.front(), "RoomCentricLeft");
    EXPECT_EQ((*p)->objects.size(), 4u);
    EXPECT_EQ((*p)->objects.front().name, "Atmos_Obj_1");
    EXPECT_EQ(at((*p)->static_matrix, 1, L), 1.0f);

    EXPECT_TRUE((*p)->is_dynamic);
    EXPECT_EQ((*p)->objects[0].block_count, 95u);
    // The number of blocks counted and the number kept must agree, since this plan was built with
    // its blocks.
    EXPECT_EQ((*p)->objects[0].blocks.size(), 95u);
    EXPECT_TRUE((*p)->objects[3].is_approximate);  // it carries object size (depth)

    // The Composer masters: two objects and no bed.
    for (const char* name : {"dolby_sample_adm_file_0.wav", "dolby_sample_adm_file_1.wav"}) {
        auto d = plan_for(dir / name, channels_of(dir / name));
        ASSERT_TRUE(d) << name << ": " << d.error().full();
        ASSERT_TRUE(*d) << name;
        EXPECT_TRUE((*d)->beds.empty()) << name;
        EXPECT_EQ((*d)->object_tracks, (std::vector<PlanObjectTrack>{{"Atmos_Obj_1", 1}, {"Atmos_Obj_2", 2}})) << name;
    }
    auto fq = plan_for(dir / "fq_dolby_metadata.wav", channels_of(dir / "fq_dolby_metadata.wav"));
    ASSERT_TRUE(fq && *fq);
    EXPECT_EQ((*fq)->bed_labels, (std::vector<std::string>{"RoomCentricLeft", "RoomCentricRight"}));
    EXPECT_EQ((*fq)->objects.size(), 1u);

    // The EBU renderer's file resolves through its stream formats and stops at its U-030 channel.
    const auto ear = dir / "ear_test_bwf.wav";
    auto e = plan_for(ear, channels_of(ear));
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().full().starts_with("Unsupported ADM DirectSpeakers channel")) << e.error().full();
    EXPECT_EQ(e.error().full(),  // the U-030 channel
              "Unsupported ADM DirectSpeakers channel unnamed (AC_00011003); cannot determine bed routing");
}

// ---------------------------------------------------------------------------------------
// Hostile axml
// ---------------------------------------------------------------------------------------

TEST(RenderPlanHostile, HostileAxmlEndsInBoundedErrors) {
    test::TempDir dir;
    const auto spec = reference_master();
    auto with_axml = [&](const std::string& name, const std::string& axml) {
        test::WavSpec w;
        w.channels = 14;
        w.before_data = {{"chna", test::adm_chna(spec)}, {"axml", bytes_of(axml)}};
        test::write_wav(dir / name, w, std::vector<float>(14, 0.0f));
        return plan_for(dir / name, 14);
    };
    std::string deep;
    // Each tag takes three bytes, so 1024 open levels end at byte 3072, where the tag that goes
    // one too deep begins. The other 198,975 are never reached.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    EXPECT_EQ(with_axml("deep.wav", deep).error().full(),
              "ADM XML parse error: elements nested deeper than 1024 levels at byte 3072");

    std::string tiny;
    // A million siblings are not nested, so the depth bound does not apply; the document parses to
    // its end and fails only for want of a root.
    for (int i = 0; i < 1000000; ++i) tiny += "<b/>";
    auto t = with_axml("tiny.wav", "<a>" + tiny + "</a>");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().full(), "the axml has no ADM root (no audioFormatExtended)");

    // An attribute of 8 MiB is accepted; the error comes from the entity after it.
    auto huge = with_axml("huge.wav", "<a x=\"" + std::string(8 << 20, 'v') + "\">&undefined;</a>");
    EXPECT_EQ(huge.error().full(), "ADM XML text decode error: undefined entity &undefined;");

    // Expanded, &c; would be 7 * 6 * 10 = 420 characters. Entities declared in the document are
    // not taken up at all, so the reference counts as undefined.
    auto laughs = with_axml("lol.wav",
                            "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
                            "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;\">]><l>&c;</l>");
    EXPECT_EQ(laughs.error().full(), "ADM XML text decode error: undefined entity &c;");
}

// The axml is read a piece at a time into the parser: a document refused early is read
// only up to about its fault, and a character cut by a piece's end is still whole.
TEST(RenderPlanHostile, AxmlIsReadOnlyUntilTheDocumentIsRefused) {
    test::TempDir dir;
    const auto spec = reference_master();
    // The payload's first bytes are written, the rest of its declared size is a hole.
    auto with_axml = [&](const std::string& name, const std::string& head, std::uint32_t declared) {
        test::WavSpec w;
        w.channels = 14;
        // The axml has to be the last chunk, after the audio, because the file is then lengthened
        // at its end to fill up the declared size.
        w.after_data = {{"chna", test::adm_chna(spec)}, {"axml", bytes_of(head), declared}};
        test::write_wav(dir / name, w, std::vector<float>(14, 0.0f));
        std::filesystem::resize_file(dir / name, std::filesystem::file_size(dir / name) + (declared - head.size()));
        return dir / name;
    };
    const std::string refused = "<?xml version=\"1.0\"?><ebuCoreMain><coreMetadata></ebuCoreMain>";
    constexpr std::uint32_t kDeclared = 256u << 20;
    const auto big = with_axml("big.wav", refused, kDeclared);
    auto r = plan_for(big, 14);
    ASSERT_FALSE(r);
    // `coreMetadata` is still open when the root's end tag arrives, and that tag's place in the
    // text is the byte reported.
    EXPECT_EQ(r.error().full(), "ADM XML parse error: mismatched end tag: expected </coreMetadata>, found "
                                "</ebuCoreMain> at byte " + std::to_string(refused.find("</ebuCoreMain>")));
    // An opened master holds only where its axml lies; its plan reads it only up to the fault.
    const auto master = open_master(big);
    ASSERT_TRUE(master) << master.error().full();
    // The counter covers the whole process, so nothing else may read between the two calls.
    const std::uint64_t before_plan = test::bytes_read_by_process();
    const auto from_master = master_render_plan(*master, true);
    const std::uint64_t read_by_plan = test::bytes_read_by_process() - before_plan;
    ASSERT_FALSE(from_master);
    EXPECT_EQ(from_master.error().full(), r.error().full());
    // Zero would mean that the counter does not work, and then the upper bound below would prove
    // nothing.
    EXPECT_GT(read_by_plan, 0u);
    EXPECT_LE(read_by_plan, 2 * kAdmXmlPiece);

    // Texts around the ends of the first pieces: a euro sign cut by the first piece's end,
    // then a bad byte in the third piece, found at its place in the whole payload.
    const std::string valid = test::adm_axml(spec);
    const std::size_t close = valid.rfind("</");
    auto padded = [&](std::string tail) {
        std::string xml = valid.substr(0, close) + "<!--";
        // The filler stops one byte short of a piece, so the first byte of the euro sign ends
        // piece one and the other two open piece two. The document up to `close` has to be shorter
        // than a piece, because the filler's length is unsigned.
        xml += std::string(kAdmXmlPiece - 1 - xml.size(), 'x') + "\xE2\x82\xAC" + tail;
        return xml;
    };
    const std::string whole = padded("-->" + valid.substr(close));
    auto ok = with_axml("cut_char.wav", whole, static_cast<std::uint32_t>(whole.size()));
    test::write_adm_wav(dir / "same.wav", spec, 1);
    auto expected = plan_for(dir / "same.wav", 14);
    ASSERT_TRUE(expected && *expected);
    const auto got = plan_for(ok, 14);
    ASSERT_TRUE(got && *got) << (got ? "no plan" : got.error().full());
    // The padding is only an XML comment, so the plan must equal that of the same master without
    // it, in every field compared.
    EXPECT_EQ(**got, **expected);

    // The euro sign ends at one piece plus 2, and the filler adds a piece and 5 more, so the bad
    // byte sits at two pieces plus 7.
    const std::string bad = padded(std::string(kAdmXmlPiece + 5, 'y') + "\xFF-->" + valid.substr(close));
    const auto bad_byte = with_axml("bad_byte.wav", bad, static_cast<std::uint32_t>(bad.size()));
    const auto b = plan_for(bad_byte, 14);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().full(), "ADM axml is not UTF-8: invalid utf-8 sequence of 1 bytes from index " +
                                    std::to_string(2 * kAdmXmlPiece + 7));
}

// The axml read once for its reader and its watchers: the watchers take each byte once, in
// order, whether the reader read it or `finish` did, and stop it when they want no more. The
// first read that fails is kept with the byte it could not supply, whichever read comes after.
TEST(AxmlPayload, WatchersTakeEachByteOnceAndTheFirstFailedReadIsKept) {
    test::TempDir dir;
    std::string payload(2 * kAdmXmlPiece + 1000, '\0');
    // The letters run through the alphabet, so text that is shifted by a byte does not match.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    test::WavSpec w;
    w.channels = 1;
    w.before_data = {{"axml", bytes_of(payload)}};
    test::write_wav(dir / "m.wav", w, std::vector<float>(1, 0.0f));
    const auto master = open_master(dir / "m.wav");
    ASSERT_TRUE(master && master->axml) << (master ? "no axml" : master.error().full());
    const WavChunk& place = *master->axml;

    struct Case {
        const char* name;
        std::size_t reader_reads;    // pieces of 1,000 bytes the reader asks for before finish
        std::size_t watchers_want;   // bytes after which the watchers say they want no more
    };
    const Case cases[] = {
            {"the reader reads none", 0, payload.size()},
            {"the reader stops early", 3, payload.size()},
            {"the watchers stop first", 5, 2500},
            {"the watchers stop inside a piece finish reads", 1, kAdmXmlPiece + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        // Counts calls made after the watchers have returned false; there must be none, neither
        // from the reader's reads nor from `finish`.
        std::size_t calls_after_stop = 0;
        const auto watchers = [&](std::string_view piece, bool last) {
            if (seen.size() >= c.watchers_want) ++calls_after_stop;
            seen += piece;
            // `last` has to be true on the piece that completes the payload and on no other.
            EXPECT_EQ(last, seen.size() == payload.size());
            return seen.size() < c.watchers_want;
        };
        AxmlPayload axml(master->file, place, watchers);
        std::string text;
        std::uint64_t read = 0;
        for (std::size_t i = 0; i < c.reader_reads; ++i) ASSERT_TRUE(axml.append(read, text, 1000));
        // The reader's text must be whole even after the watchers have stopped: in the third case
        // it asks for 5,000 bytes while they want only 2,500.
        EXPECT_EQ(text, payload.substr(0, read));
        EXPECT_TRUE(axml.finish());
        EXPECT_EQ(calls_after_stop, 0u);
        // Watchers that stop early still get their last piece whole, so they may have seen more
        // than they wanted. The lower bound is checked on its own, and the bytes are compared as a
        // prefix of the payload.
        const std::size_t expected = c.watchers_want >= payload.size() ? payload.size() : seen.size();
        EXPECT_GE(seen.size(), std::min(c.watchers_want, payload.size()));
        EXPECT_EQ(seen, payload.substr(0, expected));
        EXPECT_FALSE(axml.failure());
    }

    // The medium fails from a byte in the second piece on: the reader meets it, `finish`
    // and a later read beyond it meet it again, and the first is the one kept.
    const std::uint64_t bad = place.offset + kAdmXmlPiece + 123;
    // The fault is set before the first read of the new AxmlPayload and stays until the end of the
    // test.
    InjectedReadFault fault(dir / "m.wav", bad, EIO);
    std::string seen;
    const auto keep = [&](std::string_view piece, bool) {
        seen += piece;
        return true;
    };
    AxmlPayload axml(master->file, place, keep);
    std::string text;
    std::uint64_t read = 0;
    ASSERT_TRUE(axml.append(read, text, kAdmXmlPiece));
    const auto failed = axml.append(read, text, kAdmXmlPiece);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "Input/output error (os error 5)");
    // A failed read leaves the position where it was, at the end of the first piece, and the
    // watchers have seen nothing beyond it.
    EXPECT_EQ(read, kAdmXmlPiece);
    EXPECT_FALSE(axml.finish());
    EXPECT_EQ(seen, payload.substr(0, kAdmXmlPiece));
    // This read starts past the faulty byte and fails as well, but it must not replace the failure
    // already kept.
    EXPECT_FALSE(axml.read_from(kAdmXmlPiece + 500, [](std::string_view, bool) { return true; }));
    ASSERT_TRUE(axml.failure());
    // The byte is counted from the start of the file, not of the payload.
    EXPECT_EQ(axml.failure()->byte, bad);
    EXPECT_EQ(axml.failure()->error.full(), "Input/output error (os error 5)");
}

TEST(RenderPlanHostile, OneChannelNamedByManyRowsWithManyBlocks) {
    // 65,535 chna rows on one object channel with 20,000 blocks. Rows that repeat a track
    // and a channel are one object; spread over 1,024 tracks they are 1,024 objects, and
    // the bounds refuse their automation before it costs minutes.
    test::TempDir dir;
    std::string blocks;
    for (int i = 0; i < 20000; ++i)
        blocks += "<audioBlockFormat rtime=\"" + test::adm_time(i * 0.01) +
                  "\" duration=\"00:00:00.01000\"><cartesian>1</cartesian><position coordinate=\"X\">" +
                  std::to_string(i % 2) + "</position></audioBlockFormat>";
    const std::string axml = "<a>" + ch(1, "typeLabel=\"0003\"", blocks) +
                             "<audioTrackFormat audioTrackFormatID=\"AT_1\"><audioStreamFormatIDRef>AC_1</audioStreamFormatIDRef></audioTrackFormat></a>";
    std::vector<Bytes> rows(65535, test::chna_entry(1, "ATU_1", "AT_1", ""));
    test::WavSpec w;
    w.channels = 1;
    w.before_data = {{"chna", test::chna_payload(rows)}, {"axml", bytes_of(axml)}};
    test::write_wav(dir / "one.wav", w, std::vector<float>(1, 0.0f));
    auto one = plan_for(dir / "one.wav", 1);
    ASSERT_TRUE(one && *one) << (one ? "no plan" : one.error().full());
    EXPECT_EQ((*one)->objects.size(), 1u);
    EXPECT_EQ((*one)->objects[0].block_count, 20000u);
    // Of 65,535 identical rows the first makes the object, and the other 65,534 are only counted.
    EXPECT_EQ((*one)->repeated_object_entries, 65534u);

    constexpr std::uint16_t kTracks = 1024;
    // The remainder runs from 0 to 1023, and adding 1 gives tracks 1 to 1024, each named by 63 or
    // 64 rows.
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = test::chna_entry(static_cast<std::uint16_t>(i % kTracks + 1), "ATU_1", "AT_1", "");
    w.channels = kTracks;
    w.before_data = {{"chna", test::chna_payload(rows)}, {"axml", bytes_of(axml)}};
    test::write_wav(dir / "m.wav", w, std::vector<float>(kTracks, 0.0f));
    // Blocks are kept here, because the bound is on their memory: 1,024 objects of 20,000 blocks
    // are 20,480,000 blocks, which pass 512 MiB at 27 bytes each.
    auto r = plan_for(dir / "m.wav", kTracks, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with("ADM render plan object blocks exceed the supported maximum of 512 MiB"))
        << r.error().full();

    // 32 channels of 1,100 blocks at times of their own, each on all 1,024 tracks: 32,768
    // objects over 35,200 times, more evaluations than the bound allows.
    std::string channels;
    std::string track_formats;
    rows.clear();
    for (int k = 1; k <= 32; ++k) {
        std::string own;
        // The shift of 0.1 ms per channel gives each channel its own times. At most it is 3.2 ms,
        // less than the 10 ms between blocks, so no two channels coincide.
        for (int i = 0; i < 1100; ++i)
            own += "<audioBlockFormat rtime=\"" + test::adm_time(i * 0.01 + k * 0.0001) +
                   "\" duration=\"00:00:00.01000\"><cartesian>1</cartesian><position coordinate=\"X\">" +
                   std::to_string(i % 2) + "</position></audioBlockFormat>";
        channels += ch(k, "typeLabel=\"0003\"", own);
        track_formats += "<audioTrackFormat audioTrackFormatID=\"AT_" + std::to_string(k) +
                         "\"><audioStreamFormatIDRef>AC_" + std::to_string(k) + "</audioStreamFormatIDRef></audioTrackFormat>";
        for (std::uint16_t t = 1; t <= kTracks; ++t)
            rows.push_back(test::chna_entry(t, "ATU_1", "AT_" + std::to_string(k), ""));
    }
    w.before_data = {{"chna", test::chna_payload(rows)}, {"axml", bytes_of("<a>" + channels + track_formats + "</a>")}};
    test::write_wav(dir / "many.wav", w, std::vector<float>(kTracks, 0.0f));
    // Planned without blocks, so this run is about the evaluations: 32,768 objects times 35,200
    // times is more than 1.15 billion.
    auto plain = plan_for(dir / "many.wav", kTracks);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().full().starts_with("ADM automation needs ")) << plain.error().full();
}

}  // namespace
}  // namespace tavik
