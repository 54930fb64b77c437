#pragma once
// tavik-qc-cli: the command layer from a shell or from another program.
//
//   tavik-qc-cli COMMAND [--KEY VALUE]... [--args JSON]   one command, answer on stdout
//   tavik-qc-cli --stdio                                  JSON requests and answers, one a line
//   tavik-qc-cli --list                                   the command names
//
// Answers are the dispatcher's JSON text, written out as it is (never parsed and printed
// again, which could change its numbers).
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"

namespace tavik::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCommandFailed = 1;
inline constexpr int kExitUsage = 2;

// "stereo-ref" -> "stereoRef"; a key without a hyphen is used as it is.
std::string camel_case_key(std::string_view key);

enum class Mode { Command, Stdio, List, Help };

struct CommandLine {
    Mode mode = Mode::Help;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// The command line without the program name. Error: what is wrong with it, for the usage
// text. `--args` gives the starting object; every --KEY VALUE then sets one text value.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> words);

std::string_view usage_text();

// One request line of --stdio: {"id":…,"cmd":…,"args":{…}}; args may be absent.
struct StdioRequest {
    nlohmann::json id;
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};
// Error: why the line is no request (with the id when it could be read).
std::expected<StdioRequest, std::pair<nlohmann::json, std::string>> parse_stdio_request(std::string_view line);

// {"id":…,"ok":true,"value":…} / {"id":…,"ok":false,"error":"…"} (no line end). A byte
// answer's value is the array of its byte values.
std::string stdio_response_line(const nlohmann::json& id, const CommandAnswer& answer,
                                AnswerBody body = AnswerBody::Json);
// {"event":"…","payload":…} (no line end).
std::string event_line(std::string_view event, std::string_view payload);
// The one-line progress display of an event on a terminal (no control characters).
std::string progress_text(std::string_view event, std::string_view payload);

// The whole program; `argv` without the program name.
int run(std::span<const std::string_view> words, std::FILE* in, std::FILE* out, std::FILE* err,
        bool err_is_terminal);

}  // namespace tavik::cli
