#include "core/process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Alive and not a zombie waiting for its parent.
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone_within(int pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A program that started the capture tool and is then killed, by SIGKILL (no clean-up
// runs) or SIGTERM: the tool must not go on capturing on its own.
TEST(SpawnWithPipes, TheChildDiesWithTheProgramThatStartedIt) {
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            const std::string args[] = {"-c", "exec sleep 60"};
            auto child = spawn_with_pipes("/bin/sh", args);
            const int pid = child ? child->pid : -1;
            (void)!::write(report[1], &pid, sizeof pid);
            for (;;) ::pause();
        }
        ::close(report[1]);
        int tool = -1;
        ASSERT_EQ(::read(report[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
        ::close(report[0]);
        ASSERT_GT(tool, 0);
        ASSERT_TRUE(running(tool));
        ::kill(program, sig);
        ::waitpid(program, nullptr, 0);
        const bool gone = gone_within(tool, std::chrono::seconds(5));
        EXPECT_TRUE(gone) << "the tool outlived the program";
        if (!gone) ::kill(tool, SIGKILL);
    }
}

TEST(SpawnWithPipes, AProgramThatCannotStartIsTheSystemsError) {
    const std::string args[] = {"x"};
    for (const bool keeper : {false, true}) {
        SCOPED_TRACE(keeper);
        auto child = spawn_child("/nonexistent/tavik-syscap", args, SpawnOptions{.keeper = keeper});
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().full(), "No such file or directory (os error 2)");
    }
}

// A program that starts a tree: a child in its group, one in a session of its own, and
// one that leaves its parent behind (a daemon's double start); it writes their ids, says
// "ready", and then ends or stays (`then`).
struct Tree {
    test::TempDir dir;
    std::filesystem::path script = dir / "tree.sh";
    std::filesystem::path ids = dir / "ids";

    explicit Tree(const std::string& then) {
        std::ofstream(script) << "#!/bin/sh\nsleep 600 & a=$!\nsetsid sleep 600 & b=$!\n"
                                 "sh -c 'sleep 600 & echo $! > " << ids.string() << ".c' &\nwait $!\n"
                                 "echo \"$$ $a $b $(cat " << ids.string() << ".c)\" > " << ids.string()
                              << "\necho ready\n" << then << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::vector<int> pids() const {
        std::ifstream in(ids);
        std::vector<int> out;
        for (int pid = 0; in >> pid;) out.push_back(pid);
        return out;
    }
};

void expect_all_gone(const std::vector<int>& pids) {
    ASSERT_EQ(pids.size(), 4u);
    for (const int pid : pids) {
        const bool gone = gone_within(pid, std::chrono::seconds(5));
        EXPECT_TRUE(gone) << pid << " outlived its keeper's work";
        if (!gone) ::kill(pid, SIGKILL);
    }
}

TEST(KeptChild, WhatTheProgramStartedEndsWhenItEndsOrWhenTheCallerEndsIt) {
    for (const std::string then : {"exit 3", "exec sleep 600"}) {
        SCOPED_TRACE(then);
        Tree tree(then);
        auto child = spawn_child(tree.script, {}, SpawnOptions{.input = ChildInput::None, .merge_error = true, .keeper = true});
        ASSERT_TRUE(child) << child.error().full();
        ASSERT_GT(child->keeper, 0);
        char ready[6] = {};
        ASSERT_EQ(::read(child->out.get(), ready, sizeof ready), 6);
        if (then == "exit 3") {
            // Done when the program ends, whatever its tree still holds open.
            auto run = collect_child(std::move(*child), 1024, std::chrono::seconds(20));
            ASSERT_TRUE(run && *run);
            EXPECT_EQ((*run)->exit_code, 3);
            EXPECT_EQ((*run)->out, "");
        } else {
            auto run = collect_child(std::move(*child), 1024, std::chrono::milliseconds(300));
            ASSERT_TRUE(run);
            EXPECT_FALSE(*run);  // past its limit
        }
        // Reaped: no such process any more, not even one that has yet to be reaped.
        ASSERT_EQ(tree.pids().size(), 4u);
        for (const int pid : tree.pids()) {
            errno = 0;
            EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid << " still runs";
            if (errno != ESRCH) ::kill(pid, SIGKILL);
        }
    }
}

// The caller killed with its whole process group by SIGKILL (no clean-up of its runs): the
// keeper, in a group of its own, outlives it and ends everything the program started.
TEST(KeptChild, ACallerKilledWithItsWholeGroupLeavesNothingOfTheTreeRunning) {
    Tree tree("exec sleep 600");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        ::setpgid(0, 0);
        auto child = spawn_child(tree.script, {}, SpawnOptions{.input = ChildInput::None, .merge_error = true, .keeper = true});
        char ready[6] = {};
        const bool up = child && ::read(child->out.get(), ready, sizeof ready) == 6;
        (void)!::write(report[1], &up, sizeof up);
        for (;;) ::pause();
    }
    ::setpgid(caller, caller);
    ::close(report[1]);
    bool up = false;
    ASSERT_EQ(::read(report[0], &up, sizeof up), static_cast<ssize_t>(sizeof up));
    ::close(report[0]);
    ASSERT_TRUE(up);
    ::kill(-caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    expect_all_gone(tree.pids());
}

}  // namespace
}  // namespace tavik
