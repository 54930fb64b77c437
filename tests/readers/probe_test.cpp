#include "readers/probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "readers/adm.hpp"
#include "readers/chna.hpp"
#include "readers/wav.hpp"
#include "support/adm_builder.hpp"
#include "support/dbmd_builder.hpp"
#include "support/golden.hpp"
#include "support/master_reader.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A plan with `n` objects (track indices 1..n) moving through the given per-time positions:
// each object's track has a keyframe at every time, so its position there is the one
// given (or, after a non-finite one, not finite either).
RenderPlan plan_with(std::size_t n, std::vector<double> times, std::vector<float> trajectory) {
    RenderPlan plan;
    for (std::size_t i = 0; i < n; ++i) {
        const auto track = static_cast<std::uint32_t>(i + 1);
        const std::string name = "Obj " + std::to_string(i + 1);
        PlanObject object;
        object.name = name;
        object.track_index = track;
        plan.objects.push_back(object);
        plan.object_tracks.push_back({name, track});
    }
    plan.motion.beds.assign(n * 12, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        KeyframeTrack track;
        for (std::size_t j = 0; j < times.size(); ++j) {
            const float* p = trajectory.data() + (j * n + i) * 3;
            track.push(times[j], {p[0], p[1], p[2]}, 1.0f, PanParams{});
        }
        plan.motion.tracks.push_back(std::move(track));
        plan.motion.object_track.push_back(static_cast<std::uint32_t>(i));
        plan.motion.object_row.push_back(static_cast<std::uint32_t>(i + 1));
    }
    plan.is_dynamic = times.size() > 1;
    plan.keyframe_times = std::move(times);
    plan.source_channels = static_cast<std::uint32_t>(n);
    return plan;
}

// One object, T times, every position (0, 1, 0) except the ones given.
RenderPlan one_object(std::size_t times, std::vector<std::pair<std::size_t, std::array<float, 3>>> at) {
    std::vector<double> t(times);
    std::vector<float> traj;
    for (std::size_t j = 0; j < times; ++j) {
        t[j] = static_cast<double>(j) * 0.5;
        traj.insert(traj.end(), {0.0f, 1.0f, 0.0f});
    }
    for (const auto& [j, p] : at)
        for (int k = 0; k < 3; ++k) traj[j * 3 + static_cast<std::size_t>(k)] = p[static_cast<std::size_t>(k)];
    return plan_with(1, std::move(t), std::move(traj));
}

FileProbe probe_of(const RenderPlan& plan) {
    FileProbe p;
    fill_from_render_plan(p, plan);
    return p;
}

TEST(Probe, FormatText) {
    EXPECT_EQ(wav_format_text(1, false, 24), "PCM WAV 24-bit");
    EXPECT_EQ(wav_format_text(1, true, 24), "PCM RF64 24-bit");
    EXPECT_EQ(wav_format_text(3, true, 32), "Float RF64 32-bit");
    EXPECT_EQ(wav_format_text(3, false, 64), "Float WAV 64-bit");
    EXPECT_EQ(wav_format_text(2, false, 4), "0x0002");
    EXPECT_EQ(wav_format_text(0xFFFE, false, 24), "0xfffe");
}

TEST(Probe, Anomalies) {
    // The largest excess wins; its detail names the time index.
    auto p = probe_of(one_object(10, {{3, {0.5f, 1.5f, 0.0f}}, {7, {0.0f, 1.6f, 0.0f}}}));
    ASSERT_EQ(p.anomalies.size(), 1u);
    EXPECT_EQ(p.anomalies[0], (ProbeAnomaly{ObjectSubject{1, "Obj 1"}, AnomalyKind::PositionOutOfRange, "[0.00, 1.60, 0.00] at keyframe 7 exceeds ±1"}));

    // Non-finite first, then out of range; ties keep the earliest time.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    p = probe_of(one_object(6, {{2, {-1.5f, 0.0f, 0.0f}}, {4, {0.0f, 0.0f, 1.5f}}, {5, {nan, 0.0f, 0.0f}}}));
    ASSERT_EQ(p.anomalies.size(), 2u);
    EXPECT_EQ(p.anomalies[0], (ProbeAnomaly{ObjectSubject{1, "Obj 1"}, AnomalyKind::NonFinitePosition, "NaN/Inf coordinate in automation"}));
    EXPECT_EQ(p.anomalies[1].detail, "[-1.50, 0.00, 0.00] at keyframe 2 exceeds ±1");

    // The tolerance is 1.02.
    EXPECT_TRUE(probe_of(one_object(2, {{1, {1.01f, -1.02f, 0.0f}}})).anomalies.empty());
    EXPECT_EQ(probe_of(one_object(2, {{1, {1.03f, 0.0f, 0.0f}}})).anomalies.size(), 1u);

    // A plan without a motion for its objects has no positions to judge.
    auto plan = one_object(4, {{3, {2.0f, 0.0f, 0.0f}}});
    plan.motion = {};
    EXPECT_TRUE(probe_of(plan).anomalies.empty());
}

TEST(Probe, Motion) {
    // A static plan: ranges 0 and max_z the object's z.
    auto p = probe_of(plan_with(2, {0.0}, {0.1f, 0.2f, 0.3f, -0.5f, 1.0f, 0.75f}));
    ASSERT_EQ(p.motion.size(), 2u);
    EXPECT_EQ(p.motion[0], (ObjectMotion{1, 0.0f, 0.0f, 0.0f, static_cast<double>(0.3f)}));
    EXPECT_EQ(p.motion[1], (ObjectMotion{2, 0.0f, 0.0f, 0.0f, 0.75}));
    EXPECT_FALSE(p.trajectory);
    EXPECT_EQ(p.is_dynamic, false);

    // Ranges over the finite positions only.
    const float inf = std::numeric_limits<float>::infinity();
    p = probe_of(one_object(4, {{0, {-0.5f, 1.0f, 0.0f}}, {1, {0.5f, 0.5f, 0.25f}}, {2, {inf, 9.0f, 9.0f}}}));
    EXPECT_EQ(p.motion[0], (ObjectMotion{1, 1.0f, 0.5f, 0.25f, 0.25}));

    // No finite position at all: zeros.
    p = probe_of(plan_with(1, {0.0}, {inf, 0.0f, 0.0f}));
    EXPECT_EQ(p.motion[0], (ObjectMotion{1, 0.0f, 0.0f, 0.0f, 0.0}));
}

