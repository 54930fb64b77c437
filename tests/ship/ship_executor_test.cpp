#include "ship/ship_executor.hpp"

#include "core/interrupt_cleanup.hpp"
#include "core/io.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ship/ship_paths.hpp"
#include "ship/ship_scratch.hpp"
#include "ship/ship_verify.hpp"
#include "ship/delivery_fixture.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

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
    // Every name was taken by the ordinary road, which the record does not mention.
    EXPECT_FALSE(m.name_road);
    EXPECT_EQ(test::read_file_text(outcome->manifest_path).find("name_road"), std::string::npos);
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

// The master grows while it is copied: the run stops without moving the copy into place
// or leaving a scratch file, its manifest still says Incomplete, and a resume once the
// master is settled (and checked again) delivers it.
TEST(ShipExecutor, AMasterChangedWhileItIsCopiedIsNotDelivered) {
    Fixture f;
    const fs::path master = f.src / "master.wav";
    ExecuteOptions o = kWrite;
    o.master_stamp = file_stamp(master);
    bool grown = false;
    auto grow = [&](CancelStage s, const fs::path& p) {
        if (s == CancelStage::Copying && p.filename() == "01_T.wav" && !std::exchange(grown, true))
            std::ofstream(master, std::ios::app) << "more";
        return false;
    };
    const auto r = execute_delivery(f.plan, f.out, o, grow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::ChangedWhileDelivered{master, true}));
    EXPECT_EQ(tree(f.out / "Root"), std::vector<std::string>{});
    EXPECT_EQ(tree(f.out / "Root__ship"), std::vector<std::string>{"manifest.json"});

    f.plan.entries[0].bytes = f.master.size() + 4;
    f.plan.fingerprint = *read_fingerprint(master);
    o.master_stamp = file_stamp(master);
    const auto resumed = resume_delivery(f.plan, f.out, o, never);
    ASSERT_TRUE(resumed) << fmt_ship_error(resumed.error());
    EXPECT_EQ(test::read_file_text(f.out / "Root/ADMBWF/01_T.wav"), f.master + "more");
}

// A link-based backup that takes a snapshot of the source folder while the master is
// copied (a second name for it, its change time moved, no byte) stops nothing: the fresh
// run delivers it, and a resume that finds it delivered (reading it where it lies) keeps it.
TEST(ShipExecutor, ASnapshotOfTheMasterDuringTheCopyDoesNotStopTheDelivery) {
    Fixture f;
    const fs::path master = f.src / "master.wav";
    ExecuteOptions o = kWrite;
    o.master_stamp = file_stamp(master);
    int snapshots = 0;
    const auto snapshot_at = [&](CancelStage when) {
        return [&, when](CancelStage s, const fs::path& p) {
            if (s == when && (p.filename() == "01_T.wav" || p == master)) {
                const fs::path copy = f.dir / fmt::format("snapshot{}", snapshots++);
                fs::create_directories(copy);
                fs::create_hard_link(master, copy / "master.wav");
            }
            return false;
        };
    };
    const auto r = execute_delivery(f.plan, f.out, o, snapshot_at(CancelStage::Copying));
    ASSERT_TRUE(r) << fmt_ship_error(r.error());
    EXPECT_GT(snapshots, 0);
    EXPECT_EQ(r->manifest.status, ShipStatus::Complete);
    EXPECT_EQ(test::read_file_text(f.out / "Root/ADMBWF/01_T.wav"), f.master);

    o.master_stamp = file_stamp(master);
    const int before_resume = snapshots;
    const auto resumed = resume_delivery(f.plan, f.out, o, snapshot_at(CancelStage::HashingSource));
    ASSERT_TRUE(resumed) << fmt_ship_error(resumed.error());
    EXPECT_GT(snapshots, before_resume);
    EXPECT_EQ(resumed->manifest.status, ShipStatus::Complete);
    const auto v = verify_delivery(f.out / "Root__ship", never);
    ASSERT_TRUE(v) << fmt_verify_error(v.error());
    EXPECT_TRUE(v->ok) << verify_summary_line(*v);
}

