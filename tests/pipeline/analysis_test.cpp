/*
 * Writes small ADM and plain WAV masters to temporary folders, runs them through the analysis, the
 * strip advice and the renderer report import, and compares the outcome with fixed values or with
 * a second check built from the same measurements. AdmMaster supplies the usual nine-track master;
 * other helpers pad it to a distributor's size cap, lengthen it for the stereo alignment or pair
 * it with a renderer report. check_again rebuilds a report from what an analysis holds, and
 * reports are compared as JSON so that every serialized field counts. Real masters run only where
 * the samples are installed.
 */
#include "pipeline/analysis.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "measure/render.hpp"
#include "measure/sync.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "readers/adm.hpp"
#include "readers/master.hpp"
#include "readers/timecode.hpp"
#include "readers/wav.hpp"
#include "strip/run.hpp"
#include "support/adm_builder.hpp"
#include "support/long_automation.hpp"
#include "support/master_reader.hpp"
#include "support/open_counter.hpp"
#include "support/process_io.hpp"
#include "support/read_faults.hpp"
#include "support/renderer_report.hpp"
#include "support/samples.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::json_of;
using test::keys_of;
using test::Lines;
using test::spec;
using test::Warnings;

// The check of an analysis' own measurements under the given file name and stereo outcome.
SpecReport check_again(const DeliverySpec& target, const FileAnalysis& a, std::string name, SyncOutcome sync) {
    // The sibling state is fixed to No, so the rebuilt report can equal a stored one only if that
    // analysis was made with No as well.
    CheckInput in = check_input(a, std::move(name), AtmosSiblingState::No);
    // Replaces whatever stereo outcome check_input took from the analysis, so a caller states the
    // outcome it expects the report to have been built on.
    in.sync = std::move(sync);
    return check_spec(target, in);
}

// Returns the first row of that name, or null both when there is no report and when the report
// lacks the row. The pointer leads into the analysis' own items, so it is valid only until that
// report is replaced or destroyed.
const CheckItem* row(const FileAnalysis& a, std::string_view name) {
    if (!a.report) return nullptr;
    for (const auto& i : a.report->items)
        if (i.name == name) return &i;
    return nullptr;
}

constexpr std::uint32_t kRate = 48000;
// At 48,000 samples a second; with nine channels of 24-bit samples this makes a data chunk of
// 48,000 * 9 * 3 = 1,296,000 bytes, the size the read limits further down are measured against.
constexpr std::size_t kFrames = 48000;  // one second

// A 5.1 master (Dolby labels, LFE on track 4) with a lead object and two silent ones:
// tones on the bed, a 40 Hz LFE, noise on the lead.
struct AdmMaster {
    test::AdmSpec adm;
    // One vector per track, in track order: the six beds, then the three objects. A bed or object
    // added to adm needs its channel at the matching place here.
    std::vector<std::vector<float>> channels;

    AdmMaster() {
        adm.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::dolby);
        adm.objects.push_back({"Lead", {test::cartesian_block(0.0, 1.0, {-0.5f, 0.5f, 0.5f})}});
        adm.objects.push_back({"Spare A", {test::cartesian_block(0.0, 1.0, {0.5f, 0.5f, 0.5f})}});
        adm.objects.push_back({"Spare B", {test::cartesian_block(0.0, 1.0, {0.0f, -0.5f, 1.0f})}});
        // Indexes 0 to 5 are the bed, 6 the lead, 7 and 8 the two spare objects. Those last two
        // are never filled, so they stay all-zero and are what the strip advice finds.
        channels.assign(9, test::silence(kFrames));
        // Index 3 is left out, as it is the LFE. The others get different tones, 440 Hz on index 0
        // up to 990 Hz on index 5.
        for (std::size_t c : {0u, 1u, 2u, 4u, 5u}) channels[c] = test::sine(440.0 + 110.0 * double(c), -24, kRate, kFrames);
        channels[3] = test::sine(40.0, -20, kRate, kFrames);
        channels[6] = test::white_noise(kFrames, -20, 7);
    }

    // Hands the path back so that a master can be built, written and named in one expression.
    std::filesystem::path write(const std::filesystem::path& path) const {
        test::write_adm_wav(path, adm, test::interleave(channels));
        return path;
    }
};

