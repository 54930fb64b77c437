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

#include "cli/args.hpp"
#include "cli/stdio.hpp"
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
// check-install: others may change what the install folder starts (as a launcher's refusal).
inline constexpr int kExitOthersMayWrite = 126;


// The check rows of a check_file answer (or of each entry of a batch_dir answer) as a
// table: file, format, loudness, target, one line per row, the counts and the notes of the
// rows that warn or fail; a batch ends with one line counting its files by where each
// stands, as its report does (batch_count_text). `color` paints the statuses. Error: the answer is not one.
std::expected<std::string, std::string> check_table_text(std::string_view answer, bool color);
// The list_specs answer as a table of id and name. Error: the answer is not one.
std::expected<std::string, std::string> spec_table_text(std::string_view answer);

// What an answer says: for check_file and batch_dir kExitVerdictFail when a report's overall
// status is Fail or Skip (INCOMPLETE), or a batch entry could not be analysed; for ship_verify kExitVerdictFail when the delivery
// is not intact; for ship_execute kExitCommandFailed when the delivery was left
// incomplete; for album_measure kExitVerdictFail when a track was not measured (a file of
// the album could not be read or measured); else kExitOk.
int verdict_exit_status(std::string_view command, std::string_view answer);
// For a ship_execute answer that left the delivery incomplete, the line that says why.
std::optional<std::string> unwritten_delivery_text(std::string_view command, std::string_view answer);

// Whether the table paints its statuses: on a terminal, unless NO_COLOR holds a value.
bool use_color(bool out_is_terminal, const char* no_color);


// The whole program; `argv` without the program name.
int run(std::span<const std::string_view> words, std::FILE* in, std::FILE* out, std::FILE* err,
        bool err_is_terminal, bool out_is_terminal = false);

}  // namespace tavik::cli
