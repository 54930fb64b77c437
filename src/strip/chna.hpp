#pragma once
// The chna chunk as the strip reads and writes it: which audioTrackUID, audioTrackFormat and
// audioPackFormat each PCM track carries. Parsing refuses anything the strip could misread;
// building writes exactly the entries it is given.
//
// Payload: u16 track count, u16 entry count, then 40 bytes per entry: u16 track index
// (0 = unused), 12-byte UID, 14-byte track format ref, 11-byte pack format ref, 1 pad byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavik::strip {

struct ChnaEntry {
    std::uint16_t track_index = 0;  // 1-based channel number, 1..channels
    std::string uid;                // 12 bytes beginning "ATU_" when parsed
    std::string track_ref;          // audioTrackFormat ID reference
    std::string pack_ref;           // audioPackFormat ID reference

    bool operator==(const ChnaEntry&) const = default;
};

// The used entries of a chna payload, in chunk order (unused entries, track index 0, are
// skipped). Fails with "chna too short", "chna declares {} entries but holds {} bytes",
// "chna track {} exceeds the file's {} channels" or "unexpected chna UID {}".
Result<std::vector<ChnaEntry>> parse_chna_entries(std::span<const std::byte> payload, std::uint16_t channels);

// A new chna payload: the true count of distinct track indices, the entries in the order
// given, each text cut or zero-padded to its field. Never fails.
std::vector<std::byte> build_chna(std::span<const ChnaEntry> entries);

// One fixed-width text field: the bytes up to the first NUL, lossy UTF-8, trailing Unicode
// white space removed (leading white space stays).
std::string read_chna_text_field(std::span<const std::byte> field);

}  // namespace tavik::strip
