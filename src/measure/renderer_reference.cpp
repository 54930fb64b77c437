/*
 * Imports the figures of a Renderer text report into a loudness result, but only after tying the
 * report to the ADM master it names. Labelled lines are cut out of the text and go to strict
 * parsers for numbers, timestamps and timecodes. The import then compares paths, write times,
 * analysis time and covered range, stopping at the first failure with its message. File stamps
 * taken before hashing are compared again afterwards, so the order of those steps matters. The
 * result is a copy of the caller's measurement with the figures replaced and the earlier
 * measurement kept inside the reference.
 */
#include "measure/renderer_reference.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/io.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "readers/wav.hpp"

namespace tavik {
namespace {

namespace labels = renderer_labels;

// ---------------------------------------------------------------------------------------
// Numbers, with the messages the import passes on

constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
constexpr std::string_view kIntInvalid = "invalid digit found in string";
constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
constexpr std::string_view kFloatInvalid = "invalid float literal";

// An unsigned 32-bit decimal: an optional leading "+", then digits only.
Result<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty()) return fail(std::string(kIntEmpty));
    if (text.front() == '+') text.remove_prefix(1);
    // A lone "+" ends up here and counts as an invalid digit, not as empty input.
    if (text.empty()) return fail(std::string(kIntInvalid));
    // The 64-bit accumulator cannot overflow, because the limit is checked after each digit:
    // 4294967295 passes, while 4294967296 stops at its last digit.
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(std::string(kIntInvalid));
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return fail(std::string(kIntTooLarge));
    }
    return static_cast<std::uint32_t>(v);
}

// A decimal number (sign, fraction, exponent; inf, infinity and nan in any case).
Result<double> parse_number(std::string_view text) {
    if (text.empty()) return fail(std::string(kFloatEmpty));
    // Infinity and NaN get through here, so callers have to apply their own range or finiteness
    // check.
    if (auto v = parse_f64(text)) return *v;
    return fail(std::string(kFloatInvalid));
}

// The pieces of a text between its colons.
std::vector<std::string_view> split_colons(std::string_view text) {
    // Empty pieces are kept, so "1::2" gives three parts and an empty text gives one. Callers rely
    // on the exact count to tell the formats apart. The parts are views into the caller's text and
    // must not outlive it.
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const auto colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) return parts;
        from = colon + 1;
    }
}

// ---------------------------------------------------------------------------------------
// Files

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;

    // Equality covers size and both time fields, so a change in size shows up even when the write
    // time is the same.
    bool operator==(const FileStamp&) const = default;
    // Last-write order at the file system's full resolution.
    bool written_after(const FileStamp& o) const {
        // Nanoseconds decide only when the seconds are equal. Identical times count as not written
        // after, in either direction.
        return mtime_sec != o.mtime_sec ? mtime_sec > o.mtime_sec : mtime_nsec > o.mtime_nsec;
    }
};

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Result<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so this is the stamp of the target file and not of the link.
    if (::stat(path.c_str(), &st) != 0) return fail(io_error(errno));
    return stamp_of(st);
}

// The stamp of the file a handle reads, whatever its path names by now.
Result<FileStamp> file_stamp(const ReadFile& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return fail(io_error(errno));
    return stamp_of(st);
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    // Links, "." and ".." are resolved, so two spellings of one file compare equal. The path has
    // to exist; a missing file is an error here.
    auto p = std::filesystem::canonical(path, ec);
    if (ec) return fail(io_error(ec.value()));
    return p;
}

