#pragma once
// Opens of a file counted as the kernel sees them, whoever opens it: tests pin how often a
// command opens a master.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace tavik::test {

// Counts the opens of one file from its creation on, whoever opens it (inotify), or of
// each file of a folder by its name. Reads and closes are watched too: the kernel merges
// an event into an identical one still queued, so two opens with nothing between them
// would count as one. A file opened for writing shows as a modification or a close after
// writing.
class OpenCounter {
public:
    explicit OpenCounter(const std::filesystem::path& path)
        : fd_(inotify_init1(IN_NONBLOCK)),
          watch_(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_MODIFY)) {}
    ~OpenCounter() { close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    bool watching() const { return fd_ >= 0 && watch_ >= 0; }

    // Of the watched file itself, or of the file `name` in the watched folder; -1 once
    // events were lost.
    int opens(const std::string& name = {}) { return drain() ? counts_[name].opens : -1; }
    int writes(const std::string& name = {}) { return drain() ? counts_[name].writes : -1; }
    // The names of the folder's files that were opened, in order of their first open.
    std::vector<std::string> opened_names() {
        drain();
        return names_;
    }

private:
    struct Counts {
        int opens = 0;
        int writes = 0;
    };
    bool drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return !overflow_;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string name = e->len ? std::string(e->name) : std::string();
                if (e->mask & IN_Q_OVERFLOW) overflow_ = true;
                if (e->mask & IN_OPEN) {
                    if (counts_[name].opens++ == 0) names_.push_back(name);
                }
                if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE)) ++counts_[name].writes;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    int fd_;
    int watch_;
    bool overflow_ = false;
    std::map<std::string, Counts> counts_;
    std::vector<std::string> names_;
};

}  // namespace tavik::test
