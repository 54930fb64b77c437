// Writes the benchmarks' generated 128-channel master (bench_master.hpp) to a file, for the
// scripts that run the program itself on it (scripts/compare-tiers, bench/check-tiers), or the
// 12-channel float render of a master that ffmpeg's meter is timed on (bench/check-tiers).
//
//   tavik-bench-master PATH SECONDS [rf64]
//   tavik-bench-master --render MASTER RENDER
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench_master.hpp"

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--render") {
        if (tavik::bench::write_render_wav(argv[2], argv[3])) return 0;
        std::fprintf(stderr, "tavik-bench-master: cannot render %s into %s\n", argv[2], argv[3]);
        return 1;
    }
    if (argc < 3 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "rf64")) {
        std::fprintf(stderr, "usage: tavik-bench-master PATH SECONDS [rf64]\n"
                             "       tavik-bench-master --render MASTER RENDER\n");
        return 2;
    }
    const long seconds = std::atol(argv[2]);
    if (seconds < 1) {
        std::fprintf(stderr, "tavik-bench-master: SECONDS must be a whole number from 1 on\n");
        return 2;
    }
    tavik::bench::write_bench_master(argv[1], static_cast<std::uint64_t>(seconds), argc == 4);
    return 0;
}
