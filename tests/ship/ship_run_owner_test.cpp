// Whose a scratch file or a claim in a delivery tree is, and whether its run has ended: a run
// takes away only what a run of this machine left once its process is gone, whatever mode the
// volume shows and however long the file's name; a file of another machine, another
// container, an earlier version or a process number in use stays and is named; one failed
// look at a claim leaves nothing a later run cannot clear.
#include "ship/ship_executor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ship/delivery_fixture.hpp"
#include "ship/ship_answers.hpp"
#include "core/run_owner.hpp"
#include "ship/ship_scratch.hpp"
#include "ship/ship_verify.hpp"
#include "ship/stopped_run.hpp"
#include "support/child_answer.hpp"
#include "support/write_faults.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tavik::ship::fixture;

auto never = [](CancelStage, const fs::path&) { return false; };

// The id of a process that has ended.
std::uint32_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

std::vector<std::string> scratch_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : tree(dir))
        if (name.find(".tavik-ship.") != std::string::npos) out.push_back(name);
    return out;
}

// The claim and the scratch file a run stopped as it took a name leaves are known for its own
// by what the next run can check wherever the volume stores them: the claim empty, beside a
// scratch file of an ended process of this machine made for that very name, whole, and the
// claim 0600 as made, or on a volume that shows one mode for every file (a share, a cloud
// drive, a FAT disk) whatever mode it shows. A name longer than 64 characters pairs as well as
// a short one.
TEST(ShipRunOwner, AStoppedRunsClaimIsKnownByWhatCanBeCheckedOnAnyVolume) {
    const std::string long_name = "TheRatherLongBandName_01_ARatherLongTitleForThisSong_AtmosMix_AB_Here.wav";
    ASSERT_EQ(long_name.size(), 73u);
    struct Case {
        const char* what;
        std::string dest;  // the master's destination below the output folder
        std::string claimed;  // the name whose claim the run was stopped at
        mode_t shown;      // the mode the volume shows for every file
    };
    const Case cases[] = {
        {"the record's claim, shown 0644", "Root/ADMBWF/01_T.wav", "manifest.json", 0644},
        {"the master's claim, shown 0600", "Root/ADMBWF/01_T.wav", "01_T.wav", 0600},
        {"the master's claim, shown 0644", "Root/ADMBWF/01_T.wav", "01_T.wav", 0644},
        {"a 73-character master's claim", "Root/ADMBWF/" + long_name, long_name, 0600},
        {"a 73-character master's claim, shown 0644", "Root/ADMBWF/" + long_name, long_name, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.plan.entries[0].dest = c.dest;
        run_killed_at(f, WriteCall::Rename, c.claimed, true);
        const fs::path claim = c.claimed == "manifest.json" ? f.out / "Root__ship/manifest.json" : f.out / c.dest;
        ASSERT_TRUE(fs::exists(claim));
        ASSERT_EQ(fs::file_size(claim), 0u);
        ASSERT_EQ(scratch_files(f.out).size(), 1u);
        for (const auto& e : fs::recursive_directory_iterator(f.out))
            if (e.is_regular_file()) fs::permissions(e.path(), static_cast<fs::perms>(c.shown));
        // Such a volume refuses a mode it cannot keep, as FAT and exFAT do.
        std::unique_ptr<InjectedWriteFault> one_mode;
        if (c.shown != 0600) one_mode = InjectedWriteFault::volume_without(f.out, {{WriteCall::SetMode, EPERM}});
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_TRUE(r) << fmt_ship_error(r.error());
        EXPECT_EQ(r->manifest.status, ShipStatus::Complete);
        EXPECT_EQ(test::read_file_text(f.out / c.dest), f.master);
        EXPECT_EQ(scratch_files(f.out), std::vector<std::string>{});
    }
    // The claim alone, its scratch file gone: nothing tells whose it is, so the run says an
    // empty file is in the way, whatever mode it shows, and leaves it.
    Fixture f;
    run_killed_at(f, WriteCall::Rename, "01_T.wav", true);
    for (const auto& name : scratch_files(f.out)) fs::remove(f.out / name);
    const fs::path claim = f.out / "Root/ADMBWF/01_T.wav";
    fs::permissions(claim, static_cast<fs::perms>(0644));
    const auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_ship_error(r.error()),
              claim.string() + " is an empty file of the kind a delivery leaves when it is stopped while taking "
                               "that name; if no delivery is writing there, remove it, then ship again");
    EXPECT_EQ(ship_error_kind(r.error()), "left_claim");
    EXPECT_TRUE(fs::exists(claim));
}

