// The read-fault sweep over every reader of a master: a few small masters that together
// make each reader read (a RIFF master with a dbmd and its stereo reference, an RF64
// master, a 96 kHz master whose 5.1 attempt fails and which is read a second time, a strip
// and an album), each read of each file failed in turn and cut short in turn. A run under
// a fault answers an error or a Fail, never a Pass built on a read that did not happen; a
// strip that meets one leaves no new master and its source as it was. IAMF streams,
// raw and in an MP4, are swept too, and so are the files a check reads beside its master:
// the .atmos master and the Renderer report.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "qc/album.hpp"
#include "strip/run.hpp"
#include "support/adm_builder.hpp"
#include "support/atmos_master.hpp"
#include "support/dbmd_builder.hpp"
#include "support/iamf_builder.hpp"
#include "support/master_reader.hpp"
#include "support/mp4_builder.hpp"
#include "support/read_sweep.hpp"
#include "support/renderer_report.hpp"
#include "support/signals.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// A check's answer: its error, or its overall status and every row.
test::SweptAnswer check_answer(const Result<FileAnalysis>& a) {
    if (!a) return {true, a.error().full()};
    const CheckStatus overall = spec_report_overall(*a->report);
    std::string text(check_status_word(overall));
    for (const CheckItem& i : a->report->items)
        text += fmt::format("\n  {}: {} | {} | {}", i.name, check_status_word(i.status), i.actual, i.note);
    return {overall == CheckStatus::Fail, std::move(text)};
}

// The check as check_file runs it, everything measured.
test::SweptAnswer check_of(const fs::path& master, std::string_view target, const std::optional<fs::path>& ref = {}) {
    test::Warnings w;
    return check_answer(run_file_qc(master, &test::spec(target), test::kEverything, AtmosSiblingState::No, ref, w.sink()));
}

// Dolby metadata as a production tool writes it for `elements` elements.
test::ExtraChunk dbmd_chunk(std::size_t elements) {
    test::Seg10Spec s10;
    s10.trims[1].mode = 0;
    s10.trim_bypass.assign(elements, 0);
    s10.binaural.assign(elements, 1);
    test::Seg9Spec s9;
    s9.downmix_byte = 0x80;  // Direct render
    return {"dbmd", test::as_chunk_bytes(test::build_dbmd(test::typical_dbmd({}, s9, s10)))};
}

// `seconds` of pink noise at `dbfs` on the channels listed (all when none are), the others
// silent.
std::vector<float> noise_frames(std::size_t channels, std::uint32_t rate, double seconds, double dbfs,
                                const std::vector<std::size_t>& sounding = {}) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(frames * channels, 0.0f);
    for (std::size_t c = 0; c < channels; ++c) {
        if (!sounding.empty() && std::find(sounding.begin(), sounding.end(), c) == sounding.end()) continue;
        const auto noise = test::pink_noise(frames, dbfs - double(c), 40 + c);
        for (std::size_t f = 0; f < frames; ++f) x[f * channels + c] = noise[f];
    }
    return x;
}

// A 7.1.2 bed and one object.
test::AdmSpec bed_and_object() {
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    adm.objects.push_back({"Lead", {test::cartesian_block(0.0, 0.5, {-0.5f, 0.5f, 0.0f})}});
    return adm;
}

TEST(ReadFaultSweep, ARiffMasterWithDolbyMetadataAndItsStereoReference) {
    test::TempDir dir;
    const fs::path master = dir / "Master.wav", ref = dir / "Master_stereo.wav";
    const test::AdmSpec adm = bed_and_object();
    const std::uint16_t channels = test::adm_channel_count(adm);
    const auto x = noise_frames(channels, 48000, 0.5, -32);
    test::WavSpec base;
    base.before_data.push_back(dbmd_chunk(channels));
    test::write_adm_wav(master, adm, x, base);
    std::vector<float> stereo;
    for (std::size_t f = 0; f < x.size() / channels; ++f) {
        stereo.push_back(x[f * channels]);
        stereo.push_back(x[f * channels + 1]);
    }
    test::write_pcm_wav(ref, 48000, 2, stereo);
    // The dbmd is read, and with it the rows that need it.
    const auto probe = test::probe_master(master);
    ASSERT_TRUE(probe && probe->dbmd) << (probe ? "no dbmd read" : probe.error().full());
    const auto job = [&] { return check_of(master, "umg-atmos", ref); };
    test::sweep_read_faults(master, job);
    test::sweep_read_faults(ref, job);
}

