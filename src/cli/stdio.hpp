#pragma once
// The standard streams: whole lines from many threads, and the --stdio loop.
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tavik::cli {

// Writes whole lines to one stream, one writer at a time (answers and events come from
// several worker threads).
class LineOut {
public:
    explicit LineOut(std::FILE* f) : f_(f) {}
    // A line never lands inside the progress display: the display goes first, and the next
    // event shows it again.
    void line(std::string_view text) {
        std::lock_guard lock(mutex_);
        if (shown_) {
            std::fputs("\r\x1b[K", f_);
            shown_ = false;
        }
        std::fwrite(text.data(), 1, text.size(), f_);
        std::fputc('\n', f_);
        std::fflush(f_);
    }
    // Rewrites the terminal's current line.
    void status(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::fputs("\r\x1b[K", f_);
        std::fwrite(text.data(), 1, text.size(), f_);
        std::fflush(f_);
        shown_ = true;
    }
    void clear_status() {
        std::lock_guard lock(mutex_);
        if (!shown_) return;
        std::fputs("\r\x1b[K", f_);
        std::fflush(f_);
        shown_ = false;
    }

private:
    std::mutex mutex_;
    std::FILE* f_;
    bool shown_ = false;
};

// Answers the requests of `in`, one a line, on `out`, each by its id as it finishes; once
// the dispatcher is built, confirms this start of the release.
int run_stdio(std::FILE* in, std::FILE* out);

}  // namespace tavik::cli
