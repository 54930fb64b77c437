#pragma once
// Queries over the two views the strip has of a master's ADM metadata: the indexed axml
// elements (axml_index.hpp) and the chna entries (chna.hpp). Which IDs a text declares,
// which tracks each audioObject plays, which objects other elements link to, where a
// reachability walk starts and which format elements nothing reaches; plus the small
// tests the planner, the rewrite and the verification filter with.
//
// Every ID compared here is in normalised form (`normalise_id`); lookups are hash lookups.
// Nothing here reads a file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "strip/axml_index.hpp"
#include "strip/chna.hpp"

namespace tavik::strip {

using IdSet = std::unordered_set<std::string>;
using UidTrackMap = std::unordered_map<std::string, std::uint16_t>;          // normalised UID -> track index
using ObjectTrackMap = std::unordered_map<std::string, std::vector<std::uint32_t>>;  // object ID -> tracks
using TrackMapping = FunctionRef<std::uint32_t(std::uint16_t)>;               // track index -> track number
using TrackSet = std::set<std::uint32_t>;

// --- Whole-text and whole-list queries --------------------------------------------------

// The normalised values of every attribute whose local name (after the last ':') ends in
// "ID", on every start and empty tag. Errors: "axml parse error: {}" for the reader's syntax
// errors, the reader's own text for a malformed or repeated attribute or a bad escape.
Result<IdSet> parse_axml_references(std::string_view axml);

// ID -> position over all elements (the empty ID included); a later element wins.
IdMap element_id_map(std::span<const AxmlElement> elements);
// ID -> base + position over the elements with a non-empty ID; a later element wins.
IdMap element_position_map(std::span<const AxmlElement> elements, std::size_t base);
// The positions the map holds for the IDs, in list order; IDs it lacks are skipped.
std::vector<std::size_t> positions_of_ids(std::span<const std::string> ids, const IdMap& map);

// Per entry in order: its normalised track-format reference, then its pack-format reference.
std::vector<std::string> chna_format_refs(std::span<const ChnaEntry> entries);
// Normalised UID -> track index; a later entry with the same UID wins.
UidTrackMap uid_track_map(std::span<const ChnaEntry> entries);
// Per audioObject ID: the mapped tracks of its audioTrackUIDRef references found in the UID
// map, ascending, repeats kept; a later object with the same ID replaces the earlier.
ObjectTrackMap object_track_lists(std::span<const AxmlElement> elements, const UidTrackMap& uids,
                                  TrackMapping mapping);

// The targets of the element's audioContentIDRef references, in order.
std::vector<std::string> content_refs_of(const AxmlElement& element);
// The targets of the audioObjectIDRef references held by audioObject elements.
IdSet child_object_ids(std::span<const AxmlElement> elements);
// Adds the targets of every reference whose name contains "Object", except the
// audioObjectIDRef references of audioContent elements: the objects that something other
// than a content links to (sub-objects, complementary groups, stray references).
void linked_object_ids(std::span<const AxmlElement> elements, IdSet& into);
// The audioObject positions, in list order, with an audioTrackUIDRef whose target is `uid`.
std::vector<std::size_t> objects_with_track_uid(std::span<const AxmlElement> elements, std::string_view uid);
// The positions named by the objects' audioPackFormatIDRef references (object by object,
// reference by reference); targets the map lacks are skipped.
std::vector<std::size_t> pack_formats_of_objects(std::span<const std::size_t> objects,
                                                 std::span<const AxmlElement> elements, const IdMap& map);
bool has_content_ref(std::span<const AxmlReference> references);
// Whether an audioProgramme with exactly this ID holds an audioContentIDRef.
bool programme_had_content(std::span<const AxmlElement> elements, std::string_view id);

// The roots of a reachability walk: every "document", audioProgramme, audioContent,
// audioObject and audioTrackUID position outside `excluded` (ascending), then the position
// of each extra ID the map holds (excluded or not), in the order given.
std::vector<std::size_t> collect_root_elements(std::span<const AxmlElement> elements, const IdMap& ids,
                                               std::span<const std::string> extra_ids, const PositionSet& excluded);

// The number of audioPackFormat, audioChannelFormat, audioStreamFormat and audioTrackFormat
// elements that no root reaches (the entries' format references count as roots), or the
// error of indexing the text.
Result<std::size_t> count_unreachable_formats(std::string_view axml, std::span<const ChnaEntry> entries);
// The same of elements already indexed.
std::size_t count_unreachable_formats(std::span<const AxmlElement> elements, std::span<const ChnaEntry> entries);

// --- Item tests --------------------------------------------------------------------------

std::optional<std::size_t> element_position_of_id(std::string_view id, const IdMap& map);
std::optional<std::size_t> element_position_of_target(const AxmlReference& reference, const IdMap& map);
bool is_root_kind_outside(std::size_t position, const AxmlElement& element, const PositionSet& set);
// An audioTrackUIDRef whose target is in the set.
bool is_uid_ref_into(const AxmlReference& reference, const IdSet& uids);
// Chunks whose content a new master would contradict ("MD5 ", "levl", "PEAK", "iXML",
// exactly) are dropped: false, with the id appended to `dropped`. Every other id: true.
bool keep_chunk_id(std::string_view id, std::vector<std::string>& dropped);
// An audioObject with sub-objects or a complementary group, or whose ID is in either set.
bool is_linked_object(const AxmlElement& element, const IdSet& referenced, const IdSet& alternatives);
// The element has an audioTrackUIDRef naming the entry's UID.
bool object_names_uid(const ChnaEntry& entry, const AxmlElement& element);

struct ChnaRow {
    std::string track_ref;   // normalised
    std::uint32_t track = 0; // new track number
    std::string pack_ref;    // normalised

    bool operator==(const ChnaRow&) const = default;
};
// The row a new master's chna must hold for a kept entry (old -> new track number map);
// none when the entry's track is not in the map.
std::optional<ChnaRow> expected_chna_row(const ChnaEntry& entry,
                                         const std::unordered_map<std::uint32_t, std::uint32_t>& renumber);
// At least one of the object's tracks is planned for removal and at least one is not.
bool spans_removed_and_kept(std::span<const std::uint32_t> tracks, const TrackSet& planned);
// The caller's mapping of the track the reference's target names; none when the map lacks it.
std::optional<std::uint32_t> track_of_reference(const AxmlReference& reference, const UidTrackMap& uids,
                                                TrackMapping mapping);

}  // namespace tavik::strip