// Grows a WAV file to exactly `total` bytes with a trailing JUNK chunk whose payload is a
// hole, so a master can reach a distributor's size cap without taking the disk space.
void pad_sparse(const std::filesystem::path& path, std::uint64_t total) {
    const auto size = std::filesystem::file_size(path);
    // RIFF chunks start at even offsets, so the JUNK header may be appended directly only to a
    // file of even size.
    ASSERT_EQ(size % 2, 0u);
    // There must be room for the eight header bytes of the JUNK chunk; with less, the payload size
    // below would wrap around to a huge number.
    ASSERT_GE(total, size + 8);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // RIFF sizes are 32-bit little-endian, lowest byte first. Only the low 32 bits of v are
        // written, so the total must stay below 4 GiB; the 2,000,000,000 used here fits.
        const auto le32 = [&f](std::uint64_t v) {
            for (int i = 0; i < 4; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        // The RIFF size at byte 4 counts everything behind itself, so the file's first eight bytes
        // are left out of it.
        f.seekp(4);
        le32(total - 8);
        f.seekp(static_cast<std::streamoff>(size));
        f.write("JUNK", 4);
        // The payload is what remains after the old content and this chunk's own header; a chunk
        // size never counts its header.
        le32(total - size - 8);
    }
    // The stream has been closed by the end of the block, so the headers are written before the
    // file grows to the size they declare.
    std::filesystem::resize_file(path, total);
}

// ---------------------------------------------------------------------------------------
// analyze_file

TEST(AnalyzeFile, AdmMasterEverythingMeasured) {
    test::TempDir dir;
    const auto path = AdmMaster().write(dir / "Master.wav");
    Warnings w;
    const auto a = analyze_file(path, &spec("umg-atmos"), test::kEverything, AtmosSiblingState::No, w.sink());
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(w.lines, Lines{});
    ASSERT_TRUE(a->channel_stats);
    // Six beds and three objects, each with its own level.
    EXPECT_EQ(a->channel_stats->rms_db.size(), 9u);
    ASSERT_TRUE(a->lfe);
    EXPECT_EQ(a->lfe->channel_index, 3u);  // the LFE bed sits on track 4
    ASSERT_TRUE(a->loudness);
    EXPECT_NE(a->loudness->basis, LoudnessBasis::Unavailable);
    EXPECT_TRUE(a->loudness->integrated_lufs);
    // Which result the up-mix test reaches on these signals is left open; it only has to run
    // without an error.
    EXPECT_FALSE(std::holds_alternative<AuthenticityFailed>(a->authenticity));
    EXPECT_EQ(a->sync, SyncOutcome(SyncNotRequested{}));
    ASSERT_TRUE(a->report);
    EXPECT_EQ(a->report->spec_id, "umg-atmos");
    // The check saw the same inputs the analysis holds.
    const auto again = check_again(spec("umg-atmos"), *a, "Master.wav", SyncNotRequested{});
    EXPECT_EQ(json::to_json(*a->report, serialize_spec_report), json::to_json(again, serialize_spec_report));

    const auto text = json_of(*a);
    // The order of the keys is compared too. A failed up-mix test adds an authenticity_error key,
    // which must not appear here.
    EXPECT_EQ(keys_of(text), (std::vector<std::string>{"probe", "channel_stats", "loudness", "authenticity",
                                                       "authenticity_status", "lfe", "sync", "report"}));
    // A stereo comparison that was not asked for is written as null, while SyncNotRequested is
    // what the analysis itself holds.
    EXPECT_NE(text.find(R"("sync":null,"report":{"spec_id":"umg-atmos",)"), std::string::npos);

    // Without a target there is no report; without flags nothing is measured.
    Warnings quiet;
    // An empty request leaves both flags off, so only the probe is filled; it must equal the probe
    // of the full run, as measuring changes nothing in it.
    const auto bare = analyze_file(path, nullptr, {}, AtmosSiblingState::No, quiet.sink());
    ASSERT_TRUE(bare) << bare.error().full();
    EXPECT_EQ(quiet.lines, Lines{});
    EXPECT_EQ(bare->probe, a->probe);
    EXPECT_FALSE(bare->channel_stats || bare->lfe || bare->loudness || bare->report);
    EXPECT_EQ(bare->authenticity, AuthenticityOutcome(AuthenticityNotRequested{}));
    const auto bare_text = json_of(*bare);
    EXPECT_NE(bare_text.find(R"("channel_stats":null,"loudness":null,"authenticity":null,)"
                             R"("authenticity_status":"not_requested","lfe":null,"sync":null,"report":null})"),
              std::string::npos);
}

TEST(AnalyzeFile, TwoHoursOfBlockAutomationKeepTheirObjectsAndLoudness) {
    // An object moved in 512-sample blocks for two hours (675,000 blocks): the ADM analysis
    // stands, with every object, the motion, and a 7.1.4 loudness. Three seconds of audio
    // are enough to render; the plan holds the whole programme's automation.
    test::TempDir dir;
    const auto path = dir / "Film.wav";
    // 7200 seconds at 48,000 samples a second are 345,600,000 samples, or 675,000 blocks of 512.
    // Writing audio for all of them would take far longer than the three seconds that are written.
    test::write_long_automation_master(path, 7200, 3 * kRate, 3 * kRate);
    Warnings w;
    const auto a = analyze_file(path, &spec("umg-atmos"), test::kEverything, AtmosSiblingState::No, w.sink());
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(w.lines, Lines{});
    const FileProbe& p = a->probe;
    EXPECT_EQ(p.beds.size(), 10u);
    ASSERT_EQ(p.objects.size(), 6u);
    EXPECT_EQ(p.objects[0].name, "Hopper");
    EXPECT_EQ(p.is_dynamic, true);
    ASSERT_EQ(p.motion.size(), 6u);
    // The X axis runs from -1 to 1, so 2.0 is the whole width: the first object crosses the room,
    // while the second does not move along it.
    EXPECT_EQ(p.motion[0].d_x, 2.0f);
    EXPECT_EQ(p.motion[1].d_x, 0.0f);
    ASSERT_TRUE(p.trajectory);
    // The trajectory must reach the end of the automation, not the end of the three seconds of
    // audio, and still be thinned out to at most 240 points for 675,000 blocks.
    EXPECT_EQ(p.trajectory->times.back(), 7200.0f);
    EXPECT_LE(p.trajectory->times.size(), 240u);
    ASSERT_TRUE(a->loudness);
    EXPECT_EQ(a->loudness->basis, LoudnessBasis::Render714);
    ASSERT_TRUE(a->loudness->integrated_lufs);
    // A loose floor: it tells a measured programme from near silence without fixing the exact
    // loudness.
    EXPECT_GT(*a->loudness->integrated_lufs, -40.0);
    const CheckItem* objects = row(*a, rows::kObjectCount);
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->status, CheckStatus::Pass);
    EXPECT_NE(objects->actual.find('6'), std::string::npos) << objects->actual;

    // The plan keeps every kept time but no matrix per time.
    const auto plan = test::plan_at(path);
    // Two things can be absent: the call may fail, and a call that succeeds may hold no plan. Both
    // are ruled out before the plan is read.
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->keyframe_times.size(), test::hop_blocks(7200) + 1);
    // Two keyframes a block, less those of blocks that start exactly where the last ended.
    EXPECT_LT((*plan)->motion.tracks[0].keyframes.size(), 2 * test::hop_blocks(7200) + 1);
    // With N blocks the count lies strictly between N + 1 and 2N + 1: some blocks share a keyframe
    // with the block before them, others keep both of their own.
    EXPECT_GT((*plan)->motion.tracks[0].keyframes.size(), test::hop_blocks(7200) + 1);
}

TEST(AnalyzeFile, PlainWavGetsLoudnessOnly) {
    test::TempDir dir;
    const auto path = dir / "stereo.wav";
    // Both channels carry the same tone; repeat_channels interleaves it into two-channel frames.
    test::write_pcm_wav(path, kRate, 2, test::repeat_channels(test::sine(1000.0, -20, kRate, kFrames), 2));
    Warnings w;
    const auto a = analyze_file(path, &spec("apple-music"), test::kEverything, AtmosSiblingState::No, w.sink());
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(w.lines, Lines{});
    // Without ADM metadata there are no bed or object tracks to give levels for and no LFE to
    // test, and neither absence is worth a warning.
    EXPECT_FALSE(a->channel_stats);
    EXPECT_FALSE(a->lfe);
    ASSERT_TRUE(a->loudness);
    // Nothing is rendered for a plain file; the loudness is that of the channels as they stand.
    EXPECT_EQ(a->loudness->basis, LoudnessBasis::SourceBed);
    // Two channels are neither a render nor a 7.1.4 source: the up-mix test has no result.
    EXPECT_EQ(a->authenticity, AuthenticityOutcome(AuthenticityNotMeasured{}));
    EXPECT_NE(json_of(*a).find(R"("authenticity":null,"authenticity_status":"not_measured","lfe":null,)"),
              std::string::npos);
}