// The files a check reads beside its master: the .atmos master whose frame rate the
// "Timecode frame rate" row takes, and the Renderer report whose loudness it adopts. A
// fault in either is an error or a Fail that names it, never a master without them.
TEST(ReadFaultSweep, TheAtmosMasterAndTheRendererReportBesideAMaster) {
    const test::ScopedTimeZone tz{"UTC0"};
    constexpr std::int64_t kT0 = 1'700'000'000;
    test::TempDir dir;
    const fs::path master = dir / "Master.wav", atmos = dir / "Master.atmos", report = dir / "Master loudness.txt";
    const test::AdmSpec adm = bed_and_object();
    test::write_adm_wav(master, adm, noise_frames(test::adm_channel_count(adm), 48000, 0.48, -32));
    test::write_text(atmos, test::atmos_master_text({.offset = "0.0", .fps = "24"}));
    test::RendererReportSpec r;
    r.master = master.string();
    r.analyzed_at = test::renderer_time_text(static_cast<std::time_t>(kT0 + 5));
    r.out = test::timecode_text(0.48, 25);
    r.integrated = "-24.0 LKFS";
    r.true_peak = "-3.5 dBTP";
    test::write_text(report, test::renderer_report_text(r));
    test::set_mtime(master, kT0);
    test::set_mtime(report, kT0 + 10);
    const auto job = [&] {
        test::Warnings w;
        ReadFile opened;
        auto a = run_file_qc(master, &test::spec("umg-atmos"), test::kEverything, AtmosSiblingState::Yes,
                             std::nullopt, w.sink(), {}, &opened);
        if (a)
            if (auto s = import_renderer_reference(master, opened, report, *a, &test::spec("umg-atmos"),
                                                   AtmosSiblingState::Yes,
                                                   [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kT0 + 100)); });
                !s)
                return test::SweptAnswer{true, s.error().full()};
        return check_answer(a);
    };
    // Whole, both are read and taken.
    const test::SweptAnswer whole = job();
    ASSERT_NE(whole.text.find("Timecode frame rate: Pass | 24 fps | source: .atmos master"), std::string::npos)
            << whole.text;
    ASSERT_NE(whole.text.find("-24.0"), std::string::npos) << whole.text;
    test::sweep_read_faults(atmos, job);
    test::sweep_read_faults(report, job);
}

TEST(ReadFaultSweep, AnRf64Master) {
    test::TempDir dir;
    const fs::path master = dir / "Master.wav";
    const test::AdmSpec adm = bed_and_object();
    test::WavSpec base;
    base.rf64 = true;
    test::write_adm_wav(master, adm, noise_frames(test::adm_channel_count(adm), 48000, 0.5, -32), base);
    test::sweep_read_faults(master, [&] { return check_of(master, "umg-atmos"); });
}

// A 96 kHz bed whose 5.1 attempt fails: the 7.1.4 loudness is measured by a second read of
// the samples, which is swept as the first is.
TEST(ReadFaultSweep, A96kHzMasterReadTwice) {
    test::TempDir dir;
    const fs::path master = dir / "Master.wav";
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    adm.sample_rate = 96000;
    const std::uint16_t channels = test::adm_channel_count(adm);
    test::WavSpec base;
    base.sample_rate = 96000;
    base.before_data.push_back(dbmd_chunk(channels));
    test::write_adm_wav(master, adm, noise_frames(channels, 96000, 0.8, -18, {0, 4}), base);
    const auto pass = test::measure_master_at(master, {.loudness = true});
    ASSERT_TRUE(pass) << pass.error().full();
    ASSERT_EQ(pass->data_reads, 2u);
    test::sweep_read_faults(master, [&] { return check_of(master, "apple-music"); });
}

