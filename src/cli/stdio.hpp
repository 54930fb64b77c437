#pragma once
// The standard streams: whole lines from many threads, and the --stdio loop.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"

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

// {"id":…,"ok":true,"value":…} / {"id":…,"ok":false,"error":"…"} (no line end). A byte
// answer's value is the array of its byte values. `id_text`, when given, is a number id as
// it was sent (Request::id_text), echoed as it came.
std::string stdio_response_line(const nlohmann::json& id, const CommandAnswer& answer,
                                AnswerBody body = AnswerBody::Json, std::string_view id_text = {});
// {"event":"…","payload":…} (no line end); with `id`, the event line of one --stdio request
// {"event":"…","id":…,"runId":"…","payload":…}: the request's id, and the run's id when
// the request named one.
std::string event_line(std::string_view event, std::string_view payload);
std::string event_line(std::string_view event, std::string_view payload, const nlohmann::json& id,
                       const std::optional<std::string>& run_id, std::string_view id_text = {});
// The one-line progress display of an event on a terminal (no control characters).
std::string progress_text(std::string_view event, std::string_view payload);

}  // namespace tavik::cli
