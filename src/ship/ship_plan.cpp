/*
 * Puts the parts of a delivery plan into words, JSON and rows for display, and answers small
 * questions about a plan or a request. A block reason is a variant that is rendered three ways, as
 * a kind word, a sentence and a JSON context, and the advisory and profile texts are assembled
 * from these. No state is kept between calls. Only the fingerprint reader asks the file system;
 * the rest works from its arguments.
 */
#include "ship/ship_plan.hpp"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "ship/ship_paths.hpp"

#include "core/text.hpp"

namespace tavik::ship {

namespace {

// Fixed notation with the given decimals; non-finite values as NaN, inf and -inf.
std::string fixed(double v, int decimals) {
    // Handled before formatting because fmt would write "nan" in lower case.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", v, decimals);
}

// JSON has no number for NaN or infinity, so such a value becomes null before it enters the
// document.
nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::string joined(std::span<const std::string> names, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += sep;
        out += names[i];
    }
    return out;
}

}  // namespace

std::string_view readiness_text(ShipReadiness r) {
    switch (r) {
        case ShipReadiness::Ready: return "ready";
        case ShipReadiness::DryRunOnly: return "dry_run_only";
        case ShipReadiness::Blocked: return "blocked";
    }
    // Reached only by a value outside the enumerators, which then reads as blocked and not as
    // ready.
    return "blocked";
}

std::string_view block_reason_kind(const BlockReason& r) {
    // The variant's index picks the word, so the table must follow the declared order of the
    // alternatives and hold one word for each: index 2 gives "qc_fail". An alternative added in
    // the middle without its word here would shift the kinds after it, and one added at the end
    // would read past the table.
    static constexpr std::string_view kKinds[] = {
        "no_qc_evidence", "no_stereo_evidence", "qc_fail",      "stereo_out_of_tolerance",
        "damf_mismatch",  "damf_unreadable",    "damf_missing", "damf_ambiguous",
        "source_changed", "source_missing",     "missing_required_field", "naming_violation",
    };
    return kKinds[r.index()];
}

// There is no catch-all among the handlers, so a new alternative without a sentence fails to
// compile.
std::string block_reason_text(const BlockReason& r) {
    return std::visit(
        Overloaded{
            [](const block::NoQcEvidence& b) { return fmt::format("no QC evidence ({})", b.why); },
            [](const block::NoStereoEvidence&) { return std::string("no stereo evidence"); },
            [](const block::QcFail& b) { return fmt::format("QC Fail: {}", joined(b.fail_items, ", ")); },
            [](const block::StereoOutOfTolerance& b) {
                // Rounded for reading: an offset of 12.34 and a correlation of 0.987 appear as
                // "offset=12.3 ms correlation=0.99". The JSON context keeps the unrounded values.
                return fmt::format("stereo out of tolerance: offset={} ms correlation={}", fixed(b.offset_ms, 1),
                                   fixed(b.peak_correlation, 2));
            },
            [](const block::DamfMismatch& b) {
                // Five decimals let small differences between the two start times show, as in
                // 3600.00000 against 3600.00125.
                return fmt::format("DAMF mismatch: adm_start={}s damf_offset={}s", fixed(b.adm_start_secs, 5),
                                   fixed(b.damf_offset_secs, 5));
            },
            [](const block::DamfUnreadable& b) { return fmt::format("DAMF unreadable ({})", b.why); },
            [](const block::DamfMissing&) { return std::string("DAMF missing (required by profile)"); },
            [](const block::DamfAmbiguous& b) {
                return fmt::format(
                    "DAMF ambiguous: {} .atmos files match this ADM by offset; supply a folder with exactly one",
                    b.count);
            },
            [](const block::SourceChanged&) { return std::string("source changed between plan and ship"); },
            [](const block::SourceMissing&) { return std::string("source missing"); },
            [](const block::MissingRequiredField& b) {
                return fmt::format("required field missing for this profile: --{}", naming_field_text(b.field));
            },
            [](const block::NamingViolation& b) {
                return fmt::format("name {} violates the profile naming rule: {}", b.name, b.rule);
            },
        },
        r);
}