TEST(ShipExecutor, RefusesForeignFiles) {
    Fixture f;
    put(f.out / "Root/DAMF/manifest.json", "{}");  // an output name at any depth belongs
    put(f.out / "Root/ADMBWF/01_T.wav.bak", "x");
    put(f.out / "Root/Manifest.json", "x");
    auto foreign = *collect_foreign_files(f.out / "Root", f.plan.entries, f.out);
    sort_unique_paths(foreign);
    EXPECT_EQ(foreign, (std::vector<fs::path>{f.out / "Root/ADMBWF/01_T.wav.bak", f.out / "Root/Manifest.json"}));

    // The sidecar folder is looked at first, and only its files are counted.
    put(f.out / "Root__ship/notes.txt", "x");
    const auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_ship_error(r.error()), "destination tree has 1 foreign file(s), first " +
                                             (f.out / "Root__ship/notes.txt").string() + "; refusing to ship");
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
    // The entries before it are in place, and the run is on record as Incomplete.
    EXPECT_EQ(tree(f.out / "Root"), (std::vector<std::string>{"ADMBWF/01_T.wav", "DAMF/01_T/01_T.atmos.audio",
                                                              "DAMF/01_T/01_T.atmos.metadata"}));
    EXPECT_EQ(tree(f.out / "Root__ship"), std::vector<std::string>{"manifest.json"});
    const auto record = parse_manifest_json(test::read_file_text(f.out / "Root__ship/manifest.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, ShipStatus::Incomplete);
    EXPECT_EQ(manifest_destination_paths(*record), planned_destinations(f.plan.entries, f.out));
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
    // The master already in place was hashed (one read of the whole, one finding the end),
    // not copied again; the two siblings were copied (two reads each) and the `.atmos` text
    // written (one poll).
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::HashingExistingDest), 2);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::Copying), 5);
}

// A resume asked for where no delivery's record lies (another destination chosen after a
// stop, or one that holds only a dry run's record) delivers afresh, and its record names no
// run it did not take over; the stopped delivery's record stays where it is.
TEST(ShipExecutor, AResumeNamesOnlyARecordItFound) {
    Fixture f;
    const auto stopped =
        execute_delivery(f.plan, f.out, kWrite, [](CancelStage s, const fs::path&) { return s == CancelStage::Copying; });
    ASSERT_FALSE(stopped);
    const std::string left = test::read_file_text(f.out / "Root__ship/manifest.json");
    ASSERT_NE(left.find("\"Incomplete\""), std::string::npos);
    ExecuteOptions resume = kWrite;
    resume.resume = true;
    ExecuteOptions dry = kWrite;
    dry.dry_run = true;
    const fs::path elsewhere = f.dir / "elsewhere";
    const fs::path rehearsed = f.dir / "rehearsed";
    ASSERT_TRUE(execute_delivery(f.plan, rehearsed, dry, never));
    for (const fs::path& out : {elsewhere, rehearsed}) {
        SCOPED_TRACE(out.string());
        const auto resumed = resume_delivery(f.plan, out, resume, never);
        ASSERT_TRUE(resumed) << fmt_ship_error(resumed.error());
        EXPECT_EQ(resumed->manifest.status, ShipStatus::Complete);
        EXPECT_EQ(resumed->manifest.overrides.resumed_from, std::nullopt);
        EXPECT_NE(test::read_file_text(out / "Root__ship/manifest.json").find("\"resumed_from\": null"), std::string::npos);
    }
    EXPECT_EQ(test::read_file_text(f.out / "Root__ship/manifest.json"), left);
}

TEST(ShipExecutor, ReplacesOnlyWhatThisDeliveryWrote) {
    ExecuteOptions resume = kWrite;
    resume.resume = true;
    ExecuteOptions dry = kWrite;
    dry.dry_run = true;
    const fs::path audio = "Root/DAMF/01_T/01_T.atmos.audio";
    struct Case {
        const char* name;
        ExecuteOptions first;  // the run that leaves the folder as found
        std::function<void(Fixture&)> alter;
        ExecuteOptions second;
        std::string error;  // empty: ships, and every delivered file is a fresh copy
    };
    const auto edit_audio = [&](Fixture& f) {
        fs::remove(f.out / audio);
        put(f.out / audio, "edited!!!!");
    };
    const auto no_record = [](Fixture& f) { fs::remove(f.out / "Root__ship/manifest.json"); };
    const Case cases[] = {
        {"dry run, then the run", dry, {}, kWrite, ""},
        {"twice", kWrite, {}, kWrite, ""},
        {"resume over a finished delivery", kWrite, {}, resume, ""},
        // A delivered file edited since is no longer the delivery's own: its record names
        // another file (another inode, size and digest).
        {"resume over an edited file", kWrite, edit_audio, resume, "is not as this delivery wrote it: it was changed since; refusing to replace it"},
        {"run over an edited file", kWrite, edit_audio, kWrite, "is not as this delivery wrote it: it was changed since; refusing to replace it"},
        {"no record, same content", kWrite, no_record, kWrite, ""},
        {"no record, other content",
         kWrite,
         [&](Fixture& f) {
             no_record(f);
             edit_audio(f);
         },
         resume, "was not written by this delivery; refusing to replace it"},
        {"a dry run's record is no record",
         dry,
         [&](Fixture& f) { put(f.out / audio, "someone's!"); },
         kWrite, "was not written by this delivery; refusing to replace it"},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(execute_delivery(f.plan, f.out, c.first, never)) << c.name;
        if (c.alter) c.alter(f);
        const std::string before = fs::exists(f.out / audio) ? test::read_file_text(f.out / audio) : "";
        const auto r = execute_delivery(f.plan, f.out, c.second, never);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << fmt_ship_error(r.error());
            EXPECT_EQ(r->manifest.status, ShipStatus::Complete) << c.name;
            EXPECT_EQ(test::read_file_text(f.out / audio), "audio-data") << c.name;
            EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(fmt_ship_error(r.error()), (f.out / audio).string() + " " + c.error) << c.name;
            EXPECT_EQ(test::read_file_text(f.out / audio), before) << c.name;  // refused before writing
        }
    }
}

