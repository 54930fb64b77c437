#pragma once
// One pass over the frames of a file in blocks, a few in flight: every pass that reads a
// whole data chunk (the measurement, the strip's plan, copy and comparison) is a stream of
// this kind with its own stages. The stream hands out the blocks in file order, keeps the
// failure a plain read in file order would have met first, tells how far it has got and
// stops before its next block when asked.
//
//   BlockStream stream({.data_offset = o, .frame_bytes = f, .frames = n, .block_frames = b}, 3);
//   auto read = stream.add_stage([&](std::size_t slot, const StreamBlock& block) {
//       if (auto r = file.pread_exact(block.offset, buffer(slot, block.bytes)); !r)
//           stream.fail(block, 0, std::move(r));
//   });
//   stream.add_stage([&](std::size_t slot, const StreamBlock& block) { ... }, {read});
//   Status done = stream.run(StreamSpread::per_stage());
//
// A stage that shares each block out in parts states only its work:
//
//   stream.add_parts(4, [&](std::size_t slot, const StreamBlock& block, std::size_t part,
//                           std::size_t first, std::size_t last) -> PartStatus { ... });
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/parallel.hpp"

namespace tavik {

// The frames a stream walks: `frames` whole frames of `frame_bytes` bytes from byte
// `data_offset` on, in blocks of `block_frames` (the last one shorter).
struct BlockLayout {
    std::uint64_t data_offset = 0;
    std::size_t frame_bytes = 0;
    std::uint64_t frames = 0;
    std::size_t block_frames = 1;

    // `frames` frames of `frame_bytes` bytes from byte `data_offset` on, in blocks of about
    // `block_bytes` bytes: whole frames, at least one, no more than there are frames.
    static BlockLayout for_bytes(std::uint64_t data_offset, std::size_t frame_bytes, std::uint64_t frames,
                                 std::size_t block_bytes);

    std::uint64_t blocks() const;
    // Blocks in flight: as many as the stream has, from one to `most`.
    std::size_t slots(std::size_t most) const;
    // The parts each block is shared into: one for a stream of a single block, which then
    // runs on the caller's thread alone; else the budget's cores, at most `most`.
    std::size_t parts(WorkBudget budget, std::size_t most) const;
};

// One block as the stream handed it out: its number in file order, its frames and its
// bytes in the file.
struct StreamBlock {
    std::uint64_t index = 0;
    std::uint64_t first_frame = 0;
    std::size_t frames = 0;
    std::uint64_t offset = 0;
    std::size_t bytes = 0;

    // The frames [first, last) of the block that part `part` of `parts` works on: shares as
    // even as whole units of `unit` frames allow (the block's last unit may be shorter), in
    // order.
    std::pair<std::size_t, std::size_t> share(std::size_t part, std::size_t parts, std::size_t unit = 1) const {
        const std::size_t units = (frames + unit - 1) / unit;
        return {std::min(frames, units * part / parts * unit), std::min(frames, units * (part + 1) / parts * unit)};
    }
};

// How a part's work fails: its error, and for a read that failed the first byte it did not
// read (BlockStream::fail). A Status's error converts to it.
struct PartFailure {
    Error error;
    std::optional<std::uint64_t> unread;
    PartFailure(Error e, std::optional<std::uint64_t> at = std::nullopt)  // NOLINT(google-explicit-constructor)
        : error(std::move(e)), unread(at) {}
};
using PartStatus = std::expected<void, PartFailure>;

// How the stages share threads: all on the caller's thread, block after block; each stage
// on a thread of its own; or `workers` threads that each take whichever stage can go on
// (StagePipeline's three ways of running).
struct StreamSpread {
    enum class Kind { caller, per_stage, pooled } kind = Kind::per_stage;
    std::size_t workers = 0;