// A strip that meets a fault in the source answers the error, writes no new master and
// leaves no partial file; the source keeps its bytes whatever happens.
TEST(ReadFaultSweep, AStrip) {
    test::TempDir dir;
    const fs::path source = dir / "master.wav", out_dir = dir / "out", registry = dir / "registry";
    test::StripMaster adm;
    adm.objects = {test::strip_object("A", {1}), test::strip_object("B", {2}), test::strip_object("C", {3, 4}),
                   test::strip_object("D", {5})};
    test::WavSpec spec;
    spec.channels = 5;
    spec.bits = 24;
    spec.after_data = {dbmd_chunk(5), {"iXML", test::bytes_of("<BWFXML/>")}};
    const auto data = test::sample_frames(spec, 4800, [](std::size_t ch, std::size_t f) {
        return ch == 1 || ch == 4 ? 0.0 : 0.25 * std::sin(0.05 * static_cast<double>(f) + static_cast<double>(ch));
    });
    test::write_strip_master(source, spec, adm, data);
    const std::string original = test::read_file_text(source);
    const auto job = [&] {
        fs::remove_all(out_dir);
        fs::create_directory(out_dir);
        const fs::path out = out_dir / "new.wav";
        const auto r = strip::run_strip_with_registry(source, out, registry);
        EXPECT_EQ(test::read_file_text(source), original) << "the source changed";
        if (!r) {
            EXPECT_EQ(test::folder_names(out_dir), std::vector<std::string>{}) << r.error().full();
            return test::SweptAnswer{true, r.error().full()};
        }
        return test::SweptAnswer{false, strip::strip_result_json(*r) + "\n" + test::read_file_text(out)};
    };
    test::sweep_read_faults(source, job);
}

// An album of one track: a failed read of either file leaves that side of the track
// without a loudness and says why, or skips the file with the read's error.
TEST(ReadFaultSweep, AnAlbum) {
    test::TempDir dir;
    const fs::path master = dir / "01 Song.wav", stereo = dir / "01 Song stereo.wav";
    const test::AdmSpec adm = bed_and_object();
    const std::uint16_t channels = test::adm_channel_count(adm);
    test::WavSpec base;
    base.before_data.push_back(dbmd_chunk(channels));
    test::write_adm_wav(master, adm, noise_frames(channels, 48000, 0.5, -32), base);
    test::write_pcm_wav(stereo, 48000, 2, noise_frames(2, 48000, 0.5, -24));
    const auto job_for = [&](const fs::path& faulted) {
        return [&, faulted] {
            const auto scan = measure_album(dir.path().string());
            if (!scan) return test::SweptAnswer{true, scan.error().full()};
            std::string text;
            bool refused = false;
            for (const SkippedFile& s : scan->skipped) {
                text += fmt::format("skipped {}: {}\n", s.name, s.reason);
                if (s.name == faulted.filename().string() && s.reason != kNotWavFile && s.reason != kNotMasterOrStereo) refused = true;
            }
            const auto m = measure_album_tracks(*scan, [](const AlbumProgress&) {}, WorkBudget{1});
            if (!m) return test::SweptAnswer{true, m.error().full()};
            for (const AlbumTrackMeasurement& t : m->tracks) {
                text += fmt::format("{}: stereo {} atmos {} | {}\n", t.title, t.stereo_lufs.value_or(-999),
                                    t.atmos_lufs.value_or(-999), t.note);
                const bool this_side = faulted == master ? t.atmos_file == master.filename().string()
                                                         : t.stereo_file == stereo.filename().string();
                const bool measured = faulted == master ? t.atmos_lufs.has_value() : t.stereo_lufs.has_value();
                if (this_side && !measured && !t.note.empty()) refused = true;
            }
            return test::SweptAnswer{refused, text};
        };
    };
    test::sweep_read_faults(master, job_for(master));
    test::sweep_read_faults(stereo, job_for(stereo));
}

TEST(ReadFaultSweep, IamfStreamsRawAndInAnMp4) {
    test::TempDir dir;
    const test::Octets descriptors = test::simple_stream_descriptors();
    test::Octets stream = descriptors;
    for (int i = 0; i < 4; ++i) test::append(stream, test::audio_frame(0, 16));
    test::write_file(dir / "a.iamf", stream);
    test::Mp4Spec mp4;
    mp4.config_obus = descriptors;
    test::write_file(dir / "a.mp4", test::iamf_mp4(mp4));
    for (const char* name : {"a.iamf", "a.mp4"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        test::sweep_read_faults(path, [&] {
            test::Warnings w;
            return check_answer(
                analyze_file(path, &test::spec("eclipsa-youtube"), test::kEverything, AtmosSiblingState::Yes, w.sink()));
        });
    }
}

}  // namespace
}  // namespace tavik
