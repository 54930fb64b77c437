#pragma once
// The encode check's commands: `encode_run` (one capture and comparison, answered with
// the encode report), `encode_devices` (the capture tool's output devices) and
// `encode_cancel` (stops the running capture).
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"

namespace tavik {

std::expected<CommandJob, std::string> encode_run_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> encode_devices_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> encode_cancel_command(const nlohmann::json& args, const CommandContext& ctx);

}  // namespace tavik
