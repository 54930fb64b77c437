#include "encode/encode_session.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

struct Fixture {
    std::atomic<bool> installing{false};
    std::shared_ptr<EncodeSession> session = std::make_shared<EncodeSession>(installing);
};

std::string error_of(const SessionStatus& s) { return s ? std::string("ok") : s.error().full(); }

TEST(EncodeSession, OneRunAtATimeAndTheInstallFlagComesSecond) {
    Fixture f;
    auto first = std::make_shared<EncodeRun>();
    auto second = std::make_shared<EncodeRun>();
    ASSERT_EQ(error_of(begin_encode_run(*f.session, first)), "ok");
    EXPECT_TRUE(is_capture_running(*f.session));

    // Refused while one runs, also when an update installs at the same time.
    EXPECT_EQ(error_of(begin_encode_run(*f.session, second)), kCaptureAlreadyRunning);
    f.installing = true;
    EXPECT_EQ(error_of(begin_encode_run(*f.session, second)), kCaptureAlreadyRunning);
    EXPECT_EQ(error_of(ensure_run_current(*f.session, *first)), "ok");  // unharmed
    EXPECT_EQ(error_of(ensure_run_current(*f.session, *second)), kCaptureOwnershipLost);

    { EncodeRunGuard done(f.session, first); }
    EXPECT_FALSE(is_capture_running(*f.session));
    EXPECT_EQ(error_of(begin_encode_run(*f.session, second)),
              "an update is being installed; TAVIK QC will relaunch in a moment");
    f.installing = false;
    EXPECT_EQ(error_of(begin_encode_run(*f.session, second)), "ok");
}

TEST(EncodeSession, CancelledRunKeepsOwnershipUntilItsGuardGoes) {
    Fixture f;
    auto run = std::make_shared<EncodeRun>();
    ASSERT_TRUE(begin_encode_run(*f.session, run));
    auto guard = std::make_unique<EncodeRunGuard>(f.session, run);
    ASSERT_TRUE(finish_encode_run(*f.session, *run, "/m/a.wav", "<section/>"));

    EXPECT_TRUE(encode_cancel(*f.session));
    EXPECT_TRUE(is_cancelled(run->capture));
    EXPECT_FALSE(encode_section_for(*f.session, "/m/a.wav"));  // the stored section is gone
    // Cancelled but still current: the cancellation text wins, and nobody else may start.
    EXPECT_EQ(ensure_run_current(*f.session, *run).error(), capture_cancelled());
    EXPECT_EQ(finish_encode_run(*f.session, *run, "/m/a.wav", "x").error(), capture_cancelled());
    EXPECT_EQ(error_of(begin_encode_run(*f.session, std::make_shared<EncodeRun>())), kCaptureAlreadyRunning);
    guard.reset();
    EXPECT_FALSE(is_capture_running(*f.session));
    EXPECT_FALSE(encode_cancel(*f.session));
}

TEST(EncodeSession, StoredSectionBelongsToTheLastFinishedRunAndItsExactPath) {
    Fixture f;
    auto run = std::make_shared<EncodeRun>();
    ASSERT_TRUE(begin_encode_run(*f.session, run));
    ASSERT_TRUE(finish_encode_run(*f.session, *run, "C:\\Masters\\Song.wav", "<s>1</s>"));
    EXPECT_EQ(encode_section_for(*f.session, "C:\\Masters\\Song.wav"), "<s>1</s>");
    for (const char* other : {"c:\\masters\\song.wav", "C:/Masters/Song.wav", "Masters\\Song.wav", ""})
        EXPECT_FALSE(encode_section_for(*f.session, other)) << other;

    // A run that lost ownership stores nothing and leaves the newer run's section alone.
    { EncodeRunGuard done(f.session, run); }
    auto newer = std::make_shared<EncodeRun>();
    ASSERT_TRUE(begin_encode_run(*f.session, newer));  // clears the stored section
    EXPECT_FALSE(encode_section_for(*f.session, "C:\\Masters\\Song.wav"));
    ASSERT_TRUE(finish_encode_run(*f.session, *newer, "/b.wav", "<s>2</s>"));
    EXPECT_EQ(error_of(finish_encode_run(*f.session, *run, "/a.wav", "<s>old</s>")), kCaptureOwnershipLost);
    EXPECT_EQ(encode_section_for(*f.session, "/b.wav"), "<s>2</s>");
    EXPECT_FALSE(encode_section_for(*f.session, "/a.wav"));

    // Dropping the guard of a run that is no longer current leaves the newer run in place;
    // ending a run that is not current changes nothing.
    end_encode_run(*f.session, *run);
    EXPECT_FALSE(is_cancelled(newer->capture));
    { EncodeRunGuard stale(f.session, run); }
    EXPECT_TRUE(is_capture_running(*f.session));
    EXPECT_EQ(error_of(ensure_run_current(*f.session, *newer)), "ok");

    // Aborting the current run cancels it, drops the section and answers the error.
    EXPECT_EQ(abort_encode_run(*f.session, *newer, Error("read capture x", Error("short"))).full(), "read capture x: short");
    EXPECT_TRUE(is_cancelled(newer->capture));
    EXPECT_FALSE(encode_section_for(*f.session, "/b.wav"));
    EXPECT_TRUE(is_capture_running(*f.session));
}

TEST(CaptureJob, CancelStopsTheAttachedProcessGroupAndReleaseLetsGo) {
    const std::string args[] = {"-c", "sleep 30 & wait"};
    auto child = spawn_with_pipes("/bin/sh", args);
    ASSERT_TRUE(child) << child.error().full();
    EncodeRun run;
    attach(run.capture, JobHandle{child->pid});
    cancel(run.capture);
    ASSERT_TRUE(wait_child_ended(child->pid));
    // The shell's own child was in the group too: standard output closes at once.
    EXPECT_EQ(read_to_end(child->out.get(), 16), "");
    release(run.capture);
    EXPECT_FALSE(run.capture.job);
    EXPECT_EQ(reap_child(child->pid).value(), 128 + 9);
    terminate(run.capture);  // nothing attached: no effect
}

}  // namespace
}  // namespace tavik::encode
