/*
 * Turns a glob pattern into a flat list of tokens, then walks that list against a text with
 * backtracking. Parsing settles what depends on neighbouring characters, such as the meaning of a
 * double star or the end of a class, so matching can take one token at a time. The mode given at
 * parse time is stored with the tokens and read again during matching.
 */
#include "app_config/glob.hpp"

#include <cstddef>

namespace tavik::app_config {

namespace {

using Kind = GlobToken::Kind;

Error glob_error(std::string_view pattern, std::size_t pos, std::string_view reason) {
    return Error(fmt::format("glob pattern \"{}\": {} at position {}", pattern, reason, pos));
}

// Bytes are compared as unsigned values so that those above 127 keep their order where char is
// signed. For [!a-c] and 'b' the range hits, and negation turns that into false.
bool class_matches(const GlobToken& t, char c) {
    bool in = false;
    for (auto [lo, hi] : t.ranges) {
        auto uc = static_cast<unsigned char>(c);
        if (static_cast<unsigned char>(lo) <= uc && uc <= static_cast<unsigned char>(hi)) {
            in = true;
            break;
        }
    }
    return in != t.negated;
}

// Matches pattern tokens [pi..) against text [ti..) with a memo of failed states, so
// no pattern of stars can make the match exponential.
struct Matcher {
    const GlobPattern& p;
    std::string_view s;
    // One row per token and one column per text position, including the one past the end: with a
    // text of 4 bytes, state (2, 1) is entry 2 * 5 + 1 = 11.
    std::vector<std::uint8_t> failed;  // (pi, ti) known not to match

    bool path() const { return p.mode == GlobMode::path; }

    // Tokens for a single byte advance in the loop. A star token tries its possible ends by
    // recursion and returns from within its case, so each nested call accounts for one star token.
    bool run(std::size_t pi, std::size_t ti) {
        const std::size_t width = s.size() + 1;
        while (pi < p.tokens.size()) {
            const auto& t = p.tokens[pi];
            switch (t.kind) {
                case Kind::any_run:
                case Kind::any_depth:
                case Kind::any_dirs: {
                    if (failed[pi * width + ti] != 0) return false;
                    const bool crosses = t.kind != Kind::any_run || !path();
                    for (std::size_t k = ti;; ++k) {
                        // A run of whole directories is empty or ends on a separator.
                        const bool may_end = t.kind != Kind::any_dirs || k == ti || is_path_separator(s[k - 1]);
                        if (may_end && run(pi + 1, k)) return true;
                        if (k == s.size() || (!crosses && is_path_separator(s[k]))) break;
                    }
                    failed[pi * width + ti] = 1;
                    return false;
                }
                case Kind::literal:
                    if (ti == s.size()) return false;
                    // On Windows a slash in the pattern thus also matches a backslash in a path.
                    if (path() && is_path_separator(t.literal)) {
                        if (!is_path_separator(s[ti])) return false;
                    } else if (s[ti] != t.literal) {
                        return false;
                    }
                    break;
                case Kind::any_char:
                    if (ti == s.size() || (path() && is_path_separator(s[ti]))) return false;
                    break;
                case Kind::char_class:
                    // The separator test keeps a negated class such as [!a] from matching a
                    // separator in path mode.
                    if (ti == s.size() || (path() && is_path_separator(s[ti])) || !class_matches(t, s[ti])) {
                        return false;
                    }
                    break;
            }
            ++pi;
            ++ti;
        }
        return ti == s.size();
    }
};

}  // namespace

bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

Result<GlobPattern> parse_glob(std::string_view pattern, GlobMode mode) {
    GlobPattern out{std::string(pattern), mode, {}};
    const bool path = mode == GlobMode::path;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        GlobToken t;
        if (c == '*') {
            std::size_t n = 0;
            while (i + n < pattern.size() && pattern[i + n] == '*') ++n;
            if (n > 2) return std::unexpected(glob_error(pattern, i, "more than two stars in a row"));
            if (n == 2) {
                const bool starts = i == 0 || is_path_separator(pattern[i - 1]);
                const bool ends = i + 2 == pattern.size() || is_path_separator(pattern[i + 2]);
                if (path && !(starts && ends)) {
                    return std::unexpected(glob_error(pattern, i, "`**` must be a whole path component"));
                }
                i += 2;
                if (!path) {
                    t.kind = Kind::any_run;
                } else if (i < pattern.size()) {
                    // "a/**/b" also matches "a/b": the separator after `**` belongs to it.
                    t.kind = Kind::any_dirs;
                    ++i;
                } else {
                    t.kind = Kind::any_depth;
                }
            } else {
                t.kind = Kind::any_run;
                ++i;
            }
        } else if (c == '?') {
            t.kind = Kind::any_char;
            ++i;
        } else if (c == '[') {
            const std::size_t open = i;
            t.kind = Kind::char_class;
            ++i;
            if (i < pattern.size() && pattern[i] == '!') {
                t.negated = true;
                ++i;
            }
            // A ']' in first place is a member, so "[]]" matches a bracket and "[]" ends up
            // unclosed.
            bool first = true;
            bool closed = false;
            while (i < pattern.size()) {
                char lo = pattern[i];
                if (lo == ']' && !first) {
                    closed = true;
                    ++i;
                    break;
                }
                first = false;
                char hi = lo;
                // A hyphen just before the closing bracket is an ordinary member: "[a-]" yields
                // 'a' and '-'.
                if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
                    hi = pattern[i + 2];
                    if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(lo)) {
                        return std::unexpected(glob_error(pattern, i, "reversed range in a class"));
                    }
                    i += 3;
                } else {
                    ++i;
                }
                t.ranges.emplace_back(lo, hi);
            }
            if (!closed) return std::unexpected(glob_error(pattern, open, "unclosed character class"));
        } else {
            t.kind = Kind::literal;
            t.literal = c;
            ++i;
        }
        out.tokens.push_back(std::move(t));
    }
    return out;
}

bool glob_matches(const GlobPattern& pattern, std::string_view text) {
    // An empty pattern gets an empty table that is never indexed, and matches only an empty text.
    Matcher m{pattern, text, std::vector<std::uint8_t>(pattern.tokens.size() * (text.size() + 1), 0)};
    return m.run(0, 0);
}

std::string escape_glob(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // "a*]" becomes "a[*][]]", which relies on the parser taking a leading ']' as a member.
        if (c == '*' || c == '?' || c == '[' || c == ']') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace tavik::app_config
