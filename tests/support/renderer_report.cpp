/*
 * Makes the inputs for a loudness-report test: the report text, its time and timecode strings, a
 * bext payload, files with chosen modification times, and the process time zone.
 * renderer_time_text formats in whatever zone is in force, so a ScopedTimeZone must already be
 * alive when a test needs a fixed result. Failures in renderer_time_text, write_text and set_mtime
 * throw, while sha256sum_of answers nothing.
 */
#include "support/renderer_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include <fmt/format.h>

namespace tavik::test {

std::string renderer_report_text(const RendererReportSpec& s) {
    // Labels match whole, with their trailing blank: omitting "Range: " drops that line, omitting
    // "Range:" drops nothing.
    const auto omitted = [&s](std::string_view label) {
        return std::find(s.omit.begin(), s.omit.end(), label) != s.omit.end();
    };
    std::vector<std::string> lines;
    const auto add = [&](std::string_view label, const std::string& value) {
        if (!omitted(label)) lines.push_back(fmt::format("{}{}", label, value));
    };
    lines.push_back("Loudness Analysis Summary");
    lines.push_back("");
    add("Dolby Atmos Renderer - Version ", s.version);
    add("atmos_loudness_measurement_process_version ", s.process_version);
    add("Offline loudness analysis, ", s.analyzed_at);
    add("Layout analyzed: ", s.layout);
    add("Master file analyzed: ", s.master);
    // In and Out share one line under the label "In: ", so omitting that label removes both, and
    // `range_line` replaces both.
    add("In: ", s.range_line ? *s.range_line : fmt::format("{} Out: {}", s.in, s.out));
    lines.push_back("");
    add("Integrated (level-gated ITU-R BS.1770-4): ", s.integrated);
    // Pushed directly, so `omit` cannot remove it; its -20.4 differs from the default level-gated
    // -18.2, which tells the two apart in a result.
    lines.push_back("Integrated (speech-gated ITU-R BS.1770-4): -20.4 LKFS");
    lines.push_back("Speech percentage: 41.2 %");
    add("True peak: ", s.true_peak);
    add("Range: ", s.range);
    lines.push_back("Short-term max: -9.8 LUFS");
    lines.push_back("  Range: 99 LU (indented lines are not fields)");
    for (const auto& l : s.extra_lines) lines.push_back(l);
    const std::string_view eol = s.crlf ? "\r\n" : "\n";
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += eol;
    }
    return out;
}

std::string renderer_time_text(std::time_t utc) {
    std::tm tm{};
    if (!::localtime_r(&utc, &tm)) throw std::runtime_error("localtime_r failed");
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_year counts from 1900, so 124 prints as 2024; day 5 prints as " 5".
    return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {:04}", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

std::string timecode_text(double seconds, int fps) {
    const auto whole = static_cast<long long>(seconds);
    // Truncates the fraction: 1.5 s at 30 fps leaves 0.5 x 30 = 15, giving 00:00:01:15.
    const auto frames = static_cast<long long>((seconds - static_cast<double>(whole)) * fps);
    return fmt::format("{:02}:{:02}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60, frames);
}

Bytes bext_payload(std::uint64_t samples) {
    ByteBuilder b;
    // 338 zeros, 8 bytes of time reference, then 256 zeros make 602.
    b.zeros(338).u64(samples).zeros(602 - 346);
    return b.bytes;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> sha256sum_of(const std::filesystem::path& path) {
    const std::string cmd = "sha256sum '" + path.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    char buf[64] = {};
    const auto n = std::fread(buf, 1, sizeof buf, p);
    ::pclose(p);
    // The digest is the first 64 characters printed; a missing tool or unreadable file shows up as
    // a short read, as the exit status is not looked at.
    if (n != sizeof buf) return std::nullopt;
    return std::string(buf, sizeof buf);
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanoseconds) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = static_cast<long>(nanoseconds);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error(fmt::format("utimensat {}: {}", path.string(), std::strerror(errno)));
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv gave. An unset TZ leaves
    // `previous_` empty, so the destructor unsets it again instead of setting an empty text.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// TZ belongs to the whole process, so nested holders must end in reverse order for the first value
// to come back.
ScopedTimeZone::~ScopedTimeZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace tavik::test
