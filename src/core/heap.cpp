#include "core/heap.hpp"

#include <malloc.h>

#include <cstddef>
#include <mutex>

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
    malloc_trim(0);
}

}  // namespace tavik
