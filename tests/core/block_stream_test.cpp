#include "core/block_stream.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace {

constexpr StreamSpread kSpreads[] = {StreamSpread::caller(), StreamSpread::per_stage(), StreamSpread::pooled(2)};

std::string spread_name(StreamSpread s) {
    switch (s.kind) {
        case StreamSpread::Kind::caller: return "caller";
        case StreamSpread::Kind::per_stage: return "per stage";
        case StreamSpread::Kind::pooled: return "pooled";
    }
    return "?";
}

// Every stage sees every block once, in file order, and the blocks tile the frames exactly:
// whatever the length against the block size, the slots and the threads.
TEST(BlockStream, BlocksTileTheFramesInFileOrderForEverySpread) {
    struct Case {
        std::uint64_t frames;
        std::size_t block_frames, slots;
    };
    const Case cases[] = {{0, 8, 3}, {1, 8, 3}, {7, 8, 1}, {8, 8, 3}, {9, 8, 2}, {100, 1, 3}, {1000, 64, 3}, {5, 0, 2}};
    for (const auto& c : cases)
        for (const StreamSpread spread : kSpreads) {
            SCOPED_TRACE(testing::Message() << c.frames << " frames, blocks of " << c.block_frames << ", "
                                            << c.slots << " slots, " << spread_name(spread));
            const BlockLayout layout{.data_offset = 44, .frame_bytes = 6, .frames = c.frames, .block_frames = c.block_frames};
            BlockStream stream(layout, c.slots);
            std::vector<StreamBlock> first, second;
            const auto a = stream.add_stage([&](std::size_t, const StreamBlock& b) { first.push_back(b); });
            stream.add_stage([&](std::size_t, const StreamBlock& b) { second.push_back(b); }, {a});
            std::vector<std::uint64_t> progress;
            ASSERT_TRUE(stream.run(spread, {.progress = [&](std::uint64_t n) { progress.push_back(n); }}));
            EXPECT_FALSE(stream.stopped());

            ASSERT_EQ(first.size(), layout.blocks());
            ASSERT_EQ(second.size(), first.size());
            std::uint64_t next = 0;
            for (std::size_t i = 0; i < first.size(); ++i) {
                const StreamBlock& b = first[i];
                EXPECT_EQ(b.index, i);
                EXPECT_EQ(b.first_frame, next);
                EXPECT_GT(b.frames, 0u);
                EXPECT_LE(b.frames, std::max<std::size_t>(c.block_frames, 1));
                EXPECT_EQ(b.offset, 44 + b.first_frame * 6);
                EXPECT_EQ(b.bytes, b.frames * 6);
                EXPECT_EQ(second[i].index, b.index);
                next += b.frames;
                EXPECT_EQ(progress[i], next * 6);
            }
            EXPECT_EQ(next, c.frames);
            EXPECT_EQ(progress.size(), first.size());
        }
}

// The failure kept is the one a read in file order meets first: the earliest block's, and
// in it the earliest part's, even when a later part or block records its failure sooner;
// with it the first byte not read when that failure was a read's. No block is handed out
// after a failure, whatever the slots still hold.
TEST(BlockStream, KeepsTheFirstFailureInFileOrderAndHandsOutNoMoreBlocks) {
    for (const StreamSpread spread : kSpreads) {
        SCOPED_TRACE(spread_name(spread));
        BlockStream stream({.data_offset = 0, .frame_bytes = 4, .frames = 1000, .block_frames = 10}, 3);
        std::mutex mu;
        std::vector<std::uint64_t> seen;
        const auto part0 = stream.add_stage([&](std::size_t, const StreamBlock& b) {
            {
                std::lock_guard lock(mu);
                seen.push_back(b.index);
            }
            // Part 0 of block 5 fails late, after part 1 of block 5 and part 0 of block 6
            // may already have recorded theirs.
            if (b.index == 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                stream.fail(b, 0, fail("part 0 of block 5"));
            }
        });
        stream.add_stage([&](std::size_t, const StreamBlock& b) {
            if (b.index == 5) stream.fail(b, 1, fail("part 1 of block 5"), b.offset + 8);
        });
        stream.add_stage([&](std::size_t, const StreamBlock& b) {
            if (b.index == 6) stream.fail(b, 0, fail("part 0 of block 6"), b.offset);
        }, {part0});
        const Status r = stream.run(spread);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "part 0 of block 5");
        EXPECT_EQ(stream.first_unread(), std::nullopt);
        EXPECT_FALSE(stream.stopped());
        std::lock_guard lock(mu);
        for (const auto i : seen) EXPECT_LT(i, 5u + 3u) << "block " << i << " was handed out after the failure";
    }
    // A read's failure alone: its first unread byte is kept with it.
    BlockStream stream({.data_offset = 100, .frame_bytes = 2, .frames = 50, .block_frames = 8}, 2);
    stream.add_stage([&](std::size_t, const StreamBlock& b) {
        if (b.index >= 2) stream.fail(b, 0, fail("short read"), b.offset + 3);
    });
    const Status r = stream.run(StreamSpread::per_stage());
    ASSERT_FALSE(r);
    EXPECT_EQ(stream.first_unread(), std::optional<std::uint64_t>(100 + 2 * 8 * 2 + 3));
}

// Asked before each block, a stop ends the stream there: the blocks handed out are
// finished by every stage, no other starts, and run() says the stream stopped.
TEST(BlockStream, AStopEndsTheStreamBeforeTheNextBlock) {
    for (const StreamSpread spread : kSpreads) {
        SCOPED_TRACE(spread_name(spread));
        BlockStream stream({.data_offset = 0, .frame_bytes = 1, .frames = 100, .block_frames = 10}, 3);
        std::atomic<int> first{0}, second{0};
        const auto a = stream.add_stage([&](std::size_t, const StreamBlock&) { ++first; });
        stream.add_stage([&](std::size_t, const StreamBlock&) { ++second; }, {a});
        int asked = 0;
        const Status r = stream.run(spread, {.cancelled = [&] { return ++asked > 4; }});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kStreamStopped);
        EXPECT_TRUE(stream.stopped());
        EXPECT_EQ(first.load(), 4);
        EXPECT_EQ(second.load(), 4);
    }
}

// A block's parts tile its frames, in order, as evenly as whole frames allow.
TEST(BlockStream, PartsTileABlock) {
    for (const std::size_t frames : {0, 1, 3, 10, 4096})
        for (const std::size_t parts : {1, 2, 3, 4}) {
            const StreamBlock b{.frames = frames};
            std::size_t next = 0;
            for (std::size_t k = 0; k < parts; ++k) {
                const auto [first, last] = b.share(k, parts);
                EXPECT_EQ(first, next);
                EXPECT_LE(last - first, frames / parts + 1);
                next = last;
            }
            EXPECT_EQ(next, frames) << frames << " frames in " << parts << " parts";
        }
}

}  // namespace
}  // namespace tavik
