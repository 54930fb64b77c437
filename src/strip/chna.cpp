/*
 * Writes the chna payload of a new master and works out the track numbers and UIDs that go into
 * it. The kept track numbers become a map from old to new numbers, and that map yields the UID
 * renames. Both maps then turn the source entries into the new ones, which are serialised as
 * fixed-size records. UIDs are looked up in their normalised form throughout, so a key made in any
 * other way would not be found.
 */
#include "strip/chna.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/names.hpp"
#include "core/text.hpp"
#include "strip/axml_index.hpp"
#include "strip/layout.hpp"

namespace tavik::strip {
namespace {

// One entry as build_chna writes it: 2 bytes of track index, 12 + 14 + 11 bytes of text and 1 zero
// byte.
constexpr std::size_t kEntrySize = 40;
constexpr std::size_t kUidWidth = 12;
constexpr std::size_t kTrackRefWidth = 14;
constexpr std::size_t kPackRefWidth = 11;

// Low byte first: 0x0102 is written as 02 01.
void put_u16(std::vector<std::byte>& out, std::uint16_t v) {
    out.push_back(static_cast<std::byte>(v & 0xFF));
    out.push_back(static_cast<std::byte>(v >> 8));
}

// Appends exactly `width` bytes whatever the length of the text, so the fields after it stay at
// their offsets. Eleven characters in a 14-byte field are followed by 3 zeros; a text that fills
// its field gets no terminator.
void put_field(std::vector<std::byte>& out, const std::string& text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::byte>(text[i]));
    out.insert(out.end(), width - n, std::byte{0});
}

}  // namespace

std::vector<std::byte> build_chna(std::span<const ChnaEntry> entries) {
    // A track that several entries share counts once: entries on tracks 1, 1 and 2 give 2 tracks
    // and 3 entries.
    std::unordered_set<std::uint32_t> tracks;
    for (const auto& e : entries) tracks.insert(e.track_index);
    std::vector<std::byte> out;
    out.reserve(4 + kEntrySize * entries.size());
    put_u16(out, static_cast<std::uint16_t>(tracks.size()));
    put_u16(out, static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put_u16(out, static_cast<std::uint16_t>(e.track_index));
        put_field(out, e.uid, kUidWidth);
        put_field(out, e.track_ref, kTrackRefWidth);
        put_field(out, e.pack_ref, kPackRefWidth);
        out.push_back(std::byte{0});
    }
    return out;
}

std::vector<std::uint32_t> kept_track_numbers(std::uint16_t channels, const TrackNumbers& removed) {
    std::vector<std::uint32_t> out;
    // The counter is wider than `channels`, so it can pass 65535 and end the loop; a 16-bit
    // counter would wrap to 0 there.
    for (std::uint32_t t = 1; t <= channels; ++t)
        if (!removed.contains(t)) out.push_back(t);
    return out;
}

std::vector<std::size_t> channel_indices(std::span<const std::uint32_t> tracks) {
    std::vector<std::size_t> out;
    out.reserve(tracks.size());
    // Relies on numbers of at least 1, as kept_track_numbers gives them; 0 has no channel index.
    for (std::uint32_t t : tracks) out.push_back(std::size_t{t} - 1);
    return out;
}

std::map<std::uint32_t, std::uint32_t> renumber_track_map(std::span<const std::uint32_t> kept, std::uint32_t base) {
    std::map<std::uint32_t, std::uint32_t> out;
    // With base 0, kept tracks 1, 3 and 4 become 1, 2 and 3; with base 10 they become 11, 12 and
    // 13.
    for (std::size_t i = 0; i < kept.size(); ++i) out[kept[i]] = base + static_cast<std::uint32_t>(i) + 1;
    return out;
}

std::unordered_set<std::string> uids_of_tracks(std::span<const ChnaEntry> entries, const TrackNumbers& tracks) {
    std::unordered_set<std::string> out;
    for (const auto& e : entries)
        if (tracks.contains(e.track_index)) out.insert(normalise_id(e.uid));
    return out;
}

std::unordered_set<std::string> all_chna_uids(std::span<const ChnaEntry> entries) {
    std::unordered_set<std::string> out;
    for (const auto& e : entries) out.insert(normalise_id(e.uid));
    return out;
}

bool uids_follow_track_numbers(std::span<const ChnaEntry> entries) {
    return std::all_of(entries.begin(), entries.end(), [](const ChnaEntry& e) {
        // The index is written in hex, so track 10 must carry ATU_0000000A. The UID is raised to
        // upper case first to match the upper-case format.
        return ascii_upper(e.uid) == fmt::format("ATU_{:08X}", e.track_index);
    });
}

bool uids_use_upper_hex(std::span<const ChnaEntry> entries) {
    return std::any_of(entries.begin(), entries.end(), [](const ChnaEntry& e) {
        // The prefix is itself upper case and has to be skipped, or it would always count. The
        // size test keeps begin() + 4 within the string.
        return e.uid.size() > 4 && std::any_of(e.uid.begin() + 4, e.uid.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    });
}

UidRenameMap uid_rename_map(std::span<const ChnaEntry> entries, const std::map<std::uint32_t, std::uint32_t>& renumber) {
    UidRenameMap out;
    if (!uids_follow_track_numbers(entries)) return out;
    // One letter case is chosen for the whole table: a single upper-case digit anywhere makes
    // every new UID upper case. Track 12 renumbered to 10 goes from ATU_0000000c to ATU_0000000a
    // in a lower-case table.
    const bool upper = uids_use_upper_hex(entries);
    for (const auto& e : entries) {
        const auto it = renumber.find(e.track_index);
        if (it == renumber.end()) continue;
        out[normalise_id(e.uid)] = upper ? fmt::format("ATU_{:08X}", it->second) : fmt::format("ATU_{:08x}", it->second);
    }
    return out;
}

std::vector<ChnaEntry> rebuild_chna_entries(std::span<const ChnaEntry> entries, const TrackNumbers& removed,
                                            const std::map<std::uint32_t, std::uint32_t>& renumber,
                                            const UidRenameMap& renames) {
    std::vector<ChnaEntry> out;
    for (const auto& e : entries) {
        if (removed.contains(e.track_index)) continue;
        ChnaEntry n = e;
        // A track without an entry in the map keeps its old number.
        if (const auto it = renumber.find(e.track_index); it != renumber.end())
            n.track_index = static_cast<std::uint16_t>(it->second);
        // Looked up by the source UID in the same normalised form that uid_rename_map used for its
        // keys. With an empty rename map each UID keeps its text.
        if (const auto it = renames.find(normalise_id(e.uid)); it != renames.end()) n.uid = it->second;
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace tavik::strip
