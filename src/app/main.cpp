#include "app/shell.hpp"
#include "core/cpu.hpp"

int main(int argc, char** argv) {
    // The processor tier is settled before any thread starts: a TAVIK_CPU_TIER the processor
    // cannot run ends the program here, with its error.
    tavik::cpu_tier();
    return tavik::app::run_shell(argc, argv);
}