TEST(AnalyzeFile, EveryFailingMeasurementWarnsAndTheAnalysisStands) {
    test::TempDir dir;
    const auto path = dir / "cut.wav";
    // The data chunk claims a second more than the file holds: the header opens, every
    // pass over the samples runs into the end of the file.
    const AdmMaster m;
    test::WavSpec base;
    // Two seconds of nine 24-bit channels, 2 * 48,000 * 9 * 3 = 2,592,000 bytes, are declared,
    // while the samples written fill only 1,296,000.
    base.data_size_field = static_cast<std::uint32_t>(2 * kFrames * 9 * 3);
    test::write_adm_wav(path, m.adm, test::interleave(m.channels), base);
    Warnings w;
    const auto a = analyze_file(path, &spec("umg-atmos"), test::kEverything, AtmosSiblingState::No, w.sink());
    ASSERT_TRUE(a) << a.error().full();
    // The whole list is compared, so each measurement warns exactly once and in this order:
    // channels, LFE, loudness, up-mix test.
    EXPECT_EQ(w.lines, (Lines{"warning: channel analysis failed: failed to fill whole buffer",
                              "warning: LFE band-limit analysis failed: failed to fill whole buffer",
                              "warning: loudness measurement failed: failed to fill whole buffer",
                              "warning: authenticity analysis failed: failed to fill whole buffer"}));
    EXPECT_FALSE(a->channel_stats);
    EXPECT_FALSE(a->lfe);
    // A failed loudness is not left empty as the levels and the LFE are: a result with basis
    // Unavailable stays and carries the reason, so a report can say why there is no value.
    LoudnessResult placeholder;
    placeholder.basis = LoudnessBasis::Unavailable;
    placeholder.basis_error = "loudness measurement failed: failed to fill whole buffer";
    EXPECT_EQ(a->loudness, placeholder);
    // The outcome keeps the bare reason; only the warning line has "authenticity analysis failed:
    // " put before it.
    EXPECT_EQ(a->authenticity, AuthenticityOutcome(AuthenticityFailed{"failed to fill whole buffer"}));
    EXPECT_TRUE(a->report);
    const auto text = json_of(*a);
    EXPECT_NE(text.find(R"("authenticity":null,"authenticity_status":"failed",)"
                        R"("authenticity_error":"failed to fill whole buffer","lfe":null,)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("basis":"unavailable","basis_error":"loudness measurement failed: failed to fill whole buffer",)"),
              std::string::npos);
}

TEST(AnalyzeFile, MeterErrorKeepsItsReason) {
    test::TempDir dir;
    const auto path = dir / "nan.wav";
    AdmMaster m;
    // One sample that is not a number, at frame 1000 of the first bed channel, is enough to make
    // the loudness meter refuse the render.
    m.channels[0][1000] = std::nanf("");
    test::WavSpec base;
    // The samples must be stored as 32-bit float, since integer PCM has no way to hold a NaN.
    base.format_tag = test::kFloat;
    base.bits = 32;
    test::write_adm_wav(path, m.adm, test::interleave(m.channels), base);
    Warnings w;
    const auto a = analyze_file(path, nullptr, test::kMeasured, AtmosSiblingState::No, w.sink());
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_TRUE(a->loudness);
    EXPECT_EQ(a->loudness->basis_error, "loudness measurement failed: ebur128 add_frames: nonfinite rendered PCM");
    // Searched for rather than compared with the whole list, as other measurements may warn about
    // the same sample.
    EXPECT_NE(std::find(w.lines.begin(), w.lines.end(),
                        "warning: loudness measurement failed: ebur128 add_frames: nonfinite rendered PCM"),
              w.lines.end());
}

TEST(AnalyzeFile, LfeBedsCountInAnyLetterCase) {
    test::TempDir dir;
    AdmMaster m;
    // A second LFE bed, labelled in lower case.
    auto extra = m.adm.bed[3];
    // Copied from the first LFE at bed index 3, so the label's spelling is what this case varies.
    extra.label = "lfe";
    m.adm.bed.push_back(extra);
    // The new bed is the seventh, so its samples go in at index 6, before the lead. Appended at
    // the end they would belong to the last object, and every object would play its neighbour's
    // track.
    m.channels.insert(m.channels.begin() + 6, test::sine(30.0, -20, kRate, kFrames));
    const auto path = m.write(dir / "two-lfe.wav");
    Warnings w;
    const auto a = analyze_file(path, nullptr, test::kMeasured, AtmosSiblingState::No, w.sink());
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_EQ(a->probe.beds.size(), 7u);
    EXPECT_EQ(w.lines,
              Lines{"warning: 2 LFE channels in bed - skipping LFE band-limit (routing row will flag the count)"});
    // With two LFE channels there is no single one to judge, so that result alone is left out;
    // levels and loudness are still measured.
    EXPECT_FALSE(a->lfe);
    EXPECT_TRUE(a->channel_stats);
    EXPECT_TRUE(a->loudness);
}

TEST(AnalyzeFile, WavHeaderThatCannotBeOpenedFailsTheAnalysis) {
    test::TempDir dir;
    const auto missing = analyze_file(dir / "none.wav", nullptr, test::kEverything, AtmosSiblingState::No);
    ASSERT_FALSE(missing);
    // The reader's error comes through unchanged, with no wording of the analysis around it.
    EXPECT_EQ(missing.error(), test::probe_master(dir / "none.wav").error());
}

