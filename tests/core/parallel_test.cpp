#include "core/parallel.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace {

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

}  // namespace
}  // namespace tavik
