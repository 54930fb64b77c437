#pragma once
// The problem-report metadata: five short texts the front end puts into the draft of a
// problem report (product name, version, build kind, operating-system version, processor
// architecture). The operating-system text comes from two string values of the system's
// registry key of the current Windows version, read through a small access layer so that
// the reading rules can be driven by a stand-in key. On Linux the text names the
// distribution (PRETTY_NAME of os-release) and the kernel release instead, and the build
// names the real platform.
#include <cstddef>
#include <filesystem>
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

// ---- Linux ------------------------------------------------------------------------------

// What the system says of itself: the distribution's PRETTY_NAME and the kernel release.
struct LinuxSystemFacts {
    std::optional<std::string> pretty_name;
    std::optional<std::string> kernel_release;
};

// PRETTY_NAME of an os-release text (quoted or not, shell escapes undone); none when it is
// missing or blank.
std::optional<std::string> os_release_pretty_name(std::string_view text);

// Reads `os_release` (at most 64 KiB; the system's /etc/os-release, else
// /usr/lib/os-release, when none is named) and the running kernel's release.
LinuxSystemFacts read_linux_system_facts(const std::optional<std::filesystem::path>& os_release = std::nullopt);

// "{PRETTY_NAME} (kernel {release})", "{PRETTY_NAME}", "Linux kernel {release}" or
// "Linux", by which of the two are known.
std::string linux_system_text(const LinuxSystemFacts& facts);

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

// The product name (else the package name) and the version text of `app`, the fixed
// Windows build and architecture, and the operating-system text read from `key`.
BugReportMetadata bug_report_metadata(const app_config::AppIdentity& app, const RegistryOpener& key);

// The same record for a Linux system: build "linux-x64" (or "linux-arm64"), the system text
// of `facts` and the processor the kernel reports ("x86_64").
BugReportMetadata linux_bug_report_metadata(const app_config::AppIdentity& app, const LinuxSystemFacts& facts);

// {"appDisplayName":…,"version":…,"build":…,"macOSVersion":…,"architecture":…}
std::string serialize_bug_report_metadata(const BugReportMetadata& m);

}  // namespace tavik
