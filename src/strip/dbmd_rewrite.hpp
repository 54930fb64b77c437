#pragma once
// The Dolby metadata of a new master: its dbmd payload copied segment by segment, with the
// one Atmos segment (id 10) shrunk to the kept channels' element table. Every other byte
// is carried over untouched; a segment 10 whose layout is not the one known here is
// refused rather than guessed at.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tavik::strip {

struct DbmdRewrite {
    std::vector<std::byte> payload;
    bool rewritten = false;  // a segment 10 was rewritten
};

// `channels` is the source's channel count C; `kept_channels` are 0-based source channel
// indices (each < C) in the order of the new file. The rewritten segment's checksum is
// written in the form that sums both size bytes; on reading either form is accepted.
// Errors: "dbmd too short", "dbmd has no segment terminator", "dbmd segment header
// truncated", "dbmd segment {} overruns the chunk", "dbmd carries more than one segment
// 10", "dbmd segment 10 checksum mismatch; refusing to rewrite it", "dbmd segment 10
// layout not recognised", "dbmd segment 10 element table ({} elements, {} bytes) does not
// match the {}-channel layout this tool knows how to edit".
Result<DbmdRewrite> rewrite_dbmd_segment10(std::span<const std::byte> payload, std::uint16_t channels,
                                           std::span<const std::size_t> kept_channels);

}  // namespace tavik::strip
