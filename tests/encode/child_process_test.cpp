/*
 * Checks that a tool started by spawn_with_pipes dies with the program that started it, and that a
 * failed start returns the system's error. The first test forks a program that spawns the tool and
 * sends its process id back over a pipe; the test kills that program and then polls /proc until
 * the tool is gone or time runs out.
 */
#include "encode/child_process.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

// Alive and not a zombie waiting for its parent.
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name sits in parentheses and may itself contain one, so the last ) marks its
    // end; the state letter follows after a space.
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
            // Keeps the forked program alive until it is killed, so it never returns into the test
            // runner.
            for (;;) ::pause();
        }
        ::close(report[1]);
        int tool = -1;
        ASSERT_EQ(::read(report[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
        ::close(report[0]);
        ASSERT_GT(tool, 0);
        // Without this, a tool that had already ended by itself would pass as killed.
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
    auto child = spawn_with_pipes("/nonexistent/tavik-syscap", args);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().full(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavik::encode
