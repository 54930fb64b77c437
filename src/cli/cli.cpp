#include "cli/cli.hpp"

#include <cctype>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/json_writer.hpp"

namespace tavik::cli {

namespace {

constexpr std::string_view kUsage =
    "usage: tavik-qc-cli COMMAND [--KEY VALUE]... [--args JSON]\n"
    "       tavik-qc-cli --stdio\n"
    "       tavik-qc-cli --list\n"
    "\n"
    "Runs one command and prints its JSON answer; an error goes to standard error (exit 1).\n"
    "Keys are the command's argument keys (--path x.wav --spec umg-atmos --stereo-ref ref.wav);\n"
    "--args gives the whole argument object as JSON, for values that are not text.\n"
    "--stdio reads {\"id\":…,\"cmd\":…,\"args\":{…}} lines and answers each by id as it finishes.\n";

// Writes whole lines to one stream, one writer at a time (answers and events come from
// several worker threads).
class LineOut {
public:
    explicit LineOut(std::FILE* f) : f_(f) {}
    void line(std::string_view text) {
        std::lock_guard lock(mutex_);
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

bool answers_bytes(std::string_view command) {
    const CommandSpec* spec = find_command(command);
    return spec && spec->body == AnswerBody::Bytes;
}

int run_command(const CommandLine& cl, std::FILE* out, std::FILE* err, bool err_is_terminal) {
    LineOut err_out(err);
    CommandContext ctx;
    if (err_is_terminal) {
        ctx.events = [&err_out](std::string_view event, std::string_view payload) {
            err_out.status(progress_text(event, payload));
        };
    } else {
        ctx.events = [&err_out](std::string_view event, std::string_view payload) {
            err_out.line(event_line(event, payload));
        };
    }
    CommandAnswer answer;
    {
        Dispatcher d(std::move(ctx));
        answer = d.call(cl.command, cl.args);
    }
    err_out.clear_status();
    if (!answer) {
        err_out.line(answer.error());
        return kExitCommandFailed;
    }
    if (answers_bytes(cl.command)) {
        // The picture itself, as it is: `tavik-qc-cli background_get > picture.jpg`.
        std::fwrite(answer->data(), 1, answer->size(), out);
        std::fflush(out);
        return kExitOk;
    }
    LineOut(out).line(*answer);
    return kExitOk;
}

int run_stdio(std::FILE* in, std::FILE* out) {
    LineOut lines(out);
    CommandContext ctx;
    ctx.events = [&lines](std::string_view event, std::string_view payload) { lines.line(event_line(event, payload)); };
    Dispatcher d(std::move(ctx));
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF || !line.empty();) {
        if (c != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) {
            auto req = parse_stdio_request(line);
            if (!req) {
                lines.line(stdio_response_line(req.error().first, std::unexpected(req.error().second)));
            } else {
                d.invoke(req->cmd, req->args,
                         [&lines, id = std::move(req->id), bytes = answers_bytes(req->cmd)](CommandAnswer a) {
                    lines.line(stdio_response_line(id, a, bytes ? AnswerBody::Bytes : AnswerBody::Json));
                });
            }
        }
        line.clear();
        if (c == EOF) break;
    }
    return kExitOk;  // the dispatcher answers everything in flight before it goes
}

}  // namespace

std::string camel_case_key(std::string_view key) {
    std::string out;
    bool upper = false;
    for (char c : key) {
        if (c == '-' && !out.empty()) {
            upper = true;
            continue;
        }
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> words) {
    CommandLine cl;
    if (words.empty()) return std::unexpected("no command given");
    std::string_view first = words[0];
    if (first == "--help" || first == "-h") {
        if (words.size() > 1) return std::unexpected(fmt::format("{} takes nothing more", first));
        cl.mode = Mode::Help;
        return cl;
    }
    if (first == "--stdio" || first == "--list") {
        if (words.size() > 1) return std::unexpected(fmt::format("{} takes nothing more", first));
        cl.mode = first == "--stdio" ? Mode::Stdio : Mode::List;
        return cl;
    }
    if (first.starts_with("-")) return std::unexpected(fmt::format("unknown option {}", first));
    cl.mode = Mode::Command;
    cl.command = std::string(first);
    std::optional<nlohmann::json> whole;
    std::vector<std::pair<std::string, std::string>> keyed;
    for (std::size_t i = 1; i < words.size(); i += 2) {
        std::string_view w = words[i];
        if (!w.starts_with("--") || w.size() == 2)
            return std::unexpected(fmt::format("expected --KEY VALUE, found {}", w));
        if (i + 1 >= words.size()) return std::unexpected(fmt::format("{} needs a value", w));
        std::string_view value = words[i + 1];
        if (w == "--args") {
            auto parsed = nlohmann::json::parse(value, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object())
                return std::unexpected("--args needs a JSON object");
            whole = std::move(parsed);
        } else {
            keyed.emplace_back(camel_case_key(w.substr(2)), std::string(value));
        }
    }
    if (whole) cl.args = std::move(*whole);
    for (auto& [k, v] : keyed) cl.args[k] = std::move(v);
    return cl;
}

std::string_view usage_text() { return kUsage; }

std::expected<StdioRequest, std::pair<nlohmann::json, std::string>> parse_stdio_request(std::string_view line) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object())
        return std::unexpected(std::pair{nlohmann::json(), std::string("invalid request: not a JSON object")});
    StdioRequest r;
    if (auto it = v.find("id"); it != v.end()) r.id = *it;
    auto cmd = v.find("cmd");
    if (cmd == v.end() || !cmd->is_string())
        return std::unexpected(std::pair{r.id, std::string("invalid request: \"cmd\" must be a string")});
    r.cmd = cmd->get<std::string>();
    if (auto it = v.find("args"); it != v.end() && !it->is_null()) {
        if (!it->is_object())
            return std::unexpected(std::pair{r.id, std::string("invalid request: \"args\" must be an object")});
        r.args = *it;
    }
    return r;
}

std::string stdio_response_line(const nlohmann::json& id, const CommandAnswer& answer, AnswerBody body) {
    json::Writer w;
    {
        auto o = w.object();
        json::write_json_value(o.key("id"), id);
        json::serialize_field_bool(o, "ok", answer.has_value());
        if (answer && body == AnswerBody::Bytes) {
            auto bytes = o.key("value").array();
            for (const char c : *answer) bytes.next().u64(static_cast<unsigned char>(c));
        } else if (answer) {
            o.key("value").raw(*answer);  // spliced as the command wrote it
        } else {
            json::serialize_field_string(o, "error", answer.error());
        }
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
    if (event == "album-progress" && v.is_object() && v.value("total", 0) > 0) {
        text = fmt::format("measuring track {}/{}: {}", v.value("done", 0), v.value("total", 0),
                           v.value("current", std::string()));
    } else {
        text = fmt::format("{}: {}", event, payload);
    }
    // A track title is text from a file name: it must not drive the terminal.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

int run(std::span<const std::string_view> words, std::FILE* in, std::FILE* out, std::FILE* err,
        bool err_is_terminal) {
    auto cl = parse_command_line(words);
    if (!cl) {
        std::fprintf(err, "tavik-qc-cli: %s\n\n%.*s", cl.error().c_str(), static_cast<int>(kUsage.size()), kUsage.data());
        return kExitUsage;
    }
    switch (cl->mode) {
        case Mode::Help: std::fwrite(kUsage.data(), 1, kUsage.size(), out); return kExitOk;
        case Mode::List:
            for (const auto& c : command_table()) std::fprintf(out, "%.*s\n", static_cast<int>(c.name.size()), c.name.data());
            return kExitOk;
        case Mode::Stdio: return run_stdio(in, out);
        case Mode::Command: return run_command(*cl, out, err, err_is_terminal);
    }
    return kExitUsage;
}

}  // namespace tavik::cli
