// Rendering and loudness measurement of a large master.
//
// Kernels: the render core over 128 source channels (static and keyframed plans) and
// the rendered loudness measurement, on a 10 s master in the page cache.
//
// BM_MasterLoudnessVsFfmpeg: the whole measure_loudness of a generated 128-channel ADM
// master (10-channel bed and 118 objects, 24-bit, 48 kHz, every channel active; length
// TAVIK_BENCH_SECONDS, default 60), timed against `ffmpeg -af ebur128=peak=true` on a
// 12-channel render of the same master and against `cat master > /dev/null` (the read
// floor). It prints the three times and the ratios; without ffmpeg it skips that part.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure/loudness.hpp"
#include "measure/render.hpp"
#include "support/adm_builder.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace {

using namespace tavik;

constexpr std::uint16_t kChannels = 128;
constexpr std::uint32_t kRate = 48000;

// 128 channels of 24-bit noise at different levels, every channel active.
struct KernelMaster {
    test::TempDir dir;
    std::filesystem::path path = dir / "kernel.wav";
    WavInfo info;

    explicit KernelMaster(std::size_t seconds) {
        const std::size_t frames = seconds * kRate;
        std::vector<float> x(frames * kChannels);
        const auto noise = test::white_noise(frames, -20, 11);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < kChannels; ++c)
                x[f * kChannels + c] = noise[(f + c * 977) % frames] * (0.2f + 0.006f * float(c));
        test::write_pcm_wav(path, kRate, kChannels, x, 24);
        info = *open_wav(path);
    }
};

KernelMaster& kernel_master() {
    static KernelMaster m(10);
    return m;
}

// Every source spread over three outputs; keyframed plans get a new matrix every 0.05 s
// with the gains drifting, as moving objects give.
RenderPlan bench_plan(bool keyframed, double seconds) {
    RenderPlan p;
    p.source_channels = kChannels;
    p.static_matrix.assign(kChannels * 12, 0.0f);
    for (std::size_t k = 0; k < kChannels; ++k) {
        p.static_matrix[k * 12 + k % 12] = 0.6f;
        p.static_matrix[k * 12 + (k + 1) % 12] = 0.5f;
        p.static_matrix[k * 12 + (k + 4) % 12] = 0.3f;
    }
    p.keyframe_times = {0.0};
    p.keyframe_matrices = p.static_matrix;
    if (keyframed) {
        for (double t = 0.05; t < seconds; t += 0.05) {
            p.keyframe_times.push_back(t);
            for (std::size_t i = 0; i < p.static_matrix.size(); ++i)
                p.keyframe_matrices.push_back(p.static_matrix[i] * (0.75f + 0.25f * float((i + p.keyframe_times.size()) % 5) / 4.0f));
        }
        p.is_dynamic = true;
    }
    p.trajectory_times = {0.0};
    return p;
}

void BM_RenderPass(benchmark::State& state) {
    auto& m = kernel_master();
    const RenderPlan plan = bench_plan(state.range(0) != 0, 10.0);
    for (auto _ : state) {
        float acc = 0;
        const RenderSink sink = [&](std::uint64_t, std::span<const float> r, std::span<const float>) { acc += r[0]; };
        auto s = render_pass(m.path, m.info, plan, std::nullopt, sink);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.info.data_size / 3));
}
BENCHMARK(BM_RenderPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MeasureRenderedLoudness(benchmark::State& state) {
    auto& m = kernel_master();
    const RenderPlan plan = bench_plan(false, 10.0);
    for (auto _ : state) {
        auto r = measure_rendered_loudness(m.path, m.info, plan, {});
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.info.data_size / 3));
}
BENCHMARK(BM_MeasureRenderedLoudness)->Unit(benchmark::kMillisecond);

void BM_SourcePeaks(benchmark::State& state) {
    auto& m = kernel_master();
    for (auto _ : state) {
        auto g = new_peak_meter_group(kChannels, 48000);
        auto s = for_each_block(m.path, m.info, [&](std::span<const float> b) { (void)feed_meter_group(*g, b); });
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.info.data_size / 3));
}
BENCHMARK(BM_SourcePeaks)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------
// The whole measurement against ffmpeg

constexpr std::uint16_t kBedChannels = 10;

// chna and axml of a 7.1.2 bed (10 channels) and 118 objects, one in three moving
// back and forth across the room every few seconds, the others placed around it.
std::vector<test::ExtraChunk> bench_adm_chunks(std::uint64_t seconds) {
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    for (int i = 0; i < kChannels - kBedChannels; ++i) {
        const float x = -1.0f + 2.0f * float(i % 11) / 10.0f;
        const float y = -1.0f + 2.0f * float(i % 7) / 6.0f;
        const float z = float(i % 3) / 2.0f;
        test::AdmObjectSpec o{"Object " + std::to_string(i + 1), {}};
        if (i % 3 == 0) {
            const double leg = 2.0 + i % 5;
            for (double t = 0; t < double(seconds); t += leg) {
                const float side = int(t / leg) % 2 ? 1.0f : -1.0f;
                o.blocks.push_back(test::cartesian_block(t, leg, {side * x, y, z}));
            }
        } else {
            o.blocks.push_back(test::cartesian_block(0.0, double(seconds), {x, y, z}));
        }
        spec.objects.push_back(std::move(o));
    }
    return {{"chna", test::adm_chna(spec)}, {"axml", test::bytes_of(test::adm_axml(spec))}};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a shell command and returns its wall time, or a negative value when it failed.
double time_command(const std::string& command) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double t = seconds_since(t0);
    return rc == 0 ? t : -1.0;
}

