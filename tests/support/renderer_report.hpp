#pragma once
// Test fixtures for the Dolby Atmos Renderer loudness-report import: report texts with the
// Renderer's labels (LF or CR LF line ends, "---" values, any value text), analysis times
// and timecodes written the Renderer's way, a Broadcast Wave bext chunk with a time
// reference, file modification times set to the nanosecond, and a time zone held for
// the length of a test.
//
//   RendererReportSpec r;
//   r.master = master.string();
//   r.analyzed_at = renderer_time_text(t0 + 5);     // local time of the TZ in force
//   r.in = timecode_text(3600.0, 30);
//   write_text(dir / "report.txt", renderer_report_text(r));
//   set_mtime(master, t0, 0);
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/wav_writer.hpp"

namespace tavik::test {

struct RendererReportSpec {
    std::string version = "5.2.0 (build 0042)";
    std::string process_version = "1.0";
    std::string analyzed_at = "Tue Mar  5 14:03:09 2024";
    std::string layout = "Dolby Atmos";
    std::string master;
    std::string in = "00:00:00:00";
    std::string out = "00:00:01:00";
    std::string integrated = "-18.2 LKFS";
    std::string true_peak = "-1.3 dBTP";
    std::string range = "7.5 LU";
    bool crlf = false;
    // Written as "In: {in} Out: {out}" unless set, then as "In: {range_line}".
    std::optional<std::string> range_line;
    // Labels to leave out, and whole lines to add at the end.
    std::vector<std::string> omit;
    std::vector<std::string> extra_lines;
};

// The report text: a heading, the labelled lines, a few lines the import ignores (which
// resemble labelled ones, e.g. the speech-gated integrated loudness), then the extras.
std::string renderer_report_text(const RendererReportSpec& spec);

// An instant (seconds since 1970 UTC) as the Renderer writes its local analysis time:
// "Www Mmm D HH:MM:SS YYYY", the day padded with a blank to two places.
std::string renderer_time_text(std::time_t utc);

// "hh:mm:ss:ff" of a position in seconds at a whole frame rate (frames rounded down).
std::string timecode_text(double seconds, int fps);

// A bext payload of 602 bytes whose time reference (offset 338) is `samples`.
Bytes bext_payload(std::uint64_t samples);

void write_text(const std::filesystem::path& path, const std::string& text);

// The digest the coreutils sha256sum tool prints for a file, or nothing when the tool
// cannot be run.
std::optional<std::string> sha256sum_of(const std::filesystem::path& path);

// Sets the last-write (and access) time of a file; throws on failure.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanoseconds = 0);

// Holds TZ at a POSIX zone text ("UTC0", "CET-1CEST,M3.5.0,M10.5.0/3") and restores the
// previous value on destruction.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace tavik::test
