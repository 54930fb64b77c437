// The launcher's judgement of a release on trial and the trial's records, over an install
// folder laid out by the install itself (no network: the package is in hand).
#include "update/trial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/run_owner.hpp"
#include "update/install_tree.hpp"
#include "update/release_start.hpp"
#include "support/write_faults.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

using test::install_on_trial;
using test::TempDir;

void put_launcher(const fs::path& path, std::chrono::seconds limit) {
    test::write_bytes(path, launcher_text(limit));
    ::chmod(path.c_str(), 0755);
}

// A process id that no process has: a child that has ended and been reaped.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// It says when it runs (the launcher has recorded its start by then), then hangs.
constexpr std::string_view kHangs =
    "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc-cli 1.0.15'; exit 0; fi\necho running\nexec sleep 30\n";

TEST(Trial, AStartThatHangsPastTheLimitOnTheBootClockIsGivenUpOnAndOneStillStartingIsLeftAlone) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto layout = install_on_trial(prefix, std::string(kHangs));
    const std::string launcher = (prefix / "bin/tavik-qc-cli").string();

    // The trial start hangs.
    auto hung = spawn_with_pipes(launcher, {}, ChildInput::None);
    ASSERT_TRUE(hung);
    std::string said;
    for (char c = 0; c != '\n' && ::read(hung->out.get(), &c, 1) == 1;) said += c;
    ASSERT_EQ(said, "running\n");
    const std::string claim = test::read_file_text(prefix / "trial-start-tavik-qc-cli");
    EXPECT_TRUE(claim.starts_with(std::to_string(hung->pid) + " ")) << claim;
    // Within the limit another start leaves the trial to it, though the wall clock it
    // was recorded by has jumped three minutes (a resume, a time server): the age is
    // the boot clock's, and a `date` that says so changes nothing.
    test::write_bytes(prefix / "trial-start-tavik-qc-cli",
                      claim.substr(0, claim.rfind(' ')) + " " + std::to_string(std::time(nullptr) - 180) + "\n");
    const fs::path fake_bin = dir.path() / "fake-bin";
    fs::create_directories(fake_bin);
    test::write_bytes(fake_bin / "date", "#!/bin/sh\necho $(( $(/bin/date +%s) + 180 ))\n");
    ::chmod((fake_bin / "date").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (fake_bin.string() + ":" + path).c_str(), 1);
    const auto meanwhile = test::start_program(launcher, dir.path() / "meanwhile.txt", {"--version"});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(meanwhile.output, "tavik-qc-cli 1.0.15\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
    EXPECT_TRUE(fs::exists(prefix / "trial-start-tavik-qc-cli"));

    // Past the limit (a launcher whose limit has passed at once) the next start gives up on it.
    put_launcher(launcher, std::chrono::seconds(0));
    const auto after = test::start_program(launcher, dir.path() / "after.txt");
    kill_and_reap(hung->pid);
    EXPECT_EQ(after.output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    EXPECT_EQ(begin_release_start(layout), "the update to 1.0.15 could not start, so 1.0.14 is current again");
    EXPECT_EQ(failed_releases(layout), std::set<std::string>{"1.0.15"});
}

TEST(Trial, AStartThatEndsWithoutConfirmingIsJudgedByTheNextOneWhoseeverIdItHad) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    // It exits with 0 but never confirms: a start that did not answer is no proof.
    install_on_trial(prefix, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc-cli 1.0.15'; exit 0; fi\necho new\n");
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    EXPECT_EQ(test::start_program(launcher, dir.path() / "first.txt").output, "new\n");
    // The id of the start is now another live process's (this one): its start time tells.
    std::string claim = test::read_file_text(prefix / "trial-start-tavik-qc-cli");
    claim = std::to_string(::getpid()) + claim.substr(claim.find(' '));
    test::write_bytes(prefix / "trial-start-tavik-qc-cli", claim);
    EXPECT_EQ(test::start_program(launcher, dir.path() / "second.txt").output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    EXPECT_FALSE(fs::exists(prefix / "trial"));
}

TEST(Trial, EachProgramClaimsAndConfirmsItsOwnStartAndTheTrialEndsOnceEveryProgramOfTheReleaseHas) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto [old_layout, layout] = test::release_on_trial(prefix);
    test::write_bytes(prefix / "versions/1.0.15/bin/tavik-qc", "#!/bin/sh\n");  // the release has a window
    const InstallLayout window{layout.prefix, "bin/tavik-qc", layout.running};
    // A start of another release neither claims nor ends it.
    EXPECT_EQ(begin_release_start(old_layout), std::nullopt);
    EXPECT_FALSE(claim_release_start(old_layout));
    confirm_release_start(old_layout);
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "trial", "trial-clock", "versions"}));
    // The window's start claims and confirms the window's part only.
    EXPECT_TRUE(claim_release_start(window));
    EXPECT_TRUE(fs::exists(prefix / "trial-start-tavik-qc"));
    confirm_release_start(window);
    EXPECT_EQ(test::folder_names(prefix),
              (std::vector<std::string>{".lock", "bin", "current", "trial", "trial-clock", "trial-passed-tavik-qc", "versions"}));
    EXPECT_FALSE(claim_release_start(window));  // it has passed: later starts are no trial
    // Another live start of the command line on trial: this one is not it.
    test::write_bytes(prefix / "trial-start-tavik-qc-cli", "1 1 0\n");
    EXPECT_FALSE(claim_release_start(layout));
    confirm_release_start(layout);
    leave_trial_open(layout);
    EXPECT_EQ(test::read_file_text(prefix / "trial-start-tavik-qc-cli"), "1 1 0\n");
    fs::remove(prefix / "trial-start-tavik-qc-cli");
    // A start that was no start of the release gives its claim back and the trial stays open.
    EXPECT_TRUE(claim_release_start(layout));
    EXPECT_TRUE(fs::exists(prefix / "trial-start-tavik-qc-cli"));
    leave_trial_open(layout);
    EXPECT_FALSE(fs::exists(prefix / "trial-start-tavik-qc-cli"));
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    // Its own start claims it and, once it works, confirms it: every program has, the trial ends.
    EXPECT_TRUE(claim_release_start(layout));
    EXPECT_TRUE(claim_release_start(layout));  // again: the record is this process's
    confirm_release_start(layout);
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "versions"}));
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));
    EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", dir.path() / "out.txt").output, "new\n");
}

