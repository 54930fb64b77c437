/*
 * Reads the start of a chunk into memory, from an open file or a path, and parses a dbmd chunk
 * from such a prefix. The path forms open the file themselves and pass on to the handle form.
 */
#include "support/chunk_readers.hpp"

#include <algorithm>
#include <span>

namespace tavik::test {

Result<std::vector<std::byte>> read_chunk_prefix(ReadFile& file, const WavChunk& chunk, std::size_t max_bytes) {
    if (auto s = file.seek(chunk.offset); !s) return fail(s.error());
    auto file_len = file.size();
    if (!file_len) return fail(file_len.error());
    // Never reserve more than the file can still supply.
    std::vector<std::byte> out(static_cast<std::size_t>(std::min<std::uint64_t>(held_bytes(chunk, *file_len), max_bytes)));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so this repeats until the buffer is full, the
    // file ends or a read fails.
    while (got < out.size()) {
        auto n = file.read_some(std::span(out).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

Result<std::vector<std::byte>> read_chunk_prefix(const std::filesystem::path& path, const WavChunk& chunk,
                                                 std::size_t max_bytes) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    return read_chunk_prefix(*file, chunk, max_bytes);
}

Result<DbmdReport> read_dbmd_dd_plus(const std::filesystem::path& path, const WavInfo& info) {
    const WavChunk* chunk = find_chunk(info, "dbmd", ChunkIdMatch::trimmed);
    if (!chunk) return fail("no dbmd chunk");
    auto bytes = read_chunk_prefix(path, *chunk, kDbmdReadLimit);
    if (!bytes) return fail(bytes.error());
    // The parser gets the chunk's size from the table beside the bytes, which may be fewer.
    return parse_dbmd(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), chunk->size);
}

}  // namespace tavik::test
