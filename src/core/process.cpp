#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/io.hpp"

extern char** environ;

namespace tavik {

namespace {

struct ChildPipe {
    OwnedFd read;
    OwnedFd write;
};

// Close-on-exec on both ends, so that no other child started meanwhile keeps a pipe open.
std::expected<ChildPipe, int> child_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return ChildPipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Reads exactly one value of `T` from `fd`; false at its end.
template <typename T>
bool read_whole(int fd, T& value) {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&value);
    while (got < sizeof value) {
        const ssize_t n = ::read(fd, bytes + got, sizeof value - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// What the forked side needs, all of it made before the fork: after it, in a process with
// threads, a child may only make calls that are safe in a signal handler.
struct ChildEnds {
    const char* path = nullptr;
    char* const* argv = nullptr;
    int input = -1;  // none: inherited
    int out = -1;
    int err = -1;
    int exec_error = -1;  // write end: the errno of what failed
};

void put_errno(int fd) {
    const int e = errno;
    (void)!::write(fd, &e, sizeof e);
}

// The signals a keeper ignores, and the two the caller may ignore: a program starts with
// each at its default.
constexpr int kResetSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// In the forked child: leads a group of its own, so that it and everything it starts can
// be ended together; dies with the thread that forked it (SIGKILL included) instead of
// running on under PID 1; then becomes the program.
[[noreturn]] void become_program(const ChildEnds& c, pid_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // dup2 onto 0, 1 and 2 clears close-on-exec on the copies only.
    if (::dup2(c.out, STDOUT_FILENO) < 0 || ::dup2(c.err, STDERR_FILENO) < 0 ||
        (c.input >= 0 && ::dup2(c.input, STDIN_FILENO) < 0)) {
        put_errno(c.exec_error);
        ::_exit(127);
    }
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (const int sig : kResetSignals) ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(c.path, c.argv, environ);
    put_errno(c.exec_error);
    ::_exit(127);
}

// The decimal digits of `n` at `out`; the end of them.
char* put_decimal(char* out, long n) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// Kills every child the keeper has and reaps them, round after round, until it has none: a
// child killed leaves its own children to the keeper, which kills them next. Waits for a
// killed child to end rather than pausing between rounds.
void end_every_child() {
    char path[64] = "/proc/self/task/";
    *put_decimal(path + std::strlen(path), static_cast<long>(::getpid())) = '\0';
    std::strcat(path, "/children");
    for (int round = 0; round < 10'000; ++round) {
        bool killed = false;
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[512];
            long pid = 0;
            ssize_t n;
            const auto kill_one = [&] {
                if (pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) killed = true;
                pid = 0;
            };
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] >= '0' && buffer[i] <= '9') pid = pid * 10 + (buffer[i] - '0');
                    else kill_one();
                }
            kill_one();
            ::close(fd);
        }
        // One killed child ends for certain: wait for it, then take every other that has.
        pid_t reaped = ::waitpid(-1, nullptr, killed ? 0 : WNOHANG);
        if (reaped < 0 && errno == ECHILD) return;
        while (reaped > 0) reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (!killed && reaped == 0) {
            // A child that /proc did not list yet (adopted this moment): look again shortly.
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// Waits until the program has ended (not reaping it: its id, and so its group's, stays
// taken meanwhile) or `hold` says the caller is done or gone.
void wait_program_or_caller(pid_t pid, int hold) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p[2] = {{hold, POLLIN, 0}, {pidfd, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return;
    }
    // A system without pidfds: looked at now and then.
    for (;;) {
        pollfd p{hold, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) return;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return;
    }
}

// The keeper (see the header): tells the caller the program's id, then, once the program
// has ended or the caller is done or gone and the tree is ended, the program's wait status.
[[noreturn]] void run_keeper(const ChildEnds& c, int hold, int status) {
    // A group of its own: a signal to the caller's group does not end it before the tree.
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int sig : kResetSignals) ::sigaction(sig, &ignore, nullptr);
    const pid_t keeper = ::getpid();
    // The form of fork a forked child of a threaded process may call: no fork handlers run.
    const pid_t pid = ::_Fork();
    if (pid == 0) become_program(c, keeper);
    if (pid < 0) {
        put_errno(c.exec_error);
        ::_exit(126);
    }
    ::setpgid(pid, pid);  // also here, so that the group exists before the caller learns of it
    for (const int fd : {c.input, c.out, c.err, c.exec_error})
        if (fd >= 0) ::close(fd);
    if (::write(status, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::kill(pid, SIGKILL);
    wait_program_or_caller(pid, hold);
    ::kill(-pid, SIGKILL);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    end_every_child();
    (void)!::write(status, &wait_status, sizeof wait_status);
    ::_exit(0);
}

void reap(pid_t pid, int* wait_status) {
    while (::waitpid(pid, wait_status, 0) < 0 && errno == EINTR) {
    }
}

// Kills the child's whole group and the child and reaps it: its wait status, or -1.
int kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int wait_status = -1;
    reap(pid, &wait_status);
    return wait_status;
}

// A wait status as an exit code: 128 plus the signal that ended it; -1 when it tells neither.
int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Asks the keeper to end the tree (if it has not already) and waits for it: the program's
// wait status, or -1.
int end_keeper(SpawnedChild& c) {
    c.hold.reset();
    int wait_status = -1;
    if (!c.status.valid() || !read_whole(c.status.get(), wait_status)) wait_status = -1;
    c.status.reset();
    if (c.keeper > 0) reap(c.keeper, nullptr);
    c.keeper = -1;
    return wait_status;
}

}  // namespace

std::expected<SpawnedChild, int> start_child(const std::filesystem::path& program, std::span<const std::string> args,
                                             const SpawnOptions& options) {
    auto out = child_pipe();
    if (!out) return std::unexpected(out.error());
    std::optional<ChildPipe> err;
    if (!options.merge_error) {
        auto made = child_pipe();
        if (!made) return std::unexpected(made.error());
        err = std::move(*made);
    }
    auto exec_report = child_pipe();
    if (!exec_report) return std::unexpected(exec_report.error());
    std::optional<ChildPipe> hold, status;
    if (options.keeper) {
        auto h = child_pipe();
        if (!h) return std::unexpected(h.error());
        auto s = child_pipe();
        if (!s) return std::unexpected(s.error());
        hold = std::move(*h);
        status = std::move(*s);
    }
    OwnedFd null_input;
    if (options.input == ChildInput::None) {
        null_input = OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_input.valid()) return std::unexpected(errno);
    }
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const ChildEnds ends{path.c_str(),      argv.data(),
                         null_input.get(),  out->write.get(),
                         err ? err->write.get() : out->write.get(), exec_report->write.get()};
    const pid_t parent = ::getpid();