// A cut copy: the analysis holds what the file holds, and every target fails it.
TEST(AnalyzeFile, CutMasterFailsEveryTargetAndShowsWhatItHolds) {
    test::TempDir dir;
    const AdmMaster master;
    struct Case {
        const char* name;
        bool rf64;
        // Bytes kept behind the data chunk's start; none: the file stays whole but its
        // header declares a data chunk of 2^62 bytes.
        std::optional<std::uint64_t> keep;
    };
    // Every expected duration below is a byte count divided by these 27 bytes and by the sample
    // rate.
    const std::uint64_t frame = 9 * 3;  // 9 channels of 24-bit
    // The cuts fall on and beside frame edges. One byte short keeps 1,295,999 bytes, which is
    // 47,999 whole frames and 26 bytes of an incomplete one.
    const Case cases[] = {
            {"RIFF cut at the data chunk's start", false, 0},
            {"RIFF cut inside a frame", false, 1000 * frame + 5},
            {"RIFF cut halfway", false, kFrames / 2 * frame},
            {"RIFF one byte short", false, kFrames * frame - 1},
            {"RF64 cut early", true, 1000 * frame},
            {"RF64 cut halfway", true, kFrames / 2 * frame + 1},
            {"RF64 declaring 2^62 bytes", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.rf64 ? "rf64" : "riff") + ".wav");
        test::WavSpec base{.rf64 = c.rf64};
        if (!c.keep) base.ds64_data_size = std::uint64_t{1} << 62;
        test::write_adm_wav(path, master.adm, test::interleave(master.channels), base);
        // Opened before the cut, so the size and the start of the data chunk come from the whole
        // file.
        const auto info = open_wav(path);
        ASSERT_TRUE(info) << info.error().full();
        // For the case without a cut, everything from the start of the samples to the end of the
        // file counts as held.
        std::uint64_t held = std::filesystem::file_size(path) - info->data_offset;
        if (c.keep) {
            held = *c.keep;
            // Only the file's length changes. The header goes on declaring the full chunk, which
            // is the mismatch to be found.
            std::filesystem::resize_file(path, info->data_offset + held);
        }
        const std::uint64_t declared = c.keep ? info->data_size : std::uint64_t{1} << 62;

        Warnings w;
        const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        const ProbeAnomaly* shortfall = data_chunk_shortfall(a->probe);
        ASSERT_NE(shortfall, nullptr);
        EXPECT_EQ(shortfall->detail, fmt::format("the data chunk declares {} bytes; the file holds {}", declared, held));
        // The integer division drops an incomplete last frame: 27,005 held bytes make 1000 frames,
        // or about 0.021 s, not the one second the header promises.
        EXPECT_EQ(a->probe.duration_secs, static_cast<double>(held / frame) / kRate);
        EXPECT_NE(json_of(*a).find(R"("kind":"data chunk cut short")"), std::string::npos);

        // The samples are not read again here: the one analysis is checked against each target
        // from the measurements it holds.
        for (const DeliverySpec& target : delivery_specs()) {
            SCOPED_TRACE(target.id);
            const auto report = check_again(target, *a, "Master.wav", SyncNotRequested{});
            ASSERT_FALSE(report.items.empty());
            // The row stands first whatever the target, and its failure alone must pull the
            // overall verdict down to Fail.
            EXPECT_EQ(report.items.front().name, "Data chunk complete");
            EXPECT_EQ(report.items.front().status, CheckStatus::Fail);
            EXPECT_EQ(report.items.front().actual, shortfall->detail);
            EXPECT_EQ(spec_report_overall(report), CheckStatus::Fail);
        }
    }

    // The whole file has no such anomaly and no such row.
    const auto whole = master.write(dir / "whole.wav");
    // An empty request is enough to look for the anomaly, as it comes from the headers and the
    // file's length and not from reading samples.
    const auto a = analyze_file(whole, &spec("umg-atmos"), {}, AtmosSiblingState::No);
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(data_chunk_shortfall(a->probe), nullptr);
    EXPECT_EQ(row(*a, "Data chunk complete"), nullptr);
    EXPECT_EQ(a->probe.duration_secs, 1.0);
}

// ---------------------------------------------------------------------------------------
// File-size advice

constexpr std::uint64_t kSonyCap = 2'000'000'000;

