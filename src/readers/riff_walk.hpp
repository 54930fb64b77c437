#pragma once
// The one walk of a RIFF/RF64 WAVE file's chunk table, behind the header reader (read_wav_info,
// and so open_wav and the master reader). A file that is not a RIFF/RF64 WAVE file is an
// error ("read RIFF header: ...", "not a RIFF/RF64 file (magic = [...])", "not a WAVE
// file"); a ds64 payload the file cannot supply fails ("read ds64: ...", read_ds64). The
// ds64 data size (or 0 without one) stands in for a data size of 0xFFFFFFFF in an RF64 file
// only, and in a plain RIFF file that size is taken as written. The walk ends at the end of
// the file, when the visitor says so, or after kMaxWavChunks chunks; what it then says of
// the file's end (riff_end_of) is worked out from where it stopped and the file's length
// alone. Only readers/ includes this header.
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

// What a ds64 chunk gives (read_ds64): the RIFF size and the data size (none when the
// payload is shorter than 16 bytes), the sample count (from 24 bytes on), and its table of
// other chunks' sizes as far as kMaxDs64TableEntries.
struct Ds64 {
    std::optional<std::uint64_t> riff_size;
    std::optional<std::uint64_t> data_size;
    std::optional<std::uint64_t> sample_count;
    struct TableEntry {
        std::string id;
        std::uint64_t size = 0;
    };
    std::vector<TableEntry> table;
};
inline constexpr std::size_t kMaxDs64TableEntries = 64;

// The fields of the ds64 chunk at `chunk`; the rest of a payload is not held, but one the
// file of `file_length` bytes cannot supply fails as the whole read would ("read ds64: ...").
Result<Ds64> read_ds64(ReadFile& file, const WavChunk& chunk, std::uint64_t file_length);

struct RiffWalk {
    bool is_rf64 = false;
    bool capped = false;           // stopped after kMaxWavChunks chunks
    std::uint64_t file_length = 0;
    // Where the walk stopped: the place of the chunk header it would have read next, and the
    // end of the payload of the last chunk it met. `walked_to_end`: it stopped at the end of
    // the file, not at a header it could not read, at its cap, at the RIFF's end or because
    // its visitor said so.
    std::uint64_t end_pos = 12;
    std::uint64_t payload_end = 12;
    bool walked_to_end = true;
    // The chunk header the walk could not read (a failing medium), and why; the
    // walk ends there, and what lies behind it is unknown.
    std::optional<ReadFailure> unreadable;
    // Where the RIFF ends by its header (or an RF64 file's ds64); UINT64_MAX when no size
    // says. `riff_end_meant`: whether that is a length a writer meant, rather than a
    // placeholder writers leave when they never come back to fill the size in (0xFFFFFFFF,
    // its 64-bit form in a ds64, and 0). `riff_size_zero`: the size was 0.
    std::uint64_t riff_end = UINT64_MAX;
    bool riff_end_meant = false;
    bool riff_size_zero = false;
    // Whether the RIFF's end came from the RIFF header (else from an RF64 file's ds64).
    bool riff_end_from_header = true;
    // The offset of the first chunk met behind the RIFF's declared end (a RIFF size short of
    // the chunks, which readers that honour it do not see).
    std::optional<std::uint64_t> chunk_after_riff_end;
    // An RF64 data chunk whose size is left to a ds64 the file does not have before it: where
    // the samples end is unknown, and what the walk reads behind its header may be samples.
    bool data_without_ds64 = false;
    // The ds64's sample count (none without a ds64 of 24 bytes or more), and its table's
    // entries.
    std::optional<std::uint64_t> ds64_sample_count;
    std::vector<Ds64::TableEntry> ds64_table;
};

// What the walk says of the file's end, worked out from the walk alone.
struct RiffEnd {
    // Bytes behind the RIFF's declared end that hold no chunk (a tag or padding a tool
    // appended; the walk ends at the RIFF's end).
    std::uint64_t bytes_after_riff_end = 0;
    // The file ends 1 to 7 bytes into the header of a chunk after the last whole one, where
    // the RIFF header says more follows (a cut copy, not stray bytes behind the RIFF): how
    // many bytes of it the file holds, from the walk's end_pos.
    std::size_t cut_header_bytes = 0;
    // The walk ran to the end of the file's last whole chunk, and the RIFF header (or, in
    // an RF64 file, its ds64) declares a longer file: the declared length. By more than
    // kRiffOvershootSlack bytes a copy cut at a chunk boundary (`declared_length`), by as
    // much or less a size that counts some of the header's own bytes, every chunk being
    // whole (`overshoot_length`). None for a whole file, for bytes behind the declared end,
    // and for placeholder sizes.
    std::optional<std::uint64_t> declared_length;
    std::optional<std::uint64_t> overshoot_length;
    // Every chunk whole and the RIFF size 0: a writer that never came back to its header.
    bool unfinished_size = false;
};
// A RIFF size beyond the file by no more than the 8 bytes of its own header is a writer's
// count (one that counts the header itself), not a cut: no chunk that holds a byte fits in
// 8 bytes.
inline constexpr std::uint64_t kRiffOvershootSlack = 8;
RiffEnd riff_end_of(const RiffWalk& walk);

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
