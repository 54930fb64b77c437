/*
 * Claims, checks and cancels an operation through the one slot that copies of a session share; a
 * cancel finds it by id, an ownership check by handle.
 */
#include "ship/ship_session.hpp"

namespace tavik::ship {

std::expected<ShipOpHandle, std::string> begin_ship_op(const ShipSession& session, std::string op_id) {
    auto op = std::make_shared<ShipOp>(std::move(op_id));
    if (auto claimed = session.slot->claim(op); !claimed)
        return std::unexpected(
            std::string(claimed.error() == ClaimRefused::Busy ? kShipAlreadyRunning : kUpdateBeingInstalled));
    return op;
}

std::expected<void, OwnershipRefusal> check_ship_ownership(const ShipSession& session, const ShipOpHandle& op) {
    return session.slot->locked([&](const ShipOpHandle& current) -> std::expected<void, OwnershipRefusal> {
        // Tested before ownership, so a cancelled operation that has also lost the slot still
        // reports the cancel.
        if (op->cancelled.load()) return std::unexpected(OwnershipRefusal{kShipCancelled, ship_kind::kCancelled.word});
        if (current != op) return std::unexpected(OwnershipRefusal{kShipOwnershipLost, {}});
        return {};
    });
}

bool cancel_ship_op(const ShipSession& session, std::string_view op_id) {
    return session.slot->locked([&](const ShipOpHandle& current) {
        if (!current || current->op_id != op_id) return false;
        // The slot stays claimed here, and a repeated cancel of the same id also returns true.
        current->cancelled.exchange(true);
        return true;
    });
}

bool is_ship_running(const ShipSession& session) { return session.slot->running(); }

}  // namespace tavik::ship
