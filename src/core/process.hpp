#pragma once
// Whether another process has ended, for telling a dead run's leftovers from a live one's.
#include <cerrno>
#include <cstdint>

#include <signal.h>
#include <unistd.h>

namespace tavik {

// True only when `pid` names no process at all. Pid 0 and this process are never gone;
// a process that exists but may not be signalled (another user's) counts as alive.
inline bool process_gone(std::uint32_t pid) {
    if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace tavik
