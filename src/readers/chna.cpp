#include "readers/chna.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bytes.hpp"
#include "core/names.hpp"
#include "core/text.hpp"

namespace tavik {
namespace {

constexpr std::size_t kEntrySize = 40;
constexpr std::size_t kUidWidth = 12;
constexpr std::size_t kTrackRefWidth = 14;
constexpr std::size_t kPackRefWidth = 11;

// Hands `fn` each whole entry of a payload of at least 4 bytes, in file order: as many of
// the numUIDs entries as fit; an error of `fn` ends the walk.
template <typename Fn>
Status for_each_entry(std::span<const std::byte> payload, Fn fn) {
    const std::size_t n = le16(payload.data() + 2);
    for (std::size_t i = 0; i < n && 4 + kEntrySize * (i + 1) <= payload.size(); ++i)
        if (auto s = fn(payload.subspan(4 + kEntrySize * i, kEntrySize)); !s) return s;
    return {};
}

std::uint16_t entry_track(std::span<const std::byte> entry) { return le16(entry.data()); }

}  // namespace

std::string read_chna_text_field(std::span<const std::byte> field) {
    const auto nul = std::find(field.begin(), field.end(), std::byte{0});
    const std::string text = utf8_lossy(field.first(static_cast<std::size_t>(nul - field.begin())));
    return std::string(trim_unicode_space_end(text));
}

Result<std::vector<ChnaEntry>> read_chna_table(std::span<const std::byte> payload, ChnaRule rule) {
    if (payload.size() < 4) return fail(rule.strict ? "chna too short" : "chna chunk is too small");
    const std::size_t n = le16(payload.data() + 2);
    if (rule.strict && payload.size() < 4 + kEntrySize * n)
        return failf("chna declares {} entries but holds {} bytes", n, payload.size());
    const auto text = [&](std::span<const std::byte> field) {
        std::string t = read_chna_text_field(field);
        return rule.strict ? t : std::string(trim_unicode_space(t));
    };
    std::vector<ChnaEntry> out;
    auto walked = for_each_entry(payload, [&](std::span<const std::byte> entry) -> Status {
        const std::uint16_t track = entry_track(entry);
        std::string uid = text(entry.subspan(2, kUidWidth));
        if (rule.strict) {
            if (track == 0) return {};
            if (track > rule.channels)
                return failf("chna track {} exceeds the file's {} channels", track, rule.channels);
            if (uid.size() != 12 || !uid.starts_with("ATU_")) return failf("unexpected chna UID {}", quoted_text(uid));
        }
        out.push_back(ChnaEntry{track, std::move(uid), text(entry.subspan(14, kTrackRefWidth)),
                                text(entry.subspan(28, kPackRefWidth))});
        return {};
    });
    if (!walked) return fail(walked.error());
    return out;
}

Result<std::vector<ChnaEntry>> read_chna_table(std::span<const std::byte> payload) {
    return read_chna_table(payload, ChnaRule::lenient());
}

ChnaCount chna_entry_count(std::span<const std::byte> payload) {
    if (payload.size() < 4) return {};
    return {le16(payload.data() + 2), (payload.size() - 4) / kEntrySize};
}

std::uint64_t chna_entries_without_track(std::span<const std::byte> payload, std::uint32_t channels) {
    // Counting needs each entry's track alone: its texts are not read.
    std::uint64_t missing = 0;
    if (payload.size() < 4) return missing;
    (void)for_each_entry(payload, [&](std::span<const std::byte> entry) -> Status {
        if (names_missing_track(entry_track(entry), channels)) ++missing;
        return {};
    });
    return missing;
}

std::vector<ChnaTrackFormats> chna_tracks_of_two_formats(std::span<const std::byte> payload) {
    std::vector<ChnaTrackFormats> out;
    auto entries = read_chna_table(payload);
    if (!entries) return out;
    // Track index -> the formats its entries give, in entry order; a few dozen entries in
    // a real table, so a sorted list of indices will do.
    std::map<std::uint32_t, std::vector<std::string>> formats;
    for (const ChnaEntry& e : *entries) {
        if (e.track_index == 0) continue;
        auto& seen = formats[e.track_index];
        if (std::find(seen.begin(), seen.end(), e.track_ref) == seen.end()) seen.push_back(e.track_ref);
    }
    for (auto& [track, seen] : formats)
        if (seen.size() > 1) out.push_back({track, std::move(seen)});
    return out;
}

void append_chna_faults(std::span<const std::byte> payload, std::uint32_t channels, std::vector<ProbeAnomaly>& out) {
    if (const auto missing = chna_entries_without_track(payload, channels); missing > 0)
        out.push_back({ChunkSubject{"chna"}, AnomalyKind::MissingTrackChna,
                       fmt::format("{} chna entries name tracks the file does not have ({} channels)", missing,
                                   channels)});
    // One track, two meanings: a bed channel and an object on one track, say.
    for (const ChnaTrackFormats& t : chna_tracks_of_two_formats(payload))
        out.push_back({TrackSubject{t.track_index, "chna"}, AnomalyKind::TrackOfTwoFormats,
                       fmt::format("track {} is given {} track formats ({})", t.track_index, t.track_refs.size(),
                                   fmt::join(t.track_refs, ", "))});
    // A count beyond the entries held reads the entries that are there; a reader that
    // believes the count reads the next chunk as entries.
    if (const ChnaCount n = chna_entry_count(payload); n.declared > n.held)
        out.push_back({ChunkSubject{"chna"}, AnomalyKind::ShortChnaTable,
                       fmt::format("the chna declares {} entries; it holds {}", n.declared, n.held)});
}

}  // namespace tavik
