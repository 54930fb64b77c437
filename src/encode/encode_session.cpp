/*
 * Gives one encode run at a time hold of the session, and lets a cancel stop that run's capture
 * tool. A run claims the slot, tests its ownership between stages, and stores its result last. The
 * slot's lock also covers the stored result. Locks nest one way, the slot lock first and then a
 * job's mutex inside cancel, and reversing that order could deadlock.
 */
#include "encode/encode_session.hpp"

#include <csignal>
#include <utility>

#include <signal.h>

namespace tavik::encode {

namespace {

// A kill that finds nobody left (the group already ended) is no fault.
void kill_job(JobHandle handle) {
    // A negative id addresses the whole process group. A zero must not get through, since kill(0)
    // signals the caller's own group.
    if (handle.group > 0) ::kill(-handle.group, SIGKILL);
}

Error refusal(ClaimRefused why) {
    return Error(std::string(why == ClaimRefused::Busy ? kCaptureAlreadyRunning : kUpdateBeingInstalled));
}

// Must run under the slot lock, which keeps `current` steady. A null `current` also fails the
// address test and counts as lost ownership.
SessionStatus ownership_of(const std::shared_ptr<EncodeRun>& current, const EncodeRun& run) {
    if (is_cancelled(run.capture)) return fail(capture_cancelled());
    if (current.get() != &run) return fail(std::string(kCaptureOwnershipLost));
    return {};
}

}  // namespace

bool is_cancelled(const CaptureJob& job) { return job.cancelled.load(); }

void cancel(CaptureJob& job) {
    // The flag goes up before the kill, so a runner woken by the tool's death already sees the
    // cancellation.
    job.cancelled.exchange(true);
    terminate(job);
}

void terminate(CaptureJob& job) {
    std::lock_guard lock(job.job_mutex);
    if (job.job) kill_job(*job.job);
}

void attach(CaptureJob& job, JobHandle handle) {
    std::lock_guard lock(job.job_mutex);
    job.job = handle;
}

void release(CaptureJob& job) {
    std::optional<JobHandle> taken;
    {
        std::lock_guard lock(job.job_mutex);
        // Once emptied, a second release or a later terminate finds no handle and cannot signal a
        // group id the system has reused.
        taken = std::exchange(job.job, std::nullopt);
    }
    if (taken) kill_job(*taken);
}

SessionStatus begin_encode_run(EncodeSession& session, const std::shared_ptr<EncodeRun>& run) {
    auto claimed = session.runs.claim(run, [&] { session.last_result.reset(); });
    if (!claimed) return fail(refusal(claimed.error()));
    return {};
}

SessionStatus check_encode_ownership(EncodeSession& session, const EncodeRun& run) {
    return session.runs.locked([&](const auto& current) { return ownership_of(current, run); });
}

SessionStatus ensure_run_current(EncodeSession& session, const EncodeRun& run) {
    return check_encode_ownership(session, run);
}

SessionStatus finish_encode_run(EncodeSession& session, const EncodeRun& run, std::string adm_path,
                                std::string html_section) {
    return session.runs.locked([&](const auto& current) -> SessionStatus {
        // Test and store share one lock, so encode_cancel cannot fall between them and leave a
        // cancelled run's result behind.
        if (auto owned = ownership_of(current, run); !owned) return owned;
        session.last_result = StoredEncodeResult{std::move(adm_path), std::move(html_section)};
        return {};
    });
}

void end_encode_run(EncodeSession& session, EncodeRun& run) {
    session.runs.locked([&](const auto& current) {
        if (current.get() != &run) return;
        cancel(run.capture);
        session.last_result.reset();
    });
}

Error abort_encode_run(EncodeSession& session, EncodeRun& run, Error error) {
    end_encode_run(session, run);
    return error;
}

bool encode_cancel(EncodeSession& session) {
    return session.runs.locked([&](const auto& current) {
        // Dropped even when no run is current, so a cancel also clears the section of a finished
        // run.
        session.last_result.reset();
        if (!current) return false;
        cancel(current->capture);
        return true;
    });
}

bool is_capture_running(EncodeSession& session) { return session.runs.running(); }

std::optional<std::string> encode_section_for(EncodeSession& session, std::string_view path) {
    return session.runs.locked([&](const auto&) -> std::optional<std::string> {
        if (session.last_result && session.last_result->adm_path == path) return session.last_result->html_section;
        return std::nullopt;
    });
}

// The slot pointer shares ownership of the session, which keeps the slot alive for as long as
// held_ refers to it.
EncodeRunGuard::EncodeRunGuard(std::shared_ptr<EncodeSession> session, std::shared_ptr<EncodeRun> run)
    : session_(session), held_(std::shared_ptr<ExclusiveSlot<EncodeRun>>(session, &session->runs), std::move(run)) {}

}  // namespace tavik::encode
