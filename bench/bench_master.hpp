#pragma once
// The large master the whole-file benchmarks measure, the outside tools they are timed
// against, and running a measurement in a child process.
//
// The master: 128 channels (a 7.1.2 bed of 10 channels and 118 objects, one in three
// moving back and forth across the room every few seconds), 24-bit, 48 kHz, every channel
// active: pink noise in the bed, tones over noise in the objects, under a slow level
// envelope. About 1.1 GB per minute.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "measure/render.hpp"
#include "support/temp_dir.hpp"

namespace tavik::bench {

constexpr std::uint16_t kChannels = 128;
constexpr std::uint32_t kRate = 48000;

// Writes the master of `seconds` to `path` (RF64 when `rf64`, with the ADM chunks after
// the data), unless a file of exactly that size is already there, so that long masters
// can be kept between runs (TAVIK_BENCH_DIR).
void write_bench_master(const std::filesystem::path& path, std::uint64_t seconds, bool rf64);
// The same master with the channels of `silent` (0-based) all zeros: objects a strip can
// take out.
void write_bench_master(const std::filesystem::path& path, std::uint64_t seconds, bool rf64,
                        std::span<const std::uint16_t> silent);

// The master's samples from `first_frame` on, interleaved, into `out` (whole frames).
void fill_bench_signal(std::uint64_t first_frame, std::span<float> out);

// The folder the masters are written to: TAVIK_BENCH_DIR when set (made when missing), kept
// between runs; else a new temporary folder, held (and removed) by `temp`.
std::filesystem::path bench_dir(std::optional<test::TempDir>& temp);

// TAVIK_BENCH_SECONDS when set, else `fallback`.
std::uint64_t bench_seconds(std::uint64_t fallback);

// TAVIK_BENCH_RUNS (1 to 9) when set, else `fallback`.
unsigned bench_runs(unsigned fallback);
// The median of the times (-1 for none).
double median_seconds(std::vector<double> times);

// Runs a shell command; its wall time in seconds, or a negative value when it failed.
double time_command(const std::string& command);
// The same, adding the processor time (user and system) the command's processes took to
// `cpu_seconds`: on a loaded machine the steadier figure.
double time_command(const std::string& command, double& cpu_seconds);
bool have_ffmpeg();
std::string quoted(const std::filesystem::path& p);

// The master's 12-channel render as a 32-bit float RF64 file, streamed (silent stretches
// are left as holes); false when it cannot be made.
bool write_render_wav(const std::filesystem::path& master, const std::filesystem::path& render_wav);
// `ffmpeg -af ebur128=peak=true` over a 12-channel float render of the master (written to
// `render_wav` first); its wall time, or a negative value without ffmpeg or a render.
// ffmpeg runs on the cores this process may use.
double time_ffmpeg_on_render(const std::filesystem::path& master, const std::filesystem::path& render_wav);
// The same `runs` times on one render: each run's wall time (empty without ffmpeg or a render).
std::vector<double> time_ffmpeg_runs(const std::filesystem::path& master, const std::filesystem::path& render_wav,
                                     unsigned runs);

// The share of the file's pages in the page cache (negative when it cannot be told): a
// master that does not fit beside everything else the machine holds is read from the
// disk, and its time is the disk's.
double cached_share(const std::filesystem::path& path);

// The cores this process may run on (its affinity, as `taskset` sets it).
unsigned usable_cores();

struct ChildRun {
    bool ok = false;  // `work` returned true
    double seconds = 0.0;
    double peak_rss_mb = 0.0;      // the child's own peak resident set
    double user_seconds = 0.0;     // the child's processor time, in user mode and in the system
    double system_seconds = 0.0;
    std::uint64_t bytes_read = 0;  // what `work` read through read() (rchar of /proc/self/io)
};

// Runs `work` in a child process, so that its peak memory and reads are its own.
ChildRun run_in_child(const std::function<bool()>& work);

}  // namespace tavik::bench
