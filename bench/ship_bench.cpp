// The delivery's copy of a master: what `ship_execute` does with each file's bytes (copy
// through a scratch file, the source hashed as it is read, the copy hashed to verify it),
// on a generated 128-channel master of TAVIK_BENCH_SECONDS (default 60, 1.1 GB a minute),
// timed beside its floor in the same run: `cp` of the master, then `sha256sum` of it.
// TAVIK_BENCH_RUNS (1 to 9, default 3) repeats the copy and the floor one after the other;
// every run is printed with the load average before it and the processor time of both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_master.hpp"
#include "ship/ship_scratch.hpp"
#include "support/temp_dir.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;

void BM_ShipCopy(benchmark::State& state) {
    test::TempDir dir;
    const auto master = dir / "ship-master.wav";
    bench::write_bench_master(master, bench::bench_seconds(60), true);
    const auto copy = dir / "out" / "copy.wav";
    bench::time_command("cat " + bench::quoted(master) + " > /dev/null");
    std::vector<double> copies, floors;
    bench::ChildRun run;
    for (auto _ : state) {
        for (unsigned i = 0; i < bench::bench_runs(3); ++i) {
            std::filesystem::remove(copy);
            double load = -1.0;
            getloadavg(&load, 1);
            run = bench::run_in_child([&] {
                return ship::copy_file_via_scratch(master, copy, [](ship::CancelStage, const std::filesystem::path&) {
                           return false;
                       }).has_value();
            });
            if (!run.ok) {
                state.SkipWithError("the copy failed");
                return;
            }
            std::filesystem::remove(copy);
            double floor_cpu = 0.0;
            const double cp = bench::time_command("cp " + bench::quoted(master) + " " + bench::quoted(copy), floor_cpu);
            const double sum = bench::time_command("sha256sum " + bench::quoted(master) + " > /dev/null", floor_cpu);
            const double copy_cpu = run.user_seconds + run.system_seconds;
            std::printf("run %u, load %.1f: copy %.2f s (processor %.2f s: user %.2f, system %.2f; peak %.0f MB); "
                        "cp %.2f s + sha256sum %.2f s = %.2f s (processor %.2f s); ratio %.2f (processor %.2f)\n",
                        i + 1, load, run.seconds, copy_cpu, run.user_seconds, run.system_seconds, run.peak_rss_mb, cp,
                        sum, cp + sum, floor_cpu, run.seconds / (cp + sum), copy_cpu / floor_cpu);
            copies.push_back(run.seconds);
            floors.push_back(cp + sum);
        }
        state.SetIterationTime(bench::median_seconds(copies));
    }
    std::filesystem::remove(copy);
    const double copy_s = bench::median_seconds(copies), floor_s = bench::median_seconds(floors);
    state.counters["copy_s"] = copy_s;
    state.counters["floor_s"] = floor_s;
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    std::printf("delivery copy of %.2f GB on %u cores: median %.2f s against cp + sha256sum %.2f s; ratio %.2f\n",
                static_cast<double>(std::filesystem::file_size(master)) / 1e9, bench::usable_cores(), copy_s, floor_s,
                copy_s / floor_s);
}

BENCHMARK(BM_ShipCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