// A file of the user's at the name of an output in a folder named as the delivery's sidecar,
// with no record of this delivery there, is refused as a file at a delivered file's name is:
// whatever the run, nothing is written and nothing of the user's replaced. Nothing tells whose
// it is, so the refusal says whose it may be and how to clear it.
TEST(ShipExecutor, AUsersFileAtAnOutputsNameIsNeverReplaced) {
    ExecuteOptions resume = kWrite;
    resume.resume = true;
    ExecuteOptions dry = kWrite;
    dry.dry_run = true;
    struct Case {
        const char* name;
        std::vector<std::string> users;  // the user's files in the sidecar folder
        ExecuteOptions run;
        std::string refused;  // the file the refusal names
    };
    const Case cases[] = {
        {"a checksum list", {"SHA256SUMS"}, kWrite, "SHA256SUMS"},
        {"a note", {"DELIVERY_NOTE.md"}, kWrite, "DELIVERY_NOTE.md"},
        {"both, resumed", {"SHA256SUMS", "DELIVERY_NOTE.md"}, resume, "SHA256SUMS"},
        {"both, dry run", {"SHA256SUMS", "DELIVERY_NOTE.md"}, dry, "SHA256SUMS"},
        {"a manifest of its own", {"manifest.json"}, kWrite, "manifest.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& name : c.users) put(f.out / "Root__ship" / name, "the user's own " + name);
        const auto r = execute_delivery(f.plan, f.out, c.run, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_ship_error(r.error()),
                  (f.out / "Root__ship" / c.refused).string() +
                      " was not written by this delivery: the user, another program or a delivery whose record is "
                      "gone may have put it there; move it away or remove it, then ship again");
        EXPECT_EQ(ship_error_kind(r.error()), "not_ours");
        for (const auto& name : c.users)
            EXPECT_EQ(test::read_file_text(f.out / "Root__ship" / name), "the user's own " + name);
        EXPECT_EQ(tree(f.out / "Root__ship").size(), c.users.size());
        EXPECT_TRUE(tree(f.out / "Root").empty());
    }
}

TEST(ShipExecutor, NeverWritesThroughALink) {
    // Each path of a finished delivery in turn made a link: a folder moved away and linked
    // to, a file replaced by a link to the master.
    struct Case {
        fs::path path;
        RefusedDestination why;
    };
    const Case cases[] = {
        {"Root/ADMBWF/01_T.wav", RefusedDestination::NotAFile},
        {"Root", RefusedDestination::LinkedFolder},
        {"Root__ship", RefusedDestination::LinkedFolder},
        {"Root__ship/SHA256SUMS", RefusedDestination::NotAFile},
    };
    for (bool resume : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path.string());
            Fixture f;
            ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
            const fs::path link = f.out / c.path;
            if (c.why == RefusedDestination::LinkedFolder) {
                fs::rename(link, f.dir / "elsewhere");
                fs::create_directory_symlink(f.dir / "elsewhere", link);
            } else {
                fs::remove(link);
                fs::create_symlink(f.src / "master.wav", link);
            }
            ExecuteOptions o = kWrite;
            o.resume = resume;
            const auto r = execute_delivery(f.plan, f.out, o, never);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), ShipError(ship_error::DestinationRefused{link, c.why}));
            EXPECT_EQ(test::read_file_text(f.src / "master.wav"), f.master);
        }
    }
    // A link anywhere else in the tree is foreign, and never followed.
    Fixture f;
    put(f.dir / "elsewhere/inside.txt", "x");
    fs::create_directories(f.out / "Root");
    fs::create_directory_symlink(f.dir / "elsewhere", f.out / "Root/Extra");
    const auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::ForeignFiles{{f.out / "Root/Extra"}}));
}

