#pragma once
// Version texts: the program's own and a release's, read, written back and ordered.
//
//   auto v = parse_semver("2.0.0-beta.1+b7");          // {2, 0, 0, "beta.1", "b7"}
//   semver_text(*v);                                   // "2.0.0-beta.1+b7"
//   auto r = parse_release_version("v1.0.15");         // a release may say "v"
//   compare_versions(*r, *v) > 0                       // semantic-version precedence
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik::app_config {

// A semantic version: MAJOR.MINOR.PATCH with an optional "-pre-release" and "+build".
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty: none
    std::string build;        // empty: none
    bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);
// The version written back: "1.0.14", "2.0.0-beta.1+b7".
std::string semver_text(const SemVer& v);

// A version text of a release, with or without a leading "v".
Result<SemVer> parse_release_version(std::string_view text);

// Semantic-version precedence: numbers first, a pre-release below its release, pre-release
// identifiers compared one by one (numeric ones as numbers, below alphanumeric ones);
// build metadata does not count.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace tavik::app_config
