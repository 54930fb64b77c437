#pragma once
// Early return of an error for readers that chain many fallible steps (the bit-level
// parsers): TRY(expr) returns expr's error from the enclosing function; TRY_ASSIGN(v,
// expr) does the same and otherwise declares v as expr's value. Both work with any
// std::expected whose error converts to the function's.
#include <expected>

#define TRY_ASSIGN(var, expr)                              \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = *var##_r
#define TRY(expr)                                              \
    do {                                                       \
        auto try_r_ = (expr);                                  \
        if (!try_r_) return std::unexpected(try_r_.error());   \
    } while (0)