// The positions are walked in stretches at once and summed up after: equal worst excesses
// and equal extremes (+0 and -0) in different stretches, a non-finite position in a late
// one and the picked trajectory times read as one walk reads them.
TEST(Probe, WalkInStretchesReadsAsOneWalk) {
    const std::size_t times = 1000;
    std::vector<double> t(times);
    std::vector<float> positions(times * 6);
    for (std::size_t j = 0; j < times; ++j) {
        t[j] = static_cast<double>(j) * 0.25;
        // Dyadic values: the cursor's interpolation at each time gives them back exactly.
        const float wave = static_cast<float>(j % 16) / 16.0f;
        positions[j * 6 + 0] = wave;
        positions[j * 6 + 1] = 1.0f - wave;
        positions[j * 6 + 2] = 0.0f;
        positions[j * 6 + 3] = -wave;
        positions[j * 6 + 4] = 0.5f;
        positions[j * 6 + 5] = 0.25f * wave;
    }
    const auto set = [&](std::size_t j, std::size_t object, std::array<float, 3> p) {
        std::copy(p.begin(), p.end(), positions.begin() + static_cast<std::ptrdiff_t>(j * 6 + object * 3));
    };
    set(130, 0, {1.5f, 0.0f, 0.0f});   // the worst excess of object 1 ...
    set(870, 0, {0.0f, -1.5f, 0.0f});  // ... and its equal, later
    set(10, 1, {0.0f, 0.5f, -0.0f});   // z: -0 and +0 both the least, -0 first
    set(990, 1, {0.0f, 0.5f, 0.0f});
    set(700, 1, {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
    set(720, 1, {1.875f, 0.0f, 0.0f});
    const auto plan = plan_with(2, std::move(t), std::move(positions));

    const auto walked = [&](std::size_t parts) {
        FileProbe p;
        fill_from_render_plan(p, plan, parts);
        return p;
    };
    const FileProbe one = walked(1);
    ASSERT_EQ(one.anomalies.size(), 3u);
    EXPECT_EQ(one.anomalies[0].detail, "[1.50, 0.00, 0.00] at keyframe 130 exceeds ±1");
    EXPECT_EQ(one.anomalies[1].kind, AnomalyKind::NonFinitePosition);
    EXPECT_EQ(one.anomalies[2].detail, "[1.88, 0.00, 0.00] at keyframe 720 exceeds ±1");
    const auto text = json::to_json(one, serialize_file_probe);
    for (std::size_t parts : {2, 3, 7, 100, 999, 5000})
        EXPECT_EQ(json::to_json(walked(parts), serialize_file_probe), text) << parts << " stretches";
    EXPECT_EQ(json::to_json(probe_of(plan), serialize_file_probe), text);
}

TEST(Probe, TrajectorySampling) {
    struct Case {
        std::size_t times, samples, second, last_but_one;
    };
    const Case cases[] = {{1000, 200, 5, 990}, {480, 240, 2, 476}, {240, 240, 1, 238}, {2, 2, 1, 0}};
    for (const auto& c : cases) {
        std::vector<double> times(c.times);
        std::vector<float> positions(c.times * 6, 0.0f);
        for (std::size_t j = 0; j < c.times; ++j) {
            times[j] = static_cast<double>(j);
            positions[j * 6 + 3] = static_cast<float>(j);  // x of the second object
        }
        const auto plan = plan_with(2, std::move(times), std::move(positions));
        const auto t = probe_of(plan).trajectory;
        ASSERT_TRUE(t) << c.times;
        ASSERT_EQ(t->times.size(), c.samples) << c.times;
        EXPECT_EQ(t->times[1], static_cast<float>(c.second));
        EXPECT_EQ(t->times[c.samples - 2], static_cast<float>(c.last_but_one));
        EXPECT_EQ(t->times.back(), static_cast<float>(c.times - 1));
        EXPECT_EQ(t->positions.size(), c.samples * 6);
        EXPECT_EQ(t->positions[(c.samples - 1) * 6 + 3], static_cast<float>(c.times - 1));
        EXPECT_EQ(t->object_track_indices, (std::vector<std::uint32_t>{1, 2}));
    }
    // Positions a plan has no motion for are written as zeros.
    auto plan = one_object(3, {{0, {0.5f, 0.5f, 0.5f}}});
    auto t = probe_of(plan).trajectory;
    ASSERT_TRUE(t);
    EXPECT_EQ(t->positions, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f}));
    plan.motion = {};
    t = probe_of(plan).trajectory;
    ASSERT_TRUE(t);
    EXPECT_EQ(t->positions, std::vector<float>(9, 0.0f));
    // No objects, or a single time: no trajectory.
    EXPECT_FALSE(probe_of(plan_with(0, {0.0, 1.0}, {})).trajectory);
}

// The text handed to a head scan `size` bytes at a time (a few sizes when none is given).
AxmlHeadScan scan_in_pieces(std::string_view xml, std::size_t size) {
    AxmlHeadScan scan;
    const auto bytes = bytes_of(xml);
    for (std::size_t at = 0; at < bytes.size(); at += size)
        scan.add(std::span(bytes).subspan(at, std::min(size, bytes.size() - at)));
    return scan;
}

AxmlHeadScan scan_in_pieces(std::string_view xml) {
    // Every size must agree; the one returned is checked by the caller.
    const AxmlHeadScan by3 = scan_in_pieces(xml, 3);
    for (std::size_t size : {1, 2, 5, 7}) {
        const AxmlHeadScan other = scan_in_pieces(xml, size);
        EXPECT_EQ(other.programme_start(), by3.programme_start()) << xml << " in pieces of " << size;
        EXPECT_EQ(other.binaural_modes(), by3.binaural_modes()) << xml << " in pieces of " << size;
    }
    return by3;
}

