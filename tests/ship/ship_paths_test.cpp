/*
 * Checks that delivery paths are compared, sorted and printed by components, so separator style
 * and doubled slashes do not count while letter case does, except in the drive letter. One
 * identity rule is run through a direct comparison, a set and a list search. The last tests cover
 * text derived from paths: sidecar folders and checksum lines.
 */
#include "ship/ship_paths.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ship/ship_manifest.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

TEST(ShipPaths, IdentityByComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // An inner `.` is dropped but a leading one counts, and `..` is never resolved, so
    // `sub\..\a.wav` stays distinct from `a.wav`.
    const Case cases[] = {
        {"C:/Out/a.wav", "c:\\Out\\a.wav", true},
        {"C:\\Out\\.\\a.wav", "C:\\Out\\\\a.wav", true},
        {"C:\\Out\\A.wav", "C:\\Out\\a.wav", false},
        {"C:\\Out\\sub\\..\\a.wav", "C:\\Out\\a.wav", false},
        {"/out/x/", "/out/x", true},
        {"/out/x", "out/x", false},
        {"./a", "a", false},
        {"/a/./b", "/a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        PathSet set;
        EXPECT_TRUE(set.add(c.a));
        EXPECT_EQ(!set.add(c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(contains_path(std::vector<fs::path>{c.a}, c.b), c.same);
    }
}

TEST(ShipPaths, SortsByComponentsAndKeepsTheFirstOfSamePaths) {
    // Six spellings reduce to four paths: `/x\a.atmos` and `c:/d` repeat earlier ones and are
    // dropped. `B` sorts before `a`, so the order is case-sensitive.
    std::vector<fs::path> list = {"C:\\d\\e", "/x/a.atmos", "/x/B.atmos", "C:\\d", "/x\\a.atmos", "c:/d"};
    sort_unique_paths(list);
    EXPECT_EQ(list, (std::vector<fs::path>{"/x/B.atmos", "/x/a.atmos", "C:\\d", "C:\\d\\e"}));
}

TEST(ShipPaths, SidecarFolderBesideTheRoot) {
    struct Case {
        const char* root;
        const char* sidecar;
    };
    // Only the last component of the root counts, and it loses its extension: `Live.Album` gives
    // `Live`. A leading dot is not an extension.
    const Case cases[] = {
        {"Artist - Title", "/out/Artist - Title__ship"},
        {"Live.Album", "/out/Live__ship"},
        {".masters", "/out/.masters__ship"},
        {"Mix.", "/out/Mix__ship"},
        {"DolbyAtmos/A-B", "/out/A-B__ship"},
        {"/elsewhere/Root/", "/out/Root__ship"},
        {"", "/out/__ship"},
        {"Bad\xff", "/out/Bad\xEF\xBF\xBD__ship"},
    };
    for (const auto& c : cases) EXPECT_EQ(sidecar_folder_path("/out", c.root), fs::path(c.sidecar)) << c.root;
}

TEST(ShipPaths, Sha256SumsByComponents) {
    Manifest m;
    m.entries = {{"admbwf", "/s/a", "/out//Root/./ADMBWF/01.wav", 1, "aa", {}, {}, {}},
                 {"damf.atmos", "/s/b", "/out/Root__ship/x\xff.txt", 1, "bb", {}, {}, {}},
                 {"damf.atmos", "/s/c", "D:\\x\\y.wav", 1, "cc", {}, {}, {}}};
    // Destinations are written relative to the given folder; one on another drive has no relative
    // form and stays absolute.
    EXPECT_EQ(sha256sums_lines(m, "/out/Root__ship/"),
              "aa  ../Root/ADMBWF/01.wav\nbb  x\xEF\xBF\xBD.txt\ncc  D:/x/y.wav\n");
}

}  // namespace
}  // namespace tavik::ship
