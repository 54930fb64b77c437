#include "encode/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/io.hpp"

extern char** environ;

namespace tavik::encode {

namespace {

struct Pipe {
    OwnedFd read;
    OwnedFd write;
};

// Close-on-exec on both ends, so that no other child started meanwhile keeps a pipe open.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(io_error(errno));
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Reads the errno a child sends when its exec fails; 0 once the exec closed the pipe.
int exec_failure(int fd) {
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof err ? err : 0;
}

}  // namespace

Result<SpawnedChild> spawn_with_pipes(const std::filesystem::path& program, std::span<const std::string> args,
                                      ChildInput input) {
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    auto exec_report = make_pipe();
    if (!exec_report) return fail(exec_report.error());
    OwnedFd null_input;
    if (input == ChildInput::None) {
        null_input = OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_input.valid()) return fail(io_error(errno));
    }

    // Everything the child needs is made before the fork: after it, in a process with
    // threads, the child may only make calls that are safe in a signal handler.
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return fail(io_error(errno));
    if (pid == 0) {
        // The tool leads a group of its own, so that it and everything it starts can be
        // stopped together; and it dies with this program, however this program ends
        // (SIGKILL included), instead of capturing on under PID 1. The death signal
        // follows the thread that forks: every caller reaps its child before it returns.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // this program is already gone
        // dup2 onto 0, 1 and 2 clears close-on-exec on the copies only.
        if (::dup2(out->write.get(), STDOUT_FILENO) < 0 || ::dup2(err->write.get(), STDERR_FILENO) < 0 ||
            (null_input.valid() && ::dup2(null_input.get(), STDIN_FILENO) < 0)) {
            const int e = errno;
            (void)!::write(exec_report->write.get(), &e, sizeof e);
            ::_exit(127);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), argv.data(), environ);
        const int e = errno;
        (void)!::write(exec_report->write.get(), &e, sizeof e);
        ::_exit(127);
    }
    // Also set from here, so the group exists before anyone signals it.
    ::setpgid(pid, pid);
    exec_report->write.reset();
    out->write.reset();
    err->write.reset();
    if (const int e = exec_failure(exec_report->read.get()); e != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(io_error(e));
    }
    return SpawnedChild{static_cast<int>(pid), std::move(out->read), std::move(err->read)};
}

Result<bool> child_has_ended(int pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid != 0;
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
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void kill_and_reap(int pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// One read into `out` (up to the cap); false at the end of the stream or on an error.
bool read_some(int fd, std::string& out, std::size_t cap) {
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

}  // namespace

std::string read_to_end(int fd, std::size_t cap) {
    std::string out;
    while (read_some(fd, out, cap)) {
    }
    return out;
}

Result<std::optional<CollectedRun>> collect_child(SpawnedChild child, std::size_t cap,
                                                  std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    CollectedRun run;
    OwnedFd* fds[2] = {&child.out, &child.err};
    std::string* sinks[2] = {&run.out, &run.err};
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
        int wait_ms = -1;
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        const int rc = ::poll(p, n, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            const Error e = io_error(errno);
            kill_and_reap(child.pid);
            return fail(e);
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (p[k].revents == 0) continue;
            if (!read_some(p[k].fd, *sinks[which[k]], cap)) fds[which[k]]->reset();
        }
    }
    if (!timed_out && limit) {
        // Both streams ended; the child may still linger before it exits.
        while (true) {
            auto ended = child_has_ended(child.pid);
            if (!ended) {
                kill_and_reap(child.pid);
                return fail(ended.error());
            }
            if (*ended) break;
            if (Clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            ::usleep(10'000);
        }
    }
    if (timed_out) {
        kill_and_reap(child.pid);
        return std::optional<CollectedRun>();
    }
    auto code = reap_child(child.pid);
    if (!code) return fail(code.error());
    run.exit_code = *code;
    return std::optional<CollectedRun>(std::move(run));
}

}  // namespace tavik::encode
