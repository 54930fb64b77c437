/*
 * Reads a version text into numbers, pre-release and build, writes such a value back, and orders
 * two of them. The parser cuts a view from the left, part by part, and stops at the first fault
 * with a message quoting the text. Ordering compares the three numbers first and then the
 * pre-release identifiers, split at their dots.
 */
#include "app_config/version.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace tavik::app_config {

namespace {

// Empty pieces are kept: "a..b" gives three and an empty text gives one. The pieces are views into
// the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        auto dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

bool all_digits(std::string_view s) {
    // An empty piece is not a number, which also keeps size() - 1 from wrapping in
    // compare_pre_release.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
    if (a == b) return std::strong_ordering::equal;
    if (a.empty()) return std::strong_ordering::greater;  // a release ranks above its pre-releases
    if (b.empty()) return std::strong_ordering::less;
    auto as = split_dots(a), bs = split_dots(b);
    for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
        const bool an = all_digits(as[i]), bn = all_digits(bs[i]);
        if (an && bn) {
            // Numbers compare by value; leading zeros aside, a longer number is larger.
            auto x = as[i].substr(std::min(as[i].find_first_not_of('0'), as[i].size() - 1));
            // For an all-zero identifier the search finds nothing and the minimum keeps its last
            // digit: "000" becomes "0", "007" becomes "7".
            auto y = bs[i].substr(std::min(bs[i].find_first_not_of('0'), bs[i].size() - 1));
            // Comparing the digits as text means no identifier is too long to compare. "9" against
            // "10" is settled by length, 1 against 2; at equal length, text order is number order.
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x.compare(y); c != 0) return c <=> 0;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = as[i].compare(bs[i]); c != 0) {
            return c <=> 0;
        }
    }
    // The shared identifiers are all equal here, so the longer list ranks higher: "beta" comes
    // before "beta.1".
    return as.size() <=> bs.size();
}

bool is_version_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_version_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A dot-separated list of non-empty identifiers; in a pre-release a numeric identifier
// has no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        bool numeric = true;
        for (char c : part) {
            if (!is_ident_char(c)) return false;
            numeric = numeric && is_version_digit(c);
        }
        if (numeric_without_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    auto bad = [&](std::string_view why) { return failf("version \"{}\": {}", text, why); };
    SemVer v;
    std::string_view rest = text;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        std::size_t n = 0;
        while (n < rest.size() && is_version_digit(rest[n])) ++n;
        if (n == 0) return bad(fmt::format("expected the {} version number", names[i]));
        // A lone "0" passes; "01" does not.
        if (n > 1 && rest[0] == '0') return bad(fmt::format("leading zero in the {} version number", names[i]));
        // These n characters are known to be digits, so the one failure left is a number over 64
        // bits.
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, *parts[i]);
        if (ec != std::errc{}) return bad(fmt::format("the {} version number is too large", names[i]));
        rest.remove_prefix(n);
        if (i < 2) {
            if (rest.empty() || rest[0] != '.') return bad(fmt::format("expected '.' after the {} version number", names[i]));
            rest.remove_prefix(1);
        }
    }
    if (rest.starts_with('-')) {
        auto end = rest.find('+');
        // The view starts after the hyphen, so the length is one less than the position of '+': in
        // "-beta.1+b7" that is 7, and six characters are taken.
        v.pre_release = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
        if (!valid_identifiers(v.pre_release, true)) return bad("invalid pre-release");
        // The '+' stays at the front of the rest, for the build branch below to find.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (rest.starts_with('+')) {
        v.build = std::string(rest.substr(1));
        // Build identifiers may have leading zeros, so "+001" passes; a second '+' is refused as
        // no identifier character.
        if (!valid_identifiers(v.build, false)) return bad("invalid build metadata");
        rest = {};
    }
    if (!rest.empty()) return bad(fmt::format("unexpected character '{}' after the version", rest[0]));
    return v;
}

std::string semver_text(const SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre_release.empty()) out += "-" + v.pre_release;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Versions that differ in build alone come out equal here, though operator== tells them apart.
    return compare_pre_release(a.pre_release, b.pre_release);
}

Result<SemVer> parse_release_version(std::string_view text) {
    // One small "v" is dropped, and an error then quotes the text without it.
    if (text.starts_with('v')) text.remove_prefix(1);
    return parse_semver(text);
}

}  // namespace tavik::app_config
