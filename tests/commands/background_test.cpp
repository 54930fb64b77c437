/*
 * Exercises the background picture store end to end, mostly through a Dispatcher bound to a
 * temporary data folder. A test puts files into the store or beside it, calls background_set,
 * background_get or background_clear, then lists the folder to see what was stored, replaced or
 * left alone. Some tests call import_background directly, because it takes the time as an argument
 * and so makes the stored name predictable. Pictures are encoded with gdk-pixbuf, sparse files
 * stand in for large ones, and injected write faults drive the paths of a failing disk.
 */
#include "commands/background.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "core/user_dirs.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Replaces an existing file; the parent folder must exist. Embedded NULs are written when the
// caller passes a std::string with its length, while a bare literal ends at its first NUL.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes that takes no disk space.
void write_sparse(const fs::path& p, std::uint64_t size) {
    // resize_file needs an existing file, so an empty one is created first; the part it adds reads
    // back as zeros.
    write_file(p, "");
    fs::resize_file(p, size);
}

// "background-{20 digits}.jpg"
std::string stored_name(std::uint64_t ms) {
    // The largest 64-bit value has 20 digits, so the subtraction cannot wrap. Padding makes text
    // order equal number order: unpadded, 9 would sort after 10.
    std::string digits = std::to_string(ms);
    return "background-" + std::string(20 - digits.size(), '0') + digits + ".jpg";
}

// A dispatcher whose application data folder is the test's own; the store is its
// "appearance" folder.
struct Store {
    // The members are initialised in this order and each uses the one before, so moving a line
    // would build a path, or the dispatcher, from an unset value.
    test::TempDir dir;
    fs::path data = dir / "data";
    fs::path folder = data / "appearance";
    Dispatcher d{CommandContext{.app_data_dir = data}};
    Store() {}
    // Kept apart from the constructor so that a test can also start with no store folder at all,
    // the state before the first import.
    void make() { fs::create_directories(folder); }
};

// A picture of w×h in the given format, written by the same library the import reads with:
// a left-to-right ramp of red, and (with alpha) a transparent left half.
std::string picture(const char* type, int w, int h, bool alpha = false) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
    // Rows may be padded, so a pixel is found through the stride: with 5 RGB pixels a row holds 15
    // bytes of data but takes 16. New pixel memory is not cleared, so the loop has to set every
    // channel.
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const int n = gdk_pixbuf_get_n_channels(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            guchar* p = px + y * stride + x * n;
            // The ramp runs from 0 at the left edge to 255 at x = w - 1; max keeps a picture one
            // pixel wide from dividing by zero.
            p[0] = static_cast<guchar>(255 * x / std::max(1, w - 1));
            p[1] = 40;
            p[2] = 90;
            // For any width of 2 or more the top left pixel is transparent, which the check for a
            // white background relies on.
            if (alpha) p[3] = x < w / 2 ? 0 : 255;
        }
    }
    gchar* buf = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save_to_buffer(pb, &buf, &size, type, &error, nullptr);
    // The encoder is done with the pixels whether it succeeded or not, so they are released before
    // the result is looked at. The encoded buffer is separate and is freed after its copy.
    g_object_unref(pb);
    if (!ok) {
        // Marks the test as failed but lets it go on with an empty picture, since a function that
        // returns a value cannot use ASSERT.
        ADD_FAILURE() << "cannot write a " << type << " picture: " << (error ? error->message : "?");
        if (error) g_error_free(error);
        return {};
    }
    std::string out(buf, size);
    g_free(buf);
    return out;
}

// Asks gdk-pixbuf for a loader by type name, because the formats it supports depend on the modules
// installed on the machine.
bool has_loader(const char* name) {
    GError* error = nullptr;
    GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type(name, &error);
    if (error) g_error_free(error);
    if (!l) return false;
    // A loader must be closed before its last reference goes, or gdk-pixbuf warns. Closing it
    // without data is an error of its own, ignored here.
    gdk_pixbuf_loader_close(l, nullptr);
    g_object_unref(l);
    return true;
}

