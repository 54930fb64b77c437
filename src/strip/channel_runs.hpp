#pragma once
// The kept channels' samples of whole frames, moved from the source's wider frames to the
// new master's narrower ones (and compared back) by runs of channels that lie side by side
// in both: a run's bytes are moved as a few 8-byte words rather than sample by sample, so
// a master that drops every other object channel still moves at memory speed.
#include <cstddef>
#include <span>
#include <vector>

namespace tavik::strip {

// A run of kept channels that are neighbours in both frames: where its bytes start in a
// source frame and in a new frame, and how many there are.
struct ByteRun {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t bytes = 0;
    bool operator==(const ByteRun&) const = default;
};

// The runs of `kept_channels` (0-based source channels, ascending), new frame order.
std::vector<ByteRun> kept_byte_runs(std::span<const std::size_t> kept_channels, std::size_t sample_bytes);

// Copies the runs of `frames` whole frames from `src` (frames of `src_frame` bytes) into
// `dst` (frames of `dst_frame` bytes, the runs' bytes in all). Nothing outside the frames
// given is read or written, so parts of one block may be gathered side by side.
void gather_runs(const std::byte* src, std::size_t src_frame, std::byte* dst, std::size_t dst_frame,
                 std::size_t frames, std::span<const ByteRun> runs);

// The first of `frames` frames whose runs in `src` differ from the new frame in `dst`, or
// `frames` when every one matches. Reads nothing outside the frames given.
std::size_t first_mismatched_frame(const std::byte* src, std::size_t src_frame, const std::byte* dst,
                                   std::size_t dst_frame, std::size_t frames, std::span<const ByteRun> runs);

// A stream slot's block of whole source frames beside the same frames' kept channels (as
// gathered for the new master, or read back from it).
struct SourceAndKept {
    std::vector<std::byte> source, kept;
};
// `slots` of them, for blocks of `block_frames` frames of `src_frame` and `kept_frame` bytes.
std::vector<SourceAndKept> source_and_kept_slots(std::size_t slots, std::size_t block_frames, std::size_t src_frame,
                                                 std::size_t kept_frame);

}  // namespace tavik::strip