TEST(Probe, ProgrammeStartScan) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"(<audioProgramme audioProgrammeID="APR_1001" start="00:00:10.00000" end="x">)", "00:00:10.00000"},
        {R"(<AUDIOPROGRAMME START="01:00:00.00000">)", "01:00:00.00000"},
        {R"(<audioProgramme id="a"></audioProgramme><audioProgramme start="00:00:02.0">)", "00:00:02.0"},
        {R"(<audioProgramme xstart="7">)", "7"},  // a name that merely ends in start
        {R"(<audioProgramme start="00:00:01.0>)", std::nullopt},  // the closing quote lies past '>'
        {R"(<audioProgramme start="a>"<audioProgramme start="b">)", "b"},
        {"<audioProgramme start=\"\xFF\"><audioProgramme start=\"ok\">", "ok"},
        {R"(<audioProgramme start="&amp;">)", "&amp;"},  // as written
        {R"(<audioProgramme start="1")", std::nullopt},   // no '>' at all
        {R"(<audioProgrammeLabel start="3">)", "3"},
        {"", std::nullopt},
    };
    for (const auto& [xml, want] : cases) {
        EXPECT_EQ(scan_programme_start(bytes_of(xml)), want) << xml;
        EXPECT_EQ(scan_in_pieces(xml).programme_start(), want) << xml;
    }
}

TEST(Probe, BinauralCounts) {
    const std::pair<const char*, std::optional<BinauralModeCounts>> cases[] = {
        {R"(<a binauralRenderMode="Near"/><b binauralRenderMode="near"/><c BINAURALRENDERMODE="off"/>)",
         BinauralModeCounts{1, 2, 0, 0}},
        {R"(<a binauralRenderMode="MID"/><b binauralrendermode="far">)", BinauralModeCounts{0, 0, 1, 1}},
        {R"(<a binauralRenderMode="nearish"/>)", BinauralModeCounts{}},  // found, counts nothing
        {R"(<a binauralRenderMode=""/>)", BinauralModeCounts{}},
        {R"(<a binauralRenderMode = "near"/>)", std::nullopt},  // blanks: not the attribute
        {R"(<a binauralRenderMode="near)", std::nullopt},       // no closing quote
        {R"(binauralRenderMode=")", std::nullopt},
        {"short", std::nullopt},
    };
    for (const auto& [xml, want] : cases) {
        EXPECT_EQ(count_binaural_render_modes(bytes_of(xml)), want) << xml;
        EXPECT_EQ(scan_in_pieces(xml).binaural_modes(), want) << xml;
    }
}

// Cuts that fall inside a tag name, an attribute name, a value and a multi-byte character
// (the axml of hours of automation is scanned a piece at a time).
TEST(Probe, HeadScanInPiecesReadsAsTheWholeText) {
    const std::string xml = "<x binauralRenderMode=\"near\"/><audioProgramme a=\"1\"><audioProgramme start=\"\xFF\">"
                            "<y BinauralRenderMode=\"off\"/><audioProgramme start=\"00:00:\xC3\xA9\"><z "
                            "binauralRenderMode=\"near\"/><w binauralRenderMode=\"far";
    const auto whole_start = scan_programme_start(bytes_of(xml));
    const auto whole_modes = count_binaural_render_modes(bytes_of(xml));
    ASSERT_EQ(whole_start, "00:00:\xC3\xA9");
    ASSERT_EQ(whole_modes, (BinauralModeCounts{1, 2, 0, 0}));
    for (std::size_t size = 1; size <= xml.size(); ++size) {
        const AxmlHeadScan scan = scan_in_pieces(xml, size);
        EXPECT_EQ(scan.programme_start(), whole_start) << size;
        EXPECT_EQ(scan.binaural_modes(), whole_modes) << size;
    }
}

TEST(ProbeJson, KeyOrderNullsAndOmittedIamf) {
    FileProbe p;
    p.path = "/masters/a \"b\".wav";
    p.format = "PCM WAV 24-bit";
    p.channels = 12;
    p.sample_rate = 48000;
    p.bits_per_sample = 24;
    p.duration_secs = 3.0;
    p.file_bytes = 1234;
    p.has_chna = true;
    p.has_axml = true;
    p.beds = {{1, "RoomCentricLeft"}};
    p.objects = {{11, "Obj", {0.5f, std::numeric_limits<float>::quiet_NaN(), 0.1f}, 0.7f}};
    p.is_dynamic = true;
    p.anomalies = {{ObjectSubject{11, "Obj"}, AnomalyKind::NonFinitePosition, "NaN/Inf coordinate in automation"}};
    p.motion = {{11, 0.25f, 0.0f, 0.1f, static_cast<double>(0.1f)}};
    p.trajectory = ObjectTrajectory{{0.0f, 1.5f}, {11}, {0.5f, 1.0f, 0.0f, 0.5f, std::numeric_limits<float>::infinity(), 0.1f}};
    p.programme_start = "00:00:00.00000";
    p.binaural_modes = BinauralModeCounts{1, 2, 3, 4};
    p.binaural_source = BinauralSource::DbmdSeg10;
    const std::string want =
        R"({"path":"/masters/a \"b\".wav","format":"PCM WAV 24-bit","container":"wav","is_rf64":false,"channels":12,)"
        R"("sample_rate":48000,"bits_per_sample":24,"duration_secs":3.0,"file_bytes":1234,"has_chna":true,)"
        R"("has_axml":true,"has_dbmd":false,"beds":[{"track_index":1,"label":"RoomCentricLeft"}],)"
        R"("objects":[{"track_index":11,"name":"Obj","position":[0.5,null,0.1],"gain":0.7}],"is_dynamic":true,)"
        R"("anomalies":[{"track_index":11,"name":"Obj","kind":"non-finite position","detail":"NaN/Inf coordinate in automation"}],)"
        R"("dbmd":null,"motion":[{"track_index":11,"d_x":0.25,"d_y":0.0,"d_z":0.1,"max_z":0.10000000149011612}],)"
        R"("trajectory":{"times":[0.0,1.5],"object_track_indices":[11],"positions":[0.5,1.0,0.0,0.5,null,0.1]},)"
        R"("programme_start":"00:00:00.00000","binaural_modes":{"off":1,"near":2,"mid":3,"far":4},)"
        R"("binaural_source":"dbmdseg10"})";
    EXPECT_EQ(json::to_json(p, serialize_file_probe), want);

    // An empty probe: empty lists, nulls, still no iamf key.
    EXPECT_EQ(json::to_json(FileProbe{}, serialize_file_probe),
              R"({"path":"","format":"","container":"wav","is_rf64":false,"channels":0,"sample_rate":0,)"
              R"("bits_per_sample":0,"duration_secs":0.0,"file_bytes":0,"has_chna":false,"has_axml":false,)"
              R"("has_dbmd":false,"beds":[],"objects":[],"is_dynamic":null,"anomalies":[],"dbmd":null,"motion":[],)"
              R"("trajectory":null,"programme_start":null,"binaural_modes":null,"binaural_source":null})");

    // With an IAMF description the object ends with it, written by its own writer.
    FileProbe iamf;
    iamf.container = ContainerKind::Iamf;
    iamf.iamf = IamfProbe{};
    const auto text = json::to_json(iamf, serialize_file_probe);
    const std::string tail = R"("binaural_source":null,"iamf":)" + json::to_json(*iamf.iamf, serialize_iamf_probe) + "}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NE(text.find(R"("container":"iamf")"), std::string::npos);
}

