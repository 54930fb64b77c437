/*
 * Turns the JSON arguments of the packaging commands into jobs, and holds the bodies those jobs
 * run. The *_command functions check their arguments at once and return an error text, or a
 * CommandJob whose lambda owns the parsed values and does the work when it is called. The execute
 * and verify jobs begin an operation on the shared state->ship, then run a body that guards it and
 * checks ownership again before it answers. Planning and executing both need a current analysis of
 * the master from state->cache. A cancel reaches a running job through the same state->ship and
 * the opId both were given.
 */
#include "commands/ship_commands.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ship/ship_executor.hpp"
#include "ship/ship_planner.hpp"
#include "ship/ship_verify.hpp"

namespace tavik {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The return type is spelled out because the lambda in ship_profiles_command names none and takes
// CommandAnswer from here.
template <typename T, typename Fn>
CommandAnswer answer(const T& value, Fn&& write) {
    return json_answer(value, std::forward<Fn>(write));
}

// The record sits one level down, under its own "args" key beside keys such as "outDir". An error
// in finding that key is passed on as it is; an error inside the record is wrapped with the
// command's name.
std::expected<ship::ShipArgs, std::string> args_of(const Json& args, std::string_view command) {
    auto v = CommandArgs(args, command).value("args");
    if (!v) return std::unexpected(v.error());
    auto a = read_ship_args(**v);
    if (!a) return std::unexpected(invalid_args_text("args", command, a.error()));
    return a;
}

// The output folder as the delivery records it. A relative one is taken in the folder this
// process works in (links and ".." resolved there): the manifest's paths then name the
// delivered files from whatever folder a later verify runs in. An empty text is that
// folder itself.
fs::path recorded_out_dir(const std::string& text) {
    const fs::path given(text);
    // An absolute folder is kept exactly as given, with its links and ".." unresolved.
    if (given.is_absolute()) return given;
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    // Without a readable working folder there is nothing to anchor to, so the relative path goes
    // on unchanged.
    if (ec) return given;
    const fs::path full = here / given;
    // The weak form accepts a folder that does not exist yet: the part that exists is resolved and
    // the rest is normalised as text. In /work, "new/../out" becomes /work/out. Should resolving
    // fail, the joined path is still absolute and is used instead.
    const fs::path resolved = fs::weakly_canonical(full, ec);
    return ec ? full : resolved;
}

// A master with no analysis that stands for it: none held, or one of the file before it was
// changed. Either names the master, which the user checks again.
std::unexpected<Rejection> run_qc_first(const std::string& master, bool outdated) {
    using namespace ship::ship_kind;
    // Both cases carry kRunQcFirstText, but under different kinds: an outdated analysis gives
    // "<master> changed after it was checked: " before it, a missing one the bare text.
    Rejection r = outdated ? Rejection(fmt::format("{} changed after it was checked: {}", master, kRunQcFirstText),
                                       kMasterChangedSinceCheck.word)
                           : Rejection(std::string(kRunQcFirstText), kRunQcFirst.word);
    r.path = master;
    return std::unexpected(std::move(r));
}

// The verdict of a delivery turned away before it wrote anything.
constexpr std::string_view kRefusedStatus = "refused";

std::unexpected<Rejection> refused(const ship::OwnershipRefusal& r) {
    return std::unexpected(Rejection(std::string(r.text), r.kind));
}

}  // namespace

// Each row ties a JSON key to a member of the local record through a setter, so the reader fills
// the record in place. A failed read returns only the error, and the partly filled record is
// dropped.
std::expected<ship::ShipArgs, std::string> read_ship_args(const Json& v) {
    ship::ShipArgs a;
    using json::set;
    using json::set_optional;
    using json::text_value;
    using json::u32_value;
    // Row order is the order of the array form: counting from 0, element 5 is track_no. Moving a
    // row changes what such a caller's values mean. The same keys, order and required marks are
    // repeated in ship_args_fields, so a change here needs one there.
    const json::ValueField fields[] = {
        {"path", true, set(a.path, text_value)},
        {"profile", true, set(a.profile, text_value)},
        {"artist", true, set(a.artist, text_value)},
        {"product_title", true, set(a.product_title, text_value)},
        {"product_number", false, set_optional(a.product_number, text_value)},
        {"track_no", true, set(a.track_no, u32_value)},
        {"track_title", true, set(a.track_title, text_value)},
        {"damf_dir", false, set_optional(a.damf_dir, text_value)},
        {"stereo_ref", false, set_optional(a.stereo_ref, text_value)},
        {"mixer_initials", false, set_optional(a.mixer_initials, text_value)},
        {"studio_location", false, set_optional(a.studio_location, text_value)},
        {"delivery_date", false, set_optional(a.delivery_date, text_value)},
        {"resubmission", false, set_optional(a.resubmission, u32_value)},
    };
    if (auto r = json::read_value_record(v, fields, 9, "struct ShipArgs"); !r) return std::unexpected(r.error());
    return a;
}

