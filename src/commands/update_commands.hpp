#pragma once
// `update_check` (is there a newer release? keep it for the install; with `automatic`, one
// that failed its trial in this install folder is not offered) and `update_install`
// (download, verify and install it with "update-progress" events, then restart), both as
// tasks; `update_cancel` and `update_notice` answer at once. Their work is in
// update/update_session.hpp.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"

namespace tavik {

std::expected<CommandJob, std::string> update_check_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> update_install_command(const nlohmann::json& args, const CommandContext& ctx);
// `update_cancel`: stops the running install before it makes its release current (answers
// whether it will stop).
std::expected<CommandJob, std::string> update_cancel_command(const nlohmann::json& args, const CommandContext& ctx);
// `update_notice`: what this start has to say about a failed update, once (or null).
std::expected<CommandJob, std::string> update_notice_command(const nlohmann::json& args, const CommandContext& ctx);

}  // namespace tavik
