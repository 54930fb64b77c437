#pragma once
// A release made current by an install is on trial until each of its programs, the window
// and the command line, has started once and confirmed that it works. Until then the
// install folder remembers which release ran before:
//
//   <prefix>/trial                   "release 1.0.15\nprevious versions/1.0.14\nopened EPOCH\n"
//   <prefix>/trial-clock             "release 1.0.15\nboot BOOT-ID SECONDS\ncounted SECONDS\n": how long
//                                    the trial has been open, on the boot clock
//   <prefix>/trial-start-tavik-qc    "PID STARTTIME EPOCH\n": the window's start trying it
//   <prefix>/trial-passed-tavik-qc   the window has started it once (the same for tavik-qc-cli)
//   <prefix>/update-notice           what the next start says after a trial failed
//   <prefix>/failed-updates          the releases that failed their trial here, one a line
//   <prefix>/bin/tavik-qc, <prefix>/bin/tavik-qc-cli   the launchers
//
// Each program's first start of the release is judged by itself, whichever program
// installed it (a script updating from the command line while the user only opens the
// window is common). That start is recorded with its process id and its start time (in
// clock ticks since boot, which tell a live start from a reused id): by its launcher, or by
// the install's restart, whose id survives the exec into the new release. That start alone
// confirms the trial for its program:
//
// - once the program has read its arguments it claims the trial; the command line
//   confirms when its dispatcher is built, before the command runs, the window once its
//   page has loaded;
// - a start asked only for its version or its usage, or whose arguments are wrong, is no
//   start of the release: it gives the record back and the trial stays open;
// - a start that dies before it confirms (it crashes or is ended in start-up), or has not
//   confirmed within the trial limit (it hangs), failed, and the release with it.
//
// A release that does not start cannot be relied on to say so, so the verdict is the
// launcher's, a small shell script outside every release: started while its program's
// start on trial is gone or past the limit, it records the failed release, leaves the
// notice for the release before, points `current` back at it, and starts it. The trial
// ends when every program of the release has confirmed, or when it has been open for
// kTrialLength; then the releases older than the one before are removed.
//
// That length is counted on the boot clock, which neither a wall clock set by hand nor a
// time server moves: a clock a month ahead at one start would otherwise end a trial that
// nothing judged. The boot clock starts again at each boot, so the count is kept in the
// install folder: the starts of the release add what the boot clock has run since the
// point they last wrote, and after a new boot what it has run since that boot began. What
// a boot ran after its last written point is lost, so a trial may last longer than its
// length; never shorter.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "update/install_layout.hpp"

namespace tavik::update {

// How long a start may take to confirm before the launcher counts it as hung, on the
// boot clock.
inline constexpr std::chrono::seconds kTrialLimit{120};
// How long a launcher waits for the installed checker's verdict on the folders above its
// program (`tavik-qc-cli check-install PREFIX`) before it ends it and refuses the start.
inline constexpr std::chrono::seconds kCheckInstallLimit{10};
// How long a trial waits for a program that is never started (a user of the command line
// only), counted on the boot clock: after it the release stands.
inline constexpr std::chrono::seconds kTrialLength{30 * 24 * 3600};

// A point on the boot clock: which boot (the kernel's boot id), and the time since it
// began, suspend included.
struct BootTime {
    std::string boot;
    std::chrono::seconds since_boot{0};
};
BootTime boot_time_now();

struct Trial {
    std::string release;             // "1.0.15"
    std::filesystem::path previous;  // "versions/1.0.14"
    // The record also states when the trial began ("opened", for a person reading it; the
    // trial is timed by the boot clock, since a wall clock set ahead would end it early) and,
    // in an earlier release's record, the program that installed it: neither is read back.
};

// The trial of the install folder, if one is open.
std::optional<Trial> read_trial(const InstallLayout& layout);

// The release folder a `current` link's target names, as "versions/NAME": an absolute
// target, a trailing slash or "./" spell the same folder. None when it names no folder
// directly inside <prefix>/versions.
std::optional<std::filesystem::path> release_link(const std::filesystem::path& prefix,
                                                  const std::filesystem::path& target);

// Opens the trial of `release` (written and flushed before `current` moves to it).
Status begin_trial(const InstallLayout& layout, const Trial& trial);
// Ends it without a verdict: the install that opened it made `previous` current again.
void drop_trial(const InstallLayout& layout);

// Records this process as its program's start that tries the release on trial; its id
// survives the exec into the new release.
Status claim_trial_start(const InstallLayout& layout);

// The launcher's text with its trial limit, and the launchers of every program of a
// release written into <prefix>/bin when missing or different (each as one rename of a
// complete file).
std::string launcher_text(std::chrono::seconds limit, std::chrono::seconds ask_limit = kCheckInstallLimit);
std::string_view launcher_script();
Status write_launchers(const InstallLayout& layout);

// This process, a start of the release of `layout`, has read its arguments: when its
// release is on trial, its program has not started it yet and no other start of its
// program tries it, this start is the one on trial (recorded as such when the launcher did
// not). Answers whether it is.
bool claim_release_start(const InstallLayout& layout);
// This process was asked only for its version or its usage, or its arguments were wrong:
// when it is recorded as the start on trial, the record goes and the trial stays open.
void leave_trial_open(const InstallLayout& layout);
// This start works: when it is its program's start on trial, marks the program as passed;
// once every program the release holds has, ends the trial and removes the releases that
// are neither current nor the one before it.
void confirm_release_start(const InstallLayout& layout);

// What every start does with the trial before anything else: drops one whose release is
// not current (what a process ended half way through a rollback or an install left),
// counts the time it has been open (at `now`), and ends one open for kTrialLength as
// confirmed.
void settle_trial(const InstallLayout& layout, const BootTime& now);
void settle_trial(const InstallLayout& layout);

// Takes the notice a failed trial left (removing it): "the update to X could not start, so
// Y is current again"; none when there is none.
std::optional<std::string> take_trial_notice(const InstallLayout& layout);

// The releases that failed their trial in this install folder.
std::set<std::string> failed_releases(const InstallLayout& layout);

// Removes the scratch files of the trial's writers (the program's and the launcher's) that
// a process ended between writing and renaming left: their process is gone, or they are
// older than a minute.
void sweep_trial_leftovers(const InstallLayout& layout);

// The releases kept: `current`'s and the one before; every other release folder goes.
void remove_older_releases(const InstallLayout& layout, const std::filesystem::path& previous);

}  // namespace tavik::update
