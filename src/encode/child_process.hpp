#pragma once
// Starting the capture tool as a child process: always from an argument vector (never
// through a shell), in a process group of its own so that the tool and everything it
// starts can be stopped together, killed by the system when this program ends, with
// standard output and standard error on pipes and standard input inherited.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/owned_fd.hpp"

namespace tavik::encode {

struct SpawnedChild {
    int pid = -1;  // also the id of its process group
    OwnedFd out;   // the read end of its standard output
    OwnedFd err;   // the read end of its standard error
};

enum class ChildInput { Inherited, None };

// Starts `program` with `args` (argv[0] is the program path); with `ChildInput::None` its
// standard input reads nothing (/dev/null). The child is killed should the calling
// thread end before it, so callers reap it before they return. Error: the system's error (e.g. "No such file
// or directory (os error 2)"); callers add their step.
Result<SpawnedChild> spawn_with_pipes(const std::filesystem::path& program, std::span<const std::string> args,
                                      ChildInput input = ChildInput::Inherited);

// Has the child ended? Does not reap it. Error: the system's error.
Result<bool> child_has_ended(int pid);
// Waits until the child has ended, without reaping it (its process group stays in place
// until the exit code is taken).
Status wait_child_ended(int pid);
// Reaps the ended child: its exit code, or 128 plus the signal that ended it.
Result<int> reap_child(int pid);
// Kills the child's whole group and reaps it, ignoring every failure.
void kill_and_reap(int pid);

// Reads what is left of a stream, keeping at most `cap` bytes (the rest is read and
// dropped, so the writer never blocks on a full pipe).
std::string read_to_end(int fd, std::size_t cap);

// The outcome of a child run to the end with both streams collected.
struct CollectedRun {
    int exit_code = 0;
    std::string out;
    std::string err;
};
// Runs the child until it exits, reading both pipes as it goes. With a time limit, a
// child still running after it is killed (with its group) and the answer is none.
Result<std::optional<CollectedRun>> collect_child(SpawnedChild child, std::size_t cap,
                                                  std::optional<std::chrono::milliseconds> limit);

}  // namespace tavik::encode
