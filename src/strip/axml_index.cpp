/*
 * Builds an index of the ADM elements in an axml payload: their kind, ID, type, byte range and the
 * references they hold. One pass over the XML events keeps a stack of open indexed elements and at
 * most one open reference, whose text is gathered until it closes and is then given to the
 * innermost open element. The payload is either whole at the start or grown piece by piece from a
 * source while the reader runs. Ranges and duplicate IDs are checked after the pass, since an
 * element's end is known only once its end tag is met. reachable_elements then follows the
 * references from given starts.
 */
#include "strip/axml_index.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/xml.hpp"

namespace tavik::strip {
namespace {

struct IndexedKind {
    std::string_view name;
    std::string_view id_attribute;
};

// The names are matched exactly against local names. audioTrackUID is the one kind whose ID
// attribute is not its own name followed by "ID".
constexpr std::array<IndexedKind, 8> kIndexedKinds{{
    {"audioProgramme", "audioProgrammeID"},
    {"audioContent", "audioContentID"},
    {"audioObject", "audioObjectID"},
    {"audioPackFormat", "audioPackFormatID"},
    {"audioChannelFormat", "audioChannelFormatID"},
    {"audioStreamFormat", "audioStreamFormatID"},
    {"audioTrackFormat", "audioTrackFormatID"},
    {"audioTrackUID", "UID"},
}};

const IndexedKind* indexed_kind(std::string_view local) {
    for (const auto& k : kIndexedKinds)
        if (k.name == local) return &k;
    return nullptr;
}

std::string_view adm_label_type(std::string_view label) {
    if (label == "0001") return "DIRECTSPEAKERS";
    if (label == "0002") return "MATRIX";
    if (label == "0003") return "OBJECTS";
    if (label == "0004") return "HOA";
    if (label == "0005") return "BINAURAL";
    return {};
}

// The end is exclusive: "<a/>" at 0 has end 4, and bytes 0 and 3 are tested. An end of 0 marks an
// element that was never closed, and testing it first also keeps end - 1 from wrapping round.
bool clean_range(std::string_view payload, std::uint64_t start, std::uint64_t end) {
    return end != 0 && start < payload.size() && payload[start] == '<' && end - 1 < payload.size() &&
           payload[end - 1] == '>';
}

struct OpenReference {
    std::string name;
    std::uint64_t start = 0;
    std::string text;
};

}  // namespace

// Trims before raising ASCII letters, so " ao_1001 " and "AO_1001" become the same key. Other
// letters keep their case.
std::string normalise_id(std::string_view text) { return ascii_upper(trim_unicode_space(text)); }

Result<std::optional<std::string>> read_attribute(std::string_view content, std::string_view name) {
    return xml_read_attribute(content, name);
}

Result<std::optional<std::string>> attribute_value(std::string_view content, std::string_view name) {
    return xml_read_attribute(content, name, 1024, /*reject_repeats=*/false);
}

// Reduces the two ways of stating a type to one word. "Objects" with label "0003" gives "OBJECTS";
// with label "0001" it gives "CONFLICT". An unknown label "0009" on its own gives "LABEL:0009",
// and with neither attribute the result is empty.
Result<std::string> read_adm_type(std::string_view content) {
    auto def = attribute_value(content, "typeDefinition");
    if (!def) return fail(def.error());
    auto label = attribute_value(content, "typeLabel");
    if (!label) return fail(label.error());
    std::optional<std::string> def_type;
    if (*def) def_type = normalise_id(**def);
    std::optional<std::string> label_type;
    if (*label) {
        const std::string_view trimmed = trim_unicode_space(**label);
        const std::string_view known = adm_label_type(trimmed);
        label_type = known.empty() ? "LABEL:" + std::string(trimmed) : std::string(known);
    }
    if (def_type && label_type) return *def_type == *label_type ? *def_type : std::string("CONFLICT");
    if (def_type) return *def_type;
    if (label_type) return *label_type;
    return std::string();
}

namespace {

// The index of a whole payload (`source` null), or of one read a piece at a time into
// `read` through `source`.
Result<AxmlIndex> index_events(std::string_view whole, std::string* read, const AdmXmlSource* source) {
    bool complete = source == nullptr;
    std::string_view payload = whole;
    // A buffer that already holds text is used as it stands, and the source is asked for more only
    // when the reader runs out.
    if (!complete && read->empty()) {
        // The first piece, to see whether a byte-order mark begins the payload.
        auto done = (*source)(*read, kAdmXmlPiece);
        if (!done) return fail(done.error());
        complete = *done;
    }
    if (source) payload = *read;
    // The reader is given the text after the byte-order mark, so its positions are 3 short when
    // there is one. Adding the offset makes every stored range an offset into the full payload.
    std::uint64_t offset = 0;
    if (payload.size() >= 3 && payload.starts_with("\xEF\xBB\xBF")) offset = 3;

    AxmlIndex index;
    std::vector<std::pair<std::size_t, std::string_view>> open;  // position, local name
    std::optional<OpenReference> reference;
    std::vector<AxmlReference> orphans;

    XmlReader reader(payload.substr(offset), XmlOptions{.trim_text = false}, complete);
    for (;;) {
        auto ev = reader.next();
        if (!ev) return failf("axml parse error at byte {}: {}", reader.position() + offset, ev.error().full());
        const std::uint64_t p0 = ev->begin + offset;
        const std::uint64_t p1 = ev->end + offset;
        if (ev->kind == XmlEventKind::eof) break;
        if (ev->kind == XmlEventKind::more) {
            // As much again as the unfinished event holds, at the least: one event spread
            // over many pieces is still searched in linear time.
            const std::size_t pending = read->size() - static_cast<std::size_t>(reader.position() + offset);
            auto done = (*source)(*read, std::max(kAdmXmlPiece, pending));
            if (!done) return fail(done.error());
            // The string may have moved when it grew, so the view is taken afresh before the
            // reader goes on; the old one could point at freed memory.
            payload = *read;
            reader.extend(payload.substr(offset), *done);
            continue;
        }
        switch (ev->kind) {
            case XmlEventKind::start:
            case XmlEventKind::empty: {
                const std::string_view local = xml_local_name(ev->name);
                const bool self_closing = ev->kind == XmlEventKind::empty;
                if (const IndexedKind* kind = indexed_kind(local)) {
                    AxmlElement element;
                    element.name = std::string(kind->name);
                    auto id = read_attribute(ev->content, kind->id_attribute);
                    if (!id) return fail(id.error());
                    // A missing ID is allowed and leaves the field empty; the duplicate check
                    // below passes over such elements.
                    if (*id) element.id = normalise_id(**id);
                    if (!self_closing && kind->name == "audioObject") {
                        auto name = read_attribute(ev->content, "audioObjectName");
                        if (!name) return fail(name.error());
                        // The key is the position this element is about to take, so this has to
                        // run before the push_back below.
                        if (*name) index.object_names.emplace(index.elements.size(), std::move(**name));
                    }
                    auto type = read_adm_type(ev->content);
                    if (!type) return fail(type.error());
                    element.type_definition = std::move(*type);
                    element.start = p0;
                    // An end of 0 stands until the matching end tag fills it in; a self-closing
                    // element is complete at once and never joins the stack.
                    element.end = self_closing ? p1 : 0;
                    // Stores the position, not a pointer, because the vector may reallocate. The
                    // name comes from the static table, so it stays valid however the payload
                    // grows.
                    if (!self_closing) open.emplace_back(index.elements.size(), kind->name);
                    index.elements.push_back(std::move(element));
                } else if (!self_closing && local.ends_with("IDRef")) {
                    reference = OpenReference{utf8_lossy(local), p0, {}};
                }
                break;
            }
            case XmlEventKind::text:
                if (reference) {
                    auto unescaped = xml_unescape(ev->content);
                    if (!unescaped) return fail(unescaped.error());
                    // Text is appended because it can arrive in several events: "AO_" followed by
                    // a CDATA section holding "1001" makes one target.
                    reference->text += *unescaped;
                }
                break;
            case XmlEventKind::cdata:
                if (reference) {
                    if (utf8_first_fault(ev->content)) return fail("non UTF-8 CDATA in axml");
                    reference->text += ev->content;
                }
                break;
            case XmlEventKind::end: {
                if (reference) {
                    AxmlReference ref{std::move(reference->name), normalise_id(reference->text), reference->start, p1};
                    reference.reset();
                    // The owner is the innermost open indexed element, so a reference nested in
                    // tags of other kinds still goes to the element around them. With none open it
                    // is kept apart as an orphan.
                    if (open.empty()) orphans.push_back(std::move(ref));
                    else index.elements[open.back().first].references.push_back(std::move(ref));
                } else if (!open.empty() && open.back().second == xml_local_name(ev->name)) {
                    // Only an end tag with the name of the innermost open element closes it; end
                    // tags of kinds that are not indexed leave the stack alone.
                    index.elements[open.back().first].end = p1;
                    open.pop_back();
                }
                break;
            }
            default:
                break;
        }
    }

    for (const auto& e : index.elements) {
        // This also catches an element still open at the end of the text, whose end is 0.
        if (!clean_range(payload, e.start, e.end))
            return failf("axml element {} {} has no clean byte range", e.name, e.id);
        for (const auto& r : e.references)
            if (!clean_range(payload, r.start, r.end))
                return failf("axml reference inside {} {} has no clean byte range", e.name, e.id);
    }
    // The set holds views of the elements' own ID strings, so the list must not change while it is
    // in use. One set serves all kinds, so a content and an object with the same ID clash too.
    std::unordered_set<std::string_view> seen;
    for (const auto& e : index.elements)
        if (!e.id.empty() && !seen.insert(e.id).second)
            return failf("the axml declares {} {} more than once (IDs are case-insensitive); refusing", e.name, e.id);
    if (!orphans.empty()) {
        // Orphans get a holder of their own so that walks can start from them. It is added after
        // the checks because no tag in the payload stands for it, and it comes last so no other
        // position shifts.
        AxmlElement document;
        document.name = "document";
        document.references = std::move(orphans);
        index.elements.push_back(std::move(document));
    }
    return index;
}

}  // namespace

Result<AxmlIndex> index_axml_elements(std::string_view payload) { return index_events(payload, nullptr, nullptr); }

// The payload string receives the pieces and on success holds the text that the index's byte
// ranges refer to.
Result<AxmlIndex> index_axml_elements(std::string& payload, AdmXmlSource source) {
    return index_events({}, &payload, &source);
}

// Walks depth first with its own stack. Excluded positions are neither reported nor passed
// through, so what only they lead to stays unreached. The starts and the map's values must be
// valid indexes into elements.
PositionSet reachable_elements(std::span<const AxmlElement> elements, const IdMap& ids,
                               std::span<const std::size_t> starts, const PositionSet& excluded) {
    std::vector<std::size_t> stack;
    for (std::size_t s : starts)
        if (!excluded.contains(s)) stack.push_back(s);
    PositionSet reached;
    while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        // A position can be stacked twice before its first visit; skipping the second keeps the
        // walk finite when references form a cycle.
        if (!reached.insert(p).second) continue;
        for (const auto& r : elements[p].references) {
            const auto it = ids.find(r.target);
            if (it != ids.end() && !excluded.contains(it->second) && !reached.contains(it->second))
                stack.push_back(it->second);
        }
    }
    return reached;
}

}  // namespace tavik::strip