// A start that cannot write its pass (a disk with no room left) takes its own start
// record back (a removal takes no room) and says so: a later start tries the release again
// rather than judging it as one that never started. Where the removal fails too, it says
// what the next start may do.
TEST(Trial, AStartThatCannotRecordItsPassTakesItsStartBackAndALaterStartTriesTheReleaseAgain) {
    for (const bool removal_fails : {false, true}) {
        SCOPED_TRACE(removal_fails);
        TempDir dir;
        const fs::path prefix = fs::canonical(dir.path()) / "prefix";
        const auto [old_layout, layout] = test::release_on_trial(prefix);
        ASSERT_TRUE(claim_release_start(layout));
        ASSERT_TRUE(fs::exists(prefix / "trial-start-tavik-qc-cli"));
        testing::internal::CaptureStderr();
        {
            std::vector<std::pair<WriteCall, int>> refused = {{WriteCall::Write, ENOSPC}};
            if (removal_fails) refused.emplace_back(WriteCall::Remove, EIO);
            const auto full = InjectedWriteFault::volume_without(prefix, refused);
            confirm_release_start(layout);
            EXPECT_TRUE(full->fired());
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "tavik-qc-cli: the trial of release 1.0.15 could not be recorded (write " +
                            (prefix / "trial-passed-tavik-qc-cli").string() + ": No space left on device); " +
                            (removal_fails ? "and its start could not be taken back, so a later start may put the "
                                             "release before back\n"
                                           : "a later start tries it again\n"));
        EXPECT_FALSE(fs::exists(prefix / "trial-passed-tavik-qc-cli"));
        EXPECT_TRUE(fs::exists(prefix / "trial"));
        if (removal_fails) continue;
        EXPECT_FALSE(fs::exists(prefix / "trial-start-tavik-qc-cli"));
        // The next start through the launcher is the start on trial: it runs the release.
        EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", dir.path() / "next.txt").output, "new\n");
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
        EXPECT_FALSE(fs::exists(prefix / "failed-updates"));
        EXPECT_TRUE(fs::exists(prefix / "trial-start-tavik-qc-cli"));
    }
}

TEST(Trial, AReleaseAProgramStillRunsFromIsNotPrunedUnderItAndGoesOnceItHasEnded) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto [old_layout, layout] = test::release_on_trial(prefix);
    // A window of 1.0.13 left open while the command line updated twice: a process of its
    // own that began as every start of a release does.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t window = ::fork();
    ASSERT_GE(window, 0);
    if (window == 0) {
        ::close(done[1]);
        (void)begin_release_start(InstallLayout{layout.prefix, "bin/tavik-qc", "1.0.13"});
        (void)!::write(ready[1], "x", 1);
        char c = 0;
        (void)!::read(done[0], &c, 1);  // until the test closes it
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The new release's start confirms: its trial ends, and the releases older than the one
    // before go, but not the one the window runs from.
    EXPECT_TRUE(claim_release_start(layout));
    confirm_release_start(layout);
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.13", "1.0.14", "1.0.15"}));
    // Once the window has ended, the next prune takes it.
    ::close(done[1]);
    ::close(ready[0]);
    ::waitpid(window, nullptr, 0);
    remove_older_releases(layout, "versions/1.0.14");
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));
}

