#include "app/chooser.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik::app {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

TEST(Chooser, OpensOnTheLastFolderWhileItIsOneElseHome) {
    test::TempDir dir;
    const std::string last = (dir.path() / "Album").string();
    fs::create_directory(last);
    const std::string file = (dir.path() / "notes.txt").string();
    std::ofstream(file) << "x";
    const struct {
        std::string default_path, last_folder, want;
    } cases[] = {
        {"", last, last},
        {"", "", "/home/u"},
        {"", (dir.path() / "gone").string(), "/home/u"},
        {"", file, "/home/u"},
        // A bare file name (a save chooser's suggestion) keeps the folder rule.
        {"report.html", last, last},
        // A path of the page's own: the chooser goes there.
        {"/tmp/report.html", last, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooser_start_folder(c.default_path, c.last_folder, "/home/u"), c.want)
                << c.default_path << " | " << c.last_folder;
    }
}

TEST(Chooser, RemembersAChosenFolderOrAFilesFolder) {
    EXPECT_EQ(chosen_folder("/music/Night Drive", true), "/music/Night Drive");
    EXPECT_EQ(chosen_folder("/music/Night Drive/01 Intro.wav", false), "/music/Night Drive");
    EXPECT_EQ(chosen_folder("", false), "");
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik::app
