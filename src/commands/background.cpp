#include "commands/background.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app_config/context.hpp"
#include "core/json_writer.hpp"
#include "core/io.hpp"
#include "core/text.hpp"
#include "core/user_dirs.hpp"
#include "core/write_file.hpp"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kAcceptedExtensions = {"jpg", "jpeg", "png", "webp", "heic", "heif"};

// Serialises removing (and, where pictures are stored, writing) in the store folder.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

std::string errno_text(int err) { return io_error(err).full(); }

bool valid_utf8(std::string_view s) { return !utf8_first_fault(s); }

// The file name as a path's last normal component: trailing separators and "."
// components do not count; "..", "." and the root have none.
std::optional<std::string_view> file_name(std::string_view path) {
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

template <typename Fn>
void for_each_entry_name(const fs::path& folder, Fn&& fn) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        fn(it->path());
    }
}

// Reads a whole regular file of at most kBackgroundMaxBytes without blocking on a pipe or
// device that stands under a picture's name. Error: the system's text, or "" when it is
// no regular file or larger than the limit.
std::expected<std::vector<std::uint8_t>, std::string> read_bounded(const char* path) {
    auto file = ReadFile::open(path);
    if (!file) {
        // What stands there now is no regular file (it was one when looked at).
        const Error& e = file.error();
        if (e.code == ErrorCode::NotRegular || (e.code == ErrorCode::Os && e.os == EISDIR))
            return std::unexpected(std::string());
        return std::unexpected(e.full());
    }
    const auto size = file->size();
    if (!size || *size > kBackgroundMaxBytes) return std::unexpected(std::string());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    std::size_t filled = 0;
    std::uint8_t probe = 0;
    for (;;) {
        // One byte past the stated size tells a file that grew meanwhile.
        std::uint8_t* at = filled < bytes.size() ? bytes.data() + filled : &probe;
        const std::size_t want = filled < bytes.size() ? bytes.size() - filled : 1;
        const auto n = file->read_some(std::as_writable_bytes(std::span(at, want)));
        if (!n) return std::unexpected(n.error().full());
        if (*n == 0) break;
        if (at == &probe) {
            if (bytes.size() >= kBackgroundMaxBytes) return std::unexpected(std::string());
            bytes.push_back(probe);
        }
        filled += *n;
    }
    bytes.resize(std::min(filled, bytes.size()));
    return bytes;
}

// The picture kinds an import decodes, told by their first bytes (never by the name), with
// the gdk-pixbuf loader that reads each: no other loader ever sees the chosen bytes.
struct PictureKind {
    std::array<const char*, 2> loaders;  // the loader's name in newer and older releases
    const char* name;
};
std::optional<PictureKind> sniff_picture(std::span<const std::uint8_t> b) {
    auto at = [&](std::size_t off, std::string_view magic) {
        return b.size() >= off + magic.size() &&
               std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(off),
                          [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
    };
    if (at(0, "\x89PNG\r\n\x1a\n")) return PictureKind{{"png", "png"}, "PNG"};
    if (at(0, "\xff\xd8\xff")) return PictureKind{{"jpeg", "jpeg"}, "JPEG"};
    if (at(0, "RIFF") && at(8, "WEBP")) return PictureKind{{"webp", "webp"}, "WebP"};
    if (at(4, "ftyp")) {
        for (std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
            if (at(8, brand)) return PictureKind{{"heif/avif", "heif"}, "HEIC"};
    }
    return std::nullopt;
}

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

std::string take_message(GError* error, std::string_view fallback) {
    std::string out = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
    if (error != nullptr) g_error_free(error);
    return out;
}

// What the loader learns from the picture's header, before any pixel is decoded.
struct HeaderSize {
    int width = 0;
    int height = 0;
    bool too_many = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* seen = static_cast<HeaderSize*>(data);
    seen->width = width;
    seen->height = height;
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
    if (pixels > kBackgroundMaxPixels) {
        // A size of nothing stops the decoder before it allocates the picture.
        seen->too_many = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    // Decoders that can (JPEG) decode straight at the smaller size.
    const int longest = std::max(width, height);
    if (longest > kBackgroundMaxSide) {
        const double scale = static_cast<double>(kBackgroundMaxSide) / longest;
        gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale + 0.5)),
                                   std::max(1, static_cast<int>(height * scale + 0.5)));
    }
}

