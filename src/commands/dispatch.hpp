#pragma once
// The command layer's entry: a command name and one JSON object of arguments go in, and
// exactly one answer comes out, either the JSON text of the command's value or its error
// text. The desktop shell and the command-line front end drive the same dispatcher.
//
//   Dispatcher d(setup_app(), {.events = sink});
//   d.invoke("check_file", {{"path", "/m/Song.wav"}, {"spec", "umg-atmos"}},
//            [](CommandAnswer a) { ... });          // answered later, on a worker
//   CommandAnswer a = d.call("list_specs", nlohmann::json::object());  // waits for it
//
// Short commands are answered before `invoke` returns; the others run on the dispatcher's
// worker pool, so answers arrive in completion order. A body that throws is answered with
// its command's join text ("task join: {}" or "spawn_blocking join: {}") instead of
// ending the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/context.hpp"
#include "commands/bug_report.hpp"
#include "commands/state.hpp"
#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/json_writer.hpp"
#include "commands/worker_pool.hpp"
#include "ship/ship_session.hpp"
#include "encode/encode_session.hpp"
#include "encode/syscap.hpp"
#include "update/updater.hpp"

namespace tavik {

// The JSON text of a command's value, or its error text.
using CommandAnswer = std::expected<std::string, std::string>;
using CommandReply = std::move_only_function<void(CommandAnswer)>;

// Receives one event: its name ("album-progress") and the JSON text of its payload.
// Called from worker threads, several at once, with no lock of the command layer held.
using EventSink = std::function<void(std::string_view event, std::string_view payload)>;

// The Encode section (an HTML fragment) for exactly this master path text, if any. Without
// a provider, the section stored in the encode session is used.
using EncodeSectionProvider = std::function<std::optional<std::string>(std::string_view master_path)>;

// The managed state of the process, created once before the first command.
struct ManagedState {
    AnalysisCache cache;
    AlbumState album;
    ship::ShipSession ship;
    // Shared with the worker of a running encode check.
    std::shared_ptr<encode::EncodeSession> encode = std::make_shared<encode::EncodeSession>();
    std::shared_ptr<update::UpdateSession> update = std::make_shared<update::UpdateSession>();
};
std::shared_ptr<ManagedState> setup_app();

// Everything a command may use besides its arguments.
struct CommandContext {
    std::shared_ptr<ManagedState> state = setup_app();
    EventSink events = {};
    EncodeSectionProvider encode_section = {};
    // Where the private report folder is made; none: TMPDIR, else /tmp.
    std::optional<std::filesystem::path> temp_dir = std::nullopt;
    // Where the capture tool is looked for; none: beside this program and in its environment.
    std::optional<encode::SyscapLookup> syscap_lookup = std::nullopt;
    // The strip's per-user scratch registry folder; none: the one of the environment.
    std::optional<std::filesystem::path> strip_registry = std::nullopt;
    // The application's data folder (the background store is in it); none: the one of the
    // environment.
    std::optional<std::filesystem::path> app_data_dir = std::nullopt;
    // What the program says of itself in a problem report; none: the compiled-in identity.
    std::optional<app_config::AppIdentity> app_identity = std::nullopt;
    // The registry key the Windows version is read from; empty: the system's.
    RegistryOpener version_key = {};
    // The updater's settings, network, install folder and restart; none: the program's own.
    std::optional<update::UpdateEnv> update_env = std::nullopt;
    // The os-release file a Linux system is described from; none: the system's.
    std::optional<std::filesystem::path> os_release = std::nullopt;

