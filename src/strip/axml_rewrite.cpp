/*
 * Plans which byte ranges of an axml payload to cut or replace when tracks leave, and applies such
 * edits to the text. The planner indexes the payload, then grows one set of element positions to
 * remove: objects and track UIDs first, then format elements, then emptied contents. That set
 * becomes sorted cuts, which are widened to whole lines and joined with the UID renames. Each
 * stage reads sets that earlier ones filled, so their order matters, and a refusal at any stage
 * returns an error instead of a plan.
 */
#include "strip/axml_rewrite.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "strip/adm_graph.hpp"
#include "strip/axml_index.hpp"

namespace tavik::strip {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A cut that stands alone on its lines takes its indentation and line break with it, so no
// blank line is left behind.
AxmlEdit widen_cut_to_line(std::string_view text, Range cut) {
    std::uint64_t j = cut.first;
    while (j > 0 && is_blank(text[j - 1])) --j;
    std::uint64_t k = cut.second;
    while (k < text.size() && is_blank(text[k])) ++k;
    // Both sides must be clear, or the cut stays as given and its neighbours on the line keep
    // their spacing. In "\n  <a/>\r\n" the cut [3, 7) grows to [1, 9), taking the two spaces and
    // the CR LF pair.
    const bool line_start = j == 0 || text[j - 1] == '\n';
    const bool line_end = k == text.size() || text[k] == '\n' || text[k] == '\r';
    if (!line_start || !line_end) return AxmlEdit{cut.first, cut.second, {}};
    if (k < text.size()) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') k += 2;
        else ++k;
    }
    return AxmlEdit{j, k, {}};
}

// Ranges are half-open, so an element that starts right at a deletion's end counts as outside it.
bool inside_deletion(std::span<const AxmlEdit> deletions, std::uint64_t at) {
    return std::any_of(deletions.begin(), deletions.end(), [&](const AxmlEdit& e) { return e.start <= at && at < e.end; });
}

bool uid_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes between the quotes of the UID attribute of the start tag [start, tag_end).
std::optional<Range> uid_value_span(std::string_view text, std::uint64_t start, std::uint64_t tag_end) {
    // White space must come before the name, so the "UID" that ends the tag name audioTrackUID is
    // passed over. With `<audioTrackUID UID="ATU_00000001">` at offset 0, the name is found at 15
    // and the result is [20, 32), without the quotes.
    for (std::uint64_t at = start + 1; at + 3 <= tag_end; ++at) {
        if (!uid_blank(text[at - 1]) || text.substr(at, 3) != "UID") continue;
        std::uint64_t p = at + 3;
        while (p < tag_end && uid_blank(text[p])) ++p;
        if (p >= tag_end || text[p] != '=') continue;
        ++p;
        while (p < tag_end && uid_blank(text[p])) ++p;
        if (p >= tag_end || (text[p] != '"' && text[p] != '\'')) continue;
        const char quote = text[p];
        const auto close = text.find(quote, p + 1);
        if (close == std::string_view::npos || close >= tag_end) continue;
        return Range{p + 1, close};
    }
    return std::nullopt;
}

}  // namespace

std::string apply_byte_edits(std::span<const AxmlEdit> edits, std::string_view source) {
    std::string out;
    out.reserve(source.size());
    std::uint64_t at = 0;
    // `at` is the first source byte not yet copied or skipped. With "abcdef", replacing [1, 3) by
    // "X" and deleting [4, 5) gives "aXdf". An edit starting before `at` would make the length
    // wrap around, hence the need for sorted, separate edits.
    for (const auto& e : edits) {
        out.append(source.substr(at, e.start - at));
        out.append(e.replacement);
        at = e.end;
    }
    out.append(source.substr(std::min<std::uint64_t>(at, source.size())));
    return out;
}

