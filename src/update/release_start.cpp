#include "update/release_start.hpp"

#include "update/install_tree.hpp"
#include "update/trial.hpp"

namespace tavik::update {

std::optional<std::string> begin_release_start(const InstallLayout& layout) {
    hold_release(layout.prefix / "versions" / layout.running);
    sweep_leftovers(layout);
    sweep_trial_leftovers(layout);
    settle_trial(layout);
    (void)write_launchers(layout);  // a start goes on without them
    return take_trial_notice(layout);
}

std::optional<std::string> begin_running_release_start() {
    auto layout = locate_running_install();
    if (!layout) return std::nullopt;
    return begin_release_start(*layout);
}

void claim_running_release_start() {
    if (auto layout = locate_running_install()) (void)claim_release_start(*layout);
}

void leave_running_trial_open() {
    if (auto layout = locate_running_install()) leave_trial_open(*layout);
}

void confirm_running_release_start() {
    if (auto layout = locate_running_install()) confirm_release_start(*layout);
}

}  // namespace tavik::update
