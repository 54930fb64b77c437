#pragma once
// Keeping freed memory with the process while a run of like jobs goes on.
//
//   {
//       KeepFreedMemory keep;          // files of a folder, one after another
//       for (auto& f : files) check(f);
//   }                                  // what was kept goes back to the system
//
// The allocator hands large blocks back to the system as soon as they are freed. A job
// that frees all it used and is followed by one just like it then gets fresh pages again,
// and on a virtual machine the first touch of a page costs far more than the writing of
// it: a folder of big masters paid that for every file. While a KeepFreedMemory is alive,
// freed memory stays in the process for the next job; the process holds no more than the
// largest job needed, which its peak held anyway.
//
// A check of a small master goes further: it allocates a few tens of MB that it writes at
// once and lets go of within milliseconds (the loudness library clears a 3-second window of
// doubles for every channel of each meter it makes: a 13 MB window took 170-230 ms to clear
// the first time, 0.4 ms the next). reserve_thread_heap gives the thread's heap that room
// before the meters are made, in 2 MiB pages where the kernel has them, a fault for 512 of
// the small ones.
//
//   KeepFreedMemory keep;
//   reserve_thread_heap(small_pass_bytes(info));   // then make the meters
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

inline constexpr std::size_t kMaxHeapReserve = std::size_t{96} << 20;

}  // namespace tavik
