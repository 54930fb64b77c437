// What a start of a release from an install folder does before its program runs: it holds its
// release (waiting for a repair that holds it alone), sweeps, and keeps the trial's records whole.
#include "update/release_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/write_faults.hpp"
#include "update/trial.hpp"
#include "install_support.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace install_test;


using test::TarEntry;

using test::TempDir;


// What the user put at the install's lock is not the install's: a file linked there keeps its
// bytes, and a FIFO there holds no start (nor an install) in its open. A new lock of the
// user's alone takes the name.
TEST(InstallScratch, AFileLinkedOrAFifoAtTheLockIsLeftAsItWasAndTheStartGoesOn) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    for (const std::string kind : {"a hard link", "a FIFO"}) {
        SCOPED_TRACE(kind);
        const fs::path prefix = base / ("prefix-" + kind.substr(2, 4));
        const auto layout = *locate_install(test::make_install_prefix(prefix));
        const fs::path notes = base / ("notes-" + kind.substr(2, 4) + ".txt");
        fs::remove(prefix / ".lock");
        if (kind == "a FIFO") {
            ASSERT_EQ(::mkfifo((prefix / ".lock").c_str(), 0600), 0);
        } else {
            // The user's own file, closed to others as a lock is: only its second name tells it.
            test::write_bytes(notes, "mixes to send\n");
            ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);
            fs::create_hard_link(notes, prefix / ".lock");
        }
        // A start of the release, bounded so that a start held in an open fails here rather than hang.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            (void)begin_release_start(layout);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (kind != "a FIFO") {
            EXPECT_EQ(test::read_file_text(notes), "mixes to send\n");
        }
        struct stat st{};
        ASSERT_EQ(::lstat((prefix / ".lock").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The new lock holds: an install takes it, and a second one meets it held.
        auto scratch = InstallScratch::create(layout);
        ASSERT_TRUE(scratch) << scratch.error().full();
        EXPECT_FALSE(InstallScratch::create(layout));
    }
}


