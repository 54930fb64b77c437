#pragma once
// The packaging commands: preview a delivery (`ship_plan`), write or rehearse it
// (`ship_execute`), verify a delivered folder (`ship_verify`), list the profiles
// (`ship_profiles`), normalise one naming field (`ship_normalise`) and stop the running
// packaging operation (`ship_cancel`). A write and a verification each claim the one
// packaging session for their whole run.
#include <expected>
#include <span>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "ship/ship_answers.hpp"
#include "ship/ship_session.hpp"

namespace tavik {

std::expected<CommandJob, std::string> ship_plan_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> ship_execute_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> ship_verify_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> ship_profiles_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> ship_normalise_command(const nlohmann::json& args, const CommandContext& ctx);
std::expected<CommandJob, std::string> ship_cancel_command(const nlohmann::json& args, const CommandContext& ctx);

// The `args` records, from an object (keys visited in ascending order, unknown keys
// ignored) or an array in field order. Error: the reader's message, before the command
// layer's "invalid args" wrapping.
std::expected<ship::ShipArgs, std::string> read_ship_args(const nlohmann::json& v);

// The fields of the delivery record `read_ship_args` reads, in its order, with their JSON
// kind ("TEXT" or "NUMBER") and whether they are required: what a front end lists.
struct ShipArgsField {
    std::string_view name;
    std::string_view type;
    bool required;
};
std::span<const ShipArgsField> ship_args_fields();
std::expected<ship::NormaliseArgs, std::string> read_normalise_args(const nlohmann::json& v);

struct ShipExecuteJob {
    ship::ShipArgs args;
    std::string out_dir;
    bool write = false;
    bool allow_fail = false;
    bool no_stereo_ack = false;
    bool resume = false;
};

// What a front end that reads answers as records (the command line) shows for a
// `ship_execute` that failed with `error`: the answer of a delivery not written, not
// resumable, with the error as its reason and its kind ("other" when it has none). Its
// `manifest_status` is the failure's verdict: "refused" for a run turned away before it wrote
// (every failure answered this way but a stop), "incomplete" for a stopped one.
std::string ship_execute_failure_json(std::string_view error, std::string_view kind);

// The blocking bodies, run while `op` holds the session.
std::expected<ship::ShipExecuteResult, Rejection> run_ship_execute(const ship::ShipSession& session,
                                                                   const ship::ShipOpHandle& op,
                                                                   const ShipExecuteJob& job, AnalysisCache& cache);
std::expected<ship::ShipVerifyReport, Rejection> run_ship_verify(const ship::ShipSession& session,
                                                                 const ship::ShipOpHandle& op,
                                                                 const std::string& sidecar_dir);

}  // namespace tavik
