#include "ship/ship_session.hpp"

#include "core/install_flag.hpp"

namespace tavik::ship {

std::expected<ShipOpHandle, std::string> begin_ship_op(const ShipSession& session, std::string op_id) {
    std::lock_guard lock(session.slot->mutex);
    if (session.slot->current) return std::unexpected(std::string(kShipAlreadyRunning));
    // Read under the session lock, after the slot: an install that set the flag first is
    // seen here, and one that sets it later sees this operation in the slot.
    if (install_in_progress.load()) return std::unexpected(std::string(kShipUpdateInstalling));
    auto op = std::make_shared<ShipOp>(std::move(op_id));
    session.slot->current = op;
    return op;
}

std::expected<void, std::string> check_ship_ownership(const ShipSession& session, const ShipOpHandle& op) {
    std::lock_guard lock(session.slot->mutex);
    if (op->cancelled.load()) return std::unexpected(std::string(kShipCancelled));
    if (session.slot->current != op) return std::unexpected(std::string(kShipOwnershipLost));
    return {};
}

bool cancel_ship_op(const ShipSession& session, std::string_view op_id) {
    std::lock_guard lock(session.slot->mutex);
    if (!session.slot->current || session.slot->current->op_id != op_id) return false;
    session.slot->current->cancelled.exchange(true);
    return true;
}

bool is_ship_running(const ShipSession& session) {
    std::lock_guard lock(session.slot->mutex);
    return session.slot->current != nullptr;
}

ShipOpGuard::~ShipOpGuard() {
    std::lock_guard lock(slot_->mutex);
    if (slot_->current == op_) slot_->current.reset();
}

}  // namespace tavik::ship