    static constexpr StreamSpread caller() { return {Kind::caller, 0}; }
    static constexpr StreamSpread per_stage() { return {Kind::per_stage, 0}; }
    static constexpr StreamSpread pooled(std::size_t workers) { return {Kind::pooled, workers}; }
    // As a budget runs work: on the caller's thread under one core, else on a pool of as
    // many threads as it has cores (at most one per stage) while the caller hands out blocks.
    static constexpr StreamSpread for_budget(WorkBudget budget) {
        return budget.cores <= 1 ? caller() : pooled(budget.cores);
    }
    // Work cut into `parts` under `budget`: on the caller's thread when it is one part, else
    // as the budget runs work, however many stages the parts make.
    static constexpr StreamSpread for_parts(std::size_t parts, WorkBudget budget) {
        return parts <= 1 ? caller() : for_budget(budget);
    }
};

// What a stream reports as it goes and what stops it. Both are asked on the thread that
// hands out the blocks, before each block.
struct StreamWatch {
    // Bytes of the blocks handed out so far.
    std::function<void(std::uint64_t handed_out)> progress = {};
    // True ends the stream before its next block: run() then fails with kStreamStopped.
    std::function<bool()> cancelled = {};
};

inline constexpr std::string_view kStreamStopped = "stopped before the end of the data";

class BlockStream {
public:
    using Stage = std::function<void(std::size_t slot, const StreamBlock& block)>;
    // Part `part`'s work on the frames [first, last) of the block in slot `slot`.
    using PartWork = std::function<PartStatus(std::size_t slot, const StreamBlock& block, std::size_t part,
                                              std::size_t first, std::size_t last)>;

    // Blocks of `layout` in `slots` reusable places (at least one): a slot is handed a new
    // block only when every stage is done with its last one.
    BlockStream(BlockLayout layout, std::size_t slots);
    BlockStream(const BlockStream&) = delete;
    BlockStream& operator=(const BlockStream&) = delete;

    // A stage sees every block in file order, after the stages listed in `after` (ids
    // returned by earlier calls) have finished it. Stages must not throw.
    std::size_t add_stage(Stage stage, std::vector<std::size_t> after = {});
    // `parts` stages that share each block out in units of `unit` frames (StreamBlock::share),
    // after the stages in `after`: part k works on its frames of each block, none when its
    // share is empty or the stream has failed before it (failed_before), and a failure its
    // work returns is part k's failure on that block. Returns the stages' ids, in part order.
    std::vector<std::size_t> add_parts(std::size_t parts, PartWork work, std::vector<std::size_t> after = {},
                                       std::size_t unit = 1);

    // Records that part `part` of a stage failed on `block`; `unread`, for a failed read, is
    // the first byte it did not read. Of all failures the stream keeps the one of the
    // earliest block, and in it of the earliest part, whichever thread met it first, and
    // hands out no block after the first failure.
    void fail(const StreamBlock& block, std::size_t part, Status failure,
              std::optional<std::uint64_t> unread = std::nullopt);
    // Whether a failure was recorded: stages still working on a block may stop early.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Whether a failure was recorded before part `part` of `block` in file order: what that
    // part would meet can no longer be the failure kept. (A part behind a failure still
    // works: it may meet an earlier one.)
    bool failed_before(const StreamBlock& block, std::size_t part);

    // Runs the stream to its end, its first failure or its stop. Returns the failure kept,
    // else kStreamStopped when the watch stopped it, else success.
    Status run(StreamSpread spread, const StreamWatch& watch = {});

    // After run(): whether the watch stopped the stream, and the first byte not read when the
    // failure kept was a read's.
    bool stopped() const { return stopped_; }
    std::optional<std::uint64_t> first_unread() const { return unread_; }

private:
    BlockLayout layout_;
    std::vector<StreamBlock> blocks_;  // the block each slot holds
    StagePipeline pipe_;
    std::mutex mu_;
    std::pair<std::uint64_t, std::size_t> failed_at_{UINT64_MAX, SIZE_MAX};
    Status failure_;
    std::optional<std::uint64_t> unread_;
    std::atomic<bool> failed_{false};
    bool stopped_ = false;
};

}  // namespace tavik
