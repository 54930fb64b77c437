#include "strip/channel_runs.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavik::strip {
namespace {

constexpr std::size_t kWord = 8;

std::uint64_t load_word(const std::byte* p) {
    std::uint64_t v;
    std::memcpy(&v, p, kWord);
    return v;
}

// How many of `frames` frames, from the first, may be moved as whole words: those whose
// words, which may run up to 7 bytes past a run's end, stay within the frames given in
// both blocks.
std::size_t word_frames(std::size_t src_frame, std::size_t dst_frame, std::size_t frames,
                        std::span<const ByteRun> runs) {
    std::size_t src_reach = 0, dst_reach = 0;
    for (const ByteRun& r : runs) {
        const std::size_t words = (r.bytes + kWord - 1) / kWord * kWord;
        src_reach = std::max(src_reach, r.from + words);
        dst_reach = std::max(dst_reach, r.to + words);
    }
    std::size_t n = frames;
    while (n > 0 && ((n - 1) * src_frame + src_reach > frames * src_frame ||
                     (n - 1) * dst_frame + dst_reach > frames * dst_frame))
        --n;
    return n;
}

}  // namespace

std::vector<ByteRun> kept_byte_runs(std::span<const std::size_t> kept_channels, std::size_t sample_bytes) {
    std::vector<ByteRun> runs;
    for (std::size_t j = 0; j < kept_channels.size(); ++j) {
        const std::size_t from = kept_channels[j] * sample_bytes;
        if (!runs.empty() && runs.back().from + runs.back().bytes == from) runs.back().bytes += sample_bytes;
        else runs.push_back({from, j * sample_bytes, sample_bytes});
    }
    return runs;
}

void gather_runs(const std::byte* src, std::size_t src_frame, std::byte* dst, std::size_t dst_frame,
                 std::size_t frames, std::span<const ByteRun> runs) {
    // A word that runs past a run's end writes bytes of later runs or frames, which are
    // written again after it; the last frames, whose words would leave the block, move
    // their runs' bytes alone.
    const std::size_t fast = word_frames(src_frame, dst_frame, frames, runs);
    std::size_t f = 0;
    for (; f < fast; ++f, src += src_frame, dst += dst_frame)
        for (const ByteRun& r : runs)
            for (std::size_t b = 0; b < r.bytes; b += kWord) std::memcpy(dst + r.to + b, src + r.from + b, kWord);
    for (; f < frames; ++f, src += src_frame, dst += dst_frame)
        for (const ByteRun& r : runs) std::memcpy(dst + r.to, src + r.from, r.bytes);
}

std::size_t first_mismatched_frame(const std::byte* src, std::size_t src_frame, const std::byte* dst,
                                   std::size_t dst_frame, std::size_t frames, std::span<const ByteRun> runs) {
    const std::size_t fast = std::endian::native == std::endian::little ? word_frames(src_frame, dst_frame, frames, runs) : 0;
    for (std::size_t f = 0; f < frames; ++f, src += src_frame, dst += dst_frame) {
        const bool exact = f >= fast;
        for (const ByteRun& r : runs) {
            if (exact) {
                if (std::memcmp(dst + r.to, src + r.from, r.bytes) != 0) return f;
                continue;
            }
            // Whole words, the last one masked to the run's own bytes.
            for (std::size_t b = 0; b < r.bytes; b += kWord) {
                const std::size_t n = r.bytes - b < kWord ? r.bytes - b : kWord;
                const std::uint64_t mask = n == kWord ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
                if (((load_word(src + r.from + b) ^ load_word(dst + r.to + b)) & mask) != 0) return f;
            }
        }
    }
    return frames;
}

std::vector<SourceAndKept> source_and_kept_slots(std::size_t slots, std::size_t block_frames, std::size_t src_frame,
                                                 std::size_t kept_frame) {
    std::vector<SourceAndKept> out(slots);
    for (auto& s : out) {
        s.source.resize(block_frames * src_frame);
        s.kept.resize(block_frames * kept_frame);
    }
    return out;
}

}  // namespace tavik::strip