TEST(ShipExecutor, AResumeFinishesARunStoppedAtAnyStage) {
    // Every stage a fresh write polls, stopped at its first poll and then resumed.
    for (CancelStage at : {CancelStage::BetweenEntries, CancelStage::BeforeScratch, CancelStage::Copying,
                           CancelStage::HashingSource, CancelStage::HashingScratch, CancelStage::BeforePromote,
                           CancelStage::BeforeManifest}) {
        Fixture f;
        auto stop = [&](CancelStage s, const fs::path&) { return s == at; };
        const auto stopped = execute_delivery(f.plan, f.out, kWrite, stop);
        ASSERT_FALSE(stopped) << cancel_stage_name(at);
        // The source changes meanwhile: what was delivered of it must be replaced.
        put(f.src / "Mix.atmos.audio", "audio-DATA");
        f.plan.entries[1].bytes = 10;
        ExecuteOptions o = kWrite;
        o.resume = true;
        const auto resumed = resume_delivery(f.plan, f.out, o, never);
        ASSERT_TRUE(resumed) << cancel_stage_name(at) << ": " << fmt_ship_error(resumed.error());
        EXPECT_EQ(test::read_file_text(f.out / "Root/DAMF/01_T/01_T.atmos.audio"), "audio-DATA");
        EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
        EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
    }
}

TEST(ShipExecutor, SweepsTheScratchFilesOfEndedProcesses) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    Fixture f;
    const auto pid = static_cast<std::uint32_t>(child);
    const std::string dead = scratch_file_name(pid, 7, "01_T.wav", this_machine());
    put(f.out / "Root/ADMBWF" / dead, "half a copy");
    put(f.out / "Root__ship" / scratch_file_name(pid, 8, "SHA256SUMS", this_machine()), "x");
    put(f.out / "Root/ADMBWF/.tavik-ship.x.7.01_T.wav.part", "not a scratch name");
    auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::ForeignFiles{{f.out / "Root/ADMBWF/.tavik-ship.x.7.01_T.wav.part"}}));
    EXPECT_FALSE(fs::exists(f.out / "Root/ADMBWF" / dead));
    fs::remove(f.out / "Root/ADMBWF/.tavik-ship.x.7.01_T.wav.part");
    r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_TRUE(r) << fmt_ship_error(r.error());
    EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);

    struct Name {
        std::string name;
        std::optional<std::uint32_t> pid;
    };
    const Name names[] = {{".tavik-ship.12.0.a.wav.part", 12},          {".tavik-ship.12.0..part", 12},
                          {".tavik-ship.12..a.part", {}},               {".tavik-ship.-1.0.a.part", {}},
                          {".tavik-ship.12.0.a.wav", {}},               {"tavik-ship.12.0.a.part", {}},
                          {".tavik-ship.12.0-0123456789ab@vm.a.part", 12}, {".tavik-ship.12.0-@vm.a.part", {}},
                          {".tavik-ship.12.0-0123456789ab.a.part", {}}};
    for (const auto& n : names) EXPECT_EQ(scratch_name_pid(n.name), n.pid) << n.name;
    const auto maker = scratch_maker(".tavik-ship.12.0-0123456789ab@studio-2.01_T.wav.part");
    ASSERT_TRUE(maker);
    EXPECT_EQ(maker->key, "0123456789ab");
    EXPECT_EQ(maker->host, "studio-2");
    EXPECT_EQ(scratch_target_name(".tavik-ship.12.0-0123456789ab@studio-2.01_T.wav.part"), "01_T.wav");
    EXPECT_EQ(scratch_target_name(".tavik-ship.12.0.01_T.wav.part"), "01_T.wav");
}

TEST(ShipExecutor, CancelWhileAResumeHashesADestination) {
    Fixture f;
    ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
    ExecuteOptions o = kWrite;
    o.resume = true;
    auto stop = [](CancelStage s, const fs::path&) { return s == CancelStage::HashingExistingDest; };
    const auto r = resume_delivery(f.plan, f.out, o, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::Cancelled{CancelStage::HashingExistingDest,
                                                         f.out / "Root/ADMBWF/01_T.wav"}));
}

