#pragma once
// The one error value of the system: an English sentence and the chain of causes
// beneath it, shown in full as "message: cause: cause", and what kind of failure it is
// (ErrorCode, with the system's errno where a call failed). The code is set where the error
// is made and kept by every step that wraps it, so that a caller acts on it, and a page
// words it, without reading the sentence.
#include <cstdint>
#include <expected>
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
    // Refusals by the step that refuses, each one the user can act on.
    Unreadable,       // an input the user named cannot be read at all
    SourceChanged,    // the file being read or delivered changed meanwhile
    SourceMissing,    // the file being read or delivered is gone
    FolderMoved,      // the output folder was moved or replaced while it was written
    NoSafeRename,     // the volume offers no rename that refuses to replace a file, nor hard links
    OutputExists,     // a file holds the output's name
    DestinationBusy,  // another run writes into the same place
    NotOurs,          // a file in the way that this run did not write
    CopyMismatch,     // a copy does not read back as its source
    Cancelled,        // the caller asked to stop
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

// The word a page keys its own sentence by, for an answer that carries it beside the error's
// text: "disk_full", "read_only", "permission" for the system's answers a user can act on,
// the refusal's word ("folder_moved", "no_safe_rename", ...), "io" for another failure of the
// system or the medium, and "" for an error that is its sentence alone.
std::string_view error_kind_word(ErrorCode code, int os);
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
