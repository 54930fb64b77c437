// The encode check's comparison of a long programme: a 12-channel master render and a
// capture of it (late by 1,536 frames, 2 dB quieter, in the tap order of the channel
// map), both raw float32 files as the run keeps them, compared piece by piece.
//
// BM_EncodeCompare/S compares S seconds (TAVIK_BENCH_SECONDS overrides; one hour by
// default) in a child process and prints the wall time and the peak memory. Then it
// cancels the comparison at several points of its course and prints how long each
// cancellation took to be answered. The files (8.3 GB each an hour) are written to a
// temporary folder, or kept in TAVIK_BENCH_DIR between runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_master.hpp"
#include "encode/capture.hpp"
#include "encode/encode_run.hpp"
#include "support/temp_dir.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kDelay = 1536;
constexpr double kCaptureGain = 0.794328;  // -2 dB

void put_f32(std::vector<char>& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
}

// Noise per channel under a slow common swell and a swell of its own, so the programme
// envelope has a shape to align on. Written once; kept when already of the right size.
void write_programme(const fs::path& master, const fs::path& capture, std::uint64_t frames) {
    const std::uint64_t master_bytes = frames * encode::kBusChannels * 4;
    const std::uint64_t capture_bytes = (frames + kDelay) * encode::kBusChannels * 4;
    std::error_code ec;
    if (fs::file_size(master, ec) == master_bytes && fs::file_size(capture, ec) == capture_bytes) return;
    const auto map = encode::load_channel_map();
    std::ofstream m(master, std::ios::binary | std::ios::trunc);
    std::ofstream c(capture, std::ios::binary | std::ios::trunc);
    const std::vector<char> silence(kDelay * encode::kBusChannels * 4, 0);
    c.write(silence.data(), static_cast<std::streamsize>(silence.size()));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    constexpr std::uint64_t kPiece = 4800;
    std::vector<char> mbytes;
    std::vector<char> cbytes;
    std::array<float, encode::kBusChannels> bus{};
    for (std::uint64_t f0 = 0; f0 < frames; f0 += kPiece) {
        const std::uint64_t n = std::min(kPiece, frames - f0);
        const double t = static_cast<double>(f0) / kRate;
        std::array<double, encode::kBusChannels> env{};
        const double swell = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.37 * t);
        for (std::size_t ch = 0; ch < encode::kBusChannels; ++ch) {
            const double own = 0.6 + 0.4 * std::sin(2.0 * M_PI * (0.11 + 0.013 * ch) * t + ch);
            env[ch] = 0.25 * (0.05 + 0.95 * swell * swell * swell) * own;
        }
        mbytes.clear();
        cbytes.clear();
        for (std::uint64_t k = 0; k < n; ++k) {
            for (std::size_t ch = 0; ch < encode::kBusChannels; ++ch) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const double noise = static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
                bus[ch] = static_cast<float>(noise * env[ch]);
                put_f32(mbytes, bus[ch]);
            }
            for (std::size_t tap = 0; tap < encode::kBusChannels; ++tap)
                put_f32(cbytes, static_cast<float>(bus[map.bus_of_tap[tap]] * kCaptureGain));
        }
        m.write(mbytes.data(), static_cast<std::streamsize>(mbytes.size()));
        c.write(cbytes.data(), static_cast<std::streamsize>(cbytes.size()));
    }
}

// The comparison as the run makes it; true when it produced a report.
bool compare(const fs::path& master_path, const fs::path& capture, const fs::path& sidecar,
             const encode::CancelTest& cancelled, std::string* error = nullptr) {
    auto master = encode::BusFrames::open_file(master_path, kRate, std::nullopt, cancelled);
    if (!master) return false;
    auto r = encode::compare_capture(*master, capture, sidecar, cancelled);
    if (!r) {
        if (error) *error = r.error().full();
        return false;
    }
    return std::holds_alternative<encode::EncodeReport>(*r);
}

void BM_EncodeCompare(benchmark::State& state) {
    const std::uint64_t seconds = bench::bench_seconds(static_cast<std::uint64_t>(state.range(0)));
    std::optional<test::TempDir> temp;
    const std::filesystem::path dir = bench::bench_dir(temp);
    const auto master = dir / ("encode-master-" + std::to_string(seconds) + "s.f32");
    const auto capture = dir / ("encode-capture-" + std::to_string(seconds) + "s.f32");
    const auto sidecar = dir / "encode-capture.json";
    write_programme(master, capture, seconds * kRate);
    std::ofstream(sidecar) << R"({"channels":12,"sample_rate":48000,"dropouts":0})";

    bench::ChildRun run;
    for (auto _ : state) {
        run = bench::run_in_child([&] { return compare(master, capture, sidecar, {}); });
        state.SetIterationTime(run.seconds);
        if (!run.ok) {
            state.SkipWithError("the comparison failed");
            return;
        }
    }
    state.counters["compare_s"] = run.seconds;
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    std::printf("encode comparison of %llu s (12 channels, 48 kHz, %.2f GB a side): %.2f s, peak %.0f MB\n",
                static_cast<unsigned long long>(seconds), static_cast<double>(fs::file_size(master)) / 1e9,
                run.seconds, run.peak_rss_mb);

    // Cancelled at points spread over the comparison's course.
    double worst = 0.0;
    for (const double at : {0.02, 0.2, 0.5, 0.8, 0.97}) {
        std::atomic<bool> cancel{false};
        std::string error;
        auto done = std::async(std::launch::async, [&] {
            return compare(master, capture, sidecar, [&cancel] { return cancel.load(); }, &error);
        });
        const auto wait = std::chrono::duration<double>(at * run.seconds);
        if (done.wait_for(wait) == std::future_status::ready) {
            std::printf("cancel at %.0f%%: the comparison had already ended\n", at * 100);
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        cancel = true;
        const bool finished = done.get();
        const double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        worst = std::max(worst, answered);
        std::printf("cancel at %.0f%% (%.1f s): answered in %.3f s (%s)\n", at * 100, at * run.seconds, answered,
                    finished ? "it had finished" : error.c_str());
    }
    state.counters["cancel_worst_s"] = worst;
}
BENCHMARK(BM_EncodeCompare)->Arg(3600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
