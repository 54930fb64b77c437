#pragma once
// IAMF carried in an ISO base media file (MP4/M4A): the track whose sample entry is
// 'iamf' holds the descriptor OBUs in its 'iacb' box and its duration in 'mdhd'. Only
// box headers, 'ftyp', 'mdhd' and 'iacb' are read; media samples are never touched.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/io.hpp"
#include "readers/iamf_types.hpp"

namespace tavik {

// The IAMF description of an MP4 file; `container` is Mp4. Errors: I/O errors, box
// layout errors, "no IAMF track: the MP4 has no 'iamf' sample entry", and the errors of
// the 'iacb' header.
Result<IamfProbe> parse_iamf_mp4(const std::filesystem::path& path);

struct Mp4BoxHeader {
    std::uint64_t start = 0;          // file offset of the box's first byte
    std::uint8_t header_length = 8;   // 8, or 16 with a 64-bit largesize
    std::uint64_t end = 0;            // one past the box's last byte
    std::array<std::uint8_t, 4> type{};

    bool is(const char (&fourcc)[5]) const;
};

// The box at `pos` inside a parent ending at `parent_end`; nothing when no further box
// fits. Error: "MP4 box '{}' at byte {} runs past its parent", or an I/O error.
Result<std::optional<Mp4BoxHeader>> read_mp4_box_header(ReadFile& file, std::uint64_t pos,
                                                        std::uint64_t parent_end);

// What the walk of one 'trak' gathers.
struct Mp4IamfTrack {
    std::optional<std::vector<std::uint8_t>> iacb;  // the 'iacb' payload
    std::optional<double> duration_secs;           // from 'mdhd'
};

// Walks the children of `box` (mdia/minf/stbl/stsd/iamf are entered, nesting at most 8
// deep: "MP4 boxes nest deeper than any IAMF sample entry").
Status walk_mp4_boxes(ReadFile& file, const Mp4BoxHeader& box, unsigned depth, Mp4IamfTrack& found);

struct Mp4IamfEntry {
    std::vector<std::uint8_t> iacb;
    std::optional<double> duration_secs;
};
struct Mp4NotFound {};
// Only the first 'moov' is searched; the first 'trak' with an 'iacb' wins.
Result<std::variant<Mp4IamfEntry, Mp4NotFound>> find_iamf_sample_entry(const std::filesystem::path& path);

// Caps of the box walk.
inline constexpr std::uint64_t kMaxIacbBytes = 16'777'216;
inline constexpr unsigned kMaxMp4Depth = 8;

}  // namespace tavik
