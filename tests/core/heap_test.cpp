#include "core/heap.hpp"

#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

// Under AddressSanitizer its own allocator serves every block and holds freed ones back to
// catch a use after the free: what the C library's allocator keeps cannot be seen there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif
constexpr const char* kNotSeen = "the sanitizer's allocator serves this build";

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
    if (kOwnAllocator) GTEST_SKIP() << kNotSeen;
    constexpr long pages = static_cast<long>(kBlocks * kBlockBytes / 4096);
    KeepFreedMemory keep;
    ASSERT_GE(one_job(), 0);
    const long again = one_job();
    ASSERT_GE(again, 0);
    EXPECT_LT(again, pages / 20) << "the second job took fresh pages";
}

// Allocates `bytes`, clears them as the loudness library clears a meter's window, frees
// them, and returns the page faults that took.
long faults_of_a_window(std::size_t bytes) {
    const long before = minor_faults();
    void* p = std::malloc(bytes);
    if (!p) return -1;
    std::memset(p, 0, bytes);
    asm volatile("" : : "r"(p) : "memory");
    std::free(p);
    return minor_faults() - before;
}

TEST(ReserveThreadHeap, AWindowMadeAgainFindsItsPagesInPlace) {
    if (kOwnAllocator) GTEST_SKIP() << kNotSeen;
    // A 7.1.4 meter's window at 48 kHz: 3,300 pages of 4 KiB, each faulted in again for
    // every meter when a freed window goes back to the kernel.
    constexpr std::size_t kWindow = 144000 * 11 * sizeof(double);
    long first = 0, again = 0;
    std::thread([&] {
        KeepFreedMemory keep;
        reserve_thread_heap(kWindow + (std::size_t{2} << 20));
        first = faults_of_a_window(kWindow);
        again = faults_of_a_window(kWindow);
    }).join();
    ASSERT_GE(first, 0);
    EXPECT_LT(again, 64) << "first window: " << first << " faults";
}

TEST(ReserveThreadHeap, NoRoomAndTooMuchRoomAreHarmless) {
    KeepFreedMemory keep;
    reserve_thread_heap(0);
    reserve_thread_heap(SIZE_MAX);
    EXPECT_GE(faults_of_a_window(4096), 0);
}

}  // namespace
}  // namespace tavik