// A generated master: a 7.1.2 bed with Dolby labels, a static object, a moving one and one
// placed outside the room, binaural render modes in the axml, and a dbmd chunk. The golden
// record was checked key by key against the rules of the probe and its parts.
TEST(ProbeJson, GeneratedMasterGolden) {
    test::TempDir dir;
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    adm.programme_start = "00:00:10.00000";
    adm.bed_binaural_render_mode = "off";
    auto still = test::cartesian_block(0.0, 0.1, {-0.5f, 0.5f, 0.25f});
    still.gain = 0.7f;
    adm.objects.push_back({"Still", {still}, "near"});
    adm.objects.push_back({"Mover",
                           {test::cartesian_block(0.0, 0.05, {-1.0f, 1.0f, 0.0f}),
                            test::cartesian_block(0.05, 0.05, {1.0f, 0.5f, 0.5f})},
                           "Far"});
    adm.objects.push_back({"Outside", {test::cartesian_block(0.0, 0.1, {0.0f, 1.5f, 0.0f})}, "mid"});

    test::Seg10Spec s10;
    s10.trims[4] = {.mode = 0, .centre_db = 3.0f, .surround_db = -1.5f, .overhead_balance = 0x85};
    s10.binaural = {0x80, 0x81, 0x82, 0x84};
    s10.trim_bypass = {0, 1, 0, 0};
    test::WavSpec base;
    base.after_data.push_back({"dbmd", test::as_chunk_bytes(test::build_dbmd(
                                           test::typical_dbmd({.dialnorm_code = 23}, {.downmix_byte = 0x42}, s10)))});
    const auto path = dir / "master.wav";
    test::write_adm_wav(path, adm, 4800, base);

    auto p = test::probe_master(path);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->path, path.string());
    p->path = "master.wav";  // the temporary folder differs from run to run
    test::expect_golden(test::golden_path(__FILE__, "probe_generated_master.json"),
                        json::to_json(*p, serialize_file_probe));
}

// ---- the probe of an opened master ----

std::vector<std::uint8_t> dbmd_with_modes(std::vector<std::uint8_t> modes) {
    test::Seg10Spec s10;
    s10.binaural = std::move(modes);
    return test::build_dbmd(test::typical_dbmd({}, {}, s10));
}

TEST(ProbeFile, ContainerFields) {
    test::TempDir dir;
    // 1,000,001 data bytes of 2-channel 16-bit at 48 kHz: 250,000 whole frames.
    test::WavSpec spec{.channels = 2, .bits = 16};
    const auto path = dir / "odd.wav";
    test::write_wav_bytes(path, spec, test::Bytes(1000001));
    auto p = test::probe_master(path);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->path, path.string());
    EXPECT_EQ(p->format, "PCM WAV 16-bit");
    EXPECT_EQ(p->container, ContainerKind::Wav);
    EXPECT_FALSE(p->is_rf64);
    EXPECT_EQ(p->channels, 2);
    EXPECT_EQ(p->sample_rate, 48000u);
    EXPECT_EQ(p->bits_per_sample, 16);
    EXPECT_EQ(p->duration_secs, 250000.0 / 48000.0);
    EXPECT_EQ(p->file_bytes, std::filesystem::file_size(path));
    EXPECT_FALSE(p->has_chna || p->has_axml || p->has_dbmd);
    EXPECT_FALSE(p->is_dynamic || p->dbmd || p->trajectory || p->programme_start || p->binaural_modes ||
                 p->binaural_source || p->iamf);

    const auto rf64 = dir / "rf64.wav";
    test::write_wav(rf64, {.channels = 1, .bits = 24, .rf64 = true}, std::vector<float>(3, 0.0f));
    p = test::probe_master(rf64);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->format, "PCM RF64 24-bit");
    EXPECT_TRUE(p->is_rf64);

    const auto adpcm = dir / "adpcm.wav";
    test::write_wav_bytes(adpcm, {.channels = 1, .bits = 4, .format_tag = 2}, test::Bytes(10));
    p = test::probe_master(adpcm);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->format, "0x0002");
    EXPECT_EQ(p->duration_secs, 0.0);  // 4 bits per sample: a frame of 0 whole bytes

    // Widths wider than any sample coding, or of no bits, are refused, not described.
    const struct {
        const char* name;
        test::WavSpec spec;
        const char* error;
    } refused[] = {
            {"65535-bit PCM", {.channels = 1, .bits = 65535}, "unsupported bits_per_sample = 65535"},
            {"0-bit PCM", {.channels = 2, .bits = 0}, "unsupported bits_per_sample = 0"},
            {"0-bit float", {.channels = 2, .bits = 0, .format_tag = 3}, "unsupported bits_per_sample = 0"},
            {"0-bit ADPCM", {.channels = 1, .bits = 0, .format_tag = 2}, "unsupported bits_per_sample = 0"},
            {"72-bit float", {.channels = 2, .bits = 72, .format_tag = 3}, "unsupported bits_per_sample = 72"},
            {"65535-bit ADPCM", {.channels = 1, .bits = 65535, .format_tag = 2}, "unsupported bits_per_sample = 65535"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        test::write_wav_bytes(dir / "refused.wav", r.spec, test::Bytes(64));
        const auto q = test::probe_master(dir / "refused.wav");
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().full(), std::string("parse WAV container: ") + r.error);
    }

    const auto missing = test::probe_master(dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error("parse WAV container", open_wav(dir / "missing.wav").error()));
    EXPECT_TRUE(missing.error().full().starts_with("parse WAV container: open ")) << missing.error().full();
}

