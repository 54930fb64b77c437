// The whole check of a large master: what the check_file command runs (every
// measurement on, the up-mix test on, against umg-atmos) on a generated 128-channel RF64
// master, timed against `ffmpeg -af ebur128=peak=true` on a 12-channel render of it.
//
// BM_CheckFile/N checks an N-minute master in a child process, so that its peak resident
// set and the bytes it read are its own, and prints the wall time, the peak memory, how
// many times the data chunk's bytes were read (bytes read over the data size), the core
// count, and the ffmpeg time and ratio.
//
// The masters (1.1 GB a minute) are written to a temporary folder, or kept in
// TAVIK_BENCH_DIR between runs.
//
// BM_CheckLongAutomation checks a two-hour 16-channel master whose object moves in
// 512-sample blocks (675,000 of them) and prints the same figures: the plan must cost no
// more than its blocks, and the memory no more than at one minute. BM_CheckLongAutomation/1
// checks the same master with its blocks and Dolby metadata written as a Dolby renderer
// writes them, so that the 5.1 measurement takes it, reads the blocks too and moves the
// object in its own render: the most a master's automation costs. The data is a hole in a
// sparse file after ten seconds of tones, so it takes little disk space but is read and
// rendered whole (its render for ffmpeg is sparse as well).
//
// The core count is the process's affinity: run the benchmark under `taskset` to time
// both the check and ffmpeg on the same cores. Every run adds a row to a table printed
// once all have run, in the form the README records them.
//
// TAVIK_BENCH_RUNS=N (1 to 9, default 1) times BM_CheckFile's check N times and ffmpeg N
// times on the same render, and takes the median of each: on a shared or virtual machine
// one run of either may be off by a third.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_master.hpp"
#include "pipeline/analysis.hpp"
#include "qc/batch.hpp"
#include "qc/spec.hpp"
#include "readers/wav.hpp"
#include "support/long_automation.hpp"
#include "support/temp_dir.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;

// One run as the README's table shows it.
struct Row {
    std::string master;
    unsigned cores = 0;
    double load = -1.0;  // one-minute load average before the run
    double cached = -1.0;  // share of the master in the page cache before the run
    double check_s = 0.0;
    double ffmpeg_s = -1.0;
    double data_reads = 0.0;
    double peak_mb = 0.0;
};

// The rows of every run, printed as one table when the program ends, after the last one.
struct Table {
    std::vector<Row> rows;
    ~Table() {
        if (rows.empty()) return;
        std::printf("\n| master | cores | load (1 min) | cached | check | ffmpeg | ratio | data read | peak memory |\n"
                    "|---|---|---|---|---|---|---|---|---|\n");
        for (const Row& r : rows) {
            std::printf("| %s | %u | %.1f | %.0f %% | %.2f s | ", r.master.c_str(), r.cores, r.load, 100.0 * r.cached,
                        r.check_s);
            if (r.ffmpeg_s > 0) std::printf("%.2f s | %.3f | ", r.ffmpeg_s, r.check_s / r.ffmpeg_s);
            else std::printf("- | - | ");
            std::printf("%.2f | %.0f MB |\n", r.data_reads, r.peak_mb);
        }
        std::fflush(stdout);
    }
};
Table table;

std::string fmt_gb(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

// Runs of each contender (TAVIK_BENCH_RUNS, 1 to 9).
unsigned bench_runs() {
    const char* v = std::getenv("TAVIK_BENCH_RUNS");
    const long n = v && *v ? std::strtol(v, nullptr, 10) : 1;
    return static_cast<unsigned>(std::clamp(n, 1L, 9L));
}

double median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

std::string list_seconds(const std::vector<double>& v) {
    std::string out;
    for (double x : v) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.2f s", out.empty() ? "" : ", ", x);
        out += one;
    }
    return out;
}

double load_average() {
    double load = -1.0;
    return getloadavg(&load, 1) == 1 ? load : -1.0;
}

// Prints and records what every whole-check run shows: the check's wall time, ffmpeg's
// on the master's render and the ratio, bytes read over the data size, the child's peak
// memory and the cores this process (and so ffmpeg) may use.
// With several runs (`checks`), `run` carries their median time and ffmpeg runs as often.
void report(benchmark::State& state, const bench::ChildRun& run, const std::filesystem::path& master,
            const WavInfo& info, const std::filesystem::path& render, std::string label, double load, double cached,
            const std::vector<double>& checks = {}) {
    const double reads = static_cast<double>(run.bytes_read) / static_cast<double>(info.data_size);
    const auto ffmpeg_runs = bench::time_ffmpeg_runs(master, render, std::max<unsigned>(1, checks.size()));
    const double ffmpeg_s = median(ffmpeg_runs);
    std::filesystem::remove(render);
    if (checks.size() > 1) {
        std::printf("  %zu runs, medians below; check: %s\n", checks.size(), list_seconds(checks).c_str());
        if (!ffmpeg_runs.empty()) std::printf("  ffmpeg: %s\n", list_seconds(ffmpeg_runs).c_str());
    }
    const unsigned cores = bench::usable_cores();
    state.counters["check_s"] = run.seconds;
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    state.counters["data_reads"] = reads;
    state.counters["cores"] = cores;
    std::printf("  on %u cores: %.2f s, peak %.0f MB, data read %.2f times, %.0f %% in the page cache before\n", cores,
                run.seconds, run.peak_rss_mb, reads, 100.0 * cached);
    if (ffmpeg_s > 0) {
        state.counters["ffmpeg_s"] = ffmpeg_s;
        state.counters["x_ffmpeg"] = run.seconds / ffmpeg_s;
        std::printf("  ffmpeg ebur128=peak=true on the 12-channel render: %.2f s; ratio %.3f\n", ffmpeg_s,
                    run.seconds / ffmpeg_s);
    } else {
        std::printf("  ffmpeg: skipped (no ffmpeg or no render)\n");
    }
    std::fflush(stdout);
    table.rows.push_back({std::move(label), cores, load, cached, run.seconds, ffmpeg_s, reads, run.peak_rss_mb});
}

