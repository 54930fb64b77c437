/*
 * Checks that escape_controls turns control characters, invalid UTF-8 bytes and backslashes into
 * visible escapes and passes printable UTF-8 through.
 */
#include "cli/terminal_text.hpp"

#include <gtest/gtest.h>

namespace tavik::cli {
namespace TAVIK_UNITY_ID {

TEST(EscapeControls, ShowsWhatCouldDriveATerminalAndKeepsTheRest) {
    // Length 8 keeps the text after the embedded NUL, and the C1 literal is split so that \x9b
    // does not swallow the digits 31.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text: 1.0.15", "plain text: 1.0.15"},
        {"\x1b]0;owned\x07title", "\\e]0;owned\\x07title"},
        {"\x1b[2J\x1b[31mred", "\\e[2J\\e[31mred"},
        {"line\r\nnext\ttab", "line\\r\\nnext\\ttab"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"C1 \xc2\x9b" "31m and NEL \xc2\x85", "C1 \\u009b31m and NEL \\u0085"},
        {"lone \x9b and cut \xe2\x82", "lone \\x9b and cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"keeps ≥ ± — é 🎧 \xc2\xa0", "keeps ≥ ± — é 🎧 \xc2\xa0"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(escape_controls(text), shown) << shown;
}

}  // namespace
}  // namespace tavik::cli
