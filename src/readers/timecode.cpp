/*
 * Works out the frame rate that goes with an ADM master's programme start, or why it stays
 * unknown. AxmlStartScan is fed the axml piece by piece, in order, and keeps its first
 * audioProgramme tag; programme_start_timecode then passes the parsed start and the dbmd payload
 * to timecode_from. The dbmd's own rate wins; the .atmos texts beside the master are read only
 * when it gives none, and their fps counts only if their offset agrees with the start.
 * match_damf_offset_at makes the same offset comparison against one given .atmos file.
 */
#include "readers/timecode.hpp"

#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/text.hpp"
#include "readers/adm.hpp"
#include "readers/dbmd.hpp"

namespace tavik {
namespace {

// A .atmos master is a short text of a few kilobytes; anything far larger is not one,
// and is not read into memory.
constexpr std::uint64_t kAtmosMasterMaxBytes = 16u << 20;

// Zero-based within the payload of segment 9, so that payload must hold at least 112 bytes.
constexpr std::size_t kSeg9FrameRateByte = 111;

std::span<const std::uint8_t> as_u8(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The bound itself still matches; a NaN on either side compares false and so never does.
bool within_tolerance(double a, double b) { return std::fabs(a - b) <= kDamfOffsetTolerance; }

// The text of a .atmos master candidate: none when nothing readable as such a text is
// there, the error of a read that failed otherwise.
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing at the path (or a folder on it that is a file): no candidate.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return fail(io_error(errno));
    }
    // Checked before opening, so that a folder, pipe or device at the path is passed over without
    // being opened.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kAtmosMasterMaxBytes) return std::nullopt;
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    // Asked again of the open file, which may have grown or been replaced since the stat; this
    // bounds the allocation below.
    if (*size > kAtmosMasterMaxBytes) return std::nullopt;
    std::string text(static_cast<std::size_t>(*size), '\0');
    if (auto r = file->read_exact(std::as_writable_bytes(std::span(text.data(), text.size()))); !r) return fail(r.error());
    if (utf8_first_fault(text)) return std::nullopt;
    return text;
}

// The .atmos master candidates of a master, in the order they are tried: inside a folder
// named like the master, then beside it.
std::vector<std::filesystem::path> atmos_master_candidates(const std::filesystem::path& master) {
    // For "/a/Mix.v2.wav" the candidates are "/a/Mix.v2/Mix.v2.atmos", then "/a/Mix.v2.atmos". The
    // suffix is appended to the stem, because replacing an extension would drop ".v2" as well.
    const auto name = master.filename();
    if (name.empty() || name == "." || name == "..") return {};
    const auto stem = master.stem();
    if (stem.empty()) return {};
    const std::filesystem::path folder = master.has_parent_path() ? master.parent_path() : ".";
    auto file = stem;
    file += ".atmos";
    return {folder / stem / file, folder / file};
}

// What the timecode needs of a master's axml: whether it is UTF-8 and its programme start.
struct AxmlStart {
    bool utf8 = true;
    std::optional<double> start;
};

// The timecode from what was read of the master's axml (nothing: no axml could be read)
// and its dbmd payload (null when absent); only the .atmos masters beside it are read.
ProgrammeTimecode timecode_from(const std::filesystem::path& master, const std::optional<AxmlStart>& axml,
                                const std::vector<std::byte>* dbmd) {
    if (!axml) return NotAdm{};
    if (!axml->utf8) return FrameRateUnknown{std::nullopt, FrameRateGap::NoFpsLine};
    const auto start = axml->start;

    // A rate from the dbmd settles the matter without a look at the start or the .atmos files.
    if (dbmd)
        if (const auto rate = dbmd_frame_rate(as_u8(*dbmd)))
            return FrameRateKnown{*rate, FrameRateSource::Dbmd};

    for (const auto& candidate : atmos_master_candidates(master)) {
        // A candidate that is there and cannot be read may hold anything: it decides, as
        // unreadable, rather than let the next one or its absence speak for it.
        const auto read = read_atmos_master_text(candidate);
        if (!read)
            return FrameRateUnknown{start, FrameRateGap::AtmosMasterUnreadable,
                                    fmt::format("{}: {}", utf8_lossy(candidate.native()), read.error().full())};
        const auto& text = *read;
        // Absent, not a regular file, too large or not UTF-8: the next candidate gets its turn.
        // The first one that yields a text decides below, whatever it says.
        if (!text) continue;
        if (!text->fps) return FrameRateUnknown{start, FrameRateGap::NoFpsLine};
        // A missing offset or a missing start cannot confirm that the text belongs to this master,
        // so both end as a mismatch.
        if (text->offset && start && within_tolerance(*text->offset, *start))
            return FrameRateKnown{*text->fps, FrameRateSource::AtmosMaster};
        return FrameRateUnknown{start, FrameRateGap::OffsetMismatch};
    }
    // A dbmd that is present but gave no rate is reported ahead of the missing .atmos master.
    return FrameRateUnknown{start, dbmd ? FrameRateGap::DbmdUnspecified : FrameRateGap::NoAtmosMaster};
}


}  // namespace

