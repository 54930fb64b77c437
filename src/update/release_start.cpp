#include "update/release_start.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/entry.hpp"
#include "update/install_tree.hpp"
#include "update/trial.hpp"
#include "update/updater.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

// The layout of the release this program started from when a repair has since exchanged its
// folder for a new one: the program runs from the old folder, now the repair's scratch tree
// (PREFIX/versions/.incoming-…/tree), whose install's mark names the release that is current.
// None otherwise: an update's check of a new release runs from such a tree too, beside its
// package, unmarked by the install (what a package holds at the mark's name is its own).
std::optional<InstallLayout> exchanged_release(const fs::path& running_program) {
    const fs::path bin = running_program.parent_path(), tree = bin.parent_path(), scratch = tree.parent_path();
    const fs::path versions = scratch.parent_path(), prefix = versions.parent_path();
    std::error_code ec;
    if (bin.filename() != "bin" || tree.filename() != "tree" || !scratch.filename().native().starts_with(".incoming-") ||
        versions.filename() != "versions" || fs::exists(fs::symlink_status(scratch / "package.tar.gz", ec)))
        return std::nullopt;
    const auto version = marked_release_version(tree);
    const auto current = release_link(prefix, fs::read_symlink(prefix / "current", ec));
    if (!version || ec || !current || current->filename() != *version || !is_marked_release(prefix / *current))
        return std::nullopt;
    auto layout = locate_install(prefix / *current / "bin" / running_program.filename());
    if (!layout) return std::nullopt;
    return std::move(*layout);
}

// Whether this process runs the file `program` is (or it cannot be told).
bool runs_as(const fs::path& program) {
    const auto running = stat_at("/proc/self/exe", Follow::Yes);
    const auto installed = stat_at(program, Follow::Yes);
    if (!running || !installed) return true;
    return running->object() == installed->object();
}

}  // namespace

std::optional<std::string> begin_release_start(const InstallLayout& layout) {
    hold_release(layout.prefix / "versions" / layout.running);
    sweep_leftovers(layout);
    sweep_trial_leftovers(layout);
    settle_trial(layout);
    (void)write_launchers(layout);  // a start goes on without them
    return take_trial_notice(layout);
}

std::optional<std::string> begin_running_release_start() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    auto located = locate_running_install();
    std::optional<InstallLayout> layout = located ? std::optional(std::move(*located)) : exchanged_release(self);
    if (!layout) return std::nullopt;
    // A start while an install's repair or a pruning holds the release alone waits for it: it
    // would otherwise run from a folder the repair moves away and removes, holding nothing.
    const fs::path folder = layout->prefix / "versions" / layout->running;
    const std::string name = layout->program.filename().string();
    const bool handed_over = std::getenv(kHeldReleaseVariable) != nullptr;
    bool waited = false;
    int held = -1;
    const bool holds = hold_release(
        folder, kReleaseWaitLimit,
        [&] {
            waited = true;
            std::fprintf(stderr, "%s: release %s in %s is being repaired or pruned; waiting for that to end (at most %lld s)\n",
                         name.c_str(), layout->running.c_str(), layout->prefix.c_str(),
                         static_cast<long long>(kReleaseWaitLimit.count() / 1000));
        },
        &held);
    if (!holds && waited)
        std::fprintf(stderr, "%s: release %s in %s is still held; starting without holding it\n", name.c_str(),
                     layout->running.c_str(), layout->prefix.c_str());
    // Started from a folder a repair has since replaced: the program of the folder now held
    // runs in this one's place, the release held across the start. Once: the program started
    // so runs from it.
    if (holds && !handed_over && !runs_as(folder / layout->program)) {
        ::setenv(kHeldReleaseVariable, std::to_string(held).c_str(), 1);
        (void)restart_process_keeping(folder / layout->program, held);
        ::unsetenv(kHeldReleaseVariable);  // it could not start: this one goes on
    }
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