// The catch-all at the end gives null for reasons without an entry of their own. A new alternative
// that carries data therefore compiles without a handler, and its data is left out until one is
// added. A handler for the exact type wins over the catch-all.
nlohmann::json block_reason_context(const BlockReason& r) {
    using nlohmann::json;
    return std::visit(Overloaded{
                          [](const block::QcFail& b) { return json{{"fail_items", b.fail_items}}; },
                          [](const block::StereoOutOfTolerance& b) {
                              return json{{"offset_ms", number_or_null(b.offset_ms)},
                                          {"peak_correlation", number_or_null(b.peak_correlation)}};
                          },
                          [](const block::DamfMismatch& b) {
                              return json{{"adm_start_secs", number_or_null(b.adm_start_secs)},
                                          {"damf_offset_secs", number_or_null(b.damf_offset_secs)}};
                          },
                          [](const block::DamfUnreadable& b) { return json{{"why", b.why}}; },
                          [](const block::DamfAmbiguous& b) { return json{{"count", b.count}}; },
                          [](const block::MissingRequiredField& b) {
                              return json{{"field", std::string(naming_field_text(b.field))}};
                          },
                          [](const block::NamingViolation& b) {
                              return json{{"name", b.name}, {"rule", std::string(b.rule)}};
                          },
                          [](const auto&) { return json(nullptr); },
                      },
                      r);
}

// The reason's sentence comes first, so two failed items give "QC Fail: a, b under profile" and
// then the profile's name.
std::string profile_block_text(const ProfileBlock& b) {
    return fmt::format("{} under profile {}", block_reason_text(b.reason), profile_id_name(b.profile));
}

std::vector<std::string> profile_block_texts(std::span<const ProfileBlock> blocks) {
    std::vector<std::string> out;
    out.reserve(blocks.size());
    for (const auto& b : blocks) out.push_back(profile_block_text(b));
    return out;
}

// One changed or missing source is enough, whatever other blocks stand beside it; a plan without
// blocks gives false.
bool plan_is_resumable(const DeliveryPlan& plan) {
    for (const auto& b : plan.blocked)
        if (std::holds_alternative<block::SourceChanged>(b.reason) ||
            std::holds_alternative<block::SourceMissing>(b.reason))
            return true;
    return false;
}

bool plan_blocked_only_by_qc_fail(const DeliveryPlan& plan) {
    // The loop would answer true for an empty list, so a plan with no blocks at all is turned away
    // first.
    if (plan.blocked.empty()) return false;
    for (const auto& b : plan.blocked)
        if (!std::holds_alternative<block::QcFail>(b.reason)) return false;
    return true;
}

