#pragma once
// The byte-exact index of an axml payload. The strip never re-serialises ADM XML: it edits
// the payload by cutting exact byte ranges, so that every byte it does not mean to change
// stays as the source wrote it. The index records, per ADM element of the eight indexed
// kinds, its normalised ID, its ADM type, the exact byte range of the whole element, and the
// reference elements (names ending in "IDRef") it holds, with their own ranges.
//
// Offsets count from the first stored byte of the payload, a byte-order mark included, so
// the bytes [start, end) are exactly the element. IDs and reference targets are kept in
// normalised form (`normalise_id`), so they compare equal however a file cases them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "readers/adm_xml.hpp"

namespace tavik::strip {

struct AxmlReference {
    std::string name;        // local name, ending in "IDRef"
    std::string target;      // the text content, unescaped, normalised
    std::uint64_t start = 0; // the '<' of its start tag
    std::uint64_t end = 0;   // just past the '>' of its end tag

    bool operator==(const AxmlReference&) const = default;
};

struct AxmlElement {
    std::string name;             // local name, one of the eight kinds, or "document"
    std::string id;               // normalised; empty when the element has none
    std::string type_definition;  // `read_adm_type` of its start tag
    std::vector<AxmlReference> references;  // met while this was the innermost indexed element
    std::uint64_t start = 0;      // the '<' of its start tag
    std::uint64_t end = 0;        // just past the '>' that closes it

    bool operator==(const AxmlElement&) const = default;
};

struct AxmlIndex {
    // Document order of the start tags; a pseudo-element "document" ends the list when
    // references stand outside every indexed element.
    std::vector<AxmlElement> elements;
    // Element position -> audioObjectName as written (unescaped, untrimmed), for every
    // audioObject with an end tag that carries the attribute.
    std::unordered_map<std::size_t, std::string> object_names;

    bool operator==(const AxmlIndex&) const = default;
};

// Normalised ID -> element position.
using IdMap = std::unordered_map<std::string, std::size_t>;
using PositionSet = std::unordered_set<std::size_t>;

// The normal form of an ADM ID: Unicode white space trimmed at both ends, ASCII a-z upper-cased.
std::string normalise_id(std::string_view text);

// Index the eight element kinds of an axml payload. Errors: "axml parse error at byte {}: {}",
// an attribute's reader error, "non UTF-8 CDATA in axml", "axml element {} {} has no clean
// byte range", "axml reference inside {} {} has no clean byte range", "the axml declares {}
// {} more than once (IDs are case-insensitive); refusing".
Result<AxmlIndex> index_axml_elements(std::string_view payload);
// The same index of a payload read a piece at a time: `source` appends more of it to
// `payload` (empty at first) wherever the next event runs past what was read, so that a
// payload refused early is read only up to about its fault. On success `payload` holds
// the whole payload. The source's errors end the indexing as they are.
Result<AxmlIndex> index_axml_elements(std::string& payload, AdmXmlSource source);

// Positions reachable from `starts` along references whose target is in `ids`, never
// entering an excluded position; the non-excluded starts included.
PositionSet reachable_elements(std::span<const AxmlElement> elements, const IdMap& ids,
                               std::span<const std::size_t> starts, const PositionSet& excluded);

// Start-tag attributes (`content` is the text after the tag's name). Both match the full
// name (a prefix is part of it) and return the unescaped value, nullopt when absent, or the
// reader's error for a malformed attribute before the match.
//   read_attribute   refuses a repeated attribute name;
//   attribute_value  takes the first of a repeated name.
Result<std::optional<std::string>> read_attribute(std::string_view content, std::string_view name);
Result<std::optional<std::string>> attribute_value(std::string_view content, std::string_view name);

// The ADM type of an element from its typeDefinition (trimmed, upper-cased) and typeLabel
// ("0001".."0005" -> DIRECTSPEAKERS, MATRIX, OBJECTS, HOA, BINAURAL; any other "LABEL:"
// and the label): the one given, "CONFLICT" when both are given and differ, empty when
// neither is. Reader errors pass through.
Result<std::string> read_adm_type(std::string_view content);

}  // namespace tavik::strip
