#include <cstdio>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "cli/cli.hpp"
#include "core/cpu.hpp"

int main(int argc, char** argv) {
    // The processor tier is settled before any thread starts: a TAVIK_CPU_TIER the processor
    // cannot run ends the program here, with its error.
    if (const auto& tier = tavik::process_cpu_tier(); !tier) {
        std::fprintf(stderr, "tavik: %s\n", tier.error().full().c_str());
        return 2;
    }
    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tavik::cli::run(words, stdin, stdout, stderr, ::isatty(STDERR_FILENO) == 1,
                          ::isatty(STDOUT_FILENO) == 1);
}
