/*
 * Pins down the steps that bring the manual to its window: settling the language code, finding the
 * resource folder and the markdown file, reading its bytes, and wrapping them as Base64 in the
 * script the viewer runs. The code that choose_manual_page returns is that of the page found,
 * which may differ from the one asked for. Scripts and URLs are compared as whole strings, so a
 * change in their wording or order has to be made here too.
 */
#include "app/manual.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik::app {
namespace TAVIK_UNITY_ID {

TEST(Manual, LanguageIsOneOfEightByExactText) {
    const struct {
        const char* in;
        const char* code;
    } cases[] = {{"zh-Hans", "zh-Hans"}, {"zh-Hant", "zh-Hant"}, {"ja", "ja"}, {"ko", "ko"}, {"de", "de"},
                 {"fr", "fr"},           {"es", "es"},           {"en", "en"}, {"pt", "en"}, {"zh-TW", "en"},
                 {"ja-JP", "en"},        {"JA", "en"},           {"zh-hans", "en"}, {"", "en"}};
    // There is no prefix or case matching: ja-JP, JA and zh-TW give en, though ja and zh-Hant are
    // supported.
    for (const auto& c : cases) EXPECT_EQ(manual_language(c.in), c.code) << c.in;
}

TEST(Manual, TitleFollowsThePageLanguage) {
    EXPECT_EQ(manual_title("de"), "TAVIK-QC-Handbuch");
    EXPECT_EQ(manual_title("ja"), "TAVIK QC \u30de\u30cb\u30e5\u30a2\u30eb");
    for (const char* other : {"en", "pt", "", "DE"}) EXPECT_EQ(manual_title(other), kManualTitle) << other;
}

// Beside the main window on its right, else on its left, else centred on it; never off the screen.
TEST(Manual, WindowOpensBesideOrCentredOnTheMainWindow) {
    const ScreenRect screen{0, 0, 2560, 1440};
    // The gap is 8: 100 + 880 + 8 = 988, and 988 + 820 = 1808 still fits in 2560.
    EXPECT_EQ(place_beside({100, 50, 880, 805}, 820, 720, screen), (ScreenRect{988, 50, 820, 720}));
    // On the right 1600 + 880 + 8 + 820 = 3308 passes 2560, so the left is taken: 1600 - 8 - 820 =
    // 772.
    EXPECT_EQ(place_beside({1600, 50, 880, 805}, 820, 720, screen), (ScreenRect{772, 50, 820, 720}));
    const ScreenRect small{0, 0, 1600, 1000};
    // Neither side has 828 to spare (1241 + 828 > 1600, and 361 < 828), so it is centred: 361 +
    // (880 - 820) / 2 = 391 and 97 + (805 - 720) / 2 = 139, the half dropped.
    EXPECT_EQ(place_beside({361, 97, 880, 805}, 820, 720, small), (ScreenRect{391, 139, 820, 720}));
    // Low on the screen: moved up to stay on it.
    EXPECT_EQ(place_beside({0, 900, 880, 805}, 820, 720, screen), (ScreenRect{888, 720, 820, 720}));
    // A window larger than the screen keeps its top left corner on it.
    EXPECT_EQ(place_beside({0, 0, 400, 300}, 900, 700, {0, 0, 800, 600}), (ScreenRect{0, 0, 900, 700}));
}

TEST(Manual, ChoosesTheLanguageFileOrFallsBackToEnglish) {
    test::TempDir dir;
    const auto folder = dir.path();
    auto write = [&](const char* name, const char* text) { std::ofstream(folder / name) << text; };
    write("en.md", "# Manual");
    write("zh-Hant.md", "# 手冊");
    std::filesystem::create_directory(folder / "ja.md");  // a folder is no page

    auto page = choose_manual_page(folder, "zh-Hant");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->markdown, folder / "zh-Hant.md");
    EXPECT_EQ(page->code, "zh-Hant");
    // ja exists only as a folder and de not at all; both must fall back to en.md.
    for (const char* code : {"ja", "de"}) {
        page = choose_manual_page(folder, code);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->markdown, folder / "en.md");
        EXPECT_EQ(page->code, "en") << "the script carries the language shown";
    }

    std::filesystem::remove(folder / "en.md");
    // The error leads with the file asked for, ja.md, not with the fallback that was tried last.
    auto missing = choose_manual_page(folder, "ja");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "manual markdown not found: " + (folder / "ja.md").string() + " (and no en.md fallback either)");
    missing = choose_manual_page(folder, "en");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "manual markdown not found: " + (folder / "en.md").string() + " (and no en.md fallback either)");

    auto unreadable = read_manual_bytes(folder / "gone.md");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("failed to read " + (folder / "gone.md").string() + ": "));
    // The text goes in as a C string, so the file ends before the NUL and holds two bytes, a and
    // \xff; the second must come back unreplaced.
    write("raw.md", "a\xff\x00z");
    EXPECT_EQ(read_manual_bytes(folder / "raw.md").value(), std::string("a\xff", 2)) << "read as raw bytes";
}

