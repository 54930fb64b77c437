#include "commands/strip_commands.hpp"

#include <optional>
#include <utility>

#include "core/names.hpp"
#include "strip/planner.hpp"
#include "strip/run.hpp"
#include "strip/scratch.hpp"

namespace tavik {

std::expected<CommandJob, std::string> strip_plan_command(const nlohmann::json& args, const CommandContext&) {
    auto path = CommandArgs(args, "strip_plan").text("path");
    if (!path) return std::unexpected(path.error());
    return CommandJob([path = std::move(*path)]() -> CommandAnswer {
        // A batch's text of a name that is not UTF-8 plans the file it was listed from.
        auto plan = strip::strip_plan_task(path_of_listed_text(path).native());
        if (!plan) return std::unexpected(std::move(plan.error()));
        return json_answer(*plan, strip::serialize_strip_plan);
    });
}

std::expected<CommandJob, std::string> strip_silent_objects_command(const nlohmann::json& args,
                                                                    const CommandContext& ctx) {
    CommandArgs a(args, "strip_silent_objects");
    auto path = a.text("path");
    if (!path) return std::unexpected(path.error());
    auto out = a.text("out");
    if (!out) return std::unexpected(out.error());
    // The registry folder is looked up when the call is made, not when the process started.
    std::optional<std::filesystem::path> registry = ctx.strip_registry ? ctx.strip_registry : strip::strip_scratch_dir();
    return CommandJob([path = std::move(*path), out = std::move(*out), registry = std::move(registry)]() -> CommandAnswer {
        auto result = strip::strip_silent_objects_task(path_of_listed_text(path).native(), out, registry);
        if (!result) return kinded_error_answer(result.error());
        return json_answer(*result, strip::serialize_strip_result);
    });
}

}  // namespace tavik
