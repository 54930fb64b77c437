/*
 * Forks and execs a program and holds the parent's ends of three pipes. A caller writes requests,
 * may read single lines while the child runs, then calls finish(), which closes the input,
 * collects what is left of both outputs and reaps the child. Line reads and finish() share one
 * buffer per stream, so bytes read ahead are kept for the next call. The destructor kills and
 * reaps a child that finish() has not.
 */
#pragma once
// Runs the command-line front end as a child process with its three standard streams on
// pipes, so tests talk to the real binary as another program would.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavik::test {

class ChildProcess {
public:
    // `env` entries ("TMPDIR=/x") are added to the parent's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
        int in[2], out[2], err[2];
        // dup2 clears close-on-exec on its copies, so the child keeps only descriptors 0, 1 and 2.
        // A leftover write end of its own input would keep it from ever seeing end of file.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe");
        std::vector<std::string> argv_s{program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // putenv keeps the pointer itself, so the strings must live until execv; an entry
            // replaces an inherited variable of the same name.
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~ChildProcess() {
        close_stdin();
        // Once reaped, the pid may belong to another process, so a recorded status rules out the
        // kill.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write(std::string_view text) {
        // A pipe may take only part of the text; the rest goes round again.
        while (!text.empty()) {
            ssize_t n = ::write(in_, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("write to child");
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_stdin() {
        // The exchange to -1 makes a second call do nothing, as when the destructor follows
        // finish().
        if (in_ >= 0) ::close(std::exchange(in_, -1));
    }

    // The next line of standard output, without its line end; none at its end or after
    // the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return read_line_from(out_, out_buf_, timeout);
    }
    std::optional<std::string> read_err_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return read_line_from(err_, err_buf_, timeout);
    }

    // Reads both streams to their end and waits for the exit status.
    struct Result {
        std::string out;
        std::string err;
        int exit_code = -1;  // -1 when a signal ended it
        int signal = 0;      // the signal that ended it, if one did
    };
    pid_t pid() const { return pid_; }
    Result finish() {
        close_stdin();
        Result r;
        // Bytes that read_line took in but did not return come first: after "a\nb\n" and one
        // read_line, out starts with "b\n".
        r.out = std::exchange(out_buf_, {});
        r.err = std::exchange(err_buf_, {});
        // Reading comes before waitpid because a child blocked on a full pipe would not exit.
        drain(r.out, r.err);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
        r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        return r;
    }

private:
    std::optional<std::string> read_line_from(int fd, std::string& buf, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One read may bring several lines, so the buffer is searched before polling: "a\nb"
            // returns "a" and leaves "b".
            if (auto nl = buf.find('\n'); nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll returns to the deadline check above.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            // An unterminated last line stays in the buffer, where finish() picks it up.
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void drain(std::string& out, std::string& err) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string* bufs[2] = {&out, &err};
        int open = 2;
        while (open > 0) {
            // The limit of 120000 ms restarts with each poll, so it bounds silence, not the whole
            // run.
            if (::poll(fds, 2, 120000) <= 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char chunk[4096];
                ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    // poll skips negative descriptors; out_ and err_ stay open for the destructor
                    // to close.
                    fds[i].fd = -1;
                    --open;
                } else {
                    bufs[i]->append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    std::optional<int> status_;
};

}  // namespace tavik::test
