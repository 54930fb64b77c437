#pragma once
// Readers of a chunk by the file's path, for tests and fuzz targets: the program reads a
// master's chunks once, through the handle open_master opened, and never by a path.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "core/io.hpp"
#include "readers/dbmd.hpp"
#include "readers/wav.hpp"

namespace tavik::test {

// Up to `max_bytes` of a chunk's payload through an open file, for readers that parse
// whatever a cut file still holds: a seek failure is an error, but the end of the file or a
// failing read just ends the bytes returned.
Result<std::vector<std::byte>> read_chunk_prefix(ReadFile& file, const WavChunk& chunk, std::size_t max_bytes);
// The same of the file at `path`: an open failure is an error too.
Result<std::vector<std::byte>> read_chunk_prefix(const std::filesystem::path& path, const WavChunk& chunk,
                                                 std::size_t max_bytes);

// The Dolby report of the first `dbmd` chunk of the file's chunk table (at most its first
// kDbmdReadLimit bytes). Errors: "no dbmd chunk", or the I/O error of opening or seeking. A
// short read is no error: the bytes read are parsed.
Result<DbmdReport> read_dbmd_dd_plus(const std::filesystem::path& path, const WavInfo& info);

}  // namespace tavik::test
