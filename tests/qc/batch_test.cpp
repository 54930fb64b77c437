#include "qc/batch.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace {

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(AtmosSiblingState, LooksForAnyAtmosEntryInTheFolder) {
    test::TempDir dir;
    const std::string master = (dir / "Song.wav").string();
    touch(master);
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::No);

    // A dot file named ".atmos" has no extension.
    touch(dir / ".atmos");
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::No);

    // Any stem and any case count, and so does a folder.
    std::filesystem::create_directory(dir / "Other Mix.ATMOS");
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::Yes);
    std::filesystem::remove(dir / "Other Mix.ATMOS");
    touch(dir / "album.atmos");
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::Yes);
    // The master itself need not exist: only its folder is listed.
    EXPECT_EQ(atmos_sibling_state((dir / "missing.wav").string()), AtmosSiblingState::Yes);
}

TEST(AtmosSiblingState, UnreadableWithoutAListableParent) {
    test::TempDir dir;
    EXPECT_EQ(atmos_sibling_state((dir / "no-such-folder" / "Song.wav").string()), AtmosSiblingState::Unreadable);
    EXPECT_EQ(atmos_sibling_state("Song.wav"), AtmosSiblingState::Unreadable);
    EXPECT_EQ(atmos_sibling_state("/"), AtmosSiblingState::Unreadable);
}

}  // namespace
}  // namespace tavik