// The header of a PNG picture of w×h and the start of its pixel data.
std::string png_header(std::uint32_t w, std::uint32_t h) {
    // CRC-32 as PNG chunks need it, one bit at a time. Subtracting the low bit from 0 gives all
    // ones or all zeros, so the polynomial is mixed in only when that bit was set.
    auto crc32 = [](std::string_view bytes) {
        std::uint32_t c = 0xffffffffu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    // PNG numbers are big-endian: 11000 is 0x2af8 and becomes the bytes 00 00 2a f8.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // Width, height and five more bytes make the 13 data bytes announced below: 8 bits per
    // channel, RGB, and zeros for the rest. The explicit length 5 keeps those zeros.
    const std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string idat = "IDAT" + std::string(64, '\0');
    // A chunk's length counts its data only, while its checksum also covers the four-letter type,
    // hence 13 next to a checksum over all of ihdr. The file claims w×h pixels without anyone
    // having to allocate or encode them.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(64) + idat +
           be32(crc32(idat));
}

// Size of the decoded picture and the red, green and blue of its top left pixel.
struct Decoded {
    int width = 0, height = 0;
    std::vector<guchar> first_pixel;
};
// The stored bytes read back as a JPEG picture.
std::optional<Decoded> decode_jpeg(std::string_view bytes) {
    // Tests the JPEG start bytes first, so a picture stored in its original format, such as PNG,
    // counts as a failure.
    if (!bytes.starts_with("\xff\xd8\xff")) return std::nullopt;
    GError* error = nullptr;
    GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type("jpeg", &error);
    if (!l) return std::nullopt;
    std::optional<Decoded> out;
    if (gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(l, nullptr)) {
        // The loader owns this picture, so size and pixel are copied out before the loader is
        // released.
        GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l);
        const guchar* px = gdk_pixbuf_get_pixels(pb);
        out = Decoded{gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb), {px[0], px[1], px[2]}};
    }
    g_object_unref(l);
    return out;
}

TEST(BackgroundStore, ImportStoresTheChosenPictureAsAScaledJpeg) {
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        int width, height;
    };
    // The longer side is limited to 2560 and the ratio is kept: 5120×1000 is halved to 2560×500,
    // and 300×3000 becomes 256×2560. Smaller pictures keep their size.
    std::vector<Case> cases = {
        {"PNG with transparency", "a.png", picture("png", 64, 48, true), 64, 48},
        {"JPEG wider than the stored size", "b.JPG", picture("jpeg", 5120, 1000), 2560, 500},
        {"PNG taller than the stored size", "c.png", picture("png", 300, 3000), 256, 2560},
        {"the kind is read from the bytes, not the name", "d.webp", picture("png", 20, 10), 20, 10},
    };
    // WebP support is a separate gdk-pixbuf module, so its absence skips the case instead of
    // failing the test.
    if (has_loader("webp")) {
        cases.push_back({"WebP", "e.webp", picture("webp", 30, 20), 30, 20});
    } else {
        std::printf("note: no WebP loader here (webp-pixbuf-loader); WebP is not tested\n");
    }
    Store s;
    const fs::path in = s.dir / "in";
    fs::create_directories(in);
    // A fixed start that grows with each import, so the stored name is known in advance and each
    // picture is newer than the last.
    std::uint64_t now = 1'700'000'000'000;
    for (const auto& c : cases) {
        write_file(in / c.name, c.bytes);
        const auto a = import_background(s.folder, (in / c.name).string(), ++now);
        ASSERT_TRUE(a) << c.what << ": " << a.error();
        EXPECT_EQ(a->width, static_cast<std::uint32_t>(c.width)) << c.what;
        EXPECT_EQ(a->height, static_cast<std::uint32_t>(c.height)) << c.what;
        // Exactly one stored picture, the new one, and the store answers it.
        EXPECT_EQ(test::folder_names(s.folder), std::vector<std::string>{stored_name(now)}) << c.what;
        // The import was called directly and the answer comes through the dispatcher, so this also
        // shows that both use the same folder.
        const auto got = s.d.call("background_get", nullptr);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->size(), a->bytes) << c.what;
        const auto back = decode_jpeg(*got);
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(back->width, c.width) << c.what;
        EXPECT_EQ(back->height, c.height) << c.what;
    }
    // Transparent parts lie on white.
    write_file(in / "clear.png", picture("png", 64, 48, true));
    ASSERT_TRUE(import_background(s.folder, (in / "clear.png").string(), ++now));
    const auto clear = decode_jpeg(*s.d.call("background_get", nullptr));
    ASSERT_TRUE(clear);
    // The source pixel is red 0, green 40, blue 90 with alpha 0. Merely dropping the alpha would
    // show those dark values; the margin below 255 allows for JPEG loss.
    for (guchar v : clear->first_pixel) EXPECT_GT(v, 240);
}

