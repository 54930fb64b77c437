// Peak memory and time of the up-mix test on long masters.
//
// BM_AuthenticityPeakMemory/1 and /10 generate an ADM master of 1 and 10 minutes (a
// 7.1.2 bed and two height objects: 12 channels, 16-bit, 48 kHz, every channel active)
// and open and measure it for the up-mix test alone in a child process, whose peak resident set is
// reported as peak_rss_MB. The analysis streams its frames, so both figures should lie within a few
// MB of each other; six_streams_MB shows what holding the six analysed channels of the
// whole programme would take instead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bench_master.hpp"
#include "measure/authenticity.hpp"
#include "measure/master_pass.hpp"
#include "readers/master.hpp"
#include "support/adm_builder.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;

constexpr std::uint16_t kChannels = 12;
constexpr std::uint32_t kRate = 48000;

// One second of pattern per channel, looped: noise at ear level, height objects that
// partly repeat it, so that every transform and accumulator of the analysis is at work.
struct Signal {
    std::vector<std::vector<float>> pattern;

    Signal() {
        for (std::uint16_t c = 0; c < kChannels; ++c) pattern.push_back(test::pink_noise(kRate, -18, 100 + c));
        for (std::size_t i = 0; i < kRate; ++i) {
            pattern[10][i] = 0.5f * pattern[10][i] + 0.5f * pattern[0][i];
            pattern[11][i] = 0.5f * pattern[11][i] + 0.5f * pattern[1][(i + 96) % kRate];
        }
    }

    void fill(std::uint64_t first_frame, std::span<float> out) const {
        const std::size_t frames = out.size() / kChannels;
        for (std::size_t f = 0; f < frames; ++f)
            for (std::uint16_t c = 0; c < kChannels; ++c)
                out[f * kChannels + c] = pattern[c][(first_frame + f) % kRate];
    }
};

// Written block by block, so that generating it takes no memory.
std::filesystem::path write_master(const test::TempDir& dir, std::uint64_t seconds) {
    const auto path = dir / "master.wav";
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    adm.objects.push_back({"Top front left", {test::cartesian_block(0.0, 0.0, {-1.0f, 1.0f, 1.0f})}});
    adm.objects.push_back({"Top front right", {test::cartesian_block(0.0, 0.0, {1.0f, 1.0f, 1.0f})}});
    test::WavSpec spec{.sample_rate = kRate, .channels = kChannels, .bits = 16, .format_tag = test::kPcm};
    spec.after_data = {{"chna", test::adm_chna(adm)}, {"axml", test::bytes_of(test::adm_axml(adm))}};
    const std::uint64_t frames = seconds * kRate;
    const Signal signal;
    test::write_wav_streamed(path, spec, frames,
                             [&](std::uint64_t first, std::span<float> block) { signal.fill(first, block); });
    return path;
}

void BM_AuthenticityPeakMemory(benchmark::State& state) {
    const std::uint64_t minutes = static_cast<std::uint64_t>(state.range(0));
    test::TempDir dir;
    const auto path = write_master(dir, minutes * 60);
    {
        // The bed's plan is what the test renders; without it the source channels would be read.
        const auto master = open_master(path);
        if (!master || !master->plan || !*master->plan) {
            state.SkipWithError(!master ? master.error().full().c_str() : "the bench master has no render plan");
            return;
        }
    }
    bench::ChildRun run;
    for (auto _ : state) {
        run = bench::run_in_child([&] {
            auto master = open_master(path);
            if (!master) return false;
            const auto r = measure_master(*master, {.authenticity = true});
            return measured_authenticity(r.authenticity) != nullptr;
        });
        state.SetIterationTime(run.seconds);
        if (!run.ok) {
            state.SkipWithError("the up-mix test failed or gave no result");
            return;
        }
    }
    const double frames = static_cast<double>(minutes * 60 * kRate);
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    state.counters["six_streams_MB"] = 6.0 * 4.0 * frames / (1024.0 * 1024.0);
    state.counters["audio_s_per_s"] = static_cast<double>(minutes * 60) / run.seconds;
}
BENCHMARK(BM_AuthenticityPeakMemory)->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
