/*
 * Builds what the benchmarks measure and the clocks they measure it with: a synthetic 128-channel
 * master, a float render of it, and timing of shell commands and forked children. The ADM chunks
 * and MasterSignal share one channel order, bed in channels 0 to 9 and objects from 10 on, and
 * have to change together. write_bench_master streams that signal to disk, write_render_wav turns
 * a master into a 12-channel file through its render plan, and time_ffmpeg_runs times ffmpeg on
 * the result. A failed timing comes back as -1 or an empty list and a failed child as ok = false,
 * so callers test before using a figure.
 */
#include "bench_master.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

#include "core/parallel.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"
#include "support/adm_builder.hpp"
#include "support/process_io.hpp"
#include "support/signals.hpp"
#include "support/wav_writer.hpp"

namespace tavik::bench {
namespace {

constexpr std::uint16_t kBedChannels = 10;

// chna and axml of a 7.1.2 bed (10 channels) and 118 objects, one in three moving
// back and forth across the room every few seconds, the others placed around it.
std::vector<test::ExtraChunk> bench_adm_chunks(std::uint64_t seconds) {
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    for (int i = 0; i < kChannels - kBedChannels; ++i) {
        // The three moduli 11, 7 and 3 share no factor, so objects spread over the room instead of
        // stacking up. For i = 13: 13 % 11 = 2 gives x = -0.6, 13 % 7 = 6 gives y = 1, 13 % 3 = 1
        // gives z = 0.5.
        const float x = -1.0f + 2.0f * float(i % 11) / 10.0f;
        const float y = -1.0f + 2.0f * float(i % 7) / 6.0f;
        const float z = float(i % 3) / 2.0f;
        test::AdmObjectSpec o{"Object " + std::to_string(i + 1), {}};
        if (i % 3 == 0) {
            // A leg lasts 2 to 6 whole seconds, so t stays an exact multiple of it and t / leg
            // gives the block's index without rounding. For i = 3 the leg is 5 s and x is -0.4:
            // the blocks alternate between 0.4 and -0.4, 12 of them in a minute.
            const double leg = 2.0 + i % 5;
            for (double t = 0; t < double(seconds); t += leg) {
                const float side = int(t / leg) % 2 ? 1.0f : -1.0f;
                o.blocks.push_back(test::cartesian_block(t, leg, {side * x, y, z}));
            }
        } else {
            o.blocks.push_back(test::cartesian_block(0.0, double(seconds), {x, y, z}));
        }
        spec.objects.push_back(std::move(o));
    }
    return {{"chna", test::adm_chna(spec)}, {"axml", test::bytes_of(test::adm_axml(spec))}};
}

// One second of pattern per channel, looped under a slow level envelope, so that
// generation costs little next to the measurement.
struct MasterSignal {
    // Indexed by channel, then by sample; fill wraps at kRate, so each channel needs at least
    // kRate samples.
    std::vector<std::vector<float>> pattern;

    MasterSignal() {
        for (std::uint16_t c = 0; c < kChannels; ++c) {
            if (c < kBedChannels) {
                pattern.push_back(test::pink_noise(kRate, -14.0 - c % 4, 1000 + c));
                continue;
            }
            // The tones are whole multiples of 110 Hz, so each completes whole cycles in one
            // second and the loop joins without a click. Channel 10 gets 110 * 11 = 1210 Hz at
            // level -25.
            auto tone = test::sine(110.0 * (1 + c % 17), -24.0 - c % 9, kRate, kRate);
            const auto hiss = test::white_noise(kRate, -40, 2000 + c);
            for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += hiss[i];
            pattern.push_back(std::move(tone));
        }
    }

    // Depends on nothing but the frame number, so blocks of any length, in any order, join up to
    // the same signal. `out` is interleaved, and a partial frame at its end would be left
    // untouched.
    void fill(std::uint64_t first_frame, std::span<float> out) const {
        const std::size_t frames = out.size() / kChannels;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::uint64_t t = first_frame + f;
            // The gain holds for a second and steps through 0.5, 0.625, 0.75, 0.875 and 1, then
            // starts again: second 7 has 7 % 5 = 2, so 0.75. It changes just where the pattern
            // wraps.
            const float env = 0.5f + 0.5f * static_cast<float>((t / kRate) % 5) / 4.0f;
            for (std::uint16_t c = 0; c < kChannels; ++c) out[f * kChannels + c] = env * pattern[c][t % kRate];
        }
    }
};

}  // namespace

void fill_bench_signal(std::uint64_t first_frame, std::span<float> out) {
    // Built on the first call and kept until the program ends, about 25 MB of floats (128 * 48000
    // * 4 bytes). A caller that measures time or memory bears that cost in its first call.
    static const MasterSignal signal;
    signal.fill(first_frame, out);
}

unsigned usable_cores() { return WorkBudget::whole_process().cores; }

