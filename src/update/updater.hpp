#pragma once
// The update session and the two update commands' work: `update_check` asks the release
// endpoint whether a newer release exists and keeps what it found; `update_install`
// downloads that release, verifies its signature, installs it and restarts the program.
//
// The install claims the process-wide `install_in_progress` flag first, so packaging and
// encode captures cannot start beside it, and counts itself in `install_generation`; a
// check that began before an install stores nothing afterwards (it answers
// "update:installing"), so it can never refill or empty the session behind the install.
//
//   UpdateSession session;
//   UpdateEnv env{.settings = ..., .current_version = "1.0.14", .transport = curl_transport()};
//   auto found = update_check(session, env);            // {available, currentVersion, ...}
//   auto done = update_install(session, env, "1.0.15");  // restarts, or an error text
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config/context.hpp"
#include "core/json_writer.hpp"
#include "update/install_tree.hpp"
#include "update/minisign.hpp"
#include "update/release.hpp"
#include "update/transport.hpp"

namespace tavik::update {

inline constexpr std::string_view kUpdateInstalling = "update:installing";
inline constexpr std::string_view kUpdateBusy = "update:busy";
inline constexpr std::string_view kUpdateNonePending = "update:none-pending";
inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{900};
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// The updater as built from the settings: where to ask, which key signs, and whether a
// signature must name its version.
struct Updater {
    std::vector<std::string> endpoints;
    MinisignPublicKey key;
    bool require_signed_version = false;
    app_config::SemVer current;
    std::chrono::seconds timeout = kCheckTimeout;
};
Result<Updater> build_updater(const app_config::UpdaterSettings& settings, std::string_view current_version,
                              std::chrono::seconds timeout);

// A newer release found by a check: what the session keeps until an install takes it.
struct PendingUpdate {
    std::string version;  // exactly as the release description states it
    std::optional<std::string> notes;
    std::optional<PublicationTime> pub_date;
    PlatformPackage package;
    Updater updater;  // the one that found it; its timeout is the install's to set
};

// Asks each endpoint in turn until one answers: the newer release, or none.
Result<std::optional<PendingUpdate>> check_for_update(const Updater& updater, const Transport& transport);

struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};
void serialize_update_progress(json::Writer& w, const UpdateProgress& p);

// Downloads the package (reporting each piece), verifies it before anything is unpacked,
// and installs it into the layout. The answer is the program to restart.
Result<std::filesystem::path> download_and_install(const PendingUpdate& update, const Transport& transport,
                                                   const InstallLayout& layout,
                                                   const std::function<void(const UpdateProgress&)>& progress);

// ---- the session and the commands ---------------------------------------------------------

struct UpdateSession {
    std::mutex mutex;
    std::optional<PendingUpdate> pending;
};

// Releases the install flag when dropped, unless disarmed after a successful install.
class InstallGuard {
public:
    // Claims the flag and counts the install; none when another install holds it.
    static std::optional<InstallGuard> claim();
    InstallGuard(InstallGuard&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;
    InstallGuard& operator=(InstallGuard&&) = delete;
    ~InstallGuard() { release(); }
    void release();
    void disarm() { armed_ = false; }

private:
    InstallGuard() = default;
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

// Replaces this process by `program` with the same arguments; returns only on failure.
Status restart_process(const std::filesystem::path& program);

struct UpdateEnv {
    app_config::UpdaterSettings settings;
    std::string current_version;
    Transport transport;
    std::function<Result<InstallLayout>()> locate = locate_running_install;
    // Returns only when the restart failed (or, in tests, stands in for it).
    std::function<Status(const std::filesystem::path& program)> restart = restart_process;
    // Whether a packaging operation or an encode capture runs; none counts as idle.
    std::function<bool()> ship_running;
    std::function<bool()> capture_running;
    std::function<void(const UpdateProgress&)> progress;
};

using UpdateAnswer = std::expected<UpdateCheckResult, std::string>;
UpdateAnswer update_check(UpdateSession& session, const UpdateEnv& env);
// Never succeeds in the program: it restarts. With a restart that returns (a test's),
// the answer is empty.
std::expected<void, std::string> update_install(UpdateSession& session, const UpdateEnv& env, std::string_view version);

}  // namespace tavik::update
