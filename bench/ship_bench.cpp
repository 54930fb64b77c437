// The delivery's copy of a master: what `ship_execute` does with each file's bytes (copy
// through a scratch file, the source hashed as it is read, the copy hashed to verify it),
// on a generated 128-channel master of TAVIK_BENCH_SECONDS (default 60, 1.1 GB a minute),
// timed beside its floor in the same run: `cp` of the master, then `sha256sum` of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_master.hpp"
#include "ship/ship_scratch.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavik;

void BM_ShipCopy(benchmark::State& state) {
    test::TempDir dir;
    const auto master = dir / "ship-master.wav";
    bench::write_bench_master(master, bench::bench_seconds(60), true);
    const auto copy = dir / "out" / "copy.wav";
    bench::time_command("cat " + bench::quoted(master) + " > /dev/null");
    double load = -1.0;
    getloadavg(&load, 1);
    bench::ChildRun run;
    for (auto _ : state) {
        run = bench::run_in_child([&] {
            return ship::copy_file_via_scratch(master, copy, [](ship::CancelStage, const std::filesystem::path&) {
                       return false;
                   }).has_value();
        });
        if (!run.ok) {
            state.SkipWithError("the copy failed");
            return;
        }
        state.SetIterationTime(run.seconds);
    }
    std::filesystem::remove(copy);
    const double cp = bench::time_command("cp " + bench::quoted(master) + " " + bench::quoted(copy));
    const double sum = bench::time_command("sha256sum " + bench::quoted(master) + " > /dev/null");
    state.counters["copy_s"] = run.seconds;
    state.counters["cp_s"] = cp;
    state.counters["sha256sum_s"] = sum;
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    std::printf("delivery copy of %.2f GB on %u cores, load %.1f: %.2f s, peak %.0f MB; cp %.2f s + sha256sum %.2f s "
                "= %.2f s; ratio %.2f\n",
                static_cast<double>(std::filesystem::file_size(master)) / 1e9, bench::usable_cores(), load,
                run.seconds, run.peak_rss_mb, cp, sum, cp + sum, run.seconds / (cp + sum));
}

BENCHMARK(BM_ShipCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
