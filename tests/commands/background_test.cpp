#include "commands/background.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "core/user_dirs.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes that takes no disk space.
void write_sparse(const fs::path& p, std::uint64_t size) {
    write_file(p, "");
    fs::resize_file(p, size);
}

// "background-{20 digits}.jpg"
std::string stored_name(std::uint64_t ms) {
    std::string digits = std::to_string(ms);
    return "background-" + std::string(20 - digits.size(), '0') + digits + ".jpg";
}

// A dispatcher whose application data folder is the test's own; the store is its
// "appearance" folder.
struct Store {
    test::TempDir dir;
    fs::path data = dir / "data";
    fs::path folder = data / "appearance";
    Dispatcher d{CommandContext{.app_data_dir = data}};
    Store() {}
    void make() { fs::create_directories(folder); }
};

TEST(BackgroundStore, ImportChecksTheChosenFileInOrderAndNeverStoresIt) {
    Store s;
    const fs::path in = s.dir / "in";
    fs::create_directories(in / "x.jpg");  // a folder
    write_file(in / "photo.PNG", "not really a picture");
    write_file(in / "photo.GIF", "");
    write_file(in / "README", "");
    write_file(in / ".jpg", "");
    write_sparse(in / "limit.jpeg", 83'886'080);
    write_sparse(in / "over.webp", 83'886'081);
    ASSERT_EQ(::mkfifo((in / "pipe.heic").c_str(), 0600), 0);
    fs::create_symlink(in / "photo.PNG", in / "link.Heif");
    const std::string mac_only = "BG_UNSUPPORTED: custom background conversion is currently available on macOS only";

    const struct {
        std::string path;
        std::string answer;
    } cases[] = {
        {(in / "photo.PNG").string(), mac_only},
        {(in / "limit.jpeg").string(), mac_only},
        {(in / "link.Heif").string(), mac_only},  // the link is followed to the file
        {(in / "photo.GIF").string(), "BG_UNSUPPORTED: .gif"},
        {(in / "README").string(), "BG_UNSUPPORTED: ."},
        {(in / ".jpg").string(), "BG_UNSUPPORTED: ."},
        {(in / "x.").string(), "BG_UNSUPPORTED: ."},
        {(in / "x.\xff").string(), "BG_UNSUPPORTED: ."},
        {(in / "x.JPG\xc3\x89").string(), "BG_UNSUPPORTED: .jpg\xc3\x89"},
        {"", "BG_UNSUPPORTED: ."},
        {(in / "missing.jpg").string(), "BG_UNREADABLE: No such file or directory (os error 2)"},
        {(in / "photo.PNG").string() + "/", "BG_UNREADABLE: Not a directory (os error 20)"},
        {(in / "x.jpg").string(), "BG_UNREADABLE: not a file"},
        {(in / "pipe.heic").string(), "BG_UNREADABLE: not a file"},  // tested, never opened
        {(in / "over.webp").string(), "BG_TOO_LARGE: 83886081 bytes"},
        // The system call would see only the part before the NUL.
        {(in / "photo.PNG").string() + std::string("\0/y.jpg", 7), "BG_UNREADABLE: the path contains a NUL character"},
    };
    for (const auto& c : cases) {
        const auto a = s.d.call("background_set", Json{{"path", c.path}});
        ASSERT_FALSE(a) << c.path;
        EXPECT_EQ(a.error(), c.answer) << c.path;
    }
    EXPECT_FALSE(fs::exists(s.data)) << "the store is never created";

    const auto missing = s.d.call("background_set", Json::object());
    EXPECT_EQ(missing.error(),
              "invalid args `path` for command `background_set`: command background_set missing required key path");
    const auto wrong = s.d.call("background_set", Json{{"path", 1}});
    EXPECT_EQ(wrong.error(), "invalid args `path` for command `background_set`: invalid type: integer `1`, expected a string");
}

