// The per-sample kernels of the whole-master pass, on the benchmark master's own signal
// (128 channels, tones over noise under a slow envelope) held in memory, so that each
// kernel is timed without the file: source true peaks, channel levels, the 7.1.4 render
// with the master's own plan (a third of its objects moving) and the 24-bit decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench_master.hpp"
#include "measure/channel_stats.hpp"
#include "measure/render.hpp"
#include "measure/true_peak.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;

constexpr std::uint64_t kSeconds = 6;  // one whole turn of the envelope and a bit
constexpr std::size_t kBlock = 8192 * bench::kChannels;

const std::vector<float>& signal() {
    static const std::vector<float> x = [] {
        std::vector<float> v(kSeconds * bench::kRate * bench::kChannels);
        bench::fill_bench_signal(0, v);
        return v;
    }();
    return x;
}

// Pink noise on every channel at its own level: peaks far above the average, as in
// most programme, where the bench master's steady tones sit near their peak throughout.
const std::vector<float>& noise() {
    static const std::vector<float> x = [] {
        const std::size_t frames = kSeconds * bench::kRate;
        std::vector<float> v(frames * bench::kChannels);
        for (std::size_t c = 0; c < bench::kChannels; ++c) {
            const auto n = test::pink_noise(frames, -30.0 + double(c % 20), 500 + c);
            for (std::size_t f = 0; f < frames; ++f) v[f * bench::kChannels + c] = n[f];
        }
        return v;
    }();
    return x;
}

// Calls `f` with each block of `x`, as the pass hands them over.
template <typename F>
void each_block(const std::vector<float>& x, F&& f) {
    for (std::size_t i = 0; i < x.size(); i += kBlock)
        f(std::span<const float>(x).subspan(i, std::min(kBlock, x.size() - i)));
}

void set_samples(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * signal().size()));
}

// Arg 0: the bench master's signal; 1: noise.
void BM_SourceTruePeak(benchmark::State& state) {
    const auto& x = state.range(0) ? noise() : signal();
    for (auto _ : state) {
        TruePeakMeter m(bench::kChannels, 48000);
        each_block(x, [&](std::span<const float> b) { m.add_frames(b); });
        m.flush_tail();
        benchmark::DoNotOptimize(m.peak(0));
    }
    set_samples(state);
}
BENCHMARK(BM_SourceTruePeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ChannelLevels(benchmark::State& state) {
    signal();
    for (auto _ : state) {
        ChannelLevelsMeter m(bench::kChannels);
        each_block(signal(), [&](std::span<const float> b) { m.add(b); });
        benchmark::DoNotOptimize(m.finish());
    }
    set_samples(state);
}
BENCHMARK(BM_ChannelLevels)->Unit(benchmark::kMillisecond);

// The bench master's render plan, read from a short master of the same layout and motion.
struct BenchPlan {
    test::TempDir dir;
    Result<WavInfo> info;
    std::optional<RenderPlan> plan;

    explicit BenchPlan(benchmark::State& state) {
        bench::write_bench_master(dir / "plan.wav", kSeconds, true);
        info = open_wav(dir / "plan.wav");
        if (!info) {
            state.SkipWithError(info.error().full().c_str());
            return;
        }
        auto master = open_master(dir / "plan.wav");
        auto p = master ? master_render_plan(*master, false) : fail(master.error());
        if (!p || !*p) {
            state.SkipWithError("no render plan");
            return;
        }
        plan = std::move(**p);
    }
};

void BM_RenderBenchMaster(benchmark::State& state) {
    const BenchPlan bp(state);
    if (!bp.plan) return;
    std::vector<float> out(8192 * kRenderOutputs);
    for (auto _ : state) {
        BlockRenderer r(*bp.plan, *bp.info, std::nullopt);
        std::uint64_t start = 0;
        each_block(signal(), [&](std::span<const float> b) {
            r.render_sub_blocks(b, start, 0, 8, out);
            start += b.size() / bench::kChannels;
        });
        benchmark::DoNotOptimize(out.data());
    }
    set_samples(state);
}
BENCHMARK(BM_RenderBenchMaster)->Unit(benchmark::kMillisecond);

// The same render one sub-block at a time, each just after it was written (untimed), as the
// decoding stage renders the samples it decoded a moment before, while they are in the
// cache; the output goes to a block-sized buffer, as the pass's slots take it.
void BM_RenderBenchMasterCached(benchmark::State& state) {
    const BenchPlan bp(state);
    if (!bp.plan) return;
    const std::size_t frames = signal().size() / bench::kChannels;
    std::vector<float> sub(kRenderSubBlock * bench::kChannels);
    std::vector<float> out(65536 * kRenderOutputs);
    for (auto _ : state) {
        BlockRenderer r(*bp.plan, *bp.info, std::nullopt);
        for (std::size_t i = 0; i + kRenderSubBlock <= frames; i += kRenderSubBlock) {
            state.PauseTiming();
            std::copy_n(signal().begin() + static_cast<std::ptrdiff_t>(i * bench::kChannels), sub.size(), sub.begin());
            state.ResumeTiming();
            r.render_sub_blocks(sub, i, 0, 1,
                                std::span<float>(out).subspan(i % 65536 * kRenderOutputs, kRenderSubBlock * kRenderOutputs));
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_samples(state);
}
BENCHMARK(BM_RenderBenchMasterCached)->Unit(benchmark::kMillisecond);

void BM_Decode24(benchmark::State& state) {
    const auto& x = signal();
    std::vector<std::byte> raw(x.size() * 3);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const auto v = static_cast<std::int32_t>(x[i] * 8388607.0f);
        for (int b = 0; b < 3; ++b) raw[i * 3 + b] = static_cast<std::byte>((v >> (8 * b)) & 0xff);
    }
    WavInfo info;
    info.channels = bench::kChannels;
    info.bits_per_sample = 24;
    info.format_tag = kFormatPcm;
    std::vector<float> out(x.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_samples(raw, info, out));
        benchmark::ClobberMemory();
    }
    set_samples(state);
}
BENCHMARK(BM_Decode24)->Unit(benchmark::kMillisecond);

}  // namespace
