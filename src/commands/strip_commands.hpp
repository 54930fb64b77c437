#pragma once
// The silent-object strip's commands: `strip_plan` {path} answers which flagged silent
// object tracks of a master can go and why the others stay; `strip_silent_objects`
// {path, out} plans the master again and writes, verifies and publishes a new master
// without them at `out`. Both run on a worker and keep nothing between calls.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"

namespace tavik {

std::expected<CommandJob, std::string> strip_plan_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> strip_silent_objects_command(const nlohmann::json& args,
                                                                    const CommandContext& ctx);

}  // namespace tavik
