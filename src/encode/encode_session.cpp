#include "encode/encode_session.hpp"

#include <csignal>
#include <utility>

#include <signal.h>

#include "core/install_flag.hpp"

namespace tavik::encode {

namespace {

// A kill that finds nobody left (the group already ended) is no fault.
void kill_job(JobHandle handle) {
    if (handle.group > 0) ::kill(-handle.group, SIGKILL);
}

bool is_current(const EncodeSession& session, const EncodeRun& run) {
    return session.current_run && session.current_run.get() == &run;
}

SessionStatus ownership_locked(const EncodeSession& session, const EncodeRun& run) {
    if (is_cancelled(run.capture)) return std::unexpected(std::string(kCaptureCancelled));
    if (!is_current(session, run)) return std::unexpected(std::string(kCaptureOwnershipLost));
    return {};
}

}  // namespace

bool is_cancelled(const CaptureJob& job) { return job.cancelled.load(); }

void cancel(CaptureJob& job) {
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
        taken = std::exchange(job.job, std::nullopt);
    }
    if (taken) kill_job(*taken);
}

EncodeSession::EncodeSession(const std::atomic<bool>& install_flag) : install_in_progress(&install_flag) {}
EncodeSession::EncodeSession() : EncodeSession(tavik::install_in_progress) {}

SessionStatus begin_encode_run(EncodeSession& session, const std::shared_ptr<EncodeRun>& run) {
    std::lock_guard lock(session.mutex);
    if (session.current_run) return std::unexpected(std::string(kCaptureAlreadyRunning));
    if (session.install_in_progress->load()) return std::unexpected(std::string(kUpdateInstalling));
    session.last_result.reset();
    session.current_run = run;
    return {};
}

SessionStatus check_encode_ownership(EncodeSession& session, const EncodeRun& run) {
    std::lock_guard lock(session.mutex);
    return ownership_locked(session, run);
}

SessionStatus ensure_run_current(EncodeSession& session, const EncodeRun& run) {
    return check_encode_ownership(session, run);
}

SessionStatus finish_encode_run(EncodeSession& session, const EncodeRun& run, std::string adm_path,
                                std::string html_section) {
    std::lock_guard lock(session.mutex);
    if (auto owned = ownership_locked(session, run); !owned) return owned;
    session.last_result = StoredEncodeResult{std::move(adm_path), std::move(html_section)};
    return {};
}

void end_encode_run(EncodeSession& session, EncodeRun& run) {
    std::lock_guard lock(session.mutex);
    if (!is_current(session, run)) return;
    cancel(run.capture);
    session.last_result.reset();
}

std::string abort_encode_run(EncodeSession& session, EncodeRun& run, const Error& error) {
    end_encode_run(session, run);
    return error.full();
}

bool encode_cancel(EncodeSession& session) {
    std::lock_guard lock(session.mutex);
    session.last_result.reset();
    if (!session.current_run) return false;
    cancel(session.current_run->capture);
    return true;
}

bool is_capture_running(EncodeSession& session) {
    std::lock_guard lock(session.mutex);
    return session.current_run != nullptr;
}

std::optional<std::string> encode_section_for(EncodeSession& session, std::string_view path) {
    std::lock_guard lock(session.mutex);
    if (session.last_result && session.last_result->adm_path == path) return session.last_result->html_section;
    return std::nullopt;
}

EncodeRunGuard::EncodeRunGuard(std::shared_ptr<EncodeSession> session, std::shared_ptr<EncodeRun> run)
    : session_(std::move(session)), run_(std::move(run)) {}

EncodeRunGuard::~EncodeRunGuard() {
    if (!session_ || !run_) return;  // moved from
    std::lock_guard lock(session_->mutex);
    if (is_current(*session_, *run_)) session_->current_run.reset();
}

}  // namespace tavik::encode
