// Small masters and folders of them: what a user runs many times a day.
//
// BM_SmallCheck/N runs `tavik-qc-cli check_file --spec umg-atmos` as its own process on a
// small master (N = 0: a generated one-second ADM master of 14 channels, 2 MB; N = 1 the
// Dolby sample of the sample folder, 1.4 MB, skipped without it) TAVIK_BENCH_RUNS times
// (default 5) and prints the median beside `cat` of the same file as its own process: a
// small check should cost little more than starting a process and reading the file.
//
// BM_BatchSmall/N checks a folder of N small masters (N = 60 or 300 copies of the
// one-second master) through the command layer, as the page does: `batch_dir` against
// umg-atmos, then `batch_dir` of the same folder against apple-music (a target change:
// nothing changed on disk), then `export_batch_report` of it. BM_BatchSamples does the
// same with 60 copies of the five public ADM samples (skipped without the sample folder).
// Each runs in a child process (its peak memory is its own) and prints each step's time
// beside `cat` of the whole folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_master.hpp"
#include "commands/dispatch.hpp"
#include "support/example_master.hpp"
#include "support/temp_dir.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;
namespace fs = std::filesystem;

#ifdef TAVIK_CLI_PATH
constexpr const char* kCli = TAVIK_CLI_PATH;
#else
constexpr const char* kCli = "";
#endif

fs::path samples_dir() {
    if (const char* p = std::getenv("TAVIK_SAMPLES"); p && *p) return p;
    return fs::path(TAVIK_SOURCE_DIR) / ".." / "shared" / "samples";
}

unsigned runs(unsigned fallback) {
    const char* v = std::getenv("TAVIK_BENCH_RUNS");
    const long n = v && *v ? std::strtol(v, nullptr, 10) : fallback;
    return static_cast<unsigned>(std::clamp(n, 1L, 20L));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
}

double load_average() {
    double load = -1.0;
    return getloadavg(&load, 1) == 1 ? load : -1.0;
}

double median_of(unsigned n, const std::string& command) {
    std::vector<double> t;
    for (unsigned i = 0; i < n; ++i) t.push_back(bench::time_command(command));
    return median(t);
}

// The five public ADM masters, as the sample folder holds them.
constexpr std::array<const char*, 5> kSamples = {"dolby_sample_adm_file_0.wav", "dolby_sample_adm_file_1.wav",
                                                 "ear_test_bwf.wav", "fq_dolby_metadata.wav",
                                                 "wavinfo_Test_ADM_ProTools.wav"};

void BM_SmallCheck(benchmark::State& state) {
    if (!*kCli) {
        state.SkipWithError("built without the command-line front end");
        return;
    }
    test::TempDir dir;
    fs::path master = dir / "small.wav";
    if (state.range(0) == 0) {
        test::write_example_master(master, {.seconds = 1.0});
    } else {
        master = samples_dir() / "adm-bwf" / kSamples[0];
        if (!fs::exists(master)) {
            state.SkipWithError("the sample folder is absent");
            return;
        }
    }
    const unsigned n = runs(5);
    const std::string file = bench::quoted(master);
    bench::time_command("cat " + file + " > /dev/null");
    const double load = load_average();
    double check = 0.0;
    for (auto _ : state) {
        check = median_of(n, std::string(kCli) + " check_file --path " + file + " --spec umg-atmos > /dev/null 2>&1");
        state.SetIterationTime(check);
    }
    const double cat = median_of(n, "cat " + file + " > /dev/null");
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    state.counters["check_s"] = check;
    state.counters["cat_s"] = cat;
    std::printf("check_file of %s (%.2f MB) on %u cores, load %.1f: %.3f s (median of %u), cat %.3f s, "
                "peak of any child %.0f MB\n",
                master.filename().c_str(), static_cast<double>(fs::file_size(master)) / 1e6, bench::usable_cores(),
                load, check, n, cat, static_cast<double>(children.ru_maxrss) / 1024.0);
}

// Times of the steps a child process ran, its peak memory, and whether every step answered.
struct Steps {
    bool ok = false;
    std::array<double, 3> seconds{};
    double peak_mb = 0.0;
};

// batch_dir, batch_dir against another target, export_batch_report, in a child process.
Steps run_batch_steps(const fs::path& folder, const fs::path& temp) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        // The warnings of the checks are not what is timed.
        if (!std::freopen("/dev/null", "w", stderr)) _exit(1);
        std::array<double, 3> t{};
        bool ok = true;
        {
            Dispatcher d{CommandContext{.temp_dir = temp}};
            const std::array<std::pair<const char*, const char*>, 3> steps = {
                    {{"batch_dir", "umg-atmos"}, {"batch_dir", "apple-music"}, {"export_batch_report", "apple-music"}}};
            for (std::size_t i = 0; i < steps.size(); ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                const auto answer =
                        d.call(steps[i].first, nlohmann::json{{"dir", folder.string()}, {"spec", steps[i].second}});
                t[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                ok = ok && answer.has_value();
            }
        }
        [[maybe_unused]] const auto n = write(fds[1], t.data(), sizeof t);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Steps s;
    const bool got = read(fds[0], s.seconds.data(), sizeof s.seconds) == sizeof s.seconds;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    s.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    s.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return s;
}

void batch_of(benchmark::State& state, const std::vector<fs::path>& originals, std::size_t count,
              const std::string& what) {
    test::TempDir dir;
    const fs::path folder = dir / "batch";
    fs::create_directory(folder);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path& from = originals[i % originals.size()];
        char name[32];
        std::snprintf(name, sizeof name, "%03zu-", i);
        fs::copy_file(from, folder / (name + from.filename().string()));
        bytes += fs::file_size(from);
    }
    const std::string cat = "cat " + bench::quoted(folder) + "/* > /dev/null";
    bench::time_command(cat);
    const double load = load_average();
    Steps s;
    for (auto _ : state) {
        s = run_batch_steps(folder, dir.path());
        if (!s.ok) {
            state.SkipWithError("a batch step failed");
            return;
        }
        state.SetIterationTime(s.seconds[0]);
    }
    const double floor = median_of(3, cat);
    state.counters["batch_s"] = s.seconds[0];
    state.counters["recheck_s"] = s.seconds[1];
    state.counters["export_s"] = s.seconds[2];
    state.counters["cat_s"] = floor;
    state.counters["peak_rss_MB"] = s.peak_mb;
    std::printf("%s: %zu files, %.1f MB, on %u cores, load %.1f: batch_dir %.3f s, again on another target %.3f s, "
                "export_batch_report %.3f s; cat of the folder %.3f s; peak %.0f MB\n",
                what.c_str(), count, static_cast<double>(bytes) / 1e6, bench::usable_cores(), load, s.seconds[0],
                s.seconds[1], s.seconds[2], floor, s.peak_mb);
}

void BM_BatchSmall(benchmark::State& state) {
    test::TempDir dir;
    const fs::path master = dir / "small.wav";
    test::write_example_master(master, {.seconds = 1.0});
    batch_of(state, {master}, static_cast<std::size_t>(state.range(0)), "one-second masters");
}

void BM_BatchSamples(benchmark::State& state) {
    std::vector<fs::path> samples;
    for (const char* name : kSamples) samples.push_back(samples_dir() / "adm-bwf" / name);
    if (!std::all_of(samples.begin(), samples.end(), [](const fs::path& p) { return fs::exists(p); })) {
        state.SkipWithError("the sample folder is absent");
        return;
    }
    batch_of(state, samples, 60, "the five public ADM samples");
}

BENCHMARK(BM_SmallCheck)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchSmall)->Arg(60)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchSamples)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
