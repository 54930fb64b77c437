#include "core/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tavik {

void run_concurrently(std::span<const std::function<void()>> tasks) {
    if (tasks.empty()) return;
    std::vector<std::exception_ptr> failures(tasks.size());
    const auto run = [&](std::size_t i) {
        try {
            tasks[i]();
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t started = 0;
    try {
        threads.reserve(tasks.size() - 1);
        for (; started + 1 < tasks.size(); ++started) threads.emplace_back(run, started);
    } catch (const std::exception&) {
        // Out of threads or memory: the caller does the rest itself.
    }
    for (std::size_t i = started; i < tasks.size(); ++i) run(i);
    for (auto& t : threads) t.join();
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void run_in_stretches(std::size_t count, std::size_t parts,
                      const std::function<void(std::size_t part, std::size_t first, std::size_t last)>& work) {
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(count, 1));
    std::vector<std::function<void()>> tasks;
    tasks.reserve(parts);
    for (std::size_t k = 0; k < parts; ++k)
        tasks.push_back([&work, k, first = k * count / parts, last = (k + 1) * count / parts] { work(k, first, last); });
    run_concurrently(tasks);
}

std::optional<std::string> run_on_own_threads(std::span<const std::function<void()>> tasks) {
    std::vector<std::thread> threads;
    std::optional<std::string> failure;
    try {
        threads.reserve(tasks.size());
        for (const auto& task : tasks) threads.emplace_back(task);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    for (auto& t : threads) t.join();
    return failure;
}

WorkBudget WorkBudget::whole_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return {static_cast<unsigned>(CPU_COUNT(&set))};
    return {std::max(1u, std::thread::hardware_concurrency())};
}

WorkBudget WorkBudget::share(std::size_t jobs) const {
    return {std::max(1u, static_cast<unsigned>(cores / std::max<std::size_t>(jobs, 1)))};
}

namespace {

// The producer's side of a run: fills each slot once every stage has finished the item that
// held it before, tells the stages of each new item (`wake`) and of the end (`wake_end`), and
// returns the number of items produced. `finished`, `produced` and `ended` are guarded by `mu`.
template <typename Wake, typename WakeEnd>
std::uint64_t feed_slots(const StagePipeline::Producer& produce, std::size_t slots, std::size_t stages, std::mutex& mu,
                         std::condition_variable& producer_changed, std::vector<std::size_t>& finished,
                         std::uint64_t& produced, bool& ended, Wake wake, WakeEnd wake_end) {
    std::uint64_t item = 0;
    for (;; ++item) {
        {
            std::unique_lock lock(mu);
            producer_changed.wait(lock, [&] { return item < slots || finished[item % slots] == stages; });
            finished[item % slots] = 0;
        }
        if (!produce(item % slots, item)) break;
        {
            std::lock_guard lock(mu);
            produced = item + 1;
        }
        wake();
    }
    {
        std::lock_guard lock(mu);
        ended = true;
    }
    wake_end();
    return item;
}

}  // namespace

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
    // One lock, and a wake-up for each thread of its own: a stage that finishes an item
    // wakes only the stages that wait for it, and the producer only when it was the last
    // to finish, so small items cost no storm of wake-ups across every thread.
    std::mutex mu;
    std::vector<std::condition_variable> stage_changed(stages_.size());
    std::condition_variable producer_changed;
    std::vector<std::vector<std::size_t>> followers(stages_.size());
    std::vector<std::size_t> roots;
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        if (stages_[s].after.empty()) roots.push_back(s);
        for (std::size_t a : stages_[s].after) followers[a].push_back(s);
    }
    std::vector<std::uint64_t> done(stages_.size(), 0);  // items each stage has finished
    std::vector<std::size_t> finished(slots_, 0);        // stages done with each slot's item
    std::uint64_t produced = 0;
    bool ended = false;

    const auto stage_loop = [&](std::size_t s) {
        for (std::uint64_t item = 0;; ++item) {
            {
                std::unique_lock lock(mu);
                stage_changed[s].wait(lock, [&] {
                    if (item >= produced) return ended;
                    for (std::size_t a : stages_[s].after)
                        if (done[a] <= item) return false;
                    return true;
                });
                if (item >= produced) return;
            }
            stages_[s].work(item % slots_, item);
            bool last = false;
            {
                std::lock_guard lock(mu);
                done[s] = item + 1;
                last = ++finished[item % slots_] == stages_.size();
            }
            for (std::size_t f : followers[s]) stage_changed[f].notify_one();
            if (last) producer_changed.notify_one();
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
        for (auto& c : stage_changed) c.notify_one();
        for (auto& t : threads) t.join();
        return run_sequential(produce);
    }

    const std::uint64_t items = feed_slots(
            produce, slots_, stages_.size(), mu, producer_changed, finished, produced, ended,
            [&] {
                for (std::size_t r : roots) stage_changed[r].notify_one();
            },
            [&] {
                for (auto& c : stage_changed) c.notify_one();
            });
    for (auto& t : threads) t.join();
    return items;
}

std::uint64_t StagePipeline::run_pooled(const Producer& produce, std::size_t workers) {
    if (stages_.empty() || workers == 0) return run_sequential(produce);
    // A thread more than there are stages would never find one free.
    workers = std::min(workers, stages_.size());
    std::mutex mu;
    std::condition_variable work_changed;
    std::condition_variable producer_changed;
    std::vector<std::uint64_t> done(stages_.size(), 0);  // items each stage has finished
    std::vector<char> busy(stages_.size(), 0);           // a thread works on the stage's next item
    std::vector<std::size_t> finished(slots_, 0);        // stages done with each slot's item
    std::uint64_t produced = 0;
    bool ended = false;

    // The first stage, in the order they were added, whose next item is there and done by
    // every stage it waits for; none when no stage can go on now.
    const auto next_ready = [&]() -> std::optional<std::size_t> {
        for (std::size_t s = 0; s < stages_.size(); ++s) {
            if (busy[s] || done[s] >= produced) continue;
            const auto& after = stages_[s].after;
            if (std::all_of(after.begin(), after.end(), [&](std::size_t a) { return done[a] > done[s]; })) return s;
        }
        return std::nullopt;
    };
    const auto all_done = [&] {
        return std::all_of(done.begin(), done.end(), [&](std::uint64_t d) { return d == produced; });
    };
    const auto worker = [&] {
        std::unique_lock lock(mu);
        for (;;) {
            std::optional<std::size_t> s;
            work_changed.wait(lock, [&] {
                s = next_ready();
                return s || (ended && all_done());
            });
            if (!s) return;
            const std::uint64_t item = done[*s];
            busy[*s] = 1;
            lock.unlock();
            stages_[*s].work(item % slots_, item);
            lock.lock();
            busy[*s] = 0;
            done[*s] = item + 1;
            const bool last = ++finished[item % slots_] == stages_.size();
            work_changed.notify_all();
            if (last) producer_changed.notify_one();
        }
    };

    std::vector<std::thread> threads;
    try {
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
    } catch (const std::exception&) {
        // Out of threads: with none started, the caller does it all; the ones started take
        // the stream as it comes.
        if (threads.empty()) return run_sequential(produce);
    }

    const auto wake = [&] { work_changed.notify_all(); };
    const std::uint64_t items =
            feed_slots(produce, slots_, stages_.size(), mu, producer_changed, finished, produced, ended, wake, wake);
    for (auto& t : threads) t.join();
    return items;
}

}  // namespace tavik
