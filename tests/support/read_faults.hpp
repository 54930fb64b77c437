#pragma once
// A failing medium for tests, below every reader: reads of one file (by device and inode,
// through any ReadFile) fail as a failing disk or network share answers them. One at a
// time; the program itself links none of this (core/read_seam.hpp).
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tavik {

class InjectedReadFault {
public:
    // Every read from byte `from` on fails with `err`; a read across that byte gives the
    // bytes before it first.
    InjectedReadFault(const std::filesystem::path& path, std::uint64_t from, int err);
    // Only the `n`-th read of the file (counting from 0) fails, with `err`, as a transient
    // fault does; the reads before and after it read.
    static std::unique_ptr<InjectedReadFault> nth_read(const std::filesystem::path& path, std::uint64_t n, int err);
    // No read fails; reads() counts them.
    static std::unique_ptr<InjectedReadFault> counting(const std::filesystem::path& path);
    ~InjectedReadFault();
    InjectedReadFault(const InjectedReadFault&) = delete;
    InjectedReadFault& operator=(const InjectedReadFault&) = delete;

    // The reads of the file so far (each read(2) or pread(2), the failed one included).
    std::uint64_t reads() const;

    struct State;

private:
    explicit InjectedReadFault(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tavik
