// tavik-make-example PATH: writes the example ADM master that `scripts/run` checks when
// it is given no master of its own.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/example_master.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavik-make-example PATH\n");
        return 2;
    }
    try {
        const std::filesystem::path path = argv[1];
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        tavik::test::write_example_master(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavik-make-example: %s\n", e.what());
        return 1;
    }
    return 0;
}
