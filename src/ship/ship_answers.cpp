/*
 * Turns the results of planning, executing and verifying a delivery into flat answer structs, and
 * writes those structs as JSON. The work comes in two halves: builders copy paths, status words
 * and optional facts out of the domain objects, and writers emit them in the order of their calls.
 * The choices sit in the builders, such as how a record's status becomes a readiness; the writers
 * mainly settle whether an absent value shows as null or loses its key. A new answer field
 * therefore needs a change in both halves. No state is kept between calls.
 */
#include "ship/ship_answers.hpp"

#include <span>

#include <fmt/ranges.h>

#include "core/io.hpp"
#include "ship/ship_outputs.hpp"
#include "ship/ship_planner.hpp"

namespace tavik::ship {

namespace {

using json::ObjectWriter;
using json::Writer;

std::vector<std::string> path_strings(std::span<const std::filesystem::path> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(path_text(p));
    return out;
}

void write_planned_copy(Writer& w, const PlannedCopy& c) {
    auto o = w.object();
    json::serialize_field_static_str(o, "role", c.role);
    json::serialize_field_string(o, "source", c.source);
    json::serialize_field_string(o, "dest", c.dest);
    json::serialize_field_u64(o, "bytes", c.bytes);
}

void write_advisory(Writer& w, const ShipAdvisory& a) {
    auto o = w.object();
    json::serialize_field_static_str(o, "kind", a.kind);
    json::serialize_field_string(o, "display", a.display);
    json::serialize_field_json_value(o, "context", a.context);
}

void write_interpretation(Writer& w, const QcInterpretation& q) {
    auto o = w.object();
    json::serialize_field_static_str(o, "kind", q.kind);
    json::serialize_field_string(o, "qc_item_name", q.qc_item_name);
    json::serialize_field_string(o, "interpretation", q.interpretation);
    json::serialize_field_string(o, "display", q.display);
}

void write_mismatch(Writer& w, const HashMismatchRow& m) {
    auto o = w.object();
    json::serialize_field_string(o, "path", path_text(m.path));
    json::serialize_field_string(o, "expected_sha256", m.expected);
    json::serialize_field_string(o, "actual_sha256", m.actual);
    // Optional key: it is written only when the row carries this text, while the path and both
    // hashes are written for every row.
    if (m.not_read) json::serialize_field_string(o, "not_read", *m.not_read);
}

// Folds four record states into three readiness values. Incomplete and Blocked both come out as
// Blocked, so the difference survives only in the manifest_status word that the execute answers
// carry beside it.
ShipReadiness readiness_of(ShipStatus s) {
    switch (s) {
        case ShipStatus::Complete: return ShipReadiness::Ready;
        case ShipStatus::DryRun: return ShipReadiness::DryRunOnly;
        case ShipStatus::Incomplete:
        case ShipStatus::Blocked: return ShipReadiness::Blocked;
    }
    // Reached only when s holds none of the listed values. Without a default case the compiler can
    // point out a status added later, and until it gets a case it reads as Blocked, never as
    // ready.
    return ShipReadiness::Blocked;
}

}  // namespace

// The default nlohmann object keeps its keys sorted, so the output is in ascending key order
// whatever order the pairs are written in here.
nlohmann::json entry_qc_value(const EntryQc& qc) {
    // Starts as an explicit array so that an entry without warnings gives []; a
    // default-constructed json value would give null.
    nlohmann::json warn = nlohmann::json::array();
    for (const auto& w : qc.warn_items) warn.push_back({{"interpretation", w.interpretation}, {"name", w.name}});
    return {{"fail_items", qc.fail_items}, {"overall", qc.overall}, {"spec_id", qc.spec_id}, {"warn_items", warn}};
}

nlohmann::json entry_stereo_value(const EntryStereo& s) {
    return {{"offset_ms", s.offset_ms}, {"peak_correlation", s.peak_correlation}, {"ref_path", s.ref_path}};
}

// Plans one analysed file and flattens the plan for display. The request is built first because it
// is needed twice: plan_delivery works from it, and the stereo hint below compares what it asked
// for with what the plan holds.
ShipPlan build_ship_plan(const ShipArgs& args, const NormalisedShipFields& fields, const FileAnalysis& analysis,
                         bool no_stereo_evidence_ack) {
    // When parse_ship_profile yields nothing, the plan is made for SonyMusicAtmos and no error is
    // raised here. A caller that must refuse an unusable profile has to do so before this call.
    const ProfileId profile = parse_ship_profile(args).value_or(ProfileId::SonyMusicAtmos);
    const PlanRequest req = build_plan_request(args, profile, fields, analysis, no_stereo_evidence_ack);
    // The span borrows the caller's analysis as a list of one, without copying it.
    const DeliveryPlan plan = plan_delivery(std::span<const FileAnalysis>(&analysis, 1), req);

    ShipPlan p;
    p.profile = std::string(profile_id_name(profile));
    p.root = path_text(plan.root);
    for (const auto& e : plan.entries) p.entries.push_back(planned_copy_from_entry(e));
    for (const auto& b : plan.blocked) p.blocked.push_back(ship_advisory_from_block(b));
    for (const auto& w : plan.warnings) p.warnings.push_back(qc_interpretation_row(w));
    p.fields_snapshot = plan.fields_snapshot;
    p.output = plan.readiness;
    if (plan.qc) p.qc = entry_qc_value(*plan.qc);
    if (plan.stereo) p.stereo = entry_stereo_value(*plan.stereo);
    // The hint marks a gap between request and plan: a stereo reference was given, yet the plan
    // has no stereo evidence. Without a reference, or with evidence present, it stays unset and
    // write_ship_plan leaves the key out.
    if (req.stereo_ref && !plan.stereo) p.stereo_rehint = std::string(kStereoRehint);
    // Both flags are worked out from the DeliveryPlan itself, not from the rows converted above,
    // so changing how rows are shown does not affect them.
    p.overridable_by_allow_fail = plan_blocked_only_by_qc_fail(plan);
    p.resumable = plan_is_resumable(plan);
    return p;
}

void write_ship_plan(Writer& w, const ShipPlan& p) {
    auto o = w.object();
    json::serialize_field_string(o, "profile", p.profile);
    json::serialize_field_string(o, "root", p.root);
    json::serialize_field_vec_record(o, "entries", p.entries, write_planned_copy);
    json::serialize_field_vec_record(o, "blocked", p.blocked, write_advisory);
    json::serialize_field_vec_record(o, "warnings", p.warnings, write_interpretation);
    json::serialize_field_vec_record(o, "fields_snapshot", p.fields_snapshot, write_normalised_value);
    json::serialize_field_static_str(o, "output", readiness_text(p.output));
    json::serialize_field_opt_json_value(o, "qc", p.qc);
    json::serialize_field_opt_json_value(o, "stereo", p.stereo);
    if (p.stereo_rehint) json::serialize_field_string(o, "stereo_rehint", *p.stereo_rehint);
    json::serialize_field_bool(o, "overridable_by_allow_fail", p.overridable_by_allow_fail);
    json::serialize_field_bool(o, "resumable", p.resumable);
}

// The result is filled by position, so these values must follow the member order of
// ShipExecuteResult. Neighbouring members share a type (three path strings, then the two bools
// wrote and resumable), and a swap among them would still compile.
ShipExecuteResult execute_result_from(const ExecuteOutcome& outcome, bool write) {
    const ShipStatus s = outcome.manifest.status;
    // wrote needs both a request to write and a Complete record: write = true with status
    // Incomplete gives false. resumable is fixed at false on this road; incomplete_result is the
    // one that can set it. A note fills reason and reason_kind together, so neither appears
    // without the other.
    return ShipExecuteResult{path_text(outcome.manifest_path),
                             path_text(outcome.sha256sums_path),
                             path_text(outcome.delivery_note_path),
                             readiness_of(s),
                             std::string(ship_status_word(s)),
                             outcome.manifest.overrides,
                             write && s == ShipStatus::Complete,
                             false,
                             outcome.note,
                             outcome.manifest.name_road,
                             outcome.note ? std::optional<std::string>(outcome.note_kind) : std::nullopt};
}

// Starts from the struct's defaults: the three record paths stay empty, the overrides stay default
// and wrote stays false, so an answer made from an error claims no written files.
ShipExecuteResult incomplete_result(const ShipError& e) {
    ShipExecuteResult r;
    r.status = ShipReadiness::Blocked;
    r.manifest_status = std::string(ship_status_word(ShipStatus::Incomplete));
    r.resumable = ship_failure_kind(e).resume_can_help;
    r.reason = fmt_ship_error(e);
    r.reason_kind = std::string(ship_error_kind(e));
    if (const auto subject = ship_error_subject(e)) r.reason_path = path_text(*subject);
    // Three states matter here: unset for every other error, and true or false only for
    // FolderMoved. Testing the value without testing its presence would mix up "not moved" and
    // "the delivery's own folder moved".
    if (const auto* moved = std::get_if<ship_error::FolderMoved>(&e)) r.output_folder_moved = moved->output_folder;
    return r;
}

void write_ship_execute_result(Writer& w, const ShipExecuteResult& r) {
    auto o = w.object();
    json::serialize_field_string(o, "manifest_path", r.manifest_path);
    json::serialize_field_string(o, "sha256sums_path", r.sha256sums_path);
    json::serialize_field_string(o, "delivery_note_path", r.delivery_note_path);
    json::serialize_field_static_str(o, "status", readiness_text(r.status));
    json::serialize_field_string(o, "manifest_status", r.manifest_status);
    json::serialize_field_record(o, "overrides", r.overrides, write_overrides);
    json::serialize_field_bool(o, "wrote", r.wrote);
    json::serialize_field_bool(o, "resumable", r.resumable);
    // reason and reason_kind are present in every answer, as null when unset. The three optional
    // fields after them lose their key instead, so a reader must treat the two groups differently.
    if (r.reason) json::serialize_field_string(o, "reason", *r.reason);
    else o.key("reason").null();
    if (r.reason_kind) json::serialize_field_string(o, "reason_kind", *r.reason_kind);
    else o.key("reason_kind").null();
    if (r.name_road) json::serialize_field_string(o, "name_road", *r.name_road);
    if (r.reason_path) json::serialize_field_string(o, "reason_path", *r.reason_path);
    if (r.output_folder_moved) json::serialize_field_bool(o, "output_folder_moved", *r.output_folder_moved);
}

// The braces fill the first seven members by position, up to links; outside, note and moved_from
// are set further down.
ShipVerifyReport ship_verify_report(const VerifyOutcome& v) {
    ShipVerifyReport r{path_strings(v.added), path_strings(v.missing), v.changed, v.matched, v.ok,
                       verify_summary_line(v), path_strings(v.links)};
    // Collects the remarks in a fixed order, the move first and then each outside path as listed.
    // Moved from /a with /b/x outside gives "this delivery was moved or copied from /a; /b/x was
    // recorded outside this delivery's folder and was not read".
    std::vector<std::string> notes;
    if (v.moved_from) {
        r.moved_from = path_text(*v.moved_from);
        notes.push_back(fmt::format("this delivery was moved or copied from {}", *r.moved_from));
    }
    for (const auto& p : v.outside)
        notes.push_back(fmt::format("{} was recorded outside this delivery's folder and was not read", path_text(p)));
    // With no remarks the note stays unset rather than becoming an empty string, and that is what
    // makes the writer drop the key.
    if (!notes.empty()) r.note = fmt::format("{}", fmt::join(notes, "; "));
    r.outside = path_strings(v.outside);
    return r;
}

void write_ship_verify_report(Writer& w, const ShipVerifyReport& r) {
    auto o = w.object();
    // added, missing and changed are written even when empty, unlike links and outside below,
    // which are tested first.
    json::serialize_field_vec_string(o, "added", r.added);
    json::serialize_field_vec_string(o, "missing", r.missing);
    json::serialize_field_vec_record(o, "changed", r.changed, write_mismatch);
    json::serialize_field_u64(o, "matched", r.matched);
    json::serialize_field_bool(o, "ok", r.ok);
    json::serialize_field_string(o, "display", r.display);
    if (!r.links.empty()) json::serialize_field_vec_string(o, "links", r.links);
    if (!r.outside.empty()) json::serialize_field_vec_string(o, "outside", r.outside);
    if (r.note) json::serialize_field_string(o, "note", *r.note);
    if (r.moved_from) json::serialize_field_string(o, "moved_from", *r.moved_from);
}

// A row owns only its required_fields; id, display_name and qc_spec_id are views, so the text
// behind them must outlive the returned rows.
std::vector<ShipProfileInfo> ship_profile_infos() {
    std::vector<ShipProfileInfo> out;
    for (const auto& p : all_profiles()) {
        ShipProfileInfo row{profile_id_name(p.id), p.display_name, p.qc_spec_id, {}, p.stereo_evidence_required};
        for (NamingField f : p.required_fields) row.required_fields.emplace_back(naming_field_text(f));
        out.push_back(std::move(row));
    }
    return out;
}

void write_ship_profile_infos(Writer& w, const std::vector<ShipProfileInfo>& rows) {
    auto a = w.array();
    for (const auto& r : rows) {
        auto o = a.next().object();
        json::serialize_field_static_str(o, "id", r.id);
        json::serialize_field_static_str(o, "display_name", r.display_name);
        json::serialize_field_static_str(o, "qc_spec_id", r.qc_spec_id);
        json::serialize_field_vec_string(o, "required_fields", r.required_fields);
        json::serialize_field_bool(o, "stereo_evidence_required", r.stereo_evidence_required);
    }
}

// Also serves write_ship_plan as the row writer for fields_snapshot, so a change to these keys
// alters the plan preview too.
void write_normalised_value(Writer& w, const NormalisedValue& v) {
    auto o = w.object();
    json::serialize_field_string(o, "original", v.original);
    json::serialize_field_string(o, "normalised", v.normalised);
}

}  // namespace tavik::ship
