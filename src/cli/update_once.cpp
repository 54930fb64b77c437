#include "cli/update_once.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace tavik::cli {

CommandAnswer install_update_once(CommandContext ctx, const nlohmann::json& args) {
    if (!ctx.update_env) ctx.update_env = update::program_update_env();
    ctx.update_env->restart = nullptr;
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
    return fmt::format("installed {}; the next start uses it", *version);
}

}  // namespace tavik::cli
