#pragma once
// Runs that stop without a word: a delivery in a child process killed (as by SIGKILL, a crash
// or a power loss) at one write-side call, on a volume that offers neither a no-replace rename
// nor hard links where asked, and the options of a resume after it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ship/delivery_fixture.hpp"
#include "ship/ship_executor.hpp"
#include "support/write_faults.hpp"

namespace tavik::ship::fixture {

// A volume that offers neither a no-replace rename nor hard links: each new name is claimed
// by an exclusive create and the file renamed over the claim.
inline const std::vector<std::pair<WriteCall, int>> kLinkless = {{WriteCall::RenameWithFlags, EINVAL},
                                                                 {WriteCall::Link, EPERM}};

inline ExecuteOptions resumed() {
    ExecuteOptions o = kWrite;
    o.resume = true;
    return o;
}

// A run into `f` in a child process that is killed at the call `call` on the file named
// `name`, on a volume without links when `linkless`. Returns once the child is gone; the test
// orders nothing by time.
inline void run_killed_at(const Fixture& f, WriteCall call, const std::string& name, bool linkless) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto kill_me = [] { ::raise(SIGKILL); };
        const auto fault =
            InjectedWriteFault::meanwhile(f.out, call, name, kill_me, linkless ? kLinkless : decltype(kLinkless){});
        (void)execute_delivery(f.plan, f.out, kWrite, [](CancelStage, const std::filesystem::path&) { return false; });
        ::_exit(3);  // not killed: the call was never made
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;
}

}  // namespace tavik::ship::fixture
