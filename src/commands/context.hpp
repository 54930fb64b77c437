#pragma once
// What a command body works with: the managed state of the process, the context the front
// end hands every command, the reader of a command's arguments and the helpers that make
// its answer. The command bodies include this, not the dispatcher that routes to them.
//
//   std::expected<CommandJob, std::string> my_command(const nlohmann::json& args, const CommandContext& ctx) {
//       auto path = CommandArgs(args, "my_command").text("path");
//       if (!path) return std::unexpected(path.error());
//       return CommandJob([p = std::move(*path)]() -> CommandAnswer { return json_text_answer(p); });
//   }
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/context.hpp"
#include "commands/bug_report.hpp"
#include "commands/running_commands.hpp"
#include "commands/state.hpp"
#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/json_writer.hpp"
#include "encode/encode_session.hpp"
#include "encode/syscap.hpp"
#include "ship/ship_session.hpp"
#include "update/update_session.hpp"

namespace tavik {

// A command's refusal: its text, and for a refusal the page words by its kind (a full disk,
// a folder moved meanwhile, ...) that kind's word beside it, with the file or folder it is
// about where the user must act on one. A front end passes a refusal without a kind on as its
// text alone, and one with a kind as {"error": text, "kind": word}, with "path" where one is
// and "running" where the refusal names the commands at work.
struct Rejection {
    std::string text;
    std::string kind;  // a FailureKind's word; empty when the text is all there is
    std::string path;  // the file or folder the refusal is about; empty when it names none
    // The commands whose work stands in the way (an update's install waits for them); empty
    // when the refusal names none.
    std::vector<std::string> running = {};

    Rejection() = default;
    Rejection(std::string t, std::string_view kind_word = {})  // NOLINT: texts convert implicitly
        : text(std::move(t)), kind(kind_word) {}
    Rejection(const char* t) : text(t) {}  // NOLINT
    bool operator==(const Rejection&) const = default;
};

// The JSON text of a command's value, or its refusal.
using CommandAnswer = std::expected<std::string, Rejection>;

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
    RunningChecks checks;
    ship::ShipSession ship;
    // Shared with the worker of a running encode check.
    std::shared_ptr<encode::EncodeSession> encode = std::make_shared<encode::EncodeSession>();
    std::shared_ptr<update::UpdateSession> update = std::make_shared<update::UpdateSession>();
    // The commands that run beside their caller, which an update's restart would end.
    std::shared_ptr<RunningCommands> commands = std::make_shared<RunningCommands>();
};
std::shared_ptr<ManagedState> setup_app();

// Everything a command may use besides its arguments.
struct CommandContext {
    std::shared_ptr<ManagedState> state = setup_app();
    EventSink events = {};
    // Where an analysis's warnings go ("warning: …", one line each, from worker threads);
    // none: standard error.
    std::function<void(std::string_view line)> warnings = {};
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
    // Told by the folder report export, whose answer is only the report's path, whether a
    // file of the folder is not deliverable (its overall status is Fail or Skip) or could not
    // be checked: a front end with an exit status says so there.
    std::function<void(bool failed)> report_verdict = {};

    void emit(std::string_view event, std::string_view payload) const {
        if (events) events(event, payload);
    }
};

// ---- Arguments ---------------------------------------------------------------------------

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);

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
    // An optional flag: absent or null reads as false.
    std::expected<bool, std::string> opt_flag(std::string_view key) const;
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

// ---- Answers -----------------------------------------------------------------------------

// The work that answers a command, made from its arguments by the command's handler.
using CommandJob = std::move_only_function<CommandAnswer()>;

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
// The same with the error's kind beside it (error_kind_word), for a command whose refusals
// the page words by their kind.
std::unexpected<Rejection> kinded_error_answer(const Error& e);
// The failure of a run the user can stop (a check, a capture, an update's install): a stop
// (ErrorCode::Cancelled, set where the run was stopped) carries its kind, "cancelled", so that
// a page tells it by its kind and never by the text; any other failure is its text alone.
std::unexpected<Rejection> run_failure_answer(const Error& e);

}  // namespace tavik
