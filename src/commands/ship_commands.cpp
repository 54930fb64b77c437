#include "commands/ship_commands.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "commands/request_json.hpp"
#include "ship/ship_executor.hpp"
#include "ship/ship_planner.hpp"
#include "ship/ship_verify.hpp"

namespace tavik {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string wrong_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// One field of an argument record: how its value is read, and whether it may be absent.
struct FieldReader {
    std::string_view key;
    bool required;
    std::function<std::expected<void, std::string>(const Json&)> read;
};

std::expected<void, std::string> read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
    out = v.get<std::string>();
    return {};
}

std::expected<void, std::string> read_opt_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string s;
    if (auto r = read_text(v, s); !r) return r;
    out = std::move(s);
    return {};
}

std::expected<void, std::string> read_u32(const Json& v, std::uint32_t& out) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // A parsed document holds non-negative integers as unsigned, a built one as signed.
    const bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= kMax
                                                 : v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                                                       v.get<std::int64_t>() <= static_cast<std::int64_t>(kMax);
    if (in_range) {
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return {};
    }
    if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected u32", describe_json_value(v)));
    return std::unexpected(wrong_type(v, "u32"));
}

std::expected<void, std::string> read_opt_u32(const Json& v, std::optional<std::uint32_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::uint32_t n = 0;
    if (auto r = read_u32(v, n); !r) return r;
    out = n;
    return {};
}

// Reads a record of `fields` (in declaration order) from an object or an array. An array
// needs at least `min_elements` elements.
std::expected<void, std::string> read_record(const Json& v, std::span<const FieldReader> fields,
                                             std::size_t min_elements, std::string_view record) {
    if (v.is_array()) {
        for (std::size_t i = 0; i < fields.size() && i < v.size(); ++i)
            if (auto r = fields[i].read(v[i]); !r) return r;
        if (v.size() < min_elements)
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, fields.size()));
        if (v.size() > fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return {};
    }
    if (!v.is_object()) return std::unexpected(wrong_type(v, record));
    std::vector<bool> seen(fields.size(), false);
    // nlohmann's object keeps its members in ascending key order.
    for (const auto& [key, value] : v.items()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            if (is_duplicate_marker(value)) return std::unexpected(duplicate_field_text(key));
            if (auto r = fields[i].read(value); !r) return r;
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
    return {};
}

template <typename T, typename Fn>
CommandAnswer answer(const T& value, Fn&& write) {
    return json_answer(value, std::forward<Fn>(write));
}

std::expected<ship::ShipArgs, std::string> args_of(const Json& args, std::string_view command) {
    auto v = CommandArgs(args, command).value("args");
    if (!v) return std::unexpected(v.error());
    auto a = read_ship_args(**v);
    if (!a) return std::unexpected(invalid_args_text("args", command, a.error()));
    return a;
}

}  // namespace

std::expected<ship::ShipArgs, std::string> read_ship_args(const Json& v) {
    ship::ShipArgs a;
    const FieldReader fields[] = {
        {"path", true, [&](const Json& x) { return read_text(x, a.path); }},
        {"profile", true, [&](const Json& x) { return read_text(x, a.profile); }},
        {"artist", true, [&](const Json& x) { return read_text(x, a.artist); }},
        {"product_title", true, [&](const Json& x) { return read_text(x, a.product_title); }},
        {"product_number", false, [&](const Json& x) { return read_opt_text(x, a.product_number); }},
        {"track_no", true, [&](const Json& x) { return read_u32(x, a.track_no); }},
        {"track_title", true, [&](const Json& x) { return read_text(x, a.track_title); }},
        {"damf_dir", false, [&](const Json& x) { return read_opt_text(x, a.damf_dir); }},
        {"stereo_ref", false, [&](const Json& x) { return read_opt_text(x, a.stereo_ref); }},
        {"mixer_initials", false, [&](const Json& x) { return read_opt_text(x, a.mixer_initials); }},
        {"studio_location", false, [&](const Json& x) { return read_opt_text(x, a.studio_location); }},
        {"delivery_date", false, [&](const Json& x) { return read_opt_text(x, a.delivery_date); }},
        {"resubmission", false, [&](const Json& x) { return read_opt_u32(x, a.resubmission); }},
    };
    if (auto r = read_record(v, fields, 9, "struct ShipArgs"); !r) return std::unexpected(r.error());
    return a;
}

std::expected<ship::NormaliseArgs, std::string> read_normalise_args(const Json& v) {
    ship::NormaliseArgs a;
    const FieldReader fields[] = {
        {"profile", true, [&](const Json& x) { return read_text(x, a.profile); }},
        {"field", true, [&](const Json& x) { return read_text(x, a.field); }},
        {"value", true, [&](const Json& x) { return read_text(x, a.value); }},
    };
    if (auto r = read_record(v, fields, 3, "struct NormaliseArgs"); !r) return std::unexpected(r.error());
    return a;
}

