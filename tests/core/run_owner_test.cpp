// A scratch name this process holds is its own while the holder lives, wherever the holder is
// moved to, and a leftover of this process once released.
#include "core/run_owner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>

namespace tavik {
namespace TAVIK_UNITY_ID {

MakerState state_of(const std::string& name) {
    return scratch_state({static_cast<std::uint32_t>(::getpid()), this_machine().key, this_machine().host}, name);
}

// Names longer than a string keeps in place, so that a holder handing over a freed buffer
// shows under the sanitizers.
TEST(RunOwner, AHeldScratchNameFollowsItsHolderAndGoesWithIt) {
    ASSERT_FALSE(this_machine().key.empty()) << "this machine's boot id or process namespace cannot be read";
    const std::string first(80, 'a');
    const std::string second(80, 'b');
    {
        LiveScratch a(first);
        LiveScratch b(second);
        EXPECT_EQ(state_of(first), MakerState::Running);
        b = std::move(a);  // b lets go of its own name and holds a's
        EXPECT_EQ(state_of(first), MakerState::Running);
        EXPECT_EQ(state_of(second), MakerState::Ended);
        LiveScratch c(std::move(b));
        b = LiveScratch();  // a moved-from holder holds nothing to let go of
        EXPECT_EQ(state_of(first), MakerState::Running);
        c = std::move(c);
        EXPECT_EQ(state_of(first), MakerState::Running);
    }
    EXPECT_EQ(state_of(first), MakerState::Ended);
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik
