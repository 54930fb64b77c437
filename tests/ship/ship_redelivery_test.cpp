// A re-delivery: a new version of a master delivered over the last complete delivery under
// the same names. Stopped anywhere after it recorded that it was under way, it leaves the
// earlier delivery's list and note as the delivery's own, so that a rerun or a resume
// completes; a sidecar output that no record vouches for says whose it may be.
#include "ship/ship_executor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "ship/delivery_fixture.hpp"
#include "ship/ship_answers.hpp"
#include "ship/ship_verify.hpp"
#include "ship/stopped_run.hpp"
#include "support/write_faults.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tavik::ship::fixture;

auto never = [](CancelStage, const fs::path&) { return false; };

// The next version of the master, as the planner would plan it: same names, other bytes.
void new_version(Fixture& f) {
    f.master = std::string(150123, 'N');
    put(f.src / "master.wav", f.master);
    f.plan.fingerprint = *read_fingerprint(f.src / "master.wav");
    f.plan.entries[0].bytes = f.master.size();
}

// How a re-delivery stops once its first record is written.
enum class Stop { Interrupted, Killed, VolumeFull, KilledAmongOutputs };

const char* stop_name(Stop s) {
    switch (s) {
        case Stop::Interrupted: return "stopped (SIGINT)";
        case Stop::Killed: return "killed (SIGKILL)";
        case Stop::VolumeFull: return "a full volume";
        case Stop::KilledAmongOutputs: return "killed with its new list in place, not yet its note";
    }
    return "";
}

void stop_redelivery(const Fixture& f, Stop how, bool linkless) {
    std::unique_ptr<InjectedWriteFault> volume;
    switch (how) {
        case Stop::Interrupted: {
            // The command line's SIGINT, the window's Stop: the run's next poll after its record.
            if (linkless) volume = InjectedWriteFault::volume_without(f.out, kLinkless);
            const auto stop = [](CancelStage s, const fs::path&) { return s == CancelStage::BetweenEntries; };
            const auto r = execute_delivery(f.plan, f.out, kWrite, stop);
            ASSERT_FALSE(r);
            EXPECT_EQ(ship_error_kind(r.error()), "cancelled");
            return;
        }
        case Stop::Killed:
            // At the master's scratch file, the first file after the record.
            run_killed_at(f, WriteCall::Open, "*01_T.wav.part", linkless);
            return;
        case Stop::KilledAmongOutputs:
            run_killed_at(f, WriteCall::Rename, "DELIVERY_NOTE.md", linkless);
            return;
        case Stop::VolumeFull: {
            volume = InjectedWriteFault::first(f.out, WriteCall::Write, "01_T.wav", ENOSPC,
                                               linkless ? kLinkless : decltype(kLinkless){});
            const auto r = execute_delivery(f.plan, f.out, kWrite, never);
            ASSERT_FALSE(r);
            EXPECT_EQ(ship_error_kind(r.error()), "disk_full");
            return;
        }
    }
}

TEST(ShipRedelivery, AReDeliveryStoppedAfterItsFirstRecordIsFinishedByARerunOrAResume) {
    for (const Stop how : {Stop::Interrupted, Stop::Killed, Stop::VolumeFull, Stop::KilledAmongOutputs})
        for (const bool linkless : {false, true})
            for (const bool resume : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {}, then {}", stop_name(how), linkless ? "a volume without links" : "a local disk",
                                         resume ? "--resume" : "a rerun"));
                Fixture f;
                ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
                new_version(f);
                stop_redelivery(f, how, linkless);
                if (testing::Test::HasFatalFailure()) return;
                const auto record = parse_manifest_json(test::read_file_text(f.out / "Root__ship/manifest.json"));
                ASSERT_TRUE(record);
                EXPECT_EQ(record->status, ShipStatus::Incomplete);

                std::unique_ptr<InjectedWriteFault> volume;
                if (linkless) volume = InjectedWriteFault::volume_without(f.out, kLinkless);
                const auto r = resume ? resume_delivery(f.plan, f.out, resumed(), never)
                                      : execute_delivery(f.plan, f.out, kWrite, never);
                ASSERT_TRUE(r) << fmt_ship_error(r.error());
                EXPECT_EQ(r->manifest.status, ShipStatus::Complete);
                EXPECT_EQ(test::read_file_text(f.out / "Root/ADMBWF/01_T.wav"), f.master);
                EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
                EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
                volume.reset();
                const auto v = verify_delivery(f.out / "Root__ship", never);
                ASSERT_TRUE(v) << fmt_verify_error(v.error());
                EXPECT_TRUE(v->ok) << verify_summary_line(*v);
            }
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik::ship