TEST(Trial, ALauncherEndedHalfWayThroughItsVerdictLeavesTheNextOneToFinishItWithTheNotice) {
    // What a launcher ended between its steps leaves: the notice and the record of the
    // failed release come first, then the switch, then the trial's removal.
    struct Case {
        std::string name;
        bool switched;
    };
    for (const Case& c : {Case{"before the switch", false}, Case{"after the switch", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path prefix = fs::canonical(dir.path()) / "prefix";
        const auto layout = install_on_trial(prefix, test::release_program("1.0.15"));
        test::write_bytes(prefix / "trial-start-tavik-qc-cli", std::to_string(gone_pid()) + " 12345 0\n");
        test::write_bytes(prefix / "update-notice", "the update to 1.0.15 could not start, so 1.0.14 is current again\n");
        test::write_bytes(prefix / "failed-updates", "1.0.15\n");
        if (c.switched) {
            fs::remove(prefix / "current");
            fs::create_symlink("versions/1.0.14", prefix / "current");
        }
        EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", dir.path() / "out.txt").output, "old\n");
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
        EXPECT_FALSE(fs::exists(prefix / "trial"));
        EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), "1.0.15\n");
        EXPECT_EQ(take_trial_notice(layout), "the update to 1.0.15 could not start, so 1.0.14 is current again");
    }
}

// What the user put at "failed-updates" is read only when it is a plain file, and written
// into in place only when it is the user's file of one name: a FIFO there holds no rollback,
// and a file linked there keeps its bytes.
TEST(Trial, ARollbackNeitherWaitsOnAFifoAtFailedUpdatesNorChangesAFileLinkedThere) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    for (const std::string kind : {"a FIFO", "a hard link"}) {
        SCOPED_TRACE(kind);
        const fs::path prefix = base / ("prefix-" + kind.substr(2, 4)), notes = base / "notes.txt";
        const auto layout = install_on_trial(prefix, test::release_program("1.0.15"));
        test::write_bytes(prefix / "trial-start-tavik-qc-cli", std::to_string(gone_pid()) + " 12345 0\n");
        if (kind == "a FIFO") {
            ASSERT_EQ(::mkfifo((prefix / "failed-updates").c_str(), 0644), 0);
        } else {
            test::write_bytes(notes, "1.0.9\n");
            ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
            fs::create_hard_link(notes, prefix / "failed-updates");
        }
        // Bounded, so that a rollback held in a read fails here rather than hang.
        const auto started = test::start_program("/usr/bin/timeout", base / "out.txt",
                                                 {"60", (prefix / "bin/tavik-qc-cli").string()});
        EXPECT_EQ(started.output, "old\n");
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
        struct stat st{};
        ASSERT_EQ(::lstat((prefix / "failed-updates").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), kind == "a FIFO" ? "1.0.15\n" : "1.0.9\n1.0.15\n");
        if (kind != "a FIFO") {
            EXPECT_EQ(test::read_file_text(notes), "1.0.9\n");
        }
        EXPECT_EQ(take_trial_notice(layout), "the update to 1.0.15 could not start, so 1.0.14 is current again");
    }
}

// Shims in `shims` of every command the launcher runs: each counts the calls in `count`
// and, at the call whose number is in $STOP_AT, runs `at_stop` (shell) before the command.
void make_launcher_shims(const fs::path& shims, const fs::path& count, const std::string& at_stop) {
    fs::create_directories(shims);
    for (const char* tool : {"sed", "readlink", "ln", "mv", "rm", "grep", "find", "chmod", "cut", "getconf", "dirname",
                             "basename", "date", "flock", "mktemp", "cat"}) {
        const std::string real = "/usr/bin/" + std::string(tool);
        const std::string path = fs::exists(real) ? real : "/bin/" + std::string(tool);
        // The count is read by the shell itself: `cat` has a shim too.
        test::write_bytes(shims / tool, "#!/bin/sh\nread -r n < " + test::shell_quote(count.string()) + "\nn=$((n + 1))\necho $n > " +
                                            test::shell_quote(count.string()) + "\nif [ \"$n\" = \"$STOP_AT\" ]; then " +
                                            at_stop + "; fi\nexec " + path + " \"$@\"\n");
        ::chmod((shims / tool).c_str(), 0755);
    }
}