TEST(StripAdvice, MasterAtTheCapGetsTheAdviceOneByteUnderDoesNot) {
    test::TempDir dir;
    const std::string plain_note = "The Orchard (Sony's distributor) rejects an ADM BWF of 2.00 GB or more, whatever its length";
    // A file of exactly 2,000,000,000 bytes is already refused, so the cap is the first size that
    // is too large and 1,999,999,999 is the last one allowed.
    for (const std::uint64_t size : {kSonyCap, kSonyCap - 1}) {
        SCOPED_TRACE(size);
        const auto path = AdmMaster().write(dir / ("m" + std::to_string(size) + ".wav"));
        pad_sparse(path, size);
        Warnings w;
        const auto a = analyze_file(path, &spec("sony-music"), test::kMeasured, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        EXPECT_EQ(w.lines, Lines{});
        // A failed ASSERT inside pad_sparse ends only that helper and not this loop, so the size
        // is confirmed here before the notes are compared.
        EXPECT_EQ(a->probe.file_bytes, size);
        const CheckItem* file_size = row(*a, rows::kFileSize);
        ASSERT_TRUE(file_size);
        // check_again runs the plain check without the advice, so its rows show what the report
        // said before the note was extended.
        const auto unchanged = check_again(spec("sony-music"), *a, path.filename().string(), SyncNotRequested{});
        const CheckItem* as_checked = nullptr;
        for (const auto& i : unchanged.items)
            if (i.name == rows::kFileSize) as_checked = &i;
        ASSERT_TRUE(as_checked);
        // Two all-zero object tracks of 48,000 24-bit frames come out: 288,000 bytes.
        const std::string want_note =
                size == kSonyCap ? plain_note +
                                           "; Remove silent objects can take out 2 of the 2 flagged objects, which "
                                           "brings it to about 1.99 GB"
                                 : as_checked->note;
        // Taking out 288,000 of 2,000,000,000 bytes leaves 1,999,712,000. The note says 1.99 GB,
        // so the figure is cut and not rounded; rounded it would read 2.00 and seem to be still at
        // the cap.
        EXPECT_EQ(file_size->note, want_note);
        EXPECT_EQ(file_size->status, as_checked->status);
        EXPECT_EQ(file_size->expected, as_checked->expected);
        EXPECT_EQ(file_size->actual, as_checked->actual);
        // Nothing else differs from the plain check.
        ASSERT_EQ(a->report->items.size(), unchanged.items.size());
        // Rows are compared by position, so the advice may neither add nor reorder any.
        for (std::size_t i = 0; i < unchanged.items.size(); ++i) {
            if (unchanged.items[i].name == rows::kFileSize) continue;
            EXPECT_EQ(json::to_json(a->report->items[i], serialize_check_item),
                      json::to_json(unchanged.items[i], serialize_check_item));
        }
    }
}

TEST(StripAdvice, TheCheckOpensTheMasterOnce) {
    test::TempDir dir;
    const auto path = AdmMaster().write(dir / "m.wav");
    pad_sparse(path, kSonyCap);
    // Read before the counter exists, so that this open is not counted as one of the analysis'
    // own.
    const std::uint64_t data_bytes = open_wav(path).value().data_size;
    test::OpenCounter counter(path);
    // If the system cannot watch the file, the count would mean nothing; the test stops here
    // instead.
    ASSERT_TRUE(counter.watching());
    Warnings w;
    // The figure covers the whole process, so it is taken right before and right after the
    // analysis and nothing else may read in between.
    const std::uint64_t before = test::bytes_read_by_process();
    const auto a = analyze_file(path, &spec("sony-music"), test::kEverything, AtmosSiblingState::No, w.sink());
    const std::uint64_t read = test::bytes_read_by_process() - before;
    ASSERT_TRUE(a) << a.error().full();
    // One open for the headers, the metadata and the stream of samples that every
    // measurement and the strip advice share.
    EXPECT_EQ(counter.opens(), 1);
    // The advice must be there as well, or the single open would prove nothing about how the peaks
    // of the silent objects are found.
    const CheckItem* file_size = row(*a, rows::kFileSize);
    ASSERT_TRUE(file_size);
    EXPECT_NE(file_size->note.find("; Remove silent objects can take out 2 of the 2 flagged objects"), std::string::npos);
    // One read of the data chunk and the metadata; a second scan for the peaks would double it.
    EXPECT_LT(read, data_bytes + data_bytes / 2) << "data chunk of " << data_bytes << " bytes";
}

TEST(StripRun, OpensTheSourceOnceAndNeverForWriting) {
    test::TempDir dir;
    const auto source = AdmMaster().write(dir / "m.wav");
    // Taken before the counter starts, like the byte count below, so that neither includes this
    // open.
    const std::uint64_t data_bytes = open_wav(source).value().data_size;
    // Watches the folder and not one file, as the strip writes its output under a name that is not
    // known beforehand.
    test::OpenCounter counter(dir.path());
    ASSERT_TRUE(counter.watching());
    const std::uint64_t before = test::bytes_read_by_process();
    const auto r = strip::run_strip_with_registry(source, dir / "new.wav", std::nullopt);
    const std::uint64_t read = test::bytes_read_by_process() - before;
    ASSERT_TRUE(r) << r.error().full();
    // Track numbers start at 1, so the silent channels at indexes 7 and 8 are tracks 8 and 9.
    EXPECT_EQ(r->removed_tracks, (std::vector<std::uint32_t>{8, 9}));
    // The plan, the copy and the verification all read through one open of the source.
    EXPECT_EQ(counter.opens("m.wav"), 1);
    EXPECT_EQ(counter.writes("m.wav"), 0);
    // The new file is opened once to be written and once to be read back.
    std::vector<std::string> partials;
    // The new file is written under a name ending in .partial, so its opens are looked up by that
    // name and not as new.wav. Exactly one such file may appear.
    for (const auto& name : counter.opened_names())
        if (name.ends_with(".partial")) partials.push_back(name);
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_EQ(counter.opens(partials.front()), 2);
    // The source's samples are streamed for the plan (levels and exact peaks together), for
    // the copy and for the verification's comparison, the new file's once; a second scan of
    // the source for the peaks would add a whole data chunk.
    const std::uint64_t new_data = data_bytes / 9 * 7;
    // With 1,296,000 bytes of source data and seven of nine tracks kept, new_data is 1,008,000 and
    // the limit 5,544,000. A fourth scan of the source would need at least 6,192,000.
    EXPECT_LT(read, 3 * data_bytes + new_data + data_bytes / 2) << "data chunk of " << data_bytes << " bytes";
}

TEST(StripAdvice, EachConditionMustHold) {
    test::TempDir dir;
    const auto path = AdmMaster().write(dir / "m.wav");
    auto master = open_master(path).value();
    // The advice takes the size from the probe, so a small file can pose as one at the cap without
    // being padded.
    master.probe.file_bytes = kSonyCap;
    const FileProbe probe = master.probe;
    // Kept apart from the probe's size: this is the file's true length, which the planner compares
    // with the RIFF header.
    const std::uint64_t length = master.file_length;
    // Measured once from the real samples, then altered or left out by the blocks below to switch
    // off one condition at a time.
    const auto levels = test::channel_levels_alone(path, master.info).value();
    // The rows before and after the advice, for the master with probe `p` and `length` bytes.
    const auto rows_of = [&](const DeliverySpec& s, const FileProbe& p, const std::optional<ChannelLevels>& l,
                             std::uint64_t file_length) {
        // The rows are built by the plain check and copied before the advice is attached, so that
        // each block compares one set of rows with itself.
        auto items = check_spec(s, CheckInput{.probe = p, .levels = l, .file_name = "m.wav"}).items;
        const auto before = items;
        // The shared master is altered for a single call and put back afterwards, so the blocks
        // below do not depend on their order.
        master.probe = p;
        master.file_length = file_length;
        attach_strip_savings(master, s, l, items, nullptr);
        master.probe = probe;
        master.file_length = length;
        return std::pair(before, items);
    };
    const auto note_of = [](const std::vector<CheckItem>& items) {
        // A missing row gives a text of its own, so it cannot pass for a row whose note is empty.
        for (const auto& i : items)
            if (i.name == rows::kFileSize) return i.note;
        return std::string("<no row>");
    };

    {  // every condition holds: the note changes
        const auto [before, after] = rows_of(spec("sony-music"), probe, levels, length);
        EXPECT_NE(note_of(after), note_of(before));
        EXPECT_NE(note_of(after).find("; Remove silent objects can take out 2 of the 2 flagged objects"),
                  std::string::npos);
    }
    {  // no levels
        const auto [before, after] = rows_of(spec("sony-music"), probe, std::nullopt, length);
        EXPECT_EQ(note_of(after), note_of(before));
    }
    {  // a target without a size cap
        // All rows are compared here and not just the note, as a target without a cap must come
        // through entirely unchanged.
        const auto [before, after] = rows_of(spec("umg-atmos"), probe, levels, length);
        EXPECT_EQ(json::to_json(SpecReport{"", "", after}, serialize_spec_report),
                  json::to_json(SpecReport{"", "", before}, serialize_spec_report));
    }
    {  // one byte under the cap
        auto small = probe;
        small.file_bytes = kSonyCap - 1;
        const auto [before, after] = rows_of(spec("sony-music"), small, levels, length);
        EXPECT_EQ(note_of(after), note_of(before));
    }
    {  // no silent object
        // Indexes 7 and 8 are the two spare objects. At -20 dB they no longer count as silent,
        // which leaves nothing to take out.
        auto loud = levels;
        loud.rms_db[7] = loud.rms_db[8] = -20.0;
        const auto [before, after] = rows_of(spec("sony-music"), probe, loud, length);
        EXPECT_EQ(note_of(after), note_of(before));
    }
    {  // the planner fails (the file seems shorter than its RIFF header says): the error is dropped
        // Half the true length contradicts the sizes in the header. The caller gets no error, just
        // the rows as they were.
        const auto [before, after] = rows_of(spec("sony-music"), probe, levels, length / 2);
        EXPECT_EQ(note_of(after), note_of(before));
    }
    {  // no "File size" row to change: nothing happens
        // The row is looked up by name, so a list without it must keep both its length and the
        // notes of the rows it has.
        std::vector<CheckItem> items{make_check_item("Sample rate", CheckStatus::Pass, "48000", "48000")};
        attach_strip_savings(master, spec("sony-music"), levels, items, nullptr);
        EXPECT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].note, "");
    }
}

// ---------------------------------------------------------------------------------------
// run_file_qc

