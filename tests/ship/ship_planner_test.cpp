/*
 * Runs `plan_delivery` against real files in a temporary folder and checks the plan it returns.
 * The fixture writes a small ADM master and a matching analysis; `request` fills in a complete
 * request, so the unmodified pair plans without blocks. Tests then change a field, a check row, a
 * rate or a file and compare the blocks, warnings and entries that result. The later part adds
 * DAMF sets, which are paired with the master by comparing their offset with its programme start
 * of one second.
 */
#include "ship/ship_planner.hpp"

#include <gtest/gtest.h>

#include <string>

#include "readers/master.hpp"
#include "support/adm_builder.hpp"
#include "support/atmos_master.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// A small ADM master whose programme starts at one second.
fs::path write_master(const fs::path& path, std::uint32_t rate = 48000) {
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    // This start is what the DAMF tests rely on: a set with offset 1.0 matches, one with 2.5 does
    // not.
    spec.programme_start = "00:00:01.00000";
    spec.sample_rate = rate;
    test::WavSpec base;
    base.sample_rate = rate;
    test::write_adm_wav(path, spec, 16, base);
    return path;
}

// The rate given here goes only into the probe, not into the file. Tests can therefore plan a 96
// kHz delivery from the 48 kHz master on disk.
FileAnalysis analysis_of(const fs::path& master, std::vector<CheckItem> rows, std::uint32_t rate = 48000) {
    FileAnalysis a;
    a.probe.path = master.string();
    a.probe.sample_rate = rate;
    // The programme start as the check read it from the master (none when there is none).
    if (const auto m = open_master(master)) a.programme_start = m->programme_start;
    // The report names the same spec whichever profile is requested later. The tests plan all five
    // profiles from it, so a plan does not depend on the two agreeing.
    a.report = SpecReport{"umg-atmos", "UMG", std::move(rows)};
    return a;
}

std::vector<CheckItem> passing_rows() { return {make_check_item("Sample rate", CheckStatus::Pass, "", "")}; }

// Values are normalised for the profile passed in, so a test that needs another profile builds a
// new request instead of changing `profile` on an old one.
PlanRequest request(ProfileId profile, const fs::path& master) {
    PlanRequest r;
    r.profile = profile;
    r.path = master;
    r.artist = normalise_field(profile, "Jane Doe");
    r.product_title = normalise_field(profile, "My Song");
    r.track_title = normalise_field(profile, "My Song");
    r.mixer_initials = normalise_field(profile, "AB");
    r.studio_location = normalise_field(profile, "London");
    r.delivery_date = normalise_field(profile, "20260102");
    r.track_no = 1;
    // Stands in for a stereo reference. Without it, a profile that wants stereo evidence would
    // block every plan made from this request.
    r.no_stereo_evidence_ack = true;
    return r;
}

// Keeps the order and any repeats of the blocks, so comparing with a one-element list also proves
// that nothing else blocked the plan.
std::vector<std::string> kinds(const DeliveryPlan& p) {
    std::vector<std::string> out;
    for (const auto& b : p.blocked) out.emplace_back(block_reason_kind(b.reason));
    return out;
}

// Members are initialised in the order declared, and each needs the one before: the folder, then
// the master in it, then the analysis that opens the master. GoogleTest builds a new fixture for
// each test, so changes to `analyses` do not leak into the next one.
struct Fixture : ::testing::Test {
    test::TempDir dir;
    fs::path master = write_master(dir / "Mix.wav");
    std::vector<FileAnalysis> analyses = {analysis_of(master, passing_rows())};
};

using ShipPlanner = Fixture;