TEST(Manual, AnInstalledProgramReadsItsOwnResourcesEvenOnceTheyAreGoneAndOnlyABuildTreesProgramReadsTheBuildTree) {
    test::TempDir dir;
    const auto base = dir.path();
    const auto release = base / "tq/versions/1.0.14";
    const auto build = base / "build";
    std::filesystem::create_directories(release / "bin");
    std::filesystem::create_directories(release / "share/tavik-qc/resources/manual");
    std::filesystem::create_directories(build / "src/app");
    EXPECT_EQ(manual_resource_dir(release / "bin", build), release / "share/tavik-qc");
    // Its release removed under it: still its own folder, never the build tree's.
    std::filesystem::remove_all(release / "share");
    EXPECT_EQ(manual_resource_dir(release / "bin", build), release / "share/tavik-qc");
    EXPECT_EQ(manual_resource_dir(build / "src/app", build), build);
    // With no build tree given, even a program in one gets the share folder beside its own:
    // src/app leads to src/share/tavik-qc.
    EXPECT_EQ(manual_resource_dir(build / "src/app", {}), build / "src/share/tavik-qc");
    // Folders are compared by whole path parts: build-2 begins with the same text as build but
    // does not lie in it.
    EXPECT_EQ(manual_resource_dir(base / "build-2/src/app", build), base / "build-2/src/share/tavik-qc");
}

TEST(Manual, Base64IsTheStandardPaddedForm) {
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
    // The row with \xfb\xff splits into the six-bit values 62, 63 and 60, so it reaches + and /,
    // which the URL variant of Base64 replaces.
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(Manual, InitScriptHandsTheBytesToTheViewer) {
    // IyBIaQ== is the four bytes of "# Hi". Without a theme argument the options carry no theme
    // key and no attribute is set.
    EXPECT_EQ(manual_init_script("# Hi", "zh-Hant"),
              "window.addEventListener('DOMContentLoaded',function(){renderBase64Markdown('IyBIaQ==',"
              "{product:'tavik-qc',lang:'zh-Hant',title:'TAVIK QC Manual'});});");
    EXPECT_EQ(manual_init_script("", "en"),
              "window.addEventListener('DOMContentLoaded',function(){renderBase64Markdown('',"
              "{product:'tavik-qc',lang:'en',title:'TAVIK QC Manual'});});");
    // The main window's theme on the root before anything is drawn, and to the viewer.
    EXPECT_EQ(manual_init_script("", "de", "dark"),
              "document.documentElement.setAttribute('data-theme','dark');"
              "window.addEventListener('DOMContentLoaded',function(){renderBase64Markdown('',"
              "{product:'tavik-qc',lang:'de',title:'TAVIK QC Manual',theme:'dark'});});");
    EXPECT_EQ(manual_theme_script("light"), "document.documentElement.setAttribute('data-theme','light');");
    EXPECT_EQ(manual_theme_script(""), "document.documentElement.removeAttribute('data-theme');");
    // Another language in the page already loaded: its text, from the top.
    EXPECT_EQ(manual_render_script("# Hi", "ja"),
              "renderBase64Markdown('IyBIaQ==',{product:'tavik-qc',lang:'ja',title:'TAVIK QC Manual'});"
              "window.scrollTo(0,0);");
}

TEST(Manual, ViewerPathBecomesAFileUrl) {
    EXPECT_EQ(file_url("/usr/share/tavik-qc/resources/manual/viewer.html").value(),
              "file:///usr/share/tavik-qc/resources/manual/viewer.html");
    // A bare #, ? or % would end the path or start an escape, so they are encoded, while slashes
    // stay; é becomes its two UTF-8 bytes C3 A9.
    EXPECT_EQ(file_url("/a b/#?%/é.html").value(), "file:///a%20b/%23%3F%25/%C3%A9.html");
    EXPECT_EQ(file_url("relative/viewer.html").error(), "bad viewer path");
}

}  // namespace
}  // namespace tavik::app
