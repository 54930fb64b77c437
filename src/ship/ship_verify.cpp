#include "ship/ship_verify.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/io.hpp"
#include "ship/ship_atmos.hpp"
#include "ship/ship_executor.hpp"
#include "ship/ship_manifest.hpp"
#include "ship/ship_paths.hpp"
#include "ship/ship_scratch.hpp"

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCancelledByCaller = "cancelled by caller";

// The stage as its type names it: "hashing_existing_dest" reads "HashingExistingDest".
std::string stage_debug_name(CancelStage s) {
    std::string out;
    bool upper = true;
    for (char c : cancel_stage_name(s)) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

std::unexpected<VerifyError> verify_failure(VerifyErrorKind kind, const fs::path& path, std::string message) {
    return std::unexpected(VerifyError{kind, CancelStage::Verifying, path, std::move(message)});
}

std::unexpected<VerifyError> cancelled(const fs::path& path, CancelStage stage = CancelStage::Verifying) {
    return std::unexpected(VerifyError{VerifyErrorKind::Cancelled, stage, path, std::string(kCancelledByCaller)});
}

// The delivery tree is looked at as it is: a link there is never followed.
bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// A recorded path comes from the manifest, which anyone may have edited: a pipe would block
// the open for ever and a device would never end, so only files and folders are opened (a
// folder then fails the read).
constexpr std::string_view kNotRegular = "not a regular file";
bool safe_to_open(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// A pointer value that is a bare file name: no folder part, not "." or "..", not empty.
bool bare_file_name(std::string_view v) {
    return !v.empty() && v != "." && v != ".." && v.find_first_of("/\\") == std::string_view::npos;
}

std::expected<void, VerifyError> check_pointers(const fs::path& atmos, CancelCallback cancel) {
    if (cancel(CancelStage::Verifying, atmos)) return cancelled(atmos);
    auto text = read_file_prefix(atmos, kAtmosTextLimit + 1);
    if (!text) return verify_failure(VerifyErrorKind::Io, atmos, text.error().text);
    if (text->size() > kAtmosTextLimit)
        return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos,
                    fmt::format(".atmos is over the {} byte limit", kAtmosTextLimit));
    auto pointers = parse_atmos_pointers(*text);
    if (!pointers) return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos, pointers.error().message);
    fs::path folder = atmos.parent_path();
    if (folder.empty()) folder = ".";
    for (AtmosPointerKind kind : {AtmosPointerKind::Metadata, AtmosPointerKind::Audio}) {
        bool found = false;
        for (const auto& p : *pointers) found = found || p.kind == kind;
        if (!found)
            return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos,
                        fmt::format("no `{}:` pointer line", atmos_pointer_key(kind)));
    }
    for (const auto& p : *pointers) {
        struct stat st{};
        const bool names_file = bare_file_name(p.value) && lstat_ok(folder / p.value, st) && S_ISREG(st.st_mode);
        if (!names_file)
            return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos,
                        fmt::format("line {}: `{}: {}` names no file in {}", p.line, atmos_pointer_key(p.kind),
                                    p.value, path_text(folder)));
    }
    return {};
}

}  // namespace

std::string fmt_verify_error(const VerifyError& e) {
    static constexpr std::string_view kKinds[] = {"MissingManifest", "InvalidManifest", "Io", "Cancelled",
                                                  "DamfBrokenPointer"};
    const std::string kind = e.kind == VerifyErrorKind::Cancelled
                                 ? fmt::format("Cancelled {{ stage: {} }}", stage_debug_name(e.stage))
                                 : std::string(kKinds[static_cast<std::size_t>(e.kind)]);
    return fmt::format("{}: {}: {}", kind, path_text(e.path), e.message);
}

std::string verify_summary_line(const VerifyOutcome& o) {
    return fmt::format("added={} missing={} changed={} matched={} ok={}", o.added.size(), o.missing.size(),
                       o.changed.size(), o.matched, o.ok);
}

