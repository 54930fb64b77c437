#pragma once
// The application's own commands: `bug_report_metadata` (the texts of a problem report)
// and the background store's `background_set` (converts and stores a chosen picture,
// answering its BackgroundInfo), `background_get` (the newest stored picture as a byte answer) and
// `background_clear` (removes every stored picture).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"

namespace tavik {

std::expected<CommandJob, std::string> bug_report_metadata_command(const nlohmann::json& args,
                                                                   const CommandContext& ctx);
std::expected<CommandJob, std::string> background_set_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> background_get_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> background_clear_command(const nlohmann::json& args,
                                                                const CommandContext& ctx);

}  // namespace tavik
