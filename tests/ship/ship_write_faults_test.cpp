// Deliveries onto a disk that fails a write: a failed sync or a close that reports a lost
// write (a network share with a write-back cache, a quota) is the failure it is, nothing is
// moved into place under a wrong name, and a resume delivers the right bytes.
#include "ship/ship_executor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "core/io.hpp"
#include "ship/delivery_fixture.hpp"
#include "ship/ship_answers.hpp"
#include "ship/ship_paths.hpp"
#include "ship/ship_verify.hpp"
#include "support/write_faults.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tavik::ship::fixture;

auto never = [](CancelStage, const fs::path&) { return false; };

// What a resume makes of whatever a failed run left: the whole delivery, right.
void expect_resume_delivers(const Fixture& f) {
    ExecuteOptions o = kWrite;
    o.resume = true;
    const auto resumed = resume_delivery(f.plan, f.out, o, never);
    ASSERT_TRUE(resumed) << fmt_ship_error(resumed.error());
    EXPECT_EQ(resumed->manifest.status, ShipStatus::Complete);
    EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
    EXPECT_EQ(test::read_file_text(f.out / "Root/ADMBWF/01_T.wav"), f.master);
    EXPECT_EQ(test::read_file_text(f.out / "Root/DAMF/01_T/01_T.atmos"), kRewritten);
    EXPECT_EQ(resumed->manifest.entries[0].sha256, digest_of(f.master));
}

TEST(ShipWriteFaults, AFailedSyncOrCloseIsAnIncompleteDelivery) {
    struct Case {
        WriteCall call;
        const char* file;  // part of the name of the file whose call fails
        std::size_t master_bytes;
    };
    const Case cases[] = {
        {WriteCall::Close, "01_T.wav", 150000},
        {WriteCall::Fsync, "01_T.wav", 150000},
        // Larger than one read: copied with blocks in flight, and still hashed from the
        // closed file.
        {WriteCall::Close, "01_T.wav", (std::size_t{9} << 20) + 7},
        {WriteCall::Close, "01_T.atmos.", 150000},
        {WriteCall::Close, "01_T.atmos.part", 150000},
        {WriteCall::Fsync, "SHA256SUMS", 150000},
        {WriteCall::Close, "DELIVERY_NOTE.md", 150000},
        {WriteCall::Close, "manifest.json", 150000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(write_call_name(c.call)) + " of " + c.file);
        Fixture f;
        if (c.master_bytes != f.master.size()) {
            f.master = std::string(c.master_bytes, 'M');
            put(f.src / "master.wav", f.master);
            f.plan.fingerprint = *read_fingerprint(f.src / "master.wav");
            f.plan.entries[0].bytes = f.master.size();
        }
        std::unique_ptr<InjectedWriteFault> fault = InjectedWriteFault::first(f.out, c.call, c.file, EIO);
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        EXPECT_TRUE(fault->fired());
        fault.reset();
        ASSERT_FALSE(r);
        const auto* io = std::get_if<ship_error::Io>(&r.error());
        ASSERT_NE(io, nullptr) << fmt_ship_error(r.error());
        EXPECT_EQ(io->operation, write_call_name(c.call));
        EXPECT_NE(io->path.filename().string().find(c.file), std::string::npos) << io->path;
        EXPECT_EQ(io->error, io_error(EIO).message);
        // The answer: incomplete, resumable, and which file failed how.
        const ShipExecuteResult answer = incomplete_result(r.error());
        EXPECT_EQ(answer.manifest_status, "incomplete");
        EXPECT_FALSE(answer.wrote);
        EXPECT_TRUE(answer.resumable);
        ASSERT_TRUE(answer.reason);
        EXPECT_NE(answer.reason->find(fmt::format("({})", write_call_name(c.call))), std::string::npos);
        expect_nothing_wrong_in_place(f);
        if (std::string_view(c.file).starts_with("01_T.wav")) {
            EXPECT_FALSE(fs::exists(f.out / "Root/ADMBWF/01_T.wav"));
        }
        expect_resume_delivers(f);
    }
}

