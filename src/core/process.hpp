#pragma once
// Child processes: started from an argument vector (never through a shell), each in a
// process group of its own so that it and everything it starts can be ended together,
// killed by the system when the thread that started it ends, with its standard output and
// error on pipes; and whether another process has ended.
//
//   auto child = spawn_child(program, args, {.input = ChildInput::None, .keeper = true});
//   auto run = collect_child(std::move(*child), cap, limit);   // or read child->out yourself
//
// A child with a keeper is started by a process of the caller's, the keeper, that stays
// its parent and the subreaper of its tree: whatever the program starts and leaves behind,
// in its group or out of it, becomes the keeper's child, and the keeper ends the whole tree
// when the program ends, when the caller asks, or when the caller ends however it ends (a
// SIGKILL included), which it learns from a pipe only the caller writes to. The keeper
// stands in a process group of its own too, so that a kill of the caller's whole group
// leaves it to end what it adopted. It waits on the program through a pidfd where the
// system has them.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/owned_fd.hpp"

namespace tavik {

// True only when `pid` names no process at all. Pid 0 and this process are never gone;
// a process that exists but may not be signalled (another user's) counts as alive.
inline bool process_gone(std::uint32_t pid) {
    if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

enum class ChildInput { Inherited, None };

struct SpawnOptions {
    // Inherited: the caller's standard input; None: it reads nothing (/dev/null).
    ChildInput input = ChildInput::Inherited;
    // Its standard error on the pipe of its standard output.
    bool merge_error = false;
    // Started and kept by a keeper (above).
    bool keeper = false;
};

struct SpawnedChild {
    int pid = -1;  // also the id of its process group
    OwnedFd out;   // the read end of its standard output
    OwnedFd err;   // the read end of its standard error; none when merged into `out`
    // With a keeper: its id, the pipe whose closing asks it to end the program's tree, and
    // the pipe on which it tells the program's wait status once the tree has ended.
    int keeper = -1;
    OwnedFd hold;
    OwnedFd status;
};

// Starts `program` with `args` (argv[0] is the program path). Error: the errno of what
// failed (the exec's own included).
std::expected<SpawnedChild, int> start_child(const std::filesystem::path& program, std::span<const std::string> args,
                                             const SpawnOptions& options);
// The same with the system's error (e.g. "No such file or directory (os error 2)"); callers
// add their step.
Result<SpawnedChild> spawn_child(const std::filesystem::path& program, std::span<const std::string> args,
                                 const SpawnOptions& options);
// Without a keeper, the standard error on a pipe of its own.
Result<SpawnedChild> spawn_with_pipes(const std::filesystem::path& program, std::span<const std::string> args,
                                      ChildInput input = ChildInput::Inherited);

// Of a child without a keeper. Has it ended? Does not reap it. Error: the system's error.
Result<bool> child_has_ended(int pid);
// Waits until it has ended, without reaping it (its process group stays in place until
// the exit code is taken).
Status wait_child_ended(int pid);
// Reaps the ended child: its exit code, or 128 plus the signal that ended it.
Result<int> reap_child(int pid);
// Kills its whole group and reaps it, ignoring every failure.
void kill_and_reap(int pid);

// Ends the child and everything it started (its group; with a keeper, all the keeper
// adopted too) and reaps it: its wait status, or -1 when there is none.
int end_child(SpawnedChild& child);

// Reads what is left of a stream, keeping at most `cap` bytes (the rest is read and
// dropped, so the writer never blocks on a full pipe).
std::string read_to_end(int fd, std::size_t cap);

// The outcome of a child run to the end with its streams collected.
struct CollectedRun {
    int exit_code = 0;  // or 128 plus the signal that ended it
    int signal = 0;     // the signal that ended it; 0 when it exited
    std::string out;
    std::string err;
};
// Runs the child until it exits, reading its pipes as it goes (at most `cap` bytes of
// each). A child with a keeper counts as done when the program ends, whatever its tree
// still holds open. With a time limit, a child still running after it is ended (with its
// group) and the answer is none.
Result<std::optional<CollectedRun>> collect_child(SpawnedChild child, std::size_t cap,
                                                  std::optional<std::chrono::milliseconds> limit);

}  // namespace tavik
