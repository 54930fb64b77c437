#include "core/error.hpp"

#include <cerrno>

namespace tavik {

std::string_view error_kind_word(ErrorCode code, int os) {
    switch (code) {
        case ErrorCode::None: return {};
        case ErrorCode::Unreadable: return "unreadable";
        case ErrorCode::SourceChanged: return "source_changed";
        case ErrorCode::SourceMissing: return "source_missing";
        case ErrorCode::FolderMoved: return "folder_moved";
        case ErrorCode::NoSafeRename: return "no_safe_rename";
        case ErrorCode::OutputExists: return "output_exists";
        case ErrorCode::DestinationBusy: return "destination_busy";
        case ErrorCode::NotOurs: return "not_ours";
        case ErrorCode::CopyMismatch: return "copy_mismatch";
        case ErrorCode::Cancelled: return "cancelled";
        case ErrorCode::Eof:
        case ErrorCode::Medium:
        case ErrorCode::Os: break;
    }
    switch (os) {
        case ENOSPC:
        case EDQUOT: return "disk_full";
        case EROFS: return "read_only";
        case EACCES:
        case EPERM: return "permission";
        default: return "io";
    }
}

}  // namespace tavik
