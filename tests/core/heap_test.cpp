#include "core/heap.hpp"

#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace tavik {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kBlocks = 6;  // freed together: far more than twice the largest block

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// What a pass does with its buffers: takes them, writes every page, frees them all.
// Returns the page faults it took.
long one_job() {
    const long before = minor_faults();
    std::array<void*, kBlocks> blocks{};
    for (void*& b : blocks) {
        b = std::malloc(kBlockBytes);
        if (!b) return -1;
        std::memset(b, 1, kBlockBytes);
        // Keeps the compiler from dropping the block as unused.
        asm volatile("" : : "r"(b) : "memory");
    }
    for (void* b : blocks) std::free(b);
    return minor_faults() - before;
}

TEST(KeepFreedMemory, AJobLikeTheLastReusesItsPages) {
    constexpr long pages = static_cast<long>(kBlocks * kBlockBytes / 4096);
    KeepFreedMemory keep;
    ASSERT_GE(one_job(), 0);
    const long again = one_job();
    ASSERT_GE(again, 0);
    EXPECT_LT(again, pages / 20) << "the second job took fresh pages";
}

}  // namespace
}  // namespace tavik
