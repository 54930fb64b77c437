/*
 * Builds the jobs behind the application's own commands in two stages. The function itself reads
 * arguments and context at once and fails early through the outer error; the returned job does the
 * file or system work and reports through its own answer. Jobs capture their inputs by value and
 * hold no reference to the context object, so it need not outlive the call.
 */
#include "commands/app_commands.hpp"

#include <filesystem>
#include <utility>

#include "commands/background.hpp"
#include "commands/bug_report.hpp"

namespace tavik {

namespace {

// Looked up when the call is made, not when the process started.
std::expected<std::filesystem::path, std::string> store_folder(const CommandContext& ctx) {
    // A folder set in the context wins over the per-user one; background_dir passes a lookup error
    // on with its BG_IO prefix.
    return background_dir(ctx.app_data_dir ? std::expected<std::filesystem::path, std::string>(*ctx.app_data_dir)
                                           : app_data_dir());
}

}  // namespace

std::expected<CommandJob, std::string> bug_report_metadata_command(const nlohmann::json&, const CommandContext& ctx) {
    auto app = ctx.app_identity ? *ctx.app_identity : app_config::builtin_app_identity();
#ifndef _WIN32
    // Without a registry the system describes itself; a stand-in key still drives the
    // Windows reading rules.
    if (!ctx.version_key) {
        return CommandJob([app = std::move(app), os_release = ctx.os_release]() -> CommandAnswer {
            return serialize_bug_report_metadata(linux_bug_report_metadata(app, read_linux_system_facts(os_release)));
        });
    }
#endif
    // Reached on Windows, or elsewhere when the context supplies a key; the system's own key is
    // only the fallback.
    return CommandJob([app = std::move(app),
                       key = ctx.version_key ? ctx.version_key : system_version_key()]() -> CommandAnswer {
        return serialize_bug_report_metadata(bug_report_metadata(app, key));
    });
}

std::expected<CommandJob, std::string> background_set_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto path = CommandArgs(args, "background_set").text("path");
    if (!path) return std::unexpected(path.error());
    auto folder = store_folder(ctx);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return CommandJob([folder = std::move(*folder), path = std::move(*path)]() -> CommandAnswer {
        // This overload takes the time from the clock when the job runs, not when the command was
        // made.
        auto stored = import_background(folder, path);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return serialize_background_info(*stored);
    });
}

std::expected<CommandJob, std::string> background_get_command(const nlohmann::json&, const CommandContext& ctx) {
    auto folder = store_folder(ctx);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return CommandJob([folder = std::move(*folder)]() -> CommandAnswer {
        // An empty or unreadable store gives an empty answer, not an error.
        const auto bytes = read_newest_background(folder);
        return std::string(bytes.begin(), bytes.end());
    });
}

std::expected<CommandJob, std::string> background_clear_command(const nlohmann::json&, const CommandContext& ctx) {
    auto folder = store_folder(ctx);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return CommandJob([folder = std::move(*folder)]() -> CommandAnswer {
        if (auto cleared = clear_backgrounds(folder); !cleared) return std::unexpected(std::move(cleared.error()));
        // Success has no value to report, so the answer is the JSON text null.
        return std::string("null");
    });
}

}  // namespace tavik
