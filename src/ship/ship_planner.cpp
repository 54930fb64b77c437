/*
 * Turns one analysed master and a request into a plan, recording problems as block reasons instead
 * of failing. plan_delivery first checks that the source can be read, that an analysis matches it
 * and that its QC report is usable; a miss there returns early_plan with one reason and no
 * entries. Past those gates nothing returns early: QC, stereo, required-field, DAMF and naming
 * problems gather in plan.blocked, so one run reports them together. Names are built from the
 * request's already normalised values, and readiness is derived last from whether that list is
 * empty.
 */
#include "ship/ship_planner.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "ship/ship_damf.hpp"
#include "ship/ship_paths.hpp"

namespace tavik::ship {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLeadingUnderscore = "file name must not begin with an underscore";
constexpr std::string_view kTooLong = "file name length exceeds the profile maximum";

std::string trimmed(const std::optional<NormalisedValue>& v) {
    return v ? std::string(trim_unicode_space(v->normalised)) : std::string();
}

// Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as é counts once: the
// profile limit is in characters, not bytes.
std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Root, entries and QC evidence stay empty, so a consumer of an early plan can count only on the
// profile, the fingerprint and this one reason.
DeliveryPlan early_plan(const PlanRequest& req, MasterFingerprint fp, BlockReason reason) {
    DeliveryPlan plan;
    plan.profile = req.profile;
    plan.fingerprint = fp;
    plan.blocked.push_back({std::move(reason), req.profile});
    plan.readiness = ShipReadiness::Blocked;
    return plan;
}

}  // namespace

std::string track_number_text(std::uint32_t track_no) { return fmt::format("{:02}", track_no); }

fs::path root_folder_name(ProfileId profile, const PlanRequest& req) {
    const std::string& artist = req.artist.normalised;
    const std::string& product = req.product_title.normalised;
    switch (profile) {
        case ProfileId::SonyMusicAtmos: {
            // The product number is an optional slot: `Band`, `Album` and `123` give
            // `Band_Album_123_Atmos`, and without a number `Band_Album_Atmos`.
            std::string root = fmt::format("{}_{}", artist, product);
            if (req.product_number && !req.product_number->normalised.empty())
                root += "_" + req.product_number->normalised;
            return root + "_Atmos";
        }
        case ProfileId::DolbyGeneric: return fs::path("DolbyAtmos") / fmt::format("{}-{}", artist, product);
        case ProfileId::UmgAtmos:
        case ProfileId::UmgArchival:
            // Absent initials and date still leave their separators, as in `Band_Album__`; the
            // required-field check in plan_delivery is what blocks such a plan.
            return fmt::format("{}_{}_{}_{}", artist, product, trimmed(req.mixer_initials),
                               trimmed(req.delivery_date));
        case ProfileId::DistributorGeneric: return fmt::format("{}_{}", artist, product);
    }
    return fs::path();
}

