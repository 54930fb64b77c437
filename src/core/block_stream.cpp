#include "core/block_stream.hpp"

#include <algorithm>

namespace tavik {

std::uint64_t BlockLayout::blocks() const {
    const std::uint64_t per = std::max<std::size_t>(block_frames, 1);
    return (frames + per - 1) / per;
}

std::size_t BlockLayout::slots(std::size_t most) const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(blocks(), 1, std::max<std::size_t>(most, 1)));
}

std::size_t BlockLayout::parts(WorkBudget budget, std::size_t most) const {
    return blocks() <= 1 ? 1 : std::clamp<std::size_t>(budget.cores, 1, std::max<std::size_t>(most, 1));
}

BlockStream::BlockStream(BlockLayout layout, std::size_t slots)
    : layout_(layout), blocks_(std::max<std::size_t>(slots, 1)), pipe_(std::max<std::size_t>(slots, 1)) {
    layout_.block_frames = std::max<std::size_t>(layout_.block_frames, 1);
}

std::size_t BlockStream::add_stage(Stage stage, std::vector<std::size_t> after) {
    return pipe_.add_stage([this, stage = std::move(stage)](std::size_t slot, std::uint64_t) { stage(slot, blocks_[slot]); },
                           std::move(after));
}

void BlockStream::fail(const StreamBlock& block, std::size_t part, Status failure, std::optional<std::uint64_t> unread) {
    std::lock_guard lock(mu_);
    if (std::pair(block.index, part) < failed_at_) {
        failed_at_ = {block.index, part};
        failure_ = std::move(failure);
        unread_ = unread;
    }
    failed_.store(true, std::memory_order_relaxed);
}

Status BlockStream::run(StreamSpread spread, const StreamWatch& watch) {
    std::uint64_t next = 0, handed_out = 0;
    const auto produce = [&](std::size_t slot, std::uint64_t index) {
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
    if (failed()) {
        std::lock_guard lock(mu_);
        return failure_;
    }
    if (stopped_) return tavik::fail(std::string(kStreamStopped));
    return {};
}

}  // namespace tavik
