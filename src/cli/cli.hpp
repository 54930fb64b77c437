#pragma once
// tavik-qc-cli: the command layer from a shell or from another program.
//
//   tavik-qc-cli COMMAND [--KEY VALUE]... [--args JSON]   one command, answer on stdout
//   tavik-qc-cli COMMAND --help                           the command's keys
//   tavik-qc-cli --stdio                                  JSON requests and answers, one a line
//   tavik-qc-cli --list                                   the commands, one line of purpose each
//   tavik-qc-cli --version | -V | version, --help | help [COMMAND]
//   tavik-qc-cli install PREFIX                           the first install of this release
//
// Keys are checked against the command table the dispatcher reads: an unknown or repeated
// key is a usage error naming the key and the keys the command takes.
//
// Answers are the dispatcher's JSON text, written out as it is (never parsed and printed
// again, which could change its numbers).
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "commands/request.hpp"

namespace tavik::cli {

// Exit statuses (the table of docs/command-line.md).
inline constexpr int kExitOk = 0;
inline constexpr int kExitCommandFailed = 1;
inline constexpr int kExitUsage = 2;
// check_file and batch_dir: the command ran, and a check row failed (batch_dir: for some
// file, or some file could not be analysed); ship_verify: the delivery is not intact.
inline constexpr int kExitVerdictFail = 3;

// "stereo-ref" -> "stereoRef"; a key without a hyphen is used as it is.
std::string camel_case_key(std::string_view key);
// "stereoRef" -> "stereo-ref", the spelling the command line shows.
std::string kebab_case_key(std::string_view key);

enum class Mode { Command, Stdio, List, Help, Version, BuildInfo, CommandHelp, Install };

// What a one-shot command shows of its progress on standard error: a one-line display on a
// terminal and nothing elsewhere (Auto), an event line each (--progress json), or nothing
// (-q, --quiet).
enum class Progress { Auto, Json, None };

struct CommandLine {
    Mode mode = Mode::Help;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    bool table = false;  // --table: the check rows (or the targets) as a table instead of the JSON answer
    Progress progress = Progress::Auto;
    std::string folder;  // install: the install folder
};

// The command line without the program name. Error: what is wrong with it, for the usage
// text. `--args` gives the argument object; each --KEY VALUE (or --KEY=VALUE) sets one key
// of the command's table, its value read as the key's type (text as it is, a whole number,
// true or false, or a JSON object). A true-or-false key given bare is true, and one the
// command requires is false when absent. A key the command does not take, or one given
// twice (also once in --args and once on its own), is an error. -q, --quiet and --progress
// json may stand before the command or among its keys.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> words);

// The usage of one command: its purpose and its keys, from the command table.
std::string command_help_text(const CommandSpec& spec);
// The purpose lines of --list.
std::string command_list_text();
// The program's name and version.
std::string version_text();
// `--build-info`: the version line, then the processor tier the measurements run at.
std::string build_info_text();

// The check rows of a check_file answer (or of each entry of a batch_dir answer) as a
// table: file, format, loudness, target, one line per row, the counts and the notes of the
// rows that warn or fail; a batch ends with one line counting its files by where each
// stands, as its report does (batch_count_text). `color` paints the statuses. Error: the answer is not one.
std::expected<std::string, std::string> check_table_text(std::string_view answer, bool color);
// The list_specs answer as a table of id and name. Error: the answer is not one.
std::expected<std::string, std::string> spec_table_text(std::string_view answer);

// What an answer says: for check_file and batch_dir kExitVerdictFail when a row failed (or
// a batch entry could not be analysed); for ship_verify kExitVerdictFail when the delivery
// is not intact; for ship_execute kExitCommandFailed when the delivery was left
// incomplete; else kExitOk.
int verdict_exit_status(std::string_view command, std::string_view answer);
// For a ship_execute answer that left the delivery incomplete, the line that says why.
std::optional<std::string> unwritten_delivery_text(std::string_view command, std::string_view answer);

// Whether the table paints its statuses: on a terminal, unless NO_COLOR holds a value.
bool use_color(bool out_is_terminal, const char* no_color);

// {"id":…,"ok":true,"value":…} / {"id":…,"ok":false,"error":"…"} (no line end). A byte
// answer's value is the array of its byte values.
std::string stdio_response_line(const nlohmann::json& id, const CommandAnswer& answer,
                                AnswerBody body = AnswerBody::Json);
// {"event":"…","payload":…} (no line end); with `id`, the event line of one --stdio request
// {"event":"…","id":…,"runId":"…","payload":…}: the request's id, and the run's id when
// the request named one.
std::string event_line(std::string_view event, std::string_view payload);
std::string event_line(std::string_view event, std::string_view payload, const nlohmann::json& id,
                       const std::optional<std::string>& run_id);
// The one-line progress display of an event on a terminal (no control characters).
std::string progress_text(std::string_view event, std::string_view payload);

// The whole program; `argv` without the program name.
int run(std::span<const std::string_view> words, std::FILE* in, std::FILE* out, std::FILE* err,
        bool err_is_terminal, bool out_is_terminal = false);

}  // namespace tavik::cli
