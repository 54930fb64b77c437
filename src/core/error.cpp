/*
 * Sorts an error into the row that says what it means to the user. The code decides alone where it
 * names a refusal; for Eof, Medium and Os the errno picks the row.
 */
#include "core/error.hpp"

#include <cerrno>

namespace tavik {

namespace {

namespace fk = failure_kind;

// These are copies, equal by value to the rows failure_kind_of() returns but at other addresses; a
// new kind must be added here too.
constexpr FailureKind kRows[] = {
    fk::kSentence, fk::kDiskFull,      fk::kReadOnly,    fk::kPermission,   fk::kIo,
    fk::kUnreadable, fk::kSourceChanged, fk::kFolderMoved, fk::kNoSafeRename, fk::kOutputExists,
    fk::kCancelled,
};

const FailureKind& os_kind(int os) {
    switch (os) {
        case ENOSPC:
        case EDQUOT: return fk::kDiskFull;
        case EROFS: return fk::kReadOnly;
        case EACCES:
        case EPERM: return fk::kPermission;
        default: return fk::kIo;
    }
}

}  // namespace

const FailureKind& failure_kind_of(ErrorCode code, int os) {
    switch (code) {
        case ErrorCode::None:
        case ErrorCode::NotRegular: return fk::kSentence;
        case ErrorCode::Unreadable: return fk::kUnreadable;
        case ErrorCode::SourceChanged: return fk::kSourceChanged;
        case ErrorCode::FolderMoved: return fk::kFolderMoved;
        case ErrorCode::NoSafeRename: return fk::kNoSafeRename;
        case ErrorCode::OutputExists: return fk::kOutputExists;
        case ErrorCode::Cancelled: return fk::kCancelled;
        // Eof with errno 0 ends at kIo, Os with ENOSPC at kDiskFull.
        case ErrorCode::Eof:
        case ErrorCode::Medium:
        case ErrorCode::Os: break;
    }
    return os_kind(os);
}

std::span<const FailureKind> shared_failure_kinds() { return kRows; }

}  // namespace tavik
