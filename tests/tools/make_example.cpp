// tavik-make-example [--object-name NAME] PATH: writes the example ADM master that
// `scripts/run` checks when it is given no master of its own. --object-name replaces the
// first object's name (the page's tests give it markup that must show as text).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

#include "support/example_master.hpp"

int main(int argc, char** argv) {
    tavik::test::ExampleMasterSpec spec;
    int at = 1;
    if (argc == 4 && std::string_view(argv[1]) == "--object-name") {
        spec.vocal_name = argv[2];
        at = 3;
    }
    if (argc != at + 1) {
        std::fprintf(stderr, "usage: tavik-make-example [--object-name NAME] PATH\n");
        return 2;
    }
    try {
        const std::filesystem::path path = argv[at];
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        tavik::test::write_example_master(path, spec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavik-make-example: %s\n", e.what());
        return 1;
    }
    return 0;
}