TEST(BackgroundStore, AStoredPictureIsAlwaysNewerThanTheOnesBeforeIt) {
    Store s;
    s.make();
    // Left over from an interrupted import, and a picture stored with a clock ahead of ours.
    write_file(s.folder / "background-00000000000000000005.partial.jpg", "half");
    // This stamp is larger than the present time in milliseconds, so an import named by the clock
    // alone would sort before it and never be shown.
    write_file(s.folder / stored_name(9'999'999'999'999), "from the future");
    write_file(s.folder / "notes.txt", "kept");
    const fs::path in = s.dir / "a.png";
    write_file(in, picture("png", 8, 8));
    const auto a = s.d.call("background_set", Json{{"path", in.string()}});
    ASSERT_TRUE(a) << a.error();
    // BackgroundInfo, its keys in this order.
    EXPECT_EQ(a->substr(0, 22), R"({"width":8,"height":8,)");
    // The parsed object sorts its keys, so their order can be checked only on the raw text. The
    // byte count depends on the encoder and gets just a lower bound.
    EXPECT_GT(Json::parse(*a)["bytes"].get<std::uint64_t>(), 100u);
    // With the clock at 5 the stamp still has to rise. The first import took 9'999'999'999'999 +
    // 1, so this one ends in 001, and the older pictures and the partial file are gone.
    EXPECT_EQ(import_background(s.folder, in.string(), 5)->width, 8u);
    EXPECT_EQ(test::folder_names(s.folder),
              (std::vector<std::string>{stored_name(10'000'000'000'001), "notes.txt"}));
}

TEST(BackgroundStore, AnImportThatFailsLeavesTheStoredPicture) {
    Store s;
    s.make();
    write_file(s.folder / stored_name(1), "current");
    const fs::path in = s.dir / "in";
    fs::create_directories(in);
    const std::string png = picture("png", 16, 16);
    // Half the file still has a valid signature, so it passes the test of its kind and fails in
    // the decoder. The decoder's wording is not fixed, so only the code is compared.
    write_file(in / "cut.png", png.substr(0, png.size() / 2));
    write_file(in / "gif.png", "GIF89a\x01\x00\x01\x00");
    // 121 million pixels claimed by a file of a few dozen bytes: the refusal has to come from the
    // size in the header, as there is no such pixel data to decode.
    write_file(in / "huge.png", png_header(11'000, 11'000));
    write_file(in / "empty.jpg", "");
    // Starts like a JPEG, so this too is refused by the decoder and not by the test of the kind.
    write_file(in / "bad.jpg", "\xff\xd8\xff\xe0 not a JPEG after all");
    const struct {
        const char* name;
        std::string begins;
    } cases[] = {
        {"cut.png", "BG_UNREADABLE: "},
        {"gif.png", "BG_UNREADABLE: not a PNG, JPEG, WebP or HEIC picture"},
        {"huge.png", "BG_TOO_MANY_PIXELS: 11000\u00d711000 pixels"},
        {"empty.jpg", "BG_UNREADABLE: not a PNG, JPEG, WebP or HEIC picture"},
        {"bad.jpg", "BG_UNREADABLE: "},
    };
    for (const auto& c : cases) {
        const auto a = s.d.call("background_set", Json{{"path", (in / c.name).string()}});
        ASSERT_FALSE(a) << c.name;
        EXPECT_TRUE(a.error().text.starts_with(c.begins)) << c.name << ": " << a.error();
    }
    // All cases ran against the same store, so a partial or new picture left by any of them would
    // show up here.
    EXPECT_EQ(test::folder_names(s.folder), std::vector<std::string>{stored_name(1)});

    // A store that cannot be made.
    Store blocked;
    fs::create_directories(blocked.data);
    // A plain file in the folder's place makes creating the store fail. The picture used is a good
    // one, so the error can only come from the store.
    write_file(blocked.folder, "a file where the folder belongs");
    write_file(in / "ok.png", png);
    const auto a = blocked.d.call("background_set", Json{{"path", (in / "ok.png").string()}});
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().text.starts_with("BG_IO: ")) << a.error();
}