std::expected<ship::ShipExecuteResult, std::string> run_ship_execute(const ship::ShipSession& session,
                                                                     const ship::ShipOpHandle& op,
                                                                     const ShipExecuteJob& job, AnalysisCache& cache) {
    using namespace ship;
    ShipOpGuard guard(session, op);
    if (auto s = check_ship_ownership(session, op); !s) return std::unexpected(s.error());
    auto fields = normalise_ship_args(job.args);
    if (!fields) return std::unexpected(fields.error());
    const AnalysisHandle analysis = get_current_analysis(cache, job.args.path);
    if (!analysis) return std::unexpected(std::string("run QC first"));
    const ProfileId profile = *parse_ship_profile(job.args);
    const ExecuteOptions options{"1.0.4", "tavik-engine", !job.write, job.allow_fail, job.resume};
    const FileAnalysis copy = *analysis;
    const PlanRequest req = build_plan_request(job.args, profile, *fields, copy, job.no_stereo_ack);
    const DeliveryPlan plan = plan_delivery(std::span<const FileAnalysis>(&copy, 1), req);
    if (auto s = check_ship_ownership(session, op); !s) return std::unexpected(s.error());

    ShipCancelTest cancel{op};
    const fs::path out_dir(job.out_dir);
    auto outcome = job.resume ? resume_delivery(plan, out_dir, options, cancel)
                              : execute_delivery(plan, out_dir, options, cancel);
    if (outcome) {
        if (auto s = check_ship_ownership(session, op); !s) return std::unexpected(s.error());
        return execute_result_from(*outcome, job.write);
    }
    const ShipError& e = outcome.error();
    if (std::holds_alternative<ship_error::Cancelled>(e))
        return std::unexpected(fmt::format("{}: {}", kShipCancelled, fmt_ship_error(e)));
    if (std::holds_alternative<ship_error::SourceChanged>(e) || std::holds_alternative<ship_error::SourceMissing>(e) ||
        std::holds_alternative<ship_error::Io>(e)) {
        if (auto s = check_ship_ownership(session, op); !s) return std::unexpected(s.error());
        return resumable_failure_result();
    }
    return std::unexpected(fmt_ship_error(e));
}

std::expected<ship::ShipVerifyReport, std::string> run_ship_verify(const ship::ShipSession& session,
                                                                   const ship::ShipOpHandle& op,
                                                                   const std::string& sidecar_dir) {
    using namespace ship;
    ShipOpGuard guard(session, op);
    if (auto s = check_ship_ownership(session, op); !s) return std::unexpected(s.error());
    ShipCancelTest cancel{op};
    auto outcome = verify_delivery(fs::path(sidecar_dir), cancel);
    if (!outcome) {
        if (outcome.error().kind == VerifyErrorKind::Cancelled)
            return std::unexpected(fmt::format("{}: {}", kShipCancelled, fmt_verify_error(outcome.error())));
        return std::unexpected(fmt_verify_error(outcome.error()));
    }
    if (auto s = check_ship_ownership(session, op); !s) return std::unexpected(s.error());
    return ship_verify_report(*outcome);
}

std::expected<CommandJob, std::string> ship_plan_command(const Json& args, const CommandContext& ctx) {
    auto a = args_of(args, "ship_plan");
    if (!a) return std::unexpected(a.error());
    return CommandJob([a = std::move(*a), state = ctx.state]() -> CommandAnswer {
        auto fields = ship::normalise_ship_args(a);
        if (!fields) return std::unexpected(fields.error());
        const AnalysisHandle analysis = get_current_analysis(state->cache, a.path);
        if (!analysis) return std::unexpected(std::string("run QC first"));
        const FileAnalysis copy = *analysis;
        return answer(ship::build_ship_plan(a, *fields, copy), ship::write_ship_plan);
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
    for (auto [key, flag] : {std::pair{"write", &job.write}, std::pair{"allowFail", &job.allow_fail},
                             std::pair{"noStereoAck", &job.no_stereo_ack}, std::pair{"resume", &job.resume}}) {
        auto f = ca.flag(key);
        if (!f) return std::unexpected(f.error());
        *flag = *f;
    }
    auto op_id = ca.text("opId");
    if (!op_id) return std::unexpected(op_id.error());
    return CommandJob([job = std::move(job), id = std::move(*op_id), state = ctx.state]() -> CommandAnswer {
        auto op = ship::begin_ship_op(state->ship, id);
        if (!op) return std::unexpected(op.error());
        auto r = run_ship_execute(state->ship, *op, job, state->cache);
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
        return std::string(ship::cancel_ship_op(state->ship, id) ? "true" : "false");
    });
}

}  // namespace tavik
