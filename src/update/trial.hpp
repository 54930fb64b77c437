#pragma once
// A release made current by an install is on trial until one of its starts confirms that
// it works (the window: its page loaded and answered its first command; the command line:
// its first command answered). Until then the install folder remembers which release
// ran before:
//
//   <prefix>/trial           "release 1.0.15\nprevious versions/1.0.14\n"
//   <prefix>/trial-start     "PID STARTTIME EPOCH\n": the start that is trying it
//   <prefix>/update-notice   what the next start says after a trial failed
//   <prefix>/bin/tavik-qc, <prefix>/bin/tavik-qc-cli   the launchers
//
// A release that does not start cannot be relied on to say so, so the decision is the
// launcher's, a small shell script outside every release: started with a trial whose
// start is gone without confirming (it crashed or was ended), or has run past the trial
// limit without confirming (it hangs), it points `current` back at the release that ran,
// leaves the notice for that release to show, and starts it. A start that finds a trial
// nobody tries yet claims it; so does the install's own restart, in the process it
// replaces. Once a start confirms, the trial ends and the releases older than the one
// before are removed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "update/install_layout.hpp"

namespace tavik::update {

// How long a start may take to confirm before the launcher counts it as hung.
inline constexpr std::chrono::seconds kTrialLimit{120};

struct Trial {
    std::string release;            // "1.0.15"
    std::filesystem::path previous;  // "versions/1.0.14"
};

// The trial of the install folder, if one is open.
std::optional<Trial> read_trial(const InstallLayout& layout);

// Opens the trial of `release` (written and flushed before `current` moves to it).
Status begin_trial(const InstallLayout& layout, const Trial& trial);
// Ends it without a verdict: the install that opened it made `previous` current again.
void drop_trial(const InstallLayout& layout);

// Records this process as the start that tries the release on trial; its id survives the
// exec into the new release.
Status claim_trial_start(const InstallLayout& layout);

// The launcher's text, and the launchers of every program of a release written into
// <prefix>/bin when missing or different (each as one rename of a complete file).
std::string_view launcher_script();
Status write_launchers(const InstallLayout& layout);

// Claims an open trial of the running release that no start tries yet.
void claim_open_trial(const InstallLayout& layout);
// Takes the notice a failed trial left (removing it): "the update to X could not start, so
// Y is current again"; none when there is none.
std::optional<std::string> take_trial_notice(const InstallLayout& layout);

// Called once the start works: ends a trial of this release and removes the releases
// that are neither current nor the one before it.
void confirm_release_start(const InstallLayout& layout);

// The releases kept: `current`'s and the one before; every other release folder goes.
void remove_older_releases(const InstallLayout& layout, const std::filesystem::path& previous);

}  // namespace tavik::update
