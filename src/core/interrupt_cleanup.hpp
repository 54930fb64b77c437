#pragma once
// What a process does when a signal ends it (an interrupt, a kill, a closed terminal or
// dropped connection, a quit key, a scheduler's alarm, a user signal, a fault): this is the
// one owner of the process's handlers for those signals, on which every part that has
// something to end or remove registers.
//
// Files it removes: the partial new master of a strip and the scratch copies of a delivery
// can be gigabytes in the user's own folder, and a later run may never come to sweep them.
//
//   RemoveOnInterrupt guard(partial_path);   // from now until `guard` goes
//   ... write, rename into place ...        // a stale name afterwards is harmless
//
// The first guard installs handlers for every signal whose default action ends the
// process, unless the process already set its own; the handler unlinks every guarded
// path, then ends the process by the same signal. SIGPIPE and SIGXFSZ it ignores instead,
// so that the write they would stop fails with EPIPE or EFBIG and its error path cleans up.
// At most kMaxGuardedPaths paths (of at most kMaxGuardedPathBytes bytes) are guarded at
// once; beyond that a guard guards nothing, and the scratch sweeps of a later run remain.
//
// Process groups it ends (with SIGKILL) before it removes anything: a child started in a
// group of its own does not get the terminal's Ctrl-C, so the process that started it ends
// it when such a signal ends the process:
//
//   EndGroupOnInterrupt ending(child.pid);   // until `ending` goes
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tavik {

inline constexpr std::size_t kMaxGuardedPaths = 64;
inline constexpr std::size_t kMaxGuardedPathBytes = 4096;

class RemoveOnInterrupt {
public:
    RemoveOnInterrupt() = default;
    explicit RemoveOnInterrupt(const std::filesystem::path& path);
    // `name` in the folder open as `dirfd`, which stays open while the guard lasts: the file
    // is removed from that folder even when the folder was renamed meanwhile.
    RemoveOnInterrupt(int dirfd, const std::string& name);
    RemoveOnInterrupt(RemoveOnInterrupt&& o) noexcept;
    RemoveOnInterrupt& operator=(RemoveOnInterrupt&& o) noexcept;
    RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
    RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
    ~RemoveOnInterrupt();

    // Whether a slot holds the path.
    bool guarding() const { return slot_ >= 0; }

private:
    int slot_ = -1;
};

// Ends a process group, as above, while it lives; at most kMaxGuardedPaths at once.
class EndGroupOnInterrupt {
public:
    explicit EndGroupOnInterrupt(int group);
    EndGroupOnInterrupt(const EndGroupOnInterrupt&) = delete;
    EndGroupOnInterrupt& operator=(const EndGroupOnInterrupt&) = delete;
    ~EndGroupOnInterrupt();

private:
    int slot_ = -1;
};

// The signals a guard handles, in the order it installs them.
std::vector<int> interrupt_cleanup_signals();

// The paths guarded now (a file guarded in an open folder by its name there), for tests.
std::vector<std::string> interrupt_guarded_paths();

}  // namespace tavik
