#pragma once
// A command's refusal as a test's failure message shows it: its text, and its kind when it has one.
#include <ostream>

#include "commands/context.hpp"

namespace tavik {

inline std::ostream& operator<<(std::ostream& o, const Rejection& r) {
    o << r.text;
    if (!r.kind.empty()) o << " [kind " << r.kind << "]";
    return o;
}

}  // namespace tavik