TEST(ShipWriteFaults, AFolderThatCannotBeFlushedLeavesNoCompleteRecord) {
    Fixture f;
    // The sync of the sidecar folder after the last rename, manifest.json's.
    std::uint64_t last_sync = 0;
    {
        auto counting = InjectedWriteFault::counting(f.out);
        ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
        const auto kinds = counting->kinds();
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.back(), WriteCall::Fsync);
        last_sync = kinds.size() - 1;
    }
    fs::remove_all(f.out);
    {
        auto fault = InjectedWriteFault::nth_call(f.out, last_sync, EIO);
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_ship_error(r.error()),
                  fmt::format("io error on {} (fsync): {}", (f.out / "Root__ship").string(), io_error(EIO).message));
    }
    expect_nothing_wrong_in_place(f);
    expect_resume_delivers(f);
}


// Every write-side call of a small delivery, failed in turn as a failing disk fails it
// (EIO, no space left, a write cut short by a disk that fills up): the run never ends
// complete, nothing under a delivered name is wrong, and a resume delivers it all. The
// calls are counted from a run as the code makes them, so a write added later is swept too.
TEST(ShipWriteFaults, EveryWriteThatFailsLeavesAResumableDelivery) {
    std::vector<WriteCall> kinds;
    {
        Fixture f;
        auto counting = InjectedWriteFault::counting(f.out);
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        ASSERT_TRUE(r) << fmt_ship_error(r.error());
        kinds = counting->kinds();
    }
    for (const WriteCall k : {WriteCall::Mkdir, WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close,
                              WriteCall::Rename})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << write_call_name(k);

    for (const WriteFaultCase& c : write_fault_cases(kinds)) {
        SCOPED_TRACE(c.name());
        Fixture f;
        {
            auto fault = c.inject(f.out);
            const auto r = execute_delivery(f.plan, f.out, kWrite, never);
            EXPECT_TRUE(fault->fired());
            ASSERT_FALSE(r) << "answered " << ship_status_word(r->manifest.status);
            EXPECT_TRUE(std::holds_alternative<ship_error::Io>(r.error())) << fmt_ship_error(r.error());
        }
        expect_nothing_wrong_in_place(f);
        expect_resume_delivers(f);
    }
}

// A volume that offers neither a rename that refuses to replace nor hard links (a libfuse 2
// mount, a cloud drive's user-space volume), refusing each as such volumes do: a delivery
// completes there and verifies. A file that turns up at a destination before its rename is
// left alone, and the run ends on it with nothing of its own left behind.
TEST(ShipWriteFaults, AVolumeWithoutLinksOrRenameFlagsTakesADelivery) {
    const std::pair<int, int> volumes[] = {{EINVAL, EPERM}, {EINVAL, ENOSYS}, {ENOSYS, EOPNOTSUPP}, {EINVAL, EROFS}};
    const auto volume_without = [](const fs::path& out, std::pair<int, int> errs) {
        return InjectedWriteFault::volume_without(out, {{WriteCall::RenameWithFlags, errs.first},
                                                        {WriteCall::Link, errs.second}});
    };
    for (const auto& errs : volumes) {
        SCOPED_TRACE(fmt::format("rename flags: {}, link: {}", errs.first, errs.second));
        Fixture f;
        {
            auto volume = volume_without(f.out, errs);
            const auto r = execute_delivery(f.plan, f.out, kWrite, never);
            ASSERT_TRUE(r) << fmt_ship_error(r.error());
            EXPECT_TRUE(volume->fired());
            EXPECT_EQ(r->manifest.status, ShipStatus::Complete);
            EXPECT_EQ(r->manifest.name_road, std::optional<std::string>(kClaimedNameRoad));
        }
        EXPECT_EQ(tree(f.out / "Root"), kDeliveredTree);
        EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
        EXPECT_EQ(test::read_file_text(f.out / "Root/ADMBWF/01_T.wav"), f.master);
        EXPECT_EQ(test::read_file_text(f.out / "Root/DAMF/01_T/01_T.atmos"), kRewritten);
        const auto v = verify_delivery(f.out / "Root__ship", never);
        ASSERT_TRUE(v) << fmt_verify_error(v.error());
        EXPECT_TRUE(v->ok) << verify_summary_line(*v);
    }
    {
        // A dry run's first new names are its outputs: its record names the road too.
        Fixture f;
        ExecuteOptions dry = kWrite;
        dry.dry_run = true;
        auto volume = volume_without(f.out, volumes[0]);
        const auto r = execute_delivery(f.plan, f.out, dry, never);
        ASSERT_TRUE(r) << fmt_ship_error(r.error());
        EXPECT_EQ(r->manifest.name_road, std::optional<std::string>(kClaimedNameRoad));
        const auto written = parse_manifest_json(test::read_file_text(f.out / "Root__ship/manifest.json"));
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, r->manifest);
        EXPECT_EQ(tree(f.out / "Root__ship"), kOutputs);
    }
    Fixture f;
    const fs::path dest = f.out / "Root/ADMBWF/01_T.wav";
    const auto appear = [&](CancelStage stage, const fs::path& p) {
        if (stage == CancelStage::BeforePromote && p == dest) put(p, "not ours");
        return false;
    };
    {
        auto volume = volume_without(f.out, volumes[0]);
        const auto r = execute_delivery(f.plan, f.out, kWrite, appear);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ShipError(ship_error::NameTaken{dest})) << fmt_ship_error(r.error());
    }
    EXPECT_EQ(test::read_file_text(dest), "not ours");
    EXPECT_EQ(tree(f.out / "Root"), std::vector<std::string>{"ADMBWF/01_T.wav"});
}