TEST(BackgroundStore, ImportChecksTheChosenFileInOrderBeforeItsContent) {
    Store s;
    const fs::path in = s.dir / "in";
    fs::create_directories(in / "x.jpg");  // a folder
    write_file(in / "photo.PNG", "not really a picture");
    write_file(in / "photo.GIF", "");
    write_file(in / "README", "");
    write_file(in / ".jpg", "");
    // 80 × 1024 × 1024 bytes is still allowed, so this file gets as far as the content check; one
    // byte more is refused for its size.
    write_sparse(in / "limit.jpeg", 83'886'080);
    write_sparse(in / "over.webp", 83'886'081);
    ASSERT_EQ(::mkfifo((in / "pipe.heic").c_str(), 0600), 0);
    fs::create_symlink(in / "photo.PNG", in / "link.Heif");
    const std::string not_a_picture = "BG_UNREADABLE: not a PNG, JPEG, WebP or HEIC picture";

    // The answers show the order of the checks: extension, then existence, then being a regular
    // file, then size, then content. An empty photo.GIF is thus refused for its extension. Only
    // ASCII letters are lowered in the message, so the two bytes of É come back unchanged.
    const struct {
        std::string path;
        std::string answer;
    } cases[] = {
        {(in / "photo.PNG").string(), not_a_picture},
        {(in / "limit.jpeg").string(), not_a_picture},
        {(in / "link.Heif").string(), not_a_picture},  // the link is followed to the file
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
    };
    for (const auto& c : cases) {
        const auto a = s.d.call("background_set", Json{{"path", c.path}});
        ASSERT_FALSE(a) << c.path;
        EXPECT_EQ(a.error(), c.answer) << c.path;
    }
    // The system call would see only the part before the NUL: refused as an argument by
    // the command, and by the import itself for any other caller.
    const std::string nul = (in / "photo.PNG").string() + std::string("\0/y.jpg", 7);
    EXPECT_TRUE(s.d.call("background_set", Json{{"path", nul}}).error().text.starts_with("invalid args `path` for command "
                                                                                   "`background_set`: invalid value:"));
    // The store folder passed here is the data folder itself, which does not exist yet. The next
    // check finds it still absent, so refused files create nothing.
    EXPECT_EQ(import_background(s.data, nul).error(), "BG_UNREADABLE: the path contains a NUL character");
    EXPECT_FALSE(fs::exists(s.data)) << "the store is never created";

    // A missing key and a value of the wrong type are both refused while the arguments are read,
    // each with its own wording.
    const auto missing = s.d.call("background_set", Json::object());
    EXPECT_EQ(missing.error(),
              "invalid args `path` for command `background_set`: command background_set missing required key path");
    const auto wrong = s.d.call("background_set", Json{{"path", 1}});
    EXPECT_EQ(wrong.error(), "invalid args `path` for command `background_set`: invalid type: integer `1`, expected a string");
}

