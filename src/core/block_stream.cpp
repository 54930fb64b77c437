/*
 * Cuts a run of frames into blocks and passes them through the stages of a StagePipeline. The
 * producer inside run() fills in a slot's block, and the stages then read it by slot number.
 * Failures from whichever thread meet in fail(), which keeps the earliest under the mutex and
 * raises an atomic flag that ends the producer. That flag and the stop mark are not reset, so a
 * stream serves one run.
 */
#include "core/block_stream.hpp"

#include <algorithm>
#include <memory>

namespace tavik {

BlockLayout BlockLayout::for_bytes(std::uint64_t data_offset, std::size_t frame_bytes, std::uint64_t frames,
                                   std::size_t block_bytes) {
    // Rounds down to whole frames: 1000 bytes of 36-byte frames give 27. A frame larger than the
    // block gives 0, which the clamp below raises to 1.
    const std::uint64_t per = block_bytes / std::max<std::size_t>(frame_bytes, 1);
    return {.data_offset = data_offset,
            .frame_bytes = frame_bytes,
            .frames = frames,
            .block_frames = static_cast<std::size_t>(std::clamp<std::uint64_t>(per, 1, std::max<std::uint64_t>(frames, 1)))};
}

std::uint64_t BlockLayout::blocks() const {
    const std::uint64_t per = std::max<std::size_t>(block_frames, 1);
    // Rounds up, so 10 frames in blocks of 4 make 3 blocks, and no frames make none.
    return (frames + per - 1) / per;
}

std::size_t BlockLayout::slots(std::size_t most) const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(blocks(), 1, std::max<std::size_t>(most, 1)));
}

std::size_t BlockLayout::parts(WorkBudget budget, std::size_t most) const {
    return blocks() <= 1 ? 1 : std::clamp<std::size_t>(budget.cores, 1, std::max<std::size_t>(most, 1));
}

// The pipeline's slot number indexes blocks_, so both get the same count. A block of zero frames
// would never move the producer forward, hence the minimum of one.
BlockStream::BlockStream(BlockLayout layout, std::size_t slots)
    : layout_(layout), blocks_(std::max<std::size_t>(slots, 1)), pipe_(std::max<std::size_t>(slots, 1)) {
    layout_.block_frames = std::max<std::size_t>(layout_.block_frames, 1);
}

std::size_t BlockStream::add_stage(Stage stage, std::vector<std::size_t> after) {
    return pipe_.add_stage([this, stage = std::move(stage)](std::size_t slot, std::uint64_t) { stage(slot, blocks_[slot]); },
                           std::move(after));
}

std::vector<std::size_t> BlockStream::add_parts(std::size_t parts, PartWork work, std::vector<std::size_t> after,
                                                std::size_t unit) {
    std::vector<std::size_t> ids;
    // The part stages all call this one object, possibly at once on different threads, so whatever
    // the work captures must allow that.
    auto shared = std::make_shared<PartWork>(std::move(work));
    unit = std::max<std::size_t>(unit, 1);
    for (std::size_t k = 0; k < parts; ++k)
        ids.push_back(add_stage(
                [this, shared, k, parts, unit](std::size_t slot, const StreamBlock& b) {
                    // With 2 frames in 4 parts, parts 0 and 2 come out empty and are skipped.
                    const auto [first, last] = b.share(k, parts, unit);
                    if (first == last || failed_before(b, k)) return;
                    if (PartStatus r = (*shared)(slot, b, k, first, last); !r)
                        fail(b, k, std::unexpected(std::move(r.error().error)), r.error().unread);
                },
                after));
    return ids;
}

void BlockStream::fail(const StreamBlock& block, std::size_t part, Status failure, std::optional<std::uint64_t> unread) {
    std::lock_guard lock(mu_);
    // Pairs compare by block, then part: with (5, 0) kept, a later (3, 2) replaces it and (5, 1)
    // does not. The starting value lies above real positions, so the first failure is kept.
    if (std::pair(block.index, part) < failed_at_) {
        failed_at_ = {block.index, part};
        failure_ = std::move(failure);
        unread_ = unread;
    }
    failed_.store(true, std::memory_order_relaxed);
}

bool BlockStream::failed_before(const StreamBlock& block, std::size_t part) {
    if (!failed()) return false;
    std::lock_guard lock(mu_);
    return failed_at_ < std::pair(block.index, part);
}

Status BlockStream::run(StreamSpread spread, const StreamWatch& watch) {
    std::uint64_t next = 0, handed_out = 0;
    const auto produce = [&](std::size_t slot, std::uint64_t index) {
        // Tested before the watch, so a stop asked for after the last block was handed out still
        // leaves the run a success.
        if (failed() || next == layout_.frames) return false;
        if (watch.cancelled && watch.cancelled()) {
            stopped_ = true;
            return false;
        }
        StreamBlock& b = blocks_[slot];
        b.index = index;
        b.first_frame = next;
        b.frames = static_cast<std::size_t>(std::min<std::uint64_t>(layout_.block_frames, layout_.frames - next));
        b.offset = layout_.data_offset + next * layout_.frame_bytes;
        b.bytes = b.frames * layout_.frame_bytes;
        next += b.frames;
        handed_out += b.bytes;
        if (watch.progress) watch.progress(handed_out);
        return true;
    };
    switch (spread.kind) {
        case StreamSpread::Kind::caller: pipe_.run_sequential(produce); break;
        case StreamSpread::Kind::per_stage: pipe_.run(produce); break;
        case StreamSpread::Kind::pooled: pipe_.run_pooled(produce, spread.workers); break;
    }
    // Blocks in flight can still fail after a stop, and the failure then takes precedence.
    if (failed()) {
        std::lock_guard lock(mu_);
        return failure_;
    }
    if (stopped_) return tavik::fail(std::string(kStreamStopped));
    return {};
}

}  // namespace tavik
