#include "commands/update_commands.hpp"

#include <memory>
#include <utility>

#include "ship/ship_session.hpp"
#include "update/update_session.hpp"

namespace tavik {

namespace {

// The updater as the process has it, unless the context brings its own (a test's
// transport, install folder and restart).
update::UpdateEnv update_env(const CommandContext& ctx) {
    update::UpdateEnv env = ctx.update_env ? *ctx.update_env : update::program_update_env();
    auto state = ctx.state;
    env.ship_running = [state] { return ship::is_ship_running(state->ship); };
    env.capture_running = [state] { return encode::is_capture_running(*state->encode); };
    env.commands_running = [state] { return state->commands->names(); };
    env.progress = [events = ctx.events](const update::UpdateProgress& p) {
        if (!events) return;
        try {
            events("update-progress", json::to_json(p, update::serialize_update_progress));
        } catch (...) {
            // A progress event that cannot be sent is dropped; the download goes on.
        }
    };
    return env;
}

}  // namespace

std::expected<CommandJob, std::string> update_check_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto automatic = CommandArgs(args, "update_check").opt_flag("automatic");
    if (!automatic) return std::unexpected(automatic.error());
    return CommandJob([state = ctx.state, env = update_env(ctx), automatic = *automatic]() -> CommandAnswer {
        auto answer = update::update_check(*state->update, env, automatic ? update::CheckKind::Automatic
                                                                          : update::CheckKind::Asked);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return json_answer(*answer, update::serialize_update_check_result);
    });
}

std::expected<CommandJob, std::string> update_install_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto version = CommandArgs(args, "update_install").text("version");
    if (!version) return std::unexpected(version.error());
    return CommandJob([state = ctx.state, env = update_env(ctx), version = std::move(*version)]() -> CommandAnswer {
        auto done = update::update_install(*state->update, env, version);
        // The user's Cancel, work in the way and a copy that cannot update itself: told by
        // their kind, the commands at work as a list.
        if (!done) {
            Rejection refused(done.error().error.full(), update::install_failure_kind(done.error()).word);
            refused.running = std::move(done.error().running);
            return std::unexpected(std::move(refused));
        }
        return std::string("null");  // only when the restart was a stand-in
    });
}

std::expected<CommandJob, std::string> update_cancel_command(const nlohmann::json&, const CommandContext& ctx) {
    return CommandJob([state = ctx.state]() -> CommandAnswer {
        return std::string(update::update_cancel(*state->update) ? "true" : "false");
    });
}

std::expected<CommandJob, std::string> update_notice_command(const nlohmann::json&, const CommandContext& ctx) {
    return CommandJob([state = ctx.state]() -> CommandAnswer {
        const auto notice = update::take_start_notice(*state->update);
        return notice ? nlohmann::json(*notice).dump() : std::string("null");
    });
}

}  // namespace tavik
