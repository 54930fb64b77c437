/*
 * Builds throwaway dri folders and checks that has_render_node answers true where a render node
 * can be opened, not merely listed.
 */
#include "app/gpu.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik::app {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

TEST(Gpu, ARenderNodeTheUserMayOpenIsAGraphicsProcessor) {
    struct Case {
        const char* what;
        std::vector<const char*> files;
        bool gpu;
    };
    const std::vector<Case> cases = {
            {"no folder", {}, false},
            {"a card without a render node (display only)", {"card0"}, false},
            {"a render node", {"card0", "renderD128"}, true},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        const fs::path dri = home.path() / "dri";
        // A row with no files gets no folder either, so it stands for a missing dri, not an empty
        // one.
        if (!c.files.empty()) fs::create_directories(dri);
        for (const char* f : c.files) std::ofstream(dri / f) << "";
        EXPECT_EQ(has_render_node(dri), c.gpu) << c.what;
    }
    // A render node named by a link to nowhere cannot be opened.
    test::TempDir home;
    fs::create_directories(home.path() / "dri");
    // The folder lists the name renderD128, yet its target does not exist; matching names alone
    // would answer true here.
    fs::create_symlink(home.path() / "gone", home.path() / "dri" / "renderD128");
    EXPECT_FALSE(has_render_node(home.path() / "dri"));
}

}  // namespace
}  // namespace tavik::app
