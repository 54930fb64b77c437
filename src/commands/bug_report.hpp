#pragma once
// The problem-report metadata: five short texts the front end puts into the draft of a
// problem report (product name, version, build kind, operating-system version, processor
// architecture). The operating-system text comes from two string values of the system's
// registry key of the current Windows version, read through a small access layer so that
// the reading rules can be driven by a stand-in key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/context.hpp"

namespace tavik {

// ---- registry access ----------------------------------------------------------------------

// The kinds of registry value the reading rules tell apart.
enum class RegistryType : std::uint8_t { sz, expand_sz, other };

struct RegistryValueInfo {
    RegistryType type = RegistryType::other;
    std::uint64_t size = 0;  // bytes
};

struct RegistryValueData {
    RegistryType type = RegistryType::other;
    std::vector<std::uint8_t> bytes;  // as returned (UTF-16LE for string values)
};

// One opening of HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion (64-bit
// view, read access); the key is closed when the last copy is dropped.
struct RegistryKey {
    // A value's type and size; none when the query fails (no such value).
    std::function<std::optional<RegistryValueInfo>(std::string_view name)> query;
    // A value read into a buffer of `capacity` bytes; none when the read fails, also when
    // the value no longer fits.
    std::function<std::optional<RegistryValueData>(std::string_view name, std::size_t capacity)> read;
};

// Opens the key anew; none when it does not open.
using RegistryOpener = std::function<std::optional<RegistryKey>()>;

// The current-version key of this system. Where there is no Windows registry, the key never
// opens.
RegistryOpener system_version_key();

// One string value of the current-version key, opened for this value alone: a REG_SZ of
// 1 to 1,024 bytes, decoded from UTF-16 (an unpaired surrogate as U+FFFD), with NUL and
// white space trimmed from both ends. None when the key or the value is missing, the value
// is of another type or size, or nothing is left after trimming.
std::optional<std::string> windows_version_text(const RegistryOpener& key, std::string_view value_name);

// "Windows {DisplayVersion} (build {CurrentBuildNumber})", "Windows {DisplayVersion}",
// "Windows build {CurrentBuildNumber}" or "Windows", by which of the two values are there.
std::string operating_system_text(const RegistryOpener& key);

// ---- the record -------------------------------------------------------------------------

struct BugReportMetadata {
    std::string app_display_name;  // appDisplayName
    std::string version;           // version
    std::string build;             // build
    std::string mac_os_version;    // macOSVersion: the operating-system text on every platform
    std::string architecture;      // architecture
    bool operator==(const BugReportMetadata&) const = default;
};

inline constexpr std::string_view kBugReportBuild = "windows-x64";
inline constexpr std::string_view kBugReportArchitecture = "x86_64";

// The product name (else the package name) and the version text of `app`, the fixed build
// and architecture, and the operating-system text read from `key`.
BugReportMetadata bug_report_metadata(const app_config::AppIdentity& app, const RegistryOpener& key);

// {"appDisplayName":…,"version":…,"build":…,"macOSVersion":…,"architecture":…}
std::string serialize_bug_report_metadata(const BugReportMetadata& m);

}  // namespace tavik
