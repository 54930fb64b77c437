/*
 * Answers questions about how ADM elements, chna entries and tracks refer to one another, working
 * on lists already in memory and keeping no state between calls. IDs are compared as exact
 * strings, so both sides must have been through normalise_id: the axml index has done that for its
 * elements and references, while chna fields are normalised here on each use. Elements are named
 * by their position in the list, and a map built from one list is only good for that list. The
 * reachability count joins the pieces: a position map, the chna references as extra roots, the
 * walk, then a tally of the format elements it did not reach.
 */
#include "strip/adm_graph.hpp"

#include <algorithm>

#include "core/xml.hpp"

namespace tavik::strip {
namespace {

bool is_format_kind(std::string_view name) {
    return name == "audioPackFormat" || name == "audioChannelFormat" || name == "audioStreamFormat" ||
           name == "audioTrackFormat";
}

}  // namespace

Result<IdSet> parse_axml_references(std::string_view axml) {
    if (axml.size() >= 3 && axml.starts_with("\xEF\xBB\xBF")) axml.remove_prefix(3);
    IdSet ids;
    XmlReader reader(axml, XmlOptions{.trim_text = false});
    for (;;) {
        // The set is returned only at the end of the text, so a syntax error anywhere yields the
        // error and no partial set.
        auto ev = reader.next();
        if (!ev) return fail("axml parse error: " + ev.error().full());
        if (ev->kind == XmlEventKind::eof) return ids;
        if (ev->kind != XmlEventKind::start && ev->kind != XmlEventKind::empty) continue;
        XmlAttributes attrs(ev->content);
        for (;;) {
            auto a = attrs.next();
            if (!a) return fail(a.error());
            if (!*a) break;
            // The match is on the end of the local name and is case-sensitive: audioObjectID and
            // UID both count, on whatever element they stand. The text inside reference elements
            // such as audioObjectIDRef is not looked at.
            if (!xml_local_name((*a)->name).ends_with("ID")) continue;
            auto value = xml_unescape((*a)->raw_value);
            if (!value) return fail(value.error());
            ids.insert(normalise_id(*value));
        }
    }
}

IdMap element_id_map(std::span<const AxmlElement> elements) {
    IdMap map;
    for (std::size_t p = 0; p < elements.size(); ++p) map.insert_or_assign(elements[p].id, p);
    return map;
}

IdMap element_position_map(std::span<const AxmlElement> elements, std::size_t base) {
    IdMap map;
    for (std::size_t p = 0; p < elements.size(); ++p)
        if (!elements[p].id.empty()) map.insert_or_assign(elements[p].id, base + p);
    // With a base of 10 the element at index 2 maps to 12, which suits a list that is to stand
    // after 10 others. Elements without an ID are left out, or a reference with empty text would
    // resolve to one of them.
    return map;
}

std::vector<std::size_t> positions_of_ids(std::span<const std::string> ids, const IdMap& map) {
    std::vector<std::size_t> out;
    for (const auto& id : ids)
        if (auto p = element_position_of_id(id, map)) out.push_back(*p);
    return out;
}

std::vector<std::string> chna_format_refs(std::span<const ChnaEntry> entries) {
    std::vector<std::string> out;
    out.reserve(entries.size() * 2);
    for (const auto& e : entries) {
        // Entry i lands at 2i (track format) and 2i + 1 (pack format), and a blank reference still
        // takes its place as an empty string.
        out.push_back(normalise_id(e.track_ref));
        out.push_back(normalise_id(e.pack_ref));
    }
    return out;
}

UidTrackMap uid_track_map(std::span<const ChnaEntry> entries) {
    UidTrackMap map;
    for (const auto& e : entries) map.insert_or_assign(normalise_id(e.uid), e.track_index);
    return map;
}

// An audioObject whose references all miss the UID map still gets an entry, with an empty list, so
// a lookup can tell a known object without tracks from an unknown one.
ObjectTrackMap object_track_lists(std::span<const AxmlElement> elements, const UidTrackMap& uids,
                                  TrackMapping mapping) {
    ObjectTrackMap out;
    for (const auto& e : elements) {
        if (e.name != "audioObject") continue;
        std::vector<std::uint32_t> tracks;
        for (const auto& r : e.references)
            if (r.name == "audioTrackUIDRef")
                if (auto t = track_of_reference(r, uids, mapping)) tracks.push_back(*t);
        // References resolving to tracks 5, 2, 5 leave the list 2, 5, 5.
        std::sort(tracks.begin(), tracks.end());
        out.insert_or_assign(e.id, std::move(tracks));
    }
    return out;
}

std::vector<std::string> content_refs_of(const AxmlElement& element) {
    std::vector<std::string> out;
    for (const auto& r : element.references)
        if (r.name == "audioContentIDRef") out.push_back(r.target);
    return out;
}

IdSet child_object_ids(std::span<const AxmlElement> elements) {
    IdSet out;
    for (const auto& e : elements)
        if (e.name == "audioObject")
            for (const auto& r : e.references)
                if (r.name == "audioObjectIDRef") out.insert(r.target);
    return out;
}

void linked_object_ids(std::span<const AxmlElement> elements, IdSet& into) {
    for (const auto& e : elements)
        for (const auto& r : e.references) {
            // The substring test takes in both audioObjectIDRef and audioComplementaryObjectIDRef,
            // whichever element holds them, the index's "document" element of stray references
            // included.
            if (r.name.find("Object") == std::string::npos) continue;
            // A content naming its objects is the ordinary hierarchy; counting it would mark every
            // object listed in a content as linked.
            if (e.name == "audioContent" && r.name == "audioObjectIDRef") continue;
            into.insert(r.target);
        }
}

// The uid is compared as given, so it must already be normalised; a lower-case one would match
// nothing.
std::vector<std::size_t> objects_with_track_uid(std::span<const AxmlElement> elements, std::string_view uid) {
    std::vector<std::size_t> out;
    for (std::size_t p = 0; p < elements.size(); ++p) {
        const auto& e = elements[p];
        if (e.name != "audioObject") continue;
        if (std::any_of(e.references.begin(), e.references.end(),
                        [&](const AxmlReference& r) { return r.name == "audioTrackUIDRef" && r.target == uid; }))
            out.push_back(p);
    }
    return out;
}

std::vector<std::size_t> pack_formats_of_objects(std::span<const std::size_t> objects,
                                                 std::span<const AxmlElement> elements, const IdMap& map) {
    std::vector<std::size_t> out;
    // Each position must be a valid index into elements. Two objects that share a pack format put
    // its position in the result twice.
    for (std::size_t o : objects)
        for (const auto& r : elements[o].references)
            if (r.name == "audioPackFormatIDRef")
                if (auto p = element_position_of_target(r, map)) out.push_back(*p);
    return out;
}

bool has_content_ref(std::span<const AxmlReference> references) {
    return std::any_of(references.begin(), references.end(),
                       [](const AxmlReference& r) { return r.name == "audioContentIDRef"; });
}

bool programme_had_content(std::span<const AxmlElement> elements, std::string_view id) {
    return std::any_of(elements.begin(), elements.end(), [&](const AxmlElement& e) {
        return e.name == "audioProgramme" && e.id == id && has_content_ref(e.references);
    });
}

// An extra ID may name an element that is already a root, or one in the excluded set. Neither is
// filtered here: reachable_elements skips positions it has visited and drops excluded starts.
std::vector<std::size_t> collect_root_elements(std::span<const AxmlElement> elements, const IdMap& ids,
                                               std::span<const std::string> extra_ids, const PositionSet& excluded) {
    std::vector<std::size_t> roots;
    for (std::size_t p = 0; p < elements.size(); ++p)
        if (is_root_kind_outside(p, elements[p], excluded)) roots.push_back(p);
    const auto extra = positions_of_ids(extra_ids, ids);
    roots.insert(roots.end(), extra.begin(), extra.end());
    return roots;
}

Result<std::size_t> count_unreachable_formats(std::string_view axml, std::span<const ChnaEntry> entries) {
    auto index = index_axml_elements(axml);
    if (!index) return fail(index.error());
    return count_unreachable_formats(index->elements, entries);
}

std::size_t count_unreachable_formats(std::span<const AxmlElement> elements, std::span<const ChnaEntry> entries) {
    // The map without empty IDs matters here: a chna entry with a blank reference would otherwise
    // make a format element that lacks an ID count as reached.
    const IdMap map = element_position_map(elements, 0);
    const auto refs = chna_format_refs(entries);
    const PositionSet none;
    // The chna references are roots because a format may be named by the chna alone. If an object
    // refers to pack A, the chna to track format T, and nothing leads to pack B, the walk covers A
    // and T and the count is 1.
    const auto roots = collect_root_elements(elements, map, refs, none);
    const PositionSet reached = reachable_elements(elements, map, roots, none);
    std::size_t count = 0;
    for (std::size_t p = 0; p < elements.size(); ++p)
        if (is_format_kind(elements[p].name) && !reached.contains(p)) ++count;
    return count;
}

// --- Item tests ----------------------------------------------------------------------------

std::optional<std::size_t> element_position_of_id(std::string_view id, const IdMap& map) {
    const auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> element_position_of_target(const AxmlReference& reference, const IdMap& map) {
    return element_position_of_id(reference.target, map);
}

// Format elements are never roots by kind; they have to be reached through a reference or given as
// an extra ID.
bool is_root_kind_outside(std::size_t position, const AxmlElement& element, const PositionSet& set) {
    if (set.contains(position)) return false;
    const std::string& n = element.name;
    return n == "document" || n == "audioObject" || n == "audioContent" || n == "audioTrackUID" ||
           n == "audioProgramme";
}

bool is_uid_ref_into(const AxmlReference& reference, const IdSet& uids) {
    return reference.name == "audioTrackUIDRef" && uids.contains(reference.target);
}

bool keep_chunk_id(std::string_view id, std::vector<std::string>& dropped) {
    // The comparison is exact and covers the whole id, so "MD5 " needs its trailing space. A chunk
    // id met twice is appended to the dropped list twice.
    if (id == "MD5 " || id == "levl" || id == "PEAK" || id == "iXML") {
        dropped.emplace_back(id);
        return false;
    }
    return true;
}

// Looks at links in both directions: outgoing ones in the object's own references, incoming ones
// by finding its ID in either set. Both sets must hold normalised IDs.
bool is_linked_object(const AxmlElement& element, const IdSet& referenced, const IdSet& alternatives) {
    if (element.name != "audioObject") return false;
    for (const auto& r : element.references)
        if (r.name == "audioComplementaryObjectIDRef" || r.name == "audioObjectIDRef") return true;
    return referenced.contains(element.id) || alternatives.contains(element.id);
}

bool object_names_uid(const ChnaEntry& entry, const AxmlElement& element) {
    const std::string uid = normalise_id(entry.uid);
    return std::any_of(element.references.begin(), element.references.end(),
                       [&](const AxmlReference& r) { return r.name == "audioTrackUIDRef" && r.target == uid; });
}

// With a map of 5 -> 3, an entry on track 5 gives a row with track 3 and its two references
// normalised; the UID is not part of the row.
std::optional<ChnaRow> expected_chna_row(const ChnaEntry& entry,
                                         const std::unordered_map<std::uint32_t, std::uint32_t>& renumber) {
    const auto it = renumber.find(entry.track_index);
    if (it == renumber.end()) return std::nullopt;
    return ChnaRow{normalise_id(entry.track_ref), it->second, normalise_id(entry.pack_ref)};
}

bool spans_removed_and_kept(std::span<const std::uint32_t> tracks, const TrackSet& planned) {
    bool in = false;
    bool out = false;
    // Each track raises one of the two flags. Tracks 1 and 2 with only 2 planned raise both,
    // giving true; an empty list raises neither, giving false.
    for (std::uint32_t t : tracks) (planned.contains(t) ? in : out) = true;
    return in && out;
}

// The mapping is called only for a UID the map holds, so it never has to deal with an unknown
// track.
std::optional<std::uint32_t> track_of_reference(const AxmlReference& reference, const UidTrackMap& uids,
                                                TrackMapping mapping) {
    const auto it = uids.find(reference.target);
    if (it == uids.end()) return std::nullopt;
    return mapping(it->second);
}

}  // namespace tavik::strip