// A chna that repeats one object entry 65,535 times over 14 tracks holds 14 objects: the
// repeats are the file's problem, and the answer stays the size of what the file holds.
TEST(ProbeFile, RepeatedChnaEntriesAreOneObjectEach) {
    test::TempDir dir;
    test::AdmSpec adm;
    std::vector<test::AdmBlockSpec> blocks;
    for (int i = 0; i < 50; ++i)
        blocks.push_back(test::cartesian_block(0.02 * i, 0.02, {0.02f * static_cast<float>(i) - 0.5f, 1.0f, 0.0f}));
    adm.objects.push_back({"Swirl", blocks});
    const auto one = read_chna_table(test::adm_chna(adm)).value().at(0);
    constexpr std::uint16_t kTracks = 14;
    std::vector<test::Bytes> entries;
    for (std::size_t i = 0; i < 65535; ++i)
        entries.push_back(test::chna_entry(static_cast<std::uint16_t>(i % kTracks + 1), one.uid, one.track_ref,
                                           one.pack_ref));
    const auto path = dir / "repeats.wav";
    test::write_wav(path,
                    {.channels = kTracks,
                     .before_data = {{"chna", test::chna_payload(entries)}, {"axml", test::bytes_of(test::adm_axml(adm))}}},
                    std::vector<float>(kTracks * 4800, 0.0f));

    const auto p = test::probe_master(path);
    ASSERT_TRUE(p) << p.error().full();
    ASSERT_EQ(p->objects.size(), kTracks);
    for (std::uint32_t t = 1; t <= kTracks; ++t) EXPECT_EQ(p->objects[t - 1].track_index, t);
    // The one audioTrackUID on every track is a fault of its own.
    ASSERT_EQ(p->anomalies.size(), 2u);
    EXPECT_EQ(p->anomalies[0].kind, AnomalyKind::RepeatedChna);
    EXPECT_EQ(p->anomalies[0].detail, "65521 chna entries repeat the track and channel of an earlier object");
    EXPECT_EQ(anomaly_kind_text(p->anomalies[0]), "repeated chna entries");
    EXPECT_EQ(p->anomalies[1], (ProbeAnomaly{ChunkSubject{"chna"}, AnomalyKind::AdmFault,
                                             fmt::format("60853 chna entries put an audioTrackUID on a second track "
                                                         "(first: {} is on tracks 1 and 2)",
                                                         one.uid)}));
    EXPECT_LT(json::to_json(*p, serialize_file_probe).size(), std::size_t{64} << 10);
}

