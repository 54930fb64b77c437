#pragma once
// Running independent pieces of work at the same time: each task but the last on a
// thread of its own, the last on the caller's thread. Used where consumers of the same
// samples (meters of different channels) share nothing, so every figure stays what a
// sequential run gives.
#include <functional>
#include <span>

namespace tavik {

// Runs every task and returns when all have finished. A thread that cannot be started
// leaves its task to the caller's thread, so the work is always done. Tasks must not
// throw.
void run_concurrently(std::span<const std::function<void()>> tasks);

}  // namespace tavik