// The mono sum of the master's render: a reference that lines up at 0 ms.
std::filesystem::path write_reference(const std::filesystem::path& master, const std::filesystem::path& ref) {
    // The first value() throws if the render failed, the second if there was nothing to render;
    // either way no reference is written from missing samples.
    const auto pcm = test::render_pcm_at(master).value().value();
    std::vector<float> mono(pcm.frames);
    for (std::size_t f = 0; f < pcm.frames; ++f) {
        float s = 0.0f;
        // A 7.1.4 render has twelve channels, interleaved, so output o of frame f is at f * 12 +
        // o. The sum is not scaled down; as the file stores floats, values beyond 1.0 are kept.
        for (std::size_t o = 0; o < 12; ++o) s += pcm.samples[f * 12 + o];
        mono[f] = s;
    }
    test::write_float_wav(ref, pcm.sample_rate, 1, mono);
    return ref;
}

// A master long enough for the alignment (it needs several seconds of envelope).
std::filesystem::path write_long_master(const std::filesystem::path& path) {
    AdmMaster m;
    // Six seconds, or 288,000 frames. All nine channels are first set to this length, as the
    // one-second signals of AdmMaster would not match it.
    constexpr std::size_t frames = 6 * kFrames;
    for (auto& c : m.channels) c = test::silence(frames);
    const auto noise = test::pink_noise(frames, -12, 3);
    for (std::size_t i = 0; i < frames; ++i) {
        // Swings between 0 and 1 about 0.7 times a second, a little over four times in six
        // seconds, which gives the alignment a changing level to hold on to.
        const float env = static_cast<float>(0.5 + 0.5 * std::sin(double(i) / kRate * 2.0 * 3.14159 * 0.7));
        m.channels[0][i] = noise[i] * env;
        // The lead swells while the bed channel fades. Stepping through the noise by seven,
        // wrapped at the end, uses every sample once but in another order, as 7 and 288,000 share
        // no factor, so the two channels do not carry the same signal.
        m.channels[6][i] = noise[(i * 7) % frames] * (1.0f - env);
    }
    return m.write(path);
}

TEST(RunFileQc, WithoutReferenceItIsTheAnalysis) {
    test::TempDir dir;
    const auto path = AdmMaster().write(dir / "m.wav");
    Warnings w1, w2;
    const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w1.sink());
    const auto b =
            run_file_qc(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, std::nullopt, w2.sink());
    ASSERT_TRUE(a && b);
    // With no reference given, run_file_qc must add nothing to the result, nor to the warnings
    // compared below.
    EXPECT_EQ(json_of(*a), json_of(*b));
    EXPECT_EQ(w1.lines, w2.lines);
}

TEST(RunFileQc, MeasuredAlignmentIsStoredAndChecked) {
    test::TempDir dir;
    const auto path = write_long_master(dir / "m.wav");
    const auto ref = write_reference(path, dir / "ref.wav");
    Warnings w;
    const auto a = run_file_qc(path, &spec("apple-music"), test::kMeasured, AtmosSiblingState::No, ref, w.sink());
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(w.lines, Lines{});
    const SyncResult* sync = measured_sync(a->sync);
    ASSERT_TRUE(sync);
    // Exactly zero is expected: the reference was made from this master's own render, so not even
    // one step of shift is allowed.
    EXPECT_EQ(sync->offset_ms, 0.0);
    EXPECT_EQ(sync->ref_path, ref.string());
    // The measured outcome is passed in explicitly, so the stored report must have been checked
    // with the alignment and not before it was known.
    const auto want = check_again(spec("apple-music"), *a, "m.wav", *sync);
    EXPECT_EQ(json::to_json(*a->report, serialize_spec_report), json::to_json(want, serialize_spec_report));

    // Without a target the alignment is still kept.
    const auto bare = run_file_qc(path, nullptr, {}, AtmosSiblingState::No, ref, w.sink());
    // No measuring was asked for here, yet the alignment comes out the same, so it does not lean
    // on the other measurements.
    ASSERT_TRUE(bare) << bare.error().full();
    EXPECT_EQ(bare->sync, a->sync);
    EXPECT_FALSE(bare->report);
}