void BM_CheckFile(benchmark::State& state) {
    const auto minutes = static_cast<std::uint64_t>(state.range(0));
    std::optional<test::TempDir> temp;
    const std::filesystem::path dir = bench::bench_dir(temp);
    const auto master = dir / ("check-master-" + std::to_string(minutes) + "min.wav");
    bench::write_bench_master(master, minutes * 60, true);
    const auto info = open_wav(master);
    if (!info) {
        state.SkipWithError(info.error().full().c_str());
        return;
    }
    // Warm the page cache the same way for every contender.
    bench::time_command("cat " + bench::quoted(master) + " > /dev/null");

    const double load = load_average();
    const double cached = bench::cached_share(master);
    bench::ChildRun run;
    std::vector<double> checks;
    for (auto _ : state) {
        std::vector<bench::ChildRun> runs;
        for (unsigned i = 0, n = bench_runs(); i < n; ++i) {
            runs.push_back(bench::run_in_child([&] {
                const auto r = analyze_file(master, find_spec("umg-atmos"), {.measure = true, .authenticity = true},
                                            atmos_sibling_state(master.string()), [](std::string_view) {});
                return r && r->report && r->loudness && measured_authenticity(r->authenticity);
            }));
            if (!runs.back().ok) {
                state.SkipWithError("the check failed or left a measurement out");
                return;
            }
            checks.push_back(runs.back().seconds);
        }
        // The median time, with the largest peak memory of the runs (each reads alike).
        run = runs.front();
        run.seconds = median(checks);
        for (const auto& r : runs) run.peak_rss_mb = std::max(run.peak_rss_mb, r.peak_rss_mb);
        state.SetIterationTime(run.seconds);
    }
    std::printf("check of a %llu-minute master (128 channels, 24-bit RF64, %.2f GB)\n",
                static_cast<unsigned long long>(minutes), static_cast<double>(info->data_size) / 1e9);
    report(state, run, master, *info, dir / "check-render.wav",
           std::to_string(minutes) + " min, 128 ch (" + fmt_gb(info->data_size) + ")", load, cached, checks);
}

void BM_CheckLongAutomation(benchmark::State& state) {
    constexpr std::uint64_t kSeconds = 7200;
    test::TempDir dir;
    const auto master = dir / "long-automation.wav";
    const bool dolby = state.range(0) != 0;
    test::write_long_automation_master(master, kSeconds, kSeconds * bench::kRate, 10 * bench::kRate, dolby);
    const auto info = open_wav(master);
    if (!info) {
        state.SkipWithError(info.error().full().c_str());
        return;
    }
    const double load = load_average();
    const double cached = bench::cached_share(master);
    bench::ChildRun run;
    for (auto _ : state) {
        run = bench::run_in_child([&] {
            const auto r = analyze_file(master, find_spec("umg-atmos"), {.measure = true, .authenticity = true},
                                        AtmosSiblingState::No, [](std::string_view) {});
            return r && r->report && r->loudness && r->loudness->integrated_lufs && r->probe.objects.size() == 6 &&
                   is_five_one_basis(r->loudness->basis) == dolby;
        });
        state.SetIterationTime(run.seconds);
        if (!run.ok) {
            state.SkipWithError("the check failed, lost its objects or its loudness, or took the wrong loudness basis");
            return;
        }
    }
    std::printf("check of a two-hour master (16 channels, an object moving in %llu 512-sample blocks, "
                "%.1f GB of data in a sparse file)\n",
                static_cast<unsigned long long>(test::hop_blocks(kSeconds)), static_cast<double>(info->data_size) / 1e9);
    report(state, run, master, *info, dir / "check-render.wav",
           std::string("2 h sparse, 16 ch") + (dolby ? ", Dolby" : "") + " (" + fmt_gb(info->data_size) + ")", load,
           cached);
}

BENCHMARK(BM_CheckFile)->Arg(1)->Arg(5)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CheckLongAutomation)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
