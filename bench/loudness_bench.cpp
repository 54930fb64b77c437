// Rendering and loudness measurement of a large master.
//
// Kernels: the render core over 128 source channels (static and keyframed plans) and
// the rendered loudness measurement, on a 10 s master in the page cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "measure/loudness.hpp"
#include "measure/render.hpp"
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

}  // namespace
