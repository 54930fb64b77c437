#include "encode/capture_run.hpp"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "core/text.hpp"
#include "encode/capture.hpp"
#include "core/process.hpp"
#include "encode/syscap.hpp"

namespace tavik::encode {

namespace fs = std::filesystem;

fs::path appended_sidecar_path(const fs::path& capture_path) {
    fs::path p = capture_path;
    p += ".json";
    return p;
}

fs::path replaced_sidecar_path(const fs::path& capture_path) {
    fs::path p = capture_path;
    p.replace_extension("json");
    return p;
}

namespace {

// Lines from the standard-error reader (the only sender) to the run (the only receiver).
class LineChannel {
public:
    enum class Wait { Line, TimedOut, Closed };

    // False when the receiver is gone.
    bool send(std::string line) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        lines_.push_back(std::move(line));
        ready_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_one();
    }
    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        lines_.clear();
    }
    Wait receive(std::chrono::milliseconds timeout, std::string& line) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; })) return Wait::TimedOut;
        if (lines_.empty()) return Wait::Closed;
        line = std::move(lines_.front());
        lines_.pop_front();
        return Wait::Line;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

using Clock = std::chrono::steady_clock;

// How often the run looks at the tool and at a request to stop the readers.
constexpr std::chrono::milliseconds kPollStep{100};
// Once the tool has exited, its streams get this long to reach their end: a process it
// started may hold them open long after, and the run must not wait for that.
constexpr std::chrono::milliseconds kStreamGrace{500};

// One read from `fd` into `buf` when data comes within a poll step; 0 at the end of the
// stream, on an error, or once `stop` is set.
ssize_t read_unless_stopped(int fd, char* buf, std::size_t size, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
        if (rc < 0 && errno != EINTR) return 0;
        if (rc <= 0) continue;
        for (;;) {
            const ssize_t n = ::read(fd, buf, size);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? 0 : n;
        }
    }
    return 0;
}

// Reads standard error line by line (without LF or CR LF) and sends each line. Ends at
// the end of the stream, a read error, a line that is not UTF-8 or is too long, when the
// receiver is gone, or when told to stop; then closes its pipe end and the channel.
void forward_stderr_lines(OwnedFd fd, std::shared_ptr<LineChannel> channel, const std::atomic<bool>& stop) {
    std::string pending;
    char buf[8192];
    bool go_on = true;
    auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (utf8_first_fault(line)) return false;
        return channel->send(std::move(line));
    };
    while (go_on) {
        const ssize_t n = read_unless_stopped(fd.get(), buf, sizeof buf, stop);
        if (n <= 0) {
            if (!pending.empty()) emit(std::move(pending));
            break;
        }
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (go_on && !chunk.empty()) {
            const auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            pending.append(chunk.substr(0, lf));
            chunk.remove_prefix(lf + 1);
            go_on = emit(std::exchange(pending, std::string()));
        }
        if (pending.size() > kMaxStderrLine) go_on = false;
    }
    fd.reset();
    channel->close();
}

// The whole standard output as text (at most kMaxStdout bytes kept); empty when it is
// not UTF-8.
std::string collect_stdout(OwnedFd fd, const std::atomic<bool>& stop) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = read_unless_stopped(fd.get(), buf, sizeof buf, stop);
        if (n <= 0) break;
        const std::size_t room = text.size() < kMaxStdout ? kMaxStdout - text.size() : 0;
        text.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    fd.reset();
    if (utf8_first_fault(text)) return {};
    return text;
}

// The started tool: while it has not been reaped, dropping it lets go of the process
// group, kills the group and waits for the tool. The reader threads are stopped and
// joined in every case.
struct CaptureChild {
    int pid = -1;
    CaptureJob& job;
    bool reaped = false;
    std::atomic<bool> stop_readers{false};
    std::atomic<int> readers_done{0};
    std::thread stderr_reader;
    std::thread stdout_reader;

    CaptureChild(int p, CaptureJob& j) : pid(p), job(j) {}
    CaptureChild(const CaptureChild&) = delete;
    CaptureChild& operator=(const CaptureChild&) = delete;
    ~CaptureChild() {
        if (!reaped) {
            release(job);
            kill_and_reap(pid);
        }
        join_readers();
    }