// A scratch file whose run the run cannot tell has ended is never taken away, nor the claim
// beside it: one of another machine writing the same share, one of this machine before it was
// started again or in another container, one of an earlier version (whose name does not say the
// machine), or one of this machine whose process is running (that delivery, still writing, or
// another program holding its number now). The run stops, naming the file, whose it is and how
// to clear it; a file of an ended process of this machine goes.
TEST(ShipRunOwner, AScratchFileOfARunNotKnownEndedStaysAndIsNamed) {
    const Machine here = this_machine();
    ASSERT_FALSE(here.key.empty()) << "this machine's boot id or process namespace cannot be read";
    const std::string clear = "; if no delivery is writing there, remove it, then ship again";
    const std::uint32_t dead = ended_process();
    struct Case {
        const char* what;
        std::string name;
        std::string words;  // after the path; empty: swept
    };
    const Case cases[] = {
        {"another machine", scratch_file_name(dead, 4, "01_T.wav", {"0123456789ab", "studio-b"}),
         fmt::format(" is the scratch file of a delivery on studio-b (process {}), and this computer cannot tell "
                     "whether that delivery has ended{}",
                     dead, clear)},
        {"another machine without a name", scratch_file_name(dead, 4, "01_T.wav", {"0123456789ab", ""}),
         fmt::format(" is the scratch file of a delivery on another computer (process {}), and this computer "
                     "cannot tell whether that delivery has ended{}",
                     dead, clear)},
        {"this host before it was started again", scratch_file_name(dead, 4, "01_T.wav", {"0123456789ab", here.host}),
         fmt::format(" is the scratch file of a delivery on {} before it was started again, or in another of its "
                     "containers (process {}), and this computer cannot tell whether that delivery has ended{}",
                     here.host, dead, clear)},
        {"an earlier version", fmt::format(".tavik-ship.{}.4.01_T.wav.part", dead),
         fmt::format(" is the scratch file of a stopped delivery of an earlier version (process {}), which does not "
                     "say what computer it ran on{}",
                     dead, clear)},
        {"a process number in use", scratch_file_name(1, 4, "01_T.wav", here),
         " is a scratch file of process 1 of this computer, which is running and may be the delivery writing that "
         "file; once no delivery is writing there, remove it, then ship again"},
        {"an ended process of this machine", scratch_file_name(dead, 4, "01_T.wav", here), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const fs::path scratch = f.out / "Root/ADMBWF" / c.name;
        const fs::path claim = f.out / "Root/ADMBWF/01_T.wav";
        put(scratch, "half a copy");
        put(claim, "");
        fs::permissions(claim, static_cast<fs::perms>(0600));  // as the run made it
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        if (c.words.empty()) {
            ASSERT_TRUE(r) << fmt_ship_error(r.error());
            EXPECT_FALSE(fs::exists(scratch));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_ship_error(r.error()), scratch.string() + c.words);
        EXPECT_EQ(ship_error_kind(r.error()), "left_scratch");
        EXPECT_FALSE(incomplete_result(r.error()).resumable);
        EXPECT_EQ(test::read_file_text(scratch), "half a copy");
        EXPECT_TRUE(fs::exists(claim));
        // A resume leaves them as well.
        EXPECT_FALSE(resume_delivery(f.plan, f.out, resumed(), never));
        EXPECT_TRUE(fs::exists(scratch));
        EXPECT_TRUE(fs::exists(claim));
    }
}

// The same with a real second process namespace, as a container on this machine (or a run on
// another machine that shares the folder) has: a run there stopped as it took the master's
// name leaves its claim and scratch file, and a run here, which cannot tell whether that run
// has ended, leaves both.
TEST(ShipRunOwner, ARunOfAnotherProcessNamespaceIsNotSweptFromHere) {
    Fixture f;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const char unshared = ::unshare(CLONE_NEWPID) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &unshared, 1);
        if (unshared != 'y') ::_exit(0);
        // The first process of the new namespace: it ends at the rename over its claim
        // without cleaning up, as a killed run does.
        const pid_t inner = ::fork();
        if (inner == 0) {
            const auto fault = InjectedWriteFault::meanwhile(f.out, WriteCall::Rename, "01_T.wav", [] { ::_exit(9); },
                                                             kLinkless);
            (void)execute_delivery(f.plan, f.out, kWrite, never);
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    ::close(ready[1]);
    char unshared = 'n';
    ASSERT_EQ(::read(ready[0], &unshared, 1), 1);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (unshared != 'y') GTEST_SKIP() << "no new process namespace may be made here (it needs CAP_SYS_ADMIN)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run in the namespace ended with " << status;
    const auto left = scratch_files(f.out / "Root");
    ASSERT_EQ(left.size(), 1u);
    const fs::path claim = f.out / "Root/ADMBWF/01_T.wav";
    ASSERT_EQ(fs::file_size(claim), 0u);

    const auto r = execute_delivery(f.plan, f.out, kWrite, never);
    ASSERT_FALSE(r);
    const auto* in_the_way = std::get_if<ship_error::LeftScratch>(&r.error());
    ASSERT_NE(in_the_way, nullptr) << fmt_ship_error(r.error());
    EXPECT_EQ(in_the_way->state, MakerState::OtherBootOrContainer);
    EXPECT_EQ(in_the_way->path, f.out / "Root" / left[0]);
    EXPECT_EQ(scratch_files(f.out / "Root"), left);
    EXPECT_EQ(fs::file_size(claim), 0u);
}

// One failed look at its own claim just before the rename over it: a look a signal interrupted
// is made again, and the delivery completes; a look that fails (EIO on a share) ends the run,
// and the claim is taken away after a second look shows it still the run's own. Where that
// look fails too, the claim stays with its scratch file beside it, and the next run (in this
// process or another) knows both for a stopped run's and completes: the answer offers the
// resume, and the resume delivers.
TEST(ShipRunOwner, OneFailedLookAtItsOwnClaimLeavesNothingInTheWay) {
    {
        SCOPED_TRACE("EINTR");
        Fixture f;
        auto fault = InjectedWriteFault::first(f.out, WriteCall::ClaimLook, "01_T.wav", EINTR, kLinkless);
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        EXPECT_TRUE(fault->fired());
        ASSERT_TRUE(r) << fmt_ship_error(r.error());
        EXPECT_EQ(r->manifest.status, ShipStatus::Complete);
    }
    struct Case {
        const char* what;
        bool every_look;  // else only the first look at the master's claim
        const char* failed;
    };
    const Case cases[] = {
        {"EIO once, at the master's claim", false, "Root/ADMBWF/01_T.wav"},
        {"EIO at every look, the record's claim first", true, "Root__ship/manifest.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        {
            auto volume = c.every_look ? InjectedWriteFault::volume_without(
                                             f.out, {{WriteCall::RenameWithFlags, EINVAL},
                                                     {WriteCall::Link, EPERM},
                                                     {WriteCall::ClaimLook, EIO}})
                                       : InjectedWriteFault::first(f.out, WriteCall::ClaimLook, "01_T.wav", EIO,
                                                                   kLinkless);
            const auto r = execute_delivery(f.plan, f.out, kWrite, never);
            EXPECT_TRUE(volume->fired());
            ASSERT_FALSE(r);
            EXPECT_EQ(fmt_ship_error(r.error()), fmt::format("io error on {} (rename): {}",
                                                             (f.out / c.failed).string(), io_error(EIO).message));
            const ShipExecuteResult answer = incomplete_result(r.error());
            EXPECT_EQ(answer.reason_kind, std::optional<std::string>("io"));
            EXPECT_TRUE(answer.resumable);
        }
        if (!c.every_look) {
            EXPECT_FALSE(fs::exists(f.out / c.failed));
            EXPECT_EQ(scratch_files(f.out), std::vector<std::string>{});
        } else {
            EXPECT_EQ(fs::file_size(f.out / c.failed), 0u);
            EXPECT_EQ(scratch_files(f.out).size(), 1u);
        }
        const auto again = resume_delivery(f.plan, f.out, resumed(), never);
        ASSERT_TRUE(again) << fmt_ship_error(again.error());
        EXPECT_EQ(again->manifest.status, ShipStatus::Complete);
        EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
        EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
    }
}

// An empty file at the name a dead run's scratch file was made for is taken for that run's claim
// only where it can be tied to it: made 0600 as the run makes its claims, on a volume that keeps
// modes, and no scratch file of a run not known to have ended, made for the same name, beside it.
// The user's own empty file (0644) there is named and left, and so is the live claim of another
// machine's run writing the same share beside this machine's dead scratch file: that run then
// completes over it.
TEST(ShipRunOwner, AnEmptyFileNotTiedToTheDeadRunIsLeftAndNamed) {
    const std::uint32_t dead = ended_process();
    const std::string theirs = scratch_file_name(dead, 4, "01_T.wav", {"0123456789ab", "studio-b"});
    struct Case {
        const char* what;
        bool another_runs_scratch;  // beside, made for the same name
        bool one_mode_volume;
    };
    const Case cases[] = {
        {"the user's empty file (0644)", false, false},
        {"another machine's live claim (0600)", true, false},
        {"another machine's live claim on a volume of one mode", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const fs::path dest = f.out / "Root/ADMBWF/01_T.wav";
        // This machine's run, killed as it was to claim the master's name: its scratch file alone.
        run_killed_at(f, WriteCall::Open, "01_T.wav", true);
        ASSERT_FALSE(fs::exists(dest));
        ASSERT_EQ(scratch_files(dest.parent_path()).size(), 1u);
        put(dest, "");
        if (c.another_runs_scratch) {
            fs::permissions(dest, static_cast<fs::perms>(0600));
            put(dest.parent_path() / theirs, "their copy, under way");
        }
        std::unique_ptr<InjectedWriteFault> one_mode;
        if (c.one_mode_volume) one_mode = InjectedWriteFault::volume_without(f.out, {{WriteCall::SetMode, EPERM}});
        for (const ExecuteOptions& o : {kWrite, resumed()}) {
            const auto r = execute_delivery(f.plan, f.out, o, never);
            ASSERT_FALSE(r) << (o.resume ? "resume" : "rerun");
            if (c.another_runs_scratch) {
                const auto* named = std::get_if<ship_error::LeftScratch>(&r.error());
                ASSERT_NE(named, nullptr) << fmt_ship_error(r.error());
                EXPECT_EQ(named->path, dest.parent_path() / theirs);
            } else {
                EXPECT_EQ(r.error(), ShipError(ship_error::DestinationRefused{dest, RefusedDestination::LeftClaim}))
                    << fmt_ship_error(r.error());
            }
            ASSERT_TRUE(fs::exists(dest));
            EXPECT_EQ(fs::file_size(dest), 0u);
            // The dead run's own scratch file went; the other run's stays.
            EXPECT_EQ(scratch_files(dest.parent_path()),
                      c.another_runs_scratch ? std::vector<std::string>{theirs} : std::vector<std::string>{});
        }
    }
}

// Every failure around the run's own claim once its create was sent, short of a look that shows
// another's file there: a create whose answer the share lost once it had made the file (EIO,
// ETIMEDOUT), a create a signal interrupted after the volume made the file (whose retry meets
// it), a look that finds nothing where the claim was made (once, or at every look), and a
// failed look at the claim's descriptor whose removal fails too. The claim, or what may be it,
// is taken away only where a look shows it the run's own and its removal succeeds; otherwise it
// stays with its scratch file beside it. The answer offers the resume, and the next run, a rerun
// or a resume, knows both for a stopped run's and completes: nothing is removed by hand.
TEST(ShipRunOwner, AFailureAroundItsOwnClaimLeavesNothingTheNextRunCannotClear) {
    using Make = std::function<std::unique_ptr<InjectedWriteFault>(const Fixture&)>;
    // The volume made the claim, as the run would have: empty, 0600.
    const auto made_by_the_volume = [](const fs::path& at) {
        return [at] {
            test::write_file(at, {});
            fs::permissions(at, static_cast<fs::perms>(0600));
        };
    };
    const auto master = [](const Fixture& f) { return f.out / "Root/ADMBWF/01_T.wav"; };
    const auto lost_answer = [&](int err) -> Make {
        return [=](const Fixture& f) {
            return InjectedWriteFault::meanwhile_failing(f.out, WriteCall::Open, "01_T.wav",
                                                         made_by_the_volume(master(f)), err, kLinkless);
        };
    };
    const auto volume_whose = [](std::vector<std::pair<WriteCall, int>> also) -> Make {
        return [also](const Fixture& f) {
            auto calls = kLinkless;
            calls.insert(calls.end(), also.begin(), also.end());
            return InjectedWriteFault::volume_without(f.out, calls);
        };
    };
    struct Case {
        const char* what;
        Make fault;
        const char* failed;  // the name whose claim failed
        int err;             // the answer's errno
        bool left;           // the claim stays, its scratch file beside it
    };
    const Case cases[] = {
        {"a create answered EIO after it made the file", lost_answer(EIO), "Root/ADMBWF/01_T.wav", EIO, true},
        {"a create answered ETIMEDOUT after it made the file", lost_answer(ETIMEDOUT), "Root/ADMBWF/01_T.wav",
         ETIMEDOUT, true},
        {"a create interrupted after it made the file", lost_answer(EINTR), "Root/ADMBWF/01_T.wav", EINTR, true},
        {"a look finding nothing once",
         [](const Fixture& f) {
             return InjectedWriteFault::first(f.out, WriteCall::ClaimLook, "01_T.wav", ENOENT, kLinkless);
         },
         "Root/ADMBWF/01_T.wav", ENOENT, false},
        {"every look finding nothing, the record's claim first", volume_whose({{WriteCall::ClaimLook, ENOENT}}),
         "Root__ship/manifest.json", ENOENT, true},
        {"a failed look at the claim's descriptor, and its removal failing",
         volume_whose({{WriteCall::ClaimStat, EIO}, {WriteCall::Remove, EIO}}), "Root__ship/manifest.json", EIO,
         true},
    };
    bool resume = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const fs::path failed = f.out / c.failed;
        {
            const auto fault = c.fault(f);
            const auto r = execute_delivery(f.plan, f.out, kWrite, never);
            EXPECT_TRUE(fault->fired());
            ASSERT_FALSE(r);
            EXPECT_EQ(fmt_ship_error(r.error()),
                      fmt::format("io error on {} (rename): {}", failed.string(), io_error(c.err).message));
            const ShipExecuteResult answer = incomplete_result(r.error());
            EXPECT_EQ(answer.reason_kind, std::optional<std::string>("io"));
            EXPECT_TRUE(answer.resumable);
        }
        if (c.left) {
            ASSERT_TRUE(fs::exists(failed));
            EXPECT_EQ(fs::file_size(failed), 0u);
            const auto left = scratch_files(failed.parent_path());
            ASSERT_EQ(left.size(), 1u);
            EXPECT_NE(left[0].find(failed.filename().string()), std::string::npos) << left[0];
        } else {
            EXPECT_FALSE(fs::exists(failed));
            EXPECT_EQ(scratch_files(f.out), std::vector<std::string>{});
        }
        resume = !resume;
        const auto again = resume ? resume_delivery(f.plan, f.out, resumed(), never)
                                  : execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_TRUE(again) << (resume ? "resume: " : "rerun: ") << fmt_ship_error(again.error());
        EXPECT_EQ(again->manifest.status, ShipStatus::Complete);
        EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
        EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
    }
}

// On a computer whose host name is as long as the system allows (a container's often is), a
// scratch file of another of its containers is worded as this computer's, by the host name
// its scratch names hold.
TEST(ShipRunOwner, AnotherContainerOfAHostWithTheLongestNameIsWordedAsThisHosts) {
    const std::string longest = "mastering-suite-b-render-node-0042-in-the-basement-of-studio-two";
    ASSERT_EQ(longest.size(), static_cast<std::size_t>(HOST_NAME_MAX));
    Fixture f;
    const std::uint32_t dead = ended_process();
    const auto answer = test::answer_of_child([&] {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(longest.data(), longest.size()) != 0) ::_exit(2);
        // Another container of this host: another key, this host's name.
        put(f.out / "Root/ADMBWF" / scratch_file_name(dead, 4, "01_T.wav", {"0123456789ab", this_machine().host}),
            "half a copy");
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        return r ? std::string("delivered") : fmt_ship_error(r.error());
    });
    ASSERT_TRUE(answer);
    if (answer->exited(2)) GTEST_SKIP() << "no host-name namespace may be made here (it needs CAP_SYS_ADMIN)";
    ASSERT_TRUE(answer->exited(0)) << answer->status;
    const std::string& text = answer->said;
    EXPECT_NE(text.find(fmt::format(" is the scratch file of a delivery on {} before it was started again, or in "
                                    "another of its containers (process {})",
                                    longest.substr(0, 32), dead)),
              std::string::npos)
        << text;
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik::ship
