#pragma once
// The chna chunk: which audioTrackUID, audioTrackFormat and audioPackFormat each PCM track
// of an ADM master carries. One reader serves the check (which reads what a player would)
// and the silent-object strip (which refuses anything it could misread, since it writes
// the table back); the rule is the reader's parameter.
//
// Payload: u16 track count, u16 entry count, then 40 bytes per entry: u16 track index
// (0 = unused), 12-byte UID, 14-byte track format ref, 11-byte pack format ref, 1 pad byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "readers/anomaly.hpp"

namespace tavik {

struct ChnaEntry {
    std::uint32_t track_index = 0;  // 1-based; 0 names no track (kept in the table)
    std::string uid;                // audioTrackUID, e.g. ATU_00000001
    std::string track_ref;          // audioTrackFormat reference, e.g. AT_00010001_01
    std::string pack_ref;           // audioPackFormat reference, e.g. AP_00010002

    bool operator==(const ChnaEntry&) const = default;
};

// The entries of a chna payload by the lenient rule below. Only error: "chna chunk is too
// small".
Result<std::vector<ChnaEntry>> read_chna_table(std::span<const std::byte> payload);

// Whether an entry names a track beyond the file's `channels` (track 0 names none: an
// unused entry). The render plan leaves such entries out.
inline bool names_missing_track(std::uint32_t track_index, std::uint32_t channels) { return track_index > channels; }
inline bool names_missing_track(const ChnaEntry& e, std::uint32_t channels) {
    return names_missing_track(e.track_index, channels);
}
// How many entries of a chna payload name a track beyond `channels`; 0 when the payload
// does not read as a table.
std::uint64_t chna_entries_without_track(std::span<const std::byte> payload, std::uint32_t channels);

// A track that two or more entries give different track formats (a bed channel and an
// object on one track): players disagree on what the track is. In track order.
struct ChnaTrackFormats {
    std::uint32_t track_index = 0;
    std::vector<std::string> track_refs;  // in entry order, each once
};
std::vector<ChnaTrackFormats> chna_tracks_of_two_formats(std::span<const std::byte> payload);

// How a chna payload is read.
//  - Lenient (the check's render plan): every entry the payload holds, in file order,
//    unused ones (track 0) included; a count beyond the payload reads the entries that
//    fit; text fields trimmed of Unicode white space at both ends.
//  - Strict (the strip, which rewrites the table): the used entries only; a count
//    beyond the payload, a track beyond `channels` or a UID that is not 12 bytes beginning
//    "ATU_" fails; text fields keep their leading white space, as the strip writes them
//    back.
struct ChnaRule {
    bool strict = false;
    std::uint16_t channels = 0;  // strict only: the file's channel count

    static ChnaRule lenient() { return {}; }
    static ChnaRule strip(std::uint16_t channels) { return {true, channels}; }
};

// The entries of a chna payload. Errors: lenient "chna chunk is too small"; strict "chna
// too short", "chna declares {} entries but holds {} bytes", "chna track {} exceeds the
// file's {} channels", "unexpected chna UID {}".
Result<std::vector<ChnaEntry>> read_chna_table(std::span<const std::byte> payload, ChnaRule rule);

// The entries a chna payload declares (numUIDs) and the whole entries it holds; both 0
// for a payload shorter than 4 bytes.
struct ChnaCount {
    std::uint32_t declared = 0;
    std::uint64_t held = 0;
};
ChnaCount chna_entry_count(std::span<const std::byte> payload);

// One fixed-width text field: the bytes up to the first NUL, lossy UTF-8, trailing
// Unicode white space removed (leading white space stays).
std::string read_chna_text_field(std::span<const std::byte> field);

// What is wrong with a chna table as the probe tells it, appended to `out`: entries that
// name tracks beyond the file's `channels`, tracks given two track formats, and a count
// beyond the entries held.
void append_chna_faults(std::span<const std::byte> payload, std::uint32_t channels, std::vector<ProbeAnomaly>& out);

}  // namespace tavik
