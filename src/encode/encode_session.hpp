#pragma once
// At most one encode capture runs in the process. The encode session records which run
// owns the capture and keeps the Encode section of the last run that finished, for the
// QC report export of the same master. Every long step of a run first confirms that it
// still owns the session and has not been cancelled; a cancellation stops the capture
// tool at once through the process group that holds it.
//
//   auto run = std::make_shared<EncodeRun>();
//   if (auto r = begin_encode_run(*session, run); !r) return r.error();
//   EncodeRunGuard guard(session, run);           // lets go of the session when dropped
//   if (auto r = ensure_run_current(*session, *run); !r) return r.error();
//   ...
//   finish_encode_run(*session, *run, adm, section);
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/exclusive_op.hpp"
#include "core/install_flag.hpp"

namespace tavik::encode {

inline constexpr std::string_view kCaptureAlreadyRunning = "a capture is already running";
inline constexpr std::string_view kCaptureCancelled = "capture cancelled";
// The error of a capture the user stopped, `text` saying when (kCaptureCancelled by default).
inline Error capture_cancelled(std::string_view text = kCaptureCancelled) {
    return Error(std::string(text), ErrorCode::Cancelled);
}
inline constexpr std::string_view kCaptureOwnershipLost = "capture ownership lost";

// What holds the capture tool and everything it started: its own process group, whose
// id is the tool's process id. Terminating it kills every process in the group.
struct JobHandle {
    int group = 0;
};

// The stop handle of one capture.
struct CaptureJob {
    std::mutex job_mutex;               // guards `job` only; never held while taking the session lock
    std::optional<JobHandle> job;       // set by the capture runner while the tool runs
    std::atomic<bool> cancelled{false};  // set once, never reset
};

bool is_cancelled(const CaptureJob& job);
// Sets `cancelled`, then terminates the job (when one is attached).
void cancel(CaptureJob& job);
// Kills every process of the attached job; the handle stays attached.
void terminate(CaptureJob& job);
void attach(CaptureJob& job, JobHandle handle);
// Takes the handle out under the lock, then kills what is left of the job.
void release(CaptureJob& job);

// One encode check. Runs are told apart by identity, never by the front end's run id.
struct EncodeRun {
    CaptureJob capture;
};

struct StoredEncodeResult {
    std::string adm_path;      // the `adm` argument exactly as the front end sent it
    std::string html_section;  // that run's Encode section
};

struct EncodeSession {
    // The install flag is read while the session lock is held (the process-wide flag by
    // default; a test may hand in its own).
    explicit EncodeSession(const std::atomic<bool>& install_flag = install_in_progress) : runs(install_flag) {}

    ExclusiveSlot<EncodeRun> runs;
    std::optional<StoredEncodeResult> last_result;  // guarded by the lock of `runs`
};

// A refusal or a lost run is its sentence alone; a cancelled run's error is of the code
// Cancelled (its text kCaptureCancelled), by which the command tells the page of a stop.
using SessionStatus = Status;

// Refuses "a capture is already running" before "an update is being installed; ...";
// otherwise drops the stored result and makes `run` the current run.
SessionStatus begin_encode_run(EncodeSession& session, const std::shared_ptr<EncodeRun>& run);
// "capture cancelled" when the run is cancelled (even while it is current), else
// "capture ownership lost" unless it is the current run.
SessionStatus check_encode_ownership(EncodeSession& session, const EncodeRun& run);
// The same test, between the stages of a run.
SessionStatus ensure_run_current(EncodeSession& session, const EncodeRun& run);
// The ownership test; when it passes, stores (adm path, section) as the last result.
SessionStatus finish_encode_run(EncodeSession& session, const EncodeRun& run, std::string adm_path,
                                std::string html_section);
// For the current run: cancels its capture and drops the stored result. The run stays
// current until its guard is dropped.
void end_encode_run(EncodeSession& session, EncodeRun& run);
// end_encode_run, then the error.
Error abort_encode_run(EncodeSession& session, EncodeRun& run, Error error);
// Drops the stored result and cancels the current run's capture; true when a run was current.
bool encode_cancel(EncodeSession& session);
bool is_capture_running(EncodeSession& session);
// A copy of the stored section when its master path equals `path` byte for byte.
std::optional<std::string> encode_section_for(EncodeSession& session, std::string_view path);

// Holds the session and one run; when dropped, clears the session's current run if it is
// still this run.
class EncodeRunGuard {
public:
    EncodeRunGuard(std::shared_ptr<EncodeSession> session, std::shared_ptr<EncodeRun> run);

    EncodeSession& session() const { return *session_; }
    EncodeRun& run() const { return held_.op(); }

private:
    std::shared_ptr<EncodeSession> session_;
    ExclusiveGuard<EncodeRun> held_;
};

}  // namespace tavik::encode
