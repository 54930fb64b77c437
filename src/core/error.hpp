#pragma once
// The one error value of the system: an English sentence and the chain of causes
// beneath it. Shown in full it reads "message: cause: cause".
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavik {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, const Error& cause) : message(std::move(msg)) {
        causes.reserve(cause.causes.size() + 1);
        causes.push_back(cause.message);
        causes.insert(causes.end(), cause.causes.begin(), cause.causes.end());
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
