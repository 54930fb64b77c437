#include "core/block_stream.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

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

// A block's parts tile its frames, in order, as evenly as whole frames (or whole units of
// frames) allow; only the block's end ends a share inside a unit.
TEST(BlockStream, PartsTileABlock) {
    for (const std::size_t unit : {1, 5, 256})
        for (const std::size_t frames : {0, 1, 3, 10, 4096, 4099})
            for (const std::size_t parts : {1, 2, 3, 4}) {
                SCOPED_TRACE(testing::Message() << frames << " frames in " << parts << " parts of units of " << unit);
                const StreamBlock b{.frames = frames};
                const std::size_t units = (frames + unit - 1) / unit;
                std::size_t next = 0;
                for (std::size_t k = 0; k < parts; ++k) {
                    const auto [first, last] = b.share(k, parts, unit);
                    EXPECT_EQ(first, next);
                    EXPECT_LE(last - first, (units / parts + 1) * unit);
                    EXPECT_TRUE(last % unit == 0 || last == frames) << last;
                    next = last;
                }
                EXPECT_EQ(next, frames);
            }
}

// A part stage states only its work: each part is handed its frames of every block, in
// file order, never an empty share, whole units of frames when asked; the failure the stream
// keeps is the earliest a part returns, with the byte a read could not read, even when a
// part ahead failed first, and no block is handed out after a failure.
TEST(BlockStream, PartStagesShareEachBlockOutAndFailAsTheirPart) {
    for (const StreamSpread spread : kSpreads) {
        SCOPED_TRACE(spread_name(spread));
        // Blocks of 10 frames and a last one of 2, in 3 parts: the last block's first part is empty.
        BlockStream stream({.data_offset = 0, .frame_bytes = 4, .frames = 52, .block_frames = 10}, 3);
        using Shares = std::vector<std::pair<std::size_t, std::size_t>>;
        std::mutex mu;
        std::vector<Shares> shares(6, Shares(3));
        const auto ids = stream.add_parts(3, [&](std::size_t, const StreamBlock& b, std::size_t part, std::size_t first,
                                                 std::size_t last) -> Status {
            EXPECT_LT(first, last);
            std::lock_guard lock(mu);
            shares[b.index][part] = {first, last};
            return {};
        });
        std::vector<std::uint64_t> after_all;
        stream.add_stage([&](std::size_t, const StreamBlock& b) { after_all.push_back(b.index); }, ids);
        ASSERT_TRUE(stream.run(spread));
        ASSERT_EQ(ids.size(), 3u);
        EXPECT_EQ(after_all, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(shares[i], (Shares{{0, 3}, {3, 6}, {6, 10}})) << i;
        EXPECT_EQ(shares[5], (Shares{{0, 0}, {0, 1}, {1, 2}}));

        // In units of 4 frames: 3 units of a block of 10 (the last one of 2), one of the last block.
        BlockStream units({.data_offset = 0, .frame_bytes = 4, .frames = 52, .block_frames = 10}, 3);
        std::vector<Shares> unit_shares(6, Shares(3));
        units.add_parts(
                3,
                [&](std::size_t, const StreamBlock& b, std::size_t part, std::size_t first, std::size_t last) -> Status {
                    std::lock_guard lock(mu);
                    unit_shares[b.index][part] = {first, last};
                    return {};
                },
                {}, 4);
        ASSERT_TRUE(units.run(spread));
        EXPECT_EQ(unit_shares[0], (Shares{{0, 4}, {4, 8}, {8, 10}}));
        EXPECT_EQ(unit_shares[5], (Shares{{0, 0}, {0, 0}, {0, 2}}));

        BlockStream failing({.data_offset = 0, .frame_bytes = 4, .frames = 1000, .block_frames = 10}, 3);
        std::atomic<std::uint64_t> latest{0};
        failing.add_parts(2, [&](std::size_t, const StreamBlock& b, std::size_t part, std::size_t, std::size_t) -> PartStatus {
            for (std::uint64_t seen = latest.load(); b.index > seen && !latest.compare_exchange_weak(seen, b.index);) {
            }
            // On threads of their own, part 1 takes block 4 only after part 0 has failed on block 5.
            if (b.index == 3 && part == 1 && spread.kind == StreamSpread::Kind::per_stage)
                while (!failing.failed()) std::this_thread::yield();
            if (b.index == 4 && part == 1) return std::unexpected(PartFailure(Error("part 1 of block 4"), b.offset + 27));
            if (b.index == 5 && part == 0) return fail("part 0 of block 5");
            return {};
        });
        const Status r = failing.run(spread);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "part 1 of block 4");
        EXPECT_EQ(failing.first_unread(), std::optional<std::uint64_t>(4 * 40 + 27));
        EXPECT_LT(latest.load(), 4u + 3u) << "a block was handed out after the failure";
    }
}

// A layout from a byte target: blocks of whole frames, at least one frame, never more
// frames than there are.
TEST(BlockLayout, ForBytesTakesWholeFramesOfAboutTheBytes) {
    struct Case {
        std::size_t frame_bytes;
        std::uint64_t frames;
        std::size_t block_bytes;
        std::size_t block_frames;
    };
    const Case cases[] = {
            {6, 1000000, 4 << 20, 699050},  // the bytes' whole frames
            {6, 1000, 4 << 20, 1000},       // a chunk shorter than a block
            {6, 100, 5, 1},                 // a frame larger than the bytes
            {6, 0, 4 << 20, 1},             // no frames
            {0, 10, 12, 10},                // frames of no bytes
    };
    for (const Case& c : cases) {
        const BlockLayout l = BlockLayout::for_bytes(44, c.frame_bytes, c.frames, c.block_bytes);
        EXPECT_EQ(l.block_frames, c.block_frames) << c.frame_bytes << "-byte frames, " << c.frames << " of them";
        EXPECT_EQ(l.data_offset, 44u);
        EXPECT_EQ(l.frame_bytes, c.frame_bytes);
        EXPECT_EQ(l.frames, c.frames);
    }
}

}  // namespace
}  // namespace tavik
