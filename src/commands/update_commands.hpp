#pragma once
// `update_check` (is there a newer release? keep it for the install) and `update_install`
// (download, verify and install it with "update-progress" events, then restart). Both
// run as tasks; their work is in update/update_session.hpp.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"

namespace tavik {

std::expected<CommandJob, std::string> update_check_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> update_install_command(const nlohmann::json& args, const CommandContext& ctx);

}  // namespace tavik
