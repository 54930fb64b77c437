#pragma once
// The commands of the stereo and album screens: measure a stereo file and write its
// report; measure an album folder, compare it against another reference and write its
// report. The last successful album measurement is kept in the album state, and one that
// a newer measurement has overtaken is neither stored nor answered.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"

namespace tavik {

// {path} -> StereoMeasurement
std::expected<CommandJob, std::string> stereo_measure_command(const nlohmann::json& args, const CommandContext& ctx);
// {path} -> path of "tavik-qc-stereo-{stem}.html"
std::expected<CommandJob, std::string> export_stereo_report_command(const nlohmann::json& args,
                                                                    const CommandContext& ctx);

}  // namespace tavik
