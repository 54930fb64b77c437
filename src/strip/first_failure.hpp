#pragma once
// The failure a pass whose blocks are read and worked on in parts side by side reports:
// the one a plain pass, reading in file order, would have met first (the earliest block's,
// and in it the earliest part's), whichever thread met it first.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/parallel.hpp"

namespace tavik::strip {

class FirstFailure {
public:
    void record(std::uint64_t block, std::size_t part, Status failure) {
        std::lock_guard lock(mu_);
        if (std::pair(block, part) < at_) {
            at_ = {block, part};
            failure_ = std::move(failure);
        }
        failed_ = true;
    }
    // Whether any part failed: the others then stop early.
    bool any() const { return failed_; }
    Status take() { return std::move(failure_); }

private:
    std::mutex mu_;
    std::pair<std::uint64_t, std::size_t> at_{UINT64_MAX, SIZE_MAX};
    Status failure_;
    std::atomic<bool> failed_{false};
};

// Hands the pipeline's slots the master's frames in blocks of `block`, in file order (each
// slot's `first` and `frames`), until the frames are done or a part failed; on one part the
// stages run on the calling thread.
template <typename Slot>
void run_frame_blocks(StagePipeline& pipe, std::vector<Slot>& slots, std::uint64_t frames, std::uint64_t block,
                      std::size_t parts, const FirstFailure& failure) {
    std::uint64_t done = 0;
    const auto produce = [&](std::size_t s, std::uint64_t) {
        if (failure.any() || done == frames) return false;
        Slot& slot = slots[s];
        slot.first = done;
        slot.frames = static_cast<std::size_t>(std::min<std::uint64_t>(block, frames - done));
        done += slot.frames;
        return true;
    };
    if (parts == 1) pipe.run_sequential(produce);
    else pipe.run(produce);
}

}  // namespace tavik::strip
