#include "encode/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/io.hpp"

extern char** environ;

namespace tavik::encode {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() { reset(); }

void OwnedFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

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

struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

}  // namespace

Result<SpawnedChild> spawn_with_pipes(const std::filesystem::path& program, std::span<const std::string> args,
                                      ChildInput input) {
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());

    SpawnAttrs s;
    // dup2 onto 1 and 2 clears close-on-exec on the copies only.
    posix_spawn_file_actions_adddup2(&s.actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, err->write.get(), STDERR_FILENO);
    if (input == ChildInput::None) posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_setpgroup(&s.attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&s.attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string path = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) return fail(io_error(rc));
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
