/*
 * Workers sleep on one condition variable and take jobs from a shared queue in posting order; the
 * queue and the stop flag change only under the mutex.
 */
#include "commands/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/parallel.hpp"

namespace tavik {

WorkerPool::WorkerPool(unsigned workers) {
    workers = std::max(workers, 1u);
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A worker uses the mutex, queue and condition variable until it returns, so the joins must
    // finish before the members are destroyed.
    for (auto& t : threads_) t.join();
}

void WorkerPool::post(Job job) {
    if (threads_.empty()) {
        job();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to do
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the lock released, so other workers can take jobs meanwhile and a job may
        // itself post.
        job();
    }
}

unsigned default_worker_count() {
    const unsigned n = WorkBudget::whole_process().cores;
    return std::clamp(n, 4u, 16u);
}

}  // namespace tavik
