#pragma once
// The store of the user's background picture: the folder "appearance" in the
// application's data folder, holding pictures named "background-{20-digit ms}.jpg" (the
// greatest name is the newest) and, while one is being written, unfinished
// "*.partial.jpg" files. An import decodes the chosen PNG, JPEG, WebP or HEIC picture
// (with gdk-pixbuf and its loaders; HEIC where the system has that loader), scales it to
// fit the stored size, and stores it as a JPEG picture.
//
// Every error text begins with a code the front end branches on: "BG_UNSUPPORTED",
// "BG_UNREADABLE", "BG_TOO_LARGE", "BG_TOO_MANY_PIXELS", "BG_CONVERT_FAILED" or "BG_IO",
// then ": " and the detail.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

// The largest file an import accepts (80 MiB), and the largest stored picture read back.
inline constexpr std::uint64_t kBackgroundMaxBytes = 83'886'080;

// The most pixels a chosen picture may have, and the longest side of a stored one: large
// enough for a maximised window on a high-density screen, small enough for the page to
// load it at once.
inline constexpr std::uint64_t kBackgroundMaxPixels = 120'000'000;
inline constexpr int kBackgroundMaxSide = 2560;

// What an import stored: pixel width and height and the byte size of the stored picture.
struct BackgroundInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes = 0;
    bool operator==(const BackgroundInfo&) const = default;
};
// {"width":…,"height":…,"bytes":…}
std::string serialize_background_info(const BackgroundInfo& info);

// The application's data folder: the per-user data folder joined with the program's
// identifier. Error: why it cannot be determined.
std::expected<std::filesystem::path, std::string> app_data_dir();

// `app_data` joined with "appearance", or "BG_IO: app_data_dir: {}" when the data folder
// is unknown. Never created here.
std::expected<std::filesystem::path, std::string> background_dir(
    const std::expected<std::filesystem::path, std::string>& app_data);

// "background-" … ".jpg" but not "*.partial.jpg"; byte-exact, and only for valid UTF-8.
bool is_stored_background_name(std::string_view name);
// "*.partial.jpg", whatever the beginning; only for valid UTF-8.
bool is_partial_background_name(std::string_view name);

// The extension of the path's file name as the import checks it: none for a name
// without a dot or whose only dot leads; empty for a name ending in a dot or for an
// extension that is not valid UTF-8.
std::optional<std::string> file_extension(std::string_view path);

// An import, in order: accepted extension, readable metadata (links followed), a regular
// file, at most kBackgroundMaxBytes; then the content must be a PNG, JPEG, WebP or HEIC
// picture of at most kBackgroundMaxPixels that decodes. It is turned upright (by its
// orientation tag), scaled to fit kBackgroundMaxSide, laid on white where it is
// transparent, and written as a JPEG picture under the store lock: through an unfinished
// name, renamed to "background-{now_ms}.jpg" (later than every stored name), after which
// the other stored pictures are removed. The store folder is created when missing.
// Nothing is stored when any step fails.
std::expected<BackgroundInfo, std::string> import_background(const std::filesystem::path& store,
                                                             std::string_view source, std::uint64_t now_ms);
// The same at the current time.
std::expected<BackgroundInfo, std::string> import_background(const std::filesystem::path& store,
                                                             std::string_view source);

// The stored pictures directly in `folder`, in listing order; empty when it cannot be
// listed.
std::vector<std::filesystem::path> list_stored_backgrounds(const std::filesystem::path& folder);
// The greatest path (component by component); the later of equal paths; none when empty.
std::optional<std::filesystem::path> newest_background(std::span<const std::filesystem::path> paths);
// Removes every unfinished picture in `folder`; every failure is ignored.
void remove_partial_backgrounds(const std::filesystem::path& folder);

// The bytes of the newest stored picture; empty when there is none or it cannot be read
// (also when it is no regular file or larger than kBackgroundMaxBytes).
std::vector<std::uint8_t> read_newest_background(const std::filesystem::path& folder);

// Under the process-wide store lock: the unfinished pictures, then every stored picture in
// listing order. The first removal that fails ends it with "BG_IO: {}"; a missing or empty
// folder is no error.
std::expected<void, std::string> clear_backgrounds(const std::filesystem::path& folder);

}  // namespace tavik
