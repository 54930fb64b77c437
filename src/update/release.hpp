#pragma once
// The release description the update endpoint serves (its version is judged by
// app_config/version.hpp). The description is a JSON object:
//
//   {"version": "1.0.15",
//    "notes": "What changed",                       optional
//    "pub_date": "2025-03-01T23:30:00-05:00",       optional, RFC 3339 with its offset
//    "platforms": {"linux-x86_64": {"url": "https://…/tavik-qc-1.0.15-linux-x86_64.tar.gz",
//                                   "signature": "<the package's .minisig file text>"}}}
//
// `scripts/package` writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_config/context.hpp"
#include "core/error.hpp"

namespace tavik::update {

// The description is small; anything larger is refused before it is read.
inline constexpr std::uint64_t kMaxReleaseDescriptionBytes = 1024 * 1024;
// A release's version names its folder and is shown to the user; no real one is longer.
inline constexpr std::size_t kMaxVersionBytes = 64;

// A publication time as the description states it: the local date and time in its own
// UTC offset.
struct PublicationTime {
    std::int32_t year = 0;
    std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::int32_t offset_minutes = 0;  // east of UTC
};
Result<PublicationTime> parse_publication_time(std::string_view rfc3339);
// The date in its own offset: "2025-03-01" (the year at least four digits, signed when
// below zero).
std::string publication_date_text(const PublicationTime& t);

struct PlatformPackage {
    std::string url;
    std::string signature;  // the .minisig file text; empty when the entry has none
};

struct ReleaseDescription {
    std::string version;  // exactly as written
    std::optional<std::string> notes;
    std::optional<PublicationTime> pub_date;
    std::optional<PlatformPackage> package;  // the entry of the platform asked for
};
Result<ReleaseDescription> parse_release_description(std::string_view json_text, std::string_view platform);

// This build's platform key: "linux-x86_64", "linux-aarch64".
std::string_view current_platform();

}  // namespace tavik::update
