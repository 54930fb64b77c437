#pragma once
// Where an updatable copy of the program lives: the install folder's prefix, the program's
// place in a release tree and the release the running program is in. The install
// (update/install_tree.hpp) and the trial of a new release (update/trial.hpp) both work in
// it; neither needs the other to name it.
#include <filesystem>

namespace tavik::update {

struct InstallLayout {
    std::filesystem::path prefix;
    std::filesystem::path program;  // the program inside a release tree, "bin/tavik-qc-cli"
    std::filesystem::path running;  // the release folder the running program is in, "1.0.14"
};

}  // namespace tavik::update
