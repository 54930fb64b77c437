#include "ship/ship_session.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "core/install_flag.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

TEST(ShipSession, OneOperationAtATime) {
    ShipSession s;
    EXPECT_FALSE(is_ship_running(s));
    EXPECT_FALSE(cancel_ship_op(s, "a"));
    auto op = begin_ship_op(s, "a");
    ASSERT_TRUE(op);
    EXPECT_TRUE(is_ship_running(s));
    // Refused for any id, the running one's included.
    EXPECT_EQ(begin_ship_op(s, "a").error(), "a ship operation is already running");
    EXPECT_EQ(begin_ship_op(s, "b").error(), "a ship operation is already running");
    {
        ShipOpGuard guard(s, *op);
        EXPECT_TRUE(check_ship_ownership(s, *op));
    }
    EXPECT_FALSE(is_ship_running(s));
    EXPECT_EQ(check_ship_ownership(s, *op).error(), (OwnershipRefusal{"ship ownership lost", ""}));
    EXPECT_TRUE(begin_ship_op(s, "a"));
}

TEST(ShipSession, CancelByExactId) {
    ShipSession s;
    auto op = begin_ship_op(s, "op-1");
    ASSERT_TRUE(op);
    const ShipCancelTest test{*op};
    EXPECT_FALSE(cancel_ship_op(s, "op-1 "));
    EXPECT_FALSE(cancel_ship_op(s, "OP-1"));
    EXPECT_FALSE(test(CancelStage::Copying, "/x"));
    EXPECT_TRUE(cancel_ship_op(s, "op-1"));
    EXPECT_TRUE(cancel_ship_op(s, "op-1"));
    EXPECT_TRUE(test(CancelStage::Copying, "/x"));
    // The operation keeps the session until its body ends.
    EXPECT_TRUE(is_ship_running(s));
    // A cancel is told by its kind, as every stopped run's answer is.
    EXPECT_EQ(check_ship_ownership(s, *op).error(), (OwnershipRefusal{"ship cancelled", "cancelled"}));
    { ShipOpGuard guard(s, *op); }
    EXPECT_FALSE(is_ship_running(s));
}

TEST(ShipSession, AStaleGuardLeavesANewOperationAlone) {
    ShipSession s;
    auto first = begin_ship_op(s, "a");
    ASSERT_TRUE(first);
    { ShipOpGuard guard(s, *first); }
    auto second = begin_ship_op(s, "a");
    ASSERT_TRUE(second);
    { ShipOpGuard stale(s, *first); }
    EXPECT_TRUE(is_ship_running(s));
    EXPECT_TRUE(check_ship_ownership(s, *second));
}

TEST(ShipSession, RefusedWhileAnUpdateInstalls) {
    ShipSession s;
    install_in_progress.store(true);
    const auto op = begin_ship_op(s, "a");
    install_in_progress.store(false);
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error(), "an update is being installed; TAVIK QC will relaunch in a moment");
    EXPECT_FALSE(is_ship_running(s));
}

// A session made with its own flag reads that one, not the process-wide flag; a running
// operation is refused as busy before the flag is looked at.
TEST(ShipSession, ReadsTheInstallFlagItWasGiven) {
    std::atomic<bool> installing{true};
    ShipSession s(installing);
    EXPECT_EQ(begin_ship_op(s, "a").error(), "an update is being installed; TAVIK QC will relaunch in a moment");
    EXPECT_TRUE(begin_ship_op(ShipSession(), "a"));
    installing.store(false);
    auto op = begin_ship_op(s, "a");
    ASSERT_TRUE(op);
    installing.store(true);
    EXPECT_EQ(begin_ship_op(s, "b").error(), "a ship operation is already running");
}

}  // namespace
}  // namespace tavik::ship