Result<AxmlRewrite> rewrite_axml(std::string_view axml, const std::unordered_set<std::string>& removed_uids,
                                 const std::unordered_set<std::string>& source_uids,
                                 std::span<const std::string> kept_ids,
                                 const std::unordered_map<std::string, std::string>& uid_renames) {
    auto indexed = index_axml_elements(axml);
    if (!indexed) return fail(indexed.error());
    const AxmlIndex& index = *indexed;
    const auto& elements = index.elements;
    const IdMap ids = element_position_map(elements, 0);

    // Sorted so that, with several UIDs missing, the one named in the error does not depend on
    // hash order.
    std::vector<std::string> sorted_removed(removed_uids.begin(), removed_uids.end());
    std::sort(sorted_removed.begin(), sorted_removed.end());
    for (const auto& uid : sorted_removed) {
        const auto it = ids.find(uid);
        if (it == ids.end() || elements[it->second].name != "audioTrackUID") return failf("axml has no audioTrackUID {}", uid);
    }

    AxmlRewrite result;
    PositionSet removed;
    IdSet removed_objects;
    if (!removed_uids.empty()) {
        for (std::size_t p = 0; p < elements.size(); ++p) {
            const auto& e = elements[p];
            if (e.name == "audioObject") {
                // `t` counts the object's references into the source UIDs and `s` those being
                // removed. With t = 2, s = 0 keeps the object, s = 1 is refused and s = 2 removes
                // it.
                std::size_t t = 0, s = 0;
                for (const auto& r : e.references) {
                    if (!is_uid_ref_into(r, source_uids)) continue;
                    ++t;
                    if (removed_uids.contains(r.target)) ++s;
                }
                if (t == 0 || s == 0) continue;
                if (s < t) return failf("audioObject {} spans removed and kept tracks; refusing a partial removal", e.id);
                const auto has = [&](std::string_view name) {
                    return std::any_of(e.references.begin(), e.references.end(), [&](const AxmlReference& r) { return r.name == name; });
                };
                if (has("audioComplementaryObjectIDRef"))
                    return failf("audioObject {} leads a complementary group; refusing to remove it", e.id);
                if (has("audioObjectIDRef"))
                    return failf("audioObject {} has sub-objects; removing it could cut them off from the programme, refusing", e.id);
                removed.insert(p);
                removed_objects.insert(e.id);
                result.removed_object_ids.push_back(e.id);
                const auto name = index.object_names.find(p);
                result.removed_object_labels.push_back(name != index.object_names.end() ? name->second : e.id);
            } else if (e.name == "audioTrackUID" && removed_uids.contains(e.id)) {
                removed.insert(p);
            }
        }
    }

    // A second pass, because an object may refer to one that stands later in the document;
    // `removed_objects` has to be complete before kept elements are checked against it.
    for (std::size_t p = 0; p < elements.size(); ++p) {
        if (removed.contains(p)) continue;
        const auto& e = elements[p];
        if (e.name == "audioObject") {
            for (const auto& r : e.references)
                if (r.name == "audioTrackUIDRef" && removed_uids.contains(r.target))
                    return failf("kept audioObject {} references a removed track", e.id);
            for (const auto& r : e.references)
                if (r.name == "audioComplementaryObjectIDRef" && removed_objects.contains(r.target))
                    return failf("audioObject {} lists a removed object in its complementary group; refusing", e.id);
        }
        for (const auto& r : e.references) {
            if (!removed_objects.contains(r.target)) continue;
            // These references are the only ones to a removed object that are let through, since
            // they are cut further down.
            if (r.name == "audioObjectIDRef" && (e.name == "audioContent" || e.name == "audioObject")) continue;
            return failf("a {} in {} {} names the removed object {}; refusing", r.name, e.name, e.id, r.target);
        }
    }

    // Format elements that only removed elements lead to leave as well.
    const std::vector<std::size_t> removed_starts(removed.begin(), removed.end());
    // Nothing is excluded here, while the walk from the kept roots may not enter a removed
    // element. A pack format shared by a removed and a kept object is in both sets and stays; one
    // reached only from the removed object goes.
    const PositionSet from_removed = reachable_elements(elements, ids, removed_starts, {});
    const auto roots = collect_root_elements(elements, ids, kept_ids, removed);
    const PositionSet from_kept = reachable_elements(elements, ids, roots, removed);
    for (std::size_t p : from_removed) {
        const auto& n = elements[p].name;
        const bool format = n == "audioPackFormat" || n == "audioTrackFormat" || n == "audioStreamFormat" ||
                            n == "audioChannelFormat";
        if (format && !from_kept.contains(p)) removed.insert(p);
    }

    std::vector<Range> cuts;
    IdSet removed_contents;
    for (std::size_t p = 0; p < elements.size(); ++p) {
        const auto& e = elements[p];
        if (removed.contains(p) || (e.name != "audioObject" && e.name != "audioContent")) continue;
        std::size_t x = 0;
        std::vector<Range> y;
        for (const auto& r : e.references) {
            if (r.name != "audioObjectIDRef") continue;
            ++x;
            if (removed_objects.contains(r.target)) y.emplace_back(r.start, r.end);
        }
        // A content whose object references all go is removed whole, so its own reference cuts are
        // not added. One with no object references at all stays, and an audioObject only loses the
        // references.
        if (e.name == "audioContent" && x > 0 && y.size() == x) {
            removed.insert(p);
            removed_contents.insert(e.id);
        } else {
            cuts.insert(cuts.end(), y.begin(), y.end());
        }
    }
    // Runs after the contents are settled, as a programme can stand before the contents it names.
    for (const auto& e : elements) {
        if (e.name != "audioProgramme") continue;
        std::size_t c = 0;
        std::vector<Range> d;
        for (const auto& r : e.references) {
            if (r.name != "audioContentIDRef") continue;
            ++c;
            if (removed_contents.contains(r.target)) d.emplace_back(r.start, r.end);
        }
        if (c > 0 && d.size() == c) return failf("audioProgramme {} would be left with no content; refusing", e.id);
        cuts.insert(cuts.end(), d.begin(), d.end());
    }

    for (std::size_t p : removed) cuts.emplace_back(elements[p].start, elements[p].end);
    std::sort(cuts.begin(), cuts.end());
    std::vector<Range> accepted;
    for (const auto& c : cuts) {
        // A cut nested in the last accepted one is dropped, as its bytes already go. After [100,
        // 300), [150, 200) is dropped, [300, 320) is accepted and [250, 350) is an error.
        if (accepted.empty() || c.first >= accepted.back().second) {
            accepted.push_back(c);
        } else if (c.second > accepted.back().second) {
            return failf("overlapping axml edits at byte {}", c.first);
        }
    }
    std::vector<AxmlEdit> deletions;
    for (const auto& c : accepted) deletions.push_back(widen_cut_to_line(axml, c));

    std::vector<AxmlEdit> edits = deletions;
    if (!uid_renames.empty()) {
        for (const auto& e : elements) {
            // Text that is being deleted gets no rename, which would otherwise overlap the
            // deletion.
            if (inside_deletion(deletions, e.start)) continue;
            if (e.name == "audioTrackUID") {
                if (const auto it = uid_renames.find(e.id); it != uid_renames.end()) {
                    const auto gt = axml.find('>', e.start);
                    if (gt == std::string_view::npos) return fail("unterminated tag");
                    const auto span = uid_value_span(axml, e.start, gt);
                    if (!span) return failf("audioTrackUID {} has no UID attribute span", e.id);
                    edits.push_back(AxmlEdit{span->first, span->second, it->second});
                }
            }
            for (const auto& r : e.references) {
                if (r.name != "audioTrackUIDRef" || inside_deletion(deletions, r.start)) continue;
                const auto it = uid_renames.find(r.target);
                if (it == uid_renames.end()) continue;
                const std::string_view bytes = axml.substr(r.start, r.end - r.start);
                const auto gt = bytes.find('>');
                if (bytes.empty() || gt == std::string_view::npos) return fail("bad ref");
                // The content lies between the first '>' and the last '<'. For
                // `<audioTrackUIDRef>ATU_00000001</audioTrackUIDRef>` at byte 500 these are at 17
                // and 30, so [518, 530) is replaced. A self-closing tag has no such span and is
                // refused.
                const auto lt = bytes.rfind('<');
                if (lt == std::string_view::npos || lt <= gt)
                    return failf("audioTrackUIDRef at byte {} has no content span", r.start);
                edits.push_back(AxmlEdit{r.start + gt + 1, r.start + lt, it->second});
            }
        }
    }
    std::sort(edits.begin(), edits.end(), [](const AxmlEdit& a, const AxmlEdit& b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    // Edits may touch but not overlap; this check upholds what `apply_byte_edits` relies on.
    for (std::size_t i = 1; i < edits.size(); ++i)
        if (edits[i].start < edits[i - 1].end) return failf("overlapping axml edits at byte {}", edits[i].start);
    result.edits = std::move(edits);
    return result;
}

}  // namespace tavik::strip