TEST(BackgroundStore, TheExtensionIsThatOfTheLastNameOfThePath) {
    // No value means the name has no extension; an empty one means it ends in a dot. A dot that
    // starts the name does not count, so .jpg has none while ..jpg has jpg. Trailing slashes and a
    // final /. are dropped first. background_set reports both outcomes as a lone dot.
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

    // Explicit lengths keep the bytes after the NUL, so the comparison below would notice an
    // answer cut short there.
    write_file(s.folder / stored_name(1'700'000'000'001), std::string("old\0jpeg", 8));
    write_file(s.folder / stored_name(1'700'000'000'002), std::string("new\0\xff\xd8", 6));
    // Not stored pictures, though some sort after the newest one.
    for (const char* name : {"Background-99999999999999999999.jpg", "background-99999999999999999999.JPG",
                             "background-99999999999999999999.partial.jpg", "background-\xff.jpg", "background-9.jpeg",
                             "zzz.jpg"})
        write_file(s.folder / name, "other");
    // The stamp in here is the newest of all, so an answer of "nested" would mean that subfolders
    // are searched.
    fs::create_directory(s.folder / "sub");
    write_file(s.folder / "sub" / stored_name(1'800'000'000'000), "nested");
    EXPECT_EQ(s.d.call("background_get", nullptr), std::string("new\0\xff\xd8", 6));

    const auto stored = list_stored_backgrounds(s.folder);
    EXPECT_EQ(stored.size(), 2u);
    // The picture goes out as raw bytes, not as JSON text like the answers of the other two
    // commands.
    EXPECT_EQ(find_command("background_get")->body, AnswerBody::Bytes);
}

TEST(BackgroundStore, AnUnreadableNewestPictureGivesAnEmptyBody) {
    // Each function puts something unreadable at the path of the newest picture. The readable
    // "older" one stays beside it, so the empty answer shows that there is no fallback to it.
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
    // A picture of exactly the limit is returned whole. It holds only zeros, so the command
    // evidently does not check that the bytes form a picture.
    write_sparse(s.folder / stored_name(3), 83'886'080);
    EXPECT_EQ(s.d.call("background_get", nullptr)->size(), 83'886'080u);
}

