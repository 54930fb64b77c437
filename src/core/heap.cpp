#include "core/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tavik {
namespace {

// The largest block the allocator takes from its own heap rather than from the system
// (the most it accepts), and the free memory at a heap's end it keeps while a scope lives.
constexpr int kHeapBlocksUpTo = 32 << 20;
constexpr int kKeepWhileScoped = 1 << 30;
// Once the last scope ends: the end of a heap goes back once it exceeds twice the largest
// heap block, as the allocator itself sets it after freeing a block of that size.
constexpr int kKeepAfter = 2 * kHeapBlocksUpTo;

std::mutex scopes_lock;
std::size_t scopes = 0;

// Room reserved at a time, below the largest heap block: one piece for any small master
// at 48 kHz.
constexpr std::size_t kPiece = std::size_t{30} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Asks for huge pages over [p, p + n), widened to whole huge pages: a huge page is only
// given where all of it is unused, so the widening takes nothing from memory in use, and
// the piece's first and last MB get one too where they can.
void prefer_huge_pages(void* p, std::size_t n) {
    const auto from = reinterpret_cast<std::uintptr_t>(p) & ~(kHugePage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + n + kHugePage - 1) & ~(kHugePage - 1);
    // Refused without transparent huge pages (and for the part of the range beyond the
    // heap's end): the pages then come one by one.
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

KeepFreedMemory::KeepFreedMemory() {
    std::lock_guard lock(scopes_lock);
    if (scopes++ > 0) return;
    mallopt(M_MMAP_THRESHOLD, kHeapBlocksUpTo);
    mallopt(M_TRIM_THRESHOLD, kKeepWhileScoped);
}

KeepFreedMemory::~KeepFreedMemory() {
    std::lock_guard lock(scopes_lock);
    if (--scopes > 0) return;
    mallopt(M_TRIM_THRESHOLD, kKeepAfter);
    release_freed_memory();
}

void release_freed_memory() { malloc_trim(0); }

void reserve_thread_heap(std::size_t bytes) {
    bytes = std::min(bytes, kMaxHeapReserve);
    std::vector<void*> pieces;
    pieces.reserve(bytes / kPiece + 1);
    for (std::size_t done = 0; done < bytes; done += kPiece) {
        const std::size_t n = std::min(kPiece, bytes - done);
        void* p = std::malloc(n);
        if (!p) break;
        prefer_huge_pages(p, n);
        pieces.push_back(p);
    }
    // Freed in the order taken, they join into one free stretch of the heap again.
    for (void* p : pieces) std::free(p);
}

}  // namespace tavik