std::filesystem::path bench_dir(std::optional<test::TempDir>& temp) {
    if (const char* kept = std::getenv("TAVIK_BENCH_DIR"); kept && *kept) {
        std::filesystem::create_directories(kept);
        return kept;
    }
    // The path is good only while the caller's `temp` lives; with a kept folder `temp` is left as
    // it was.
    temp.emplace();
    return temp->path();
}

double cached_share(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1.0;
    struct stat st {};
    double share = -1.0;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        // Mapping the file does not read its pages in, so asking about them leaves the cache as it
        // was. An empty file cannot be mapped, hence the size test before.
        if (void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            // One byte per page, rounded up: 10,000 bytes on 4096-byte pages need 3.
            std::vector<unsigned char> resident((size + page - 1) / page);
            if (mincore(map, size, resident.data()) == 0) {
                std::size_t in = 0;
                // Only the lowest bit of each byte says whether the page is resident.
                for (unsigned char r : resident) in += r & 1;
                share = static_cast<double>(in) / static_cast<double>(resident.size());
            }
            munmap(map, size);
        }
    }
    close(fd);
    return share;
}

ChildRun run_in_child(const std::function<bool()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const auto t0 = std::chrono::steady_clock::now();
    // The child works on a copy of this process's memory, so whatever `work` stores in captured
    // variables is lost to the caller; just its bool and the byte count come back.
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        const std::uint64_t before = test::bytes_read_by_process();
        const bool ok = work();
        const std::uint64_t read = test::bytes_read_by_process() - before;
        [[maybe_unused]] const auto n = write(fds[1], &read, sizeof read);
        // _exit skips static destructors and the flushing of stdio buffers copied from the parent,
        // which would otherwise print the parent's pending output a second time.
        _exit(ok ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies before reporting gives end of file
    // below; left open, the read would wait forever.
    close(fds[1]);
    ChildRun run;
    if (read(fds[0], &run.bytes_read, sizeof run.bytes_read) != sizeof run.bytes_read) run.bytes_read = 0;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports this child's usage alone, where RUSAGE_CHILDREN would mix in children reaped
    // earlier.
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A child killed by a signal, for lack of memory for instance, counts as failed too.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    run.user_seconds = seconds_of(usage.ru_utime);
    run.system_seconds = seconds_of(usage.ru_stime);
    return run;
}

void write_bench_master(const std::filesystem::path& path, std::uint64_t seconds, bool rf64) {
    write_bench_master(path, seconds, rf64, {});
}

void write_bench_master(const std::filesystem::path& path, std::uint64_t seconds, bool rf64,
                        std::span<const std::uint16_t> silent) {
    test::WavSpec spec{.sample_rate = kRate, .channels = kChannels, .bits = 24, .format_tag = test::kPcm};
    spec.rf64 = rf64;
    spec.after_data = bench_adm_chunks(seconds);
    const std::uint64_t frames = seconds * kRate;
    // The data alone decides whether a kept master is the one asked for; a torn write
    // leaves a shorter file and is written again.
    std::error_code ec;
    // A missing file sets `ec` instead of throwing and falls through to writing. The header's data
    // size must match, for one minute 2,880,000 * 128 * 3 = 1,105,920,000 bytes, and the file must
    // really be that long. Neither `rf64` nor `silent` is compared, so variants need file names of
    // their own.
    if (const auto size = std::filesystem::file_size(path, ec); !ec) {
        if (auto info = open_wav(path); info && info->channels == kChannels && info->data_size == frames * kChannels * 3 &&
                                        size >= info->data_offset + info->data_size)
            return;
    }
    const MasterSignal signal;
    test::write_wav_streamed(path, spec, frames,
                             [&](std::uint64_t first, std::span<float> block) {
                                 signal.fill(first, block);
                                 // Zeroing has to follow fill, which writes every channel.
                                 for (std::size_t f = 0; f < block.size() / kChannels; ++f)
                                     for (std::uint16_t c : silent) block[f * kChannels + c] = 0.0f;
                             });
}

std::uint64_t bench_seconds(std::uint64_t fallback) {
    // Text that is no number reads as 0 and becomes 1 second, as do negative values.
    if (const char* s = std::getenv("TAVIK_BENCH_SECONDS"); s && *s) return std::max(1L, std::atol(s));
    return fallback;
}

unsigned bench_runs(unsigned fallback) {
    const char* v = std::getenv("TAVIK_BENCH_RUNS");
    // The fallback is clamped as well; 12 becomes 9, and text without a number becomes 1.
    const long n = v && *v ? std::strtol(v, nullptr, 10) : fallback;
    return static_cast<unsigned>(std::clamp(n, 1L, 9L));
}

double median_seconds(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
    return times.empty() ? -1.0 : times[times.size() / 2];
}

double time_command(const std::string& command) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? t : -1.0;
}