TEST_F(ShipPlanner, NamesRootsAndFoldersOfTheFiveProfiles) {
    struct Case {
        ProfileId profile;
        std::string root;
        std::string dest;
    };
    // The root is also the first part of each destination. Two profiles share the same root but
    // differ below it: UmgAtmos puts the file straight into the root, UmgArchival into a folder
    // named after the sample rate.
    const Case cases[] = {
        {ProfileId::SonyMusicAtmos, "JaneDoe_MySong_Atmos", "JaneDoe_MySong_Atmos/ADMBWF/01_MySong_ADMBWF.wav"},
        {ProfileId::DolbyGeneric, "DolbyAtmos/JaneDoe-MySong", "DolbyAtmos/JaneDoe-MySong/ADMBWF/01_MySong_ADMBWF.wav"},
        {ProfileId::UmgAtmos, "JaneDoe_MySong_AB_20260102", "JaneDoe_MySong_AB_20260102/JaneDoe_01_MySong_AtmosMix_AB_London.wav"},
        {ProfileId::UmgArchival, "JaneDoe_MySong_AB_20260102",
         "JaneDoe_MySong_AB_20260102/ADM 48kHz/JaneDoe_01_MySong_AtmosMix_AB_London.wav"},
        {ProfileId::DistributorGeneric, "JaneDoe_MySong", "JaneDoe_MySong/ADMBWF/01_MySong_ADMBWF.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(profile_id_name(c.profile));
        const DeliveryPlan plan = plan_delivery(analyses, request(c.profile, master));
        EXPECT_TRUE(plan.blocked.empty()) << (plan.blocked.empty() ? "" : profile_block_text(plan.blocked[0]));
        EXPECT_EQ(plan.readiness, ShipReadiness::Ready);
        EXPECT_EQ(plan.root, fs::path(c.root));
        // No DAMF folder is requested, so the master is the only entry. The assertion stops the
        // test before `entries[0]` is read from an empty list.
        ASSERT_EQ(plan.entries.size(), 1u);
        EXPECT_EQ(plan.entries[0].dest, fs::path(c.dest));
        EXPECT_EQ(plan.entries[0].source, master);
        // Size and fingerprint are taken from the file on disk, not from the analysis, which
        // carries no size here.
        EXPECT_EQ(plan.entries[0].bytes, fs::file_size(master));
        EXPECT_EQ(plan.fingerprint.bytes, fs::file_size(master));
        EXPECT_GT(plan.fingerprint.mtime_secs, 0u);
        ASSERT_TRUE(plan.qc);
        EXPECT_EQ(plan.qc->overall, "Pass");
        EXPECT_EQ(plan.fields_snapshot.size(), 3u);
    }
}

TEST_F(ShipPlanner, NamePartsAndNamingRules) {
    auto req = request(ProfileId::SonyMusicAtmos, master);
    req.product_number = normalise_field(req.profile, "123");
    // Track number 0 is written as `00` by this profile, whereas UmgAtmos below leaves the number
    // out of the name altogether.
    req.track_no = 0;
    req.resubmission = 2;
    req.track_title = normalise_field(req.profile, "???");
    DeliveryPlan plan = plan_delivery(analyses, req);
    EXPECT_EQ(plan.root, fs::path("JaneDoe_MySong_123_Atmos"));
    EXPECT_EQ(plan.entries[0].dest.filename(), "00_Untitled_ADMBWF_v2.wav");
    EXPECT_EQ(kinds(plan), std::vector<std::string>{"missing_required_field"});

    req = request(ProfileId::UmgAtmos, master);
    req.track_no = 0;
    // Resubmission 1 adds no suffix, while 2 above gave `_v2`.
    req.resubmission = 1;
    plan = plan_delivery(analyses, req);
    EXPECT_EQ(plan.entries[0].dest.filename(), "JaneDoe_MySong_AtmosMix_AB_London.wav");

    // 120 characters pass, 121 do not; a leading underscore gives only that violation.
    req = request(ProfileId::UmgAtmos, master);
    // The name with an empty title, hence the double underscore. It has 34 characters, so a title
    // of 86 gives exactly 120 and one of 87 gives 121. The extension counts towards the limit.
    const std::string fixed_part = "JaneDoe_01__AtmosMix_AB_London.wav";
    req.track_title = normalise_field(req.profile, std::string(120 - fixed_part.size(), 't'));
    EXPECT_TRUE(plan_delivery(analyses, req).blocked.empty());
    req.track_title = normalise_field(req.profile, std::string(121 - fixed_part.size(), 't'));
    plan = plan_delivery(analyses, req);
    ASSERT_EQ(kinds(plan), std::vector<std::string>{"naming_violation"});
    EXPECT_EQ(std::get<block::NamingViolation>(plan.blocked[0].reason).rule,
              "file name length exceeds the profile maximum");
    // The long title is still set, but the artist is now shorter than `JaneDoe`, which brings the
    // name back under the limit.
    req.artist = normalise_field(req.profile, "_x");
    plan = plan_delivery(analyses, req);
    ASSERT_EQ(kinds(plan), std::vector<std::string>{"naming_violation"});
    EXPECT_EQ(std::get<block::NamingViolation>(plan.blocked[0].reason).rule,
              "file name must not begin with an underscore");

    // Sony never raises a naming violation, whatever the length.
    req = request(ProfileId::SonyMusicAtmos, master);
    req.track_title = normalise_field(req.profile, "_" + std::string(300, 'x'));
    EXPECT_TRUE(plan_delivery(analyses, req).blocked.empty());

    // An empty artist has no default: the root begins with "_".
    req.artist = normalise_field(req.profile, "  ");
    plan = plan_delivery(analyses, req);
    EXPECT_EQ(plan.root, fs::path("_MySong_Atmos"));
    EXPECT_EQ(profile_block_text(plan.blocked[0]), "required field missing for this profile: --artist under profile sony-music-atmos");

    req = request(ProfileId::UmgAtmos, master);
    // An unset optional field is reported in the same way as the blank artist above.
    req.mixer_initials.reset();
    plan = plan_delivery(analyses, req);
    // `at(0)` throws if the plan has no block, so a regression fails this test cleanly instead of
    // reading past the end.
    EXPECT_EQ(profile_block_text(plan.blocked.at(0)),
              "required field missing for this profile: --mixer-initials under profile umg-atmos");
}

TEST_F(ShipPlanner, ArchivalFolderBySampleRate) {
    // 96 kHz has its own folder; 88.2 kHz shares the 48 kHz one. The first element is spelled as a
    // `std::pair` so that the braced elements after it take its type.
    for (auto [rate, folder] : {std::pair{96000u, "ADM 96kHz"}, {48000u, "ADM 48kHz"}, {88200u, "ADM 48kHz"}}) {
        // The file itself stays at 48 kHz, which shows that the folder follows the rate in the
        // analysis.
        const std::vector<FileAnalysis> a = {analysis_of(master, passing_rows(), rate)};
        const DeliveryPlan plan = plan_delivery(a, request(ProfileId::UmgArchival, master));
        EXPECT_EQ(plan.entries[0].dest.parent_path().filename(), folder);
    }
}

TEST_F(ShipPlanner, EarlyPlans) {
    // This path has no analysis either, yet only the missing source is reported: that check ends
    // planning before the evidence is looked up, which leaves root, entries and QC empty.
    auto req = request(ProfileId::DolbyGeneric, dir / "gone.wav");
    DeliveryPlan plan = plan_delivery(analyses, req);
    EXPECT_EQ(profile_block_texts(plan.blocked), std::vector<std::string>{"source missing under profile dolby-generic"});
    EXPECT_TRUE(plan_is_resumable(plan));
    EXPECT_TRUE(plan.entries.empty());
    EXPECT_TRUE(plan.root.empty());
    EXPECT_FALSE(plan.qc);
    EXPECT_EQ(plan.readiness, ShipReadiness::Blocked);

    // The analysis is found by path components, not by case.
    std::vector<FileAnalysis> other = analyses;
    // The analysis may have been stored with other separators than the request uses. It must still
    // be found, or a valid master would be blocked for lack of evidence.
    std::string backslashed = master.string();
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    other[0].probe.path = backslashed;
    req = request(ProfileId::DolbyGeneric, master);
    EXPECT_TRUE(plan_delivery(other, req).blocked.empty());
    // Differs from the master only in letter case, so it counts as the analysis of another file.
    other[0].probe.path = (dir / "MIX.wav").string();
    plan = plan_delivery(other, req);
    EXPECT_EQ(block_reason_text(plan.blocked.at(0).reason), "no QC evidence (no analysis for this source)");

    other = analyses;
    // No report at all and a report with nothing but skipped rows both amount to an overall Skip,
    // which is no evidence. Comparing the whole plans below proves that they are treated alike.
    other[0].report.reset();
    plan = plan_delivery(other, req);
    ASSERT_EQ(plan.blocked.size(), 1u);
    EXPECT_EQ(block_reason_text(plan.blocked[0].reason), "no QC evidence (overall Skip (no --spec or analyse failed))");
    other[0].report = SpecReport{"x", "x", {make_check_item("Channel count", CheckStatus::Skip, "", "")}};
    EXPECT_EQ(plan_delivery(other, req), plan);

    EXPECT_TRUE(same_path_text("C:\\a\\.\\b", "c:/a//b"));
    EXPECT_FALSE(same_path_text("/a/b", "a/b"));
    EXPECT_FALSE(same_path_text("/a/B", "/a/b"));
}

TEST_F(ShipPlanner, QcFailAndWarnReadings) {
    // Two failures and two warnings: one block must name both failures in row order, while the
    // warnings stay out of it.
    analyses[0].report->items = {make_check_item("True peak", CheckStatus::Fail, "", ""),
                                 make_check_item("Integrated loudness", CheckStatus::Fail, "", ""),
                                 make_check_item("Programme start", CheckStatus::Warn, "", ""),
                                 make_check_item("Stereo alignment", CheckStatus::Warn, "", "")};
    DeliveryPlan plan = plan_delivery(analyses, request(ProfileId::UmgAtmos, master));
    EXPECT_EQ(profile_block_texts(plan.blocked),
              std::vector<std::string>{"QC Fail: True peak, Integrated loudness under profile umg-atmos"});
    EXPECT_TRUE(plan_blocked_only_by_qc_fail(plan));
    // A QC failure does not cut planning short. The entry is still there, and the plan is
    // recognised as blocked by QC alone.
    EXPECT_EQ(plan.entries.size(), 1u);
    // This profile has no reading for either warning, so they appear only as `raw` items in the QC
    // record and not as plan warnings.
    EXPECT_TRUE(plan.warnings.empty());
    EXPECT_EQ(plan.qc->overall, "Fail");
    EXPECT_EQ(plan.qc->warn_items,
              (std::vector<EntryWarnItem>{{"Programme start", "raw"}, {"Stereo alignment", "raw"}}));

    // Removes the two failures at the front and leaves the warnings, so the overall result drops
    // from Fail to Warn.
    analyses[0].report->items.erase(analyses[0].report->items.begin(), analyses[0].report->items.begin() + 2);
    plan = plan_delivery(analyses, request(ProfileId::SonyMusicAtmos, master));
    // The defect reading is what blocks; the expected one does not. Both are still listed as
    // warnings, and the reason differs from a plain QC failure.
    EXPECT_EQ(kinds(plan), std::vector<std::string>{"no_qc_evidence"});
    EXPECT_EQ(block_reason_text(plan.blocked[0].reason), "no QC evidence (warn-interpreted-as-defect)");
    EXPECT_EQ(plan.warnings, (std::vector<PlanWarning>{{PlanWarningKind::Expected, "Programme start", "expected-by-profile"},
                                                       {PlanWarningKind::Defect, "Stereo alignment", "defect-under-profile"}}));
    EXPECT_EQ(plan.qc->overall, "Warn");
}

TEST_F(ShipPlanner, StereoEvidence) {
    struct Case {
        ProfileId profile;
        bool with_ref;
        bool ack;
        std::optional<double> offset;  // none: no alignment in the analysis
        double corr;
        std::vector<std::string> want;
    };
    using V = std::vector<std::string>;
    // The acknowledgement helps only when no reference was given: with a reference but no
    // alignment the plan is blocked even if `ack` is set. SonyMusicAtmos accepts 50 ms either way
    // and a correlation from 0.5 upwards, limits included, so -50.01 and 0.49 fail. DolbyGeneric
    // rejects 0.1 ms. The last two profiles set no such condition, and even 500 ms at 0.1 passes.
    const Case cases[] = {
        {ProfileId::SonyMusicAtmos, false, true, std::nullopt, 1.0, V{}},
        {ProfileId::SonyMusicAtmos, false, false, std::nullopt, 1.0, V{"no_stereo_evidence"}},
        {ProfileId::SonyMusicAtmos, true, true, std::nullopt, 1.0, V{"no_stereo_evidence"}},
        {ProfileId::DolbyGeneric, true, false, 0.1, 0.9, V{"stereo_out_of_tolerance"}},
        {ProfileId::DolbyGeneric, true, false, 0.0, 0.9, V{}},
        {ProfileId::SonyMusicAtmos, true, false, 50.0, 0.9, V{}},
        {ProfileId::SonyMusicAtmos, true, false, -50.01, 0.9, V{"stereo_out_of_tolerance"}},
        {ProfileId::SonyMusicAtmos, true, false, 0.0, 0.5, V{}},
        {ProfileId::SonyMusicAtmos, true, false, 0.0, 0.49, V{"stereo_out_of_tolerance"}},
        {ProfileId::SonyMusicAtmos, true, false, std::nan(""), std::nan(""), V{}},
        {ProfileId::UmgAtmos, false, false, std::nullopt, 1.0, V{}},
        {ProfileId::DistributorGeneric, true, false, 500.0, 0.1, V{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << profile_id_name(c.profile) << " " << c.with_ref << c.ack);
        std::vector<FileAnalysis> a = analyses;
        // Alignment is added to a copy of the analysis, so a row without an offset does not
        // inherit the result of the row before.
        if (c.offset) a[0].sync = SyncResult{*c.offset, c.corr, 0.0, "/ref.wav"};
        auto req = request(c.profile, master);
        req.no_stereo_evidence_ack = c.ack;
        if (c.with_ref) req.stereo_ref = "/ref.wav";
        const DeliveryPlan plan = plan_delivery(a, req);
        EXPECT_EQ(kinds(plan), c.want);
        // The stereo record comes from the analysis. A reference in the request does not create
        // one by itself, as the third row shows.
        EXPECT_EQ(plan.stereo.has_value(), c.offset.has_value());
    }
}

// ---- DAMF pairing -----------------------------------------------------------------------

void write_set(const fs::path& folder, const std::string& stem, const std::string& offset, bool metadata = true,
               bool dbmd = false) {
    // Writes the `.atmos` text with the given offset and its audio sibling; the other two siblings
    // are optional, so a test can leave a set incomplete. Intermediate folders are created as
    // well, which the nested sets below need.
    fs::create_directories(folder);
    test::write_file(folder / (stem + ".atmos"), test::bytes_of(test::atmos_master_text({.offset = offset})));
    // The content is five bytes long, and a later test checks that size in the plan.
    test::write_file(folder / (stem + ".atmos.audio"), test::bytes_of("audio"));
    if (metadata) test::write_file(folder / (stem + ".atmos.metadata"), test::bytes_of("meta"));
    if (dbmd) test::write_file(folder / (stem + ".atmos.dbmd"), test::bytes_of("dbmd"));
}

struct DamfCase : Fixture {
    // Only a path at this point. The folder does not exist until a test writes into it, and one
    // test plans against it before that.
    fs::path damf = dir / "damf";
    DeliveryPlan plan_with(ProfileId profile, std::uint32_t rate, bool with_dir = true) {
        // Overwrites the rate in the shared analysis, so each call sets its own and earlier calls
        // have no effect on it.
        analyses[0].probe.sample_rate = rate;
        auto req = request(profile, master);
        if (with_dir) req.damf_dir = damf;
        return plan_delivery(analyses, req);
    }
};

TEST_F(DamfCase, MissingDamfRules) {
    // A missing package blocks only when the profile and the rate both call for one: the same
    // profile passes at 48 kHz, and DolbyGeneric passes at 96 kHz.
    EXPECT_EQ(kinds(plan_with(ProfileId::SonyMusicAtmos, 96000, false)), std::vector<std::string>{"damf_missing"});
    EXPECT_TRUE(plan_with(ProfileId::SonyMusicAtmos, 48000, false).blocked.empty());
    EXPECT_TRUE(plan_with(ProfileId::DolbyGeneric, 96000, false).blocked.empty());
    // The folder is named but does not exist yet, which gives the same reason as naming none.
    EXPECT_EQ(kinds(plan_with(ProfileId::SonyMusicAtmos, 96000)), std::vector<std::string>{"damf_missing"});
    fs::create_directories(damf);
    // The offset would match, but the extension is looked up case-sensitively, so the folder still
    // counts as holding no package.
    test::write_file(damf / "Song.ATMOS", test::bytes_of(test::atmos_master_text({.offset = "1.0"})));
    EXPECT_EQ(kinds(plan_with(ProfileId::SonyMusicAtmos, 96000)), std::vector<std::string>{"damf_missing"});
}

TEST_F(DamfCase, MatchedSetIsPlannedUnderTheDeliveryNames) {
    // A complete set whose stem differs from the one it will be delivered under, so every sibling
    // has to be renamed.
    write_set(damf, "Song", "1.0", true, true);
    const DeliveryPlan plan = plan_with(ProfileId::SonyMusicAtmos, 96000);
    EXPECT_TRUE(plan.blocked.empty());
    const fs::path folder = "JaneDoe_MySong_Atmos/DAMF/01_MySong";
    // The master comes first, then audio, metadata and dbmd, and the `.atmos` file last, after the
    // siblings it refers to.
    ASSERT_EQ(plan.entries.size(), 5u);
    EXPECT_EQ(plan.entries[1].dest, folder / "01_MySong.atmos.audio");
    EXPECT_EQ(plan.entries[2].dest, folder / "01_MySong.atmos.metadata");
    EXPECT_EQ(plan.entries[3].dest, folder / "01_MySong.atmos.dbmd");
    EXPECT_EQ(plan.entries[3].role, EntryRole::DamfAtmosDbmd);
    EXPECT_EQ(plan.entries[4].dest, folder / "01_MySong.atmos");
    EXPECT_EQ(plan.entries[4].role, EntryRole::DamfAtmos);
    EXPECT_EQ(plan.entries[1].bytes, 5u);
    // The `.atmos` text refers to its siblings by file name. Since they are delivered under new
    // names, this entry carries the old and new name of each; the audio entry needs none.
    EXPECT_EQ(plan.entries[4].pointer_rename,
              (PointerRename{"Song.atmos.metadata", "01_MySong.atmos.metadata", "Song.atmos.audio", "01_MySong.atmos.audio"}));
    // Records why the set was accepted: programme start and offset are both 1.0.
    EXPECT_EQ(plan.entries[4].pairing, (EntryPairing{"matched", 1.0, 1.0}));
    EXPECT_FALSE(plan.entries[1].pointer_rename);
    // Song differs from the master's stem Mix: warned, still planned.
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_EQ(qc_interpretation_row(plan.warnings[0]).display,
              "DAMF package: damf stem differs from source stem (offset matched; verify it is the same session)");
}

TEST_F(DamfCase, SearchDepthMissingSiblingAndSameStem) {
    // One level below the given folder is searched. The set lacks its metadata file, which must
    // block the plan.
    write_set(damf / "sub", "Mix", "1.0", false);
    // Lies one level too deep. Its offset matches too, so if the search reached it the plan would
    // be reported as ambiguous instead.
    write_set(damf / "sub" / "deeper", "Other", "1.0");
    const DeliveryPlan plan = plan_with(ProfileId::DolbyGeneric, 48000);
    // The set would be delivered without its metadata, which its `.atmos` text points at:
    // the plan is blocked and names the sibling.
    EXPECT_EQ(profile_block_texts(plan.blocked),
              std::vector<std::string>{"DAMF unreadable (damf sibling missing: " +
                                       (fs::canonical(damf) / "sub/Mix.atmos.metadata").string() +
                                       ") under profile dolby-generic"});
    // The stem equals that of the master, so the warning about differing stems does not appear.
    EXPECT_TRUE(plan.warnings.empty());
    // The files that do exist are still planned next to the block; only the missing sibling has no
    // entry.
    ASSERT_EQ(plan.entries.size(), 3u);  // master, audio, .atmos
    EXPECT_EQ(plan.entries[1].dest.filename(), "01_MySong.atmos.audio");
    EXPECT_EQ(plan.entries[2].dest.filename(), "01_MySong.atmos");
}

TEST_F(DamfCase, AmbiguousMismatchAndUnreadable) {
    write_set(damf, "A", "1.0");
    // Differs from A by 0.00001 s, which is close enough to match. Two sets then fit the master,
    // and the planner picks neither: only the master is planned.
    write_set(damf, "B", "1.00001");
    DeliveryPlan plan = plan_with(ProfileId::SonyMusicAtmos, 48000);
    EXPECT_EQ(kinds(plan), std::vector<std::string>{"damf_ambiguous"});
    EXPECT_EQ(std::get<block::DamfAmbiguous>(plan.blocked[0].reason).count, 2u);
    EXPECT_EQ(plan.entries.size(), 1u);

    // Clears both sets, as leftovers would make the next plan ambiguous again.
    fs::remove_all(damf);
    write_set(damf, "A", "1.0");
    write_set(damf, "B", "2.5");
    // Without an offset the file cannot be compared with the programme start at all, so it is
    // unreadable and not a mismatch.
    test::write_file(damf / "C.atmos", test::bytes_of(test::atmos_master_text({.offset = std::nullopt})));
    plan = plan_with(ProfileId::SonyMusicAtmos, 48000);
    // A matches, yet the two other files are each reported with a block of their own. One good set
    // does not excuse the rest of the folder.
    EXPECT_EQ(profile_block_texts(plan.blocked),
              (std::vector<std::string>{
                  "DAMF mismatch: adm_start=1.00000s damf_offset=2.50000s under profile sony-music-atmos",
                  "DAMF unreadable (damf file missing offset:) under profile sony-music-atmos"}));
    // The master plus the audio, metadata and `.atmos` files of A. Having entries does not make a
    // plan ready while any block remains.
    EXPECT_EQ(plan.entries.size(), 4u);
    EXPECT_EQ(plan.readiness, ShipReadiness::Blocked);
}

TEST_F(DamfCase, ProfilesWithoutDamfPlacementOnlyWarn) {
    // A complete, matching set with the stem of the master, so the single warning expected below
    // can only come from the profile.
    write_set(damf, "Mix", "1.0");
    for (ProfileId id : {ProfileId::UmgAtmos, ProfileId::UmgArchival, ProfileId::DistributorGeneric}) {
        // 96 kHz without a package blocks SonyMusicAtmos, but these profiles have no place for
        // one: the set is left out with a warning and the plan stays unblocked.
        const DeliveryPlan plan = plan_with(id, 96000);
        EXPECT_TRUE(plan.blocked.empty());
        EXPECT_EQ(plan.entries.size(), 1u);
        ASSERT_EQ(plan.warnings.size(), 1u);
        EXPECT_EQ(plan.warnings[0].qc_item_name, "DAMF package");
        EXPECT_EQ(plan.warnings[0].interpretation,
                  id == ProfileId::DistributorGeneric
                      ? "profile states no DAMF placement; DAMF not shipped"
                      : "profile states no DAMF placement (UMG \u00a72.2 forbids sub-folders); DAMF not shipped");
    }
}

}  // namespace
}  // namespace tavik::ship