TEST(Trial, ALauncherKilledAtAnyCommandOfItsRollbackLeavesTheNextStartToFinishItWithNothingLeftOver) {
    // Every command the launcher runs goes through a shim that counts the calls and kills
    // the launcher at the Nth (as a power cut or a kill would); N grows until the launcher
    // gets through.
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path shims = base / "shims", count = base / "count";
    make_launcher_shims(shims, count, "kill -9 0");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    bool got_through = false;
    for (int kill_at = 1; kill_at < 200 && !got_through; ++kill_at) {
        SCOPED_TRACE(kill_at);
        const fs::path prefix = base / ("prefix-" + std::to_string(kill_at));
        const auto layout = install_on_trial(prefix, test::release_program("1.0.15"));
        test::write_bytes(prefix / "trial-start-tavik-qc-cli", std::to_string(gone_pid()) + " 12345 0\n");
        test::write_bytes(count, "0\n");
        ::setenv("PATH", (shims.string() + ":" + path).c_str(), 1);
        ::setenv("STOP_AT", std::to_string(kill_at).c_str(), 1);
        // In a group of its own, which the shim kills whole (the launcher, and the command
        // substitution it is in).
        const auto killed =
            test::start_program("/usr/bin/setsid", base / "killed.txt", {(prefix / "bin/tavik-qc-cli").string()});
        ::unsetenv("STOP_AT");
        ::setenv("PATH", path.c_str(), 1);
        got_through = WIFEXITED(killed.status);
        // The next start, and the program's own start after it, finish what was left.
        EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", base / "next.txt").output, "old\n");
        EXPECT_EQ(begin_release_start(layout), "the update to 1.0.15 could not start, so 1.0.14 is current again");
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
        EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "failed-updates", "versions"}));
        EXPECT_EQ(test::folder_names(prefix / "bin"), (std::vector<std::string>{"tavik-qc", "tavik-qc-cli"}));
        EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), "1.0.15\n");
    }
    EXPECT_TRUE(got_through);
}