double time_command(const std::string& command, double& cpu_seconds) {
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    // The children's total covers processes already waited for, and std::system waits, so the
    // difference belongs to this command. It is added even when the command fails, so the caller
    // sets the sum to zero first.
    const double before = cpu();
    const double t = time_command(command);
    cpu_seconds += cpu() - before;
    return t;
}

bool have_ffmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

bool write_render_wav(const std::filesystem::path& master, const std::filesystem::path& render_wav) {
    auto opened = open_master(master);
    if (!opened) return false;
    const auto plan = master_render_plan(*opened, false);
    if (!plan || !*plan) return false;
    // Points into `opened`, which must outlive the pass; only its file is moved out below.
    const WavInfo* info = &opened->info;
    std::ofstream out(render_wav, std::ios::binary | std::ios::trunc);
    // RF64, so that a render of hours fits: the sizes go into ds64 once the render is done.
    const auto put = [&](auto v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
    out.write("RF64", 4);
    put(std::uint32_t{0xFFFFFFFF});
    out.write("WAVEds64", 8);
    // 28 bytes: three 64-bit sizes and a 32-bit table length, filled with zeros now and
    // overwritten in the same order at the end.
    put(std::uint32_t{28});
    const auto ds64_at = out.tellp();
    put(std::uint64_t{0});
    put(std::uint64_t{0});
    put(std::uint64_t{0});
    put(std::uint32_t{0});
    out.write("fmt ", 4);
    put(std::uint32_t{16});
    put(std::uint16_t{3});  // IEEE float
    put(std::uint16_t{kRenderOutputs});
    put(std::uint32_t{info->sample_rate});
    put(static_cast<std::uint32_t>(info->sample_rate * kRenderOutputs * 4));
    put(std::uint16_t{kRenderOutputs * 4});
    put(std::uint16_t{32});
    out.write("data", 4);
    put(std::uint32_t{0xFFFFFFFF});
    const auto data_at = out.tellp();
    std::uint64_t frames = 0;
    std::vector<float> zeros;
    const auto pass = render_pass(std::move(opened->file), *info, **plan, std::nullopt,
                                  [&](std::uint64_t, std::span<const float> r, std::span<const float>) {
                                      const auto bytes = static_cast<std::streamsize>(r.size_bytes());
                                      // Silence stays a hole, as it is in a sparse master.
                                      if (std::all_of(r.begin(), r.end(), [](float x) { return x == 0.0f; }))
                                          out.seekp(bytes, std::ios::cur);
                                      else
                                          out.write(reinterpret_cast<const char*>(r.data()), bytes);
                                      frames += r.size() / kRenderOutputs;
                                  },
                                  [] { return false; });
    if (!pass) return false;
    const std::uint64_t data_bytes = frames * kRenderOutputs * 4;
    out.seekp(data_at + static_cast<std::streamoff>(data_bytes));
    out.seekp(ds64_at);
    // The RIFF size leaves out the first 8 bytes of the file. The data starts at byte 80, so a
    // minute at 48 kHz, 138,240,000 bytes, gives 138,240,072.
    put(std::uint64_t{static_cast<std::uint64_t>(data_at) - 8 + data_bytes});
    put(data_bytes);
    put(frames);
    put(std::uint32_t{0});
    out.close();
    std::error_code ec;
    // Seeking past the end does not lengthen a file, so a render that ends in silence gets its
    // full length here, after close has flushed the stream.
    std::filesystem::resize_file(render_wav, static_cast<std::uint64_t>(data_at) + data_bytes, ec);
    // Stream errors stick, so this one test also catches a write that failed during the pass.
    return !ec && out.good();
}

double time_ffmpeg_on_render(const std::filesystem::path& master, const std::filesystem::path& render_wav) {
    const auto runs = time_ffmpeg_runs(master, render_wav, 1);
    return runs.empty() ? -1.0 : runs.front();
}

std::vector<double> time_ffmpeg_runs(const std::filesystem::path& master, const std::filesystem::path& render_wav,
                                     unsigned runs) {
    if (!have_ffmpeg()) return {};
    if (!write_render_wav(master, render_wav)) return {};
    // ffmpeg's names for the 7.1.4 output order; a 12-channel WAV has no layout it knows.
    constexpr const char* k714Layout = "FL+FR+FC+LFE+SL+SR+BL+BR+TFL+TFR+TBL+TBR";
    // An untimed read brings the render into the page cache, so that the first timed run does not
    // pay for the disk.
    time_command("cat " + quoted(render_wav) + " > /dev/null");
    std::vector<double> times;
    for (unsigned i = 0; i < runs; ++i)
        times.push_back(time_command("ffmpeg -nostdin -hide_banner -loglevel error -i " + quoted(render_wav) +
                                     " -af channelmap=channel_layout=" + std::string(k714Layout) +
                                     ",ebur128=peak=true -f null - 2> /dev/null"));
    return times;
}

}  // namespace tavik::bench
