#include "cli/update_once.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "update/install_tree.hpp"
#include "update/trial.hpp"

namespace tavik::cli {

CommandAnswer install_update_once(CommandContext ctx, const nlohmann::json& args) {
    if (!ctx.update_env) ctx.update_env = update::program_update_env();
    ctx.update_env->restart = nullptr;
    const auto ctx_locate = [locate = ctx.update_env->locate] {
        return locate ? locate() : update::locate_running_install();
    };
    Dispatcher d(std::move(ctx));
    // The command's own argument errors come first, in its words.
    auto version = CommandArgs(args, "update_install").text("version");
    if (!version) return d.call("update_install", args);
    auto checked = d.call("update_check", nlohmann::json::object());
    if (!checked) return checked;
    const auto found = nlohmann::json::parse(*checked, nullptr, false);
    const auto offered = found.is_object() ? found.value("version", nlohmann::json()) : nlohmann::json();
    if (!offered.is_string())
        return std::unexpected(fmt::format("the update server offers no release {} (there is nothing newer than {})",
                                           *version, found.is_object() ? found.value("currentVersion", "") : ""));
    if (offered.get<std::string>() != *version)
        return std::unexpected(
            fmt::format("the update server offers no release {} (it offers {})", *version, offered.get<std::string>()));
    auto installed = d.call("update_install", args);
    if (!installed) return installed;
    // The release is current on trial: the next start tries it.
    const auto layout = ctx_locate();
    const auto trial = layout ? update::read_trial(*layout) : std::nullopt;
    if (!trial) return fmt::format("installed {}; the next start is a trial of it", *version);
    return fmt::format("installed {}; the next start is a trial of it: if it does not start, {} is current again",
                       *version, trial->previous.filename().string());
}

}  // namespace tavik::cli
