#include "core/parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tavik {

void run_concurrently(std::span<const std::function<void()>> tasks) {
    if (tasks.empty()) return;
    std::vector<std::thread> threads;
    std::size_t started = 0;
    try {
        threads.reserve(tasks.size() - 1);
        for (; started + 1 < tasks.size(); ++started) threads.emplace_back(tasks[started]);
    } catch (const std::exception&) {
        // Out of threads or memory: the caller does the rest itself.
    }
    for (std::size_t i = started; i < tasks.size(); ++i) tasks[i]();
    for (auto& t : threads) t.join();
}


StagePipeline::StagePipeline(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

std::size_t StagePipeline::add_stage(Stage stage, std::vector<std::size_t> after) {
    stages_.push_back({std::move(stage), std::move(after)});
    return stages_.size() - 1;
}

std::uint64_t StagePipeline::run_sequential(const Producer& produce) {
    std::uint64_t item = 0;
    for (; produce(item % slots_, item); ++item)
        for (auto& s : stages_) s.work(item % slots_, item);
    return item;
}

std::uint64_t StagePipeline::run(const Producer& produce) {
    if (stages_.empty()) return run_sequential(produce);
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::uint64_t> done(stages_.size(), 0);  // items each stage has finished
    std::uint64_t produced = 0;
    bool ended = false;

    const auto stage_loop = [&](std::size_t s) {
        for (std::uint64_t item = 0;; ++item) {
            {
                std::unique_lock lock(mu);
                changed.wait(lock, [&] {
                    if (item >= produced) return ended;
                    for (std::size_t a : stages_[s].after)
                        if (done[a] <= item) return false;
                    return true;
                });
                if (item >= produced) return;
            }
            stages_[s].work(item % slots_, item);
            {
                std::lock_guard lock(mu);
                done[s] = item + 1;
            }
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    try {
        threads.reserve(stages_.size());
        for (std::size_t s = 0; s < stages_.size(); ++s) threads.emplace_back(stage_loop, s);
    } catch (const std::exception&) {
        // Out of threads: end the ones started (nothing was produced yet) and do it all here.
        {
            std::lock_guard lock(mu);
            ended = true;
        }
        changed.notify_all();
        for (auto& t : threads) t.join();
        return run_sequential(produce);
    }

    std::uint64_t item = 0;
    for (;; ++item) {
        {
            // The slot is free once every stage has finished the item that held it before.
            std::unique_lock lock(mu);
            changed.wait(lock, [&] {
                if (item < slots_) return true;
                for (std::uint64_t d : done)
                    if (d <= item - slots_) return false;
                return true;
            });
        }
        if (!produce(item % slots_, item)) break;
        {
            std::lock_guard lock(mu);
            produced = item + 1;
        }
        changed.notify_all();
    }
    {
        std::lock_guard lock(mu);
        ended = true;
    }
    changed.notify_all();
    for (auto& t : threads) t.join();
    return item;
}

}  // namespace tavik
