#pragma once
// Where a chunk of a RIFF/RF64 WAVE file lies, and how a lookup finds one by its id.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavik {

// Where a chunk lies: one entry of the chunk table, in file order. Every reader names a
// chunk's place with it (the walk of the table, the master's metadata chunks, the
// payload an ADM reader reads a piece at a time).
struct WavChunk {
    std::string id = {};       // the four id bytes as lossy UTF-8 (an invalid id may not be 4 bytes)
    std::uint64_t offset = 0;  // payload offset (chunk header offset + 8)
    std::uint64_t size = 0;    // declared payload size (RF64 data: the ds64 size); pad byte not counted
};

// The bytes of a chunk's payload that a file of `file_length` bytes holds: at most its
// size, fewer for the last chunk of a cut file.
std::uint64_t held_bytes(const WavChunk& chunk, std::uint64_t file_length);

// The chunks the readers know: those they read, and the ones writers are known to put
// beside them (padding, lists, Broadcast Wave's own). Bytes that read as a header of one
// of them are taken for a chunk even where its size runs past the file's end.
inline constexpr std::array<std::string_view, 16> kKnownChunkIds{"fmt ", "data", "ds64", "chna", "axml", "dbmd",
                                                                 "bext", "iXML", "JUNK", "LIST", "fact", "PAD ",
                                                                 "FLLR", "cue ", "umid", "levl"};

// How a lookup matches a chunk id.
enum class ChunkIdMatch {
    // Both ids with trailing white space removed ("fmt" finds "fmt "): what a player reads.
    trimmed,
    // The id exactly as written, case and spaces included: the strip, which writes back
    // what it finds and must not take one chunk for another.
    exact,
};

// The first chunk whose id matches `id` by `match`, or nullptr.
const WavChunk* find_chunk(std::span<const WavChunk> chunks, std::string_view id, ChunkIdMatch match);

}  // namespace tavik
