#pragma once
// The store of the user's background picture: the folder "appearance" in the
// application's data folder, holding pictures named "background-{20-digit ms}.jpg" (the
// greatest name is the newest) and, while one is being written, unfinished
// "*.partial.jpg" files. On this platform no picture is ever converted or stored: an
// import checks the chosen file and then refuses; reading and clearing serve whatever
// the folder holds.
//
// Every error text begins with a code the front end branches on: "BG_UNSUPPORTED",
// "BG_UNREADABLE", "BG_TOO_LARGE" or "BG_IO", then ": " and the detail.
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

inline constexpr std::string_view kBackgroundConversionUnavailable =
    "BG_UNSUPPORTED: custom background conversion is currently available on macOS only";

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

// The checks of an import, in order: accepted extension, readable metadata (links
// followed), a regular file, at most kBackgroundMaxBytes. On this platform the answer is
// always an error text; the file is never opened and the store is not touched.
std::string import_background(const std::filesystem::path& store, std::string_view source);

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