std::span<const ShipArgsField> ship_args_fields() {
    // Static, because the returned span points into this array after the function has returned.
    static constexpr ShipArgsField kFields[] = {
        {"path", "TEXT", true},
        {"profile", "TEXT", true},
        {"artist", "TEXT", true},
        {"product_title", "TEXT", true},
        {"product_number", "TEXT", false},
        {"track_no", "NUMBER", true},
        {"track_title", "TEXT", true},
        {"damf_dir", "TEXT", false},
        {"stereo_ref", "TEXT", false},
        {"mixer_initials", "TEXT", false},
        {"studio_location", "TEXT", false},
        {"delivery_date", "TEXT", false},
        {"resubmission", "NUMBER", false},
    };
    return kFields;
}

// Works like read_ship_args, with three keys that are all required.
std::expected<ship::NormaliseArgs, std::string> read_normalise_args(const Json& v) {
    ship::NormaliseArgs a;
    const json::ValueField fields[] = {
        {"profile", true, json::set(a.profile, json::text_value)},
        {"field", true, json::set(a.field, json::text_value)},
        {"value", true, json::set(a.value, json::text_value)},
    };
    if (auto r = json::read_value_record(v, fields, 3, "struct NormaliseArgs"); !r) return std::unexpected(r.error());
    return a;
}

// Runs one delivery or rehearsal: check ownership, normalise the names, find the analysis, plan,
// then execute or resume. Failures leave in two ways. A Rejection is an error, while a delivery
// that broke off part way comes back as an ordinary result from incomplete_result, so a caller
// must read the result's status as well as test for an error.
std::expected<ship::ShipExecuteResult, Rejection> run_ship_execute(const ship::ShipSession& session,
                                                                   const ship::ShipOpHandle& op,
                                                                   const ShipExecuteJob& job, AnalysisCache& cache) {
    using namespace ship;
    // Made before the first check, so it covers every return below, early ones included.
    ShipOpGuard guard(session, op);
    if (auto s = check_ship_ownership(session, op); !s) return refused(s.error());
    auto fields = normalise_ship_args(job.args);
    if (!fields) return std::unexpected(fields.error());
    const auto [analysis, outdated] = current_analysis(cache, job.args.path);
    if (!analysis) return run_qc_first(job.args.path, outdated);
    const ProfileId profile = *parse_ship_profile(job.args);
    // The run_id made here is used again after a failure, when completed_by_another_run is asked
    // about this plan. A rehearsal is simply a run with write unset, which turns dry_run on.
    ExecuteOptions options{.qc_version = "1.0.4",
                                 .engine_version = "tavik-engine",
                                 .dry_run = !job.write,
                                 .allow_fail = job.allow_fail,
                                 .resume = job.resume,
                                 .master_stamp = cached_analysis_stamp(cache, job.args.path),
                                 .run_id = make_run_id()};
    // The request and the plan are both built from this local copy, and the one-element span below
    // points at it, so it has to live as long as they are in use.
    const FileAnalysis copy = *analysis;
    const PlanRequest req = build_plan_request(job.args, profile, *fields, copy, job.no_stereo_ack);
    const DeliveryPlan plan = plan_delivery(std::span<const FileAnalysis>(&copy, 1), req);
    // Asked again because planning took time; this is the last check before the delivery may touch
    // the output folder.
    if (auto s = check_ship_ownership(session, op); !s) return refused(s.error());

    ShipCancelTest cancel{op};
    // The delivery goes through its output folder's descriptor, whatever the length of its
    // full name, and names its files under that name.
    const fs::path out_dir = recorded_out_dir(job.out_dir);
    // Both paths take the same plan, folder, options and cancel test, so a resumed run is planned
    // from scratch like a new one.
    auto outcome = job.resume ? resume_delivery(plan, out_dir, options, cancel)
                              : execute_delivery(plan, out_dir, options, cancel);
    if (outcome) {
        // Even a finished delivery is answered as refused when the operation no longer owns the
        // session.
        if (auto s = check_ship_ownership(session, op); !s) return refused(s.error());
        return execute_result_from(*outcome, job.write);
    }
    const ShipError& e = outcome.error();
    const FailureKind& kind = ship_failure_kind(e);
    // A stop is sorted out first, so its text starts with kShipCancelled whatever its failure kind
    // says about ending incomplete.
    if (std::holds_alternative<ship_error::Cancelled>(e))
        return std::unexpected(Rejection(fmt::format("{}: {}", kShipCancelled, fmt_ship_error(e)), kind.word));
    // Kinds that do not end incomplete become plain rejections, naming the file or folder
    // concerned when the error has one.
    if (!kind.ends_incomplete) {
        Rejection rejection(fmt_ship_error(e), kind.word);
        if (const auto subject = ship_error_subject(e)) rejection.path = path_text(*subject);
        return std::unexpected(std::move(rejection));
    }
    if (auto s = check_ship_ownership(session, op); !s) return refused(s.error());
    // Only a writing run looks for a delivery completed under another run's id. If one is found,
    // that outcome is the answer, with false in place of job.write because this run did not write
    // it.
    if (job.write)
        if (auto done = completed_by_another_run(plan, out_dir, options.run_id, cancel))
            return execute_result_from(*done, false);
    return incomplete_result(e);
}

