/*
 * Takes the first non-empty variable in a fixed order, so LOCALAPPDATA wins wherever it is set;
 * only HOME gets a suffix, as the others name the data folder itself.
 */
#include "core/user_dirs.hpp"

#include <cstdlib>

namespace tavik {

std::optional<std::filesystem::path> user_data_base_dir() {
    const auto env = [](const char* name) -> std::optional<std::filesystem::path> {
        const char* v = std::getenv(name);
        if (!v || !*v) return std::nullopt;
        return std::filesystem::path(v);
    };
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME"})
        if (auto base = env(name)) return base;
    if (const auto home = env("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace tavik