// On such a volume each new name is claimed (made exclusively) before the delivered file is
// renamed over the claim: a file that the share's other side puts at the master's name at
// the last moment is never replaced. Made before the claim, or put over the claim or into
// it, it stops the delivery with the name's refusal; tried after the claim, it is refused
// there, and the delivery completes. The record and the answer name that road.
TEST(ShipWriteFaults, AFileThatAppearsAtTheLastMomentIsNeverReplaced) {
    const std::vector<std::pair<WriteCall, int>> volume = {{WriteCall::RenameWithFlags, EINVAL},
                                                           {WriteCall::Link, EPERM}};
    struct Case {
        const char* other_side;
        WriteCall when;     // just before this call on the master's name
        Create how;         // the other side makes its file new, or opens and empties it
        bool renamed_over;  // it writes its file beside and renames it over the name
        bool delivered;     // else refused, naming the master
    };
    const Case cases[] = {
        {"makes its file before the claim", WriteCall::Open, Create::New, false, false},
        {"renames its file over the claim", WriteCall::Close, Create::New, true, false},
        {"writes into the claim", WriteCall::Close, Create::Truncate, false, false},
        {"makes its file just before the rename", WriteCall::Rename, Create::New, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other_side);
        Fixture f;
        const fs::path dest = f.out / "Root/ADMBWF/01_T.wav";
        const std::string_view text = "the other machine's file";
        const std::vector<std::uint8_t> theirs(text.begin(), text.end());
        OsStatus made;
        const auto act = [&] {
            const fs::path at = c.renamed_over ? dest.parent_path() / "theirs.tmp" : dest;
            made = write_whole_file(at, theirs, c.how);
            if (made && c.renamed_over) fs::rename(at, dest);
        };
        std::optional<ShipResult<ExecuteOutcome>> r;
        {
            const auto other_side = InjectedWriteFault::meanwhile(f.out, c.when, "01_T.wav", act, volume);
            r = execute_delivery(f.plan, f.out, kWrite, never);
            EXPECT_TRUE(other_side->fired());
        }
        if (c.delivered) {
            ASSERT_TRUE(*r) << fmt_ship_error(r->error());
            EXPECT_FALSE(made);  // the claim held the name
            EXPECT_EQ(test::read_file_text(dest), f.master);
            EXPECT_EQ((*r)->manifest.status, ShipStatus::Complete);
            EXPECT_EQ((*r)->manifest.name_road, std::optional<std::string>(kClaimedNameRoad));
            const auto written = parse_manifest_json(test::read_file_text(f.out / "Root__ship/manifest.json"));
            ASSERT_TRUE(written);
            EXPECT_EQ(written->name_road, std::optional<std::string>(kClaimedNameRoad));
            EXPECT_EQ(execute_result_from(**r, true).name_road, std::optional<std::string>(kClaimedNameRoad));
            continue;
        }
        ASSERT_TRUE(made) << made.error().text();
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), ShipError(ship_error::NameTaken{dest})) << fmt_ship_error(r->error());
        EXPECT_EQ(test::read_file_text(dest), "the other machine's file");
        EXPECT_EQ(tree(f.out / "Root"), std::vector<std::string>{"ADMBWF/01_T.wav"});
    }
}

}  // namespace
}  // namespace tavik::ship
