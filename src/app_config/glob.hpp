#pragma once
// Glob patterns over window labels, page addresses and file-system paths: the one
// pattern dialect of the front end's access rules.
//
//   ?        one character (in path mode not a separator)
//   *        any run of characters (in path mode not crossing a separator)
//   **       a whole path component: any run, separators included
//   [abc]    one character of the class; [a-z] ranges; [!abc] negates
//
// There is no backslash escape (a backslash separates paths on Windows); a meta
// character is taken literally by putting it in a class of its own, as `escape_glob`
// does. Patterns and texts are compared byte by byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavik::app_config {

enum class GlobMode : std::uint8_t {
    text,  // labels and addresses: `*` matches anything
    path,  // file-system paths: separators only match separators or `**`
};

struct GlobToken {
    enum class Kind : std::uint8_t {
        literal,
        any_char,
        any_run,
        any_depth,  // a trailing `**` in path mode: everything below
        any_dirs,   // `**` plus its separator in path mode: zero or more whole directories
        char_class,
    };
    Kind kind = Kind::literal;
    char literal = 0;
    bool negated = false;                      // char_class
    std::vector<std::pair<char, char>> ranges;  // char_class, inclusive
};

struct GlobPattern {
    std::string text;  // as written
    GlobMode mode = GlobMode::text;
    std::vector<GlobToken> tokens;
};

// Parse a pattern; an unclosed class, an empty class, `***`, or (in path mode) a `**`
// that is not a whole path component is an error naming the position.
Result<GlobPattern> parse_glob(std::string_view pattern, GlobMode mode = GlobMode::text);

// Whether the whole text matches. Linear in the pattern length times the text length.
bool glob_matches(const GlobPattern& pattern, std::string_view text);

// The text as a pattern that matches exactly itself.
std::string escape_glob(std::string_view text);

// Whether a byte separates path components on this platform.
bool is_path_separator(char c);

}  // namespace tavik::app_config
