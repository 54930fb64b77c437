// Whose a scratch file is: this machine's host name as a scratch name holds it, read whole
// however long the system lets it be; a scratch name this process holds is its own while the
// holder lives, wherever the holder is moved to, and a leftover of this process once released.
#include "core/run_owner.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "support/child_answer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

MakerState state_of(const std::string& name) {
    return scratch_state({static_cast<std::uint32_t>(::getpid()), this_machine().key, this_machine().host}, name);
}

// The host name as this process reads it in a host-name namespace of its own (a container's)
// named `name`; none where no such namespace may be made.
std::optional<std::string> host_in_namespace_named(const std::string& name) {
    const auto answer = test::answer_of_child([&] {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) ::_exit(2);
        return this_machine().host;
    });
    if (!answer || !answer->exited(0)) return std::nullopt;
    return answer->said;
}

// A host name as long as the system allows is read whole, then cut to what a scratch name
// holds, so that a scratch file of another container of this computer is worded as this
// computer's; one of a single character and one with a domain are kept as they are.
TEST(RunOwner, TheHostNameIsReadWholeHoweverLong) {
    const std::string longest = "mastering-suite-b-render-node-0042-in-the-basement-of-studio-two";
    ASSERT_EQ(longest.size(), static_cast<std::size_t>(HOST_NAME_MAX));
    struct Case {
        std::string name;
        std::string host;
    };
    const Case cases[] = {
        {longest, longest.substr(0, 32)},
        {"b", "b"},
        {"studio-b.example.net", "studio-b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto host = host_in_namespace_named(c.name);
        if (!host) GTEST_SKIP() << "no host-name namespace may be made here (it needs CAP_SYS_ADMIN)";
        EXPECT_EQ(*host, c.host);
    }
}

// A maker stamp reads back as written, with the machine or without; a text of another form
// is no stamp, so that no sweep takes a name it does not know for one of its own.
TEST(RunOwner, AMakerStampReadsBackAndNothingElseReadsAsOne) {
    const Machine machine{"0123456789ab", "studio-b"};
    EXPECT_EQ(maker_stamp(42, machine), "42-0123456789ab@studio-b");
    EXPECT_EQ(parse_maker_stamp("42-0123456789ab@studio-b"), (ScratchMaker{42, "0123456789ab", "studio-b"}));
    EXPECT_EQ(parse_maker_stamp("42-0123456789ab@"), (ScratchMaker{42, "0123456789ab", ""}));
    EXPECT_EQ(maker_stamp(42, {}), "42");
    EXPECT_EQ(parse_maker_stamp("42"), (ScratchMaker{42, "", ""}));
    for (const char* other : {"", "0", "x42", "42x", "42.Ab3xYz", "42-0123456789ab", "42-0123456789AB@h",
                              "42-0123456789a@h", "42-0123456789ab@studio.b", "42-0123456789ab@a b", "99999999999"})
        EXPECT_EQ(parse_maker_stamp(other), std::nullopt) << other;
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
        LiveScratch& same = c;  // a move onto itself keeps its name
        c = std::move(same);
        EXPECT_EQ(state_of(first), MakerState::Running);
    }
    EXPECT_EQ(state_of(first), MakerState::Ended);
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik
