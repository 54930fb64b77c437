#include "cli/stdio.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/args.hpp"
#include "core/json_fields.hpp"
#include "core/json_writer.hpp"
#include "update/release_start.hpp"

namespace tavik::cli {

namespace {

// One line of standard input, without its end; none at the end of the input. A line
// longer than a request may be is not kept: only its length is counted, to the end of
// the line.
struct InputLine {
    std::string text;
    std::size_t bytes = 0;
};
std::optional<InputLine> read_line(std::FILE* in) {
    InputLine l;
    int c;
    while ((c = std::getc(in)) != EOF && c != '\n') {
        if (++l.bytes <= kMaxRequestBytes + 1) l.text.push_back(static_cast<char>(c));
    }
    if (c == EOF && l.bytes == 0) return std::nullopt;
    if (l.bytes <= kMaxRequestBytes + 1 && !l.text.empty() && l.text.back() == '\r') {
        l.text.pop_back();
        --l.bytes;
    }
    return l;
}

}  // namespace

int run_stdio(std::FILE* in, std::FILE* out) {
    LineOut lines(out);
    CommandContext ctx;
    Dispatcher d(std::move(ctx));
    // Up and reading requests: this start of the release works, whatever the client does.
    update::confirm_running_release_start();
    while (auto line = read_line(in)) {
        if (line->bytes > kMaxRequestBytes) {
            lines.line(stdio_response_line(nullptr, std::unexpected(oversized_request_text(line->bytes))));
            continue;
        }
        // Every line gets its answer, a blank one too.
        auto req = parse_request(line->text, DuplicateArgKeys::refuse);
        if (!req) {
            lines.line(stdio_response_line(req.error().id, std::unexpected(req.error().text), AnswerBody::Json,
                                           req.error().id_text));
            continue;
        }
        // Each request's events carry its id (and its run's), so that two runs at once can
        // be told apart.
        std::optional<std::string> run_id;
        if (const auto r = req->args.find("runId"); r != req->args.end() && r->is_string()) run_id = r->get<std::string>();
        EventSink events = [&lines, id = req->id, id_text = req->id_text, run_id](std::string_view event,
                                                                                   std::string_view payload) {
            lines.line(event_line(event, payload, id, run_id, id_text));
        };
        d.invoke(req->cmd, req->args,
                 [&lines, id = std::move(req->id), id_text = req->id_text,
                  bytes = answers_bytes(req->cmd)](CommandAnswer a) {
                     lines.line(stdio_response_line(id, a, bytes ? AnswerBody::Bytes : AnswerBody::Json, id_text));
                 },
                 std::move(events));
    }
    return kExitOk;  // the dispatcher answers everything in flight before it goes
}

namespace {

// The id as it was sent when it is a number, else as read.
void write_id(json::ObjectWriter& o, const nlohmann::json& id, std::string_view id_text) {
    if (!id_text.empty() && id.is_number()) o.key("id").raw(id_text);
    else json::write_json_value(o.key("id"), id);
}

}  // namespace

std::string stdio_response_line(const nlohmann::json& id, const CommandAnswer& answer, AnswerBody body,
                                std::string_view id_text) {
    json::Writer w;
    {
        auto o = w.object();
        write_id(o, id, id_text);
        json::serialize_field_bool(o, "ok", answer.has_value());
        if (answer) {
            o.key("value").raw(answer_value_json(*answer, body));  // spliced as the command wrote it
        } else {
            json::serialize_field_string(o, "error", answer.error().text);
            if (!answer.error().kind.empty()) {
                json::serialize_field_string(o, "kind", answer.error().kind);
                if (!answer.error().path.empty()) json::serialize_field_string(o, "path", answer.error().path);
                if (!answer.error().running.empty())
                    json::serialize_field_vec_string(o, "running", answer.error().running);
            }
        }
    }
    return w.take();
}

std::string event_line(std::string_view event, std::string_view payload, const nlohmann::json& id,
                       const std::optional<std::string>& run_id, std::string_view id_text) {
    json::Writer w;
    {
        auto o = w.object();
        json::serialize_field_string(o, "event", event);
        write_id(o, id, id_text);
        if (run_id) json::serialize_field_string(o, "runId", *run_id);
        o.key("payload").raw(payload);
    }
    return w.take();
}

std::string event_line(std::string_view event, std::string_view payload) {
    json::Writer w;
    {
        auto o = w.object();
        json::serialize_field_string(o, "event", event);
        o.key("payload").raw(payload);
    }
    return w.take();
}

std::string progress_text(std::string_view event, std::string_view payload) {
    auto v = nlohmann::json::parse(payload, nullptr, false);
    std::string text;
    if ((event == "album-progress" || event == "batch-progress") && v.is_object() && v.value("total", 0) > 0) {
        text = fmt::format("{} {}/{}{}{}", event == "album-progress" ? "measured track" : "analysed file",
                           v.value("done", 0), v.value("total", 0), v.value("current", std::string()).empty() ? "" : ": ",
                           v.value("current", std::string()));
        // The files being read, each with how much of its audio is read.
        if (const auto r = v.find("reading"); r != v.end() && r->is_array()) {
            const char* lead = "; reading";
            for (const auto& f : *r) {
                if (!f.is_object() || f.value("total_bytes", 0.0) <= 0) continue;
                text += fmt::format("{} {} {:.0f}%", lead, f.value("name", std::string()),
                                    100.0 * f.value("done_bytes", 0.0) / f.value("total_bytes", 0.0));
                lead = ",";
            }
        }
    } else if (event == "check-progress" && v.is_object() && v.value("total_bytes", 0) > 0) {
        const double done = v.value("done_bytes", 0.0), total = v.value("total_bytes", 0.0);
        text = fmt::format("checking: {:.0f} of {:.0f} MB read ({:.0f}%)", done / 1e6, total / 1e6, 100.0 * done / total);
    } else {
        text = fmt::format("{}: {}", event, payload);
    }
    // A track title is text from a file name: it must not drive the terminal.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

}  // namespace tavik::cli
