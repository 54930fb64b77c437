// Kernels of the 5.1 measurement bases, per second of 12-channel audio: the look-ahead
// limiter (48 kHz, hot noise, with and without the floor-object controller), the
// 96 kHz decimator and the renderer-style meter.
#include <benchmark/benchmark.h>

#include <vector>

#include "measure/measurement_limiter.hpp"
#include "measure/measurement_resample96.hpp"
#include "measure/renderer_meter.hpp"
#include "support/signals.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;

// Draws all samples as one sequence, which the benchmarks read as interleaved 12-channel frames,
// so each channel gets different noise.
std::vector<float> hot_noise(std::size_t frames) {
    auto mono = test::white_noise(frames * 12, 3.0, 17);  // peaks near 1.4
    return mono;
}

// Spans of 512 frames, as the 5.1 render hands them over.
constexpr std::size_t kSpan = 512 * 12;

void BM_MeasurementLimiter(benchmark::State& state) {
    const auto x = hot_noise(48000);
    const bool floor = state.range(0) != 0;
    for (auto _ : state) {
        // Built anew each pass because the drain below ends the stream, so its construction is
        // part of the timed figure.
        auto lim = new_measurement_limiter(false, floor, floor);
        std::size_t out = 0;
        // 48000 frames are 576000 samples, or 93.75 spans: the min cuts the 94th call to 4608
        // samples (384 frames), keeping subspan within x.
        for (std::size_t pos = 0; pos < x.size(); pos += kSpan)
            out += limit_block(lim, std::span(x).subspan(pos, std::min(kSpan, x.size() - pos))).size();
        // Brings out what the look-ahead still holds, so the whole second is timed.
        out += drain_limiter(lim).size();
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(floor ? "floor controller active" : "linked");
}
BENCHMARK(BM_MeasurementLimiter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Decimator96(benchmark::State& state) {
    const auto x = hot_noise(96000);
    for (auto _ : state) {
        auto dec = new_decimator96(12);
        std::size_t out = 0;
        // Two spans are 1024 frames at 96 kHz, the same 10.7 ms as 512 at 48 kHz; the last call
        // gets 768.
        for (std::size_t pos = 0; pos < x.size(); pos += 2 * kSpan)
            out += decimate96_block(dec, std::span(x).subspan(pos, std::min(2 * kSpan, x.size() - pos))).size();
        out += flush_decimator96(dec).size();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Decimator96)->Unit(benchmark::kMillisecond);

void BM_RendererMeter(benchmark::State& state) {
    const auto x = hot_noise(48000);
    for (auto _ : state) {
        auto m = new_renderer_meter();
        for (std::size_t pos = 0; pos < x.size(); pos += kSpan)
            push_frames(m, std::span(x).subspan(pos, std::min(kSpan, x.size() - pos)));
        // The final figures are worked out inside the loop, so their cost counts on top of the
        // pushes.
        benchmark::DoNotOptimize(renderer_integrated_and_range(m));
    }
}
BENCHMARK(BM_RendererMeter)->Unit(benchmark::kMillisecond);

}  // namespace