// A repair holds the release alone while it copies it again, then exchanges the folder for
// the new one. A start meanwhile waits for it (ordered here by the lock itself: the test
// holds it, and the start says when it begins to wait), then holds the folder that took the
// release's name, not the one moved away.
TEST(HoldRelease, AStartWhileARepairHoldsTheReleaseWaitsAndThenHoldsTheFolderPutInItsPlace) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix", folder = prefix / "versions/1.0.14";
    test::make_install_prefix(prefix);
    auto repair = hold_release_alone(folder, "1.0.14");
    ASSERT_TRUE(repair) << repair.error().full();
    int said[2], go[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t start = ::fork();
    ASSERT_GE(start, 0);
    if (start == 0) {
        ::close(repair->get());  // the repair's, not this start's
        int fd = -1;
        const bool holds = hold_release(folder, std::chrono::seconds(60), [&] { (void)!::write(said[1], "w", 1); }, &fd);
        struct stat st{};
        const std::string held = holds && ::fstat(fd, &st) == 0 ? std::to_string(st.st_ino) : "0";
        (void)!::write(said[1], held.data(), held.size());
        ::close(said[1]);
        char c;
        ::close(go[1]);
        (void)!::read(go[0], &c, 1);  // holding it until the test lets go
        ::_exit(0);
    }
    ::close(said[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(said[0], &c, 1), 1);
    EXPECT_EQ(c, 'w');
    // The repair's new tree takes the release's name; the old one goes to its scratch folder.
    const fs::path tree = prefix / "versions/.incoming-1-0badc0de/tree";
    fs::create_directories(tree / "bin");
    test::write_bytes(tree / "bin/tavik-qc-cli", "#!/bin/sh\necho mended\n");
    ASSERT_TRUE(mark_release(tree, "1.0.14"));
    ASSERT_TRUE(rename_path(tree, folder, RenameMode::Exchange));
    *repair = OwnedFd();  // the repair lets go
    std::string held;
    for (char d; ::read(said[0], &d, 1) == 1;) held += d;
    ::close(said[0]);
    struct stat in_use{};
    ASSERT_EQ(::stat((folder / std::string(kInUseLock)).c_str(), &in_use), 0);
    EXPECT_EQ(held, std::to_string(in_use.st_ino));
    EXPECT_EQ(test::read_file_text(folder / "bin/tavik-qc-cli"), "#!/bin/sh\necho mended\n");
    EXPECT_FALSE(remove_release_unless_running(folder));  // the start holds the new folder
    EXPECT_TRUE(remove_release_unless_running(tree));     // and nothing holds the old one
    ::close(go[1]);
    int status = 0;
    ::waitpid(start, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}


// The same with the program itself, started through its launcher before the repair's
// exchange: it waits, says so, then runs the program of the folder now at the release's name
// in its own place, holding the release.
TEST(HoldRelease, AProgramStartedDuringARepairRunsFromTheMendedFolderAndHoldsIt) {
    const fs::path cli = fs::path(TAVIK_BUILD_DIR) / "src/cli/tavik-qc-cli";
    if (!fs::exists(cli)) GTEST_SKIP() << "the command-line program is not built: " << cli;
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix", folder = prefix / "versions/1.0.14";
    const fs::path program = folder / "bin/tavik-qc-cli";
    fs::create_directories(folder / "bin");
    fs::copy_file(cli, program);
    ASSERT_TRUE(mark_release(folder, "1.0.14"));
    fs::create_symlink("versions/1.0.14", prefix / "current");
    const InstallLayout layout{prefix, "bin/tavik-qc-cli", "1.0.14"};
    ASSERT_TRUE(write_launchers(layout));
    auto repair = hold_release_alone(folder, "1.0.14");
    ASSERT_TRUE(repair) << repair.error().full();
    int input[2], output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    OwnedFd to_program(input[1]), from_program(output[0]);
    const pid_t started = test::fork_program(prefix / "bin/tavik-qc-cli", {"--stdio"}, input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);
    ASSERT_GT(started, 0);
    EXPECT_EQ(line_of(from_program.get()), "tavik-qc-cli: release 1.0.14 in " + prefix.string() +
                                               " is being repaired or pruned; waiting for that to end (at most 60 s)");
    const fs::path before = fs::read_symlink("/proc/" + std::to_string(started) + "/exe");
    EXPECT_EQ(before, program);
    const fs::path tree = prefix / "versions/.incoming-1-0badc0de/tree";
    fs::create_directories(tree / "bin");
    fs::copy_file(cli, tree / "bin/tavik-qc-cli");
    ASSERT_TRUE(mark_release(tree, "1.0.14"));
    ASSERT_TRUE(rename_path(tree, folder, RenameMode::Exchange));
    *repair = OwnedFd();
    // Up once it answers a request (a blank line gets one).
    ASSERT_EQ(::write(to_program.get(), "\n", 1), 1);
    const std::string answer = line_of(from_program.get());
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started) + "/exe"), program);
    struct stat running{}, mended{};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(started) + "/exe").c_str(), &running), 0);
    ASSERT_EQ(::stat(program.c_str(), &mended), 0);
    EXPECT_EQ(running.st_ino, mended.st_ino);
    EXPECT_FALSE(remove_release_unless_running(folder));
    const auto still = hold_release_alone(folder, "1.0.14");
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().full(), "install: release 1.0.14 still runs from " + folder.string() + "; close it and try again");
    // The folder moved away, which no install holds any longer, went with the start's sweep.
    EXPECT_FALSE(fs::exists(tree.parent_path()));
    to_program = OwnedFd();
    int status = 0;
    ::waitpid(started, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A program that reaches its start only once the exchange is done runs from the folder put
    // aside: the same. One beside a package is an update's check of a new release, and stays.
    for (const bool package : {false, true}) {
        SCOPED_TRACE(package);
        const fs::path aside = prefix / "versions/.incoming-2-0badc0de/tree";
        fs::create_directories(aside / "bin");
        fs::copy_file(cli, aside / "bin/tavik-qc-cli");
        ASSERT_TRUE(mark_release(aside, "1.0.14"));
        if (package) test::write_bytes(aside.parent_path() / "package.tar.gz", "package");
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        to_program = OwnedFd(input[1]);
        from_program = OwnedFd(output[0]);
        const pid_t late = test::fork_program(aside / "bin/tavik-qc-cli", {"--stdio"}, input[0], output[1]);
        ::close(input[0]);
        ::close(output[1]);
        ASSERT_EQ(::write(to_program.get(), "\n", 1), 1);
        EXPECT_FALSE(line_of(from_program.get()).empty());
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(late) + "/exe"), package ? aside / "bin/tavik-qc-cli" : program);
        EXPECT_EQ(remove_release_unless_running(folder), package);
        to_program = OwnedFd();
        ::waitpid(late, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        fs::remove_all(aside.parent_path());
    }
}


