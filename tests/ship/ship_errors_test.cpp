/*
 * Tests the words users and logs can meet when a delivery stops: the name of each cancel stage,
 * the one-line text of each error kind listed here, and the error built when a caller's cancel
 * check says stop. poll_cancel asks the check about a stage and a path, and wraps a yes in an
 * error that fmt_ship_error then puts into words.
 */
#include "ship/ship_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

TEST(ShipErrors, StageNames) {
    // The list follows the numeric values of CancelStage from 0 to 8, so a stage added in the
    // middle shifts the names after it and needs its entry here at the same place.
    const char* names[] = {"between_entries", "before_scratch",  "copying",         "hashing_source", "hashing_scratch",
                           "hashing_existing_dest", "before_promote", "before_manifest", "verifying"};
    for (std::uint8_t i = 0; i < 9; ++i) EXPECT_EQ(cancel_stage_name(static_cast<CancelStage>(i)), names[i]);
}

TEST(ShipErrors, DisplayTexts) {
    using namespace ship_error;
    // The texts are compared whole, so a change of wording must be made here too. Counts come from
    // the lists: two foreign files give `2` but only the first path is shown, and two blocks are
    // joined by `; `, each with its own profile. A time before 1970 keeps its sign, as in `mtime
    // -5`.
    const std::pair<ShipError, std::string> cases[] = {
        {ForeignFiles{{"/o/a", "/o/b"}}, "destination tree has 2 foreign file(s), first /o/a; refusing to ship"},
        {DestinationRefused{"/o/R", RefusedDestination::LinkedFolder},
         "/o/R is a link or not a folder; refusing to ship into it"},
        {DestinationRefused{"/o/R/a.wav", RefusedDestination::NotAFile},
         "/o/R/a.wav is not a regular file; refusing to ship over it"},
        {DestinationRefused{"/o/R/a.wav", RefusedDestination::NotOurs},
         "/o/R/a.wav was not written by this delivery; refusing to replace it"},
        {Cancelled{CancelStage::BeforePromote, "/o/x.wav"}, "cancelled by caller at stage before_promote on /o/x.wav"},
        {SourceChanged{"/s/m.wav", 10, 100, 12, -5},
         "source changed between plan and ship: /s/m.wav (was 10 bytes / mtime 100, now 12 bytes / mtime -5)"},
        {SourceMissing{"/s/m.wav"}, "source missing: /s/m.wav"},
        {NotShippable{{{block::QcFail{{"True peak"}}, ProfileId::UmgAtmos}, {block::DamfMissing{}, ProfileId::UmgAtmos}}},
         "plan not shippable (2): QC Fail: True peak under profile umg-atmos; DAMF missing (required by profile) under "
         "profile umg-atmos"},
        {NoEntries{}, "plan has no entries: nothing to ship"},
        {ShaMismatch{"/s/a", "/o/a", std::string(64, 'a'), std::string(64, 'b')},
         "SHA-256 mismatch after copy: src=/s/a dest=/o/a"},
        {io_failure("/o/x", "rename", ENOENT), "io error on /o/x (rename): No such file or directory (os error 2)"},
        {DamfPointer{"/d/S.atmos", "no `audio:` pointer line found"},
         "refusing to ship DAMF: cannot point /d/S.atmos at the renamed siblings: no `audio:` pointer line found"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(fmt_ship_error(e), text);
}

TEST(ShipErrors, PollCancelReportsTheStageAndPath) {
    int calls = 0;
    // The count goes to 1 on the first call and 1 < 0 is false, so this check does not cancel.
    auto never = [&](CancelStage, const std::filesystem::path&) { return ++calls < 0; };
    EXPECT_FALSE(poll_cancel(never, CancelStage::Copying, "/x"));
    auto at_promote = [](CancelStage s, const std::filesystem::path&) { return s == CancelStage::BeforePromote; };
    // The check looks at the stage alone; the path in the error comes from this call's argument.
    const auto e = poll_cancel(at_promote, CancelStage::BeforePromote, "/o/y");
    ASSERT_TRUE(e);
    EXPECT_EQ(fmt_ship_error(*e), "cancelled by caller at stage before_promote on /o/y");
    EXPECT_NE(fmt_ship_error(*e).find("cancelled"), std::string::npos);
}

}  // namespace
}  // namespace tavik::ship
