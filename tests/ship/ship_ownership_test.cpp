// A delivery owns only what it put there: a file that takes one of its names while it runs,
// an edit of a delivered file or output, or a file left where a stopped run meant to write, is
// told apart by what the run recorded of its files once they were in place, and never replaced
// by a first run, a rerun or a resume. A run stopped while it claimed a name finds its own dead
// claim; a run that fails takes away the empty folders it made.
#include "ship/ship_executor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/io.hpp"
#include "ship/delivery_fixture.hpp"
#include "ship/ship_answers.hpp"
#include "ship/ship_scratch.hpp"
#include "ship/ship_verify.hpp"
#include "ship/stopped_run.hpp"
#include "support/read_faults.hpp"
#include "support/write_faults.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tavik::ship::fixture;

auto never = [](CancelStage, const fs::path&) { return false; };

constexpr std::string_view kTheirs = "the colleague's copy";

// After the refusal of a first run, `--resume` and a plain rerun refuse the file as the first
// run did and leave it as it is, on either road a name is taken.
void expect_refused_again(const Fixture& f, const fs::path& theirs, std::string_view content,
                          RefusedDestination why = RefusedDestination::NotOurs) {
    for (const ExecuteOptions& o : {resumed(), kWrite}) {
        SCOPED_TRACE(o.resume ? "resume" : "rerun");
        const auto again = o.resume ? resume_delivery(f.plan, f.out, o, never) : execute_delivery(f.plan, f.out, o, never);
        ASSERT_FALSE(again) << "answered " << ship_status_word(again->manifest.status);
        EXPECT_EQ(again.error(), ShipError(ship_error::DestinationRefused{theirs, why}))
            << fmt_ship_error(again.error());
        EXPECT_EQ(ship_error_kind(again.error()), "not_ours");
        EXPECT_EQ(test::read_file_text(theirs), content);
    }
}

// A file that takes the master's name between its copy and its publish (a colleague's copy,
// the share's other side) is refused by the publish; the answer says so and offers no resume,
// and a resume or a rerun refuses it just as well. The same for a checksum list put in the
// sidecar folder while the master is copied.
TEST(ShipOwnership, AFileThatTookADeliveredNameIsRefusedByEveryLaterRun) {
    for (const bool linkless : {false, true}) {
        SCOPED_TRACE(linkless ? "a volume without links" : "a local disk");
        Fixture f;
        const fs::path dest = f.out / "Root/ADMBWF/01_T.wav";
        {
            // The publish of the master: the no-replace rename on a local disk, the claim of the
            // name where the volume lacks links.
            const auto other_side = InjectedWriteFault::meanwhile(
                f.out, linkless ? WriteCall::Open : WriteCall::RenameWithFlags, "01_T.wav",
                [&] { put(dest, kTheirs); }, linkless ? kLinkless : decltype(kLinkless){});
            const auto r = execute_delivery(f.plan, f.out, kWrite, never);
            ASSERT_TRUE(other_side->fired());
            ASSERT_FALSE(r);
            EXPECT_EQ(fmt_ship_error(r.error()),
                      fmt::format("another file took the name {} while the delivery was written; it was left as it "
                                  "is, and this delivery's file was not put in its place",
                                  dest.string()));
            const ShipExecuteResult answer = incomplete_result(r.error());
            EXPECT_EQ(answer.reason_kind, std::optional<std::string>("not_ours"));
            EXPECT_FALSE(answer.resumable);
        }
        EXPECT_EQ(test::read_file_text(dest), kTheirs);
        expect_refused_again(f, dest, kTheirs);
    }

    Fixture f;
    const fs::path sums = f.out / "Root__ship/SHA256SUMS";
    const auto put_sums = [&](CancelStage s, const fs::path& p) {
        if (s == CancelStage::Copying && p.filename() == "01_T.wav" && !fs::exists(sums))
            put(sums, "the user's own list\n");
        return false;
    };
    const auto r = execute_delivery(f.plan, f.out, kWrite, put_sums);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::NameTaken{sums})) << fmt_ship_error(r.error());
    EXPECT_FALSE(incomplete_result(r.error()).resumable);
    expect_refused_again(f, sums, "the user's own list\n", RefusedDestination::UnknownOutput);
}

