#pragma once
// The pointer lines of a DAMF `.atmos` master text: "metadata: <file>" and "audio: <file>"
// (optionally as "- " list items) name the sibling files of the set. A delivery that
// renames the siblings ships a copy of the text whose pointers name the new files; every
// other byte of the text stays as it was.
//
//   parse_atmos_pointers(bytes)            the pointer lines in text order
//   rewrite_atmos_pointers(bytes, rename)  the text pointing at the renamed siblings
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ship/ship_plan.hpp"

namespace tavik::ship {

// The largest `.atmos` text that is rewritten or checked.
inline constexpr std::size_t kAtmosTextLimit = 1048576;

enum class AtmosPointerKind : std::uint8_t { Metadata = 0, Audio = 1 };
// "metadata" or "audio".
std::string_view atmos_pointer_key(AtmosPointerKind k);

struct AtmosPointer {
    std::string value;  // the file name as written, blanks and tabs trimmed at both ends
    std::size_t line = 0;  // 1-based physical line
    std::size_t start = 0;  // byte range of the value in the whole text
    std::size_t end = 0;
    AtmosPointerKind kind = AtmosPointerKind::Metadata;
    bool operator==(const AtmosPointer&) const = default;
};

struct AtmosPointerError {
    std::string message;
};

template <typename T>
using AtmosResult = std::expected<T, AtmosPointerError>;

// Fails only on text that is not UTF-8 (".atmos is not UTF-8: ..."); no size limit here.
AtmosResult<std::vector<AtmosPointer>> parse_atmos_pointers(std::string_view bytes);

// Every "metadata:" pointer must name rename.old_metadata and every "audio:" pointer
// rename.old_audio, and at least one of each must exist; they then name the new files.
AtmosResult<std::string> rewrite_atmos_pointers(std::string_view bytes, const PointerRename& rename);

}  // namespace tavik::ship
