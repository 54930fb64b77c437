#pragma once
// Where a test reaches below every reader of a file: each read(2) and pread(2) of a
// ReadFile goes through `tavik_read_seam` when a definition of it is linked in. The tests
// link one (tests/support/read_faults.cpp), to fail reads as a failing disk or share does;
// the program links none, and its reads go straight to the system. The hook is hidden: the
// link settles it within the program, which exports nothing of it, so no library loaded
// beside the program can take its reads.
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// Reads `n` bytes into `buf` from the file position (`at` null) or at `*at`, as read(2)
// and pread(2) answer: the count, or -1 with errno set.
extern "C" [[gnu::weak, gnu::visibility("hidden")]] ssize_t tavik_read_seam(int fd, std::byte* buf, std::size_t n,
                                                                             const std::uint64_t* at);
