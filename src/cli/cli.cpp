#include "cli/cli.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app_config/context.hpp"
#include "cli/terminal_text.hpp"
#include "cli/update_once.hpp"
#include "core/json_fields.hpp"
#include "core/json_writer.hpp"
#include "commands/ship_commands.hpp"
#include "core/cpu.hpp"
#include "core/text.hpp"
#include "qc/spec.hpp"
#include "ship/ship_profiles.hpp"
#include "update/release_start.hpp"

namespace tavik::cli {

namespace {

constexpr std::string_view kUsage =
    "usage: tavik-qc-cli [-q | --progress json] COMMAND [--KEY VALUE | --KEY=VALUE]... [--args JSON] [--table]\n"
    "       tavik-qc-cli COMMAND --help\n"
    "       tavik-qc-cli --list | --stdio | --version | -V | --build-info | --help | help [COMMAND] | version\n"
    "\n"
    "Runs one command and prints its JSON answer; an error goes to standard error.\n"
    "Keys are the command's argument keys (--path x.wav --spec umg-atmos --stereo-ref ref.wav);\n"
    "`tavik-qc-cli COMMAND --help` lists them, `tavik-qc-cli --list` names the commands.\n"
    "--args gives the whole argument object as JSON, for values that are not text.\n"
    "--table (check_file, batch_dir) prints the check rows as a table instead of the JSON;\n"
    "(list_specs) the targets' ids and names.\n"
    "A true|false key given bare is true; one left out is false.\n"
    "Progress: a one-line display on a terminal, nothing elsewhere; --progress json writes\n"
    "event lines {\"event\":…,\"payload\":…} to standard error, -q (--quiet) shows none.\n"
    "--stdio reads {\"id\":…,\"cmd\":…,\"args\":{…}} lines and answers each by id as it finishes.\n"
    "--build-info prints the version and the processor tier the measurements run at\n"
    "(TAVIK_CPU_TIER=plain|avx2|avx512 sets a lower one; every tier gives the same answers).\n"
    "\n"
    "Exit status:\n"
    "  0  the command answered (check_file, batch_dir: no check row failed; ship_verify: the\n"
    "     delivery is intact)\n"
    "  1  the command failed (ship_execute: or wrote nothing it was asked to write); the\n"
    "     error is on standard error\n"
    "  2  the command line is wrong: an unknown command, option, key or delivery target, a key\n"
    "     given twice or missing, a value of the wrong kind\n"
    "  3  check_file, batch_dir, export_batch_report: a check row failed (for a folder: or a\n"
    "     file could not be checked); ship_verify: a delivered file is missing, changed or added\n";

const CommandKey* find_key(const CommandSpec& spec, std::string_view camel);

// A word of the command line in an error: whole when it is short and plain, else its quoted
// head (a 900,000-byte path is not echoed back).
std::string word_text(std::string_view w) {
    constexpr std::size_t kShownWhole = 64;
    if (w.size() <= kShownWhole && !utf8_first_fault(w) &&
        std::ranges::none_of(w, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::string(w);
    return quoted_head(w);
}

// The commands whose check rows --table prints (and whose answer carries a verdict).
bool has_verdict(std::string_view command) { return command == "check_file" || command == "batch_dir"; }
// The commands --table is for.
bool has_table(std::string_view command) { return has_verdict(command) || command == "list_specs"; }

// A target id the table lacks, found before anything runs: the text every front end gives,
// with the ids there are.
std::expected<void, std::string> check_spec_id(const CommandSpec& spec, const nlohmann::json& args) {
    if (!find_key(spec, "spec")) return {};
    const auto it = args.find("spec");
    if (it == args.end() || !it->is_string() || find_spec(it->get_ref<const std::string&>())) return {};
    return std::unexpected(unknown_spec_text(it->get_ref<const std::string&>()));
}

// The progress options, before the command or among its keys. Consumes words[i] (and the
// value of --progress) when it is one; false when it is not.
std::expected<bool, std::string> progress_option(std::span<const std::string_view> words, std::size_t& i,
                                                 Progress& progress) {
    const std::string_view w = words[i];
    if (w == "-q" || w == "--quiet") {
        progress = Progress::None;
        return true;
    }
    std::optional<std::string_view> value;
    if (w == "--progress") {
        if (i + 1 >= words.size()) return std::unexpected("--progress needs a value: json");
        value = words[++i];
    } else if (w.starts_with("--progress=")) {
        value = w.substr(std::string_view("--progress=").size());
    } else {
        return false;
    }
    if (*value != "json") return std::unexpected(fmt::format("--progress takes json, found {}", quoted_head(*value)));
    progress = Progress::Json;
    return true;
}

std::string_view type_word(ArgType t) {
    switch (t) {
        case ArgType::Text: return "TEXT";
        case ArgType::Whole: return "NUMBER";
        case ArgType::Flag: return "true|false";
        case ArgType::Record: break;
    }
    return "JSON";
}

// The packaging commands' own key `args` (the delivery's fields) is spelt --ship-args, as
// --args is the whole argument object.
constexpr std::string_view kShipArgsWord = "ship-args";
std::string option_word(std::string_view key) { return key == "args" ? std::string(kShipArgsWord) : kebab_case_key(key); }

bool has_flag_key(const CommandSpec& spec) {
    return std::ranges::any_of(spec.keys, [](const CommandKey& k) { return k.type == ArgType::Flag; });
}

std::string keys_list(const CommandSpec& spec) {
    if (spec.keys.empty()) return "it takes no keys";
    std::string out = "its keys: ";
    for (std::size_t i = 0; i < spec.keys.size(); ++i) {
        if (i) out += ", ";
        out += "--" + option_word(spec.keys[i].name);
    }
    return out;
}

const CommandKey* find_key(const CommandSpec& spec, std::string_view camel) {
    for (const auto& k : spec.keys)
        if (k.name == camel) return &k;
    return nullptr;
}

// A JSON object given on the command line. Text that is not UTF-8 (a file name in another
// encoding) cannot be JSON text: said as such, with what to do.
std::expected<nlohmann::json, std::string> json_object_value(std::string_view word, std::string_view value) {
    if (const auto fault = utf8_first_fault(value))
        return std::unexpected(fmt::format(
                "{} is not valid UTF-8 (byte {}), so it is no JSON text: a file or folder whose name is not valid "
                "UTF-8 cannot be named in it; give it a UTF-8 name (rename it, or link it under one)",
                word, fault->offset));
    auto parsed = parse_request_json(value);
    if (!parsed || !parsed->is_object()) return std::unexpected(fmt::format("{} needs a JSON object", word));
    return std::move(*parsed);
}

// One command-line value as the JSON its key's type asks for.
std::expected<nlohmann::json, std::string> typed_value(const CommandKey& key, std::string_view word,
                                                       std::string_view value) {
    switch (key.type) {
        case ArgType::Text: return nlohmann::json(std::string(value));
        case ArgType::Flag:
            if (value == "true") return nlohmann::json(true);
            if (value == "false") return nlohmann::json(false);
            return std::unexpected(fmt::format("{} needs true or false, found {}", word, word_text(value)));
        case ArgType::Whole: {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || value.empty())
                return std::unexpected(fmt::format("{} needs a whole number, found {}", word, word_text(value)));
            return nlohmann::json(n);
        }
        case ArgType::Record: break;
    }
    return json_object_value(word, value);
}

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

bool answers_bytes(std::string_view command) {
    const CommandSpec* spec = find_command(command);
    return spec && spec->body == AnswerBody::Bytes;
}

// ship_plan and ship_execute read the analysis of their master from this process: a
// command line that holds none checks the master first, against its profile's target.
std::expected<void, std::string> check_master_for_delivery(Dispatcher& d, const CommandLine& cl) {
    if (cl.command != "ship_plan" && cl.command != "ship_execute") return {};
    const auto fields = read_ship_args(cl.args.value("args", nlohmann::json()));
    if (!fields) return {};  // the command itself answers for them
    nlohmann::json check{{"path", fields->path}};
    if (const auto profile = ship::parse_profile_id(fields->profile))
        check["spec"] = std::string(ship::profile_for(*profile).qc_spec_id);
    if (fields->stereo_ref) check["stereoRef"] = *fields->stereo_ref;
    auto answer = d.call("check_file", check);
    if (!answer) return std::unexpected(fmt::format("the check of the master before {} failed: {}", cl.command, answer.error()));
    return {};
}

int run_command(const CommandLine& cl, std::FILE* out, std::FILE* err, bool err_is_terminal, bool out_is_terminal) {
    LineOut err_out(err);
    CommandContext ctx;
    if (cl.progress == Progress::Json) {
        ctx.events = [&err_out](std::string_view event, std::string_view payload) {
            err_out.line(event_line(event, payload));
        };
    } else if (cl.progress == Progress::Auto && err_is_terminal) {
        ctx.events = [&err_out](std::string_view event, std::string_view payload) {
            err_out.status(progress_text(event, payload));
        };
    }
    // Off a terminal, unless asked, a script's log holds the answer and the warnings only.
    ctx.warnings = [&err_out](std::string_view line) { err_out.line(escape_controls(line)); };
    // A folder report's answer is its path: whether a file of it failed comes apart.
    auto report_failed = std::make_shared<std::atomic<bool>>(false);
    ctx.report_verdict = [report_failed](bool failed) { report_failed->store(failed); };
    CommandAnswer answer;
    if (cl.command == "update_install") {
        answer = install_update_once(std::move(ctx), cl.args);
    } else {
        // One command, and the line waits for its answer: one worker does it, and the
        // threads a window keeps for its calls side by side are not started for nothing.
        Dispatcher d(std::move(ctx), {.workers = 1});
        // What the dispatcher would refuse before any work is the command line's fault: a
        // usage error, with the command's usage (or, for a name the table lacks, the hint
        // to the list).
        const CommandSpec* spec = find_command(cl.command);
        auto usable = d.check(cl.command, cl.args);
        if (usable && spec) usable = check_spec_id(*spec, cl.args);
        if (!usable) {
            err_out.line(fmt::format("tavik-qc-cli: {}", escape_controls(usable.error())));
            const std::string more =
                spec ? std::string("\n").append(command_help_text(*spec)) : "tavik-qc-cli --list names the commands\n";
            std::fwrite(more.data(), 1, more.size(), err);
            return kExitUsage;
        }
        // No target is no typo, but it checks nothing: say so where a person looks.
        if (has_verdict(cl.command) && (!cl.args.contains("spec") || cl.args["spec"].is_null()))
            err_out.line("note: no --spec given, so no check rows; tavik-qc-cli list_specs names the delivery targets");
        if (auto checked = check_master_for_delivery(d, cl); !checked) {
            err_out.clear_status();
            err_out.line(escape_controls(checked.error()));
            return kExitCommandFailed;
        }
        answer = d.call(cl.command, cl.args);
    }
    err_out.clear_status();
    if (!answer) {
        err_out.line(escape_controls(answer.error()));
        return kExitCommandFailed;
    }
    if (answers_bytes(cl.command)) {
        // The picture itself, as it is: `tavik-qc-cli background_get > picture.jpg`.
        std::fwrite(answer->data(), 1, answer->size(), out);
        std::fflush(out);
        return kExitOk;
    }
    const int verdict = report_failed->load() ? kExitVerdictFail : verdict_exit_status(cl.command, *answer);
    if (const auto why = unwritten_delivery_text(cl.command, *answer)) err_out.line(*why);
    if (cl.table) {
        auto table = cl.command == "list_specs"
                             ? spec_table_text(*answer)
                             : check_table_text(*answer, use_color(out_is_terminal, std::getenv("NO_COLOR")));
        if (!table) {
            err_out.line(table.error());
            return kExitCommandFailed;
        }
        std::fwrite(table->data(), 1, table->size(), out);
        std::fflush(out);
        return verdict;
    }
    LineOut(out).line(*answer);
    return verdict;
}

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

int run_stdio(std::FILE* in, std::FILE* out) {
    LineOut lines(out);
    std::once_flag answered;  // the first answer confirms this start of the release
    CommandContext ctx;
    Dispatcher d(std::move(ctx));
    while (auto line = read_line(in)) {
        if (line->bytes > kMaxRequestBytes) {
            lines.line(stdio_response_line(nullptr, std::unexpected(oversized_request_text(line->bytes))));
            continue;
        }
        if (line->text.find_first_not_of(" \t") == std::string::npos) continue;
        auto req = parse_request(line->text, DuplicateArgKeys::refuse);
        if (!req) {
            lines.line(stdio_response_line(req.error().id, std::unexpected(req.error().text)));
            continue;
        }
        // Each request's events carry its id (and its run's), so that two runs at once can
        // be told apart.
        std::optional<std::string> run_id;
        if (const auto r = req->args.find("runId"); r != req->args.end() && r->is_string()) run_id = r->get<std::string>();
        EventSink events = [&lines, id = req->id, run_id](std::string_view event, std::string_view payload) {
            lines.line(event_line(event, payload, id, run_id));
        };
        d.invoke(req->cmd, req->args,
                 [&lines, &answered, id = std::move(req->id), bytes = answers_bytes(req->cmd)](CommandAnswer a) {
                     lines.line(stdio_response_line(id, a, bytes ? AnswerBody::Bytes : AnswerBody::Json));
                     std::call_once(answered, update::confirm_running_release_start);
                 },
                 std::move(events));
    }
    // Input that ended without a request ends a start that worked all the same.
    std::call_once(answered, update::confirm_running_release_start);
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

std::string kebab_case_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back('-');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> words) {
    CommandLine cl;
    std::size_t lead = 0;
    for (; lead < words.size(); ++lead) {
        auto taken = progress_option(words, lead, cl.progress);
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) break;
    }
    words = words.subspan(lead);
    if (words.empty()) return std::unexpected("no command given");
    std::string_view first = words[0];
    // `help COMMAND` is `COMMAND --help`.
    if (first == "help" && words.size() == 2 && !words[1].starts_with("-")) {
        if (!find_command(words[1]))
            return std::unexpected(fmt::format("unknown command {}; tavik-qc-cli --list names them", word_text(words[1])));
        cl.mode = Mode::CommandHelp;
        cl.command = std::string(words[1]);
        return cl;
    }
    if (first == "--help" || first == "-h" || first == "help" || first == "--stdio" || first == "--list" ||
        first == "--version" || first == "-V" || first == "version" || first == "--build-info") {
        if (words.size() > 1) return std::unexpected(fmt::format("{} takes nothing more", word_text(first)));
        cl.mode = first == "--stdio"                                          ? Mode::Stdio
                  : first == "--list"                                         ? Mode::List
                  : first == "--version" || first == "-V" || first == "version" ? Mode::Version
                  : first == "--build-info"                                   ? Mode::BuildInfo
                                                                              : Mode::Help;
        return cl;
    }
    if (first.starts_with("-")) return std::unexpected(fmt::format("unknown option {}", word_text(first)));
    cl.mode = Mode::Command;
    cl.command = std::string(first);
    // A name the table lacks is the dispatcher's to refuse, in its own words.
    const CommandSpec* spec = find_command(first);
    for (std::string_view w : words.subspan(1))
        if (w == "--help" || w == "-h") {
            if (!spec)
                return std::unexpected(fmt::format("unknown command {}; tavik-qc-cli --list names them", word_text(first)));
            cl.mode = Mode::CommandHelp;
            return cl;
        }

    std::optional<nlohmann::json> whole;
    std::vector<std::pair<std::string, nlohmann::json>> keyed;
    std::set<std::string> seen;
    const auto once = [&](const std::string& camel, std::string_view shown) -> std::expected<void, std::string> {
        if (!seen.insert(camel).second) return std::unexpected(fmt::format("{} is given twice", word_text(shown)));
        return {};
    };
    const auto unknown = [&](std::string_view shown) {
        return std::unexpected(fmt::format("{} takes no key {} ({})", first, word_text(shown), keys_list(*spec)));
    };
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto taken = progress_option(words, i, cl.progress);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) continue;
        std::string_view w = words[i];
        if (!w.starts_with("--") || w.size() == 2)
            return std::unexpected(fmt::format("expected --KEY VALUE, found {}", word_text(w)));
        std::string_view name = w.substr(2);
        std::optional<std::string_view> value;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const std::string shown = fmt::format("--{}", name);
        if (name == "table" && !value) {
            if (!has_table(first))
                return std::unexpected(fmt::format("--table is for check_file, batch_dir and list_specs, not {}", first));
            if (cl.table) return std::unexpected("--table is given twice");
            cl.table = true;
            continue;
        }
        const std::string camel = name == kShipArgsWord && spec && find_key(*spec, "args") ? "args" : camel_case_key(name);
        const CommandKey* key = spec ? find_key(*spec, camel) : nullptr;
        // A true-or-false key stands alone as true: --write, as --write true.
        if (!value && key && key->type == ArgType::Flag && (i + 1 >= words.size() || words[i + 1].starts_with("-"))) {
            if (auto s = once(camel, shown); !s) return std::unexpected(s.error());
            keyed.emplace_back(camel, true);
            continue;
        }
        if (!value) {
            if (i + 1 >= words.size()) return std::unexpected(fmt::format("{} needs a value", word_text(shown)));
            value = words[++i];
        }
        if (name == "args") {
            if (whole) return std::unexpected("--args is given twice");
            auto parsed = json_object_value("--args", *value);
            if (!parsed) return std::unexpected(parsed.error());
            whole = std::move(*parsed);
            continue;
        }
        if (!spec) {
            // Passed on as text; the dispatcher answers for the name.
            if (auto s = once(camel, shown); !s) return std::unexpected(s.error());
            keyed.emplace_back(camel, std::string(*value));
            continue;
        }
        if (!key) return unknown(shown);
        if (auto s = once(camel, shown); !s) return std::unexpected(s.error());
        auto v = typed_value(*key, word_text(shown), *value);
        if (!v) return std::unexpected(v.error());
        keyed.emplace_back(camel, std::move(*v));
    }
    if (whole) {
        for (const auto& [k, v] : whole->items()) {
            if (spec && !find_key(*spec, k)) return unknown(fmt::format("{} (in --args)", quoted_head(k)));
            if (seen.contains(k))
                return std::unexpected(fmt::format("--{} is given twice (in --args and on its own)", option_word(k)));
        }
        cl.args = std::move(*whole);
    }
    for (auto& [k, v] : keyed) cl.args[k] = std::move(v);
    // An absent switch is off: ship_execute --write alone writes, allowing no failure.
    if (spec)
        for (const auto& k : spec->keys)
            if (k.type == ArgType::Flag && k.required && !cl.args.contains(k.name)) cl.args[std::string(k.name)] = false;
    return cl;
}

