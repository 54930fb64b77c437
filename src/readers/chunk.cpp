/*
 * Looks up entries of a chunk table by id, in table order, and works out how much of a payload
 * lies within the file.
 */
#include "readers/chunk.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tavik {

const WavChunk* find_chunk(std::span<const WavChunk> chunks, std::string_view id, ChunkIdMatch match) {
    if (match == ChunkIdMatch::exact) {
        for (const auto& c : chunks)
            if (c.id == id) return &c;
        return nullptr;
    }
    const std::string_view want = trim_unicode_space_end(id);
    for (const auto& c : chunks)
        if (trim_unicode_space_end(c.id) == want) return &c;
    return nullptr;
}

std::uint64_t held_bytes(const WavChunk& chunk, std::uint64_t file_length) {
    // Guards the unsigned subtraction from wrapping. Offset 100 and size 50 in a 120-byte file
    // hold 20.
    const std::uint64_t in_file = file_length > chunk.offset ? file_length - chunk.offset : 0;
    return std::min(chunk.size, in_file);
}

}  // namespace tavik
