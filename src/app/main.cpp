#include <cstdio>

#include "app/shell.hpp"
#include "core/cpu.hpp"

int main(int argc, char** argv) {
    // The processor tier is settled before any thread starts: a TAVIK_CPU_TIER the processor
    // cannot run ends the program here, with its error.
    if (const auto& tier = tavik::process_cpu_tier(); !tier) {
        std::fprintf(stderr, "tavik: %s\n", tier.error().full().c_str());
        return 2;
    }
    return tavik::app::run_shell(argc, argv);
}