// A delivery whose root is moved away while a file is copied into it fails (an incomplete
// delivery, to the user), and the scratch copy is removed from the folder it was made in, wherever that
// folder is now. The move happens at the copy's own poll, so no timing decides the order.
TEST(ShipExecutor, ARootMovedWhileAFileIsCopiedFailsAndLeavesNoScratchInTheMovedFolder) {
    Fixture f;
    bool moved = false;
    const auto move_root = [&](CancelStage s, const fs::path& p) {
        if (s == CancelStage::Copying && !moved && p.filename() == "01_T.wav") {
            fs::rename(f.out / "Root", f.dir / "moved");
            moved = true;
        }
        return false;
    };
    const auto r = execute_delivery(f.plan, f.out, kWrite, move_root);
    ASSERT_TRUE(moved);
    ASSERT_FALSE(r);
    // The copy is read back through the folder it was written in, whose name in the output
    // folder is gone when the copy is to take its place.
    EXPECT_EQ(fmt_ship_error(r.error()), fmt::format("io error on {} (rename): {}",
                                                     (f.out / "Root/ADMBWF/01_T.wav").string(), io_error(ENOENT).message));
    EXPECT_EQ(tree(f.dir / "moved"), std::vector<std::string>{});
    EXPECT_TRUE(interrupt_guarded_paths().empty());
}

}  // namespace
}  // namespace tavik::ship

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

using namespace tavik::ship::fixture;

TEST(ShipExecutor, ADryRunLeavesTheRecordOfADeliveryAsItIs) {
    Fixture f;
    ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
    const fs::path sidecar = f.out / "Root__ship";
    const std::string record = test::read_file_text(sidecar / "manifest.json");
    const std::string sums = test::read_file_text(sidecar / "SHA256SUMS");
    const std::string note = test::read_file_text(sidecar / "DELIVERY_NOTE.md");

    // A preview of another master (three bytes differ) into the same folder.
    std::string other = f.master;
    other.replace(10, 3, "abc");
    put(f.src / "master.wav", other);
    f.plan.fingerprint = *read_fingerprint(f.src / "master.wav");
    ExecuteOptions dry = kWrite;
    dry.dry_run = true;
    const auto preview = execute_delivery(f.plan, f.out, dry, never);
    ASSERT_TRUE(preview) << fmt_ship_error(preview.error());
    EXPECT_EQ(preview->manifest.status, ShipStatus::DryRun);
    EXPECT_EQ(preview->manifest.entries[0].sha256, digest_of(other));
    EXPECT_TRUE(preview->manifest_path.empty());
    ASSERT_TRUE(preview->note);
    EXPECT_NE(preview->note->find((sidecar / "manifest.json").string()), std::string::npos);
    EXPECT_EQ(test::read_file_text(sidecar / "manifest.json"), record);
    EXPECT_EQ(test::read_file_text(sidecar / "SHA256SUMS"), sums);
    EXPECT_EQ(test::read_file_text(sidecar / "DELIVERY_NOTE.md"), note);
    const auto verified = verify_delivery(sidecar, never);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->ok);

    // Written, the other master replaces the delivery, and the answer says whose it was.
    const auto replaced = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_TRUE(replaced) << fmt_ship_error(replaced.error());
    EXPECT_EQ(replaced->manifest.status, ShipStatus::Complete);
    ASSERT_TRUE(replaced->note);
    EXPECT_EQ(*replaced->note, fmt::format("replaced the complete delivery of another master ({}, sha256 {})",
                                           (f.src / "master.wav").string(), digest_of(f.master)));
    // The same master again replaces nothing worth a word; a preview over a preview is written.
    const auto again = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->note);
    fs::remove_all(f.out);
    ASSERT_TRUE(execute_delivery(f.plan, f.out, dry, never));
    const auto second_preview = execute_delivery(f.plan, f.out, dry, never);
    ASSERT_TRUE(second_preview);
    EXPECT_FALSE(second_preview->note);
    EXPECT_EQ(second_preview->manifest_path, sidecar / "manifest.json");
}


