// Rendering and loudness measurement of a large master.
//
// Kernels: the render core over 128 source channels (static and keyframed plans) and
// the rendered loudness measurement, on a 10 s master in the page cache.
//
// BM_MasterLoudnessVsFfmpeg: the whole loudness measurement (the master opened, its plan
// read, measure_master asked for loudness alone) of a generated 128-channel ADM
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

#include "bench_master.hpp"
#include "measure/loudness.hpp"
#include "measure/master_pass.hpp"
#include "readers/master.hpp"
#include "measure/render.hpp"
#include "support/adm_builder.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;

using bench::kChannels;
using bench::kRate;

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

// Every source spread over three outputs; in keyframed plans every source is instead an
// object that moves to a new place every 0.05 s, so every row of every keyframe matrix
// changes, as moving objects give.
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
    if (keyframed) {
        for (double t = 0.05; t < seconds; t += 0.05) p.keyframe_times.push_back(t);
        p.motion.beds.assign(kChannels * 12, 0.0f);
        constexpr Vec3f kPlaces[] = {{-1, 1, 0}, {0.3f, 1, 0}, {1, -0.2f, 0.4f}, {-0.6f, -1, 1}, {0, 0.5f, 0.2f}};
        for (std::size_t k = 0; k < kChannels; ++k) {
            KeyframeTrack track;
            for (std::size_t j = 0; j < p.keyframe_times.size(); ++j)
                track.push(p.keyframe_times[j], kPlaces[(k + j) % 5], 0.8f, PanParams{});
            p.motion.tracks.push_back(std::move(track));
            p.motion.object_track.push_back(static_cast<std::uint32_t>(k));
            p.motion.object_row.push_back(static_cast<std::uint32_t>(k + 1));
        }
        p.is_dynamic = true;
    }
    return p;
}

void BM_RenderPass(benchmark::State& state) {
    auto& m = kernel_master();
    const RenderPlan plan = bench_plan(state.range(0) != 0, 10.0);
    for (auto _ : state) {
        float acc = 0;
        const RenderSink sink = [&](std::uint64_t, std::span<const float> r, std::span<const float>) { acc += r[0]; };
        auto s = render_pass(ReadFile::open(m.path).value(), m.info, plan, std::nullopt, sink, [] { return false; });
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
        auto r = measure_rendered_loudness(ReadFile::open(m.path).value(), m.info, plan, {});
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.info.data_size / 3));
}
BENCHMARK(BM_MeasureRenderedLoudness)->Unit(benchmark::kMillisecond);

void BM_SourcePeaks(benchmark::State& state) {
    auto& m = kernel_master();
    for (auto _ : state) {
        auto g = new_peak_meter_group(kChannels, 48000);
        auto s = for_each_block(ReadFile::open(m.path).value(), m.info, [&](std::span<const float> b) { (void)feed_meter_group(*g, b); });
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.info.data_size / 3));
}
BENCHMARK(BM_SourcePeaks)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------
// The whole measurement against ffmpeg

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MasterLoudnessVsFfmpeg(benchmark::State& state) {
    test::TempDir dir;
    const std::uint64_t seconds = bench::bench_seconds(60);
    const auto master = dir / "master.wav";
    bench::write_bench_master(master, seconds, true);
    const auto info = open_wav(master);
    if (!info) {
        state.SkipWithError(info.error().full().c_str());
        return;
    }
    // Warm the page cache the same way for every contender.
    bench::time_command("cat " + bench::quoted(master) + " > /dev/null");

    double measure_s = 0, cat_s = 0;
    std::string basis;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto opened = open_master(master);
        if (!opened) {
            state.SkipWithError(opened.error().full().c_str());
            return;
        }
        const auto r = measure_master(*opened, {.loudness = true}).loudness.value();
        measure_s = seconds_since(t0);
        state.SetIterationTime(measure_s);
        if (!r) {
            state.SkipWithError(r.error().full().c_str());
            return;
        }
        basis = loudness_basis_name(r->basis);
    }
    cat_s = bench::time_command("cat " + bench::quoted(master) + " > /dev/null");
    const double ffmpeg_s = bench::time_ffmpeg_on_render(master, dir / "render.wav");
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
    std::printf("loudness %.2f s | ffmpeg ebur128=peak=true (12-ch render) %s | cat %.2f s\n", measure_s,
                ffmpeg_text, cat_s);
    if (ffmpeg_s > 0) std::printf("ratio to ffmpeg %.2f, ratio to cat %.2f\n", measure_s / ffmpeg_s, measure_s / cat_s);
    else std::printf("ratio to cat %.2f\n", measure_s / cat_s);
}
BENCHMARK(BM_MasterLoudnessVsFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
