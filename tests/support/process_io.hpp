#pragma once
// What this process has read so far, as the kernel counts it: tests and benchmarks assert
// on bytes read instead of time.
#include <cstdint>
#include <fstream>
#include <string>

namespace tavik::test {

// Bytes read through read() and its relatives (rchar of /proc/self/io); 0 when unknown.
inline std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace tavik::test