TEST(BackgroundStore, TheExtensionIsThatOfTheLastNameOfThePath) {
    const struct {
        const char* path;
        std::optional<std::string> ext;
    } cases[] = {
        {"a/b.tar.gz", "gz"}, {"b.jpg/", "jpg"}, {"a/b.jpg/.", "jpg"}, {"..jpg", "jpg"},
        {"...", ""},          {"x.", ""},        {".jpg", std::nullopt}, {"a.b/c", std::nullopt},
        {"a/..", std::nullopt}, {"/", std::nullopt}, {".", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
}

TEST(BackgroundStore, GetAnswersTheNewestStoredPictureAndIgnoresEverythingElse) {
    Store s;
    // No folder yet: an empty body, not an error.
    EXPECT_EQ(s.d.call("background_get", nullptr), "");
    s.make();
    EXPECT_EQ(s.d.call("background_get", nullptr), "");

    write_file(s.folder / stored_name(1'700'000'000'001), std::string("old\0jpeg", 8));
    write_file(s.folder / stored_name(1'700'000'000'002), std::string("new\0\xff\xd8", 6));
    // Not stored pictures, though some sort after the newest one.
    for (const char* name : {"Background-99999999999999999999.jpg", "background-99999999999999999999.JPG",
                             "background-99999999999999999999.partial.jpg", "background-\xff.jpg", "background-9.jpeg",
                             "zzz.jpg"})
        write_file(s.folder / name, "other");
    fs::create_directory(s.folder / "sub");
    write_file(s.folder / "sub" / stored_name(1'800'000'000'000), "nested");
    EXPECT_EQ(s.d.call("background_get", nullptr), std::string("new\0\xff\xd8", 6));

    const auto stored = list_stored_backgrounds(s.folder);
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(find_command("background_get")->body, AnswerBody::Bytes);
}

TEST(BackgroundStore, AnUnreadableNewestPictureGivesAnEmptyBody) {
    const struct {
        const char* what;
        void (*make)(const fs::path&);
    } cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},  // must not block
        {"over the limit", [](const fs::path& p) { write_sparse(p, 83'886'081); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
    };
    for (const auto& c : cases) {
        Store s;
        s.make();
        write_file(s.folder / stored_name(1), "older");
        c.make(s.folder / stored_name(2));
        EXPECT_EQ(s.d.call("background_get", nullptr), "") << c.what;
    }
    Store s;
    s.make();
    write_sparse(s.folder / stored_name(3), 83'886'080);
    EXPECT_EQ(s.d.call("background_get", nullptr)->size(), 83'886'080u);
}

TEST(BackgroundStore, ClearRemovesStoredAndUnfinishedPicturesOnly) {
    Store s;
    EXPECT_EQ(s.d.call("background_clear", nullptr), "null");  // no folder
    s.make();
    EXPECT_EQ(s.d.call("background_clear", nullptr), "null");  // empty folder

    const std::vector<std::string> kept = {"Background-1.jpg", "background-1.JPG", "background-\xff.jpg",
                                           "notes.txt", "sub"};
    for (const auto& name : kept) write_file(s.folder / name, "x");
    fs::remove(s.folder / "sub");
    fs::create_directory(s.folder / "sub");
    write_file(s.folder / "sub" / stored_name(5), "nested");
    for (const auto& name : {stored_name(1), stored_name(2), std::string("x.partial.jpg"),
                             std::string("background-3.partial.jpg")})
        write_file(s.folder / name, "x");
    // A link is removed itself; what it points at stays.
    write_file(s.dir / "target.jpg", "keep me");
    fs::create_symlink(s.dir / "target.jpg", s.folder / stored_name(4));

    EXPECT_EQ(s.d.call("background_clear", nullptr), "null");
    auto names = test::folder_names(s.folder);
    auto expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(fs::exists(s.folder / "sub" / stored_name(5)));
    EXPECT_EQ(test::read_file_text(s.dir / "target.jpg"), "keep me");
    EXPECT_EQ(s.d.call("background_get", nullptr), "");
}

TEST(BackgroundStore, ClearStopsAtTheFirstPictureItCannotRemove) {
    Store s;
    s.make();
    fs::create_directory(s.folder / stored_name(1));  // a folder is never removed
    write_file(s.folder / stored_name(1) / "inside", "x");
    write_file(s.folder / "y.partial.jpg", "x");
    const auto a = s.d.call("background_clear", nullptr);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "BG_IO: Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(s.folder / stored_name(1) / "inside"));
    EXPECT_FALSE(fs::exists(s.folder / "y.partial.jpg"));  // unfinished pictures go first
}

TEST(BackgroundStore, NewestIsTheGreatestPathByComponents) {
    const std::vector<fs::path> paths = {"/s/background-10.jpg", "/s/background-2.jpg", "/s/background-1.jpg"};
    EXPECT_EQ(newest_background(paths), fs::path("/s/background-2.jpg"));
    EXPECT_EQ(newest_background({}), std::nullopt);
    const std::vector<fs::path> stamps = {stored_name(1'700'000'000'009), stored_name(1'700'000'000'010)};
    EXPECT_EQ(newest_background(stamps), fs::path(stored_name(1'700'000'000'010)));
}

TEST(BackgroundStore, TheStoreIsInTheApplicationDataFolder) {
    EXPECT_EQ(background_dir(fs::path("/d")), fs::path("/d/appearance"));
    EXPECT_EQ(background_dir(std::unexpected(std::string("no folder"))).error(), "BG_IO: app_data_dir: no folder");

    const char* names[] = {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(n);
    }
    const auto none = app_data_dir();
    ::setenv("HOME", "/home/u", 1);
    const auto home = app_data_dir();
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    ::setenv("APPDATA", "", 1);  // empty counts as unset
    const auto xdg = app_data_dir();
    ::setenv("APPDATA", "/roaming", 1);
    const auto roaming = app_data_dir();
    ::setenv("LOCALAPPDATA", "/local", 1);
    const auto local = app_data_dir();
    Dispatcher d;
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // Looked up at each call.
    const auto get = d.call("background_get", nullptr);
    const auto clear = d.call("background_clear", nullptr);
    const auto set = d.call("background_set", Json{{"path", "x.jpg"}});
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
        else ::unsetenv(names[i]);
    }

    ASSERT_FALSE(none);
    EXPECT_EQ(home, fs::path("/home/u/.local/share/com.brelion.tavik.qc"));
    EXPECT_EQ(xdg, fs::path("/xdg/com.brelion.tavik.qc"));
    EXPECT_EQ(roaming, fs::path("/roaming/com.brelion.tavik.qc"));
    EXPECT_EQ(local, fs::path("/local/com.brelion.tavik.qc"));
    const std::string unknown = "BG_IO: app_data_dir: " + none.error();
    EXPECT_EQ(get.error(), unknown);
    EXPECT_EQ(clear.error(), unknown);
    EXPECT_EQ(set.error(), unknown);
}

}  // namespace
}  // namespace tavik
