#pragma once
// What a start of a release from an install folder does, composed of the install's sweep
// (update/install_tree.hpp) and the trial of a new release (update/trial.hpp).
#include <optional>
#include <string>

#include "update/install_layout.hpp"

namespace tavik::update {

// What every start of a release from an install folder does first: sweeps what dead
// installs left, writes the launchers where they are missing, claims an open trial of its
// own release that no start tries yet, and takes the notice of a failed trial (removing
// it): "the update to X could not start, so Y is current again".
std::optional<std::string> begin_release_start(const InstallLayout& layout);

// begin_release_start and confirm_release_start (update/trial.hpp) for this process, when
// it runs from an install folder; nothing otherwise.
std::optional<std::string> begin_running_release_start();
void confirm_running_release_start();

}  // namespace tavik::update