TEST(Trial, AnInstallBesideALaunchersRollbackKeepsItsTrialAndTheLauncherStartsTheReleaseItSwitchedTo) {
    // The launcher rolls back 1.0.15, whose start on trial died; before one of its commands
    // it stops (a shim waits on a pipe of the test's) while an install of 1.0.16 runs into
    // the same folder, then goes on: before it takes the lock, switches `current`, and
    // removes the trial.
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path shims = base / "shims", entered = base / "entered", go = base / "go";
    ASSERT_EQ(::mkfifo(entered.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // Opened both ways by the test, so that neither end blocks on opening.
    OwnedFd entered_fd(::open(entered.c_str(), O_RDWR | O_CLOEXEC)), go_fd(::open(go.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(entered_fd.valid() && go_fd.valid());
    // Each shim counts its own tool's calls; "TOOL N" in $STOP_AT stops before the Nth.
    fs::create_directories(shims);
    for (const std::string tool : {"flock", "ln", "rm"}) {
        const std::string counted = test::shell_quote((base / ("count-" + tool)).string());
        test::write_bytes(shims / tool, "#!/bin/sh\nn=$(( $(cat " + counted + " 2>/dev/null || echo 0) + 1 ))\necho $n > " +
                                            counted + "\nif [ \"" + tool + " $n\" = \"$STOP_AT\" ]; then echo x > " +
                                            test::shell_quote(entered.string()) + "; read -r _ < " +
                                            test::shell_quote(go.string()) + "; fi\nexec /usr/bin/" + tool + " \"$@\"\n");
        ::chmod((shims / tool).c_str(), 0755);
    }
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    const std::string newer =
        "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc-cli 1.0.16'; exit 0; fi\necho newer\n";
    int refused = 0, beside = 0;
    for (const std::string stop_at : {"flock 1", "ln 1", "rm 2"}) {
        SCOPED_TRACE(stop_at);
        const fs::path prefix = base / ("prefix-" + stop_at.substr(0, stop_at.find(' ')) + stop_at.back());
        const auto layout = install_on_trial(prefix, test::release_program("1.0.15"));
        test::write_bytes(prefix / "trial-start-tavik-qc-cli", std::to_string(gone_pid()) + " 12345 0\n");
        for (const char* tool : {"flock", "ln", "rm"}) fs::remove(base / ("count-" + std::string(tool)));
        ::setenv("PATH", (shims.string() + ":" + path).c_str(), 1);
        ::setenv("STOP_AT", stop_at.c_str(), 1);
        auto launcher = spawn_with_pipes(prefix / "bin/tavik-qc-cli", {}, ChildInput::None);
        ::unsetenv("STOP_AT");
        ::setenv("PATH", path.c_str(), 1);
        ASSERT_TRUE(launcher);
        std::string output;
        bool stopped = false, installed = false;
        for (bool open = true; open;) {
            pollfd p[2] = {{entered_fd.get(), POLLIN, 0}, {launcher->out.get(), POLLIN, 0}};
            ASSERT_GT(::poll(p, 2, 20'000), 0);
            if (p[0].revents & POLLIN) {
                char x[2];
                ASSERT_GT(::read(entered_fd.get(), x, sizeof x), 0);
                stopped = true;
                {
                    auto scratch = InstallScratch::create(layout);
                    if (scratch) {
                        OwnedFd fd(test::open_bytes(scratch->folder(), test::release_package(newer)));
                        auto done = install_release(layout, "1.0.16", *scratch, fd.get());
                        ASSERT_TRUE(done) << done.error().full();
                        installed = true;
                        ++beside;
                    } else {
                        EXPECT_NE(scratch.error().full().find(" is locked by another process"), std::string::npos)
                            << scratch.error().full();
                        ++refused;
                    }
                }  // the install's lock is given back before the launcher goes on
                ASSERT_EQ(::write(go_fd.get(), "x\n", 2), 2);
            }
            if (p[1].revents != 0) {
                char buffer[256];
                const ssize_t n = ::read(launcher->out.get(), buffer, sizeof buffer);
                if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
                else open = false;
            }
        }
        ASSERT_TRUE(reap_child(launcher->pid));
        EXPECT_TRUE(stopped);
        const fs::path current = fs::read_symlink(prefix / "current");
        const bool judged = fs::exists(prefix / "failed-updates");
        // The failed release never runs again; an install that made its release current left
        // it on trial; a launcher that gave its verdict started the release it switched to.
        EXPECT_NE(current, fs::path("versions/1.0.15"));
        if (installed && current == fs::path("versions/1.0.16")) {
            const auto trial = read_trial(layout);
            ASSERT_TRUE(trial) << "the trial of 1.0.16 is gone";
            EXPECT_EQ(trial->release, "1.0.16");
        }
        if (judged) EXPECT_EQ(output, "old\n");
        else EXPECT_EQ(output, "newer\n");
    }
    EXPECT_GT(refused, 0);  // the launcher's verdict under the install's lock
    EXPECT_GT(beside, 0);
}

TEST(Trial, AStartThatConfirmsLastWhileAnInstallHoldsTheLockLeavesTheTrialForTheNextStartToEnd) {
    // The install may be opening the next release's trial that moment: only a trial that
    // still names this release goes, and only under the install's lock.
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto [old_layout, layout] = test::release_on_trial(prefix);
    ASSERT_TRUE(claim_release_start(layout));
    {
        auto scratch = InstallScratch::create(layout);
        ASSERT_TRUE(scratch) << scratch.error().full();
        confirm_release_start(layout);
        EXPECT_TRUE(fs::exists(prefix / "trial"));
        EXPECT_TRUE(fs::exists(prefix / "trial-passed-tavik-qc-cli"));
    }
    EXPECT_EQ(begin_release_start(layout), std::nullopt);
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "versions"}));
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));
}

TEST(Trial, WhatAWriterEndedBetweenWritingAndRenamingLeftIsSweptByTheNextStart) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto layout = install_on_trial(prefix, test::release_program("1.0.15"));
    const std::string dead = std::to_string(gone_pid()), alive = std::to_string(::getpid());
    const std::vector<std::string> left = {".trial." + dead,         ".trial-start." + dead, "trial-start." + dead,
                                           "update-notice." + dead,  ".update-notice." + dead,
                                           ".failed-updates." + dead, "bin/.tavik-qc." + dead, "bin/.tavik-qc-cli." + dead,
                                           ".trial-start-tavik-qc." + dead, ".trial-passed-tavik-qc-cli." + dead,
                                           ".update-notice." + dead + ".Ab3xYz", ".failed-updates." + dead + ".q1w2e3",
                                           "..lock." + dead + ".Zz9a0b"};
    // A live writer's file is its own, unless it has been there for more than a minute.
    const std::vector<std::string> kept = {".trial." + alive, "trial-notes." + dead, "update-notice.x" + dead,
                                           ".update-notice." + alive + ".Ab3xYz", ".update-notice." + dead + ".a-b",
                                           ".lock." + dead};
    // The program's own scratch names carry the machine: judged by the one owner rule alone, so
    // one of another machine, boot or container stays, and so does a running writer's however
    // old its file (a delivery's share may hold the install; its clock proves nothing).
    const Machine here = this_machine();
    const Machine elsewhere{"0123456789ab", "elsewhere"};
    const std::string dead_here = maker_stamp(static_cast<std::uint32_t>(gone_pid()), here);
    const std::string running_here = maker_stamp(1, here);
    const std::vector<std::string> stamped_left = {".trial." + dead_here, ".update-notice." + dead_here,
                                                   "bin/.tavik-qc." + dead_here};
    const std::string dead_elsewhere = maker_stamp(static_cast<std::uint32_t>(gone_pid()), elsewhere);
    const std::vector<std::string> stamped_kept = {".trial." + dead_elsewhere, ".update-notice." + running_here};
    for (const auto& name : left) test::write_bytes(prefix / name, "x");
    for (const auto& name : kept) test::write_bytes(prefix / name, "x");
    for (const auto& name : stamped_left) test::write_bytes(prefix / name, "x");
    for (const auto& name : stamped_kept) test::write_bytes(prefix / name, "x");
    test::write_bytes(prefix / ("update-notice." + alive), "x");
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(prefix / ("update-notice." + alive), an_hour_ago);
    fs::last_write_time(prefix / (".update-notice." + running_here), an_hour_ago);
    EXPECT_EQ(begin_release_start(layout), std::nullopt);
    for (const auto& name : left) EXPECT_FALSE(fs::exists(prefix / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(prefix / name)) << name;
    for (const auto& name : stamped_left) EXPECT_FALSE(fs::exists(prefix / name)) << name;
    for (const auto& name : stamped_kept) EXPECT_TRUE(fs::exists(prefix / name)) << name;
    EXPECT_FALSE(fs::exists(prefix / ("update-notice." + alive)));
    EXPECT_TRUE(fs::exists(prefix / "trial"));
}

TEST(Trial, AStartDropsATrialWhoseReleaseIsNotCurrentAndEndsOneOpenForItsLengthOnTheBootClock) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto [old_layout, layout] = test::release_on_trial(prefix);
    // A wall clock a month and a day ahead (set by hand, or wrong at boot) ends nothing.
    const std::string text = test::read_file_text(prefix / "trial");
    test::write_bytes(prefix / "trial", text.substr(0, text.find("opened ")) + "opened " +
                                            std::to_string(std::time(nullptr) - kTrialLength.count() - 86400) + "\n");
    EXPECT_EQ(begin_release_start(layout), std::nullopt);
    EXPECT_TRUE(fs::exists(prefix / "trial"));

    // The boot clock counts, across boots: what each boot ran up to the last start in it
    // (written at most every few minutes), and all of a new boot's time since it began.
    using std::chrono::hours;
    using std::chrono::minutes;
    const auto at = [](std::string boot, std::chrono::seconds since) { return BootTime{std::move(boot), since}; };
    const std::chrono::seconds day = hours(24);
    settle_trial(layout, at("boot-a", day));       // another boot than the install's: a day at least
    settle_trial(layout, at("boot-a", 11 * day));  // ten more
    settle_trial(layout, at("boot-b", hours(1)));  // rebooted: 11 days and an hour
    settle_trial(layout, at("boot-b", hours(1) + 19 * day - hours(2)));
    settle_trial(layout, at("boot-b", hours(1) + 19 * day - hours(2) + minutes(5)));  // too soon to be written
    EXPECT_TRUE(fs::exists(prefix / "trial"));  // 30 days less 55 minutes
    // A boot clock that runs backwards within one boot id is a new boot, not a negative age.
    settle_trial(layout, at("boot-b", minutes(30)));
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    settle_trial(layout, at("boot-b", minutes(60)));
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    EXPECT_FALSE(fs::exists(prefix / "trial-clock"));
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));

    // A trial of a release that is not current (a kill between the trial's writing and the
    // switch, or between the launcher's switch and its removal) is dropped by the next start.
    ASSERT_TRUE(begin_trial(layout, Trial{"1.0.16", "versions/1.0.15"}));
    test::write_bytes(prefix / "trial-start-tavik-qc-cli", "1 1 0\n");
    EXPECT_EQ(begin_release_start(old_layout), std::nullopt);
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "versions"}));
}