// None stands for any failure of stat, not just an absent file. A symbolic link is followed, so
// size and time are those of its target.
std::optional<MasterFingerprint> read_fingerprint(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    const auto secs = st.st_mtim.tv_sec;
    // Times count in whole seconds. One before 1970 is negative and would wrap to a huge unsigned
    // number, so it is stored as 0.
    return MasterFingerprint{static_cast<std::uint64_t>(st.st_size), secs > 0 ? static_cast<std::uint64_t>(secs) : 0u};
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// The destination is shown as the entry holds it, not joined with the output folder.
PlannedCopy planned_copy_from_entry(const PlanEntry& e) {
    return PlannedCopy{entry_role_text(e.role), path_text(e.source), path_text(e.dest), e.bytes};
}

// Kind, context and text all come from the same reason, so they cannot disagree; only the text
// names the profile.
ShipAdvisory ship_advisory_from_block(const ProfileBlock& b) {
    return ShipAdvisory{block_reason_kind(b.reason), block_reason_context(b.reason), profile_block_text(b)};
}

QcInterpretation qc_interpretation_row(const PlanWarning& w) {
    // Kind and display start empty and are filled by the switch, so a new warning kind needs a
    // case there or its row keeps both blank.
    QcInterpretation row{{}, w.qc_item_name, std::string(w.interpretation), {}};
    switch (w.kind) {
        case PlanWarningKind::Expected:
            row.kind = "expected_by_profile";
            row.display = fmt::format("{}: expected under this profile", w.qc_item_name);
            break;
        case PlanWarningKind::Defect:
            row.kind = "defect";
            row.display = fmt::format("{}: defect under this profile", w.qc_item_name);
            break;
        case PlanWarningKind::Rule:
            row.kind = "rule";
            // A rule shows its own interpretation, where the other two kinds show a fixed phrase.
            row.display = fmt::format("{}: {}", w.qc_item_name, w.interpretation);
            break;
    }
    return row;
}

// Names keep the order of the rows, and a name that fails twice is listed twice.
std::vector<std::string> fail_item_names(std::span<const CheckItem> rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (r.status == CheckStatus::Fail) out.push_back(r.name);
    return out;
}

std::vector<EntryWarnItem> warn_items_for_profile(std::span<const CheckItem> rows, const DeliveryProfile& profile) {
    std::vector<EntryWarnItem> out;
    for (const auto& r : rows) {
        if (r.status != CheckStatus::Warn) continue;
        // A warning that the profile has no policy for keeps this kind, so it is still listed.
        QcInterpretationKind kind = QcInterpretationKind::RawWarn;
        for (const auto& p : profile.qc_item_policies)
            if (p.qc_item_name == r.name) {
                // The first policy with exactly this name decides; later ones for the same item
                // are not looked at.
                kind = p.kind;
                break;
            }
        out.push_back({r.name, std::string(qc_interpretation_text(kind))});
    }
    return out;
}

// Checks only the fields asked for and returns the missing ones in that order. The normalised
// value counts, so a title of nothing but spaces is missing just like an empty one.
std::vector<NamingField> missing_required_fields(std::span<const NamingField> required, const PlanRequest& req) {
    const auto blank = [](const NormalisedValue& v) { return trim_unicode_space(v.normalised).empty(); };
    // An absent optional and a blank one are treated alike; the test for absence must come first,
    // as the value is read after it.
    const auto blank_opt = [&](const std::optional<NormalisedValue>& v) { return !v || blank(*v); };
    std::vector<NamingField> out;
    for (NamingField f : required) {
        bool missing = false;
        switch (f) {
            case NamingField::Artist: missing = blank(req.artist); break;
            case NamingField::ProductTitle: missing = blank(req.product_title); break;
            case NamingField::TrackTitle: missing = blank(req.track_title); break;
            case NamingField::MixerInitials: missing = blank_opt(req.mixer_initials); break;
            case NamingField::StudioLocation: missing = blank_opt(req.studio_location); break;
            case NamingField::DeliveryDate: missing = blank_opt(req.delivery_date); break;
        }
        if (missing) out.push_back(f);
    }
    return out;
}

std::filesystem::path sidecar_dir_for(const std::filesystem::path& out_dir, const std::filesystem::path& root) {
    return sidecar_folder_path(out_dir, root);
}

// Element i belongs to entry i, as in the list of sources, so the two can be walked side by side.
std::vector<std::filesystem::path> planned_destinations(std::span<const PlanEntry> entries,
                                                        const std::filesystem::path& out_dir) {
    std::vector<std::filesystem::path> out;
    out.reserve(entries.size());
    // A relative destination lands below the output folder; with the standard join an absolute one
    // would replace that folder.
    for (const auto& e : entries) out.push_back(out_dir / e.dest);
    return out;
}

std::vector<std::filesystem::path> planned_sources(std::span<const PlanEntry> entries) {
    std::vector<std::filesystem::path> out;
    out.reserve(entries.size());
    // Sources are taken as they stand and are not joined with any folder.
    for (const auto& e : entries) out.push_back(e.source);
    return out;
}

}  // namespace tavik::ship
