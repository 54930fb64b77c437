#pragma once
// Text from outside (an update server's errors, file names) written to a terminal: its
// control characters shown as escapes, so it can neither move the cursor, recolour, retitle
// the window nor break its line.
#include <string>
#include <string_view>

namespace tavik::cli {

// C0 controls and DEL as "\n", "\t", "\r", "\e", "\xNN"; the C1 controls (U+0080 to
// U+009F) as "\u0080"…; a byte that is no part of valid UTF-8 as "\xNN"; a backslash as
// "\\". Everything else, multi-byte characters included, stays as it is.
std::string escape_controls(std::string_view text);

}  // namespace tavik::cli
