#include "core/parallel.hpp"

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

TEST(RunConcurrently, RunsEveryTaskAndTheLastOnTheCaller) {
    std::vector<int> done(5, 0);
    std::vector<std::thread::id> where(5);
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.emplace_back([&, i] {
            done[i] = i + 1;
            where[i] = std::this_thread::get_id();
        });
    run_concurrently(tasks);
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(where[4], std::this_thread::get_id());
    run_concurrently({});
}

// A task that throws ends only itself: the others run to their end, and the caller gets
// the first exception in task order once all have finished.
TEST(RunConcurrently, AThrowingTaskEndsOnlyItselfAndTheFirstExceptionReachesTheCaller) {
    std::vector<int> done(4, 0);
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.emplace_back([&, i] {
            if (i == 1) throw std::runtime_error("second");
            if (i == 3) throw std::bad_alloc();
            done[i] = 1;
        });
    try {
        run_concurrently(tasks);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second");
    }
    EXPECT_EQ(done, (std::vector<int>{1, 0, 1, 0}));
}

// The process's budget is its affinity, as taskset sets it; a share divides it among jobs
// run at once, never below one core.
TEST(WorkBudget, TheProcessesCoresSharedAmongJobs) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(WorkBudget::whole_process().cores, static_cast<unsigned>(CPU_COUNT(&set)));
    EXPECT_EQ(WorkBudget{}.cores, 1u);
    const struct {
        unsigned cores;
        std::size_t jobs;
        unsigned each;
    } cases[] = {{8, 2, 4}, {8, 3, 2}, {8, 8, 1}, {8, 16, 1}, {1, 2, 1}, {3, 2, 1}, {8, 1, 8}, {8, 0, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(WorkBudget{c.cores}.share(c.jobs).cores, c.each) << c.cores << " cores, " << c.jobs << " jobs";
}

TEST(RunInStretches, EvenStretchesCoverTheRangeOnce) {
    const std::pair<std::size_t, std::size_t> cases[] = {{10, 3}, {10, 1}, {3, 8}, {0, 4}, {7, 0}, {1000, 7}};
    for (const auto& [count, parts] : cases) {
        std::vector<int> seen(count, 0);
        std::vector<std::pair<std::size_t, std::size_t>> bounds(std::max<std::size_t>(std::min(parts, count), 1));
        run_in_stretches(count, parts, [&](std::size_t k, std::size_t first, std::size_t last) {
            bounds[k] = {first, last};
            for (std::size_t i = first; i < last; ++i) ++seen[i];
        });
        EXPECT_EQ(seen, std::vector<int>(count, 1)) << count << " in " << parts;
        for (std::size_t k = 0; k < bounds.size(); ++k) {
            EXPECT_EQ(bounds[k].first, k == 0 ? 0 : bounds[k - 1].second) << count << " in " << parts;
            const std::size_t size = bounds[k].second - bounds[k].first;
            EXPECT_LE(size, (count + bounds.size() - 1) / bounds.size());
            EXPECT_GE(size, count / bounds.size());
        }
    }
}

TEST(RunOnOwnThreads, EveryTaskOnAThreadOfItsOwnWhileTheCallerWaits) {
    std::vector<int> done(4, 0);
    std::vector<std::thread::id> where(4);
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.emplace_back([&, i] {
            done[i] = i + 1;
            where[i] = std::this_thread::get_id();
        });
    EXPECT_EQ(run_on_own_threads(tasks), std::nullopt);
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));
    const std::set<std::thread::id> distinct(where.begin(), where.end());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(run_on_own_threads({}), std::nullopt);
}

