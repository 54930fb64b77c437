#pragma once
// The error value of the system: an English sentence and the chain of causes
// beneath it, shown in full as "message: cause: cause", and what kind of failure it is
// (ErrorCode, with the system's errno where a call failed). The code is set where the error
// is made and kept by every step that wraps it, so that a caller acts on it, and a page
// words it, without reading the sentence.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavik {

enum class ErrorCode : std::uint8_t {
    None,    // the sentence alone: a refusal of the input's form, a rule of the program
    Eof,     // a read met the file's end before its buffer was full
    Medium,  // a read failed in the system (a failing disk or share); `os` holds the errno
    Os,      // another call of the system failed; `os` holds the errno
    // Refusals made in core or by more than one subsystem, each one the user can act on.
    Unreadable,     // an input the user named cannot be read at all
    SourceChanged,  // the file being read or delivered changed meanwhile
    FolderMoved,    // the output folder was moved or replaced while it was written
    NoSafeRename,   // the volume offers no rename that refuses to replace a file, nor hard links
    OutputExists,   // a file holds the output's name
    NotRegular,     // what stands under a file's name is no regular file (a FIFO, a device, a folder)
    Cancelled,      // the user stopped the run (a check, a capture, a delivery, an update)
};

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first
    ErrorCode code = ErrorCode::None;
    int os = 0;  // the system's errno, where a call of the system failed; else 0

    Error() = default;
    explicit Error(std::string msg, ErrorCode c = ErrorCode::None, int err = 0)
        : message(std::move(msg)), code(c), os(err) {}
    // A step over its cause: the cause's code and errno are the step's.
    Error(std::string msg, const Error& cause) : message(std::move(msg)), code(cause.code), os(cause.os) {
        causes.reserve(cause.causes.size() + 1);
        causes.push_back(cause.message);
        causes.insert(causes.end(), cause.causes.begin(), cause.causes.end());
    }

    // The same error as the refusal `c` of the step that makes it (its errno kept).
    Error with_code(ErrorCode c) const& {
        Error e = *this;
        e.code = c;
        return e;
    }
    Error with_code(ErrorCode c) && {
        code = c;
        return std::move(*this);
    }

    // "message: cause: cause"
    std::string full() const {
        std::string out = message;
        for (const auto& c : causes) {
            out += ": ";
            out += c;
        }
        return out;
    }

    // Wrap this error as the cause of a new step: "step: this".
    Error context(std::string step) const { return Error(std::move(step), *this); }

    bool operator==(const Error&) const = default;
};

// What a kind of failure means to the user and to a run it stopped, one row per kind. A
// subsystem with kinds of its own (a delivery's) keeps their rows beside its error type, and
// every place that words a failure reads a row, never a word of its own.
struct FailureKind {
    // The word a page keys its own sentence by, sent beside the error's text; "" for an error
    // that is its sentence alone.
    std::string_view word;
    // A run it stops has written part of what it was asked to (an incomplete delivery), rather
    // than refusing before it wrote anything.
    bool ends_incomplete = false;
    // Pressing Resume is the way on: a read or write that failed for a passing reason. A full,
    // read-only or forbidden volume meets a second attempt at the same folder with the same
    // wall; a source that changed or went missing needs a new QC run, and a destination folder
    // that was moved needs choosing again, either of which makes a new plan and a fresh Ship.
    bool resume_can_help = false;
    // A failure of this kind is about one file or folder, which its answer names beside the
    // text (the file in the way, the one that could not be read): a page shows that name with
    // its sentence, and says nothing of a path the answer carries for a kind without it.
    bool names_subject = false;
    bool operator==(const FailureKind&) const = default;
};

namespace failure_kind {
inline constexpr FailureKind kSentence{"", false, false};
inline constexpr FailureKind kDiskFull{"disk_full", true, false};  // ENOSPC, EDQUOT
inline constexpr FailureKind kReadOnly{"read_only", true, false};  // EROFS
inline constexpr FailureKind kPermission{"permission", true, false, true};  // EACCES, EPERM
inline constexpr FailureKind kIo{"io", true, true, true};  // another failure of the system or the medium
inline constexpr FailureKind kUnreadable{"unreadable", false, false};
inline constexpr FailureKind kSourceChanged{"source_changed", true, false, true};
inline constexpr FailureKind kFolderMoved{"folder_moved", true, false, true};
inline constexpr FailureKind kNoSafeRename{"no_safe_rename", false, false};
inline constexpr FailureKind kOutputExists{"output_exists", false, false};
// A stop is no failure: a page tells it by this word and shows no error; what a stopped
// delivery wrote is kept, and Resume goes on from there.
inline constexpr FailureKind kCancelled{"cancelled", false, true};
}  // namespace failure_kind

// The row of an error's code, and for a failure of the system, of its errno's group.
const FailureKind& failure_kind_of(ErrorCode code, int os);
inline const FailureKind& failure_kind_of(const Error& e) { return failure_kind_of(e.code, e.os); }
// Every row failure_kind_of gives, in the order declared above.
std::span<const FailureKind> shared_failure_kinds();

// The word a page keys its own sentence by (the row's word): "disk_full", "read_only",
// "permission" for the system's answers a user can act on, the refusal's word
// ("folder_moved", "no_safe_rename", ...), "io" for another failure of the system or the
// medium, and "" for an error that is its sentence alone.
inline std::string_view error_kind_word(ErrorCode code, int os) { return failure_kind_of(code, os).word; }
inline std::string_view error_kind_word(const Error& e) { return error_kind_word(e.code, e.os); }

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, const Error& cause) {
    return std::unexpected(Error(std::move(message), cause));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tavik
