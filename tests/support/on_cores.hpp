#pragma once
// Runs the calling thread (and the threads it starts) on at most N of the cores it may
// use, for as long as the guard lives, so that code that shares its work out by the core
// count can be tested as a small machine runs it on any machine.
#include <sched.h>

namespace tavik::test {

class OnCores {
public:
    explicit OnCores(int n) {
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &fewer);
                ++taken;
            }
        restore_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    ~OnCores() {
        if (restore_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OnCores(const OnCores&) = delete;
    OnCores& operator=(const OnCores&) = delete;

private:
    cpu_set_t saved_{};
    bool restore_ = false;
};

}  // namespace tavik::test
