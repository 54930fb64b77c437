#pragma once
// The chna chunk as the strip reads and writes it: which audioTrackUID, audioTrackFormat and
// audioPackFormat each PCM track carries. Parsing refuses anything the strip could misread;
// building writes exactly the entries it is given.
//
// Payload: u16 track count, u16 entry count, then 40 bytes per entry: u16 track index
// (0 = unused), 12-byte UID, 14-byte track format ref, 11-byte pack format ref, 1 pad byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace tavik::strip {

struct ChnaEntry {
    std::uint16_t track_index = 0;  // 1-based channel number, 1..channels
    std::string uid;                // 12 bytes beginning "ATU_" when parsed
    std::string track_ref;          // audioTrackFormat ID reference
    std::string pack_ref;           // audioPackFormat ID reference

    bool operator==(const ChnaEntry&) const = default;
};

// The used entries of a chna payload, in chunk order (unused entries, track index 0, are
// skipped). Fails with "chna too short", "chna declares {} entries but holds {} bytes",
// "chna track {} exceeds the file's {} channels" or "unexpected chna UID {}".
Result<std::vector<ChnaEntry>> parse_chna_entries(std::span<const std::byte> payload, std::uint16_t channels);

// A new chna payload: the true count of distinct track indices, the entries in the order
// given, each text cut or zero-padded to its field. Never fails.
std::vector<std::byte> build_chna(std::span<const ChnaEntry> entries);

// One fixed-width text field: the bytes up to the first NUL, lossy UTF-8, trailing Unicode
// white space removed (leading white space stays).
std::string read_chna_text_field(std::span<const std::byte> field);

// --- Renumbering for a new master -------------------------------------------------------
// Kept tracks are renumbered 1, 2, 3 ... in their old order. The audioTrackUIDs follow
// their new numbers only when every source UID already named its own track
// ("ATU_" + 8 hex digits of the track index, any case); otherwise every UID keeps its text.

using TrackNumbers = std::set<std::uint32_t>;
using UidRenameMap = std::unordered_map<std::string, std::string>;  // normalised old UID -> new UID text

// 1..channels without the removed numbers, ascending.
std::vector<std::uint32_t> kept_track_numbers(std::uint16_t channels, const TrackNumbers& removed);
// Each number minus 1, in order.
std::vector<std::size_t> channel_indices(std::span<const std::uint32_t> tracks);
// The i-th kept number (from 0) -> base + i + 1.
std::map<std::uint32_t, std::uint32_t> renumber_track_map(std::span<const std::uint32_t> kept, std::uint32_t base);
// Normalised UIDs of the entries on the given tracks / of every entry.
std::unordered_set<std::string> uids_of_tracks(std::span<const ChnaEntry> entries, const TrackNumbers& tracks);
std::unordered_set<std::string> all_chna_uids(std::span<const ChnaEntry> entries);
// Every UID is "ATU_" + its own track index as 8 hex digits, ignoring case; true for none.
bool uids_follow_track_numbers(std::span<const ChnaEntry> entries);
// Some UID holds an upper-case ASCII letter after its "ATU_"; false for none.
bool uids_use_upper_hex(std::span<const ChnaEntry> entries);
// Empty unless `uids_follow_track_numbers`; else each kept entry's normalised UID -> "ATU_"
// + its new number as 8 hex digits, in the source's letter case.
UidRenameMap uid_rename_map(std::span<const ChnaEntry> entries, const std::map<std::uint32_t, std::uint32_t>& renumber);
// The entries of kept tracks in source order, with new track numbers and renamed UIDs.
std::vector<ChnaEntry> rebuild_chna_entries(std::span<const ChnaEntry> entries, const TrackNumbers& removed,
                                            const std::map<std::uint32_t, std::uint32_t>& renumber,
                                            const UidRenameMap& renames);

}  // namespace tavik::strip