std::expected<VerifyOutcome, VerifyError> verify_delivery(const fs::path& root, CancelCallback cancel) {
    const fs::path manifest_path = root / kManifestFileName;
    if (cancel(CancelStage::Verifying, manifest_path)) return cancelled(manifest_path);
    // One byte over the limit tells an oversized manifest from one of exactly the limit.
    if (struct stat st{}; lstat_ok(manifest_path, st) && !safe_to_open(st))
        return verify_failure(VerifyErrorKind::MissingManifest, manifest_path, std::string(kNotRegular));
    auto bytes = read_file_prefix(manifest_path, kManifestReadLimit + 1);
    if (!bytes) return verify_failure(VerifyErrorKind::MissingManifest, manifest_path, bytes.error().text);
    if (bytes->size() > kManifestReadLimit)
        return verify_failure(VerifyErrorKind::InvalidManifest, manifest_path,
                    fmt::format("manifest.json is over the {} byte limit", kManifestReadLimit));
    auto manifest = parse_manifest_json(*bytes);
    if (!manifest) return verify_failure(VerifyErrorKind::InvalidManifest, manifest_path, manifest.error().full());
    bytes->clear();

    VerifyOutcome out;
    for (const auto& e : manifest->entries) {
        if (cancel(CancelStage::Verifying, e.dest_path)) return cancelled(e.dest_path);
        struct stat st{};
        if (!lstat_ok(e.dest_path, st)) {
            out.missing.push_back(e.dest_path);
            continue;
        }
        // A link holds no delivered content, whatever it points at (the source master, say):
        // it is a changed file, with no digest of its own.
        if (S_ISLNK(st.st_mode)) {
            out.changed.push_back({e.dest_path, e.sha256, std::string()});
            continue;
        }
        if (!safe_to_open(st)) return verify_failure(VerifyErrorKind::Io, e.dest_path, std::string(kNotRegular));
        auto digest = S_ISREG(st.st_mode)
                          ? hash_delivered_file(e.dest_path, CancelStage::Verifying, e.dest_path, cancel)
                          : hash_file_cancellable(e.dest_path, CancelStage::Verifying, e.dest_path, cancel);
        if (!digest) {
            if (const auto* c = std::get_if<ship_error::Cancelled>(&digest.error())) return cancelled(c->path, c->stage);
            return verify_failure(VerifyErrorKind::Io, e.dest_path, fmt_ship_error(digest.error()));
        }
        if (*digest == e.sha256) ++out.matched;
        else out.changed.push_back({e.dest_path, e.sha256, std::move(*digest)});
    }

    const std::vector<fs::path> recorded = manifest_destination_paths(*manifest);
    bool stopped_by_cancel = false;
    auto before = [&](const fs::path& p) { return stopped_by_cancel = cancel(CancelStage::Verifying, p); };
    auto on_file = [&](const fs::path& p) {
        if (!is_sidecar_output_name(p) && !contains_path(recorded, p)) out.added.push_back(p);
    };
    if (auto stop = walk_tree(root, before, on_file)) {
        if (stopped_by_cancel) return cancelled(stop->path);
        return verify_failure(VerifyErrorKind::Io, stop->path, io_error(stop->err).message);
    }

    for (const auto& e : manifest->entries) {
        if (e.role != "damf.atmos" || e.dest_path.extension() != ".atmos") continue;
        struct stat st{};
        if (!lstat_ok(e.dest_path, st) || S_ISLNK(st.st_mode)) continue;  // already missing or changed
        if (auto s = check_pointers(e.dest_path, cancel); !s) return std::unexpected(s.error());
    }
    if (cancel(CancelStage::Verifying, manifest_path)) return cancelled(manifest_path);

    out.ok = out.added.empty() && out.missing.empty() && out.changed.empty() &&
             (manifest->status == ShipStatus::Complete || manifest->status == ShipStatus::DryRun);
    return out;
}

}  // namespace tavik::ship