std::optional<double> frame_rate_from_code(std::uint8_t code) {
    switch (code) {
        case 1: return 24.0 / 1.001;
        case 2: return 24.0;
        case 3: return 25.0;
        case 4:
        case 5: return 30.0 / 1.001;
        case 6: return 30.0;
        default: return std::nullopt;  // 0 unspecified, 7 to 15 invalid
    }
}

std::optional<double> dbmd_frame_rate(std::span<const std::uint8_t> dbmd) {
    // Only the first segment 9 counts; checksums are not examined here.
    std::size_t pos = kDbmdFirstSegment;
    while (const auto seg = dbmd_segment_header(dbmd, pos)) {
        if (seg->id == 0) break;
        // A payload running past the end of the chunk ends the search, which keeps the indexing
        // below in bounds.
        if (seg->payload_offset() + seg->size > dbmd.size()) break;
        if (seg->id == 9) {
            if (seg->size <= kSeg9FrameRateByte) return std::nullopt;
            // The code is the low four bits: a byte of 0x23 gives 3, hence 25 frames per second.
            return frame_rate_from_code(dbmd[seg->payload_offset() + kSeg9FrameRateByte] & 0x0F);
        }
        pos = seg->next();
    }
    return std::nullopt;
}

// Seconds from the first audioProgramme tag's start, which must be exactly three numbers split by
// colons: "01:00:10.5" gives 0 * 60 + 1 * 3600 + 10.5 = 3610.5. Later tags are not tried when the
// first has no usable start.
std::optional<double> parse_programme_start(std::string_view axml) {
    const auto open = axml.find("<audioProgramme");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view tag = axml.substr(open);
    tag = tag.substr(0, tag.find('>'));
    constexpr std::string_view kAttr = "start=\"";
    const auto at = tag.find(kAttr);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = tag.substr(at + kAttr.size());
    value = value.substr(0, value.find('"'));

    double field[3];
    std::size_t count = 0;
    for (std::size_t begin = 0;;) {
        const auto colon = value.find(':', begin);
        // Reached with three fields already stored only when a third colon follows; stopping here
        // keeps a fourth from being written past the array.
        if (count == 3) return std::nullopt;
        const auto f = parse_f64(value.substr(begin, colon == std::string_view::npos ? colon : colon - begin));
        if (!f) return std::nullopt;
        field[count++] = *f;
        if (colon == std::string_view::npos) break;
        begin = colon + 1;
    }
    if (count != 3) return std::nullopt;
    return field[1] * 60.0 + field[0] * 3600.0 + field[2];
}

AtmosMasterText parse_atmos_master_text(std::string_view text) {
    AtmosMasterText out;
    auto take = [](std::string_view line, std::string_view key, std::optional<double>& slot) {
        // The first value that parses wins; a line whose number does not parse leaves the slot
        // open for a later one.
        if (slot) return;
        if (auto v = parse_f64(trim_unicode_space(line.substr(key.size())))) slot = *v;
    };
    std::size_t begin = 0;
    while (begin <= text.size()) {
        auto end = text.find('\n', begin);
        std::string_view line = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.starts_with("offset:")) take(line, "offset:", out.offset);
        else if (line.starts_with("fps:")) take(line, "fps:", out.fps);
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return out;
}

