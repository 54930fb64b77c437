#pragma once
// Keeping freed memory with the process while a run of like jobs goes on.
//
//   {
//       KeepFreedMemory keep;          // files of a folder, one after another
//       for (auto& f : files) check(f);
//   }                                  // what was kept goes back to the system
//
// The allocator hands large blocks back to the system as soon as they are freed, and a
// job that follows one just like it pays for fresh pages again (on a virtual machine the
// first touch of a page costs far more than the writing of it). While a KeepFreedMemory is
// alive, freed memory stays in the process for the next job; the process then holds no
// more than the largest job needed, which its peak held anyway.
//
// A check of a small master allocates a few tens of MB that it writes at once and lets go
// of within milliseconds (the loudness library clears a window of doubles for every channel
// of each meter it makes). reserve_thread_heap gives the calling thread's heap that room
// before the meters are made, in huge pages where the kernel has them.
//
//   KeepFreedMemory keep;
//   reserve_thread_heap(small_pass_bytes(info));   // then make the meters
//
// Outside any scope, release_freed_memory hands what the heaps keep back to the system: the
// window calls it once the work has gone quiet. bench/README.md records what each of these
// saves.
#include <cstddef>

namespace tavik {

class KeepFreedMemory {
public:
    // Scopes may nest and overlap on several threads; the last to end hands back what was
    // kept.
    KeepFreedMemory();
    ~KeepFreedMemory();
    KeepFreedMemory(const KeepFreedMemory&) = delete;
    KeepFreedMemory& operator=(const KeepFreedMemory&) = delete;
};

// Leaves at least `bytes` (at most kMaxHeapReserve) of free room in the calling thread's
// heap, to be backed by huge pages where the kernel gives them as it is first written (room
// never written costs nothing). Cheap when the room is already there. Only inside a
// KeepFreedMemory scope: outside one the heap hands the room back at once. Never fails:
// without the kernel's help the pages come one by one, as before.
void reserve_thread_heap(std::size_t bytes);

// Hands the free memory the allocator's heaps hold (every thread's) back to the system.
// Costs a walk of the heaps: for a quiet moment, not between blocks of a job.
void release_freed_memory();

inline constexpr std::size_t kMaxHeapReserve = std::size_t{96} << 20;

}  // namespace tavik
