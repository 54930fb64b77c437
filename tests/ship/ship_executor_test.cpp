#include "ship/ship_executor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ship/ship_paths.hpp"
#include "ship/delivery_fixture.hpp"

namespace tavik::ship {
namespace {

namespace fs = std::filesystem;
using namespace tavik::ship::fixture;

auto never = [](CancelStage, const fs::path&) { return false; };

TEST(ShipExecutor, DeliversEveryEntryAndTheOutputs) {
    Fixture f;
    std::vector<CancelStage> stages;
    auto record = [&](CancelStage s, const fs::path&) {
        stages.push_back(s);
        return false;
    };
    const auto outcome = execute_delivery(f.plan, f.out, kWrite, record);
    ASSERT_TRUE(outcome) << fmt_ship_error(outcome.error());
    EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
    EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
    EXPECT_EQ(test::read_file_text(f.out / "Root/DAMF/01_T/01_T.atmos"), kRewritten);
    EXPECT_EQ(test::read_file_text(f.out / "Root/ADMBWF/01_T.wav"), f.master);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::BetweenEntries), 4);
    EXPECT_EQ(stages.back(), CancelStage::BeforeManifest);

    const Manifest& m = outcome->manifest;
    EXPECT_EQ(m.status, ShipStatus::Complete);
    ASSERT_EQ(m.entries.size(), 4u);
    EXPECT_EQ(m.entries[0].sha256, digest_of(f.master));
    EXPECT_EQ(m.entries[0].qc, f.plan.qc);
    EXPECT_EQ(m.entries[0].stereo, f.plan.stereo);
    EXPECT_FALSE(m.entries[0].pairing);
    EXPECT_FALSE(m.entries[3].qc);
    EXPECT_TRUE(m.entries[3].pairing);
    // The shipped `.atmos` text is recorded as rewritten.
    EXPECT_EQ(m.entries[3].sha256, digest_of(kRewritten));
    EXPECT_EQ(m.entries[3].bytes, kRewritten.size());
    EXPECT_EQ(m.entries[3].dest_path, f.out / "Root/DAMF/01_T/01_T.atmos");
    EXPECT_TRUE(test::read_file_text(outcome->sha256sums_path)
                    .starts_with(digest_of(f.master) + "  ../Root/ADMBWF/01_T.wav\n"));
}

TEST(ShipExecutor, GateAndSourceChecksComeFirst) {
    const ProfileBlock qc_fail{block::QcFail{{"True peak"}}, ProfileId::DolbyGeneric};
    const ProfileBlock missing{block::MissingRequiredField{NamingField::Artist}, ProfileId::DolbyGeneric};
    struct Case {
        const char* name;
        std::vector<ProfileBlock> blocked;
        bool allow_fail;
        bool no_entries;
        std::string error;  // empty: ships
    };
    const Case cases[] = {
        {"no entries", {}, false, true, "plan has no entries: nothing to ship"},
        {"qc fail", {qc_fail}, false, false, "plan not shippable (1): QC Fail: True peak under profile dolby-generic"},
        {"qc fail allowed", {qc_fail}, true, false, ""},
        {"qc fail and more",
         {qc_fail, missing},
         true,
         false,
         "plan not shippable (2): QC Fail: True peak under profile dolby-generic; required field missing for this "
         "profile: --artist under profile dolby-generic"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.plan.blocked = c.blocked;
        if (!c.blocked.empty()) f.plan.readiness = ShipReadiness::Blocked;
        if (c.no_entries) f.plan.entries.clear();
        ExecuteOptions o = kWrite;
        o.allow_fail = c.allow_fail;
        const auto r = execute_delivery(f.plan, f.out, o, never);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << fmt_ship_error(r.error());
            EXPECT_EQ(r->manifest.status, ShipStatus::Blocked) << c.name;
            EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(fmt_ship_error(r.error()), c.error) << c.name;
            EXPECT_FALSE(fs::exists(f.out)) << c.name;
        }
    }
}