// A start of the release on trial writes the trial's records: its clock moved on, the
// start's claim and its confirmation, and the trial's end. Each of their writes failed in
// turn leaves every record whole, as one of the start's steps leaves it, and no scratch
// file, and the next start ends the trial.
TEST(InstallWriteFaults, AStartOnTrialThatMeetsAFailedWriteKeepsItsRecordsWholeAndTheNextStartEndsTheTrial) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path model = base / "model";
    (void)test::install_on_trial(model, test::release_program("1.0.15"));
    // Later in this boot than the clock's last point, so that the start moves it on.
    const BootTime later{boot_time_now().boot, boot_time_now().since_boot + std::chrono::seconds(700)};
    const auto copy_of_model = [&](const fs::path& prefix) {
        fs::copy(model, prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return *locate_install(prefix / "versions/1.0.15/bin/tavik-qc-cli");
    };
    // The files of the install folder (a scratch file left among them too), with what each holds.
    const auto records = [](const fs::path& prefix) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(prefix))
            if (e.symlink_status().type() == fs::file_type::regular)
                out[e.path().filename().string()] = test::read_file_text(e.path());
        return out;
    };
    // A start, step by step; `seen` gathers what each file holds after each step.
    std::set<std::pair<std::string, std::string>> seen;
    const auto note = [&](const fs::path& prefix) {
        for (const auto& record : records(prefix)) seen.insert(record);
    };
    const auto start = [&](const InstallLayout& layout, bool noted) {
        settle_trial(layout, later);
        if (noted) note(layout.prefix);
        if (claim_release_start(layout)) confirm_release_start(layout);
    };
    std::map<std::string, std::string> ended;
    std::vector<WriteCall> kinds;
    {
        const fs::path prefix = base / "counted";
        const auto layout = copy_of_model(prefix);
        note(prefix);
        const auto counting = InjectedWriteFault::counting(prefix);
        start(layout, true);
        kinds = counting->kinds();
        ended = records(prefix);
    }
    ASSERT_FALSE(ended.contains("trial"));
    // The confirmed start's mark, as it stands where the lock the trial ends under cannot be taken.
    seen.insert({"trial-passed-tavik-qc-cli", "\n"});
    for (const WriteCall k : {WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close, WriteCall::Rename})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << write_call_name(k);
    // The start's claim names this process and the moment it was written.
    const std::string own_record = "trial-start-tavik-qc-cli";
    int n = 0;
    for (const auto& c : write_fault_cases(kinds, true)) {
        if (c.err == ENOSPC && !c.short_write) continue;  // the same road as EIO
        SCOPED_TRACE(c.name());
        const fs::path prefix = base / fmt::format("p{}", n++);
        const auto layout = copy_of_model(prefix);
        {
            const auto fault = c.inject(prefix);
            start(layout, false);
            EXPECT_TRUE(fault->fired());
        }
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
        for (const auto& [name, text] : records(prefix)) {
            if (name == own_record) {
                EXPECT_TRUE(text.starts_with(std::to_string(::getpid()) + " ") && text.ends_with("\n")) << text;
                continue;
            }
            const bool whole = ended.contains(name) ? ended.at(name) == text : seen.contains({name, text});
            EXPECT_TRUE(whole) << name << " holds " << text;
        }
        start(layout, false);
        EXPECT_EQ(records(prefix), ended);
    }
}

}  // namespace
}  // namespace tavik::update
