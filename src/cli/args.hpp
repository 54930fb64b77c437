#pragma once
// The command line's words against the command table: the keys a command takes, the
// commands with a verdict or a table, and the usage texts.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"

namespace tavik::cli {

// The program's usage, shown for --help and under a usage error without a command.
std::string_view usage_text();

// The commands whose check rows --table prints (and whose answer carries a verdict).
bool has_verdict(std::string_view command);
// The commands --table is for.
bool has_table(std::string_view command);
// Whether the command answers with bytes (a picture) instead of JSON text.
bool answers_bytes(std::string_view command);

// The key of this name (camel case) the command takes; null when it takes none.
const CommandKey* find_key(const CommandSpec& spec, std::string_view camel);

// A target id the table lacks, found before anything runs: the text every front end gives,
// with the ids there are.
std::expected<void, std::string> check_spec_id(const CommandSpec& spec, const nlohmann::json& args);

// "stereo-ref" -> "stereoRef"; a key without a hyphen is used as it is.
std::string camel_case_key(std::string_view key);
// "stereoRef" -> "stereo-ref", the spelling the command line shows.
std::string kebab_case_key(std::string_view key);

enum class Mode { Command, Stdio, List, Help, Version, BuildInfo, CommandHelp, Install, CheckInstall };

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

}  // namespace tavik::cli