TEST(ShipExecutor, SourcesMustBeAsPlanned) {
    {
        Fixture f;  // the master touched after planning, same size
        fs::last_write_time(f.src / "master.wav", fs::last_write_time(f.src / "master.wav") + std::chrono::hours(1));
        const auto now = read_fingerprint(f.src / "master.wav");
        const auto r = recheck_sources(f.plan);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ShipError(ship_error::SourceChanged{f.src / "master.wav", f.master.size(),
                                                                 static_cast<std::int64_t>(f.plan.fingerprint.mtime_secs),
                                                                 f.master.size(),
                                                                 static_cast<std::int64_t>(now->mtime_secs)}));
        f.plan.fingerprint.mtime_secs = 0;  // no time recorded: only the size counts
        EXPECT_TRUE(recheck_sources(f.plan));
    }
    {
        Fixture f;  // a DAMF sibling grew
        put(f.src / "Mix.atmos.metadata", "metadata");
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_FALSE(r);
        const auto now = read_fingerprint(f.src / "Mix.atmos.metadata");
        EXPECT_EQ(fmt_ship_error(r.error()),
                  fmt::format("source changed between plan and ship: {} (was 4 bytes / mtime 0, now 8 bytes / mtime {})",
                              (f.src / "Mix.atmos.metadata").string(), now->mtime_secs));
    }
    {
        Fixture f;
        fs::remove(f.src / "Mix.atmos.audio");
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_ship_error(r.error()), "source missing: " + (f.src / "Mix.atmos.audio").string());
    }
}

TEST(ShipExecutor, RefusesForeignFiles) {
    Fixture f;
    put(f.out / "Root/DAMF/manifest.json", "{}");  // an output name at any depth belongs
    put(f.out / "Root/ADMBWF/01_T.wav.bak", "x");
    put(f.out / "Root/Manifest.json", "x");
    auto foreign = *collect_foreign_files(f.out / "Root", f.plan.entries, f.out);
    sort_unique_paths(foreign);
    EXPECT_EQ(foreign, (std::vector<fs::path>{f.out / "Root/ADMBWF/01_T.wav.bak", f.out / "Root/Manifest.json"}));

    // The sidecar folder is looked at first, and only its count is given.
    put(f.out / "Root__ship/.tavik-ship.1.0.manifest.json.part", "x");
    const auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_ship_error(r.error()), "destination tree has 1 foreign file(s); refusing to ship");
    EXPECT_TRUE(collect_foreign_files(f.dir / "absent", f.plan.entries, f.out)->empty());
}

TEST(ShipExecutor, DryRunWritesOnlyTheSidecar) {
    Fixture f;
    ExecuteOptions o = kWrite;
    o.dry_run = true;
    const auto r = execute_delivery(f.plan, f.out, o, never);
    ASSERT_TRUE(r) << fmt_ship_error(r.error());
    EXPECT_FALSE(fs::exists(f.out / "Root"));
    EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
    EXPECT_EQ(r->manifest.status, ShipStatus::DryRun);
    EXPECT_EQ(r->manifest.entries[0].sha256, digest_of(f.master));
    EXPECT_EQ(r->manifest.entries[3].sha256, digest_of(kRewritten));
}

TEST(ShipExecutor, RefusesAtmosTextsThatNameOtherSiblings) {
    Fixture f;
    put(f.src / "Mix.atmos", "metadata: Other.atmos.metadata\naudio: Mix.atmos.audio\n");
    f.plan.entries[3].bytes = fs::file_size(f.src / "Mix.atmos");
    const auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_ship_error(r.error()),
              "refusing to ship DAMF: cannot point " + (f.src / "Mix.atmos").string() +
                  " at the renamed siblings: line 1: `metadata: Other.atmos.metadata` does not name the expected "
                  "sibling `Mix.atmos.metadata`");
    // The entries before it are in place, nothing else.
    EXPECT_EQ(tree(f.out / "Root"), (std::vector<std::string>{"ADMBWF/01_T.wav", "DAMF/01_T/01_T.atmos.audio",
                                                              "DAMF/01_T/01_T.atmos.metadata"}));
    EXPECT_FALSE(fs::exists(f.out / "Root__ship"));
}

