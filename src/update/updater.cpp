#include "update/updater.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/install_flag.hpp"
#include "core/text.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

Result<Updater> build_updater(const app_config::UpdaterSettings& settings, std::string_view current_version,
                              std::chrono::seconds timeout) {
    if (settings.endpoints.empty()) return fail("the updater has no endpoint");
    for (const auto& e : settings.endpoints)
        if (!is_https_url(e)) return failf("the update endpoint is not an HTTPS address: {}", e);
    auto key = parse_minisign_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = parse_release_version(current_version);
    if (!current) return fail(fmt::format("the running version `{}` is not a version", current_version), current.error());
    return Updater{settings.endpoints, *key, settings.require_signed_version, *current, timeout};
}

Result<std::optional<PendingUpdate>> check_for_update(const Updater& updater, const Transport& transport) {
    Error last("the updater has no endpoint");
    for (const auto& endpoint : updater.endpoints) {
        auto body = fetch_text(transport, HttpRequest{endpoint, updater.timeout, kMaxReleaseDescriptionBytes});
        if (!body) {
            last = body.error();
            continue;
        }
        auto release = parse_release_description(*body, current_platform());
        if (!release) {
            last = release.error();
            continue;
        }
        auto version = parse_release_version(release->version);  // checked by the parse
        if (!version || compare_versions(*version, updater.current) <= 0) return std::optional<PendingUpdate>();
        if (!release->package)
            return failf("the release {} has no package for {}", release->version, current_platform());
        return std::optional<PendingUpdate>(PendingUpdate{release->version, std::move(release->notes), release->pub_date,
                                                          std::move(*release->package), updater});
    }
    return std::unexpected(last);
}

void serialize_update_progress(json::Writer& w, const UpdateProgress& p) {
    auto o = w.object();
    json::serialize_field_u64(o, "downloaded", p.downloaded);
    json::serialize_field_opt_u64(o, "total", p.total);
}

namespace {

Status verify_package(const PendingUpdate& update, std::span<const std::uint8_t> package) {
    if (update.package.signature.empty()) return fail("the update package has no signature");
    auto sig = parse_minisign_signature(update.package.signature);
    if (!sig) return std::unexpected(sig.error());
    if (auto ok = verify_minisign(update.updater.key, *sig, package); !ok) return ok;
    if (update.updater.require_signed_version) {
        auto signed_for = signed_version(sig->trusted_comment);
        if (!signed_for) return fail(std::string(kUnsignedVersion));
        if (*signed_for != update.version)
            return failf("the update signature was made for version {}, not for {}", *signed_for, update.version);
    }
    return {};
}

}  // namespace

Result<fs::path> download_and_install(const PendingUpdate& update, const Transport& transport,
                                      const InstallLayout& layout,
                                      const std::function<void(const UpdateProgress&)>& progress) {
    auto version = parse_release_version(update.version);
    if (!version) return std::unexpected(version.error());
    if (!is_https_url(update.package.url))
        return failf("refusing a non-HTTPS update address: {}", update.package.url);
    std::vector<std::uint8_t> package;
    UpdateProgress state;
    auto fetched = transport(HttpRequest{update.package.url, update.updater.timeout, kMaxPackageBytes},
                             [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total) {
                                 package.insert(package.end(), piece.begin(), piece.end());
                                 state.downloaded += piece.size();
                                 state.total = total;
                                 if (progress) progress(state);
                             });
    if (!fetched) return std::unexpected(fetched.error());
    // Nothing of the package is unpacked, let alone run, before this passes.
    if (auto ok = verify_package(update, package); !ok) return std::unexpected(ok.error());
    return install_release(layout, app_config::semver_text(*version), package);
}

// ---- the session and the commands ---------------------------------------------------------

std::optional<InstallGuard> InstallGuard::claim() {
    bool expected = false;
    if (!install_in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
    InstallGuard guard;
    install_generation.fetch_add(1);
    return std::optional<InstallGuard>(std::move(guard));
}

void InstallGuard::release() {
    if (std::exchange(armed_, false)) install_in_progress.store(false);
}

UpdateCheckResult update_check_result(std::string_view current_version, const PendingUpdate* found) {
    UpdateCheckResult r;
    r.available = found != nullptr;
    r.current_version = std::string(current_version);
    if (found) {
        r.version = found->version;
        if (found->notes && !trim_unicode_space(*found->notes).empty()) r.notes = found->notes;
        if (found->pub_date) r.date = publication_date_text(*found->pub_date);
    }
    return r;
}

void serialize_update_check_result(json::Writer& w, const UpdateCheckResult& r) {
    auto o = w.object();
    json::serialize_field_bool(o, "available", r.available);
    json::serialize_field_string(o, "currentVersion", r.current_version);
    json::serialize_field_opt_string(o, "version", r.version);
    json::serialize_field_opt_string(o, "notes", r.notes);
    json::serialize_field_opt_string(o, "date", r.date);
}

Status restart_process(const fs::path& program) {
    // The arguments this process was started with, NUL-separated.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
        auto end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        args.emplace_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    const std::string path = program.string();
    if (args.empty()) args.push_back(path);
    else args[0] = path;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    return failf("restart {}: {}", path, std::strerror(errno));
}

UpdateAnswer update_check(UpdateSession& session, const UpdateEnv& env) {
    if (install_in_progress.load()) return std::unexpected(std::string(kUpdateInstalling));
    const std::uint64_t generation = install_generation.load();
    auto updater = build_updater(env.settings, env.current_version, kCheckTimeout);
    if (!updater) return std::unexpected(updater.error().full());
    auto found = check_for_update(*updater, env.transport);
    if (!found) return std::unexpected(found.error().full());
    UpdateCheckResult answer = update_check_result(env.current_version, *found ? &**found : nullptr);
    std::lock_guard lock(session.mutex);
    if (install_in_progress.load() || install_generation.load() != generation)
        return std::unexpected(std::string(kUpdateInstalling));
    session.pending = std::move(*found);
    return answer;
}

std::expected<void, std::string> update_install(UpdateSession& session, const UpdateEnv& env, std::string_view version) {
    auto guard = InstallGuard::claim();
    if (!guard) return std::unexpected(std::string(kUpdateInstalling));
    // Both are always asked, in this order.
    const bool ship = env.ship_running && env.ship_running();
    const bool capture = env.capture_running && env.capture_running();
    if (ship || capture) return std::unexpected(std::string(kUpdateBusy));

    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(session.mutex);
        if (session.pending && session.pending->version == version) taken = std::exchange(session.pending, std::nullopt);
    }
    if (!taken) return std::unexpected(std::string(kUpdateNonePending));
    taken->updater.timeout = kDownloadTimeout;

    auto installed = [&]() -> Result<fs::path> {
        auto layout = env.locate ? env.locate() : locate_running_install();
        if (!layout) return std::unexpected(layout.error());
        return download_and_install(*taken, env.transport, *layout, env.progress);
    }();
    taken.reset();
    if (!installed) return std::unexpected(installed.error().full());

    // The flag stays set until the process is replaced.
    guard->disarm();
    if (auto restarted = env.restart(*installed); !restarted)
        return std::unexpected(fmt::format("the update is installed; start TAVIK QC again to use it: {}",
                                           restarted.error().full()));
    return {};
}

}  // namespace tavik::update
