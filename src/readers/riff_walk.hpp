#pragma once
// The one walk of a RIFF/RF64 WAVE file's chunk table, behind the header reader (read_wav_info,
// and so open_wav and the master reader). A file that is not a RIFF/RF64 WAVE file is an
// error ("read RIFF header: ...", "not a RIFF/RF64 file (magic = [...])", "not a WAVE
// file"); a ds64 payload the file cannot supply fails ("read ds64: ..."). The ds64 data
// size (or 0 without one) stands in for a data size of 0xFFFFFFFF in an RF64 file only,
// and in a plain RIFF file that size is taken as written. The walk ends at the end of the
// file, when the visitor says so, or after kMaxWavChunks chunks. Only readers/ includes
// this header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/io.hpp"
#include "readers/chunk.hpp"

namespace tavik {

struct RiffWalk {
    bool is_rf64 = false;
    bool capped = false;           // stopped after kMaxWavChunks chunks
    std::uint64_t file_length = 0;
    // The file ends 1 to 7 bytes into the header of a chunk after the last whole one, where
    // the RIFF header says more follows (a cut copy, not stray bytes behind the RIFF):
    // those bytes, else none.
    std::array<std::byte, 8> cut_header{};
    std::size_t cut_header_bytes = 0;
    // The walk ran to the end of the file's last whole chunk, and the RIFF header
    // (or, in an RF64 file, its ds64) declares a longer file: a copy cut at a chunk
    // boundary. The declared length; none for a whole file, for bytes behind the declared
    // end, and for the placeholder sizes writers leave (0, 0xFFFFFFFF).
    std::optional<std::uint64_t> declared_length;
    // The chunk header the walk could not read (a failing medium), and why; the
    // walk ends there, and what lies behind it is unknown.
    std::optional<ReadFailure> unreadable;
    // Where the RIFF ends by its header (or an RF64 file's ds64); UINT64_MAX when no size
    // says. Bytes behind it are no part of the file's chunks.
    std::uint64_t riff_end = UINT64_MAX;
    // Behind the RIFF's declared end: the bytes there when they hold no plausible chunk (a
    // tag or padding a tool appended; the walk ends at the RIFF's end), else the offset of
    // the first chunk met there (a RIFF size short of the chunks, which readers that honour
    // it do not see).
    std::uint64_t bytes_after_riff_end = 0;
    std::optional<std::uint64_t> chunk_after_riff_end;
    // Whether the RIFF's end came from the RIFF header (else from an RF64 file's ds64).
    bool riff_end_from_header = true;
    // An RF64 data chunk whose size is left to a ds64 the file does not have before it: where
    // the samples end is unknown, and what the walk reads behind its header may be samples.
    bool data_without_ds64 = false;
    // The ds64's sample count (none without a ds64 of 28 bytes or more), and its table's
    // entries that name a chunk whose header gives another size.
    std::optional<std::uint64_t> ds64_sample_count;
    struct TableEntry {
        std::string id;
        std::uint64_t size = 0;
    };
    std::vector<TableEntry> ds64_table;
};

// Whether 8 bytes read as a chunk header could be one: four printable ASCII bytes, and a
// payload that fits in a file of `file_length` bytes, or the id of a chunk the readers
// know (which a cut copy may leave short).
bool plausible_chunk_header(std::span<const std::byte, 8> header, std::uint64_t at, std::uint64_t file_length);
// Whether an id is one of the chunks the readers know (kKnownChunkIds).
bool known_chunk_id(std::string_view id);

// Walks the chunks of `file` from its start, handing each to `visit` in file order (a data
// size of 0xFFFFFFFF given as said above); the walk goes on while `visit` answers true, and
// its error ends the walk as it is.
Result<RiffWalk> walk_riff_chunks(ReadFile& file, FunctionRef<Result<bool>(const WavChunk&)> visit);

}  // namespace tavik