std::string command_help_text(const CommandSpec& spec) {
    std::string out = fmt::format("usage: tavik-qc-cli {}", spec.name);
    for (const auto& k : spec.keys) {
        const std::string key = fmt::format("--{} {}", option_word(k.name), type_word(k.type));
        out += k.required ? " " + key : " [" + key + "]";
    }
    if (has_table(spec.name)) out += " [--table]";
    out += fmt::format("\n\n{}.\n", spec.purpose);
    if (!spec.keys.empty()) {
        out += "\nKeys:\n";
        for (const auto& k : spec.keys)
            out += fmt::format("  --{:<22} {:<10} {}\n", option_word(k.name), type_word(k.type),
                               k.required ? "required" : "optional");
    }
    if (spec.name == "list_specs") out += "\n--table prints the targets' ids and names instead of the JSON answer.\n";
    if (has_verdict(spec.name))
        out += "\n--table prints the check rows as a table instead of the JSON answer; a folder's ends with\n"
               "one line counting its files passed, warned, failed and not checked.\n"
               "Exit status 3: a check row failed (batch_dir: or a file could not be analysed).\n";
    if (find_key(spec, "args") && (spec.name == "ship_plan" || spec.name == "ship_execute")) {
        out += "\n--ship-args is a JSON object of the delivery's fields (keys as written here):\n";
        for (const auto& f : ship_args_fields())
            out += fmt::format("  {:<22} {:<10} {}\n", f.name, f.type, f.required ? "required" : "optional");
        out += "  profile is one of these, each needing the fields after it non-empty:\n";
        for (const auto& p : ship::all_profiles()) {
            // The catalogue names its fields in kebab case; the record's keys, the one
            // spelling this text uses, are the same words in snake case.
            std::string fields;
            for (ship::NamingField f : p.required_fields) {
                std::string key(ship::naming_field_text(f));
                std::ranges::replace(key, '-', '_');
                fields += (fields.empty() ? "" : ", ") + key;
            }
            out += fmt::format("    {:<22} {}\n", ship::profile_id_name(p.id), fields);
        }
    }
    if (has_flag_key(spec))
        out += "\nA true|false key given bare is true; one left out is false.\n";
    if (spec.name == "export_batch_report")
        out += "\nExit status 3: the report was written and a file of the folder failed a check row or\n"
               "could not be checked.\n";
    if (spec.name == "ship_plan" || spec.name == "ship_execute")
        out += "\nWithout an analysis of the master in this process, the master is checked first\n"
               "(as check_file does, against the profile's delivery target); its progress goes to\n"
               "standard error.\n";
    out += "--args JSON gives the whole argument object instead of the keys.\n";
    return out;
}