TEST(ShipExecutor, ASecondDeliveryIntoTheSameFolderWaitsItsTurn) {
    Fixture a, b;
    b.master.replace(10, 3, "abc");  // master B differs from A by three bytes
    put(b.src / "master.wav", b.master);
    b.plan.fingerprint = *read_fingerprint(b.src / "master.wav");
    // While A copies its master, B starts into the same folder.
    std::optional<ShipResult<ExecuteOutcome>> second;
    auto start_b_midway = [&](CancelStage s, const fs::path&) {
        if (s == CancelStage::Copying && !second) second = execute_delivery(b.plan, a.out, kWrite, never);
        return false;
    };
    const auto first = execute_delivery(a.plan, a.out, kWrite, start_b_midway);
    ASSERT_TRUE(first) << fmt_ship_error(first.error());
    EXPECT_EQ(first->manifest.status, ShipStatus::Complete);
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), ShipError{ship_error::DestinationBusy{a.out}});
    EXPECT_EQ(fmt_ship_error(second->error()),
              "another delivery is writing into " + a.out.string() + "; try again once it has ended");
    EXPECT_EQ(test::read_file_text(a.out / "Root/ADMBWF/01_T.wav"), a.master);

    // Once A has ended, B runs, and says whose delivery it replaced.
    const auto after = execute_delivery(b.plan, a.out, kWrite, never);
    ASSERT_TRUE(after) << fmt_ship_error(after.error());
    EXPECT_EQ(test::read_file_text(a.out / "Root/ADMBWF/01_T.wav"), b.master);
    ASSERT_TRUE(after->note);
    EXPECT_NE(after->note->find(digest_of(a.master)), std::string::npos);
}

}  // namespace
}  // namespace tavik::ship

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

using namespace tavik::ship::fixture;

// The run writes into the folders it opened and found: an output folder or a delivery root
// moved away, or moved and replaced by another of its name, meanwhile gets no record naming
// its files where they are not, and a link put in the way is not followed.
TEST(ShipExecutor, AFolderMovedReplacedOrLinkedWhileTheDeliveryIsWrittenGetsNoRecordUnderItsOldName) {
    struct Case {
        const char* name;
        const char* moved;      // below the test folder: "out" or "out/Root"; none plants a link
        bool replaced;
        CancelStage stage;
        const char* at;         // the file the stage concerns
    };
    const Case cases[] = {
        {"output folder moved", "out", false, CancelStage::Copying, "01_T.wav"},
        {"output folder replaced", "out", true, CancelStage::Copying, "01_T.wav"},
        {"root moved between entries", "out/Root", false, CancelStage::BetweenEntries, "01_T.atmos.audio"},
        {"root replaced between entries", "out/Root", true, CancelStage::BetweenEntries, "01_T.atmos.audio"},
        {"root replaced before the record", "out/Root", true, CancelStage::BetweenEntries, "01_T.atmos"},
        {"a link put in the way", nullptr, false, CancelStage::BetweenEntries, "01_T.atmos.audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path elsewhere = f.dir / "elsewhere";
        bool done = false;
        const auto meddle = [&](CancelStage s, const fs::path& p) {
            if (s == c.stage && !done && p.filename() == c.at) {
                if (c.moved) {
                    fs::rename(f.dir / c.moved, elsewhere);
                    if (c.replaced) fs::create_directory(f.dir / c.moved);
                } else {
                    fs::create_directory(elsewhere);
                    fs::create_directory_symlink(elsewhere, f.out / "Root/DAMF");
                }
                done = true;
            }
            return false;
        };
        const auto r = execute_delivery(f.plan, f.out, kWrite, meddle);
        ASSERT_TRUE(done);
        ASSERT_FALSE(r);
        const std::string text = fmt_ship_error(r.error());
        if (!c.moved) {
            EXPECT_EQ(text, fmt::format("io error on {} (create_dir_all): {}", (f.out / "Root/DAMF").string(),
                                        io_error(ENOTDIR).message));
            EXPECT_EQ(tree(elsewhere), std::vector<std::string>{});
        } else {
            const bool out = std::string_view(c.moved) == "out";
            EXPECT_EQ(text, fmt::format("the {} {} was moved or replaced while the delivery was written",
                                        out ? "output folder" : "delivery folder", (f.dir / c.moved).string()));
        }
        for (const fs::path& sidecar : {f.out / "Root__ship", elsewhere / "Root__ship"}) {
            const fs::path record = sidecar / "manifest.json";
            if (fs::exists(record)) {
                const auto m = parse_manifest_json(test::read_file_text(record));
                ASSERT_TRUE(m);
                EXPECT_NE(m->status, ShipStatus::Complete);
            }
            EXPECT_FALSE(fs::exists(sidecar / "SHA256SUMS"));
        }
        EXPECT_TRUE(interrupt_guarded_paths().empty());
    }
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik::ship
