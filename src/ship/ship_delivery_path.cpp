#include "ship/ship_delivery_path.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

using SeenFolders = std::set<std::pair<dev_t, ino_t>>;

// The names in an open folder, in listing order; the errno of a listing that failed, with
// `operation` set to the step that failed.
std::optional<int> list_names(const Folder& folder, std::vector<std::string>& names, std::string_view& operation) {
    operation = "read_dir";
    // The listing takes a descriptor of its own, so the folder's stays open for the calls below.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    operation = "next_dir_entry";
    std::optional<int> failed;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) failed = errno;
            break;
        }
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return failed;
}

std::optional<WalkStop> walk_open_folder(const Folder& folder, FunctionRef<bool(const fs::path&)> before,
                                         FunctionRef<void(const DeliveryPath&)> on_file,
                                         FunctionRef<void(const DeliveryPath&)> on_folder, SeenFolders& seen) {
    struct stat st{};
    if (::fstat(folder.fd(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) return std::nullopt;
    std::vector<std::string> names;
    std::string_view operation;
    if (const auto err = list_names(folder, names, operation))
        return WalkStop{folder.shown(), *err, operation};
    for (const std::string& name : names) {
        const DeliveryPath entry(folder, name);
        const fs::path shown = entry.shown();
        if (before(shown)) return WalkStop{shown, 0, {}};
        // A link is never followed, whatever it points at: the tree is what lies in it.
        struct stat est{};
        if (!entry.lstat(est) || !S_ISDIR(est.st_mode)) {
            on_file(entry);
            continue;
        }
        on_folder(entry);
        auto below = folder.open_below(name, false);
        if (!below) {
            if (below.error().code == ENOENT || below.error().code == ENOTDIR) continue;  // gone meanwhile
            return WalkStop{shown, below.error().code, "read_dir"};
        }
        if (auto stop = walk_open_folder(*below, before, on_file, on_folder, seen)) return stop;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WalkStop> walk_entries(const DeliveryPath& folder, FunctionRef<bool(const fs::path&)> before,
                                     FunctionRef<void(const DeliveryPath&)> on_file,
                                     FunctionRef<void(const DeliveryPath&)> on_folder) {
    auto top = folder.open();
    if (!top) {
        const int err = top.error().code;
        if (err == ENOENT || err == ENOTDIR) return std::nullopt;
        return WalkStop{folder.shown(), err, "read_dir"};
    }
    SeenFolders seen;
    return walk_open_folder(*top, before, on_file, on_folder, seen);
}

std::optional<WalkStop> walk_tree(const DeliveryPath& folder, FunctionRef<bool(const fs::path&)> before,
                                  FunctionRef<void(const fs::path&)> on_file,
                                  FunctionRef<void(const fs::path&)> on_folder) {
    return walk_entries(
        folder, before, [&](const DeliveryPath& e) { on_file(e.shown()); },
        [&](const DeliveryPath& e) { on_folder(e.shown()); });
}

std::optional<WalkStop> walk_tree(const DeliveryPath& folder, FunctionRef<bool(const fs::path&)> before,
                                  FunctionRef<void(const fs::path&)> on_file) {
    return walk_tree(folder, before, on_file, [](const fs::path&) {});
}

}  // namespace tavik::ship