TEST(RunFileQc, NoCorrelationAndFailuresAreWarningsOrOutcomes) {
    test::TempDir dir;
    const auto path = AdmMaster().write(dir / "m.wav");
    const auto silent = dir / "silent.wav";
    // The samples are interleaved, so 2 * kFrames values in two channels are one second of
    // silence.
    test::write_pcm_wav(silent, kRate, 2, test::silence(2 * kFrames));
    {
        Warnings w;
        const auto a =
                run_file_qc(path, &spec("apple-music"), test::kMeasured, AtmosSiblingState::No, silent, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        EXPECT_EQ(w.lines, Lines{});
        // A comparison that ran but found no match is a result of its own: no warning, and the
        // report is checked with SyncNoResult.
        EXPECT_EQ(a->sync, SyncOutcome(SyncNoResult{}));
        const auto want = check_again(spec("apple-music"), *a, "m.wav", SyncNoResult{});
        EXPECT_EQ(json::to_json(*a->report, serialize_spec_report), json::to_json(want, serialize_spec_report));
    }
    {
        // A reference that opens but cannot be compared: both rows warn with the reason.
        Warnings w;
        const auto six = dir / "six.wav";
        // One second again, now in six channels: the file opens and reads well, and only its
        // channel count rules it out.
        test::write_pcm_wav(six, kRate, 6, test::silence(6 * kFrames));
        const auto a = run_file_qc(path, &spec("apple-music"), test::kMeasured, AtmosSiblingState::No, six, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        const std::string why = "stereo reference must have 1 or 2 channels, got 6";
        EXPECT_EQ(w.lines, Lines{"warning: stereo comparison failed: " + why});
        // The outcome keeps the bare reason, without the words the warning line puts before it,
        // and the rows below quote it.
        EXPECT_EQ(a->sync, SyncOutcome(SyncFailed{why}));
        for (const auto name : {rows::kStereoAlignment, rows::kDurationMatch}) {
            // Stops if the row is missing, since the next lines read through the pointer.
            ASSERT_NE(row(*a, name), nullptr) << name;
            EXPECT_EQ(row(*a, name)->status, CheckStatus::Warn) << name;
            EXPECT_EQ(row(*a, name)->actual, "not measured: " + why) << name;
        }
    }
}

// A reference the user named that cannot be opened or read ends the check with an error
// naming it, as a master that cannot be opened does: the comparison asked for is never
// quietly left out.
TEST(RunFileQc, AReferenceThatCannotBeReadIsAnError) {
    test::TempDir dir;
    const auto path = AdmMaster().write(dir / "m.wav");
    const auto fifo = dir / "fifo.wav";
    // Opening a pipe that nobody writes to would block, so it has to be recognised as no regular
    // file for the call to return at all.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir / "folder.wav";
    std::filesystem::create_directory(folder);
    const auto failing = dir / "failing.wav";
    test::write_pcm_wav(failing, kRate, 2, test::sine(440.0, -20, kRate, 2 * kFrames));
    // Lets one fault be placed exactly at the first sample and another 10,000 bytes into the
    // samples.
    const auto data_offset = open_wav(failing)->data_offset;
    // A chunk behind the samples, whose header the medium may fail to give.
    const auto tailed = dir / "tailed.wav";
    test::WavSpec tail{.sample_rate = kRate, .channels = 2};
    tail.after_data = {{"LIST", test::bytes_of("INFOnone")}};
    test::write_wav(tailed, tail, test::sine(440.0, -20, kRate, 2 * kFrames));
    // A chunk's offset points at its content; its header, four bytes of name and four of size,
    // lies eight bytes before.
    const auto tail_at = open_wav(tailed)->chunks.back().offset - 8;
    struct Case {
        std::filesystem::path ref;
        // A format string with one {} for the path, filled in when the error is compared.
        std::string why;
        // Reads of the reference fail from this byte on; left empty, the file is used as it lies
        // on the disk.
        std::optional<std::uint64_t> fail_from = {};
    };
    // The medium failing anywhere is an error, not a reference in the wrong form.
    const Case cases[] = {
            {dir / "none.wav", "open {}: No such file or directory (os error 2)"},
            {fifo, "open {}: not a regular file"},
            {folder, "open {}: Is a directory (os error 21)"},
            {failing, "read {}: Input/output error (os error 5)", data_offset + 10000},
            {failing, "read {}: read RIFF header: Input/output error (os error 5)", 0},
            {failing, "read {}: Input/output error (os error 5)", data_offset},
            {tailed, fmt::format("read {{}}: read chunk header at byte {}: Input/output error (os error 5)", tail_at),
             tail_at},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref.filename().string() + " " + std::to_string(c.fail_from.value_or(0)));
        // Made anew for each case, so the fault is lifted at the end of the turn and does not
        // reach the next one.
        std::optional<InjectedReadFault> fault;
        // The fault is tied to the reference's path, so the master itself still reads normally and
        // the error can only come from the reference.
        if (c.fail_from) fault.emplace(c.ref, *c.fail_from, EIO);
        Warnings w;
        const auto a = run_file_qc(path, &spec("apple-music"), test::kMeasured, AtmosSiblingState::No, c.ref, w.sink());
        ASSERT_FALSE(a);
        // The inner text comes from the table, so fmt cannot check it at compile time and needs
        // fmt::runtime.
        EXPECT_EQ(a.error().full(), fmt::format("the stereo reference cannot be read: {}",
                                                fmt::format(fmt::runtime(c.why), c.ref.string())));
    }
}

// ---------------------------------------------------------------------------------------
// Renderer report import into an analysis

// An analysed master with a report that passes every check of the import.
struct ImportedMaster {
    // Fixes the time zone before any time is written as text, so the report's local times mean the
    // same moment on every machine. Members are built in this order, and master and report need
    // dir.
    test::ScopedTimeZone tz{"UTC0"};
    test::TempDir dir;
    std::filesystem::path master;
    std::filesystem::path report;
    // All times hang on this one: the master is written at kT0, analysed at +5 s, its report saved
    // at +10 s and imported at +100 s. The import needs them in that order.
    static constexpr std::int64_t kT0 = 1'700'000'000;

    // Without an argument the one-second AdmMaster is written; a test that needs a stereo
    // alignment passes write_long_master.
    explicit ImportedMaster(std::filesystem::path (*write)(const std::filesystem::path&) = nullptr)
        : master(write ? write(dir / "m.wav") : AdmMaster().write(dir / "m.wav")), report(dir / "report.txt") {
        test::RendererReportSpec r;
        r.master = master.string();
        r.analyzed_at = test::renderer_time_text(static_cast<std::time_t>(kT0 + 5));
        const auto info = open_wav(master).value();
        // Three bytes a sample: 1,296,000 bytes of nine channels are 48,000 frames, or one second,
        // so the report's range ends where the master does.
        const double seconds = static_cast<double>(info.data_size / (info.channels * 3)) / info.sample_rate;
        r.in = "00:00:00:00";
        r.out = test::timecode_text(seconds, 25);
        r.integrated = "-23.5 LKFS";
        r.true_peak = "-2.5 dBTP";
        r.range = "9.5 LU";
        test::write_text(report, test::renderer_report_text(r));
        // Set last, since writing either file would move its time to the present.
        test::set_mtime(master, kT0);
        test::set_mtime(report, kT0 + 10);
    }

    // Opens the master anew for each import and always passes sibling No, so the analysis handed
    // in should have been made with No too.
    Status import(FileAnalysis& a, const DeliverySpec* s) {
        auto opened = ReadFile::open(master);
        if (!opened) return fail(opened.error());
        // The clock is passed in as a function, which keeps the outcome independent of the day the
        // test runs.
        return import_renderer_reference(master, *opened, report, a, s, AtmosSiblingState::No, [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(kT0 + 100));
        });
    }
};

