#pragma once
// The slot of the one long operation of a kind that the process runs at a time (a delivery
// write or verification, an encode capture), kept apart from an update install.
//
// The install sets its flag before it asks whether such an operation runs; a claim reads
// the flag under the slot's lock after finding the slot free. So an install that set the
// flag first is seen by the claim, and one that sets it later sees the operation in the
// slot: the two never run together.
//
//   auto slot = std::make_shared<ExclusiveSlot<Run>>();   // the process-wide install flag
//   if (auto r = slot->claim(run); !r) ...                // Busy before Installing
//   ExclusiveGuard<Run> guard(slot, run);                 // frees the slot when dropped
//
// Operations are told apart by identity: a guard frees the slot only while it still holds
// that very operation, so a stale guard leaves a newer operation alone.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "core/install_flag.hpp"

namespace tavik {

enum class ClaimRefused {
    Busy,        // another operation holds the slot
    Installing,  // an update is being installed
};

template <typename Op>
class ExclusiveSlot {
public:
    // `install_flag` is read at each claim; a test may hand in its own.
    explicit ExclusiveSlot(const std::atomic<bool>& install_flag = install_in_progress) : install_flag_(&install_flag) {}
    ExclusiveSlot(const ExclusiveSlot&) = delete;
    ExclusiveSlot& operator=(const ExclusiveSlot&) = delete;

    // Makes `op` the current operation; `on_claim` runs under the lock once it is.
    template <typename OnClaim>
    std::expected<void, ClaimRefused> claim(std::shared_ptr<Op> op, OnClaim&& on_claim) {
        std::lock_guard lock(mutex_);
        if (current_) return std::unexpected(ClaimRefused::Busy);
        if (install_flag_->load()) return std::unexpected(ClaimRefused::Installing);
        current_ = std::move(op);
        on_claim();
        return {};
    }
    std::expected<void, ClaimRefused> claim(std::shared_ptr<Op> op) {
        return claim(std::move(op), [] {});
    }

    // Calls `fn(current)` with the lock held (null when the slot is free) and returns what
    // it returns. State that belongs with the slot may be guarded by this lock too.
    template <typename Fn>
    decltype(auto) locked(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(std::as_const(current_));
    }

    bool running() {
        return locked([](const std::shared_ptr<Op>& current) { return current != nullptr; });
    }

    // Frees the slot when it still holds `op`.
    void release(const Op& op) {
        std::lock_guard lock(mutex_);
        if (current_.get() == &op) current_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Op> current_;
    const std::atomic<bool>* install_flag_;
};

// Made at the start of an operation's body and dropped however the body ends.
template <typename Op>
class ExclusiveGuard {
public:
    ExclusiveGuard(std::shared_ptr<ExclusiveSlot<Op>> slot, std::shared_ptr<Op> op)
        : slot_(std::move(slot)), op_(std::move(op)) {}
    ~ExclusiveGuard() {
        if (slot_ && op_) slot_->release(*op_);  // both null once moved from
    }
    ExclusiveGuard(ExclusiveGuard&&) noexcept = default;
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;

    Op& op() const { return *op_; }

private:
    std::shared_ptr<ExclusiveSlot<Op>> slot_;
    std::shared_ptr<Op> op_;
};

}  // namespace tavik
