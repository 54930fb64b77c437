// The memory of an update install: a signed release package of about 200 MB (a program
// that answers its check mode and an incompressible data file; TAVIK_BENCH_MB sets the
// size) is downloaded piece by piece (64 KiB, as a transfer hands them over), verified,
// unpacked, tried and made current in a temporary install folder, in a child process.
//
// BM_UpdateInstallMemory prints the child's wall time and peak resident set, and the
// resident set it started with (what it shares with this process at the fork). Needs the
// minisign program to sign the package.
#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_master.hpp"
#include "support/temp_dir.hpp"
#include "update/update_session.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;
namespace fs = std::filesystem;

constexpr const char* kVersion = "1.0.15";

std::uint64_t package_megabytes() {
    const char* v = std::getenv("TAVIK_BENCH_MB");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : 200;
}

// The resident set of this process now, in MB.
double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

// A .tar.gz written as it is made: the program and `mb` MB of noise (gzip cannot shrink it,
// so the package is as large as its data).
bool write_package(const fs::path& path, std::uint64_t mb) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
    const auto add = [&](const char* name, unsigned mode, std::uint64_t size, auto&& fill) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, mode);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_write_header(a, e);
        fill();
        archive_entry_free(e);
    };
    const std::string program = std::string("#!/bin/sh\necho tavik-qc-cli ") + kVersion + "\n";
    add("bin/tavik-qc-cli", 0755, program.size(), [&] { archive_write_data(a, program.data(), program.size()); });
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    add("share/tavik-qc/data.bin", 0644, mb << 20, [&] {
        for (std::uint64_t i = 0; i < mb; ++i) {
            for (auto& w : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            archive_write_data(a, block.data(), block.size() * sizeof block[0]);
        }
    });
    const bool ok = archive_write_close(a) == ARCHIVE_OK;
    archive_write_free(a);
    return ok;
}

void BM_UpdateInstallMemory(benchmark::State& state) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
        state.SkipWithError("minisign is not installed");
        return;
    }
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const std::string platform(update::current_platform());
    const fs::path package = root / update::package_file_name(kVersion, platform);
    const std::uint64_t mb = package_megabytes();
    if (!write_package(package, mb)) {
        state.SkipWithError("cannot write the package");
        return;
    }
    const std::string q = bench::quoted(root);
    const std::string sign = "cd " + q + " && minisign -G -W -f -p k.pub -s k.key >/dev/null 2>&1 && minisign -S -s k.key -m " +
                             bench::quoted(package) + " -t 'file:" + package.filename().string() + " version:" + kVersion +
                             " platform:" + platform + "' >/dev/null 2>&1";
    if (std::system(sign.c_str()) != 0) {
        state.SkipWithError("minisign could not sign the package");
        return;
    }
    std::ifstream sig_in(package.string() + ".minisig"), pub_in(root / "k.pub");
    const std::string sig((std::istreambuf_iterator<char>(sig_in)), std::istreambuf_iterator<char>());
    const std::string pub((std::istreambuf_iterator<char>(pub_in)), std::istreambuf_iterator<char>());

    // A copy of 1.0.14 in an install folder.
    const fs::path prefix = root / "prefix";
    fs::create_directories(prefix / "versions/1.0.14/bin");
    std::ofstream(prefix / "versions/1.0.14/bin/tavik-qc-cli") << "#!/bin/sh\n";
    fs::permissions(prefix / "versions/1.0.14/bin/tavik-qc-cli", fs::perms::owner_all);
    fs::create_symlink("versions/1.0.14", prefix / "current");

    // The transfer: the package read and handed over in 64 KiB pieces.
    const update::Transport transport = [&](const update::HttpRequest&, update::PieceSink sink) -> Status {
        std::ifstream in(package, std::ios::binary);
        const auto total = fs::file_size(package);
        std::vector<char> piece(64 * 1024);
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
            if (!sink({reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<std::size_t>(in.gcount())}, total))
                return fail("stopped");
        return {};
    };

    for (auto _ : state) {
        const double inherited = resident_mb();
        const auto run = bench::run_in_child([&] {
            auto key = update::parse_minisign_public_key(pub);
            auto layout = update::locate_install(prefix / "versions/1.0.14/bin/tavik-qc-cli");
            if (!key || !layout) return false;
            update::PendingUpdate pending;
            pending.version = kVersion;
            pending.package = {"https://updates.invalid/" + package.filename().string(), sig};
            pending.updater.key = *key;
            pending.updater.require_signed_version = true;
            pending.updater.timeout = update::kDownloadTimeout;
            auto installed = update::download_and_install(pending, transport, *layout, {});
            if (!installed) std::fprintf(stderr, "install: %s\n", installed.error().full().c_str());
            return installed.has_value();
        });
        if (!run.ok) {
            state.SkipWithError("the install failed");
            return;
        }
        std::printf("install of a %.1f MB package: %.2f s, peak resident set %.1f MB (%.1f MB of it this process's at the fork)\n",
                    static_cast<double>(fs::file_size(package)) / 1e6, run.seconds, run.peak_rss_mb, inherited);
        state.counters["peak_rss_mb"] = run.peak_rss_mb;
    }
}
BENCHMARK(BM_UpdateInstallMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
