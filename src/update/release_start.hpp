#pragma once
// What a start of a release from an install folder does, composed of the install's sweep
// (update/install_tree.hpp) and the trial of a new release (update/trial.hpp).
#include <optional>
#include <string>

#include "update/install_layout.hpp"

namespace tavik::update {

// What every start of a release from an install folder does first: holds its release folder
// for as long as the process runs (no pruning removes it meanwhile), sweeps what dead
// installs and writers left, writes the launchers where they are missing or differ, and
// takes the notice of a failed trial (removing it): "the update to X could not start, so
// Y is current again".
std::optional<std::string> begin_release_start(const InstallLayout& layout);

// For this process, when it runs from an install folder (nothing otherwise):
// begin_release_start, once its release is held: a start while an install's repair or a
// pruning holds it alone waits for that (at most kReleaseWaitLimit, saying so on standard
// error), and one that started from a folder the repair has since replaced runs the program
// of the release folder in its place. Then the three steps of a start on trial (update/trial.hpp):
// claim_release_start once the arguments are read, confirm_release_start once the program
// is up, or leave_trial_open for a start that was no start of the release.
std::optional<std::string> begin_running_release_start();
void claim_running_release_start();
void leave_running_trial_open();
void confirm_running_release_start();

}  // namespace tavik::update
