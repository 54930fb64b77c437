#pragma once
// The update session and the two update commands' work: `update_check` asks the release
// endpoint whether a newer release exists and keeps what it found; `update_install`
// downloads that release, verifies its signature, tries and installs it and restarts the
// program (when the restart fails, the release that ran is made current again); the
// restarted program is the start that tries the new release (update/trial.hpp).
//
// The install claims the install flag first, so packaging and encode captures cannot
// start beside it; once it has taken the pending update it counts itself in the install
// counter and is at work. A check that began before an install took its update stores
// nothing afterwards (it answers "update:installing"), so it can never refill or empty
// the session behind the install; an install refused before its take ("update:busy",
// "update:none-pending") installed nothing, and a check beside it is answered as it would
// be alone. The flag and the counter are the process's own unless a test hands the session
// its own, as the packaging and encode sessions take theirs.
//
//   UpdateSession session;                                   // or UpdateSession(flag, counter)
//   UpdateEnv env = program_update_env();
//   auto found = update_check(session, env);                 // {available, currentVersion, ...}
//   auto done = update_install(session, env, "1.0.15");       // restarts, or an error text
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/install_flag.hpp"
#include "core/json_writer.hpp"
#include "update/updater.hpp"

namespace tavik::update {

inline constexpr std::string_view kUpdateInstalling = "update:installing";
inline constexpr std::string_view kUpdateBusy = "update:busy";
inline constexpr std::string_view kUpdateNonePending = "update:none-pending";

struct UpdateSession {
    explicit UpdateSession(std::atomic<bool>& install_flag = install_in_progress,
                           std::atomic<std::uint64_t>& generation = install_generation)
        : install_flag(&install_flag), generation(&generation) {}
    std::mutex mutex;
    std::optional<PendingUpdate> pending;
    std::atomic<bool>* install_flag;
    // Advanced by each install as it takes the pending update (under `mutex`).
    std::atomic<std::uint64_t>* generation;
    // An install has taken its update and has not failed: it downloads, installs, or has
    // installed and restarts.
    std::atomic<bool> at_work{false};
    // Whether an install is downloading; whether it may still be stopped (from its claim
    // until `current` moves, under cancel_mutex), and whether the user asked it to stop.
    std::atomic<bool> downloading{false};
    std::mutex cancel_mutex;
    bool cancellable = false;
    std::atomic<bool> cancel_requested{false};
    // What this start found to say about a failed update (update/trial.hpp), until the
    // page takes it.
    std::optional<std::string> start_notice;
};

// The start notice, once.
std::optional<std::string> take_start_notice(UpdateSession& session);

// Asks the install that runs to stop; answers whether one could still be stopped (it had
// not yet made its release current), and so will be.
bool update_cancel(UpdateSession& session);

// Releases the install flag when dropped, unless disarmed after a successful install.
class InstallGuard {
public:
    // Claims the session's flag and counts the install; none when another install holds it.
    static std::optional<InstallGuard> claim(UpdateSession& session);
    InstallGuard(InstallGuard&& other) noexcept
        : flag_(other.flag_), armed_(std::exchange(other.armed_, false)) {}
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;
    InstallGuard& operator=(InstallGuard&&) = delete;
    ~InstallGuard() { release(); }
    void release();
    void disarm() { armed_ = false; }

private:
    explicit InstallGuard(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
    bool armed_ = true;
};

struct UpdateCheckResult {
    bool available = false;
    std::string current_version;
    std::optional<std::string> version;
    std::optional<std::string> notes;  // none when empty or white space only
    std::optional<std::string> date;   // the publication date in its own offset
};
UpdateCheckResult update_check_result(std::string_view current_version, const PendingUpdate* found);
void serialize_update_check_result(json::Writer& w, const UpdateCheckResult& r);

struct UpdateEnv {
    app_config::UpdaterSettings settings;
    std::string current_version;
    Transport transport;
    std::function<Result<InstallLayout>()> locate = locate_running_install;
    // Starts the installed program in place of this one; returns only when that failed
    // (or, in tests, stands in for it). None: a one-shot process, which ends after the
    // install and leaves the new release to its next start.
    std::function<Status(const std::filesystem::path& program)> restart = restart_process;
    // Whether a packaging operation or an encode capture runs; none counts as idle.
    std::function<bool()> ship_running;
    std::function<bool()> capture_running;
    // The other commands of the process that run (which a restart would end unanswered);
    // none counts as none.
    std::function<std::vector<std::string>()> commands_running;
    std::function<void(const UpdateProgress&)> progress;
    // How long a download may receive (almost) nothing, and a new program may take to
    // answer its check mode.
    std::chrono::seconds stall_limit = kStallLimit;
    std::chrono::milliseconds check_mode_limit = kCheckModeLimit;
};
// The program's own: its built-in settings and version, the libcurl transport.
UpdateEnv program_update_env();

// Why an install did not happen, for the refusals a page words by their kind.
enum class InstallRefusal : std::uint8_t {
    None,        // the error alone says it
    Busy,        // work runs that the restart would end: install once it is done
    NotInPlace,  // this copy cannot update itself where it lies (locate_install's refusal)
};

struct InstallFailure {
    Error error;
    InstallRefusal refusal = InstallRefusal::None;
    // For Busy: the commands at work, in the order the process lists them; none when only a
    // delivery or a capture was seen at work.
    std::vector<std::string> running = {};
    bool operator==(const InstallFailure&) const = default;
};

namespace update_kind {
inline constexpr FailureKind kBusy{"busy", false, false};
}  // namespace update_kind

// The kind of an install's failure, whose word a page words it by: "busy", "read_only" (this
// copy cannot update itself where it lies, or a volume it writes turned out read-only),
// "cancelled" (the user stopped it: the offer stands); any other failure is its sentence alone.
const FailureKind& install_failure_kind(const InstallFailure& f);
// Every row install_failure_kind gives a word.
std::span<const FailureKind> install_failure_kinds();

using UpdateAnswer = std::expected<UpdateCheckResult, std::string>;
// An automatic check (the window's timer) does not offer a release that failed its trial
// in this install folder; one the user asks for does.
enum class CheckKind { Asked, Automatic };
UpdateAnswer update_check(UpdateSession& session, const UpdateEnv& env, CheckKind kind = CheckKind::Asked);
// Never succeeds in the program: it restarts. With a restart that returns (a test's), or
// none (a one-shot process), the answer is empty.
std::expected<void, InstallFailure> update_install(UpdateSession& session, const UpdateEnv& env,
                                                   std::string_view version);

}  // namespace tavik::update