DeliveryPlan plan_delivery(std::span<const FileAnalysis> analyses, const PlanRequest& req) {
    const DeliveryProfile& profile = profile_for(req.profile);
    const MasterFingerprint fp = read_fingerprint(req.path).value_or(MasterFingerprint{});
    if (!read_fingerprint(req.path)) return early_plan(req, fp, block::SourceMissing{req.path});

    const std::string req_path = req.path.native();
    const FileAnalysis* analysis = nullptr;
    for (const auto& a : analyses)
        if (same_path_text(a.probe.path, req_path)) {
            analysis = &a;
            break;
        }
    if (!analysis) return early_plan(req, fp, block::NoQcEvidence{kWhyNoAnalysis});
    if (!analysis->report) return early_plan(req, fp, block::NoQcEvidence{kWhyOverallSkip});
    const SpecReport& report = *analysis->report;
    const CheckStatus overall = spec_report_overall(report);
    if (overall == CheckStatus::Skip) return early_plan(req, fp, block::NoQcEvidence{kWhyOverallSkip});

    DeliveryPlan plan;
    plan.profile = req.profile;
    plan.fingerprint = fp;
    const auto raise = [&](BlockReason r) { plan.blocked.push_back({std::move(r), req.profile}); };
    if (overall == CheckStatus::Fail) raise(block::QcFail{fail_item_names(report.items)});

    // How the profile reads the Warn rows.
    for (const auto& row : report.items) {
        if (row.status != CheckStatus::Warn) continue;
        // The first policy naming the row decides. A defect both blocks the plan and adds a
        // warning, an expected row only adds a warning, and a Warn row without a policy adds
        // nothing to plan.warnings.
        for (const auto& policy : profile.qc_item_policies) {
            if (policy.qc_item_name != row.name) continue;
            if (policy.kind == QcInterpretationKind::ExpectedByProfile) {
                plan.warnings.push_back({PlanWarningKind::Expected, row.name, "expected-by-profile"});
            } else if (policy.kind == QcInterpretationKind::DefectUnderProfile) {
                raise(block::NoQcEvidence{kWhyWarnAsDefect});
                plan.warnings.push_back({PlanWarningKind::Defect, row.name, "defect-under-profile"});
            }
            break;
        }
    }

    if (profile.stereo_evidence_required) {
        // The acknowledgement excuses only an absent reference. Once a reference is named, a sync
        // without a measured result blocks whatever was acknowledged.
        if (!req.stereo_ref) {
            if (!req.no_stereo_evidence_ack) raise(block::NoStereoEvidence{});
        } else if (const SyncResult* sync = measured_sync(analysis->sync); !sync) {
            raise(block::NoStereoEvidence{});
        } else {
            // An offset of -20 ms with correlation 0.8 passes at 50 ms but blocks under
            // DolbyGeneric, where any non-zero offset exceeds the tolerance. A correlation below
            // 0.5 blocks at either tolerance.
            const double tolerance_ms = profile.id == ProfileId::DolbyGeneric ? 0.0 : 50.0;
            const double offset = sync->offset_ms;
            const double corr = sync->peak_correlation;
            if (std::fabs(offset) > tolerance_ms || corr < 0.5)
                raise(block::StereoOutOfTolerance{offset, corr});
        }
    }

    for (NamingField f : missing_required_fields(profile.required_fields, req)) raise(block::MissingRequiredField{f});

    const std::string track_no = track_number_text(req.track_no);
    std::string title(trim_unicode_space(req.track_title.normalised));
    // Some profiles do not require a track title, so a plan can be ready without one and still
    // needs a usable name, such as `07_Untitled_ADMBWF.wav`.
    if (title.empty()) title = "Untitled";
    // A resubmission number of 0 or 1 adds nothing; 2 gives `_v2`.
    const std::string suffix =
        req.resubmission && *req.resubmission >= 2 ? fmt::format("_v{}", *req.resubmission) : std::string();

    const fs::path root = root_folder_name(req.profile, req);
    const std::uint32_t rate = analysis->probe.sample_rate;
    DamfPairing damf = pair_damf_masters(profile, req, rate, analysis->programme_start, root, track_no, title, plan.blocked);

    std::string adm_name;
    if (profile.adm_file_mask == AdmFileMask::TrackFirst) {
        adm_name = fmt::format("{}_{}_ADMBWF{}.wav", track_no, title, suffix);
    } else if (req.track_no != 0) {
        // Track 4 gives `Band_04_Song_AtmosMix_AB_Oslo.wav`. Track 0 stands for no number, and the
        // branch below drops that slot.
        adm_name = fmt::format("{}_{}_{}_AtmosMix_{}_{}{}.wav", req.artist.normalised, track_no, title,
                               trimmed(req.mixer_initials), trimmed(req.studio_location), suffix);
    } else {
        adm_name = fmt::format("{}_{}_AtmosMix_{}_{}{}.wav", req.artist.normalised, title,
                               trimmed(req.mixer_initials), trimmed(req.studio_location), suffix);
    }

    // A layout that matches neither test leaves the file directly in the root. The rate split is
    // at 96000 Hz: 48000 goes to `ADM 48kHz`, 96000 and 192000 to `ADM 96kHz`.
    fs::path adm_folder = root;
    if (profile.adm_folder_layout == AdmFolderLayout::AdmbwfFolder) adm_folder /= "ADMBWF";
    else if (profile.adm_folder_layout == AdmFolderLayout::BySampleRate)
        adm_folder /= rate >= 96000 ? "ADM 96kHz" : "ADM 48kHz";

    if (const auto& rule = profile.naming_rule) {
        // A name that breaks both rules is reported for the underscore only. With the ArtistFirst
        // mask an empty artist makes the name begin with one. At a limit of 120, a name of 120
        // characters including `.wav` passes and 121 blocks.
        if (rule->forbid_leading_underscore && adm_name.starts_with('_'))
            raise(block::NamingViolation{adm_name, kLeadingUnderscore});
        else if (rule->max_file_name_chars && scalar_count(adm_name) > *rule->max_file_name_chars)
            raise(block::NamingViolation{adm_name, kTooLong});
    }

    // Read again for the entry's size only; plan.fingerprint keeps the reading taken at the start.
    const auto fresh = read_fingerprint(req.path);
    plan.entries.push_back({req.path, adm_folder / adm_name, fresh ? fresh->bytes : 0, EntryRole::Admbwf, std::nullopt, std::nullopt});
    for (auto& e : damf.entries) plan.entries.push_back(std::move(e));

    plan.qc = EntryQc{report.spec_id, std::string(check_status_word(overall)), fail_item_names(report.items),
                      warn_items_for_profile(report.items, profile)};
    if (const SyncResult* sync = measured_sync(analysis->sync))
        plan.stereo = EntryStereo{sync->offset_ms, sync->peak_correlation, sync->ref_path};

    // Appended after the QC rows were read, which keeps QC warnings ahead of the DAMF ones.
    for (auto& w : damf.warnings) plan.warnings.push_back(std::move(w));
    plan.root = root;
    plan.fields_snapshot = {req.artist, req.product_title, req.track_title};
    plan.no_stereo_evidence_ack = req.no_stereo_evidence_ack;
    // Has to follow the last check that can add a reason, or a late one would leave the plan
    // marked Ready.
    plan.readiness = plan.blocked.empty() ? ShipReadiness::Ready : ShipReadiness::Blocked;
    return plan;
}

}  // namespace tavik::ship
