#pragma once
// The command line's words against the command table: the keys a command takes, the
// commands with a verdict or a table, and the usage texts.
#include <expected>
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

}  // namespace tavik::cli
