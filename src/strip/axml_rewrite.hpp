#pragma once
// The axml of a new master, as byte-range edits of the source text: the audioObjects and
// audioTrackUIDs of the removed tracks leave, with the format elements only they lead to,
// the contents they empty and every reference to them; kept audioTrackUIDs take their new
// UIDs. No XML is ever re-serialised, so every byte the edit does not mean to change stays
// as the source wrote it. Any removal that would change what the kept programme means is
// refused with a sentence naming the element.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace tavik::strip {

struct AxmlEdit {
    std::uint64_t start = 0;  // first byte replaced
    std::uint64_t end = 0;    // first byte after them
    std::string replacement;  // empty for a deletion
    bool operator==(const AxmlEdit&) const = default;
};

struct AxmlRewrite {
    std::vector<AxmlEdit> edits;                     // sorted by (start, end), not overlapping
    std::vector<std::string> removed_object_labels;  // audioObjectName, else the ID; document order
    std::vector<std::string> removed_object_ids;     // same order
};

// `removed_uids` and `source_uids` are normalised chna UIDs; `kept_ids` the normalised
// track and pack references of the new chna entries; `uid_renames` normalised old UID ->
// new UID text (empty: no renumbering).
Result<AxmlRewrite> rewrite_axml(std::string_view axml, const std::unordered_set<std::string>& removed_uids,
                                 const std::unordered_set<std::string>& source_uids,
                                 std::span<const std::string> kept_ids,
                                 const std::unordered_map<std::string, std::string>& uid_renames);

// The source with each edit's range replaced by its replacement (edits sorted, not
// overlapping, inside the source).
std::string apply_byte_edits(std::span<const AxmlEdit> edits, std::string_view source);

}  // namespace tavik::strip