// Builds a full result record from just two texts. With kind "" the reason_kind is the kOther word
// and manifest_status is "refused"; with the kCancelled word manifest_status is the Incomplete
// word instead. The status is Blocked in both.
std::string ship_execute_failure_json(std::string_view error, std::string_view kind) {
    ship::ShipExecuteResult r;
    r.status = ship::ShipReadiness::Blocked;
    // A delivery that failed while it wrote is answered as an incomplete one, not refused; a
    // refusal here wrote nothing, and only a stop may have left part of a delivery behind.
    r.manifest_status = kind == ship::ship_kind::kCancelled.word
                            ? std::string(ship::ship_status_word(ship::ShipStatus::Incomplete))
                            : std::string(kRefusedStatus);
    r.reason = std::string(error);
    r.reason_kind = std::string(kind.empty() ? ship::ship_kind::kOther.word : kind);
    // The caller gets parsable JSON even if the record cannot be written: an empty object.
    return json_answer(r, ship::write_ship_execute_result).value_or("{}");
}

// Follows the pattern of run_ship_execute: guard, ownership check, work, ownership check, answer.
std::expected<ship::ShipVerifyReport, Rejection> run_ship_verify(const ship::ShipSession& session,
                                                                 const ship::ShipOpHandle& op,
                                                                 const std::string& sidecar_dir) {
    using namespace ship;
    ShipOpGuard guard(session, op);
    if (auto s = check_ship_ownership(session, op); !s) return refused(s.error());
    ShipCancelTest cancel{op};
    // The folder is used as given; unlike an output folder it does not pass through
    // recorded_out_dir, so a relative one is left relative.
    auto outcome = verify_delivery(fs::path(sidecar_dir), cancel);
    if (!outcome) {
        // A stop returns before the failure kind is looked up, and carries no path.
        if (outcome.error().kind == VerifyErrorKind::Cancelled)
            return std::unexpected(Rejection(fmt::format("{}: {}", kShipCancelled, fmt_verify_error(outcome.error())),
                                             verify_error_kind(outcome.error())));
        const FailureKind& kind = verify_failure_kind(outcome.error());
        Rejection rejection(fmt_verify_error(outcome.error()), kind.word);
        // The record or the delivered file it could not read, or the pointer that leads nowhere.
        if (kind.names_subject && !outcome.error().path.empty()) rejection.path = path_text(outcome.error().path);
        return std::unexpected(std::move(rejection));
    }
    // A report is handed out only if the operation still owns the session after the whole read.
    if (auto s = check_ship_ownership(session, op); !s) return refused(s.error());
    return ship_verify_report(*outcome);
}

// A preview begins no packaging operation, so it takes no opId and makes no ownership checks. Bad
// arguments fail here, before a job exists; names that cannot be normalised and a missing analysis
// fail when the job runs.
std::expected<CommandJob, std::string> ship_plan_command(const Json& args, const CommandContext& ctx) {
    auto a = args_of(args, "ship_plan");
    if (!a) return std::unexpected(a.error());
    // The acknowledgement the user has ticked, so the preview is the plan that would ship.
    auto ack = CommandArgs(args, "ship_plan").opt_flag("noStereoAck");
    if (!ack) return std::unexpected(ack.error());
    // The lambda takes its values by move or copy, never a reference to args or ctx, because it
    // runs after this function has returned.
    return CommandJob([a = std::move(*a), ack = *ack, state = ctx.state]() -> CommandAnswer {
        auto fields = ship::normalise_ship_args(a);
        if (!fields) return std::unexpected(fields.error());
        const auto [analysis, outdated] = current_analysis(state->cache, a.path);
        if (!analysis) return run_qc_first(a.path, outdated);
        const FileAnalysis copy = *analysis;
        return answer(ship::build_ship_plan(a, *fields, copy, ack), ship::write_ship_plan);
    });
}