TEST(ShipExecutor, ResumeFinishesAnInterruptedDelivery) {
    Fixture f;
    // Stop while the second entry is being copied.
    int between = 0;
    auto stop_second = [&](CancelStage s, const fs::path&) { return s == CancelStage::Copying && between == 2; };
    auto counting = [&](CancelStage s, const fs::path& p) {
        if (s == CancelStage::BetweenEntries) ++between;
        return stop_second(s, p);
    };
    const auto stopped = execute_delivery(f.plan, f.out, kWrite, counting);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(fmt_ship_error(stopped.error()),
              "cancelled by caller at stage copying on " + (f.out / "Root/DAMF/01_T/01_T.atmos.audio").string());
    EXPECT_EQ(tree(f.out / "Root"), std::vector<std::string>{"ADMBWF/01_T.wav"});

    ExecuteOptions o = kWrite;
    o.resume = true;
    std::vector<CancelStage> stages;
    auto record = [&](CancelStage s, const fs::path&) {
        stages.push_back(s);
        return false;
    };
    const auto resumed = resume_delivery(f.plan, f.out, o, record);
    ASSERT_TRUE(resumed) << fmt_ship_error(resumed.error());
    EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
    EXPECT_EQ(resumed->manifest.overrides.resumed_from, std::optional<std::string>("manifest.json"));
    EXPECT_EQ(resumed->manifest.entries[0].sha256, digest_of(f.master));
    // The master already in place was hashed (four reads), not copied again; the two
    // siblings were copied (two reads each) and the `.atmos` text written (one poll).
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::HashingExistingDest), 4);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::Copying), 5);
}

TEST(ShipExecutor, NeverReplacesADeliveredFile) {
    Fixture f;
    ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
    const std::string sums = test::read_file_text(f.out / "Root__ship/SHA256SUMS");

    // A second fresh run refuses before it copies anything.
    const auto again = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(again);
    const auto* occupied = std::get_if<ship_error::DestinationOccupied>(&again.error());
    ASSERT_TRUE(occupied) << fmt_ship_error(again.error());
    EXPECT_EQ(occupied->paths.size(), 7u);
    EXPECT_EQ(fmt_ship_error(again.error()), "7 file(s) already in place would be replaced, first " +
                                                 (f.out / "Root/ADMBWF/01_T.wav").string() +
                                                 "; refusing to overwrite");

    // A resume keeps matching files but would have to replace the outputs.
    ExecuteOptions o = kWrite;
    o.resume = true;
    const auto resumed = execute_delivery(f.plan, f.out, o, never);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(std::get<ship_error::DestinationOccupied>(resumed.error()).paths.size(), 3u);

    // A delivered file edited since is not replaced by a resume either.
    fs::remove(f.out / "Root__ship/manifest.json");
    fs::remove(f.out / "Root__ship/SHA256SUMS");
    fs::remove(f.out / "Root__ship/DELIVERY_NOTE.md");
    put(f.out / "Root/DAMF/01_T/01_T.atmos.audio", "edited!!!!");
    const auto edited = execute_delivery(f.plan, f.out, o, never);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(),
              ShipError(ship_error::DestinationOccupied{{f.out / "Root/DAMF/01_T/01_T.atmos.audio"}}));
    EXPECT_EQ(test::read_file_text(f.out / "Root/DAMF/01_T/01_T.atmos.audio"), "edited!!!!");
    EXPECT_FALSE(sums.empty());
}

TEST(ShipExecutor, CancelWhileAResumeHashesADestination) {
    Fixture f;
    ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
    for (const auto& name : kOutputs) fs::remove(f.out / "Root__ship" / name);
    ExecuteOptions o = kWrite;
    o.resume = true;
    auto stop = [](CancelStage s, const fs::path&) { return s == CancelStage::HashingExistingDest; };
    const auto r = resume_delivery(f.plan, f.out, o, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::Cancelled{CancelStage::HashingExistingDest,
                                                         f.out / "Root/ADMBWF/01_T.wav"}));
}

}  // namespace
}  // namespace tavik::ship
