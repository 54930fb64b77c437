/*
 * Reaches files and folders through the descriptor of the folder that holds them, and walks trees
 * the same way. entry() splits a name into an open folder and a last name, and stat() and
 * open_read() build on it. The walks end in one recursive function that shares a set of visited
 * folders, and a stop met at any depth is passed up unchanged.
 */
#include "ship/ship_delivery_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

using SeenFolders = std::set<ObjectId>;

std::string name_text(const fs::path& p) { return p.native(); }

std::optional<WalkStop> walk_open_folder(const Folder& folder, FunctionRef<bool(const fs::path&)> before,
                                         FunctionRef<void(const DeliveryPath&)> on_file,
                                         FunctionRef<void(const DeliveryPath&)> on_folder, SeenFolders& seen) {
    // The set keeps each folder's identity, not its path, so a folder met again under another name
    // is passed over and the recursion ends. A folder whose stat fails is still listed, but not
    // remembered.
    if (const auto st = stat_of(folder); st && !seen.insert(st->object()).second) return std::nullopt;
    const auto names = folder.list();
    if (!names)
        return WalkStop{folder.shown(), names.error().code,
                        std::string_view(names.error().call) == "readdir" ? "next_dir_entry" : "read_dir"};
    for (const std::string& name : *names) {
        const DeliveryPath entry(folder, name);
        const fs::path shown = entry.shown();
        // Asked before the stat; err 0 with no operation tells this stop from a failure.
        if (before(shown)) return WalkStop{shown, 0, {}};
        // A link is never followed, whatever it points at: the tree is what lies in it.
        const auto est = entry.stat();
        // An entry whose stat fails also goes to on_file, which must therefore expect a name with
        // nothing behind it.
        if (!est || !est->folder()) {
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

OsResult<Entry> DeliveryPath::entry() const {
    if (folder.valid()) return Entry::below(folder, name, Follow::Yes);
    // For a/b.wav the folder opened is a and the entry is b.wav; for b.wav alone the parent is
    // empty, so the working folder is opened instead.
    const fs::path up = name.parent_path();
    auto here = Folder::open(up.empty() ? fs::path(".") : up);
    if (!here) return std::unexpected(here.error());
    return Entry::in(std::move(*here), name_text(name.filename()));
}

OsResult<EntryStat> DeliveryPath::stat(Follow follow) const {
    // Such a name has no last part to look up in a parent, so the folder itself is described.
    if (name.empty() || name == ".") {
        if (folder.valid()) return stat_of(folder);
        auto here = Folder::open(".");
        if (!here) return std::unexpected(here.error());
        return stat_of(*here);
    }
    return stat_of(entry(), follow);
}

Result<ReadFile> DeliveryPath::open_read(Follow follow) const {
    auto e = entry();
    if (!e) return fail(e.error().error());
    return e->open_read(follow);
}

std::optional<WalkStop> walk_entries(const DeliveryPath& folder, FunctionRef<bool(const fs::path&)> before,
                                     FunctionRef<void(const DeliveryPath&)> on_file,
                                     FunctionRef<void(const DeliveryPath&)> on_folder) {
    auto top = folder.open();
    if (!top) {
        const int err = top.error().code;
        // The result is the same as for a finished walk, so a caller cannot tell a missing top
        // folder by it.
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
