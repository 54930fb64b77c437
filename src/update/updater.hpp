#pragma once
// The updater: asks the release endpoint whether a newer release exists, and downloads,
// verifies and installs one. The session that keeps a found release for the install, and
// the two commands' work, are in update/update_session.hpp.
//
//   auto updater = build_updater(settings, "1.0.14", kCheckTimeout);
//   auto found = check_for_update(*updater, transport);              // a newer release, or none
//   auto installed = download_and_install(**found, transport, layout, progress);
//   restart_process(installed->program);                             // returns only on failure
//
// Nothing of a release description is read before its own signature holds. Before a byte
// of the package is fetched, the package signature's trusted comment must be the
// signer's and name this release: its version, this build's platform and the package's
// file name. The package is streamed into a scratch file in the install folder and hashed
// from there, so an install holds a few megabytes whatever the package's size.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/context.hpp"
#include "core/json_writer.hpp"
#include "update/install_tree.hpp"
#include "update/minisign.hpp"
#include "update/release.hpp"
#include "update/transport.hpp"

namespace tavik::update {

inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// The release description is signed by the release owner's key beside it, at the
// endpoint's address followed by ".minisig"; the trusted comment states
// "file:latest.json version:X.Y.Z expires:YYYY-MM-DDTHH:MM:SSZ".
inline constexpr std::string_view kReleaseDescriptionFile = "latest.json";
inline constexpr std::string_view kSignatureSuffix = ".minisig";
inline constexpr std::uint64_t kMaxSignatureFileBytes = 16 * 1024;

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
    std::chrono::seconds stall_limit = kStallLimit;
    std::chrono::milliseconds check_mode_limit = kCheckModeLimit;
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

// Whether `signature_text` is the configured key's prehashed signature of exactly `body`,
// made for the release description, stating its version and an expiry that `now` has not
// passed. The version it states, or why the description is refused.
Result<std::string> verify_release_description(const MinisignPublicKey& key, std::string_view body,
                                               std::string_view signature_text,
                                               std::chrono::system_clock::time_point now);

// Asks each endpoint in turn until one answers with a description whose signature holds:
// the newer release, or none.
Result<std::optional<PendingUpdate>> check_for_update(const Updater& updater, const Transport& transport);

// The package's file name as the release owner's script names it, and signs it:
// "tavik-qc-1.0.15-linux-x86_64.tar.gz".
std::string package_file_name(std::string_view version, std::string_view platform);

struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};
void serialize_update_progress(json::Writer& w, const UpdateProgress& p);

// Downloads the package (reporting each piece), verifies it before anything is unpacked,
// and installs it into the layout; the release that was current stays on disk.
// An install that `cancelled` answers true for (before its download, as it downloads, or
// at a later step up to the switch of `current`) stops, with update_cancelled()
// (update/cancelled.hpp), and changes nothing.
Result<InstalledRelease> download_and_install(const PendingUpdate& update, const Transport& transport,
                                              const InstallLayout& layout,
                                              const std::function<void(const UpdateProgress&)>& progress,
                                              const std::function<bool()>& cancelled = {});

// Replaces this process by `program` with the same arguments; returns only on failure.
// Only the standard input, output and error are handed over.
Status restart_process(const std::filesystem::path& program);
// The same, handing over besides the descriptor `kept` (a lock the new program takes over).
Status restart_process_keeping(const std::filesystem::path& program, int kept);

}  // namespace tavik::update