// Three stages over 200 items in 3 slots: the second reads what the first wrote into the
// slot, the third what the second wrote; every stage sees every item in order, and no
// slot is refilled while a stage still works on it.
TEST(StagePipeline, EveryStageSeesEveryItemInOrderAfterItsPredecessors) {
    // 0: a thread a stage; 1 to 3: that many threads taking whichever stage can go on;
    // 4: the caller's thread alone.
    for (int mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        constexpr std::size_t kSlots = 3;
        std::vector<std::uint64_t> input(kSlots), doubled(kSlots), plus_one(kSlots);
        std::vector<std::uint64_t> seen_a, seen_c, total;
        std::vector<int> busy(kSlots, 0);
        bool overwritten = false;
        StagePipeline p(kSlots);
        const auto a = p.add_stage([&](std::size_t slot, std::uint64_t item) {
            seen_a.push_back(item);
            doubled[slot] = input[slot] * 2;
        });
        const auto b = p.add_stage([&](std::size_t slot, std::uint64_t) { plus_one[slot] = doubled[slot] + 1; }, {a});
        p.add_stage(
            [&](std::size_t slot, std::uint64_t item) {
                seen_c.push_back(item);
                total.push_back(plus_one[slot]);
                busy[slot] = 0;
            },
            {b});
        const auto produce = [&](std::size_t slot, std::uint64_t item) {
            if (item == 200) return false;
            if (busy[slot]) overwritten = true;
            busy[slot] = 1;
            input[slot] = item;
            return true;
        };
        EXPECT_EQ(mode == 0   ? p.run(produce)
                  : mode == 4 ? p.run_sequential(produce)
                              : p.run_pooled(produce, static_cast<std::size_t>(mode)),
                  200u);
        ASSERT_EQ(total.size(), 200u);
        for (std::uint64_t i = 0; i < 200; ++i) {
            EXPECT_EQ(seen_a[i], i);
            EXPECT_EQ(seen_c[i], i);
            EXPECT_EQ(total[i], 2 * i + 1);
        }
        EXPECT_FALSE(overwritten);
    }
}

TEST(StagePipeline, AnEmptyStreamEndsEveryStage) {
    StagePipeline p(2);
    int calls = 0;
    p.add_stage([&](std::size_t, std::uint64_t) { ++calls; });
    EXPECT_EQ(p.run([](std::size_t, std::uint64_t) { return false; }), 0u);
    EXPECT_EQ(p.run_pooled([](std::size_t, std::uint64_t) { return false; }, 2), 0u);
    EXPECT_EQ(calls, 0);
}

// Threads taking whichever stage can go on never run one stage on two items at once, nor a
// stage before those it waits for: a, then b and c side by side, then d after both; only
// the pool's own threads work, and with a slow first stage the others still keep up.
TEST(StagePipeline, APoolRunsEachStageOneItemAtATime) {
    constexpr std::size_t kStages = 4;
    constexpr std::uint64_t kItems = 400;
    std::array<std::atomic<int>, kStages> inside{};
    std::array<std::atomic<std::uint64_t>, kStages> next{};
    std::atomic<bool> overlapped = false, out_of_order = false;
    std::mutex mu;
    std::set<std::thread::id> threads;
    StagePipeline p(3);
    const auto stage = [&](std::size_t s, std::vector<std::size_t> after, bool slow) {
        return p.add_stage(
                [&, s, after, slow](std::size_t, std::uint64_t item) {
                    if (inside[s]++ != 0) overlapped = true;
                    if (next[s] != item) out_of_order = true;
                    for (std::size_t a : after)
                        if (next[a] <= item) out_of_order = true;
                    {
                        std::lock_guard lock(mu);
                        threads.insert(std::this_thread::get_id());
                    }
                    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(50));
                    next[s] = item + 1;
                    --inside[s];
                },
                after);
    };
    const auto a = stage(0, {}, true);
    const auto b = stage(1, {a}, false);
    const auto c = stage(2, {a}, false);
    stage(3, {b, c}, false);
    EXPECT_EQ(p.run_pooled([&](std::size_t, std::uint64_t item) { return item < kItems; }, 2), kItems);
    for (std::size_t s = 0; s < kStages; ++s) EXPECT_EQ(next[s], kItems);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(out_of_order);
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace tavik
