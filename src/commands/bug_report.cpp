/*
 * Gathers the product, build and system texts of a problem report and writes them as one JSON
 * object. The Windows path opens a registry key through a caller-supplied opener, decodes two
 * UTF-16 values and words them; the Linux path first collects facts from os-release and uname,
 * then words those. On both paths a missing or blank text becomes an empty optional, so the
 * wording functions pick a shorter sentence instead of failing. No state is kept between calls.
 */
#include "commands/bug_report.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/json_writer.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"

namespace tavik {

namespace {

// Longer values are not what the version key holds; they are refused before any buffer is
// reserved.
constexpr std::uint64_t kMaxValueBytes = 1024;

// The caller must keep units at or below half of bytes.size(), since the indexing is unchecked.
std::vector<char32_t> decode_utf16le(const std::vector<std::uint8_t>& bytes, std::size_t units) {
    std::vector<char32_t> out;
    out.reserve(units);
    const auto unit = [&](std::size_t i) {
        // Low byte first: the bytes 3D D8 give 0xD83D.
        return static_cast<char16_t>(bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half of a pair carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600, and the extra increment steps over the low half.
                out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate reaching this point has no partner. The unit after an unpaired high one is
        // not consumed, so it is still decoded on its own.
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : char32_t{u});
    }
    return out;
}

bool nul_or_space(char32_t c) { return c == 0 || is_unicode_space(c); }

// Folds blank text into none, so that callers need to test only the optional.
std::optional<std::string> present(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    const auto trimmed = trim_unicode_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// The opener yields no key, so operating_system_text() given this one answers plain "Windows".
RegistryOpener system_version_key() {
    return [] { return std::optional<RegistryKey>(); };
}

std::optional<std::string> windows_version_text(const RegistryOpener& open, std::string_view value_name) {
    if (!open) return std::nullopt;
    const std::optional<RegistryKey> key = open();
    if (!key || !key->query || !key->read) return std::nullopt;
    const auto info = key->query(value_name);
    // The size limit is checked first, so the rounding below cannot overflow and at most 1,024
    // bytes are asked for.
    if (!info || info->type != RegistryType::sz || info->size == 0 || info->size > kMaxValueBytes)
        return std::nullopt;
    // Rounds an odd byte count up to whole units: a size of 5 reserves 3 units, a buffer of 6
    // bytes.
    const std::size_t reserved_units = static_cast<std::size_t>((info->size + 1) / 2);
    const auto data = key->read(value_name, reserved_units * 2);
    // A reader that hands back more than the buffer holds has not read into it.
    if (!data || data->type != RegistryType::sz || data->bytes.size() > reserved_units * 2) return std::nullopt;
    // Counts whole units actually returned, which may be fewer than reserved. Five bytes give 2
    // units and the odd last byte is dropped.
    const std::size_t units = std::min(reserved_units, data->bytes.size() / 2);
    const auto points = decode_utf16le(data->bytes, units);
    auto first = std::find_if_not(points.begin(), points.end(), nul_or_space);
    // The backward search stops at first, so a value of nothing but NULs and spaces gives first ==
    // last. NULs between other characters are kept.
    auto last = std::find_if_not(points.rbegin(), std::make_reverse_iterator(first), nul_or_space).base();
    if (first == last) return std::nullopt;
    std::string text;
    for (auto it = first; it != last; ++it) append_code_point(text, *it);
    return text;
}

// The two values are read through separate openings of the key, so one can be missing without
// losing the other.
std::string operating_system_text(const RegistryOpener& key) {
    const auto display = present(windows_version_text(key, "DisplayVersion"));
    const auto number = present(windows_version_text(key, "CurrentBuildNumber"));
    if (display && number) return fmt::format("Windows {} (build {})", *display, *number);
    if (display) return fmt::format("Windows {}", *display);
    if (number) return fmt::format("Windows build {}", *number);
    return "Windows";
}

BugReportMetadata bug_report_metadata(const app_config::AppIdentity& app, const RegistryOpener& key) {
    // The fields are filled by position and are all strings, so a changed order would still
    // compile; keep it as declared in the struct.
    return BugReportMetadata{
        app.product_name ? *app.product_name : app.package_name,
        app_config::semver_text(app.version),
        std::string(kBugReportBuild),
        operating_system_text(key),
        std::string(kBugReportArchitecture),
    };
}

std::optional<std::string> os_release_pretty_name(std::string_view text) {
    std::optional<std::string> found;
    for (std::string_view line : split_lines(text)) {
        constexpr std::string_view key = "PRETTY_NAME=";
        if (!line.starts_with(key)) continue;
        std::string_view raw = line.substr(key.size());
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            raw.remove_prefix(1);
            // A missing closing quote is tolerated: the rest of the line is then the value.
            if (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Inside double quotes a backslash escapes the shell's special characters.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size() &&
                    std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
                    // Skips the backslash so that the escaped character is the one appended: A
                    // \"B\" becomes A "B". Before other characters, or at the end, the backslash
                    // stays.
                    ++i;
                }
                value += raw[i];
            }
        } else {
            value = raw;
        }
        found = std::move(value);  // the last assignment wins, as in the shell
    }
    // Blankness is judged after the last assignment is chosen, so a final empty one gives none
    // even if an earlier line held a name.
    return present(found ? std::optional<std::string>(utf8_lossy(*found)) : std::nullopt);
}

LinuxSystemFacts read_linux_system_facts(const std::optional<std::filesystem::path>& os_release) {
    LinuxSystemFacts facts;
    // A named file replaces both system paths; if it cannot be opened, the system's own are not
    // tried instead.
    const std::vector<std::filesystem::path> candidates =
        os_release ? std::vector<std::filesystem::path>{*os_release}
                   : std::vector<std::filesystem::path>{"/etc/os-release", "/usr/lib/os-release"};
    for (const auto& path : candidates) {
        std::error_code ec;
        // The error_code overload makes a path that cannot be examined count as not regular rather
        // than throw.
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        auto in = ReadFile::open(path);
        if (!in) continue;
        constexpr std::size_t kMaxBytes = 64 * 1024;
        const auto text = read_up_to(*in, kMaxBytes);
        // The first file that opens settles the matter, even when reading it fails or it holds no
        // name; the loop then ends.
        facts.pretty_name = os_release_pretty_name(text ? *text : std::string());
        break;
    }
    utsname u{};
    if (uname(&u) == 0) facts.kernel_release = present(utf8_lossy(std::string_view(u.release)));
    return facts;
}

std::string linux_system_text(const LinuxSystemFacts& facts) {
    const auto pretty = present(facts.pretty_name);
    const auto kernel = present(facts.kernel_release);
    if (pretty && kernel) return fmt::format("{} (kernel {})", *pretty, *kernel);
    if (pretty) return *pretty;
    if (kernel) return fmt::format("Linux kernel {}", *kernel);
    return "Linux";
}

BugReportMetadata linux_bug_report_metadata(const app_config::AppIdentity& app, const LinuxSystemFacts& facts) {
    std::string machine;
    utsname u{};
    // If uname fails, machine stays empty, which selects "linux-x64" and the fixed architecture
    // text below.
    if (uname(&u) == 0) machine = u.machine;
    const bool arm = machine == "aarch64" || machine == "arm64";
    return BugReportMetadata{
        app.product_name ? *app.product_name : app.package_name,
        app_config::semver_text(app.version),
        arm ? "linux-arm64" : "linux-x64",
        linux_system_text(facts),
        machine.empty() ? std::string(kBugReportArchitecture) : utf8_lossy(machine),
    };
}

std::string serialize_bug_report_metadata(const BugReportMetadata& m) {
    json::Writer w;
    {
        // The inner block ends the object writer's life before the text is taken from w.
        auto o = w.object();
        json::serialize_field_string(o, "appDisplayName", m.app_display_name);
        json::serialize_field_string(o, "version", m.version);
        json::serialize_field_string(o, "build", m.build);
        json::serialize_field_string(o, "macOSVersion", m.mac_os_version);
        json::serialize_field_string(o, "architecture", m.architecture);
    }
    return w.take();
}

}  // namespace tavik
