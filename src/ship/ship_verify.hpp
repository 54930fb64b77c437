#pragma once
// Verifies a delivered folder against its manifest.json: every recorded file is hashed
// again at its recorded destination (or, for a delivery moved or copied since, where it
// lies beside the verified folder), files gone or changed are listed, files in the
// verified folder and in the delivery root it is named after (in the place its profile puts a
// root, walked whatever the record names) that the manifest does not record are found, and
// every delivered `.atmos` master must point at sibling files that exist. A file or output of
// another length than recorded is changed without being read. Only reads; never writes
// anything. Nothing is read but below the output folder the sidecar folder
// lies in: the output folder, the sidecar folder and the delivery root are opened once (one
// name at a time where a full name is longer than the system's path limit) and every file in
// them is read through them, one entry at a time, so a delivery of any depth verifies, named as
// the user knows it; a file recorded anywhere else (a copy renamed since, an edited record) is
// missing and not looked for. Nothing of the delivery is read through a link: not its files,
// not its folders (the root, the sidecar folder, a folder in it); links above the output folder
// are the user's own.
//
//   verify_delivery(folder, cancel)   the outcome, or the error that ended the check
//   verify_summary_line(outcome)      "added=0 missing=0 changed=0 matched=3 ok=true"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ship/ship_errors.hpp"

namespace tavik::ship {

struct HashMismatchRow {
    std::filesystem::path path;
    std::string expected;
    std::string actual;  // empty where the file was not read
    // Why a file was not read, where that is not a link: "size" (it is not as long as the file
    // delivered), or what stands at the name in place of a file: "folder", "fifo", "device",
    // "socket" or "other".
    std::optional<std::string> not_read = std::nullopt;
    bool operator==(const HashMismatchRow&) const = default;
};

struct VerifyOutcome {
    std::vector<std::filesystem::path> added;    // in walk order
    std::vector<std::filesystem::path> missing;  // in manifest order
    std::vector<HashMismatchRow> changed;        // in manifest order
    std::uint64_t matched = 0;
    bool ok = false;
    // The delivery root as the manifest recorded it, when the delivery verified lies
    // elsewhere (it was moved or copied): its files were looked for beside the sidecar folder.
    std::optional<std::filesystem::path> moved_from;
    // The links found standing for a recorded file or a folder on the way to one (the root,
    // a folder in it), in manifest order: the files reached through them are in `changed`,
    // with no digest of their own.
    std::vector<std::filesystem::path> links;
    // The destinations recorded outside the delivery root the sidecar folder is named after
    // (in another folder of the root's name, or above the output folder it lies in), as
    // recorded, in manifest order: they are in `missing` and were not looked for.
    std::vector<std::filesystem::path> outside;
};

// LeftClaim: a manifest.json of no bytes, which is what a delivery stopped while it claimed the
// record's name leaves (an empty file it renames its record over): an invalid manifest, and
// written as one ("InvalidManifest: ..."), in the system's words rather than the JSON reader's,
// with a kind of its own by which a page words it.
enum class VerifyErrorKind : std::uint8_t {
    MissingManifest,     // no record there: nothing at its name or on the way, no regular file
    UnreadableManifest,  // a record there that cannot be read: this account may not, or its read failed
    InvalidManifest,
    Io,
    Cancelled,
    DamfBrokenPointer,
    LeftClaim,
};

struct VerifyError {
    VerifyErrorKind kind = VerifyErrorKind::Io;
    CancelStage stage = CancelStage::Verifying;  // for Cancelled
    std::filesystem::path path;
    std::string message;
    // The system's errno behind the failure, where a call of the system failed; else 0. A
    // manifest that is there but cannot be read is worded by it, not as one that is missing.
    int os = 0;
    bool operator==(const VerifyError&) const = default;
};

// "{kind}: {path}: {message}"; a cancellation's kind reads "Cancelled { stage: Verifying }".
std::string fmt_verify_error(const VerifyError& e);
// The kind of the error, whose word a page words it by: "manifest_missing" (no record there:
// nothing at its name, or no regular file), "manifest_invalid", "left_claim" (the record is an
// empty file a stopped delivery left), "cancelled", and for a record or a delivered file that
// is there but could not be read, core's row of its errno: "permission" (this account may not
// read it), "io" (another failed read, as for a DAMF pointer that leads nowhere).
const FailureKind& verify_failure_kind(const VerifyError& e);
inline std::string_view verify_error_kind(const VerifyError& e) { return verify_failure_kind(e).word; }
// Every row verify_failure_kind gives.
std::span<const FailureKind> verify_failure_kinds();

std::expected<VerifyOutcome, VerifyError> verify_delivery(const std::filesystem::path& root, CancelCallback cancel);

std::string verify_summary_line(const VerifyOutcome& o);

}  // namespace tavik::ship
