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

}  // namespace tavik
