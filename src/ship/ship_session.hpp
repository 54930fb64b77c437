#pragma once
// The one packaging operation the process allows at a time (a write or a verification),
// named by the operation id the front end chose. Cancelling only raises the operation's
// flag; the packaging core polls it at its stages and the command bodies check their
// ownership between steps.
//
//   begin_ship_op(session, id)           claim the session, or why not
//   ShipOpGuard guard(session, op)       frees the session when the body ends
//   check_ship_ownership(session, op)    "ship cancelled" / "ship ownership lost"
//   cancel_ship_op(session, id)          raise the flag of the running op with that id
//   is_ship_running(session)             what an update install asks
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/exclusive_op.hpp"
#include "core/install_flag.hpp"
#include "ship/ship_errors.hpp"

namespace tavik::ship {

inline constexpr std::string_view kShipAlreadyRunning = "a ship operation is already running";
inline constexpr std::string_view kShipCancelled = "ship cancelled";
inline constexpr std::string_view kShipOwnershipLost = "ship ownership lost";
inline constexpr std::string_view kShipSessionMutex = "ship session mutex";

struct ShipOp {
    explicit ShipOp(std::string id) : op_id(std::move(id)) {}
    const std::string op_id;  // exactly as sent; compared byte for byte
    std::atomic<bool> cancelled{false};
};
using ShipOpHandle = std::shared_ptr<ShipOp>;

struct ShipSession {
    // The install flag is read while the session lock is held (the process-wide flag by
    // default; a test may hand in its own). Copies share the one slot, so that a body can
    // outlive its command.
    explicit ShipSession(const std::atomic<bool>& install_flag = install_in_progress)
        : slot(std::make_shared<ExclusiveSlot<ShipOp>>(install_flag)) {}
    std::shared_ptr<ExclusiveSlot<ShipOp>> slot;
};

std::expected<ShipOpHandle, std::string> begin_ship_op(const ShipSession& session, std::string op_id);
// Why a body may not go on: its text, and the kind a page tells a stop by ("cancelled" for a
// cancel; none for a body whose operation is no longer the running one).
struct OwnershipRefusal {
    std::string_view text;
    std::string_view kind;
    bool operator==(const OwnershipRefusal&) const = default;
};
std::expected<void, OwnershipRefusal> check_ship_ownership(const ShipSession& session, const ShipOpHandle& op);
bool cancel_ship_op(const ShipSession& session, std::string_view op_id);
bool is_ship_running(const ShipSession& session);

// Frees the slot when it still holds this very operation; made at the start of a body and
// released however the body ends.
class ShipOpGuard : public ExclusiveGuard<ShipOp> {
public:
    ShipOpGuard(const ShipSession& session, ShipOpHandle op) : ExclusiveGuard(session.slot, std::move(op)) {}
};

// The cancellation test over one operation: its flag, read without the lock.
struct ShipCancelTest {
    ShipOpHandle op;
    bool operator()(CancelStage, const std::filesystem::path&) const {
        return op->cancelled.load(std::memory_order_seq_cst);
    }
};

}  // namespace tavik::ship
