/*
 * Checks the plain records of a delivery plan and the helpers that turn them into answers, without
 * running the planner. Block reasons are mapped to a stable kind, a readable text and a JSON
 * context, then joined with a profile and turned into an advisory. The remaining tests build
 * plans, check rows and entries by hand and read them back through the predicates, row builders
 * and path helpers, so a failure here points to a helper and not to planning.
 */
#include "ship/ship_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

// One row ties a reason to its three outputs. The context is compared as dumped JSON, so key names
// and number formatting are part of what is checked.
struct ReasonCase {
    BlockReason reason;
    std::string kind;
    std::string text;
    std::string context;  // JSON text
};

TEST(ShipPlanRecords, TwelveBlockReasonsWithCodesTextsAndContexts) {
    // JSON has no NaN, so the same value must appear as `NaN` in the text and as `null` in the
    // context.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The text rounds while the context keeps the full value: an offset of -12.34 reads as -12.3
    // ms and a correlation of 0.456 as 0.46. Reasons that carry no data have a `null` context.
    const ReasonCase cases[] = {
        {block::NoQcEvidence{kWhyNoAnalysis}, "no_qc_evidence", "no QC evidence (no analysis for this source)",
         "null"},
        {block::NoStereoEvidence{}, "no_stereo_evidence", "no stereo evidence", "null"},
        {block::QcFail{{"True peak", "Integrated loudness"}}, "qc_fail", "QC Fail: True peak, Integrated loudness",
         R"({"fail_items":["True peak","Integrated loudness"]})"},
        {block::StereoOutOfTolerance{-12.34, 0.456}, "stereo_out_of_tolerance",
         "stereo out of tolerance: offset=-12.3 ms correlation=0.46",
         R"({"offset_ms":-12.34,"peak_correlation":0.456})"},
        {block::StereoOutOfTolerance{nan, 0.5}, "stereo_out_of_tolerance",
         "stereo out of tolerance: offset=NaN ms correlation=0.50", R"({"offset_ms":null,"peak_correlation":0.5})"},
        {block::DamfMismatch{1.0, 2.5}, "damf_mismatch", "DAMF mismatch: adm_start=1.00000s damf_offset=2.50000s",
         R"({"adm_start_secs":1.0,"damf_offset_secs":2.5})"},
        {block::DamfUnreadable{std::string(kWhyDamfNoOffset)}, "damf_unreadable", "DAMF unreadable (damf file missing offset:)",
         R"({"why":"damf file missing offset:"})"},
        {block::DamfMissing{}, "damf_missing", "DAMF missing (required by profile)", "null"},
        {block::DamfAmbiguous{2}, "damf_ambiguous",
         "DAMF ambiguous: 2 .atmos files match this ADM by offset; supply a folder with exactly one",
         R"({"count":2})"},
        {block::SourceChanged{}, "source_changed", "source changed between plan and ship", "null"},
        {block::SourceMissing{}, "source_missing", "source missing", "null"},
        {block::MissingRequiredField{NamingField::MixerInitials}, "missing_required_field",
         "required field missing for this profile: --mixer-initials", R"({"field":"mixer-initials"})"},
        {block::NamingViolation{"_x.wav", "file name must not begin with an underscore"}, "naming_violation",
         "name _x.wav violates the profile naming rule: file name must not begin with an underscore",
         R"({"name":"_x.wav","rule":"file name must not begin with an underscore"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(block_reason_kind(c.reason), c.kind);
        EXPECT_EQ(block_reason_text(c.reason), c.text);
        EXPECT_EQ(block_reason_context(c.reason).dump(), c.context);
    }
    const ProfileBlock b{block::SourceMissing{}, ProfileId::DolbyGeneric};
    EXPECT_EQ(profile_block_text(b), "source missing under profile dolby-generic");
    // The advisory reuses the kind of the reason and the text with the profile suffix, so both
    // forms agree word for word.
    const ShipAdvisory adv = ship_advisory_from_block(b);
    EXPECT_EQ(adv.kind, "source_missing");
    EXPECT_TRUE(adv.context.is_null());
    EXPECT_EQ(adv.display, "source missing under profile dolby-generic");
}

TEST(ShipPlanRecords, ResumableAndQcFailOnlyTests) {
    DeliveryPlan plan;
    // A plan with no blocks is neither resumable nor blocked by QC; both predicates need a block
    // to be present.
    EXPECT_FALSE(plan_is_resumable(plan));
    EXPECT_FALSE(plan_blocked_only_by_qc_fail(plan));
    plan.blocked = {{block::QcFail{{"True peak"}}, ProfileId::UmgAtmos}};
    EXPECT_TRUE(plan_blocked_only_by_qc_fail(plan));
    // One further reason ends the QC-only state, yet the plan becomes resumable although the QC
    // failure is still in the list.
    plan.blocked.push_back({block::SourceChanged{}, ProfileId::UmgAtmos});
    EXPECT_FALSE(plan_blocked_only_by_qc_fail(plan));
    EXPECT_TRUE(plan_is_resumable(plan));
    EXPECT_EQ(profile_block_texts(plan.blocked),
              (std::vector<std::string>{"QC Fail: True peak under profile umg-atmos",
                                        "source changed between plan and ship under profile umg-atmos"}));
}

TEST(ShipPlanRecords, AnswerRows) {
    // The source holds a byte that is not valid UTF-8. The answer row must carry U+FFFD in its
    // place, because the row is text while the entry keeps the raw path.
    const PlanEntry e{"/src/m\xff.wav", "Root/ADMBWF/01_X_ADMBWF.wav", 42, EntryRole::Admbwf, {}, {}};
    EXPECT_EQ(planned_copy_from_entry(e),
              (PlannedCopy{"admbwf", "/src/m\uFFFD.wav", "Root/ADMBWF/01_X_ADMBWF.wav", 42}));
    // Expected and defect rows get a fixed phrase chosen by the kind, not the interpretation code.
    // A rule row prints its interpretation text unchanged.
    EXPECT_EQ(qc_interpretation_row({PlanWarningKind::Expected, "Programme start", "expected-by-profile"}).display,
              "Programme start: expected under this profile");
    const auto defect = qc_interpretation_row({PlanWarningKind::Defect, "Stereo alignment", "defect-under-profile"});
    EXPECT_EQ(defect.kind, "defect");
    EXPECT_EQ(defect.display, "Stereo alignment: defect under this profile");
    const auto rule = qc_interpretation_row({PlanWarningKind::Rule, "DAMF package", "damf not shipped"});
    EXPECT_EQ(rule.kind, "rule");
    EXPECT_EQ(rule.display, "DAMF package: damf not shipped");
}

TEST(ShipPlanRecords, HelpersOverRowsFieldsAndPaths) {
    // One failing, three warning and one passing row, so each helper has rows it must leave out.
    const std::vector<CheckItem> rows = {
        make_check_item("True peak", CheckStatus::Fail, "", "", ""),
        make_check_item("Programme start", CheckStatus::Warn, "", "", ""),
        make_check_item("Stereo alignment", CheckStatus::Warn, "", "", ""),
        make_check_item("Dialnorm", CheckStatus::Warn, "", "", ""),
        make_check_item("Sample rate", CheckStatus::Pass, "", "", ""),
    };
    EXPECT_EQ(fail_item_names(rows), std::vector<std::string>{"True peak"});
    // The profile decides how a warning reads. An item it has no reading for, here Dialnorm, is
    // kept and marked `raw` instead of being dropped.
    EXPECT_EQ(warn_items_for_profile(rows, profile_for(ProfileId::SonyMusicAtmos)),
              (std::vector<EntryWarnItem>{{"Programme start", "expected-by-profile"},
                                          {"Stereo alignment", "defect-under-profile"},
                                          {"Dialnorm", "raw"}}));
    // Index 1 is Stereo alignment: a defect under the profile above, but without a reading under
    // this one.
    EXPECT_EQ(warn_items_for_profile(rows, profile_for(ProfileId::UmgAtmos))[1].interpretation, "raw");

    PlanRequest req;
    req.artist = {"a", "A"};
    // A blank value counts as missing just like an unset one: the product title and the initials
    // are blank, while the studio location is never assigned.
    req.product_title = {" ", ""};
    req.track_title = {"t", "T"};
    req.mixer_initials = NormalisedValue{"  ", "  "};
    req.delivery_date = NormalisedValue{"20260101", "20260101"};
    EXPECT_EQ(missing_required_fields(profile_for(ProfileId::UmgAtmos).required_fields, req),
              (std::vector<NamingField>{NamingField::ProductTitle, NamingField::MixerInitials,
                                        NamingField::StudioLocation}));

    EXPECT_EQ(sidecar_dir_for("/out", "JaneDoe_MySong_Atmos"), std::filesystem::path("/out/JaneDoe_MySong_Atmos__ship"));
    // For a nested root only the last part names the sidecar, which then lies directly in the
    // output folder and not under `DolbyAtmos`.
    EXPECT_EQ(sidecar_dir_for("/out", "DolbyAtmos/A-B"), std::filesystem::path("/out/A-B__ship"));
    EXPECT_EQ(sidecar_dir_for("/out", ""), std::filesystem::path("/out/__ship"));
    const std::vector<PlanEntry> entries = {{"/s/a.wav", "R/a.wav", 1, EntryRole::Admbwf, {}, {}},
                                            {"/s/b.atmos", "R/DAMF/b.atmos", 2, EntryRole::DamfAtmos, {}, {}}};
    // Destinations in a plan are relative and get joined to the output folder here; sources are
    // returned as they stand, both in entry order.
    EXPECT_EQ(planned_destinations(entries, "/out"),
              (std::vector<std::filesystem::path>{"/out/R/a.wav", "/out/R/DAMF/b.atmos"}));
    EXPECT_EQ(planned_sources(entries), (std::vector<std::filesystem::path>{"/s/a.wav", "/s/b.atmos"}));
}

}  // namespace
}  // namespace tavik::ship