    // The tool's streams normally end with it; a process that left its group may keep
    // them open, so the readers get the grace and are then stopped.
    void join_readers() {
        const auto deadline = Clock::now() + kStreamGrace;
        while (readers_done.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop_readers = true;
        if (stderr_reader.joinable()) stderr_reader.join();
        if (stdout_reader.joinable()) stdout_reader.join();
    }
};

// At most the first `n` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return text.substr(0, i);
}

}  // namespace

Result<fs::path> run_capture(const fs::path& tool, const std::string& encoded, const std::string& device,
                             const fs::path& capture_path, std::uint32_t silence_timeout_s, CaptureJob& job,
                             const ProgressSink& sink) {
    if (is_cancelled(job)) return fail(capture_cancelled("capture cancelled before it started"));

    const auto args = capture_arguments(encoded, device, capture_path);
    auto spawned = spawn_with_pipes(tool, args);
    if (!spawned) return fail(fmt::format("spawn {}", utf8_lossy(tool.string())), spawned.error());

    // Declared before the child guard: the reader threads, joined by the guard, write here.
    auto channel = std::make_shared<LineChannel>();
    std::string stdout_text;
    CaptureChild child(spawned->pid, job);
    // The tool leads a process group of its own: that group is the job.
    attach(job, JobHandle{spawned->pid});
    if (is_cancelled(job)) terminate(job);  // a cancellation that came during the start

    child.stderr_reader = std::thread([fd = std::move(spawned->err), channel, &child]() mutable {
        forward_stderr_lines(std::move(fd), channel, child.stop_readers);
        ++child.readers_done;
    });
    child.stdout_reader = std::thread([fd = std::move(spawned->out), &stdout_text, &child]() mutable {
        stdout_text = collect_stdout(std::move(fd), child.stop_readers);
        ++child.readers_done;
    });

    bool timed_out = false;
    std::string line;
    auto last_output = Clock::now();
    std::optional<Clock::time_point> tool_ended;
    for (;;) {
        const auto got = channel->receive(kPollStep, line);
        if (got == LineChannel::Wait::Closed) break;
        const auto now = Clock::now();
        if (got == LineChannel::Wait::Line) {
            sink(line);
            last_output = now;
            if (is_cancelled(job)) break;
            continue;
        }
        auto ended = child_has_ended(child.pid);
        if (!ended) return fail(ended.error());
        if (*ended) {
            // The tool is gone but something it started still holds standard error.
            if (!tool_ended) tool_ended = now;
            if (now - *tool_ended >= kStreamGrace) break;
            continue;
        }
        if (now - last_output >= std::chrono::seconds(silence_timeout_s)) {
            terminate(job);
            timed_out = true;
            break;
        }
    }
    channel->drop_receiver();

    if (is_cancelled(job)) terminate(job);
    if (auto waited = wait_child_ended(child.pid); !waited) return fail(waited.error());
    // Whatever the tool left running in its group goes with it; the group cannot be
    // reused while the tool is not reaped.
    ::kill(-child.pid, SIGKILL);
    release(job);
    auto code = reap_child(child.pid);
    if (!code) return fail(code.error());
    child.reaped = true;
    child.join_readers();

    if (is_cancelled(job)) return fail(capture_cancelled());
    if (timed_out)
        return failf(
            "tavik-syscap produced no output for {} s and was stopped; the capture is incomplete. Capture is "
            "real-time, so silence means the tap stopped running, not that it finished. See {}",
            silence_timeout_s, kSyscapHint);
    if (*code != 0) return failf("tavik-syscap exited {}: {}. See {}", *code, syscap_exit_meaning(*code), kSyscapHint);
    const std::string_view out = trim_unicode_space(stdout_text);
    if (out.empty()) return fail("tavik-syscap exited 0 but printed no sidecar JSON on stdout");
    if (auto sidecar = parse_capture_sidecar(out); !sidecar)
        return fail(fmt::format("tavik-syscap stdout is not sidecar JSON: {}", first_chars(out, 200)),
                    sidecar.error());
    const fs::path appended = appended_sidecar_path(capture_path);
    if (regular_file(appended)) return appended;
    const fs::path replaced = replaced_sidecar_path(capture_path);
    if (regular_file(replaced)) return replaced;
    return failf("tavik-syscap wrote no sidecar next to {} (looked for {} and {})", utf8_lossy(capture_path.string()),
                 utf8_lossy(appended.string()), utf8_lossy(replaced.string()));
}

}  // namespace tavik::encode
