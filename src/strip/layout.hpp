#pragma once
// The source master's container as the silent-object strip sees it: the chunks that belong
// to its RIFF (or RF64), the bytes after the RIFF end, and the one primitive with which the
// strip reads bytes of the source. Layouts that leave room for doubt (a chunk running past
// the RIFF end, a metadata chunk after it, a file shorter than its header says) are refused
// before anything is planned or written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"

namespace tavik::strip {

struct RiffLayout {
    WavInfo info;                     // the reader's header; `chunks` cut to those inside the RIFF
    std::uint64_t trailing_bytes = 0; // file length minus RIFF end (0 when the file is shorter)
};

// Check the container layout of a source master as open_master read it (the strip opens
// a source with HeaderErrors::bare); nothing is read again.
Result<RiffLayout> riff_layout_of(const Master& master);

// Exactly `length` bytes at `offset` of an open file. A failed or short read is wrapped
// "read {length} bytes at {offset}". The length is checked against the file before
// anything is allocated.
Result<std::vector<std::byte>> read_file_range(const ReadFile& file, std::uint64_t offset, std::uint64_t length);

// Bytes viewed as text (the XML and chunk-id readers work on text views).
inline std::string_view bytes_text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tavik::strip