// The chosen bytes as the stored JPEG picture's bytes.
std::expected<std::pair<BackgroundInfo, std::string>, std::string> convert_picture(std::span<const std::uint8_t> bytes) {
    const auto kind = sniff_picture(bytes);
    if (!kind) return std::unexpected("BG_UNREADABLE: not a PNG, JPEG, WebP or HEIC picture");
    GError* error = nullptr;
    GPtr<GdkPixbufLoader> loader;
    for (const char* name : kind->loaders) {
        if (!loader) loader.reset(gdk_pixbuf_loader_new_with_type(name, &error));
        g_clear_error(&error);
    }
    if (!loader) {
        return std::unexpected(fmt::format("BG_UNSUPPORTED: this system has no decoder for {} pictures", kind->name));
    }
    HeaderSize seen;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &seen);
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
    std::string why = written ? std::string() : take_message(std::exchange(error, nullptr), "the decoder failed");
    // Closing ends the decoder's work either way; its complaint counts only after a write
    // that went through.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    if (written && !closed) why = take_message(std::exchange(error, nullptr), "the picture ends early");
    g_clear_error(&error);
    if (seen.too_many)
        return std::unexpected(fmt::format("BG_TOO_MANY_PIXELS: {}\u00d7{} pixels", seen.width, seen.height));
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (decoded == nullptr)
        return std::unexpected(fmt::format("BG_UNREADABLE: {}", why.empty() ? "the picture holds no image" : why));
    GPtr<GdkPixbuf> picture(gdk_pixbuf_apply_embedded_orientation(decoded));
    if (!picture) return std::unexpected("BG_CONVERT_FAILED: the picture could not be turned upright");
    const int w = gdk_pixbuf_get_width(picture.get());
    const int h = gdk_pixbuf_get_height(picture.get());
    if (gdk_pixbuf_get_has_alpha(picture.get())) {
        // JPEG has no transparency: what shows through is white.
        picture.reset(gdk_pixbuf_composite_color_simple(picture.get(), w, h, GDK_INTERP_NEAREST, 255, 8, 0xffffff,
                                                        0xffffff));
        if (!picture) return std::unexpected("BG_CONVERT_FAILED: out of memory");
    }
    gchar* out = nullptr;
    gsize out_size = 0;
    if (!gdk_pixbuf_save_to_buffer(picture.get(), &out, &out_size, "jpeg", &error, "quality", "88", nullptr)) {
        return std::unexpected(
            fmt::format("BG_CONVERT_FAILED: {}", take_message(std::exchange(error, nullptr), "the JPEG writer failed")));
    }
    std::string jpeg(out, out_size);
    g_free(out);
    return std::pair{BackgroundInfo{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), jpeg.size()},
                     std::move(jpeg)};
}

std::string stored_name(std::uint64_t ms) { return fmt::format("background-{:020}.jpg", ms); }

// The time in a stored name, or none for another name.
std::optional<std::uint64_t> stored_time(std::string_view name) {
    if (name.size() != 35 || !is_stored_background_name(name)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : name.substr(11, 20)) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Under the store lock: the picture is written under an unfinished name and renamed, so a
// reader finds either the old picture or the whole new one.
std::expected<void, std::string> store_picture(const fs::path& store, std::string_view jpeg, std::uint64_t now_ms) {
    std::lock_guard lock(store_lock());
    const auto failed = [](const OsError& e) { return std::unexpected(fmt::format("BG_IO: {}", errno_text(e.code))); };
    auto folder = Folder::open_or_make(store);
    if (!folder) return failed(folder.error());
    remove_partial_backgrounds(store);
    const auto existing = list_stored_backgrounds(store);
    std::uint64_t ms = now_ms;
    // A clock set back must not make the new picture older than a stored one.
    for (const auto& p : existing)
        if (const auto t = stored_time(p.filename().native()); t && *t >= ms) ms = *t + 1;
    // The partial file is removed whenever it does not reach its name.
    auto file = folder->create(fmt::format("background-{:020}.partial.jpg", ms));
    if (!file) return failed(file.error());
    if (auto s = file->write_all(jpeg); !s) return failed(s.error());
    if (auto s = file->rename(stored_name(ms), RenameMode::Replace); !s) return failed(s.error());
    // The new picture is the newest whatever happens to the old ones now.
    for (const auto& p : existing) (void)folder->remove(p.filename().native());
    return {};
}

}  // namespace