    const pid_t forked = ::_Fork();
    if (forked < 0) return std::unexpected(errno);
    if (forked == 0) {
        if (!options.keeper) become_program(ends, parent);
        // The keeper holds only its own ends: the caller's are closed, so that the caller
        // sees the end of each pipe.
        for (const int fd : {out->read.get(), err ? err->read.get() : -1, exec_report->read.get(), hold->write.get(),
                             status->read.get()})
            if (fd >= 0) ::close(fd);
        run_keeper(ends, hold->read.get(), status->write.get());
    }
    exec_report->write.reset();
    out->write.reset();
    if (err) err->write.reset();
    null_input.reset();
    SpawnedChild child;
    child.out = std::move(out->read);
    if (err) child.err = std::move(err->read);
    if (options.keeper) {
        hold->read.reset();
        status->write.reset();
        child.keeper = static_cast<int>(forked);
        child.hold = std::move(hold->write);
        child.status = std::move(status->read);
        pid_t pid = -1;
        if (!read_whole(child.status.get(), pid)) {
            // It could not fork the program: its reason is on the exec pipe.
            int e = 0;
            if (!read_whole(exec_report->read.get(), e)) e = ECHILD;
            end_keeper(child);
            return std::unexpected(e);
        }
        child.pid = static_cast<int>(pid);
    } else {
        ::setpgid(forked, forked);  // also set from here, so the group exists before anyone signals it
        child.pid = static_cast<int>(forked);
    }
    // Closed by a successful exec; else it carries the errno.
    if (int e = 0; read_whole(exec_report->read.get(), e)) {
        end_child(child);
        return std::unexpected(e);
    }
    return child;
}

Result<SpawnedChild> spawn_child(const std::filesystem::path& program, std::span<const std::string> args,
                                 const SpawnOptions& options) {
    auto child = start_child(program, args, options);
    if (!child) return fail(io_error(child.error()));
    return std::move(*child);
}

Result<SpawnedChild> spawn_with_pipes(const std::filesystem::path& program, std::span<const std::string> args,
                                      ChildInput input) {
    return spawn_child(program, args, SpawnOptions{.input = input});
}

Result<bool> child_has_ended(int pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
        if (errno != EINTR) return fail(io_error(errno));
    }
}

Status wait_child_ended(int pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return {};
        if (errno != EINTR) return fail(io_error(errno));
    }
}

Result<int> reap_child(int pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return fail(io_error(errno));
    }
    return exit_code_of(status);
}

void kill_and_reap(int pid) {
    if (pid > 0) kill_group_and_reap(pid);
}

int end_child(SpawnedChild& child) {
    if (child.keeper > 0) return end_keeper(child);
    if (child.pid <= 0) return -1;
    const int status = kill_group_and_reap(child.pid);
    child.pid = -1;
    return status;
}

