#pragma once
// The application context is built from constants, so a value that fails to parse
// while it is built means the program itself is wrong. Such a failure is not handed
// back: it ends the process with status 101 after saying where it happened.
#include <source_location>
#include <utility>

#include "core/error.hpp"

namespace tavik::app_config {

// Writes "{file}:{line}:{column}: unexpected error: {error}" and "generated context
// panicked during creation" to standard error, then ends the process with status 101.
[[noreturn]] void context_build_failed(const Error& error,
                                       std::source_location where = std::source_location::current());

// The value of a parse that cannot fail with the program's own constants.
template <typename T>
T expect_built(Result<T> r, std::source_location where = std::source_location::current()) {
    if (!r) context_build_failed(r.error(), where);
    return std::move(*r);
}

}  // namespace tavik::app_config