// The whole report as UTF-8 text. At most one byte more than the limit is read, so a file
// that grew after its size was checked is still refused without reading it all.
Result<std::string> read_report_text(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    std::string text(kRendererReportMaxBytes + 1, '\0');
    std::size_t have = 0;
    // A read may deliver less than was asked for, so reading goes on until a read returns nothing
    // or the extra byte is filled.
    while (have < text.size()) {
        auto n = file->read_some(std::as_writable_bytes(std::span(text.data() + have, text.size() - have)));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        have += *n;
    }
    if (have > kRendererReportMaxBytes) return fail("Renderer summary is too large");
    text.resize(have);
    if (utf8_first_fault(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// ---------------------------------------------------------------------------------------
// The analysis time

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The order matters: the position in this table plus one becomes the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, which the timestamp parser has checked beforehand; at most four of them
// arrive, so an int is wide enough.
int digits_value(std::string_view d) {
    int v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return v;
}

// 2000 is a leap year through the 400 rule, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table directly.
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

struct LocalTime {
    int year, month, day, hour, minute, second;
};

// The instant of a local calendar time under this machine's time-zone rules for that
// date. A time that falls into a daylight-saving gap does not exist and gives nothing; a
// time that occurs twice (the repeated hour) gives the earlier instant.
std::optional<std::int64_t> local_to_utc(const LocalTime& t) {
    std::optional<std::int64_t> best;
    // Both daylight-saving states are tried, since the text does not say which one applied. In the
    // repeated hour both can succeed.
    for (int dst : {0, 1}) {
        // Built anew in each pass because mktime normalises the fields in place.
        std::tm tm{};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = dst;
        // -1 is also a valid result, one second before the epoch, so only a changed errno tells a
        // failure from it.
        errno = 0;
        const std::time_t r = std::mktime(&tm);
        if (r == static_cast<std::time_t>(-1) && errno != 0) continue;
        // mktime moves times it had to adjust; only a reading that comes back unchanged
        // under the same daylight-saving state is this local time.
        if (tm.tm_isdst != dst || tm.tm_year != t.year - 1900 || tm.tm_mon != t.month - 1 || tm.tm_mday != t.day ||
            tm.tm_hour != t.hour || tm.tm_min != t.minute || tm.tm_sec != t.second)
            continue;
        const auto v = static_cast<std::int64_t>(r);
        // For 02:30 in the repeated hour of a UTC+1 zone, standard time gives 01:30 UTC and
        // daylight time 00:30 UTC; the latter is kept.
        if (!best || v < *best) best = v;
    }
    return best;
}

// ---------------------------------------------------------------------------------------
// The ADM programme start

Result<double> programme_start_seconds(std::string_view text) {
    // Takes hours, minutes and seconds with a fraction: "01:00:10.5" becomes 3600 + 0 + 10.5 =
    // 3610.5.
    const auto parts = split_colons(text);
    if (parts.size() != 3) return fail("unsupported ADM programme start");
    auto hours = parse_u32(parts[0]);
    if (!hours) return fail(hours.error());
    auto minutes = parse_u32(parts[1]);
    if (!minutes) return fail(minutes.error());
    auto seconds = parse_number(parts[2]);
    if (!seconds) return fail(seconds.error());
    // The negated form also refuses NaN, for which both comparisons are false.
    if (*minutes >= 60 || !(*seconds >= 0.0 && *seconds < 60.0)) return fail("invalid ADM programme start");
    return static_cast<double>(*hours) * 3600.0 + static_cast<double>(*minutes) * 60.0 + *seconds;
}

// Where a bext chunk keeps its time reference, and the payload that holds it.
constexpr std::uint64_t kBextTimeReferenceOffset = 338;
// Offset 338 plus the 8 bytes of the time reference; a shorter chunk cannot hold the whole field.
constexpr std::uint64_t kBextMinPayload = 346;

// The Broadcast Wave time reference (samples since midnight) in seconds; nothing when the
// master has none.
Result<std::optional<double>> bext_start_seconds(const ReadFile& master, const MasterTiming& timing,
                                                 std::uint32_t sample_rate) {
    // A missing time reference is a success without a value, so the caller can tell it from a
    // failed read.
    if (!timing.time_reference_at) return std::optional<double>{};
    std::array<std::byte, 8> b{};
    if (auto r = master.pread_exact(*timing.time_reference_at, b); !r) return fail(r.error());
    const std::uint64_t samples = le64(b.data());
    // At 48 kHz, 172800000 samples are 3600 seconds, one hour after midnight.
    return std::optional<double>(static_cast<double>(samples) / static_cast<double>(sample_rate));
}

// The frame rates a Renderer report may have been counted at, most common first.
constexpr std::array<double, 9> kRendererFrameRates = {
        24.0, 25.0, 30.0, 48.0, 50.0, 60.0, 24000.0 / 1001.0, 30000.0 / 1001.0, 60000.0 / 1001.0};

// A missing value passes, as a report may show "---" for a figure; both limits are inclusive.
bool in_range(std::optional<double> v, double lo, double hi) { return !v || (*v >= lo && *v <= hi); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Report fields

Result<std::string> renderer_report_field(std::string_view text, std::string_view label) {
    std::optional<std::string_view> found;
    std::size_t from = 0;
    // The bound includes the text's end, so the empty line after a final newline is visited as
    // well, and the loop ends there.
    while (from <= text.size()) {
        const auto nl = text.find('\n', from);
        std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The label has to start the line, without indentation. Scanning goes on after a hit,
        // because a second line with the same label makes the report ambiguous and is refused.
        if (line.starts_with(label)) {
            if (found) return fail(fmt::format("duplicate Renderer report field {}", label));
            found = line.substr(label.size());
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    if (!found) return fail(fmt::format("Renderer report missing {}", label));
    return std::string(trim_unicode_space(*found));
}

Result<std::optional<double>> renderer_report_value(std::string_view text, std::string_view label,
                                                    std::string_view unit) {
    auto field = renderer_report_field(text, label);
    if (!field) return fail(field.error());
    const std::string_view value = *field;
    // The dashes stand for a figure without a value. That is a valid outcome, unlike a missing
    // line, which has already failed above.
    if (value == "---") return std::optional<double>{};
    // The unit must match exactly in spelling and case. With "LKFS", the field "-23.1 LKFS" leaves
    // "-23.1 ", and the trim below removes the blank.
    if (!value.ends_with(unit)) return fail(fmt::format("invalid unit for {}", label));
    auto number = parse_number(trim_unicode_space(value.substr(0, value.size() - unit.size())));
    if (!number) return fail(fmt::format("invalid value for {}", label), number.error());
    // The number parser accepts "inf" and "nan", so they have to be stopped here.
    if (!std::isfinite(*number)) return fail(fmt::format("nonfinite Renderer report value for {}", label));
    return std::optional<double>(*number);
}

// ---------------------------------------------------------------------------------------
// Time and timecode

Result<std::int64_t> parse_renderer_timestamp(std::string_view text) {
    // "Unsupported" is returned when the text has a different shape, "invalid" when the shape fits
    // but the date or time cannot be used.
    const auto unsupported = [] { return fail("unsupported Renderer analysis timestamp"); };
    const auto invalid = [] { return fail("invalid Renderer analysis timestamp"); };
    if (text.size() < 23 || std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; }))
        return unsupported();

    // Www Mmm D HH:MM:SS YYYY, the day with one or two digits and maybe one extra blank.
    std::string_view rest = text;
    // Cuts the next n characters off the front. Near the end it returns fewer, so a truncated text
    // fails the comparisons instead of being read past its end.
    const auto take = [&rest](std::size_t n) {
        const auto head = rest.substr(0, n);
        rest.remove_prefix(std::min(n, rest.size()));
        return head;
    };
    // Only membership in the table is tested; the weekday is not compared with the date.
    if (std::find(kWeekdays.begin(), kWeekdays.end(), take(3)) == kWeekdays.end() || take(1) != " ")
        return unsupported();
    const auto month_it = std::find(kMonths.begin(), kMonths.end(), take(3));
    if (month_it == kMonths.end() || take(1) != " ") return unsupported();
    // Day 5 may be padded to the width of two digits, as in "Jan  5".
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    // Counting may reach three, so that a day such as "123" is seen as too long and refused.
    std::size_t day_digits = 0;
    while (day_digits < rest.size() && day_digits < 3 && is_digit(rest[day_digits])) ++day_digits;
    if (day_digits < 1 || day_digits > 2) return unsupported();
    const auto day_text = take(day_digits);
    if (take(1) != " ") return unsupported();
    const auto time_text = take(8);
    if (time_text.size() != 8 || time_text[2] != ':' || time_text[5] != ':') return unsupported();
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u})
        if (!is_digit(time_text[i])) return unsupported();
    if (take(1) != " ") return unsupported();
    // The year must be all that is left, so trailing text such as a zone name makes the format
    // unsupported.
    if (rest.size() != 4 || !std::all_of(rest.begin(), rest.end(), is_digit)) return unsupported();

    LocalTime t{};
    t.year = digits_value(rest);
    t.month = static_cast<int>(month_it - kMonths.begin()) + 1;
    t.day = digits_value(day_text);
    t.hour = digits_value(time_text.substr(0, 2));
    t.minute = digits_value(time_text.substr(3, 2));
    t.second = digits_value(time_text.substr(6, 2));
    // Second 60 is let through for the leap-second step below. The day check can index its table
    // because the month came from kMonths.
    if (t.hour > 23 || t.minute > 59 || t.second > 60 || t.year < 1970 || t.day < 1 ||
        t.day > days_in_month(t.year, t.month))
        return invalid();
    if (t.second == 60) t.second = 59;  // a leap second is read as the second before it

    const auto utc = local_to_utc(t);
    // Covers a time skipped by a daylight-saving change, and local times early on 1 January 1970
    // east of UTC, which lie before the epoch.
    if (!utc || *utc < 0) return invalid();
    return *utc;
}

Result<double> parse_renderer_timecode(std::string_view text, double rate) {
    const auto parts = split_colons(text);
    // Only colons separate the parts, so "01:00:00;12" yields three pieces and is refused.
    if (parts.size() != 4) return fail("unsupported Renderer timecode; use non-drop-frame Entire master");
    auto hours = parse_u32(parts[0]);
    if (!hours) return fail(hours.error());
    auto minutes = parse_u32(parts[1]);
    if (!minutes) return fail(minutes.error());
    auto seconds = parse_u32(parts[2]);
    if (!seconds) return fail(seconds.error());
    auto frames = parse_number(parts[3]);
    if (!frames) return fail(frames.error());
    // A frame number has to stay below the rate rounded up: at 24000/1001 the limit is 24, so
    // frame 23 passes and 24 does not. Fractions of a frame are allowed.
    if (*minutes >= 60 || *seconds >= 60 || !std::isfinite(*frames) || *frames < 0.0 || *frames >= std::ceil(rate))
        return fail("invalid Renderer timecode");
    // The frame part is divided by the exact rate: "01:00:00:12" at 24 gives 3600 + 12 / 24 =
    // 3600.5.
    return static_cast<double>(*hours) * 3600.0 + static_cast<double>(*minutes) * 60.0 +
           static_cast<double>(*seconds) + *frames / rate;
}

MasterTiming master_timing(const WavInfo& info) {
    MasterTiming t;
    // Takes the first bext chunk long enough for the time reference; shorter ones are passed over.
    const auto it = std::find_if(info.chunks.begin(), info.chunks.end(), [](const WavChunk& c) {
        return c.id == "bext" && c.size >= kBextMinPayload;
    });
    // Kept as a position in the file, from which bext_start_seconds later reads the eight bytes.
    if (it != info.chunks.end()) t.time_reference_at = it->offset + kBextTimeReferenceOffset;
    const std::uint64_t frame_bytes = std::uint64_t{info.channels} * bytes_per_sample(info);
    // A zero rate or frame size gives a duration of 0 instead of a division by zero. The integer
    // division drops a partial frame: 288003 bytes at 6 per frame are 48000 frames, one second at
    // 48 kHz.
    t.data_secs = info.sample_rate == 0 || frame_bytes == 0
                          ? 0.0
                          : static_cast<double>(info.data_size / frame_bytes) / info.sample_rate;
    return t;
}

Status check_renderer_range(const ReadFile& master, const FileProbe& probe, const MasterTiming& timing,
                            std::string_view in_text, std::string_view out_text) {
    double start = 0.0;
    // The ADM programme start takes precedence. If it is present but malformed the check fails; it
    // does not fall back to the bext time.
    if (probe.programme_start) {
        auto s = programme_start_seconds(*probe.programme_start);
        if (!s) return fail(s.error());
        start = *s;
    } else {
        auto s = bext_start_seconds(master, timing, probe.sample_rate);
        if (!s) return fail(s.error());
        if (!*s) return fail("ADM has no programme/BWF time reference; cannot verify Entire-master range");
        start = **s;
    }

    // The frame rate is not known here, so each candidate is tried and the first that fits both
    // ends is enough.
    for (const double rate : kRendererFrameRates) {
        const auto in = parse_renderer_timecode(in_text, rate);
        const auto out = parse_renderer_timecode(out_text, rate);
        // A timecode may be impossible at one rate and fine at another, such as frame 29 at 24 and
        // at 30, so a parse error only rules out this rate.
        if (!in || !out) continue;
        // Allows 0.005 of a frame plus two samples: at 24 frames and 48 kHz that is about 0.000208
        // + 0.000042 = 0.00025 s.
        const double tolerance = 0.005 / rate + 2.0 / static_cast<double>(probe.sample_rate);
        // Out is the end of the last frame: ten seconds from "01:00:00:00" must end at
        // "01:00:10:00". At 24 frames, "01:00:09:23" misses by 1/24 s, far beyond the tolerance.
        if (std::fabs(*in - start) <= tolerance && std::fabs(*out - *in - timing.data_secs) <= tolerance) return {};
    }
    // Timecodes that parse at none of the rates end here too, with this message instead of the
    // parser's.
    return fail("Renderer report does not cover this ADM's complete range; export Entire master");
}

// ---------------------------------------------------------------------------------------
// The import

Result<LoudnessResult> adopt_renderer_report(const CheckedMaster& master, const std::filesystem::path& report,
                                             const FileProbe& probe, const std::optional<LoudnessResult>& loudness) {
    // Uses the system clock; the other overload lets the caller supply the time that the check
    // against future timestamps uses.
    return adopt_renderer_report(master, report, probe, loudness, [] { return std::chrono::system_clock::now(); });
}

Result<LoudnessResult> adopt_renderer_report(const CheckedMaster& master, const std::filesystem::path& report,
                                             const FileProbe& probe, const std::optional<LoudnessResult>& loudness,
                                             const WallClock& now) {
    // 1. Only an ADM master has a Renderer report.
    if (!probe.has_chna || !probe.has_axml) return fail("Renderer reference requires an ADM master");

    // 2. A small UTF-8 text.
    auto report_meta = file_stamp(report);
    if (!report_meta) return fail(report_meta.error());
    // Refuses an oversized report before anything is read; read_report_text enforces the same
    // limit on the bytes it gets.
    if (report_meta->size > kRendererReportMaxBytes) return fail("Renderer summary is too large");
    auto text = read_report_text(report);
    if (!text) return fail(text.error());

    // 3. Identity and layout.
    auto renderer_version = renderer_report_field(*text, labels::kVersion);
    // Both version fields only have to be present. Their text is carried into the reference
    // without being interpreted.
    if (!renderer_version) return fail(renderer_version.error());
    auto process_version = renderer_report_field(*text, labels::kProcessVersion);
    if (!process_version) return fail(process_version.error());
    auto analyzed_at = renderer_report_field(*text, labels::kAnalysis);
    if (!analyzed_at) return fail(analyzed_at.error());
    auto layout = renderer_report_field(*text, labels::kLayout);
    if (!layout) return fail(layout.error());
    if (*layout != kRendererAtmosLayout) return fail("select the Dolby Atmos report, not a Binaural/Stereo report");

    // 4. The report must name this master.
    auto named = renderer_report_field(*text, labels::kMaster);
    if (!named) return fail(named.error());
    // A relative name in the report is resolved against the process's working directory, and the
    // file it names has to exist on this machine.
    auto named_path = canonical_path(*named);
    if (!named_path) return fail(named_path.error());
    auto master_path = canonical_path(master.path);
    if (!master_path) return fail(master_path.error());
    if (*named_path != *master_path) return fail("Renderer report belongs to another master file");

    // 5. The report must be newer than the master.
    auto master_before = file_stamp(master.file);
    // Taken from the open handle, so it describes the file that is also read and hashed below,
    // even if the path is pointed elsewhere.
    if (!master_before) return fail(master_before.error());
    auto report_before = file_stamp(report);
    if (!report_before) return fail(report_before.error());
    if (master_before->written_after(*report_before))
        return fail("master changed after this report; analyze and export a new Renderer report");

    // 6. ... and the analysis it records newer than the master, but not from the future.
    auto analysis_time = parse_renderer_timestamp(*analyzed_at);
    if (!analysis_time) return fail(analysis_time.error());
    const auto now_sec = std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
    // Two seconds of clock difference are tolerated: an analysis at second 100 is accepted when
    // the clock shows 98, refused at 97.
    if (*analysis_time - 2 > now_sec)
        return fail("Renderer analysis timestamp is in the future; import on the Renderer machine");
    // The report gives whole seconds, so the real moment may lie up to a second later. For an
    // analysis at second 100, a master written up to 101.0 is accepted.
    if (master_before->written_after(FileStamp{0, *analysis_time + 1, 0}))
        return fail("master changed after Renderer analysis; analyze and export a new report");

    // 7. The whole programme was measured.
    auto range = renderer_report_field(*text, labels::kRange);
    if (!range) return fail(range.error());
    // The field holds both timecodes in one line; the first separator splits it into In and Out.
    const auto sep = range->find(kRendererOutSeparator);
    if (sep == std::string::npos) return fail("invalid Renderer report range");
    const std::string in_text = range->substr(0, sep);
    const std::string out_text = range->substr(sep + kRendererOutSeparator.size());
    if (auto covered = check_renderer_range(master.file, probe, master.timing, in_text, out_text); !covered)
        return fail(covered.error());

    // 8. The figures, each within what a meter can report.
    auto integrated = renderer_report_value(*text, labels::kIntegrated, "LKFS");
    if (!integrated) return fail(integrated.error());
    auto true_peak = renderer_report_value(*text, labels::kTruePeak, "dBTP");
    if (!true_peak) return fail(true_peak.error());
    auto lra = renderer_report_value(*text, labels::kLoudnessRange, "LU");
    if (!lra) return fail(lra.error());
    if (!in_range(*integrated, -100.0, 20.0) || !in_range(*true_peak, -160.0, 40.0) || !in_range(*lra, 0.0, 100.0))
        return fail("Renderer report values outside supported measurement ranges");

    // 9. What exactly was imported.
    auto master_sha = hash_file_sha256(master.file);
    if (!master_sha) return fail(master_sha.error());
    auto report_sha = hash_file_sha256(report);
    if (!report_sha) return fail(report_sha.error());

    // 10. Neither file may have changed meanwhile.
    auto master_after = file_stamp(master.file);
    if (!master_after) return fail(master_after.error());
    auto report_after = file_stamp(report);
    if (!report_after) return fail(report_after.error());
    // Hashing a long master takes time. Equal stamps on both sides of it tie the hashes to the
    // files whose times were checked above.
    if (*master_after != *master_before || *report_after != *report_before)
        return fail("master/report changed during reference import");

    // 11. There must be an own measurement to keep, and only one import per analysis.
    if (!loudness) return fail("run loudness analysis before importing a Renderer reference");
    // Without this, a second import would store the first report's figures as the internal
    // measurement and the own one would be lost.
    if (loudness->renderer_reference) return fail("rerun internal QC before replacing a Renderer reference");

    // 12-14. The reference and the record that carries it.
    auto report_path = canonical_path(report);
    if (!report_path) return fail(report_path.error());

    RendererReference ref;
    // A path is raw bytes and need not be valid UTF-8, while the record keeps text.
    ref.report_path = utf8_lossy(report_path->native());
    ref.renderer_version = std::move(*renderer_version);
    ref.measurement_process_version = std::move(*process_version);
    ref.analyzed_at_local = std::move(*analyzed_at);
    ref.master_sha256 = std::move(*master_sha);
    ref.report_sha256 = std::move(*report_sha);
    ref.in_timecode = in_text;
    ref.out_timecode = out_text;
    // Copied from the untouched input, so the replaced figures stay available for comparison.
    ref.internal_measurement = *loudness;

    LoudnessResult adopted = *loudness;
    // A figure shown as "---" arrives empty and replaces the measured one too, so the result does
    // not mix two sources.
    adopted.integrated_lufs = *integrated;
    adopted.true_peak_dbtp = *true_peak;
    adopted.loudness_range_lu = *lra;
    // The per-channel peaks belong to the own measurement; the import reads a single true peak, so
    // keeping them would pair figures from different sources.
    adopted.rendered_true_peak_per_channel_dbtp.clear();
    adopted.basis_error.reset();
    adopted.basis = LoudnessBasis::DolbyRendererReport;
    adopted.renderer_reference = std::move(ref);
    return adopted;
}

}  // namespace tavik
