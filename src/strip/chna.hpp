#pragma once
// The chna chunk as the strip reads and writes it. Reading is the one chna reader with the
// strict rule (readers/chna.hpp), which refuses anything the strip could misread; building
// writes exactly the entries it is given.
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
#include "readers/chna.hpp"

namespace tavik::strip {

using tavik::ChnaEntry;
using tavik::read_chna_text_field;

// The used entries of a chna payload by the strip's strict rule (readers/chna.hpp).
inline Result<std::vector<ChnaEntry>> parse_chna_entries(std::span<const std::byte> payload, std::uint16_t channels) {
    return read_chna_table(payload, ChnaRule::strip(channels));
}

// A new chna payload: the true count of distinct track indices, the entries in the order
// given, each text cut or zero-padded to its field. Never fails.
std::vector<std::byte> build_chna(std::span<const ChnaEntry> entries);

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
