#pragma once
// A failing medium for tests, below every reader: reads of one file (by device and inode,
// through any ReadFile) fail as a failing disk or network share answers them. One at a
// time; the program itself links none of this (core/read_seam.hpp).
#include <cstdint>
#include <filesystem>
#include <functional>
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
    // Only the `n`-th read of the file gives fewer bytes than it asked for (half of what
    // the file holds there, none when that is one byte), and the file ends where that read
    // stopped: every later read answers the end of the file from that byte on, as a file
    // cut while it is read, or a share that drops, does.
    static std::unique_ptr<InjectedReadFault> short_read(const std::filesystem::path& path, std::uint64_t n);
    // No read fails; `act` runs once, just before the `n`-th read of the file: what another
    // program does to the file while it is read (a chmod, a write), ordered by the read itself.
    static std::unique_ptr<InjectedReadFault> meanwhile(const std::filesystem::path& path, std::uint64_t n,
                                                        std::function<void()> act);
    // No read fails; reads() counts them.
    static std::unique_ptr<InjectedReadFault> counting(const std::filesystem::path& path);
    ~InjectedReadFault();
    InjectedReadFault(const InjectedReadFault&) = delete;
    InjectedReadFault& operator=(const InjectedReadFault&) = delete;

    // The reads of the file so far (each read(2) or pread(2), the failed one included).
    std::uint64_t reads() const;
    // Whether the fault kept a byte of the file from a reader: the failed read asked for
    // bytes the file holds, or the short read stopped before the file's end. A read that
    // only looks for the end of the file (at or past it) loses nothing when it fails.
    bool withheld_bytes() const;

    struct State;

private:
    explicit InjectedReadFault(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tavik