namespace {

// One read into `out` (up to the cap); false at the end of the stream or on an error.
bool read_piece(int fd, std::string& out, std::size_t cap) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const std::size_t room = out.size() < cap ? cap - out.size() : 0;
        out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        return true;
    }
}

CollectedRun run_of(int wait_status) {
    CollectedRun run;
    run.exit_code = exit_code_of(wait_status);
    if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
    return run;
}

// A child without a keeper: its streams to their ends, then its exit, waited on through a
// pidfd (looked at now and then where there are none).
Result<std::optional<CollectedRun>> collect_plain(SpawnedChild child, std::size_t cap,
                                                  std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    const auto left_ms = [&]() -> int {
        if (!limit) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    };
    std::string out, err;
    OwnedFd* fds[2] = {&child.out, &child.err};
    std::string* sinks[2] = {&out, &err};
    bool timed_out = false;
    while (child.out.valid() || child.err.valid()) {
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            p[n] = pollfd{fds[i]->get(), POLLIN, 0};
            which[n++] = i;
        }
        const int wait_ms = left_ms();
        if (limit && wait_ms == 0) {
            timed_out = true;
            break;
        }
        const int rc = ::poll(p, n, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            const Error e = io_error(errno);
            end_child(child);
            return fail(e);
        }
        for (nfds_t k = 0; k < n; ++k)
            if (p[k].revents != 0 && !read_piece(p[k].fd, *sinks[which[k]], cap)) fds[which[k]]->reset();
    }
    if (!timed_out && limit) {
        // Both streams ended; the child may still linger before it exits.
        const OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
        for (;;) {
            auto ended = child_has_ended(child.pid);
            if (!ended) {
                end_child(child);
                return fail(ended.error());
            }
            if (*ended) break;
            const int wait_ms = left_ms();
            if (wait_ms == 0) {
                timed_out = true;
                break;
            }
            if (pidfd.valid()) {
                pollfd p{pidfd.get(), POLLIN, 0};
                ::poll(&p, 1, wait_ms);
            } else {
                ::usleep(10'000);
            }
        }
    }
    if (timed_out) {
        end_child(child);
        return std::optional<CollectedRun>();
    }
    int wait_status = 0;
    for (;;) {
        if (::waitpid(child.pid, &wait_status, 0) == child.pid) break;
        if (errno != EINTR) return fail(io_error(errno));
    }
    child.pid = -1;
    CollectedRun run = run_of(wait_status);
    run.out = std::move(out);
    run.err = std::move(err);
    return std::optional<CollectedRun>(std::move(run));
}

// A child with a keeper: done when the keeper tells the status (the program ended and its
// tree with it), whatever the tree held open; then what was written before it.
Result<std::optional<CollectedRun>> collect_kept(SpawnedChild child, std::size_t cap,
                                                 std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    std::string out, err;
    OwnedFd* fds[2] = {&child.out, &child.err};
    std::string* sinks[2] = {&out, &err};
    bool ended = false;
    while (!ended) {
        int wait_ms = -1;
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd p[3] = {{child.status.get(), POLLIN, 0},
                       {child.out.valid() ? child.out.get() : -1, POLLIN, 0},
                       {child.err.valid() ? child.err.get() : -1, POLLIN, 0}};
        const int rc = ::poll(p, 3, wait_ms);
        if (rc < 0 && errno != EINTR) {
            const Error e = io_error(errno);
            end_child(child);
            return fail(e);
        }
        if (rc <= 0) continue;
        for (int i = 0; i < 2; ++i)
            if (p[i + 1].revents != 0 && !read_piece(p[i + 1].fd, *sinks[i], cap)) fds[i]->reset();
        ended = p[0].revents != 0;
    }
    const int wait_status = end_keeper(child);
    if (!ended) return std::optional<CollectedRun>();
    if (wait_status < 0) return fail(Error("its keeper ended"));
    // What it wrote just before it ended.
    for (int i = 0; i < 2; ++i)
        for (pollfd p{fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0}; fds[i]->valid() && ::poll(&p, 1, 0) > 0;)
            if (!read_piece(p.fd, *sinks[i], cap)) break;
    CollectedRun run = run_of(wait_status);
    run.out = std::move(out);
    run.err = std::move(err);
    return std::optional<CollectedRun>(std::move(run));
}

}  // namespace

std::string read_to_end(int fd, std::size_t cap) {
    std::string out;
    while (read_piece(fd, out, cap)) {
    }
    return out;
}

Result<std::optional<CollectedRun>> collect_child(SpawnedChild child, std::size_t cap,
                                                  std::optional<std::chrono::milliseconds> limit) {
    if (child.keeper > 0) return collect_kept(std::move(child), cap, limit);
    return collect_plain(std::move(child), cap, limit);
}

}  // namespace tavik