std::string command_list_text() {
    std::size_t width = 0;
    for (const auto& c : command_table()) width = std::max(width, c.name.size());
    std::string out;
    for (const auto& c : command_table()) out += fmt::format("{:<{}}  {}\n", c.name, width, c.purpose);
    return out;
}

std::string version_text() {
    return fmt::format("tavik-qc-cli {}\n", app_config::semver_text(app_config::builtin_app_identity().version));
}

std::string build_info_text() { return fmt::format("{}processor tier: {}\n", version_text(), cpu_tier_text()); }

std::string stdio_response_line(const nlohmann::json& id, const CommandAnswer& answer, AnswerBody body) {
    json::Writer w;
    {
        auto o = w.object();
        json::write_json_value(o.key("id"), id);
        json::serialize_field_bool(o, "ok", answer.has_value());
        if (answer) {
            o.key("value").raw(answer_value_json(*answer, body));  // spliced as the command wrote it
        } else {
            json::serialize_field_string(o, "error", answer.error());
        }
    }
    return w.take();
}

std::string event_line(std::string_view event, std::string_view payload, const nlohmann::json& id,
                       const std::optional<std::string>& run_id) {
    json::Writer w;
    {
        auto o = w.object();
        json::serialize_field_string(o, "event", event);
        json::write_json_value(o.key("id"), id);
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

namespace {

// Text from files (names, notes) on a terminal: blanks for control characters and runs
// of white space, so it cannot drive the terminal nor break the table's lines.
std::string one_line(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Characters, not bytes: the rows hold "≥", "±" and "—".
std::size_t width_of(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string cut(std::string_view text, std::size_t width) {
    std::string t = one_line(text);
    if (width_of(t) <= width) return t;
    std::size_t chars = 0, at = 0;
    for (; at < t.size(); ++at) {
        if ((static_cast<unsigned char>(t[at]) & 0xC0) != 0x80 && ++chars == width) break;
    }
    return t.substr(0, at) + "…";
}

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t w = width_of(text); w < width; ++w) out.push_back(' ');
    return out;
}

std::string text_of(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<double> number_of(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

void append_analysis_table(std::string& out, const nlohmann::json& a, bool color) {
    const nlohmann::json probe = a.value("probe", nlohmann::json::object());
    out += fmt::format("\nFile      {}\n", one_line(text_of(probe, "path")));
    out += fmt::format("Format    {}, {} channels, {} Hz, {:.2f} s\n", one_line(text_of(probe, "format")),
                       text_of(probe, "channels"), text_of(probe, "sample_rate"),
                       number_of(probe, "duration_secs").value_or(0.0));
    if (const auto loud = a.find("loudness"); loud != a.end() && loud->is_object()) {
        if (const auto lufs = number_of(*loud, "integrated_lufs")) {
            const auto tp = number_of(*loud, "true_peak_dbtp");
            out += fmt::format("Loudness  {:.1f} LUFS integrated, true peak {} (basis {})\n", *lufs,
                               tp ? fmt::format("{:.2f} dBTP", *tp) : std::string("n/a"), text_of(*loud, "basis"));
        }
    }
    const auto report = a.find("report");
    if (report == a.end() || !report->is_object()) {
        out += "No check rows (no delivery target).\n";
        return;
    }
    out += fmt::format("Target    {} ({})\n\n", one_line(text_of(*report, "spec_name")),
                       one_line(text_of(*report, "spec_id")));
    const nlohmann::json rows = report->value("items", nlohmann::json::array());
    std::size_t wn = width_of("Check");
    for (const auto& r : rows) wn = std::max(wn, width_of(one_line(text_of(r, "name"))));
    constexpr std::size_t we = 44, wa = 40;
    out += fmt::format("{}  {}  {}  Actual\n", pad("Status", 6), pad("Check", wn), pad("Expected", we));
    out += fmt::format("{}  {}  {}  {}\n", std::string(6, '-'), std::string(wn, '-'), std::string(we, '-'),
                       std::string(wa, '-'));
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPaint = {
            {{"Pass", "32"}, {"Warn", "33"}, {"Fail", "31"}, {"Skip", "90"}}};
    std::array<std::size_t, 4> counts{};
    std::string notes;
    for (const auto& r : rows) {
        const std::string status = text_of(r, "status");
        std::string shown = pad(one_line(status), 6);
        for (std::size_t i = 0; i < kPaint.size(); ++i) {
            if (status != kPaint[i].first) continue;
            ++counts[i];
            if (color) shown = fmt::format("\x1b[{}m{}\x1b[0m", kPaint[i].second, shown);
        }
        out += fmt::format("{}  {}  {}  {}\n", shown, pad(one_line(text_of(r, "name")), wn),
                           pad(cut(text_of(r, "expected"), we), we), cut(text_of(r, "actual"), wa));
        const std::string note = one_line(text_of(r, "note"));
        if ((status == "Warn" || status == "Fail") && !note.empty())
            notes += fmt::format("  {}: {}\n", one_line(text_of(r, "name")), note);
    }
    out += fmt::format("\n{} {}: {} Pass, {} Warn, {} Fail, {} Skip\n", rows.size(), rows.size() == 1 ? "check" : "checks",
                       counts[0], counts[1], counts[2], counts[3]);
    if (!notes.empty()) out += "\nNotes on the rows that warn or fail:\n" + notes;
}

// Whether an analysis's check rows hold a row of this status.
bool has_row(const nlohmann::json& analysis, std::string_view status) {
    if (!analysis.is_object()) return false;
    const auto report = analysis.find("report");
    if (report == analysis.end() || !report->is_object()) return false;
    for (const auto& r : report->value("items", nlohmann::json::array()))
        if (r.is_object() && r.value("status", "") == status) return true;
    return false;
}

bool has_failing_row(const nlohmann::json& analysis) { return has_row(analysis, "Fail"); }

// The closing line of a batch's table: each file is failed (a row failed), warned (a row
// warned), passed, or not checked (it could not be analysed, or there was no target).
std::string batch_count_line(const nlohmann::json& entries) {
    std::size_t passed = 0, warned = 0, failed = 0, unchecked = 0;
    for (const auto& e : entries) {
        const auto a = e.find("analysis");
        const bool checked = a != e.end() && a->is_object() && a->contains("report") && (*a)["report"].is_object();
        if (!checked) ++unchecked;
        else if (has_row(*a, "Fail")) ++failed;
        else if (has_row(*a, "Warn")) ++warned;
        else ++passed;
    }
    return fmt::format("\n{} {}: {} passed, {} warned, {} failed, {} not checked\n", entries.size(),
                       entries.size() == 1 ? "file" : "files", passed, warned, failed, unchecked);
}

}  // namespace

std::expected<std::string, std::string> check_table_text(std::string_view answer, bool color) {
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    std::string out;
    if (v.is_object()) {
        append_analysis_table(out, v, color);
    } else if (v.is_array()) {
        for (const auto& e : v) {
            if (!e.is_object()) return std::unexpected("not a batch_dir answer");
            if (const auto a = e.find("analysis"); a != e.end() && a->is_object()) {
                append_analysis_table(out, *a, color);
            } else {
                out += fmt::format("\nFile      {}\nError     {}\n", one_line(text_of(e, "path")),
                                   one_line(text_of(e, "error")));
            }
        }
        if (v.empty()) out += "No masters in the folder.\n";
        else out += batch_count_line(v);
    } else {
        return std::unexpected("not a check_file or batch_dir answer");
    }
    return out;
}

std::expected<std::string, std::string> spec_table_text(std::string_view answer) {
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    if (!v.is_array()) return std::unexpected("not a list_specs answer");
    std::size_t wi = width_of("Target");
    for (const auto& r : v) {
        if (!r.is_object()) return std::unexpected("not a list_specs answer");
        wi = std::max(wi, width_of(one_line(text_of(r, "id"))));
    }
    std::string out = fmt::format("{}  Name\n{}  {}\n", pad("Target", wi), std::string(wi, '-'), std::string(4, '-'));
    for (const auto& r : v) out += fmt::format("{}  {}\n", pad(one_line(text_of(r, "id")), wi), one_line(text_of(r, "name")));
    return out;
}

int verdict_exit_status(std::string_view command, std::string_view answer) {
    if (command == "ship_verify") {
        const auto v = nlohmann::json::parse(answer, nullptr, false);
        return v.is_object() && v.value("ok", false) ? kExitOk : kExitVerdictFail;
    }
    if (command == "ship_execute") return unwritten_delivery_text(command, answer) ? kExitCommandFailed : kExitOk;
    if (!has_verdict(command)) return kExitOk;
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    if (command == "check_file") return has_failing_row(v) ? kExitVerdictFail : kExitOk;
    if (!v.is_array()) return kExitOk;
    for (const auto& e : v) {
        if (!e.is_object()) continue;
        const auto a = e.find("analysis");
        if (a == e.end() || !a->is_object() || has_failing_row(*a)) return kExitVerdictFail;
    }
    return kExitOk;
}

std::optional<std::string> unwritten_delivery_text(std::string_view command, std::string_view answer) {
    if (command != "ship_execute") return std::nullopt;
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    // A dry run and a delivery that shipped in spite of failed checks (as asked) answered;
    // an incomplete one did not.
    if (!v.is_object() || v.value("manifest_status", "") != "incomplete") return std::nullopt;
    const auto reason = v.find("reason");
    return fmt::format("ship_execute: the delivery was not written: {}",
                       reason != v.end() && reason->is_string() ? reason->get<std::string>() : "no reason given");
}

bool use_color(bool out_is_terminal, const char* no_color) {
    return out_is_terminal && (no_color == nullptr || *no_color == '\0');
}

int run(std::span<const std::string_view> words, std::FILE* in, std::FILE* out, std::FILE* err,
        bool err_is_terminal, bool out_is_terminal) {
    auto cl = parse_command_line(words);
    const auto put = [](std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); };
    if (!cl) {
        // The usage of the command named, when there is one; else the whole usage.
        const CommandSpec* spec = words.empty() ? nullptr : find_command(words[0]);
        put(err, fmt::format("tavik-qc-cli: {}\n\n", cl.error()));
        put(err, spec ? command_help_text(*spec) : std::string(kUsage));
        return kExitUsage;
    }
    // A start of a release from an install folder first tells what became of an update
    // that could not start; once it has answered, it confirms that it works.
    if (const auto notice = update::begin_running_release_start())
        put(err, fmt::format("tavik-qc-cli: {}\n", escape_controls(*notice)));
    int status = kExitUsage;
    switch (cl->mode) {
        case Mode::Help: put(out, kUsage); status = kExitOk; break;
        case Mode::Version: put(out, version_text()); status = kExitOk; break;
        case Mode::BuildInfo: put(out, build_info_text()); status = kExitOk; break;
        case Mode::List: put(out, command_list_text()); status = kExitOk; break;
        case Mode::CommandHelp: put(out, command_help_text(*find_command(cl->command))); status = kExitOk; break;
        case Mode::Stdio: return run_stdio(in, out);
        case Mode::Command: status = run_command(*cl, out, err, err_is_terminal, out_is_terminal); break;
    }
    std::fflush(out);
    update::confirm_running_release_start();
    return status;
}

}  // namespace tavik::cli
