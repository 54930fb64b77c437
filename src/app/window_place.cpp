/*
 * Picks the folder for the window's place locks and tells whether a lock file could be this
 * user's. Both answers rest on what lstat reports of owner, kind and mode, so a symbolic link is
 * judged as itself, not by its target.
 */
#include "app/window_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/write_file.hpp"

namespace tavik::app {

namespace fs = std::filesystem;

namespace {

// A folder of this user's that nobody else may write into.
bool own_folder(const fs::path& folder) {
    struct stat st{};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 022) == 0;
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or relative value counts as absent, so the folder never depends on the
    // working directory.
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

}  // namespace

std::optional<fs::path> window_place_folder() {
    // A runtime folder kept from another account (su without a login) is not this user's.
    if (const auto runtime = absolute_env("XDG_RUNTIME_DIR"); runtime && own_folder(*runtime)) return runtime;
    fs::path cache;
    if (const auto set = absolute_env("XDG_CACHE_HOME")) cache = *set;
    else if (const auto home = absolute_env("HOME")) cache = *home / ".cache";
    else return std::nullopt;
    const fs::path folder = cache / "tavik-qc";
    for (const fs::path& p : {cache, folder})
        if (auto made = make_folder(p, 0700); !made && made.error().code != EEXIST) return std::nullopt;
    // A folder that already existed got through the loop whatever its owner or mode, so it is
    // checked here: 0755 passes, 0775 does not.
    if (!own_folder(folder)) return std::nullopt;
    return folder;
}

bool window_place_foreign(const fs::path& file) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return false;
    // Mode 0600 can be this user's lock; 0644 already makes the file foreign.
    return !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0;
}

}  // namespace tavik::app
