#include "strip/channel_runs.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

struct Case {
    std::size_t channels;
    std::size_t bps;
    std::vector<std::size_t> kept;
};

// Narrow frames (a word is wider than a whole new frame), single samples between removed
// ones, long runs, and runs at both ends of the frame.
const Case kCases[] = {
    {2, 3, {0}},
    {2, 3, {1}},
    {3, 2, {0, 2}},
    {16, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15}},
    {16, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    {8, 4, {0, 3, 4, 7}},
    {9, 8, {2, 3, 4, 8}},
};

// Every byte of the block different, so a sample taken from the wrong place shows.
std::vector<std::byte> pattern(std::size_t n) {
    std::vector<std::byte> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xFF);
    return v;
}

TEST(ChannelRuns, RunsJoinNeighbouringKeptChannels) {
    const std::vector<std::size_t> kept = {0, 1, 2, 4, 6, 7};
    EXPECT_EQ(kept_byte_runs(kept, 3), (std::vector<ByteRun>{{0, 0, 9}, {12, 9, 3}, {18, 12, 6}}));
}

// The gather is the per-sample copy, frame for frame, for whole blocks and for every part
// of a block taken alone (as the copy's parts take them side by side); nothing outside the
// frames given is touched, and the comparison finds the first frame whose kept sample
// differs while a removed channel's bytes do not count.
TEST(ChannelRuns, GatherAndCompareMatchTheSampleBySampleCopy) {
    constexpr std::size_t kGuard = 16;
    for (const Case& c : kCases) {
        for (std::size_t frames : {1u, 2u, 3u, 5u, 64u}) {
            SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bps << " bytes, " << frames << " frames");
            const std::size_t src_frame = c.channels * c.bps, dst_frame = c.kept.size() * c.bps;
            const auto runs = kept_byte_runs(c.kept, c.bps);
            const auto src = pattern(src_frame * frames);
            std::vector<std::byte> expected(dst_frame * frames);
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t j = 0; j < c.kept.size(); ++j)
                    std::memcpy(&expected[f * dst_frame + j * c.bps], &src[f * src_frame + c.kept[j] * c.bps], c.bps);
            for (std::size_t first = 0; first < frames; first += (frames + 2) / 3) {
                const std::size_t count = std::min(frames - first, (frames + 2) / 3);
                std::vector<std::byte> out(dst_frame * frames + 2 * kGuard, std::byte{0xAA});
                gather_runs(src.data() + first * src_frame, src_frame, out.data() + kGuard + first * dst_frame,
                            dst_frame, count, runs);
                for (std::size_t i = 0; i < out.size(); ++i) {
                    const bool inside = i >= kGuard + first * dst_frame && i < kGuard + (first + count) * dst_frame;
                    ASSERT_EQ(out[i], inside ? expected[i - kGuard] : std::byte{0xAA}) << "byte " << i;
                }
            }
            EXPECT_EQ(first_mismatched_frame(src.data(), src_frame, expected.data(), dst_frame, frames, runs), frames);
            auto changed = expected;
            changed[(frames - 1) * dst_frame + dst_frame - 1] ^= std::byte{1};
            EXPECT_EQ(first_mismatched_frame(src.data(), src_frame, changed.data(), dst_frame, frames, runs), frames - 1);
            changed = expected;
            changed[(frames / 2) * dst_frame] ^= std::byte{0x80};
            EXPECT_EQ(first_mismatched_frame(src.data(), src_frame, changed.data(), dst_frame, frames, runs), frames / 2);
            if (c.kept.size() < c.channels) {
                auto other = src;
                std::size_t removed = 0;
                while (std::find(c.kept.begin(), c.kept.end(), removed) != c.kept.end()) ++removed;
                other[removed * c.bps] ^= std::byte{0xFF};
                EXPECT_EQ(first_mismatched_frame(other.data(), src_frame, expected.data(), dst_frame, frames, runs), frames);
            }
        }
    }
}

}  // namespace
}  // namespace tavik::strip
