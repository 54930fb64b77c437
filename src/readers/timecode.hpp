#pragma once
// Programme timecode of an ADM master: where its programme starts (the `start` attribute of
// its `audioProgramme`), its video frame rate (from `dbmd` segment 9, or from the `.atmos`
// master beside it when that one's offset matches the programme start), and whether a given
// `.atmos` master belongs to it. Nothing here fails: every problem is a case of the result.
//
// The master reader (readers/master.hpp) scans the axml as it reads it and keeps the
// programme start and the timecode; packaging matches .atmos masters against that start.
//
// Entry points:
//   programme_start_timecode(master, scan, dbmd)  frame rate and where it came from, or why not
//   match_damf_offset_at(start, atmos)            does this .atmos master's offset match the ADM start
//   parse_programme_start(axml)                   programme start in seconds
//   parse_atmos_master_text(text)                 the offset and fps lines of a .atmos master
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/io.hpp"
#include "readers/chunk.hpp"

namespace tavik {

// A programme start and an offset match when they differ by at most one sample at 48 kHz.
inline constexpr double kDamfOffsetTolerance = 1.0 / 48000.0;

enum class FrameRateSource : std::uint8_t { Dbmd, AtmosMaster };

enum class FrameRateGap : std::uint8_t {
    NoAtmosMaster,    // no .atmos master reads and the file has no dbmd chunk
    OffsetMismatch,   // the .atmos master has an fps line but its offset does not match
    NoFpsLine,        // the .atmos master has no readable fps line (or the axml is not UTF-8)
    DbmdUnspecified,  // no .atmos master reads and the dbmd chunk gives no frame rate
    AtmosMasterUnreadable,  // a .atmos master is there and could not be read (a failing disk or share)
};

struct FrameRateKnown {
    double frame_rate = 0.0;  // frames per second
    FrameRateSource source = FrameRateSource::Dbmd;
    bool operator==(const FrameRateKnown&) const = default;
};

struct FrameRateUnknown {
    std::optional<double> start_secs;  // programme start, when readable
    FrameRateGap reason = FrameRateGap::NoAtmosMaster;
    // For AtmosMasterUnreadable: the .atmos master's path and the error its read met.
    std::string unreadable = {};
    bool operator==(const FrameRateUnknown&) const = default;
};

// The file cannot be read or has no axml chunk.
struct NotAdm {
    bool operator==(const NotAdm&) const = default;
};

using ProgrammeTimecode = std::variant<FrameRateKnown, FrameRateUnknown, NotAdm>;

// The outcomes of comparing a .atmos master's offset with an ADM programme start.
namespace damf {
struct Matched {
    std::optional<double> frame_rate;  // the .atmos master's fps line
    double adm_start_secs = 0.0;
    bool operator==(const Matched&) const = default;
};
struct Mismatch {
    double adm_start_secs = 0.0;
    double damf_offset_secs = 0.0;
    bool operator==(const Mismatch&) const = default;
};
struct AdmStartUnreadable {
    bool operator==(const AdmStartUnreadable&) const = default;
};
struct DamfUnusable {
    bool missing_offset = false;  // false: the file does not read as text
    bool operator==(const DamfUnusable&) const = default;
};
}  // namespace damf

using DamfOffsetMatch = std::variant<damf::Matched, damf::Mismatch, damf::AdmStartUnreadable, damf::DamfUnusable>;

// The two values this system takes from a .atmos master text.
struct AtmosMasterText {
    std::optional<double> offset;  // seconds
    std::optional<double> fps;
    bool operator==(const AtmosMasterText&) const = default;
};

// What the timecode reads of an axml, handed the payload a piece at a time as it is read
// (never held whole: a hostile one runs to gigabytes): it is checked as UTF-8, and its
// first "<audioProgramme" tag is kept until that tag closes.
class AxmlStartScan {
public:
    // The payload's next bytes, `last` on its final piece; false once it wants no more
    // (the payload is not UTF-8).
    bool add(std::string_view piece, bool last);
    bool utf8() const { return utf8_; }
    // parse_programme_start's answer on the whole payload.
    std::optional<double> start() const;

private:
    bool utf8_ = true;
    std::string carry_;     // a character cut at the end of the last piece
    std::string kept_;      // from the first tag on; before it is found, the last bytes that may begin it
    bool found_ = false;
    bool closed_ = false;   // the tag's '>' is in `kept_`
    std::size_t searched_ = 0;  // `kept_` holds no '>' before this
};

// The timecode of the master at `master` from the scan of its whole axml (null: it could
// not be read) and its dbmd payload (null when absent); only the .atmos masters beside the
// master are opened.
ProgrammeTimecode programme_start_timecode(const std::filesystem::path& master, const AxmlStartScan* axml,
                                           const std::vector<std::byte>* dbmd);
// How a .atmos master's offset compares with an ADM programme start (none: the start could
// not be read, which every candidate answers with AdmStartUnreadable).
DamfOffsetMatch match_damf_offset_at(std::optional<double> adm_start, const std::filesystem::path& atmos_master);

// The start of the first `<audioProgramme` (exact case) as hours:minutes:seconds, in
// seconds; none when the attribute is missing or not three numbers.
std::optional<double> parse_programme_start(std::string_view axml);

AtmosMasterText parse_atmos_master_text(std::string_view text);

// A .atmos master file read as UTF-8 text. None when there is no such text at the path:
// nothing is there, it is not a regular file, not UTF-8 or implausibly large for such a
// text. Error: the file is there and could not be read (opened, its size taken or its
// bytes read): the system's text, which says nothing of what the file holds.
Result<std::optional<AtmosMasterText>> read_atmos_master_text(const std::filesystem::path& path);
// The same with a file that could not be read as none: for a caller to whom an unreadable
// file is as unusable as a missing one.
std::optional<AtmosMasterText> read_atmos_master(const std::filesystem::path& path);

// The frame rate of a `dbmd` chunk payload: the code in the low four bits of byte 111 of
// its first segment 9. None without segment 9, when it is shorter than 112 bytes, or when
// the code is 0 (unspecified) or 7 to 15.
std::optional<double> dbmd_frame_rate(std::span<const std::uint8_t> dbmd);
std::optional<double> frame_rate_from_code(std::uint8_t code);

// The words the check rows show.
std::string_view frame_rate_source_name(FrameRateSource s);  // "dbmd", ".atmos master"
std::string_view frame_rate_gap_text(FrameRateGap g);

}  // namespace tavik
