/*
 * Runs two one-shot shell commands and words their outcome as a sentence for the user. The update
 * path drives one Dispatcher through a check and then an install, stopping at the first error, and
 * afterwards reads the trial record to choose its answer. The first-install path works out the
 * unpacked release from the running program's own location and hands the installing to the update
 * code.
 */
#include "cli/update_once.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_config/context.hpp"
#include "app_config/version.hpp"
#include "update/first_install.hpp"
#include "update/install_tree.hpp"
#include "update/trial.hpp"

namespace tavik::cli {

CommandAnswer install_update_once(CommandContext ctx, const nlohmann::json& args) {
    if (!ctx.update_env) ctx.update_env = update::program_update_env();
    // Cleared before the context moves into the dispatcher, so the install run there finds no
    // restart hook.
    ctx.update_env->restart = nullptr;
    // Keeps its own copy of the locate hook, because ctx is moved from below, while this is called
    // before the check and again after the install.
    const auto ctx_locate = [locate = ctx.update_env->locate] {
        return locate ? locate() : update::locate_running_install();
    };
    Dispatcher d(std::move(ctx));
    // The command's own argument errors come first, in its words.
    auto version = CommandArgs(args, "update_install").text("version");
    if (!version) return d.call("update_install", args);
    // An install this account cannot update (another account's) says so before any check.
    if (const auto where = ctx_locate(); !where) return std::unexpected(where.error().full());
    auto checked = d.call("update_check", nlohmann::json::object());
    if (!checked) return checked;
    // Parses without exceptions: text that is no JSON gives a value that is no object, and so ends
    // as no offer, with an empty current version.
    const auto found = nlohmann::json::parse(*checked, nullptr, false);
    const auto offered = found.is_object() ? found.value("version", nlohmann::json()) : nlohmann::json();
    if (!offered.is_string())
        return std::unexpected(fmt::format("the update server offers no release {} (there is nothing newer than {})",
                                           *version, found.is_object() ? found.value("currentVersion", "") : ""));
    // The texts must match exactly: 1.2 does not match an offered 1.2.0.
    if (offered.get<std::string>() != *version)
        return std::unexpected(
            fmt::format("the update server offers no release {} (it offers {})", *version, offered.get<std::string>()));
    auto installed = d.call("update_install", args);
    if (!installed) return installed;
    // The release is current on trial: the next start tries it.
    const auto layout = ctx_locate();
    // An install that cannot be located now counts as not on trial; the install itself went
    // through, so this is no error.
    const auto trial = layout ? update::read_trial(*layout) : std::nullopt;
    // A `current` that named no release folder plainly leaves nothing to go back to.
    if (!trial) return fmt::format("installed {}; it is not on trial, as the release before it cannot be told", *version);
    return fmt::format("installed {}; the next start is a trial of it: if it does not start, {} is current again",
                       *version, trial->previous.filename().string());
}

CommandAnswer install_this_release(std::string_view prefix) {
    std::error_code ec;
    // Resolves links, so a program started through a symlink still leads to its real folder.
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::unexpected("install: this system does not tell where the program lies");
    const auto data_home = update::xdg_data_home();
    if (!data_home) return std::unexpected(data_home.error().full());
    // Two levels up from the program: /tmp/rel/bin/prog gives /tmp/rel as the release folder.
    const update::FirstInstall what{self.parent_path().parent_path(),
                                    app_config::semver_text(app_config::builtin_app_identity().version),
                                    std::filesystem::path(prefix), *data_home};
    auto done = update::install_first_release(what);
    if (!done) return std::unexpected(done.error().full());
    std::string text = fmt::format("installed {} into {}: start the window with {} and the command line with {}",
                                   what.version, done->window.parent_path().parent_path().string(),
                                   done->window.string(), done->command_line.string());
    if (!done->desktop_entry.empty()) text += fmt::format("; the menu entry is {}", done->desktop_entry.string());
    if (!done->no_menu_entry.empty()) text += "; " + done->no_menu_entry;
    if (!done->replaced_entry.empty())
        text += fmt::format(" (it started {} before: that install is no longer in the menu)", done->replaced_entry);
    if (done->repaired) text += fmt::format("; the files of {} that were missing or changed were copied again", what.version);
    return text;
}

}  // namespace tavik::cli