TEST(BackgroundStore, ClearRemovesStoredAndUnfinishedPicturesOnly) {
    Store s;
    EXPECT_EQ(s.d.call("background_clear", nullptr), "null");  // no folder
    s.make();
    EXPECT_EQ(s.d.call("background_clear", nullptr), "null");  // empty folder

    // Names that come close to a stored one: different case in the prefix or extension, a byte
    // that is not UTF-8, an unrelated file and a folder.
    const std::vector<std::string> kept = {"Background-1.jpg", "background-1.JPG", "background-\xff.jpg",
                                           "notes.txt", "sub"};
    for (const auto& name : kept) write_file(s.folder / name, "x");
    // The loop above made sub as a plain file; it is replaced by a folder holding a stored name,
    // to show that clearing does not descend.
    fs::remove(s.folder / "sub");
    fs::create_directory(s.folder / "sub");
    write_file(s.folder / "sub" / stored_name(5), "nested");
    // The unfinished x.partial.jpg lacks the usual prefix and is still expected to go.
    for (const auto& name : {stored_name(1), stored_name(2), std::string("x.partial.jpg"),
                             std::string("background-3.partial.jpg")})
        write_file(s.folder / name, "x");
    // A link is removed itself; what it points at stays.
    write_file(s.dir / "target.jpg", "keep me");
    fs::create_symlink(s.dir / "target.jpg", s.folder / stored_name(4));

    EXPECT_EQ(s.d.call("background_clear", nullptr), "null");
    auto names = test::folder_names(s.folder);
    auto expected = kept;
    // The lists are compared element by element, so the expected names are put in order first.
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
    // Linux answers errno 21 when a folder is unlinked as if it were a file; other systems may
    // give another number.
    EXPECT_EQ(a.error(), "BG_IO: Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(s.folder / stored_name(1) / "inside"));
    EXPECT_FALSE(fs::exists(s.folder / "y.partial.jpg"));  // unfinished pictures go first
}

TEST(BackgroundStore, NewestIsTheGreatestPathByComponents) {
    // Names compare as text: 2 beats 10 because '2' is greater than '1'. Stored names avoid this
    // by their fixed width, so the stamp ending in 010 beats the one ending in 009.
    const std::vector<fs::path> paths = {"/s/background-10.jpg", "/s/background-2.jpg", "/s/background-1.jpg"};
    EXPECT_EQ(newest_background(paths), fs::path("/s/background-2.jpg"));
    EXPECT_EQ(newest_background({}), std::nullopt);
    const std::vector<fs::path> stamps = {stored_name(1'700'000'000'009), stored_name(1'700'000'000'010)};
    EXPECT_EQ(newest_background(stamps), fs::path(stored_name(1'700'000'000'010)));
}

TEST(BackgroundStore, TheStoreIsInTheApplicationDataFolder) {
    EXPECT_EQ(background_dir(fs::path("/d")), fs::path("/d/appearance"));
    // A failed folder lookup is passed on as the error, with the code and the name of the lookup
    // put in front.
    EXPECT_EQ(background_dir(std::unexpected(std::string("no folder"))).error(), "BG_IO: app_data_dir: no folder");

    // The environment belongs to the whole process, so these variables are saved, cleared and
    // later put back for the tests that follow.
    const char* names[] = {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        // Copied at once, as the pointer from getenv may not survive the change below. An unset
        // variable is kept apart from an empty one.
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(n);
    }
    // Variables are added from the weakest to the strongest, so each result shows the new one
    // overriding those before: HOME, XDG_DATA_HOME, APPDATA, LOCALAPPDATA.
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
    // Built while a folder could still be found. The calls fail once the variables are gone, so
    // the path is not fixed at construction.
    Dispatcher d;
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // Looked up at each call.
    const auto get = d.call("background_get", nullptr);
    const auto clear = d.call("background_clear", nullptr);
    // The answer is the folder error and not one about x.jpg, so the store is looked up before the
    // chosen file is examined.
    const auto set = d.call("background_set", Json{{"path", "x.jpg"}});
    // Restored before the first assertion, because a failing ASSERT leaves the test at once and
    // would leave the environment changed.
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

// Every write-side call of an import onto a disk that fails it, in turn: the import answers
// BG_IO, the picture stored before stays the newest, and no unfinished picture is left.
TEST(BackgroundWriteFaults, EveryFailedWriteKeepsTheStoredPicture) {
    Store s;
    const fs::path in = s.dir / "a.png";
    write_file(in, picture("png", 8, 8));
    ASSERT_TRUE(import_background(s.folder, in.string(), 5));
    const std::string stored = test::read_file_text(s.folder / stored_name(5));
    std::vector<WriteCall> kinds;
    {
        // Records the write calls of one successful import, which the loop below turns into
        // faults. The block ends the recording before the store is reset.
        const auto counting = InjectedWriteFault::counting(s.folder);
        ASSERT_TRUE(import_background(s.folder, in.string(), 7));
        kinds = counting->kinds();
    }
    // The new picture written and renamed into place, then the old one removed.
    EXPECT_EQ(kinds, (std::vector<WriteCall>{WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close,
                                             WriteCall::Rename, WriteCall::Remove}));
    // The counted import replaced stamp 5 with 7. Clearing and importing at 5 again restores the
    // starting point, and the same input has to encode to the same bytes as before.
    ASSERT_TRUE(clear_backgrounds(s.folder));
    ASSERT_TRUE(import_background(s.folder, in.string(), 5));
    for (const auto& c : write_fault_cases(kinds)) {
        SCOPED_TRACE(c.name());
        const auto fault = c.inject(s.folder);
        const auto r = import_background(s.folder, in.string(), 7);
        // Without this, a fault that was never reached would pass unnoticed and the case would
        // prove nothing.
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("BG_IO: ")) << r.error();
        // This holds for the failing Remove as well, which comes after the rename: the new picture
        // must be gone again. The next case also depends on it, since the store is not rebuilt
        // between cases.
        EXPECT_EQ(test::folder_names(s.folder), std::vector<std::string>{stored_name(5)});
        EXPECT_EQ(test::read_file_text(s.folder / stored_name(5)), stored);
    }
}

}  // namespace
}  // namespace tavik