Result<std::optional<AtmosMasterText>> read_atmos_master_text(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return fail(text.error());
    if (!*text) return std::nullopt;
    return parse_atmos_master_text(**text);
}

// Folds a failed read into "no text", for callers that need not tell the two apart.
std::optional<AtmosMasterText> read_atmos_master(const std::filesystem::path& path) {
    return read_atmos_master_text(path).value_or(std::nullopt);
}

// Checks all of the text as UTF-8 while holding little of it. Returns false once the text is known
// to be invalid; `last` must be true for the final piece, or a character cut off at the very end
// goes unnoticed.
bool AxmlStartScan::add(std::string_view piece, bool last) {
    constexpr std::string_view kOpen = "<audioProgramme";
    std::string text = carry_ + std::string(piece);
    if (const auto fault = utf8_first_fault(text)) {
        if (fault->length != 0 || last) {
            utf8_ = false;
            return false;
        }
        // A fault of length 0 is a character the piece breaks off in; its first bytes wait here to
        // be checked with the next piece.
        carry_ = text.substr(fault->offset);
    } else {
        carry_.clear();
    }
    if (closed_) return true;
    kept_ += piece;
    if (!found_) {
        const auto at = kept_.find(kOpen);
        if (at == std::string::npos) {
            // Keeps the last 14 bytes, one short of the 15-byte tag opening, so that "<audioProg"
            // at the end of one piece still joins "ramme" at the start of the next.
            if (kept_.size() >= kOpen.size()) kept_.erase(0, kept_.size() - (kOpen.size() - 1));
            return true;
        }
        kept_.erase(0, at);
        found_ = true;
    }
    closed_ = kept_.find('>', searched_) != std::string::npos;
    // Only bytes added later need searching for the '>', so a long tag in many pieces is not
    // rescanned.
    searched_ = kept_.size();
    return true;
}

std::optional<double> AxmlStartScan::start() const {
    if (!found_) return std::nullopt;
    return parse_programme_start(kept_);
}

// Call it after the scan has had its last piece. A null `axml` leaves the start unset, which comes
// out as NotAdm.
ProgrammeTimecode programme_start_timecode(const std::filesystem::path& master, const AxmlStartScan* axml,
                                           const std::vector<std::byte>* dbmd) {
    std::optional<AxmlStart> start;
    if (axml) start = AxmlStart{axml->utf8(), axml->start()};
    return timecode_from(master, start, dbmd);
}

DamfOffsetMatch match_damf_offset_at(std::optional<double> start, const std::filesystem::path& atmos_master) {
    if (!start) return damf::AdmStartUnreadable{};
    const auto text = read_atmos_master(atmos_master);
    // The flag tells the two cases apart: false when no text could be had, true when it was read
    // but gives no offset.
    if (!text) return damf::DamfUnusable{false};
    if (!text->offset) return damf::DamfUnusable{true};
    // The fps may be absent even in a match, since only the offset is compared.
    if (within_tolerance(*text->offset, *start)) return damf::Matched{text->fps, *start};
    return damf::Mismatch{*start, *text->offset};
}

std::string_view frame_rate_source_name(FrameRateSource s) {
    return s == FrameRateSource::Dbmd ? "dbmd" : ".atmos master";
}

std::string_view frame_rate_gap_text(FrameRateGap g) {
    switch (g) {
        case FrameRateGap::NoAtmosMaster: return "no .atmos master alongside";
        case FrameRateGap::OffsetMismatch: return ".atmos master offset does not match this ADM";
        case FrameRateGap::NoFpsLine: return ".atmos master has no fps line";
        case FrameRateGap::AtmosMasterUnreadable: return ".atmos master could not be read";
        case FrameRateGap::DbmdUnspecified: break;
    }
    return "dbmd frame rate is unspecified";
}

}  // namespace tavik