std::expected<CommandJob, std::string> ship_execute_command(const Json& args, const CommandContext& ctx) {
    constexpr std::string_view kName = "ship_execute";
    CommandArgs ca(args, kName);
    auto a = args_of(args, kName);
    if (!a) return std::unexpected(a.error());
    ShipExecuteJob job;
    job.args = std::move(*a);
    auto out_dir = ca.text("outDir");
    if (!out_dir) return std::unexpected(out_dir.error());
    job.out_dir = std::move(*out_dir);
    // Each pair joins a JSON key to the address of its member in the local job. Those addresses
    // are used only inside the loop, before the job is moved into the lambda. The first flag that
    // cannot be read ends the command with its error.
    for (auto [key, flag] : {std::pair{"write", &job.write}, std::pair{"allowFail", &job.allow_fail},
                             std::pair{"noStereoAck", &job.no_stereo_ack}, std::pair{"resume", &job.resume}}) {
        auto f = ca.flag(key);
        if (!f) return std::unexpected(f.error());
        *flag = *f;
    }
    auto op_id = ca.text("opId");
    if (!op_id) return std::unexpected(op_id.error());
    return CommandJob([job = std::move(job), id = std::move(*op_id), state = ctx.state]() -> CommandAnswer {
        // The operation begins when the job runs, not when the arguments are read, so a request
        // with bad arguments never claims the session.
        auto op = ship::begin_ship_op(state->ship, id);
        if (!op) return std::unexpected(op.error());
        auto r = run_ship_execute(state->ship, *op, job, state->cache);
        // Only a Rejection ends up here; an incomplete delivery is a value and is written as a
        // normal answer below.
        if (!r) return std::unexpected(r.error());
        return answer(*r, ship::write_ship_execute_result);
    });
}

std::expected<CommandJob, std::string> ship_verify_command(const Json& args, const CommandContext& ctx) {
    CommandArgs ca(args, "ship_verify");
    auto dir = ca.text("sidecarDir");
    if (!dir) return std::unexpected(dir.error());
    auto op_id = ca.text("opId");
    if (!op_id) return std::unexpected(op_id.error());
    // Uses the same state->ship as ship_execute_command, which is why a verification and a
    // delivery contend for one session.
    return CommandJob([dir = std::move(*dir), id = std::move(*op_id), state = ctx.state]() -> CommandAnswer {
        auto op = ship::begin_ship_op(state->ship, id);
        if (!op) return std::unexpected(op.error());
        auto r = run_ship_verify(state->ship, *op, dir);
        if (!r) return std::unexpected(r.error());
        return answer(*r, ship::write_ship_verify_report);
    });
}

std::expected<CommandJob, std::string> ship_profiles_command(const Json&, const CommandContext&) {
    return CommandJob([] { return answer(ship::ship_profile_infos(), ship::write_ship_profile_infos); });
}

std::expected<CommandJob, std::string> ship_normalise_command(const Json& args, const CommandContext&) {
    constexpr std::string_view kName = "ship_normalise";
    auto v = CommandArgs(args, kName).value("args");
    if (!v) return std::unexpected(v.error());
    auto a = read_normalise_args(**v);
    if (!a) return std::unexpected(invalid_args_text("args", kName, a.error()));
    // The profile name is parsed inside the job, so an unknown profile is the job's failure,
    // without the "invalid args" wrapping that a malformed record gets above.
    return CommandJob([a = std::move(*a)]() -> CommandAnswer {
        auto id = ship::parse_profile_id(a.profile);
        if (!id) return std::unexpected(id.error().message());
        return answer(ship::normalise_field(*id, a.value), ship::write_normalised_value);
    });
}

std::expected<CommandJob, std::string> ship_cancel_command(const Json& args, const CommandContext& ctx) {
    auto op_id = CommandArgs(args, "ship_cancel").text("opId");
    if (!op_id) return std::unexpected(op_id.error());
    return CommandJob([id = std::move(*op_id), state = ctx.state]() -> CommandAnswer {
        // The answer is the JSON literal itself, written without a record writer. The opId must be
        // the one the execute or verify request was sent with.
        return std::string(ship::cancel_ship_op(state->ship, id) ? "true" : "false");
    });
}

}  // namespace tavik
