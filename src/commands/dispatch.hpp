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
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "commands/worker_pool.hpp"

namespace tavik {

// "Command {name} not found" (a long name by its head)
std::string command_not_found_text(std::string_view name);

using CommandReply = std::move_only_function<void(CommandAnswer)>;

// ---- Command table -----------------------------------------------------------------------

enum class RunMode {
    Synchronous,   // answered on the caller's thread before invoke returns
    BlockingTask,  // the body runs on a worker
    Task,          // short work after a lock; also run on a worker, never on the caller's thread
};

// What a command makes of its arguments: the work that answers it (context.hpp); argument
// errors are answered at once, before any work starts.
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
    // invoke, with this call's events going to `events` instead of the context's sink: a
    // front end that runs several calls at once tells their events apart by it.
    void invoke(std::string_view name, const nlohmann::json& args, CommandReply reply, EventSink events);
    // invoke, then wait for the answer.
    CommandAnswer call(std::string_view name, const nlohmann::json& args);
    // The error a call would be answered with before any work starts (an unknown name, a
    // key the command does not take, a missing or mistyped argument); runs nothing.
    std::expected<void, std::string> check(std::string_view name, const nlohmann::json& args) const;

    const CommandContext& context() const { return ctx_; }

private:
    std::expected<CommandJob, std::string> prepare(const CommandSpec& spec, const nlohmann::json& args,
                                                   const CommandContext& ctx) const;
    void route(std::string_view name, const nlohmann::json& args, CommandReply reply, const CommandContext& ctx);

    CommandContext ctx_;
    WorkerPool pool_;
};

// Runs a command's work, turning an exception into the join text.
CommandAnswer run_guarded(CommandJob& job, std::string_view join_text);

}  // namespace tavik
