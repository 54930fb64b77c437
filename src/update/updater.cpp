/*
 * Turns updater settings into a checked Updater, asks its endpoints for a newer release, and
 * downloads, verifies and installs one before the process is replaced by it. A check hands on a
 * PendingUpdate carrying a copy of the Updater that found it, so the install verifies with the
 * same key. Proof comes in a fixed order: the description's signature before its text is parsed,
 * the package signature's trusted comment before the download, the package file before
 * install_release gets it. An endpoint whose description is refused only moves the check on to the
 * next, while a failed install step ends the install.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app_config/version.hpp"
#include "core/io.hpp"
#include "core/owned_fd.hpp"
#include "core/write_file.hpp"
#include "core/text.hpp"
#include "update/cancelled.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

Result<Updater> build_updater(const app_config::UpdaterSettings& settings, std::string_view current_version,
                              std::chrono::seconds timeout) {
    if (settings.endpoints.empty()) return fail("the updater has no endpoint");
    // One address that is not HTTPS refuses the whole list, even when the others are good, so
    // check_for_update can fetch from each without looking again.
    for (const auto& e : settings.endpoints)
        if (!is_https_url(e)) return failf("the update endpoint is not an HTTPS address: {}", e);
    auto key = parse_minisign_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = app_config::parse_release_version(current_version);
    if (!current) return fail(fmt::format("the running version `{}` is not a version", current_version), current.error());
    Updater u;
    u.endpoints = settings.endpoints;
    u.key = *key;
    u.require_signed_version = settings.require_signed_version;
    u.current = *current;
    // The stall and check-mode limits are not parameters: they keep the struct's defaults until a
    // caller sets them on the result.
    u.timeout = timeout;
    return u;
}

namespace {

// An expiry further away than this is no expiry a release owner means (it would make a
// signature good for ever); compared in whole seconds, which hold any year that can be written.
constexpr std::chrono::years kLongestExpiry{100};

// "2026-12-31T23:59:59Z" as a time in whole seconds; none for anything else.
std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
    const auto t = parse_publication_time(text);
    // The publication-time parser accepts offsets, so these checks narrow it to one spelling.
    // Twenty characters is the exact length of 2026-12-31T23:59:59Z: a fraction of a second fails
    // by length, and +00:00, although its offset is zero, fails for want of the Z.
    if (!t || t->offset_minutes != 0 || !text.ends_with('Z') || text.size() != 20) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(t->year), std::chrono::month(t->month),
                                          std::chrono::day(t->day)};
    // Month and day can each be in range and the date still not exist: without this, sys_days
    // would turn 2026-02-30 into 2 March.
    if (!day.ok()) return std::nullopt;
    return std::chrono::sys_days(day) + std::chrono::hours(t->hour) + std::chrono::minutes(t->minute) +
           std::chrono::seconds(t->second);
}

}  // namespace

Result<std::string> verify_release_description(const MinisignPublicKey& key, std::string_view body,
                                               std::string_view signature_text,
                                               std::chrono::system_clock::time_point now) {
    auto sig = parse_minisign_signature(signature_text);
    if (!sig) return fail("the release description's signature cannot be read", sig.error());
    // The key id proves nothing; it only lets a signature by another key be reported with both ids
    // instead of as a mismatch. The proof is verify_minisign below.
    if (sig->key_id != key.key_id)
        return failf("the release description was signed with key {}, not with the configured key {}",
                     key_id_text(sig->key_id), key_id_text(key.key_id));
    if (sig->algorithm == MinisignAlgorithm::Legacy)
        return fail("the release description's signature is of minisign's legacy form; sign it prehashed");
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (!verify_minisign(key, *sig, bytes)) return fail("the release description does not match its signature");
    // The trusted comment is the signer's from here on.
    const auto file = signed_item(sig->trusted_comment, "file");
    // An empty optional never equals a value, so a signature that names no file is refused here
    // too. A package signature by the same key names a .tar.gz and so cannot stand in for the
    // description's.
    if (file != kReleaseDescriptionFile)
        return failf("the release description's signature was made for {}, not for {}",
                     file ? outside_head(*file) : std::string("no file"), kReleaseDescriptionFile);
    const auto version = signed_version(sig->trusted_comment);
    if (!version) return fail("the release description's signature does not state its version");
    const auto expires_text = signed_item(sig->trusted_comment, "expires");
    // A missing expiry and one that parse_utc_time cannot read both end as none and get the same
    // refusal.
    const auto expires = expires_text ? parse_utc_time(*expires_text) : std::nullopt;
    if (!expires)
        return fail("the release description's signature does not state when it expires (expires:YYYY-MM-DDTHH:MM:SSZ)");
    // Rounding down lets the signature hold through the whole of its last second: with an expiry
    // of 23:59:59, a clock at 23:59:59.9 still passes and 00:00:00 does not.
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    if (now_seconds > *expires)
        return failf("the release description's signature expired at {}; the update server has not been kept up",
                     *expires_text);
    // An expired signature has already returned, so the difference is not negative. A chrono year
    // is the average 365.2425 days, which makes the limit 3155695200 seconds, or 36524.25 days.
    if (*expires - now_seconds > std::chrono::duration_cast<std::chrono::seconds>(kLongestExpiry))
        return failf("the release description's signature expires at {}, more than {} years from now; sign it again "
                     "with an expiry a release owner can keep",
                     *expires_text, kLongestExpiry.count());
    return *version;
}

// An endpoint that cannot be fetched, verified or parsed is skipped, and only the last such error
// is returned. The first description that passes decides the answer for good, whether that is an
// offer, none or a missing package.
Result<std::optional<PendingUpdate>> check_for_update(const Updater& updater, const Transport& transport) {
    // This text is returned only for an empty list, which build_updater refuses but an Updater
    // filled in by hand can have.
    Error last("the updater has no endpoint");
    for (const auto& endpoint : updater.endpoints) {
        auto body = fetch_text(transport, HttpRequest{endpoint, updater.timeout, kMaxReleaseDescriptionBytes,
                                                      updater.stall_limit, {}});
        if (!body) {
            last = body.error();
            continue;
        }
        // Nothing of the description is read, let alone shown, before its signature holds.
        const std::string sig_url = endpoint + std::string(kSignatureSuffix);
        auto sig_text = fetch_text(transport, HttpRequest{sig_url, updater.timeout, kMaxSignatureFileBytes,
                                                          updater.stall_limit, {}});
        if (!sig_text) {
            last = sig_text.error().context("the release description is not signed");
            continue;
        }
        auto signed_as = verify_release_description(updater.key, *body, *sig_text, std::chrono::system_clock::now());
        if (!signed_as) {
            last = signed_as.error();
            continue;
        }
        auto release = parse_release_description(*body, current_platform());
        if (!release) {
            last = release.error();
            continue;
        }
        // The versions are compared as text, so the signature must state the version exactly as
        // the description writes it, not merely an equal one.
        if (release->version != *signed_as) {
            last = Error(fmt::format("the release description states version {} but its signature was made for {}",
                                     release->version, outside_head(*signed_as)));
            continue;
        }
        auto version = app_config::parse_release_version(release->version);  // checked by the parse
        // Equal counts as not newer: with 1.0.14 running, a described 1.0.14 compares as 0 and
        // gives none. A PendingUpdate from here is therefore strictly newer than updater.current.
        if (!version || app_config::compare_versions(*version, updater.current) <= 0)
            return std::optional<PendingUpdate>();
        // Asked after the version, so a platform without a package is an error only when there is
        // something newer to install.
        if (!release->package)
            return failf("the release {} has no package for {}", release->version, current_platform());
        return std::optional<PendingUpdate>(PendingUpdate{release->version, std::move(release->notes), release->pub_date,
                                                          std::move(*release->package), updater});
    }
    return std::unexpected(last);
}

// check_signed_items compares the signed file item with this text, so a changed pattern refuses
// packages signed under the old one.
std::string package_file_name(std::string_view version, std::string_view platform) {
    return fmt::format("tavik-qc-{}-{}.tar.gz", version, platform);
}

void serialize_update_progress(json::Writer& w, const UpdateProgress& p) {
    auto o = w.object();
    json::serialize_field_u64(o, "downloaded", p.downloaded);
    json::serialize_field_opt_u64(o, "total", p.total);
}

namespace {

// What the trusted comment states of the package: its version, platform and file name.
// Each stated item must be this release's; with `requireSignedVersion` each must be stated.
Status check_signed_items(const PendingUpdate& update, const MinisignSignature& sig) {
    // Each item follows one rule: absent is refused only when signed versions are required,
    // present but different is refused in either case. For release 1.0.15 without the requirement,
    // a comment with version 1.0.14 fails and one with no version passes. This keeps an older
    // package, validly signed, from being offered under a newer number.
    const bool required = update.updater.require_signed_version;
    const auto version = signed_version(sig.trusted_comment);
    if (!version && required) return fail(std::string(kUnsignedVersion));
    if (version && *version != update.version)
        return failf("the update signature was made for version {}, not for {}", outside_head(*version), update.version);
    const std::string_view platform = current_platform();
    const auto signed_platform = signed_item(sig.trusted_comment, "platform");
    if (!signed_platform && required) return fail("the update signature does not state the platform it was built for");
    if (signed_platform && *signed_platform != platform)
        return failf("the update package was built for {}, not for this {} build", outside_head(*signed_platform),
                     platform);
    const std::string file = package_file_name(update.version, platform);
    const auto signed_file = signed_item(sig.trusted_comment, "file");
    if (!signed_file && required) return fail("the update signature does not state the file it signs");
    if (signed_file && *signed_file != file)
        return failf("the update signature was made for the file {}, not for {}", outside_head(*signed_file), file);
    return {};
}

// Everything that can be judged before the download: the signature is the configured
// key's and names this release for this build.
Result<MinisignSignature> signature_for_release(const PendingUpdate& update) {
    if (update.package.signature.empty()) return fail("the update package has no signature");
    auto sig = parse_minisign_signature(update.package.signature);
    if (!sig) return std::unexpected(sig.error());
    // The comment must be shown to be the key's before its items are compared, as they mean
    // nothing until then. The package bytes are still unproven; the returned signature is kept to
    // check them after the download.
    if (auto ok = verify_minisign_comment(update.updater.key, *sig); !ok) return std::unexpected(ok.error());
    if (auto ok = check_signed_items(update, *sig); !ok) return std::unexpected(ok.error());
    return sig;
}

}  // namespace

Result<InstalledRelease> download_and_install(const PendingUpdate& update, const Transport& transport,
                                              const InstallLayout& layout,
                                              const std::function<void(const UpdateProgress&)>& progress,
                                              const std::function<bool()>& cancelled) {
    auto version = app_config::parse_release_version(update.version);
    if (!version) return std::unexpected(version.error());
    // build_updater checked only the endpoints; this address comes from the description and needs
    // its own check.
    if (!is_https_url(update.package.url))
        return failf("refusing a non-HTTPS update address: {}", outside_head(update.package.url));
    auto sig = signature_for_release(update);
    if (!sig) return std::unexpected(sig.error());
    const auto cancelled_text = [&] { return fail(update_cancelled("download", update.version)); };
    if (cancelled && cancelled()) return cancelled_text();  // a Cancel before the download began

    // Created only after the refusals above, so an update with a bad signature or an early cancel
    // leaves the install folder untouched.
    auto scratch = InstallScratch::create(layout);
    if (!scratch) return std::unexpected(scratch.error());
    const fs::path package_path = scratch->package();
    auto package_file = WriteFile::create(package_path, Create::New, 0600);
    if (!package_file)
        return failf("install: create {}: {}", package_path.string(), std::strerror(package_file.error().code));
    const auto write_failed = [](const OsError& e) {
        return failf("cannot write the update package: {}", std::strerror(e.code));
    };

    UpdateProgress state;
    // The callback can answer only true or false, so a disk error is carried out through this
    // variable.
    Status written;
    const HttpRequest request{update.package.url, update.updater.timeout, kMaxPackageBytes,
                              update.updater.stall_limit, cancelled};
    bool stopped_by_user = false;
    auto fetched = transport(request, [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total) {
        if (cancelled && cancelled()) {
            stopped_by_user = true;
            return false;
        }
        if (auto w = package_file->write_all(piece); !w) {
            written = write_failed(w.error());
            return false;
        }
        // Counted after the write, so progress never runs ahead of the file: pieces of 1000 and
        // 500 bytes report 1000, then 1500.
        state.downloaded += piece.size();
        state.total = total;
        if (progress) progress(state);
        return true;
    });
    // The callback's own reasons are judged before the transport's, whose error for a transfer
    // stopped by the callback would hide them. The cancel is asked once more because it may arrive
    // while no piece does, when the callback has no chance to notice it.
    if (stopped_by_user || (cancelled && cancelled())) return cancelled_text();
    if (!written) return std::unexpected(written.error());
    if (!fetched) return std::unexpected(fetched.error());
    // The package is read back from the disk, by a handle of its own, only once it is there whole.
    if (auto s = package_file->finish(); !s) return write_failed(s.error());
    auto package = ReadFile::open(package_path);
    if (!package) return failf("install: open {}: {}", package_path.string(), package.error().message);
    // Nothing of the package is unpacked, let alone run, before this passes.
    if (auto ok = verify_minisign_file(update.updater.key, *sig, package->fd()); !ok) return std::unexpected(ok.error());
    // The handle that was verified is passed on, not the path, so replacing the file under that
    // name cannot swap the package. The release is named from the parsed version, not the
    // description's raw text.
    return install_release(layout, app_config::semver_text(*version), *scratch, package->fd(),
                           update.updater.check_mode_limit, cancelled);
}

namespace {

// The arguments this process was started with.
std::vector<std::string> own_arguments() {
    // The kernel lists the arguments here, each ended by a NUL. If the file cannot be read, the
    // list comes back empty and the restart passes the program path alone.
    auto file = ReadFile::open("/proc/self/cmdline");
    auto read = file ? read_up_to(*file, std::numeric_limits<std::size_t>::max()) : std::unexpected(file.error());
    const std::string cmdline = read ? std::move(*read) : std::string();
    std::vector<std::string> args;
    // Each step skips exactly one NUL, which keeps empty arguments: ab, an empty one and c take 6
    // bytes, and the position goes 0, 3, 4, 6. A last argument without its NUL runs to the end of
    // the text.
    for (std::size_t at = 0; at < cmdline.size();) {
        auto end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        args.emplace_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

}  // namespace

// A descriptor of -1 fails the test for one above 2, so nothing extra is handed over.
Status restart_process(const fs::path& program) { return restart_process_keeping(program, -1); }

Status restart_process_keeping(const fs::path& program, int kept) {
    std::vector<std::string> args = own_arguments();
    const std::string path = program.string();
    if (args.empty()) args.push_back(path);
    else args[0] = path;
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or grow until execv has
    // run. The null pointer after them ends the list, as execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Whatever a library or another thread opened without close-on-exec stays here too.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // This must follow the close_range call, which would set the mark again; clearing it lets the
    // descriptor survive execv. Descriptors 0 to 2 were never marked. Marking instead of closing
    // leaves the others usable if execv fails and this process goes on.
    if (kept > 2 && ::fcntl(kept, F_SETFD, 0) != 0) return failf("restart {}: {}", path, std::strerror(errno));
    ::execv(path.c_str(), argv.data());
    // A successful execv does not return, so reaching this line is itself the failure.
    return failf("restart {}: {}", path, std::strerror(errno));
}

}  // namespace tavik::update
