#pragma once
// Where a test reaches below every file the program writes: each write-side system call of
// core's write layer (open for writing, write, fsync, close of a written file, rename, rename
// with a flag (no-replace or exchange), link, mkdir, the removal of a file or a folder, the
// look at a claimed name just before a file is renamed over the claim, the look at the
// claim's own descriptor once it is made, and a mode set on a file by its name in a folder)
// goes through `tavik_write_seam` when a
// definition of it is linked in. The tests link one (tests/support/write_faults.cpp), to fail
// writes as a full disk, a quota or a network share with a write-back cache does, and to refuse
// a rename flag or a link as a volume that lacks them does; the program links none, and its
// calls go straight to the system. Hidden, so that no shipped binary exports it.
#include <cstddef>

namespace tavik {

enum class WriteCall : int {
    Open = 0,
    Write,
    Fsync,
    Close,
    Rename,
    Link,
    Mkdir,
    RenameWithFlags,
    Remove,
    ClaimLook,
    ClaimStat,
    SetMode,
};

}  // namespace tavik

// Asked before each call: `fd` for a call on an open file (-1 otherwise), `path` for a call
// by name (the target of a rename or link, the name removed; null otherwise), both for a call on a name in an
// open folder (`fd` the folder's descriptor, `path` the name in it), `n` the byte count of a write
// (null otherwise), which the seam may lower to make the write a short one. Answers 0 to let
// the call go on, or an errno value to fail it with that error (a failed close still
// releases the descriptor).
extern "C" [[gnu::weak, gnu::visibility("hidden")]] int tavik_write_seam(int call, int fd, const char* path,
                                                                       std::size_t* n);
