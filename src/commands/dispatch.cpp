/*
 * Turns a command name and a JSON object into one answer. A static table ties each name to its
 * handler, run mode, join text, answer body and accepted keys. Routing looks the name up, refuses
 * unknown keys and lets the handler turn the arguments into a job, which then runs on the caller's
 * thread or on the pool, with its exceptions answered through the join text. Each answer leaves
 * through one wrapper that shortens echoed input in errors and repairs UTF-8. The check path stops
 * once the job is built, and the blocking call is an invoke whose reply fulfils a promise.
 */
#include "commands/dispatch.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/app_commands.hpp"
#include "commands/encode_commands.hpp"
#include "commands/qc_commands.hpp"
#include "commands/ship_commands.hpp"
#include "commands/stereo_album.hpp"
#include "commands/strip_commands.hpp"
#include "commands/update_commands.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "qc/spec.hpp"

namespace tavik {

// A name of up to a line's length is quoted by its head only.
std::string command_not_found_text(std::string_view name) {
    // The limit counts bytes: a name of 64 bytes is quoted whole, one of 65 goes through
    // quoted_head.
    return fmt::format("Command {} not found", name.size() <= 64 ? std::string(name) : quoted_head(name));
}

// ---- Running a command -------------------------------------------------------------------

CommandAnswer run_guarded(CommandJob& job, std::string_view join_text) {
    // Filled by the catch blocks only. A job that returns, with a value or with its own error,
    // leaves from inside the try and never meets the join text.
    std::string why;
    try {
        return job();
    } catch (const std::exception& e) {
        why = fmt::format("the worker ended abnormally: {}", e.what());
    } catch (...) {
        // An exception outside the std::exception family carries no text that could be read here.
        why = "the worker ended abnormally";
    }
    // The join text is known only at run time, so fmt cannot check it while compiling; it must
    // hold a single {}. With "task join: {}" and an exception saying "bad", the error reads "task
    // join: the worker ended abnormally: bad".
    return std::unexpected(fmt::format(fmt::runtime(join_text), why));
}

// ---- The commands answered here ----------------------------------------------------------

namespace {

// Reads no arguments, so preparing it gives no argument error; the rows are gathered when the job
// runs.
std::expected<CommandJob, std::string> list_specs_command(const nlohmann::json&, const CommandContext&) {
    return CommandJob([] { return json_answer(list_spec_rows(), serialize_spec_list_rows); });
}

// True only for a path whose attributes (links followed) say folder; never an error.
std::expected<CommandJob, std::string> path_is_dir_command(const nlohmann::json& args, const CommandContext&) {
    // A missing or mistyped path ends here, before a job exists.
    auto path = CommandArgs(args, "path_is_dir").text("path");
    if (!path) return std::unexpected(path.error());
    // The job owns the path, because the arguments are only borrowed for the time of the handler's
    // call.
    return CommandJob([p = std::move(*path)]() -> CommandAnswer {
        std::error_code ec;
        // The error_code overload reports a failed lookup instead of throwing, and such a failure
        // counts as "not a folder". An empty path is answered false without asking the file
        // system.
        const bool dir = !p.empty() && std::filesystem::is_directory(std::filesystem::path(p), ec) && !ec;
        // The two words are complete JSON texts already, so no writer is needed.
        return std::string(dir ? "true" : "false");
    });
}

// Built once, on first use, and constant afterwards, so threads can search it without a lock and
// pointers to its entries stay good. Each entry gives name, run mode, join text, handler, body,
// keys and purpose in that order; an empty key list means that any key is refused.
const std::vector<CommandSpec>& table() {
    static const std::vector<CommandSpec> t = {
        {"check_file", RunMode::BlockingTask, kTaskJoin, check_file_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}, {"spec", ArgType::Text, false}, {"stereoRef", ArgType::Text, false}, {"rendererReport", ArgType::Text, false}, {"runId", ArgType::Text, false}},
         "Analyse one master and check it against a delivery target"},
        {"batch_dir", RunMode::BlockingTask, kTaskJoin, batch_dir_command, AnswerBody::Json,
         {{"dir", ArgType::Text, true}, {"spec", ArgType::Text, false}, {"runId", ArgType::Text, false}},
         "Analyse every master in a folder and check each against a delivery target"},
        {"check_cancel", RunMode::Synchronous, kTaskJoin, check_cancel_command, AnswerBody::Json,
         {{"runId", ArgType::Text, true}},
         "Stop the check or folder batch started with a run id"},
        {"list_specs", RunMode::Synchronous, kTaskJoin, list_specs_command, AnswerBody::Json,
         {},
         "List the delivery targets a check can use"},
        {"path_is_dir", RunMode::Synchronous, kTaskJoin, path_is_dir_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}},
         "Say whether a path names a folder"},
        {"export_report", RunMode::BlockingTask, kTaskJoin, export_report_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}, {"spec", ArgType::Text, false}, {"stereoRef", ArgType::Text, false}, {"rendererReport", ArgType::Text, false}},
         "Write the HTML QC report of one master"},
        {"export_batch_report", RunMode::BlockingTask, kTaskJoin, export_batch_report_command, AnswerBody::Json,
         {{"dir", ArgType::Text, true}, {"spec", ArgType::Text, false}, {"partial", ArgType::Flag, false}},
         "Write the HTML QC report of a folder of masters"},
        {"stereo_measure", RunMode::BlockingTask, kSpawnBlockingJoin, stereo_measure_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}},
         "Measure a stereo master and preview it on the streaming platforms"},
        {"export_stereo_report", RunMode::BlockingTask, kSpawnBlockingJoin, export_stereo_report_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}},
         "Write the HTML report of a stereo master"},
        {"album_measure", RunMode::BlockingTask, kSpawnBlockingJoin, album_measure_command, AnswerBody::Json,
         {{"dir", ArgType::Text, true}},
         "Measure the tracks of an album folder, pairing Atmos masters with their stereo mixes"},
        {"album_table", RunMode::Task, kTaskJoin, album_table_command, AnswerBody::Json,
         {{"referenceIndex", ArgType::Whole, false}},
         "Compare the measured album tracks against a reference track"},
        {"export_album_report", RunMode::Task, kTaskJoin, export_album_report_command, AnswerBody::Json,
         {{"referenceIndex", ArgType::Whole, false}},
         "Write the HTML report of the measured album"},
        {"ship_plan", RunMode::Task, kTaskJoin, ship_plan_command, AnswerBody::Json,
         {{"args", ArgType::Record, true}, {"noStereoAck", ArgType::Flag, false}},
         "Plan a delivery package for a master"},
        {"ship_execute", RunMode::Task, kTaskJoin, ship_execute_command, AnswerBody::Json,
         {{"args", ArgType::Record, true}, {"outDir", ArgType::Text, true}, {"write", ArgType::Flag, true}, {"allowFail", ArgType::Flag, true}, {"noStereoAck", ArgType::Flag, true}, {"resume", ArgType::Flag, true}, {"opId", ArgType::Text, true}},
         "Build a planned delivery package"},
        {"ship_verify", RunMode::Task, kTaskJoin, ship_verify_command, AnswerBody::Json,
         {{"sidecarDir", ArgType::Text, true}, {"opId", ArgType::Text, true}},
         "Verify a delivered package against its manifest"},
        {"ship_profiles", RunMode::Synchronous, kTaskJoin, ship_profiles_command, AnswerBody::Json,
         {},
         "List the delivery profiles a package can follow"},
        {"ship_normalise", RunMode::Synchronous, kTaskJoin, ship_normalise_command, AnswerBody::Json,
         {{"args", ArgType::Record, true}},
         "Normalise one naming field of a delivery"},
        {"ship_cancel", RunMode::Synchronous, kTaskJoin, ship_cancel_command, AnswerBody::Json,
         {{"opId", ArgType::Text, true}},
         "Cancel a running delivery operation"},
        {"encode_run", RunMode::BlockingTask, kTaskJoin, encode_run_command, AnswerBody::Json,
         {{"adm", ArgType::Text, true}, {"encoded", ArgType::Text, true}, {"device", ArgType::Text, true}, {"runId", ArgType::Text, true}},
         "Play an encoded delivery through a device, capture it and compare it with its ADM master"},
        {"encode_devices", RunMode::Synchronous, kTaskJoin, encode_devices_command, AnswerBody::Json,
         {},
         "List the devices the encode check can capture from"},
        {"encode_cancel", RunMode::Synchronous, kTaskJoin, encode_cancel_command, AnswerBody::Json,
         {},
         "Cancel the running encode check"},
        {"strip_plan", RunMode::BlockingTask, kTaskJoin, strip_plan_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}},
         "Plan which silent objects can be removed from a master"},
        {"strip_silent_objects", RunMode::BlockingTask, kTaskJoin, strip_silent_objects_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}, {"out", ArgType::Text, true}},
         "Write a new master without its silent objects"},
        {"bug_report_metadata", RunMode::Synchronous, kTaskJoin, bug_report_metadata_command, AnswerBody::Json,
         {},
         "Describe this program and system for a problem report"},
        {"background_set", RunMode::BlockingTask, kBackgroundTaskJoin, background_set_command, AnswerBody::Json,
         {{"path", ArgType::Text, true}},
         "Store a picture as the window background"},
        {"background_get", RunMode::Synchronous, kTaskJoin, background_get_command, AnswerBody::Bytes,
         {},
         "Write the stored background picture"},
        {"background_clear", RunMode::Synchronous, kTaskJoin, background_clear_command, AnswerBody::Json,
         {},
         "Remove the stored background picture"},
        {"update_check", RunMode::Task, kTaskJoin, update_check_command, AnswerBody::Json,
         {{"automatic", ArgType::Flag, false}},
         "Ask the update server whether a newer version is out"},
        {"update_install", RunMode::Task, kTaskJoin, update_install_command, AnswerBody::Json,
         {{"version", ArgType::Text, true}},
         "Download, verify and install a newer version"},
        {"update_cancel", RunMode::Synchronous, kTaskJoin, update_cancel_command, AnswerBody::Json,
         {},
         "Stop the download of the update being installed"},
        {"update_notice", RunMode::Synchronous, kTaskJoin, update_notice_command, AnswerBody::Json,
         {},
         "Say whether an update could not start and the release before it is current again"},
    };
    return t;
}

}  // namespace

