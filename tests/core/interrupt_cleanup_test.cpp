#include "core/interrupt_cleanup.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

bool guarded(const fs::path& p) {
    const auto paths = interrupt_guarded_paths();
    return std::ranges::find(paths, p.string()) != paths.end();
}

// A child process guards one of two files and is ended by the signal: the guarded file
// goes, the other stays, and the child ends by that very signal.
TEST(RemoveOnInterrupt, TheSignalRemovesGuardedFilesAndStillEndsTheProcess) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        test::TempDir dir;
        const fs::path partial = dir / ".partial", kept = dir / "kept.wav";
        std::ofstream(partial) << "x";
        std::ofstream(kept) << "x";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The test runner may ignore or catch the signal itself: the child starts clean.
            for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, SIG_DFL);
            // SIGQUIT's own end writes a core; none is wanted of a test.
            const struct rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            RemoveOnInterrupt guard(partial);
            RemoveOnInterrupt released(kept);
            released = RemoveOnInterrupt();
            ::raise(sig);
            ::_exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_TRUE(fs::exists(kept));
    }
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
