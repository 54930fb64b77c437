#pragma once
// A step run in a forked child (another account, another namespace), and what it said back on
// a pipe: the parent waits on the pipe's end and the child's exit, never on time.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace tavik::test {

struct ChildAnswer {
    std::string said;  // what the child's step returned
    int status = 0;    // as waitpid gives it
    // The child ended by `_exit(code)`, 0 once its answer was written whole.
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs `step` in a forked child and gives back what it returned. The step may end the child
// itself with `_exit` and a code of its own (one that tells why it could not run, say).
inline std::optional<ChildAnswer> answer_of_child(const std::function<std::string()>& step) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        const std::string said = step();
        ::_exit(::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    ChildAnswer out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (::waitpid(child, &out.status, 0) != child) return std::nullopt;
    return out;
}

}  // namespace tavik::test
