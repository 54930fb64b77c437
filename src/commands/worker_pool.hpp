#pragma once
// A fixed set of worker threads taking jobs from one queue, for the commands whose work
// must not run on the caller's thread (reading, measuring, writing reports). Jobs queue
// when every worker is busy. The destructor lets every queued job finish first.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik {

class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    // At least one worker. A thread that cannot be started leaves the pool smaller; with
    // none at all, jobs run on the posting thread.
    explicit WorkerPool(unsigned workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Jobs must not throw (the command layer catches everything around its bodies).
    void post(Job job);

    std::size_t size() const { return threads_.size(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The default size of the command pool: the cores this process may run on, at least 4 so that a
// long measurement never keeps shorter commands waiting, at most 16.
unsigned default_worker_count();

}  // namespace tavik
