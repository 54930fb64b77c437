#pragma once
// The failure a pass whose blocks are read and worked on in parts side by side reports:
// the one a plain pass, reading in file order, would have met first (the earliest block's,
// and in it the earliest part's), whichever thread met it first.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/error.hpp"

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

}  // namespace tavik::strip
