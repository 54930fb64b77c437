#include "core/interrupt_cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

bool guarded(const fs::path& p) {
    const auto paths = interrupt_guarded_paths();
    return std::ranges::find(paths, p.string()) != paths.end();
}

// A process group of its own that sleeps; its id.
pid_t sleeping_group() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
    }
    ::setpgid(pid, pid);
    return pid;
}

// Whether `pid` has ended (or is only a zombie), looked at for up to five seconds.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i, ::usleep(10'000)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    }
    return false;
}

// A child process guards one of two files and one of two process groups it started, and
// is ended by the signal: the guarded file and group go, the others stay, and the child
// ends by that very signal.
TEST(RemoveOnInterrupt, TheSignalRemovesGuardedFilesEndsGuardedGroupsAndStillEndsTheProcess) {
    const std::vector<int> signals = interrupt_cleanup_signals();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1}) {
        SCOPED_TRACE(sig);
        test::TempDir dir;
        const fs::path partial = dir / ".partial", kept = dir / "kept.wav";
        std::ofstream(partial) << "x";
        std::ofstream(kept) << "x";
        int groups[2];
        ASSERT_EQ(::pipe(groups), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const pid_t started[2] = {sleeping_group(), sleeping_group()};
            (void)!::write(groups[1], started, sizeof started);
            EndGroupOnInterrupt ending(started[0]);
            { EndGroupOnInterrupt ended_before(started[1]); }
            // The test runner (or a sanitizer) may ignore or catch the signal itself: the
            // child starts clean.
            for (const int s : signals) std::signal(s, SIG_DFL);
            // Several signals' own end writes a core; none is wanted of a test.
            const struct rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            RemoveOnInterrupt guard(partial);
            RemoveOnInterrupt released(kept);
            released = RemoveOnInterrupt();
            ::raise(sig);
            ::_exit(0);  // not reached
        }
        ::close(groups[1]);
        pid_t started[2] = {0, 0};
        ASSERT_EQ(::read(groups[0], started, sizeof started), static_cast<ssize_t>(sizeof started));
        ::close(groups[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_TRUE(fs::exists(kept));
        EXPECT_TRUE(ends_soon(started[0]));
        EXPECT_EQ(::kill(started[1], 0), 0);
        ::kill(started[1], SIGKILL);
    }
}

// Every signal whose default ends the process (but the two nobody can catch) is handled
// once a guard is taken, unless the process handles it itself; one whose handler went back
// to its default is taken again by the next guard.
TEST(RemoveOnInterrupt, AGuardHandlesEverySignalThatWouldEndTheProcess) {
    const std::vector<int> signals = interrupt_cleanup_signals();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
                          SIGABRT, SIGSEGV, SIGBUS, SIGRTMIN, SIGRTMAX}) {
        EXPECT_NE(std::ranges::find(signals, sig), signals.end()) << sig;
    }
    for (const int sig : {SIGKILL, SIGSTOP, SIGPIPE, SIGXFSZ, SIGCHLD, SIGWINCH}) {
        EXPECT_EQ(std::ranges::find(signals, sig), signals.end()) << sig;
    }
    const auto handler_of = [](int sig) {
        struct sigaction sa{};
        ::sigaction(sig, nullptr, &sa);
        return sa;
    };
    std::vector<int> defaulted;
    for (const int sig : signals)
        if (handler_of(sig).sa_handler == SIG_DFL && (handler_of(sig).sa_flags & SA_SIGINFO) == 0)
            defaulted.push_back(sig);
    std::signal(SIGUSR2, SIG_DFL);
    if (std::ranges::find(defaulted, SIGUSR2) == defaulted.end()) defaulted.push_back(SIGUSR2);
    {
        RemoveOnInterrupt guard(fs::path("/tmp/tavik-guard-every-signal"));
        for (const int sig : defaulted) {
            const struct sigaction sa = handler_of(sig);
            EXPECT_NE(sa.sa_handler, SIG_DFL) << sig;
            EXPECT_NE(sa.sa_handler, SIG_IGN) << sig;
            EXPECT_NE(sa.sa_flags & SA_RESETHAND, 0) << sig;
        }
        EXPECT_EQ(handler_of(SIGPIPE).sa_handler, SIG_IGN);
        EXPECT_EQ(handler_of(SIGXFSZ).sa_handler, SIG_IGN);
    }
    std::signal(SIGUSR2, SIG_DFL);
    RemoveOnInterrupt again(fs::path("/tmp/tavik-guard-every-signal"));
    EXPECT_NE(handler_of(SIGUSR2).sa_handler, SIG_DFL);
}

// Under a guard, a write past the file-size limit or into a closed pipe fails as a write
// does (EFBIG, EPIPE), so that its error path removes what it wrote; the process goes on.
TEST(RemoveOnInterrupt, AFileSizeLimitOrAClosedPipeFailsTheWriteInstead) {
    test::TempDir dir;
    const fs::path partial = dir / ".partial";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        RemoveOnInterrupt guard(partial);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) ::_exit(10);
        ::close(pipe_fds[0]);
        if (::write(pipe_fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(11);
        const struct rlimit small{4096, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(12);
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string block(8192, 'x');
        if (fd < 0 || ::write(fd, block.data(), block.size()) != 4096) ::_exit(13);
        if (::write(fd, block.data(), 1) != -1 || errno != EFBIG) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RemoveOnInterrupt, AGuardHoldsItsPathForItsLifetimeAndMovesWithIt) {
    const fs::path p = "/tmp/tavik-guard-test";
    {
        RemoveOnInterrupt a(p);
        EXPECT_TRUE(a.guarding());
        EXPECT_TRUE(guarded(p));
        RemoveOnInterrupt b(std::move(a));
        EXPECT_FALSE(a.guarding());
        EXPECT_TRUE(b.guarding());
        EXPECT_TRUE(guarded(p));
    }
    EXPECT_FALSE(guarded(p));
    EXPECT_FALSE(RemoveOnInterrupt(fs::path()).guarding());
    EXPECT_FALSE(RemoveOnInterrupt(fs::path(std::string(kMaxGuardedPathBytes + 1, 'a'))).guarding());
}

}  // namespace
}  // namespace tavik
