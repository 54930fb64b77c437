#include "cli/cli.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/stdio.hpp"
#include "cli/terminal_text.hpp"
#include "core/text.hpp"
#include "cli/update_once.hpp"
#include "commands/ship_commands.hpp"
#include "ship/ship_errors.hpp"
#include "ship/ship_profiles.hpp"
#include "update/install_tree.hpp"
#include "update/release_start.hpp"

namespace tavik::cli {

namespace {

// ship_plan and ship_execute read the analysis of their master from this process: a
// command line that holds none checks the master first, against its profile's target.
std::expected<void, std::string> check_master_for_delivery(Dispatcher& d, const CommandLine& cl) {
    if (cl.command != "ship_plan" && cl.command != "ship_execute") return {};
    const auto fields = read_ship_args(cl.args.value("args", nlohmann::json()));
    if (!fields) return {};  // the command itself answers for them
    nlohmann::json check{{"path", fields->path}};
    if (const auto profile = ship::parse_profile_id(fields->profile))
        check["spec"] = std::string(ship::profile_for(*profile).qc_spec_id);
    if (fields->stereo_ref) check["stereoRef"] = *fields->stereo_ref;
    auto answer = d.call("check_file", check);
    if (!answer) return std::unexpected(fmt::format("the check of the master before {} failed: {}", cl.command, answer.error().text));
    return {};
}

int run_command(const CommandLine& cl, std::FILE* out, std::FILE* err, bool err_is_terminal, bool out_is_terminal) {
    LineOut err_out(err);
    CommandContext ctx;
    if (cl.progress == Progress::Json) {
        ctx.events = [&err_out](std::string_view event, std::string_view payload) {
            err_out.line(event_line(event, payload));
        };
    } else if (cl.progress == Progress::Auto && err_is_terminal) {
        ctx.events = [&err_out](std::string_view event, std::string_view payload) {
            err_out.status(progress_text(event, payload));
        };
    }
    // Off a terminal, unless asked, a script's log holds the answer and the warnings only.
    ctx.warnings = [&err_out](std::string_view line) { err_out.line(escape_controls(line)); };
    // A folder report's answer is its path: whether a file of it failed comes apart.
    auto report_failed = std::make_shared<std::atomic<bool>>(false);
    ctx.report_verdict = [report_failed](bool failed) { report_failed->store(failed); };
    CommandAnswer answer;
    if (cl.command == "update_install") {
        update::confirm_running_release_start();  // the program is up; the command follows
        answer = install_update_once(std::move(ctx), cl.args);
    } else {
        // One command, and the line waits for its answer: one worker does it, and the
        // threads a window keeps for its calls side by side are not started for nothing.
        Dispatcher d(std::move(ctx), {.workers = 1});
        // What the dispatcher would refuse before any work is the command line's fault: a
        // usage error, with the command's usage (or, for a name the table lacks, the hint
        // to the list).
        const CommandSpec* spec = find_command(cl.command);
        auto usable = d.check(cl.command, cl.args);
        if (usable && spec) usable = check_spec_id(*spec, cl.args);
        if (!usable) {
            err_out.line(fmt::format("tavik-qc-cli: {}", escape_controls(usable.error())));
            const std::string more =
                spec ? std::string("\n").append(command_help_text(*spec)) : "tavik-qc-cli --list names the commands\n";
            std::fwrite(more.data(), 1, more.size(), err);
            update::leave_running_trial_open();
            return kExitUsage;
        }
        // The arguments hold and the dispatcher is built: this start of the release works,
        // whatever becomes of the command.
        update::confirm_running_release_start();
        // No target is no typo, but it checks nothing: say so where a person looks.
        if (has_verdict(cl.command) && (!cl.args.contains("spec") || cl.args["spec"].is_null()))
            err_out.line("note: no --spec given, so no check rows; tavik-qc-cli list_specs names the delivery targets");
        auto checked = check_master_for_delivery(d, cl);
        answer = checked ? d.call(cl.command, cl.args) : std::unexpected(checked.error());
        // The command line checked the master itself a moment before: a master changed since
        // that check began changed while it was checked (still being written, say), and the
        // user did not skip the check.
        if (checked && !answer && answer.error().kind == ship::ship_kind::kMasterChangedSinceCheck.word)
            answer.error().text = fmt::format("{} changed during its check; ship it again once nothing is writing it",
                                              answer.error().path);
    }
    err_out.clear_status();
    if (!answer) {
        err_out.line(escape_controls(answer.error().text));
        // A script reads every delivery's outcome as a record, a failed one too.
        if (cl.command == "ship_execute") LineOut(out).line(ship_execute_failure_json(answer.error().text, answer.error().kind));
        return kExitCommandFailed;
    }
    if (answers_bytes(cl.command)) {
        // The picture itself, as it is: `tavik-qc-cli background_get > picture.jpg`.
        std::fwrite(answer->data(), 1, answer->size(), out);
        std::fflush(out);
        return kExitOk;
    }
    const int verdict = report_failed->load() ? kExitVerdictFail : verdict_exit_status(cl.command, *answer);
    if (const auto why = unwritten_delivery_text(cl.command, *answer)) err_out.line(*why);
    if (cl.table) {
        auto table = cl.command == "list_specs"
                             ? spec_table_text(*answer)
                             : check_table_text(*answer, use_color(out_is_terminal, std::getenv("NO_COLOR")));
        if (!table) {
            err_out.line(table.error());
            return kExitCommandFailed;
        }
        std::fwrite(table->data(), 1, table->size(), out);
        std::fflush(out);
        return verdict;
    }
    LineOut(out).line(*answer);
    return verdict;
}

}  // namespace

int run(std::span<const std::string_view> words, std::FILE* in, std::FILE* out, std::FILE* err,
        bool err_is_terminal, bool out_is_terminal) {
    auto cl = parse_command_line(words);
    const auto put = [](std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); };
    if (!cl) {
        // The usage of the command named, when there is one; else the whole usage.
        const CommandSpec* spec = words.empty() ? nullptr : find_command(words[0]);
        put(err, fmt::format("tavik-qc-cli: {}\n\n", cl.error()));
        put(err, spec ? command_help_text(*spec) : std::string(usage_text()));
        // A mistyped command line is no start of a release on trial.
        update::leave_running_trial_open();
        return kExitUsage;
    }
    // The launcher asks this of the installed program before it starts anything; it is no
    // start of a release.
    if (cl->mode == Mode::CheckInstall) {
        const auto judged = update::refuse_open_start_path(std::filesystem::path(cl->folder));
        if (judged) {
            put(out, fmt::format("nobody else may change what TAVIK QC runs from {}\n", escape_controls(cl->folder)));
            return kExitOk;
        }
        std::string why = judged.error().full();
        if (why.starts_with("install: ")) why.erase(0, 9);
        // One line, which the launcher gives whole: a folder's name as it is written.
        put(err, fmt::format("tavik-qc-cli: {}\n", controls_escaped(why)));
        return kExitOthersMayWrite;
    }
    // A start of a release from an install folder first tells what became of an update
    // that could not start.
    if (const auto notice = update::begin_running_release_start())
        put(err, fmt::format("tavik-qc-cli: {}\n", escape_controls(*notice)));
    // Only a command starts the program: one asked for its version or its usage leaves a
    // trial open. A command's start claims the trial, and confirms it once it is up.
    if (cl->mode == Mode::Stdio || cl->mode == Mode::Command) update::claim_running_release_start();
    else update::leave_running_trial_open();
    int status = kExitUsage;
    switch (cl->mode) {
        case Mode::Install: {
            const auto done = install_this_release(cl->folder);
            if (done) put(out, *done + "\n");
            else put(err, fmt::format("tavik-qc-cli: {}\n", escape_controls(done.error().text)));
            status = done ? kExitOk : kExitCommandFailed;
            break;
        }
        case Mode::CheckInstall: break;  // answered above
        case Mode::Help: put(out, usage_text()); status = kExitOk; break;
        case Mode::Version: put(out, version_text()); status = kExitOk; break;
        case Mode::BuildInfo: put(out, build_info_text()); status = kExitOk; break;
        case Mode::List: put(out, command_list_text()); status = kExitOk; break;
        case Mode::CommandHelp: put(out, command_help_text(*find_command(cl->command))); status = kExitOk; break;
        case Mode::Stdio: return run_stdio(in, out);
        case Mode::Command: status = run_command(*cl, out, err, err_is_terminal, out_is_terminal); break;
    }
    std::fflush(out);
    return status;
}

}  // namespace tavik::cli