// ffmpeg's names for the 7.1.4 output order; a 12-channel WAV has no layout it knows.
constexpr const char* k714Layout = "FL+FR+FC+LFE+SL+SR+BL+BR+TFL+TFR+TBL+TBR";

bool have_ffmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The master's samples, one second of pattern per channel looped under a slow level
// envelope, so that generation costs little next to the measurement: pink noise in the
// bed, tones over noise in the objects, every channel active.
struct MasterSignal {
    std::vector<std::vector<float>> pattern;

    MasterSignal() {
        for (std::uint16_t c = 0; c < kChannels; ++c) {
            if (c < kBedChannels) {
                pattern.push_back(test::pink_noise(kRate, -14.0 - c % 4, 1000 + c));
                continue;
            }
            auto tone = test::sine(110.0 * (1 + c % 17), -24.0 - c % 9, kRate, kRate);
            const auto hiss = test::white_noise(kRate, -40, 2000 + c);
            for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += hiss[i];
            pattern.push_back(std::move(tone));
        }
    }

    void fill(std::uint64_t first_frame, std::span<float> out) const {
        const std::size_t frames = out.size() / kChannels;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::uint64_t t = first_frame + f;
            const float env = 0.5f + 0.5f * static_cast<float>((t / kRate) % 5) / 4.0f;
            for (std::uint16_t c = 0; c < kChannels; ++c) out[f * kChannels + c] = env * pattern[c][t % kRate];
        }
    }
};

// A 128-channel 24-bit master of `seconds`, written block by block, whose ADM chunks
// stand behind the data.
std::filesystem::path write_master(const test::TempDir& dir, std::uint64_t seconds) {
    const auto path = dir / "master.wav";
    test::WavSpec spec{.sample_rate = kRate, .channels = kChannels, .bits = 24, .format_tag = test::kPcm};
    spec.rf64 = true;
    spec.after_data = bench_adm_chunks(seconds);
    const std::uint64_t frames = seconds * kRate;
    const MasterSignal signal;
    test::write_wav_streamed(path, spec, frames,
                             [&](std::uint64_t first, std::span<float> block) { signal.fill(first, block); });
    return path;
}

std::uint64_t bench_seconds() {
    if (const char* s = std::getenv("TAVIK_BENCH_SECONDS"); s && *s) return std::max(1L, std::atol(s));
    return 60;
}

void BM_MasterLoudnessVsFfmpeg(benchmark::State& state) {
    test::TempDir dir;
    const std::uint64_t seconds = bench_seconds();
    const auto master = write_master(dir, seconds);
    const auto info = open_wav(master);
    if (!info) {
        state.SkipWithError(info.error().full().c_str());
        return;
    }
    // Warm the page cache the same way for every contender.
    time_command("cat " + quoted(master) + " > /dev/null");

    double measure_s = 0, ffmpeg_s = -1, cat_s = 0;
    std::string basis;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = measure_loudness(master, *info);
        measure_s = seconds_since(t0);
        state.SetIterationTime(measure_s);
        if (!r) {
            state.SkipWithError(r.error().full().c_str());
            return;
        }
        basis = loudness_basis_name(r->basis);
    }
    cat_s = time_command("cat " + quoted(master) + " > /dev/null");
    if (have_ffmpeg()) {
        auto plan = parse_render_plan(master, info->channels);
        RenderPlan p = plan && *plan ? **plan : bench_plan(false, 1.0);
        auto pcm = render_to_pcm(master, *info, p);
        if (pcm) {
            test::write_float_wav(dir / "render.wav", kRate, 12, pcm->samples);
            ffmpeg_s = time_command("ffmpeg -nostdin -hide_banner -loglevel error -i " + quoted(dir / "render.wav") +
                                    " -af channelmap=channel_layout=" + std::string(k714Layout) +
                                    ",ebur128=peak=true -f null - 2> /dev/null");
        }
    }
    state.counters["measure_s"] = measure_s;
    state.counters["cat_s"] = cat_s;
    state.counters["x_cat"] = cat_s > 0 ? measure_s / cat_s : 0;
    if (ffmpeg_s > 0) {
        state.counters["ffmpeg_s"] = ffmpeg_s;
        state.counters["x_ffmpeg"] = measure_s / ffmpeg_s;
    }
    std::printf("master: %llu s, 128 channels, 24-bit, %.2f GB, basis %s\n", static_cast<unsigned long long>(seconds),
                static_cast<double>(info->data_size) / 1e9, basis.c_str());
    char ffmpeg_text[32] = "skipped (no ffmpeg)";
    if (ffmpeg_s > 0) std::snprintf(ffmpeg_text, sizeof ffmpeg_text, "%.2f s", ffmpeg_s);
    std::printf("measure_loudness %.2f s | ffmpeg ebur128=peak=true (12-ch render) %s | cat %.2f s\n", measure_s,
                ffmpeg_text, cat_s);
    if (ffmpeg_s > 0) std::printf("ratio to ffmpeg %.2f, ratio to cat %.2f\n", measure_s / ffmpeg_s, measure_s / cat_s);
    else std::printf("ratio to cat %.2f\n", measure_s / cat_s);
}
BENCHMARK(BM_MasterLoudnessVsFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
