// The silent-object strip of a big master beside its floor, `cp` of the same master, in the
// same run: a generated 128-channel 24-bit RF64 master of TAVIK_BENCH_SECONDS (default 90,
// 1.66 GB; kept in $TAVIK_BENCH_DIR when it is set, else written to a temporary folder)
// whose 58 object channels are all zeros, stripped as `strip_silent_objects` strips it
// (plan, new master, verification, publication) in a child process. The master is read
// once before the runs so that both read it from the page cache. TAVIK_BENCH_RUNS (1 to 9,
// default 3) strips and copies it that many times, one after the other, and prints every
// time with the load average taken before it, and the medians and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_master.hpp"
#include "strip/run.hpp"
#include "support/temp_dir.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;
namespace fs = std::filesystem;

double load_now() {
    double load = -1.0;
    return getloadavg(&load, 1) == 1 ? load : -1.0;
}

// Every other object channel of the bench master's 118 (channels 10 to 125), 58 of them.
std::vector<std::uint16_t> silent_objects() {
    std::vector<std::uint16_t> out;
    for (std::uint16_t c = 10; c < 126; c += 2) out.push_back(c);
    return out;
}

void BM_StripSilentObjects(benchmark::State& state) {
    test::TempDir dir;
    const char* keep = std::getenv("TAVIK_BENCH_DIR");
    const fs::path folder = keep && *keep ? fs::path(keep) : dir.path();
    const std::uint64_t seconds = bench::bench_seconds(90);
    const fs::path master = folder / ("strip-master-" + std::to_string(seconds) + "s.wav");
    const auto silent = silent_objects();
    bench::write_bench_master(master, seconds, true, silent);
    const fs::path out = dir / "stripped.wav";
    const fs::path copy = dir / "copy.wav";
    const fs::path registry = dir / "registry";
    bench::time_command("cat " + bench::quoted(master) + " > /dev/null");

    std::vector<double> strips, cps;
    double written_gb = 0.0;
    bench::ChildRun run;
    for (auto _ : state) {
        for (unsigned i = 0; i < bench::bench_runs(3); ++i) {
            fs::remove(out);
            const double load = load_now();
            run = bench::run_in_child([&] {
                auto r = strip::run_strip_with_registry(master, out, registry);
                if (!r) std::fprintf(stderr, "strip: %s\n", r.error().full().c_str());
                return r.has_value() && r->removed_tracks.size() == silent.size();
            });
            if (!run.ok) {
                state.SkipWithError("the strip failed");
                return;
            }
            // The new master goes before cp runs, so that each writes into the pages the
            // other let go of.
            written_gb = static_cast<double>(fs::file_size(out)) / 1e9;
            fs::remove(out);
            double cp_cpu = 0.0;
            const double cp = bench::time_command("cp " + bench::quoted(master) + " " + bench::quoted(copy), cp_cpu);
            fs::remove(copy);
            const double strip_cpu = run.user_seconds + run.system_seconds;
            std::printf("run %u, load %.1f: strip %.2f s (processor %.2f s: user %.2f, system %.2f; peak %.0f MB), "
                        "cp %.2f s (processor %.2f s), ratio %.2f (processor %.2f)\n",
                        i + 1, load, run.seconds, strip_cpu, run.user_seconds, run.system_seconds, run.peak_rss_mb, cp,
                        cp_cpu, run.seconds / cp, strip_cpu / cp_cpu);
            strips.push_back(run.seconds);
            cps.push_back(cp);
        }
        state.SetIterationTime(bench::median_seconds(strips));
    }
    const double strip_s = bench::median_seconds(strips), cp_s = bench::median_seconds(cps);
    state.counters["strip_s"] = strip_s;
    state.counters["cp_s"] = cp_s;
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    std::printf("strip of %.2f GB (%zu of 128 channels out, %.2f GB written) on %u cores: median %.2f s, cp %.2f s, "
                "ratio %.2f\n",
                static_cast<double>(fs::file_size(master)) / 1e9, silent.size(),
                written_gb, bench::usable_cores(), strip_s, cp_s, strip_s / cp_s);
}

BENCHMARK(BM_StripSilentObjects)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