    void emit(std::string_view event, std::string_view payload) const {
        if (events) events(event, payload);
    }
};

// ---- Arguments ---------------------------------------------------------------------------

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

// Reads the arguments of one command. Keys are looked up exactly; an optional argument
// that is absent or null has no value. A value of the wrong type fails with a description
// of what was found and what was expected, a key given twice with "duplicate field `{}`"
// (see core/json_fields.hpp). Anything but an object has no keys.
class CommandArgs {
public:
    CommandArgs(const nlohmann::json& args, std::string_view command) : args_(args), command_(command) {}

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
    std::expected<bool, std::string> flag(std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, std::string> opt_whole(std::string_view key) const;
    // The value of a required key as it is, for records read by their own rules.
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;

private:
    // Null when absent; the argument error when the key was given twice.
    std::expected<const nlohmann::json*, std::string> find(std::string_view key) const;
    // The value of `key` read by `read`; absent or null: none, or the missing-key error
    // when `required`.
    template <typename T, typename ReadFn>
    std::expected<std::optional<T>, std::string> read(std::string_view key, bool required, ReadFn reader) const;

    const nlohmann::json& args_;
    std::string_view command_;
};

// ---- Command table -----------------------------------------------------------------------

enum class RunMode {
    Synchronous,   // answered on the caller's thread before invoke returns
    BlockingTask,  // the body runs on a worker
    Task,          // short work after a lock; also run on a worker, never on the caller's thread
};

// What a command makes of its arguments: the work that answers it. Argument errors are
// answered at once, before any work starts.
using CommandJob = std::move_only_function<CommandAnswer()>;
using CommandHandler =
    std::function<std::expected<CommandJob, std::string>(const nlohmann::json& args, const CommandContext& ctx)>;

// What a successful answer holds: JSON text, or raw bytes that the front end receives as a
// byte buffer.
enum class AnswerBody { Json, Bytes };

inline constexpr std::string_view kTaskJoin = "task join: {}";
inline constexpr std::string_view kSpawnBlockingJoin = "spawn_blocking join: {}";
// The background import's worker failure carries the store's error code.
inline constexpr std::string_view kBackgroundTaskJoin = "BG_IO: task join: {}";

// The JSON type of an argument: a string, a non-negative integer, a boolean, or an object
// read by its own rules.
enum class ArgType { Text, Whole, Flag, Record };

// One argument key of a command, under the camelCase name the handler reads.
struct CommandKey {
    std::string_view name;
    ArgType type = ArgType::Text;
    bool required = true;
};

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::string_view join_text;  // with one {} for the description of the failure
    CommandHandler handler;
    AnswerBody body = AnswerBody::Json;
    // Every key the handler reads, in the order it reads them; front ends list them and
    // refuse any other.
    std::vector<CommandKey> keys = {};
    std::string_view purpose = {};  // one line, for a front end's list of commands
};

// The registered commands, in table order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// ---- Dispatcher --------------------------------------------------------------------------

struct DispatcherOptions {
    unsigned workers = default_worker_count();
};

class Dispatcher {
public:
    explicit Dispatcher(CommandContext ctx = {}, DispatcherOptions options = {});
    // Waits for every command in flight to be answered.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Routes one call; `reply` is called exactly once, on this thread or on a worker.
    void invoke(std::string_view name, const nlohmann::json& args, CommandReply reply);
    // invoke, then wait for the answer.
    CommandAnswer call(std::string_view name, const nlohmann::json& args);

    const CommandContext& context() const { return ctx_; }

private:
    CommandContext ctx_;
    WorkerPool pool_;
};

// Runs a command's work, turning an exception into the join text.
CommandAnswer run_guarded(CommandJob& job, std::string_view join_text);

// A record as the JSON text of a command answer.
template <typename T, typename Fn>
CommandAnswer json_answer(const T& value, Fn&& write) {
    return json::to_json(value, std::forward<Fn>(write));
}
// A text (a report path) as a JSON string.
CommandAnswer json_text_answer(std::string_view text);
// The full path of a written report as a JSON string (U+FFFD for bytes that are not
// UTF-8), or the write's error.
CommandAnswer report_answer(const Result<std::filesystem::path>& written);
// An error with its causes, each introduced by ": ".
std::unexpected<std::string> error_answer(const Error& e);

}  // namespace tavik