std::string serialize_background_info(const BackgroundInfo& info) {
    json::Writer w;
    {
        auto o = w.object();
        json::serialize_field_u32(o, "width", info.width);
        json::serialize_field_u32(o, "height", info.height);
        json::serialize_field_u64(o, "bytes", info.bytes);
    }
    return w.take();
}

std::expected<fs::path, std::string> app_data_dir() {
    const auto base = user_data_base_dir();
    if (!base) return std::unexpected("no per-user data folder is known: LOCALAPPDATA, APPDATA, XDG_DATA_HOME and HOME are unset");
    return *base / app_config::kIdentifier;
}

std::expected<fs::path, std::string> background_dir(const std::expected<fs::path, std::string>& app_data) {
    if (!app_data) return std::unexpected(fmt::format("BG_IO: app_data_dir: {}", app_data.error()));
    return *app_data / "appearance";
}

bool is_stored_background_name(std::string_view name) {
    return valid_utf8(name) && name.starts_with("background-") && name.ends_with(".jpg") &&
           !name.ends_with(".partial.jpg");
}

bool is_partial_background_name(std::string_view name) { return valid_utf8(name) && name.ends_with(".partial.jpg"); }

std::optional<std::string> file_extension(std::string_view path) {
    const auto name = file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name->substr(dot + 1);
    if (!valid_utf8(ext)) return std::string();
    return std::string(ext);
}

std::expected<BackgroundInfo, std::string> import_background(const fs::path& store, std::string_view source) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return import_background(store, source, static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0)));
}

std::expected<BackgroundInfo, std::string> import_background(const fs::path& store, std::string_view source,
                                                             std::uint64_t now_ms) {
    const std::string ext = ascii_lower(file_extension(source).value_or(""));
    if (std::find(kAcceptedExtensions.begin(), kAcceptedExtensions.end(), ext) == kAcceptedExtensions.end())
        return std::unexpected(fmt::format("BG_UNSUPPORTED: .{}", ext));
    // A NUL would end the path early at the system call and test another file.
    if (source.find('\0') != std::string_view::npos)
        return std::unexpected("BG_UNREADABLE: the path contains a NUL character");
    struct stat st {};
    if (::stat(std::string(source).c_str(), &st) != 0)
        return std::unexpected(fmt::format("BG_UNREADABLE: {}", errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected("BG_UNREADABLE: not a file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kBackgroundMaxBytes) return std::unexpected(fmt::format("BG_TOO_LARGE: {} bytes", size));
    auto bytes = read_bounded(std::string(source).c_str());
    if (!bytes) {
        if (bytes.error().empty()) return std::unexpected("BG_UNREADABLE: the file changed while it was read");
        return std::unexpected(fmt::format("BG_UNREADABLE: {}", bytes.error()));
    }
    auto converted = convert_picture(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    if (!converted) return std::unexpected(std::move(converted.error()));
    if (auto stored = store_picture(store, converted->second, now_ms); !stored) return std::unexpected(stored.error());
    return converted->first;
}

std::vector<fs::path> list_stored_backgrounds(const fs::path& folder) {
    std::vector<fs::path> out;
    for_each_entry_name(folder, [&](const fs::path& p) {
        if (is_stored_background_name(p.filename().native())) out.push_back(p);
    });
    return out;
}

std::optional<fs::path> newest_background(std::span<const fs::path> paths) {
    const fs::path* best = nullptr;
    for (const auto& p : paths)
        if (!best || p.compare(*best) >= 0) best = &p;
    if (!best) return std::nullopt;
    return *best;
}

void remove_partial_backgrounds(const fs::path& folder) {
    for_each_entry_name(folder, [](const fs::path& p) {
        if (is_partial_background_name(p.filename().native())) (void)remove_path(p);
    });
}

std::vector<std::uint8_t> read_newest_background(const fs::path& folder) {
    const auto paths = list_stored_backgrounds(folder);
    const auto newest = newest_background(paths);
    if (!newest) return {};
    auto bytes = read_bounded(newest->c_str());
    if (!bytes) return {};
    return std::move(*bytes);
}

std::expected<void, std::string> clear_backgrounds(const fs::path& folder) {
    std::lock_guard lock(store_lock());
    remove_partial_backgrounds(folder);
    for (const auto& p : list_stored_backgrounds(folder))
        if (auto removed = remove_path(p); !removed)
            return std::unexpected(fmt::format("BG_IO: {}", errno_text(removed.error().code)));
    return {};
}

}  // namespace tavik