// ADM references that lead back to where they started, and a track that an export named
// from 100,000 audioObjects: each is told once, with the IDs or the track and the count,
// and read in one pass (a loop of 100,000 objects costs no call stack).
TEST(ProbeFile, ReferenceLoopsAndCrowdedTracksAreTold) {
    test::AdmSpec adm;
    for (const char* name : {"Lead", "Pad", "Keys"}) adm.objects.push_back({name, {test::cartesian_block(0.0, 0.0, {0, 1, 0})}});
    const std::string plain = test::adm_axml(adm);
    const auto chna = read_chna_table(test::adm_chna(adm)).value();
    const std::string pack1 = chna.at(0).pack_ref, pack2 = chna.at(1).pack_ref, uid1 = chna.at(0).uid;
    // The axml with `text` written first inside the element whose start tag begins `tag`.
    const auto inside = [](std::string axml, std::string_view tag, std::string_view text) {
        const std::size_t at = axml.find(tag);
        EXPECT_NE(at, std::string::npos) << tag;
        axml.insert(axml.find('>', at) + 1, text);
        return axml;
    };
    const auto object = [](std::string_view id) { return fmt::format(R"(<audioObject audioObjectID="{}")", id); };
    const auto sub = [](std::string_view id) { return fmt::format("<audioObjectIDRef>{}</audioObjectIDRef>", id); };
    const auto pack = [](std::string_view id) { return fmt::format(R"(<audioPackFormat audioPackFormatID="{}")", id); };
    const auto pack_ref = [](std::string_view id) { return fmt::format("<audioPackFormatIDRef>{}</audioPackFormatIDRef>", id); };
    // `n` more audioObjects before the first, each naming the next as a sub-object (the
    // last naming the first again when `loop`) or each naming the first object's track.
    const auto many = [&](std::size_t n, bool loop, bool on_track) {
        std::string objects;
        objects.reserve(n * 128);
        for (std::size_t i = 0; i < n; ++i) {
            objects += fmt::format(R"(<audioObject audioObjectID="AO_X{}" audioObjectName="Copy">)", i);
            if (on_track) objects += fmt::format("<audioTrackUIDRef>{}</audioTrackUIDRef>", uid1);
            else if (i + 1 < n || loop) objects += sub(fmt::format("AO_X{}", (i + 1) % n));
            objects += "</audioObject>\n";
        }
        std::string axml = plain;
        axml.insert(axml.find(object("AO_1002")), objects);
        return axml;
    };
    struct Case {
        std::string name;
        std::string axml;
        std::vector<ProbeAnomaly> told;
    };
    const auto loop = [](std::string detail) { return ProbeAnomaly{ChunkSubject{"axml"}, AnomalyKind::AdmReferenceLoop, std::move(detail)}; };
    const Case cases[] = {
            {"no references", plain, {}},
            {"an object that names itself", inside(plain, object("AO_1002"), sub("AO_1002")),
             {loop("audioObject AO_1002 refers to itself")}},
            {"two objects that name each other",
             inside(inside(plain, object("AO_1002"), sub("AO_1003")), object("AO_1003"), sub("AO_1002")),
             {loop("audioObjects AO_1002, AO_1003 refer to one another in a loop")}},
            {"sub-objects that meet again without a loop",
             inside(inside(plain, object("AO_1002"), sub("AO_1003") + sub("AO_1004")), object("AO_1003"), sub("AO_1004")),
             {}},
            {"a complementary object is no sub-object",
             inside(plain, object("AO_1002"), "<audioComplementaryObjectIDRef>AO_1002</audioComplementaryObjectIDRef>"),
             {}},
            {"two loops",
             inside(inside(inside(plain, object("AO_1002"), sub("AO_1002")), object("AO_1003"), sub("AO_1004")),
                    object("AO_1004"), sub("AO_1003")),
             {loop("2 loops of audioObject references (first: audioObject AO_1002 refers to itself)")}},
            {"packs that hold each other", inside(inside(plain, pack(pack1), pack_ref(pack2)), pack(pack2), pack_ref(pack1)),
             {loop(fmt::format("audioPackFormats {}, {} refer to one another in a loop", pack1, pack2))}},
            {"a chain of 100,000 objects", many(100'000, false, false), {}},
            {"a loop of 100,000 objects", many(100'000, true, false),
             {loop("audioObjects AO_X0, AO_X1, AO_X2, AO_X3, AO_X4, AO_X5, AO_X6, AO_X7 and 99992 more refer to one "
                   "another in a loop")}},
            {"64 objects on one track", many(63, false, true), {}},
            {"100,001 objects on one track", many(100'000, false, true),
             {{TrackSubject{1, "axml"}, AnomalyKind::CrowdedTrack, "track 1 is named by 100001 audioObjects"}}},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "loops.wav";
        test::write_wav(path,
                        {.channels = 3, .before_data = {{"chna", test::adm_chna(adm)}, {"axml", test::bytes_of(c.axml)}}},
                        std::vector<float>(3 * 4800, 0.0f));
        const auto p = test::probe_master(path);
        ASSERT_TRUE(p) << p.error().full();
        EXPECT_EQ(p->objects.size(), 3u);
        EXPECT_EQ(p->anomalies, c.told);
    }
    EXPECT_EQ(anomaly_kind_text(AnomalyKind::AdmReferenceLoop, ""), "ADM references loop");
    EXPECT_EQ(anomaly_kind_text(AnomalyKind::CrowdedTrack, ""), "track named by too many audioObjects");
}

// A chna may name tracks the file does not have (a 14-channel file declaring 65,535
// entries): they are no objects, the probe says once how many there are, and the answer
// stays the size of what the file holds, also when no entry names a real track.
TEST(ProbeFile, ChnaEntriesWithoutTrackAreOneAnomaly) {
    test::TempDir dir;
    test::AdmSpec adm;
    adm.objects.push_back({"Swirl", {test::cartesian_block(0.0, 0.1, {0.5f, 1.0f, 0.0f})}});
    const auto one = read_chna_table(test::adm_chna(adm)).value().at(0);
    constexpr std::uint16_t kTracks = 14;
    const auto entries_for = [&](std::uint32_t first, std::uint32_t count) {
        std::vector<test::Bytes> entries;
        for (std::uint32_t t = first; t < first + count; ++t)
            entries.push_back(test::chna_entry(static_cast<std::uint16_t>(t), one.uid, one.track_ref, one.pack_ref));
        return entries;
    };
    const auto concat = [](std::vector<test::Bytes> a, const std::vector<test::Bytes>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<test::Bytes> entries;
        bool axml;
        std::size_t objects;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
            {"every track up to 65,535", entries_for(1, 65535), true, kTracks,
             "65521 chna entries name tracks the file does not have (14 channels)"},
            {"only tracks the file lacks", entries_for(kTracks + 1, 65521), true, 0,
             "65521 chna entries name tracks the file does not have (14 channels)"},
            {"no axml", entries_for(1, 20), false, 0,
             "6 chna entries name tracks the file does not have (14 channels)"},
            {"unused entries name no track", concat(entries_for(0, 1), entries_for(1, kTracks)), true, kTracks,
             std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WavSpec spec{.channels = kTracks};
        spec.before_data.push_back({"chna", test::chna_payload(c.entries)});
        if (c.axml) spec.before_data.push_back({"axml", test::bytes_of(test::adm_axml(adm))});
        const auto path = dir / "lies.wav";
        test::write_wav(path, spec, std::vector<float>(kTracks * 4800, 0.0f));

        const auto p = test::probe_master(path);
        ASSERT_TRUE(p) << p.error().full();
        ASSERT_EQ(p->objects.size(), c.objects);
        for (std::uint32_t t = 1; t <= c.objects; ++t) EXPECT_EQ(p->objects[t - 1].track_index, t);
        // (One audioTrackUID on every track, and a plan of nothing, are told of as well.)
        std::vector<const ProbeAnomaly*> missing;
        for (const auto& a : p->anomalies)
            if (a.kind == AnomalyKind::MissingTrackChna) missing.push_back(&a);
        if (c.detail) {
            ASSERT_EQ(missing.size(), 1u);
            EXPECT_EQ(missing[0]->detail, *c.detail);
            EXPECT_EQ(anomaly_kind_text(*missing[0]), "chna entries without a track");
        } else {
            EXPECT_TRUE(missing.empty());
        }
        EXPECT_LT(json::to_json(*p, serialize_file_probe).size(), std::size_t{64} << 10);
    }
}

TEST(ProbeFile, NameThatIsNotUtf8ShowsReplacementCharacter) {
    test::TempDir dir;
    const auto path = dir / std::string("take\xff" "1.wav");
    test::write_wav_bytes(path, test::WavSpec{.channels = 2, .bits = 16}, test::Bytes(400));
    auto p = test::probe_master(path);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->path, (dir / "take\xEF\xBF\xBD" "1.wav").string());
    json::Writer w;
    serialize_file_probe(w, *p);
    EXPECT_NE(w.take().find("take\xEF\xBF\xBD" "1.wav"), std::string::npos);
}

TEST(ProbeFile, ChunksWithoutAdmPlan) {
    test::TempDir dir;
    const auto path = dir / "m.wav";
    test::WavSpec spec;
    // A chna without axml: no render plan, but the Dolby metadata is still read.
    spec.after_data.push_back({"chna", test::Bytes(4)});
    spec.after_data.push_back({"dbmd", test::as_chunk_bytes(dbmd_with_modes({0x80, 0x41, 0x00}))});
    test::write_wav(path, spec, std::vector<float>(4, 0.0f));
    const auto p = test::probe_master(path);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_TRUE(p->has_chna);
    EXPECT_FALSE(p->has_axml);
    EXPECT_TRUE(p->has_dbmd);
    EXPECT_TRUE(p->beds.empty() && p->objects.empty() && p->motion.empty() && p->anomalies.empty());
    EXPECT_FALSE(p->is_dynamic);
    ASSERT_TRUE(p->dbmd);
    EXPECT_TRUE(p->dbmd->measurement_metadata_valid);
    // Without axml the modes come from segment 10; unset elements are not counted.
    EXPECT_EQ(p->binaural_modes, (BinauralModeCounts{1, 1, 0, 0}));
    EXPECT_EQ(p->binaural_source, BinauralSource::DbmdSeg10);
}

TEST(ProbeFile, BinauralSource) {
    struct Case {
        const char* name;
        std::optional<std::string> axml;
        std::vector<std::uint8_t> modes;
        std::optional<BinauralModeCounts> want;
        std::optional<BinauralSource> source;
    };
    const std::string with_attrs =
        R"(<audioBlockFormat binauralRenderMode="Near"/><audioBlockFormat binauralRenderMode="Near"/>)"
        R"(<audioBlockFormat binauralRenderMode="off"/>)";
    const Case cases[] = {
        {"axml wins", with_attrs, {0x84, 0x84}, BinauralModeCounts{1, 2, 0, 0}, BinauralSource::Axml},
        {"axml without attributes", "<audioProgramme start=\"00:00:00.0\">", {0x84, 0x42},
         BinauralModeCounts{0, 0, 1, 1}, BinauralSource::DbmdSeg10},
        {"all unset", std::nullopt, {0x00, 0x00}, std::nullopt, std::nullopt},
        {"one unknown", std::nullopt, {0x84, 0x47}, std::nullopt, std::nullopt},
        {"no elements", std::nullopt, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::WavSpec spec;
        if (c.axml) spec.after_data.push_back({"axml", test::bytes_of(*c.axml)});
        spec.after_data.push_back({"dbmd", test::as_chunk_bytes(dbmd_with_modes(c.modes))});
        test::write_wav(dir / "m.wav", spec, std::vector<float>(4, 0.0f));
        const auto p = test::probe_master(dir / "m.wav");
        ASSERT_TRUE(p) << p.error().full();
        EXPECT_EQ(p->binaural_modes, c.want);
        EXPECT_EQ(p->binaural_source, c.source);
        if (c.axml && c.axml->starts_with("<audioProgramme")) {
            EXPECT_EQ(p->programme_start, "00:00:00.0");
        }
    }
}

TEST(ProbeFile, DbmdBeyondTheEndOfTheFile) {
    // A dbmd chunk whose payload runs past the end of the file: nothing of it is read as
    // a report, and the probe lists it as cut with what it declares and what is there.
    test::TempDir dir;
    test::WavSpec spec;
    spec.after_data.push_back({"dbmd", test::as_chunk_bytes(dbmd_with_modes({0x80, 0x41})), 5000});
    test::write_wav(dir / "m.wav", spec, std::vector<float>(4, 0.0f));
    const auto p = test::probe_master(dir / "m.wav");
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_TRUE(p->has_dbmd);
    EXPECT_FALSE(p->dbmd);
    EXPECT_FALSE(p->binaural_modes);
    const auto held = std::filesystem::file_size(dir / "m.wav") - find_chunk(open_wav(dir / "m.wav").value(), "dbmd", ChunkIdMatch::trimmed)->offset;
    ASSERT_EQ(p->anomalies.size(), 1u);
    EXPECT_EQ(p->anomalies[0], (ProbeAnomaly{ChunkSubject{"dbmd"}, AnomalyKind::ChunkCutShort,
                                            fmt::format("the dbmd chunk declares 5000 bytes; the file holds {}", held)}));
    EXPECT_EQ(cut_chunks(*p), std::vector<const ProbeAnomaly*>{&p->anomalies[0]});
    EXPECT_EQ(data_chunk_shortfall(*p), nullptr);
    EXPECT_EQ(anomaly_kind_text(p->anomalies[0]), "dbmd chunk cut short");
}

// A chna whose entry count is beyond the entries it holds is read as far as it goes and
// told about; a count within them is not.
TEST(ProbeFile, ChnaCountBeyondItsEntriesIsAnAnomaly) {
    test::AdmSpec adm;
    adm.objects.push_back({"Swirl", {test::cartesian_block(0.0, 0.1, {0.5f, 1.0f, 0.0f})}});
    const auto one = read_chna_table(test::adm_chna(adm)).value().at(0);
    const test::Bytes entry = test::chna_entry(1, one.uid, one.track_ref, one.pack_ref);
    struct Case {
        const char* name;
        test::Bytes payload;
        std::optional<std::string> detail;
    };
    test::Bytes header_only = test::chna_payload({}, 3);
    const Case cases[] = {
            {"65,535 declared, one held", test::chna_payload(std::span(&entry, 1), 65535),
             "the chna declares 65535 entries; it holds 1"},
            {"3 declared, none held", header_only, "the chna declares 3 entries; it holds 0"},
            {"one declared, one held", test::chna_payload(std::span(&entry, 1)), std::nullopt},
            {"fewer declared than held", test::chna_payload(std::vector<test::Bytes>(3, entry), 1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::WavSpec spec{.channels = 1};
        spec.after_data = {{"chna", c.payload}, {"axml", test::bytes_of(test::adm_axml(adm))}};
        test::write_wav(dir / "m.wav", spec, std::vector<float>(4800, 0.0f));
        const auto p = test::probe_master(dir / "m.wav");
        ASSERT_TRUE(p) << p.error().full();
        std::vector<ProbeAnomaly> want;
        // A table that holds no entry gives nothing to render.
        if (c.payload.size() < 44) want.push_back({ChunkSubject{"axml"}, AnomalyKind::UnusableAdm, "the chna has no entries"});
        if (c.detail) want.push_back({ChunkSubject{"chna"}, AnomalyKind::ShortChnaTable, *c.detail});
        EXPECT_EQ(p->anomalies, want);
        // The entries it holds still make the plan.
        EXPECT_EQ(p->objects.size(), c.payload.size() >= 44 ? 1u : 0u);
    }
}

// A 14-channel master whose chna cycles through its tracks 65,535 times names each bed
// channel thousands of times: one bed channel each all the same (one LFE, its gain once),
// and the repeats told about once.
TEST(ProbeFile, RepeatedBedEntriesAreOneBedChannelEach) {
    test::TempDir dir;
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    for (int i = 0; i < 4; ++i)
        adm.objects.push_back({fmt::format("Obj {}", i), {test::cartesian_block(0.0, 0.1, {0.5f, 1.0f, 0.0f})}});
    const auto table = read_chna_table(test::adm_chna(adm)).value();
    constexpr std::uint16_t kTracks = 14;
    ASSERT_EQ(table.size(), kTracks);
    std::vector<test::Bytes> entries;
    for (std::size_t i = 0; i < 65535; ++i) {
        const ChnaEntry& e = table[i % kTracks];
        entries.push_back(test::chna_entry(static_cast<std::uint16_t>(e.track_index), e.uid, e.track_ref, e.pack_ref));
    }
    const auto path = dir / "repeats.wav";
    test::write_wav(path,
                    {.channels = kTracks,
                     .after_data = {{"chna", test::chna_payload(entries)}, {"axml", test::bytes_of(test::adm_axml(adm))}}},
                    std::vector<float>(kTracks * 4800, 0.0f));

    const auto p = test::probe_master(path);
    ASSERT_TRUE(p) << p.error().full();
    ASSERT_EQ(p->beds.size(), 10u);
    for (std::uint32_t t = 1; t <= 10; ++t) EXPECT_EQ(p->beds[t - 1].track_index, t);
    EXPECT_EQ(std::count_if(p->beds.begin(), p->beds.end(), [](const ProbeBed& b) { return b.label.find("LFE") != std::string::npos; }), 1);
    EXPECT_EQ(p->objects.size(), 4u);
    // Track 1 is named 4,682 times, every other track 4,681 times.
    EXPECT_EQ(p->anomalies,
              (std::vector<ProbeAnomaly>{
                      {ChunkSubject{"chna"}, AnomalyKind::RepeatedChna,
                       "18720 chna entries repeat the track and channel of an earlier object"},
                      {ChunkSubject{"chna"}, AnomalyKind::RepeatedChna,
                       "46801 chna entries repeat the track and channel of an earlier bed channel"}}));

    // The LFE track feeds the LFE output once, not once per entry.
    const auto plan = test::plan_at(path);
    ASSERT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().full());
    EXPECT_EQ((**plan).static_matrix[3 * 12 + 3], 1.0f);
    for (std::size_t i = 0; i < (**plan).static_matrix.size(); ++i) EXPECT_LE((**plan).static_matrix[i], 1.0f) << i;
}

// The real masters: their axml carries no binauralRenderMode attribute, so the counts come
// from dbmd segment 10 (0x84 is mid, 0x80 off).
TEST(ProbeFile, RealMasters) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    const auto dir = test::samples_dir() / "adm-bwf";
    struct Case {
        const char* file;
        std::uint16_t channels;
        double duration;
        std::optional<BinauralModeCounts> modes;
        bool has_dbmd;
        std::optional<std::string> start;
        std::size_t beds = 0;
        std::size_t objects = 0;
        std::optional<bool> dynamic = false;
    };
    // The Dolby samples hold two static objects; the Composer file two bed channels and an
    // object; the Pro Tools file ten bed channels and four moving objects. The EBU renderer
    // file's plan fails on its U+030 channel, so it has none.
    const Case cases[] = {
        {"dolby_sample_adm_file_0.wav", 2, 240000.0 / 48000.0, BinauralModeCounts{0, 0, 2, 0}, true, "00:00:00.00000", 0, 2},
        {"dolby_sample_adm_file_1.wav", 2, 240000.0 / 48000.0, BinauralModeCounts{0, 0, 2, 0}, true, "00:00:00.00000", 0, 2},
        {"fq_dolby_metadata.wav", 3, 480.0 / 48000.0, BinauralModeCounts{0, 0, 3, 0}, true, "00:00:00.00000", 2, 1},
        {"wavinfo_Test_ADM_ProTools.wav", 14, 48048.0 / 48000.0, BinauralModeCounts{1, 0, 13, 0}, true,
         "00:00:00.00000", 10, 4, true},
        {"ear_test_bwf.wav", 4, 12000.0 / 48000.0, std::nullopt, false, std::nullopt, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto p = test::probe_master(dir / c.file);
        ASSERT_TRUE(p) << p.error().full();
        EXPECT_EQ(p->format, "PCM WAV 24-bit");
        EXPECT_EQ(p->channels, c.channels);
        EXPECT_EQ(p->sample_rate, 48000u);
        EXPECT_EQ(p->duration_secs, c.duration);
        EXPECT_EQ(p->file_bytes, std::filesystem::file_size(dir / c.file));
        EXPECT_TRUE(p->has_chna && p->has_axml);
        EXPECT_EQ(p->has_dbmd, c.has_dbmd);
        EXPECT_EQ(p->dbmd.has_value(), c.has_dbmd);
        if (p->dbmd) {
            EXPECT_TRUE(p->dbmd->measurement_metadata_valid);
        }
        EXPECT_EQ(p->programme_start, c.start);
        EXPECT_EQ(p->binaural_modes, c.modes);
        EXPECT_EQ(p->binaural_source, c.modes ? std::optional(BinauralSource::DbmdSeg10) : std::nullopt);
        EXPECT_EQ(p->beds.size(), c.beds);
        EXPECT_EQ(p->objects.size(), c.objects);
        EXPECT_EQ(p->motion.size(), c.objects);
        EXPECT_EQ(p->is_dynamic, c.dynamic);
        EXPECT_EQ(p->trajectory.has_value(), c.dynamic == true);
    }
}

}  // namespace
}  // namespace tavik
