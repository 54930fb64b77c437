// A folder of big masters against one master of the same bytes: a batch should keep the
// rate of a single check, not pay a setup per file that the one long master pays once.
//
// BM_FolderOfMasters checks a folder of 30 ten-second 128-channel 24-bit RF64 masters
// (5.5 GB in all) with `batch_dir` against umg-atmos, and the five-minute master of the
// whole-check benchmark (the same bytes of audio in one file) with `check_file` against the
// same target, each through the command layer as the page runs them, in a child process
// of its own (its peak memory and processor time are its own). Both are read once before
// the runs so that both come from the page cache; the share cached is printed beside each.
// TAVIK_BENCH_RUNS (1 to 9, default 3) runs them that many times, alternating, and prints
// every run with the load average before it, then the medians and their ratio.
//
// The masters are written to a temporary folder, or kept in TAVIK_BENCH_DIR between runs
// (the folder as "folder-30x10s", the master under the whole-check benchmark's name).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_master.hpp"
#include "commands/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;
namespace fs = std::filesystem;

constexpr std::size_t kFolderFiles = 30;
constexpr std::uint64_t kFileSeconds = 10;
constexpr std::uint64_t kMasterSeconds = kFolderFiles * kFileSeconds;

double load_average() {
    double load = -1.0;
    return getloadavg(&load, 1) == 1 ? load : -1.0;
}

// The share of the files' pages held in the page cache, weighted by their sizes.
double cached_share(const std::vector<fs::path>& files) {
    double held = 0.0, total = 0.0;
    for (const fs::path& f : files) {
        const double share = bench::cached_share(f);
        if (share < 0) return -1.0;
        const auto bytes = static_cast<double>(fs::file_size(f));
        held += share * bytes;
        total += bytes;
    }
    return total > 0 ? held / total : -1.0;
}

std::uint64_t bytes_of(const std::vector<fs::path>& files) {
    std::uint64_t n = 0;
    for (const fs::path& f : files) n += fs::file_size(f);
    return n;
}

// The folder of ten-second masters; each a copy of the first (a copy costs far less than
// generating the signal again, and the page cache holds each file on its own).
std::vector<fs::path> write_folder(const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < kFolderFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "master-%02zu.wav", i + 1);
        files.push_back(folder / name);
    }
    bench::write_bench_master(files.front(), kFileSeconds, true);
    const auto size = fs::file_size(files.front());
    for (std::size_t i = 1; i < files.size(); ++i) {
        std::error_code ec;
        if (fs::file_size(files[i], ec) == size && !ec) continue;
        fs::copy_file(files.front(), files[i], fs::copy_options::overwrite_existing);
    }
    return files;
}

// One command through a dispatcher of its own in a child process; ok when it answered.
bench::ChildRun run_command(const fs::path& temp, const char* command, const nlohmann::json& args) {
    return bench::run_in_child([&] {
        // The checks' warnings are not what is timed.
        if (!std::freopen("/dev/null", "w", stderr)) return false;
        Dispatcher d{CommandContext{.temp_dir = temp}};
        return d.call(command, args).has_value();
    });
}

struct Run {
    double load = -1.0;
    bench::ChildRun child;
};

void print_runs(const char* what, const std::vector<Run>& runs) {
    for (const Run& r : runs)
        std::printf("  %s: %.2f s (user %.2f + system %.2f s), peak %.0f MB, load %.1f before\n", what, r.child.seconds,
                    r.child.user_seconds, r.child.system_seconds, r.child.peak_rss_mb, r.load);
}

double median_seconds(const std::vector<Run>& runs) {
    std::vector<double> t;
    for (const Run& r : runs) t.push_back(r.child.seconds);
    return bench::median_seconds(std::move(t));
}

double max_peak(const std::vector<Run>& runs) {
    double peak = 0.0;
    for (const Run& r : runs) peak = std::max(peak, r.child.peak_rss_mb);
    return peak;
}

void BM_FolderOfMasters(benchmark::State& state) {
    std::optional<test::TempDir> temp;
    const std::filesystem::path dir = bench::bench_dir(temp);
    const fs::path folder = dir / "folder-30x10s";
    const auto files = write_folder(folder);
    const fs::path master = dir / "check-master-5min.wav";
    bench::write_bench_master(master, kMasterSeconds, true);
    const fs::path scratch = dir / "folder-bench-reports";
    fs::create_directories(scratch);

    // Both read once, so that every run reads from the page cache; cat is also the floor
    // of reading them.
    const std::string cat_folder = "cat " + bench::quoted(folder) + "/*.wav > /dev/null";
    const std::string cat_master = "cat " + bench::quoted(master) + " > /dev/null";
    bench::time_command(cat_folder);
    bench::time_command(cat_master);
    const double folder_cached = cached_share(files);
    const double master_cached = cached_share({master});

    const nlohmann::json batch_args{{"dir", folder.string()}, {"spec", "umg-atmos"}};
    const nlohmann::json check_args{{"path", master.string()}, {"spec", "umg-atmos"}};
    std::vector<Run> batches, checks;
    for (auto _ : state) {
        for (unsigned i = 0, n = bench::bench_runs(3); i < n; ++i) {
            batches.push_back({load_average(), run_command(scratch, "batch_dir", batch_args)});
            checks.push_back({load_average(), run_command(scratch, "check_file", check_args)});
            if (!batches.back().child.ok || !checks.back().child.ok) {
                state.SkipWithError("batch_dir or check_file failed");
                return;
            }
        }
        state.SetIterationTime(median_seconds(batches));
    }
    const double floor_folder = bench::time_command(cat_folder);
    const double floor_master = bench::time_command(cat_master);
    fs::remove_all(scratch);

    const double batch_s = median_seconds(batches), check_s = median_seconds(checks);
    state.counters["batch_s"] = batch_s;
    state.counters["check_s"] = check_s;
    state.counters["ratio"] = batch_s / check_s;
    state.counters["batch_peak_MB"] = max_peak(batches);
    state.counters["check_peak_MB"] = max_peak(checks);
    std::printf("batch_dir of %zu ten-second masters (%.2f GB, %.0f %% in the page cache) against check_file of the "
                "five-minute master (%.2f GB, %.0f %% cached), umg-atmos, on %u cores:\n",
                files.size(), static_cast<double>(bytes_of(files)) / 1e9, 100.0 * folder_cached,
                static_cast<double>(fs::file_size(master)) / 1e9, 100.0 * master_cached, bench::usable_cores());
    print_runs("batch_dir", batches);
    print_runs("check_file", checks);
    std::printf("  medians: batch_dir %.2f s (peak %.0f MB), check_file %.2f s (peak %.0f MB), ratio %.2f; "
                "cat of the folder %.2f s, of the master %.2f s\n",
                batch_s, max_peak(batches), check_s, max_peak(checks), batch_s / check_s, floor_folder, floor_master);
    std::fflush(stdout);
}

BENCHMARK(BM_FolderOfMasters)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