TEST(Trial, TheReleaseBeforeIsNamedAsItsFolderHoweverCurrentSpeltIt) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    test::make_install_prefix(prefix);
    fs::create_directories(prefix / "elsewhere");
    fs::create_directories(prefix / "versions/.incoming-1");
    struct Case {
        fs::path target;
        std::optional<fs::path> named;
    };
    const std::vector<Case> cases = {
        {"versions/1.0.14", fs::path("versions/1.0.14")},
        {"versions/1.0.14/", fs::path("versions/1.0.14")},
        {"./versions/1.0.14", fs::path("versions/1.0.14")},
        {prefix / "versions/1.0.14", fs::path("versions/1.0.14")},
        {prefix / "versions/1.0.14/", fs::path("versions/1.0.14")},
        {"versions/../versions/1.0.14", fs::path("versions/1.0.14")},
        {"elsewhere", std::nullopt},
        {"versions", std::nullopt},
        {"versions/.incoming-1", std::nullopt},
        {"versions/1.0.99", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(release_link(prefix, c.target), c.named) << c.target;
}

// Hands `p` (not followed when a link) to another account; false where this process may not.
bool give_away(const fs::path& p) { return ::lchown(p.c_str(), 65534, 65534) == 0; }

TEST(Launcher, RunsNothingAnotherAccountOrOthersCouldHaveReplacedAndChangesNoModeOfWhatOthersCouldWriteInto) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const std::string replaced = "#!/bin/sh\necho replaced\n";
    const std::string mend = "; not starting it. Run \"tavik-qc-cli install PREFIX\" from the unpacked release again, "
                             "which mends it\n";
    const std::string close = "; not starting it. Close the install folder to others (chmod -R go-w PREFIX) and start "
                              "it again\n";
    struct Case {
        std::string name;
        std::function<bool(const fs::path& prefix)> damage;  // false: this process cannot do it
        std::string said;  // after "LAUNCHER: ", with PREFIX for the install folder
        int status;
    };
    const auto replace_program = [&](const fs::path& prefix, mode_t mode, bool foreign) {
        const fs::path program = prefix / "versions/1.0.14/bin/tavik-qc-cli";
        fs::remove(program);
        test::write_bytes(program, replaced);
        ::chmod(program.c_str(), mode);
        return !foreign || give_away(program);
    };
    const std::string program = "PREFIX/versions/1.0.14/bin/tavik-qc-cli";
    const std::vector<Case> cases = {
        {"another account's program", [&](const fs::path& p) { return replace_program(p, 0755, true); },
         program + " belongs to another account (nobody), which could change the program this starts" + mend, 126},
        {"a program others may change", [&](const fs::path& p) { return replace_program(p, 0757, false); },
         "others may write to " + program + ", and so change the program this starts" + close, 126},
        // A group that no account names: the program is the install's, with the install's mode.
        {"a program its group may change",
         [&](const fs::path& p) {
             return replace_program(p, 0775, false) &&
                    ::lchown((p / "versions/1.0.14/bin/tavik-qc-cli").c_str(), static_cast<uid_t>(-1), 4303) == 0;
         },
         "the group 4303 may write to " + program + ", and so change the program this starts" + close, 126},
        {"a program that is a link",
         [&](const fs::path& p) {
             test::write_bytes(p / "elsewhere", replaced);
             ::chmod((p / "elsewhere").c_str(), 0755);
             fs::remove(p / "versions/1.0.14/bin/tavik-qc-cli");
             fs::create_symlink(p / "elsewhere", p / "versions/1.0.14/bin/tavik-qc-cli");
             return true;
         },
         program + " is not a plain file, so it may not be the program that was installed" + mend, 126},
        {"another account's release folder", [&](const fs::path& p) { return give_away(p / "versions/1.0.14"); },
         "PREFIX/versions/1.0.14 belongs to another account (nobody), which could change the program this starts" + mend,
         126},
        // Above the program the installed checker judges, in the install's words.
        {"another account's launcher", [&](const fs::path& p) { return give_away(p / "bin/tavik-qc-cli"); },
         "PREFIX/bin/tavik-qc-cli belongs to another account, which could change what TAVIK QC runs; install TAVIK QC "
         "again\n",
         126},
        {"folders and the launcher opened",
         [&](const fs::path& p) {
             for (const char* folder : {"bin", "versions/1.0.14", "versions/1.0.14/bin"})
                 ::chmod((p / folder).c_str(), 0777);
             ::chmod((p / "bin/tavik-qc-cli").c_str(), 0777);
             return true;
         },
         "others may write into PREFIX/versions/1.0.14, and so change the program this starts" + close, 126},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = base / ("prefix-" + std::to_string(&c - cases.data()));
        const auto layout = *locate_install(test::make_install_prefix(prefix));
        ASSERT_TRUE(write_launchers(layout));
        if (!c.damage(prefix)) {
            std::printf("[ SKIPPED  ] %s: this process cannot hand a file to another account\n", c.name.c_str());
            continue;
        }
        const fs::path launcher = prefix / "bin/tavik-qc-cli";
        const auto started = test::start_program(launcher, base / "out.txt");
        std::string said = "LAUNCHER: " + c.said;
        for (auto at = said.find("PREFIX"); at != std::string::npos; at = said.find("PREFIX", at))
            said.replace(at, 6, prefix.string());
        for (auto at = said.find("LAUNCHER"); at != std::string::npos; at = said.find("LAUNCHER", at))
            said.replace(at, 8, launcher.string());
        EXPECT_EQ(started.output, said);
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == c.status) << started.status;
        // A refused start changes no mode: what was opened stays open until the user closes it.
        if (c.name != "folders and the launcher opened") continue;
        for (const char* opened : {"bin", "bin/tavik-qc-cli", "versions/1.0.14", "versions/1.0.14/bin"}) {
            struct stat st{};
            EXPECT_TRUE(::lstat((prefix / opened).c_str(), &st) == 0 && (st.st_mode & 07777) == 0777) << opened;
        }
    }

    // A rollback does not start a release before that another account has changed: the
    // trial stays for a start that can.
    const fs::path prefix = base / "on-trial";
    install_on_trial(prefix, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc-cli 1.0.15'; exit 0; fi\necho new\n");
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    EXPECT_EQ(test::start_program(launcher, base / "first.txt").output, "new\n");  // it never confirms
    const fs::path before = prefix / "versions/1.0.14/bin/tavik-qc-cli";
    if (!give_away(before)) GTEST_SKIP() << "this process cannot hand a file to another account";
    const auto refused = test::start_program(launcher, base / "refused.txt");
    EXPECT_TRUE(refused.output.starts_with(launcher.string() + ": " + before.string() + " belongs to another account"))
        << refused.output;
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    ASSERT_EQ(::lchown(before.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(test::start_program(launcher, base / "back.txt").output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
}

// How full a volume is made for a start: to its last byte, to its last inode, or with one
// page of room left.
enum class Fill { NoByte, NoInode, OnePage };

// Fills the volume `where` is on as `fill` says, with files in `where`.
void fill_volume(const fs::path& where, Fill fill) {
    if (fill == Fill::NoInode) {
        for (int n = 0;; ++n) {
            const int fd = ::open((where / ("inode-" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) break;
            ::close(fd);
        }
        return;
    }
    const int fd = ::open((where / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static const std::string page(4096, 'x');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, page.data(), page.size())) > 0;) size += n;
    if (fill == Fill::OnePage) (void)!::ftruncate(fd, size - static_cast<off_t>(page.size()));
    ::close(fd);
}

// On a volume full to its last byte or its last inode, a start that cannot record its try of
// the release on trial starts the release before and says so (the trial stays for a start
// with room); and a start that gives the verdict on a release whose start died notes it as
// failed, with the room its emptied start record leaves, so that no automatic check offers it
// again. Each on a small volume of its own, in a mount namespace of a child process.
TEST(Launcher, OnAFullVolumeAStartTriesNoReleaseItCannotRecordAndARollbackStillNotesTheFailedRelease) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        std::string failures;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "\n";
        };
        struct Case {
            const char* name;
            Fill fill;
            bool tried;  // the start on trial was recorded, and died, before the volume filled
        };
        const Case cases[] = {{"no byte", Fill::NoByte, false},
                              {"no inode", Fill::NoInode, false},
                              {"no byte, a verdict", Fill::NoByte, true},
                              {"a page, a verdict", Fill::OnePage, true}};
        int n = 0;
        for (const Case& c : cases) {
            const fs::path where = base / ("volume-" + std::to_string(n++));
            fs::create_directories(where);
            if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m,nr_inodes=200,mode=0755") != 0) ::_exit(77);
            const fs::path prefix = where / "prefix", launcher = prefix / "bin/tavik-qc-cli";
            const std::string said_by = launcher.string() + ": ";
            const auto layout = install_on_trial(prefix, test::release_program("1.0.15"));
            const std::string name = c.name;
            if (c.tried) check(test::start_program(launcher, base / "tried.txt").output == "new\n", name + ": tried");
            fill_volume(where, c.fill);
            const auto start = test::start_program(launcher, base / "full.txt");
            if (!c.tried) {
                check(start.output == said_by + "could not write " + (prefix / "trial-start-tavik-qc-cli").string() +
                                          "\n" + said_by +
                                          "so the update to 1.0.15 is not tried at this start; starting 1.0.14 "
                                          "directly, a later start tries 1.0.15 again\nold\n",
                      name + " said: " + start.output);
                check(fs::read_symlink(prefix / "current") == "versions/1.0.15", name + ": current moved");
                check(test::folder_names(prefix) ==
                          std::vector<std::string>{".lock", "bin", "current", "trial", "trial-clock", "versions"},
                      name + ": left files behind");
                // With room again, the next start tries the release, and the one after judges it.
                std::vector<fs::path> fillers;
                for (const auto& f : fs::directory_iterator(where))
                    if (f.path().filename() != "prefix") fillers.push_back(f.path());
                for (const auto& f : fillers) fs::remove(f);
                check(test::start_program(launcher, base / "room.txt").output == "new\n", name + ": not tried with room");
            }
            const auto judged = c.tried ? start : test::start_program(launcher, base / "judged.txt");
            check(judged.output.ends_with("old\n"), name + ": the verdict said " + judged.output);
            check(fs::read_symlink(prefix / "current") == "versions/1.0.14", name + ": not rolled back");
            check(failed_releases(layout) == std::set<std::string>{"1.0.15"}, name + ": the failed release not noted");
            check(!fs::exists(prefix / "trial"), name + ": the trial stayed");
            if (c.fill == Fill::OnePage)
                check(take_trial_notice(layout) == "the update to 1.0.15 could not start, so 1.0.14 is current again",
                      name + ": no notice");
            ::umount(where.c_str());
        }
        if (!failures.empty()) std::fprintf(stderr, "%s", failures.c_str());
        ::_exit(failures.empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Launcher, IsPlainShellThatTheShellAndItsLinterAccept) {
    TempDir dir;
    const fs::path script = dir.path() / "launcher.sh";
    test::write_bytes(script, launcher_script());
    EXPECT_TRUE(launcher_script().starts_with("#!/bin/sh\n"));
    EXPECT_NE(launcher_script().find("\nlimit=" + std::to_string(kTrialLimit.count()) + "\n"), std::string::npos);
    EXPECT_EQ(std::system(("sh -n " + test::shell_quote(script.string())).c_str()), 0);
    if (!test::have_program("shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
    EXPECT_EQ(std::system(("shellcheck -s sh " + test::shell_quote(script.string()) + " >&2").c_str()), 0);
}

}  // namespace
}  // namespace tavik::update