// The span views the static vector and copies nothing, so it stays valid after the call.
std::span<const CommandSpec> command_table() { return table(); }

// An exact, case-sensitive search in table order: of two entries with the same name the first
// would win. The result is null for an unknown name, which callers must test.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : table())
        if (c.name == name) return &c;
    return nullptr;
}

// ---- Dispatcher --------------------------------------------------------------------------

Dispatcher::Dispatcher(CommandContext ctx, DispatcherOptions options)
    : ctx_(std::move(ctx)), pool_(options.workers) {
    // Routing and the handlers follow the state pointer without testing it, so a context that came
    // without one gets it here.
    if (!ctx_.state) ctx_.state = setup_app();
}

// Members go in reverse order of declaration: the pool ends before the context, so queued commands
// finish while the context still stands.
Dispatcher::~Dispatcher() = default;  // the pool drains its queue before its threads end

namespace {

// Every text an answer carries leaves as valid UTF-8: texts from files, file names and the
// capture tool reach messages in many places, and a bridge that decodes strictly would
// turn a whole answer into nothing for one stray byte. Byte answers are not text.
CommandAnswer utf8_answer(CommandAnswer a, AnswerBody body) {
    // A value and an error are repaired through the same reference, in place.
    std::string& text = a ? *a : a.error().text;
    // An error is text whatever the command's body kind, so it is repaired even for a command that
    // answers bytes. Looking for a fault first spares valid text a rebuild.
    if ((!a || body == AnswerBody::Json) && utf8_first_fault(text)) text = utf8_lossy(text);
    return a;
}

// A text sent in longer than any path the system can open is never echoed whole: where an
// error repeats it (a path in "open …: File name too long"), its quoted head stands instead.
constexpr std::size_t kLongestEchoed = 4096;
// And no error text, whatever it holds, is longer than this.
constexpr std::size_t kLongestError = 64 * 1024;

// Goes down through arrays and objects, since a Record argument can nest long texts at any depth.
// A text of exactly 4096 bytes is not gathered.
void long_texts_of(const nlohmann::json& v, std::vector<std::string>& out) {
    if (v.is_string()) {
        // The length is read through a reference; only a text over the limit is copied.
        if (v.get_ref<const std::string&>().size() > kLongestEchoed) out.push_back(v.get<std::string>());
    } else if (v.is_structured()) {
        for (const auto& item : v) long_texts_of(item, out);
        // The loop above sees an object's values only, so its keys need a pass of their own.
        if (v.is_object())
            for (const auto& [key, item] : v.items())
                if (key.size() > kLongestEchoed) out.push_back(key);
    }
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. The searched text must not be
// empty, since it would match at every step and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Returns copies, so that a worker can shorten an error after the caller's arguments are gone.
std::vector<std::string> long_texts_of(const nlohmann::json& args) {
    std::vector<std::string> out;
    long_texts_of(args, out);
    return out;
}

std::string shorten_echoes(std::string error, const std::vector<std::string>& long_texts) {
    for (const auto& t : long_texts) {
        const std::string head = quoted_head(t);
        replace_all(error, t, head);
        // A message may quote the text after its repair, and that form no longer matches the raw
        // bytes, so it is searched for as well.
        if (utf8_first_fault(t)) replace_all(error, utf8_lossy(t), head);
    }
    if (error.size() > kLongestError) {
        // A UTF-8 continuation byte starts with the bits 10, and the cut steps back while it would
        // fall on one. If a two-byte character sits at 65535 and 65536, the cut moves from 65536
        // to 65535 and the character is dropped whole.
        std::size_t cut = kLongestError;
        while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
        // The number shown is the length before this cut, after the echoes were shortened.
        error = fmt::format("{}… ({} bytes)", std::string_view(error).substr(0, cut), error.size());
    }
    return error;
}

}  // namespace

namespace {

// A key the command does not read is refused, so that a misspelt key is never answered
// as if it were absent.
std::expected<void, std::string> refuse_unknown_keys(const CommandSpec& spec, const nlohmann::json& args) {
    // Only an object has keys to judge. Anything else passes on to the handler, so list_specs,
    // which reads nothing, also accepts null.
    if (!args.is_object()) return {};
    for (const auto& [key, value] : args.items()) {
        // Only the top level is compared; keys inside a Record argument are left to the code that
        // reads the record.
        if (std::ranges::any_of(spec.keys, [&](const CommandKey& k) { return k.name == key; })) continue;
        const std::string shown = key.size() <= 64 ? key : quoted_head(key);
        // For path_is_dir a key "pth" gives "unknown field `pth`, expected one of `path`"; for
        // list_specs the text ends in "there are no fields" and the loop adds nothing.
        std::string expected = spec.keys.empty() ? "there are no fields" : "expected one of ";
        for (std::size_t i = 0; i < spec.keys.size(); ++i)
            expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", spec.keys[i].name);
        // The first unknown key ends the search, so one error names one key.
        return std::unexpected(
            invalid_args_text(shown, spec.name, fmt::format("unknown field `{}`, {}", shown, expected)));
    }
    return {};
}

}  // namespace

// Shared by routing and checking, so both refuse the same calls. The handler itself runs here, on
// the caller's thread, and may already claim something for its job, as encode_run claims its
// session; dropping the job must give that back.
std::expected<CommandJob, std::string> Dispatcher::prepare(const CommandSpec& spec, const nlohmann::json& args,
                                                           const CommandContext& ctx) const {
    // Comes before the handler, so a misspelt required key is reported as unknown and not as
    // missing.
    if (auto s = refuse_unknown_keys(spec, args); !s) return std::unexpected(s.error());
    try {
        return spec.handler(args, ctx);
    } catch (const std::exception& e) {
        // No job has started yet, so the join text takes the exception's own words without the
        // "worker ended abnormally" of run_guarded.
        return std::unexpected(fmt::format(fmt::runtime(spec.join_text), e.what()));
    }
}

std::expected<void, std::string> Dispatcher::check(std::string_view name, const nlohmann::json& args) const {
    const CommandSpec* spec = find_command(name);
    if (!spec) return std::unexpected(command_not_found_text(name));
    // The job is built but never called. It is dropped on return, and with it whatever the handler
    // claimed.
    auto job = prepare(*spec, args, ctx_);
    // The error is repaired before it is shortened, so a long text with a stray byte is found here
    // by its repaired form.
    if (!job) return std::unexpected(shorten_echoes(utf8_lossy(job.error()), long_texts_of(args)));
    return {};
}

void Dispatcher::invoke(std::string_view name, const nlohmann::json& args, CommandReply reply_raw, EventSink events) {
    // A copy for this call alone: calls in flight at once keep their own sinks while sharing one
    // state. It ends when invoke returns, so handlers must copy into the job what the job needs.
    CommandContext ctx = ctx_;
    ctx.events = std::move(events);
    route(name, args, std::move(reply_raw), ctx);
}

void Dispatcher::invoke(std::string_view name, const nlohmann::json& args, CommandReply reply_raw) {
    route(name, args, std::move(reply_raw), ctx_);
}

void Dispatcher::route(std::string_view name, const nlohmann::json& args, CommandReply reply_raw,
                       const CommandContext& ctx) {
    // Looked up before the reply is wrapped, because the wrapper needs the body kind; an unknown
    // name is answered as JSON text.
    const CommandSpec* spec = find_command(name);
    // The wrapper may run on a worker after this call has returned, so it owns the body kind and
    // the long texts instead of referring to the entry or the arguments.
    CommandReply reply = [raw = std::move(reply_raw), body = spec ? spec->body : AnswerBody::Json,
                          long_texts = long_texts_of(args)](CommandAnswer a) mutable {
        // Only errors are shortened; a successful answer keeps its full length.
        if (!a) a.error().text = shorten_echoes(std::move(a.error().text), long_texts);
        // Repair follows shortening, so that raw copies of a long text are still found byte for
        // byte.
        raw(utf8_answer(std::move(a), body));
    };
    if (!spec) {
        reply(std::unexpected(command_not_found_text(name)));
        return;
    }
    auto job = prepare(*spec, args, ctx);
    // An argument error is answered on the caller's thread for each run mode, without taking a
    // place among the running commands.
    if (!job) {
        reply(std::unexpected(std::move(job.error())));
        return;
    }
    // These skip the pool and the install test. The cancel commands depend on it: they reach a run
    // even when every worker is busy.
    if (spec->mode == RunMode::Synchronous) {
        reply(run_guarded(*job, spec->join_text));
        return;
    }
    // A command that runs beside its caller is one an update install waits for (the update
    // commands are the install's own); none starts while an install runs.
    const bool counted = !spec->name.starts_with("update_");
    std::optional<RunningCommands::Entry> running =
        counted ? ctx.state->commands->enter(spec->name, *ctx.state->update->install_flag) : std::nullopt;
    // An empty entry has two meanings, "not counted" and "refused", so both are tested. On a
    // refusal the prepared job is dropped unrun.
    if (counted && !running) {
        reply(std::unexpected(std::string(kUpdateBeingInstalled)));
        return;
    }
    // The posted function owns the job, the reply and the entry, since nothing of this call
    // outlives it. The join text can stay a view because the table's texts are constants.
    pool_.post([job = std::move(*job), reply = std::move(reply), join = spec->join_text,
                running = std::move(running)]() mutable {
        CommandAnswer answer = run_guarded(job, join);
        // What the job holds (a stoppable run's registration among it, and its place among
        // the running commands) is let go before its answer is seen, so a caller that has
        // the answer finds the run over.
        job = nullptr;
        // The place is given up after the job is gone, so an install waiting for running commands
        // does not go ahead while the job still holds something.
        running.reset();
        try {
            reply(std::move(answer));
        } catch (...) {
            // A reply that fails has nobody left to tell; the worker goes on.
        }
    });
}

// Must not be called from a worker of this pool: with a single worker, a pooled command would
// queue behind the very caller that waits for it.
CommandAnswer Dispatcher::call(std::string_view name, const nlohmann::json& args) {
    std::promise<CommandAnswer> done;
    auto answer = done.get_future();
    // The promise can be captured by reference because this function stays in get() until the
    // reply has set it. A second reply would throw, so this relies on one answer per call.
    invoke(name, args, [&done](CommandAnswer a) { done.set_value(std::move(a)); });
    return answer.get();
}

}  // namespace tavik
