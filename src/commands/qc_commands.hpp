#pragma once
// The commands on the main road: check one master (`check_file`), analyse a folder
// (`batch_dir`), stop either (`check_cancel`), and export either as an HTML report
// (`export_report`, `export_batch_report`). Checks store every successful analysis in the analysis cache
// under its path text; exports never store one (a folder export checks again, from the
// cache, the files a batch measured that are unchanged since).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "measure/master_pass.hpp"
#include "pipeline/analysis.hpp"
#include "qc/batch.hpp"

namespace tavik {

std::expected<CommandJob, std::string> check_file_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> batch_dir_command(const nlohmann::json& args, const CommandContext& ctx);
// Stops the check or batch started with this `runId` before its next block or file: a check
// then answers a stop (the kind "cancelled"), a batch every file, those the stop left standing
// as "stopped". Answers whether such a run was going.
std::expected<CommandJob, std::string> check_cancel_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> export_report_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> export_batch_report_command(const nlohmann::json& args,
                                                                   const CommandContext& ctx);

// What one master is checked with.
struct CheckFileJob {
    std::string path = {};
    std::optional<std::string> spec = {};
    std::optional<std::string> stereo_ref = {};
    std::optional<std::string> renderer_report = {};
};

// The analysis of one master as `check_file` and `export_report` make it: the target
// looked up first ("unknown spec '{}'" before any file is read), then the analysis (with
// the stereo alignment when a reference is given) and the renderer report's loudness.
// Error: the failing step's message and causes. `watch` follows the read of the samples
// and may stop it (the error is then check_cancelled()).
std::expected<FileAnalysis, std::string> check_file_task(const CheckFileJob& job, const PassWatch& watch = {},
                                                         const WarningSink& warn = warn_to_stderr);

// The batch answer, in order (the batch has stored each analysis it made in the cache).
std::vector<BatchEntry> collect_batch_entries(std::vector<BatchFileResult> results);

}  // namespace tavik