// A run killed on the road without links, then a colleague's file put at the master's name
// over what the run left there: the record of the killed run does not make it the
// delivery's own.
TEST(ShipOwnership, AFilePutAtANameAfterARunWasKilledIsNotTheDeliverys) {
    Fixture f;
    const fs::path dest = f.out / "Root/ADMBWF/01_T.wav";
    // Killed between the claim of the master's name and the rename over it.
    run_killed_at(f, WriteCall::Rename, "01_T.wav", true);
    ASSERT_TRUE(fs::exists(f.out / "Root__ship/manifest.json"));
    test::write_file(dest, test::bytes_of(kTheirs));  // written into the claim the run left
    expect_refused_again(f, dest, kTheirs);
    // Once the user moves it away, the delivery goes through.
    fs::remove(dest);
    const auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_TRUE(r) << fmt_ship_error(r.error());
    EXPECT_EQ(test::read_file_text(dest), f.master);
}

// A run killed while it took the name of its first record on a volume without links leaves an
// empty manifest.json (the claim) and the record's scratch file. The next run knows the claim
// for its own by the same test the claim makes, takes both away and delivers; a claim it
// cannot tell for its own (its scratch file gone) is named, with how to clear it.
TEST(ShipOwnership, ARunKnowsItsOwnDeadClaimOfTheRecord) {
    for (const bool linkless_again : {true, false}) {
        SCOPED_TRACE(linkless_again ? "the next run on the same volume" : "the next run on a local disk");
        Fixture f;
        run_killed_at(f, WriteCall::Rename, "manifest.json", true);
        const fs::path record = f.out / "Root__ship/manifest.json";
        struct stat st{};
        ASSERT_EQ(::lstat(record.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(tree(f.out / "Root__ship").size(), 2u);  // the claim and the record's scratch file

        std::unique_ptr<InjectedWriteFault> volume;
        if (linkless_again) volume = InjectedWriteFault::volume_without(f.out, kLinkless);
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_TRUE(r) << fmt_ship_error(r.error());
        EXPECT_EQ(r->manifest.status, ShipStatus::Complete);
        EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
        EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
    }

    // The claim alone: nothing tells whose it is, so the run says what it is and how to clear it.
    Fixture f;
    run_killed_at(f, WriteCall::Rename, "manifest.json", true);
    for (const auto& name : tree(f.out / "Root__ship"))
        if (name != "manifest.json") fs::remove(f.out / "Root__ship" / name);
    const fs::path record = f.out / "Root__ship/manifest.json";
    for (const ExecuteOptions& o : {kWrite, resumed()}) {
        const auto r = execute_delivery(f.plan, f.out, o, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_ship_error(r.error()),
                  record.string() + " is an empty file of the kind a delivery leaves when it is stopped while taking that name; "
                                    "if no delivery is writing there, remove it, then ship again");
        EXPECT_EQ(ship_error_kind(r.error()), "left_claim");
        EXPECT_TRUE(fs::exists(record));
    }
    // Verify finds no record there either, and tells it by the same kind, not as JSON it cannot read.
    const auto verified = verify_delivery(f.out / "Root__ship", never);
    ASSERT_FALSE(verified) << verify_summary_line(*verified);
    EXPECT_TRUE(fmt_verify_error(verified.error()).starts_with("InvalidManifest: " + record.string() + ": "))
        << fmt_verify_error(verified.error());
    EXPECT_EQ(verify_error_kind(verified.error()), "left_claim");
    fs::remove(record);
    EXPECT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
}

// An output whose bytes are not what the delivery recorded is another's: a line the user added
// to the note, a checksum list of the user's put beside a dry run's record. A rerun and a
// resume refuse it and leave it; the delivery's own outputs, untouched, are replaced as before.
TEST(ShipOwnership, AnEditedOutputIsRefusedNotReplaced) {
    ExecuteOptions dry = kWrite;
    dry.dry_run = true;
    struct Case {
        const char* name;
        ExecuteOptions first;
        const char* output;
        std::function<std::string(const std::string&)> edit;  // the output's new text from its old
    };
    const Case cases[] = {
        {"a line added to the note", kWrite, "DELIVERY_NOTE.md", [](const std::string& t) { return t + "Approved by A.\n"; }},
        {"the list edited", kWrite, "SHA256SUMS", [](const std::string& t) { return t + "00  ../extra.wav\n"; }},
        {"a user's list beside a dry run's record", dry, "SHA256SUMS",
         [](const std::string&) { return std::string("the user's own list\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(execute_delivery(f.plan, f.out, c.first, never));
        const fs::path output = f.out / "Root__ship" / c.output;
        const std::string edited = c.edit(test::read_file_text(output));
        fs::remove(output);
        put(output, edited);
        for (const ExecuteOptions& o : {kWrite, resumed()}) {
            const auto r = execute_delivery(f.plan, f.out, o, never);
            ASSERT_FALSE(r) << (o.resume ? "resume" : "rerun");
            EXPECT_EQ(fmt_ship_error(r.error()),
                      output.string() + " is not as this delivery wrote it: it was changed since; refusing to replace it");
            EXPECT_EQ(test::read_file_text(output), edited);
        }
    }
    // The same edit written into the delivered file in place (its inode kept) is told by its digest.
    Fixture f;
    ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
    const fs::path audio = f.out / "Root/DAMF/01_T/01_T.atmos.audio";
    test::write_file(audio, test::bytes_of("AUDIO-DATA"));  // in place, its inode kept
    const auto r = execute_delivery(f.plan, f.out, resumed(), never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::DestinationRefused{audio, RefusedDestination::Changed}));
    EXPECT_EQ(test::read_file_text(audio), "AUDIO-DATA");
    // Untouched, the delivery's own files and outputs are its own to write again.
    Fixture g;
    ASSERT_TRUE(execute_delivery(g.plan, g.out, kWrite, never));
    const auto again = execute_delivery(g.plan, g.out, kWrite, never);
    ASSERT_TRUE(again) << fmt_ship_error(again.error());
    EXPECT_EQ(again->manifest.delivered_files.size(), g.plan.entries.size());
}

// The output folder moved away while the delivery is written: the answer offers no resume, as
// a resume under the old name would begin a new delivery; one asked for anyway leaves the
// moved half delivery as it is.
TEST(ShipOwnership, AMovedFolderIsNotResumable) {
    Fixture f;
    const fs::path moved = f.dir / "moved";
    const auto move_out = [&](CancelStage s, const fs::path& p) {
        if (s == CancelStage::Copying && p.filename() == "01_T.atmos.audio" && !fs::exists(moved))
            fs::rename(f.out, moved);
        return false;
    };
    const auto r = execute_delivery(f.plan, f.out, kWrite, move_out);
    ASSERT_FALSE(r);
    EXPECT_EQ(ship_error_kind(r.error()), "folder_moved");
    const ShipExecuteResult answer = incomplete_result(r.error());
    EXPECT_FALSE(answer.resumable);
    // The files went on into the moved folder, which has no list and no note: half a delivery.
    const std::vector<std::string> half = tree(moved);
    EXPECT_EQ(half, (std::vector<std::string>{"Root/ADMBWF/01_T.wav", "Root/DAMF/01_T/01_T.atmos",
                                              "Root/DAMF/01_T/01_T.atmos.audio", "Root/DAMF/01_T/01_T.atmos.metadata",
                                              "Root__ship/manifest.json"}));
    const std::string record = test::read_file_text(moved / "Root__ship/manifest.json");
    (void)resume_delivery(f.plan, f.out, resumed(), never);
    EXPECT_EQ(tree(moved), half);
    EXPECT_EQ(test::read_file_text(moved / "Root__ship/manifest.json"), record);
}

// A file of another length at a delivered name, or at an output's, is neither what this
// delivery put there nor what this run would: a rerun or a resume refuses it without reading it
// (an 8 TB sparse file would keep it reading for hours first).
TEST(ShipOwnership, AHugeFileInTheWayIsRefusedUnread) {
    for (const fs::path& name : {fs::path("Root/ADMBWF/01_T.wav"), fs::path("Root__ship/SHA256SUMS"),
                                fs::path("Root__ship/DELIVERY_NOTE.md")}) {
        for (const bool resume : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", name.string(), resume ? "resume" : "rerun"));
            Fixture f;
            ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
            const fs::path at = f.out / name;
            make_huge(at);
            const InjectedReadFault unreadable(at, 0, EIO);
            const auto r = execute_delivery(f.plan, f.out, resume ? resumed() : kWrite, never);
            ASSERT_FALSE(r);
            EXPECT_EQ(unreadable.reads(), 0u);
            EXPECT_EQ(r.error(), ShipError(ship_error::DestinationRefused{at, RefusedDestination::Changed}));
            EXPECT_GT(fs::file_size(at), std::uintmax_t{1} << 29);  // left as it was
        }
    }
}

// A run that ends without its delivery (a full volume) takes away the folders it made and left
// empty, and nothing else: a folder that holds the run's record stays, as does a folder of
// the user's that was there before.
TEST(ShipOwnership, ARunThatFailsTakesAwayTheEmptyFoldersItMade) {
    {
        SCOPED_TRACE("no write takes");
        Fixture f;
        fs::create_directories(f.out);
        auto full = InjectedWriteFault::volume_without(f.out, {{WriteCall::Write, ENOSPC}});
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(ship_error_kind(r.error()), "disk_full");
        EXPECT_FALSE(incomplete_result(r.error()).resumable);
        EXPECT_TRUE(fs::is_empty(f.out));
    }
    {
        SCOPED_TRACE("the master does not fit");
        Fixture f;
        fs::create_directories(f.out / "Root/DAMF");  // the user's, before the run
        auto full = InjectedWriteFault::first(f.out, WriteCall::Write, "01_T.wav", ENOSPC);
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(ship_error_kind(r.error()), "disk_full");
        EXPECT_FALSE(fs::exists(f.out / "Root/ADMBWF"));
        EXPECT_TRUE(fs::is_directory(f.out / "Root/DAMF"));
        EXPECT_EQ(tree(f.out / "Root__ship"), std::vector<std::string>{"manifest.json"});
    }
    // An output folder named for the first time ("new1/new2/o" where none of them was), the
    // first write failing: the run made the whole chain, and takes all of it away; of a chain
    // the user had begun, only what the run made.
    for (const bool users_first : {false, true}) {
        SCOPED_TRACE(users_first ? "the first folder the user's" : "a new chain");
        Fixture f;
        const fs::path out = f.dir / "new1/new2/o";
        if (users_first) fs::create_directory(f.dir / "new1");
        auto full = InjectedWriteFault::volume_without(f.dir.path(), {{WriteCall::Write, ENOSPC}});
        for (const bool resume : {false, true}) {
            const auto r = execute_delivery(f.plan, out, resume ? resumed() : kWrite, never);
            ASSERT_FALSE(r);
            EXPECT_EQ(ship_error_kind(r.error()), "disk_full");
            EXPECT_FALSE(fs::exists(f.dir / "new1/new2"));
            EXPECT_EQ(fs::exists(f.dir / "new1"), users_first);
        }
    }
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik::ship
