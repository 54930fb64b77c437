#include "core/parallel.hpp"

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

}  // namespace tavik