// Imports into an analysis against `id` and checks that exactly the named rows changed.
void expect_only_loudness_rows_replaced(std::string_view id, const Lines& replaced) {
    SCOPED_TRACE(std::string(id));
    // The six-second master is needed for the stereo alignment to give a result.
    ImportedMaster m(write_long_master);
    const auto ref = write_reference(m.master, m.dir / "ref.wav");
    test::set_mtime(m.master, ImportedMaster::kT0);
    auto a = run_file_qc(m.master, &spec(id), test::kEverything, AtmosSiblingState::No, ref, [](std::string_view) {});
    ASSERT_TRUE(a) << a.error().full();
    // Without a measured alignment there would be nothing the import could wrongly overwrite.
    ASSERT_TRUE(measured_sync(a->sync));
    // A full copy, as the import changes the analysis in place.
    const FileAnalysis before = *a;
    auto s = m.import(*a, &spec(id));
    ASSERT_TRUE(s) << s.error().full();

    ASSERT_TRUE(a->loudness && a->loudness->renderer_reference);
    EXPECT_EQ(a->loudness->basis, LoudnessBasis::DolbyRendererReport);
    // The program's own measurement is not lost: it is kept inside the reference that takes its
    // place.
    EXPECT_EQ(*a->loudness->renderer_reference->internal_measurement, *before.loudness);
    EXPECT_EQ(a->report->spec_id, before.report->spec_id);
    // A complete new check with the imported loudness. The replaced rows must match it, all others
    // the report from before.
    const auto fresh = check_again(spec(id), *a, "m.wav", a->sync);
    ASSERT_EQ(a->report->items.size(), before.report->items.size());
    Lines changed;
    for (std::size_t i = 0; i < before.report->items.size(); ++i) {
        const auto& now = a->report->items[i];
        const auto& was = before.report->items[i];
        ASSERT_EQ(now.name, was.name);
        if (json::to_json(now, serialize_check_item) != json::to_json(was, serialize_check_item))
            changed.push_back(now.name);
        const bool loudness_row = std::find(replaced.begin(), replaced.end(), now.name) != replaced.end();
        if (!loudness_row) {
            EXPECT_EQ(json::to_json(now, serialize_check_item), json::to_json(was, serialize_check_item)) << now.name;
            continue;
        }
        const CheckItem* want = nullptr;
        // Takes the first row of the name, should a target have several.
        for (const auto& f : fresh.items)
            if (f.name == now.name && !want) want = &f;
        ASSERT_TRUE(want) << now.name;
        EXPECT_EQ(json::to_json(now, serialize_check_item), json::to_json(*want, serialize_check_item));
    }
    // Order counts, so the caller lists the names as the report does, and each listed row must
    // really have changed.
    EXPECT_EQ(changed, replaced);
    // The stereo alignment row kept what the comparison wrote.
    const CheckItem* alignment = row(*a, rows::kStereoAlignment);
    // Not every target has this row, so its absence is no failure.
    if (alignment) {
        EXPECT_EQ(alignment->actual, row(before, rows::kStereoAlignment)->actual);
    }
    // Everything but loudness and report is untouched.
    FileAnalysis rest = *a;
    // With the old loudness and report put back, any difference left in the JSON would be
    // something else the import had touched.
    rest.loudness = before.loudness;
    rest.report = before.report;
    EXPECT_EQ(json_of(rest), json_of(before));
}

TEST(ImportRendererReference, UmgReplacesItsTwoLoudnessRows) {
    expect_only_loudness_rows_replaced("umg-atmos", {"True peak", "Integrated loudness"});
}

TEST(ImportRendererReference, HboMaxReplacesItsFourLoudnessRows) {
    expect_only_loudness_rows_replaced("hbo-max-atmos",
                                       {"True peak", "Dialogue loudness", "Programme loudness", "Loudness range"});
}

TEST(ImportRendererReference, WithoutHeldReportTheNewOneIsStoredWhole) {
    ImportedMaster m;
    // Analysed without a target, so there is no report whose other rows could be kept.
    auto a = analyze_file(m.master, nullptr, test::kMeasured, AtmosSiblingState::No, [](std::string_view) {});
    ASSERT_TRUE(a) << a.error().full();
    test::set_mtime(m.master, ImportedMaster::kT0);
    ASSERT_TRUE(m.import(*a, &spec("umg-atmos")));
    ASSERT_TRUE(a->report);
    const auto want = check_again(spec("umg-atmos"), *a, "m.wav", SyncNotRequested{});
    EXPECT_EQ(json::to_json(*a->report, serialize_spec_report), json::to_json(want, serialize_spec_report));
    // Its timecode row is the master's, as the analysis read it with the master.
    EXPECT_EQ(a->timecode, open_master(m.master).value().timecode);
    // This master's timecode gives that text, so the row was filled from what the analysis holds
    // and is not left out.
    EXPECT_EQ(row(*a, rows::kTimecodeFrameRate)->actual, "unreadable");
}

TEST(ImportRendererReference, WithoutTargetOnlyTheLoudnessChanges) {
    ImportedMaster m;
    auto a = analyze_file(m.master, nullptr, test::kMeasured, AtmosSiblingState::No, [](std::string_view) {});
    ASSERT_TRUE(a) << a.error().full();
    test::set_mtime(m.master, ImportedMaster::kT0);
    ASSERT_TRUE(m.import(*a, nullptr));
    EXPECT_FALSE(a->report);
    // The three values are those written into the report as "-23.5 LKFS", "-2.5 dBTP" and "9.5
    // LU", now as plain numbers.
    EXPECT_EQ(a->loudness->integrated_lufs, -23.5);
    EXPECT_EQ(a->loudness->true_peak_dbtp, -2.5);
    EXPECT_EQ(a->loudness->loudness_range_lu, 9.5);
}

TEST(ImportRendererReference, RefusalLeavesTheAnalysisAsItWas) {
    ImportedMaster m;
    auto a =
            analyze_file(m.master, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, [](std::string_view) {});
    ASSERT_TRUE(a) << a.error().full();
    test::set_mtime(m.master, ImportedMaster::kT0);
    ASSERT_TRUE(m.import(*a, &spec("umg-atmos")));
    const FileAnalysis once = *a;
    // The loudness is now the imported one, so a second import would take that for the program's
    // own measurement; it is refused until the file is analysed again.
    const auto again = m.import(*a, &spec("umg-atmos"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "rerun internal QC before replacing a Renderer reference");
    EXPECT_EQ(json_of(*a), json_of(once));

    FileAnalysis iamf;
    // Given a loudness, so that the refusal can only be about the missing ADM and not about a
    // missing measurement.
    iamf.loudness = LoudnessResult{};
    const FileAnalysis untouched = iamf;
    EXPECT_EQ(m.import(iamf, &spec("umg-atmos")).error().full(), "Renderer reference requires an ADM master");
    EXPECT_EQ(json_of(iamf), json_of(untouched));
}

// ---------------------------------------------------------------------------------------
// Real masters

TEST(AnalyzeFileSamples, RealMastersEndToEndTwice) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    for (const auto& entry : std::filesystem::directory_iterator(test::samples_dir() / "adm-bwf")) {
        // Skips anything that does not end in lower-case .wav, including folders and notes beside
        // the masters.
        if (entry.path().extension() != ".wav") continue;
        SCOPED_TRACE(entry.path().filename().string());
        Warnings w1, w2;
        const auto first = run_file_qc(entry.path(), &spec("umg-atmos"), test::kEverything, AtmosSiblingState::No,
                                       std::nullopt, w1.sink());
        ASSERT_TRUE(first) << first.error().full();
        const auto second = run_file_qc(entry.path(), &spec("umg-atmos"), test::kEverything, AtmosSiblingState::No,
                                        std::nullopt, w2.sink());
        ASSERT_TRUE(second) << second.error().full();
        // Two runs must agree to the last digit, so no result may depend on the order in which
        // work is done.
        EXPECT_EQ(json_of(*first), json_of(*second));
        EXPECT_EQ(w1.lines, w2.lines);
        EXPECT_TRUE(first->loudness);
        EXPECT_TRUE(first->report);
    }
}

}  // namespace
}  // namespace tavik
