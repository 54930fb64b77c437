#pragma once
// Where the window keeps the locks that give each running window of the user its place
// (the first, the second beside it, ...), and which lock files count as places taken.
#include <filesystem>
#include <optional>

namespace tavik::app {

// The folder of the place locks: the user's runtime folder when it is set and the user's
// alone; else (su, runuser, some remote sessions) "tavik-qc" in the user's cache folder,
// made only the user's. Never a folder others may write into, where another account could
// make the lock files first. None when neither can be had: the window then takes the first place.
std::optional<std::filesystem::path> window_place_folder();

// Whether the lock file `file` is one this user's lock could not be: another account's, open
// to others, or not a plain file. Such a place counts as taken.
bool window_place_foreign(const std::filesystem::path& file);

}  // namespace tavik::app
