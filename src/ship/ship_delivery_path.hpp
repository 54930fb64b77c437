#pragma once
// A file or folder of a delivery: its name below the open output folder, through whose
// descriptor it is made, read, renamed and removed, and the name the user knows it by (the
// output folder as it was given, joined with that name). Reached that way, a delivery into
// a folder whose full name is longer than the system's path limit takes the same road as
// any other, and error texts name its files as the user gave them.
//
// A path on its own is a name below the working folder, shown as it is written.
//
//   walk_entries(folder, before, on_file, on_folder)   a tree, every entry as reached
//   walk_tree(folder, before, on_file[, on_folder])    the same, every entry as shown
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/entry.hpp"
#include "core/function_ref.hpp"
#include "core/write_file.hpp"

namespace tavik::ship {

struct DeliveryPath {
    Folder folder;              // the working folder when not valid
    std::filesystem::path name;  // below `folder`; an absolute name stands for itself

    DeliveryPath(Folder in, std::filesystem::path below) : folder(std::move(in)), name(std::move(below)) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a path is a name below the working folder
    DeliveryPath(std::filesystem::path path) : name(std::move(path)) {}

    std::filesystem::path shown() const { return folder.shown(name); }
    // The folder that holds it, and a name below it.
    DeliveryPath parent() const { return {folder, name.parent_path()}; }
    DeliveryPath operator/(const std::filesystem::path& below) const { return {folder, name / below}; }
    // The folder it names, opened (and made, with `make`) below `folder`, or by its name when it
    // is a path alone; with `follow_links` false a link below `folder` fails it. Error: the
    // errno, with `failed` (when given) set to the folder concerned.
    // Each folder made is added to `made` (when given) as it is made.
    OsResult<Folder> open(bool make = false, std::filesystem::path* failed = nullptr, bool follow_links = true,
                          std::vector<MadeFolder>* made = nullptr) const {
        if (folder.valid()) return folder.open_below(name, make, failed, follow_links, made);
        return make ? Folder::open_or_make(name, failed, made) : Folder::open(name, failed);
    }
    // The last name as an entry of the folder that holds it, the folders on the way opened as
    // the system reads a path (a link among them followed). Error: the errno of the first that
    // could not be opened, EINVAL for a name that ends in no entry ("..", none).
    OsResult<Entry> entry() const;
    // What stands there (a link there not followed unless asked); the folder itself for an
    // empty name. Error: the errno (ENOENT when nothing does).
    OsResult<EntryStat> stat(Follow follow = Follow::No) const;
    // The regular file there (a link not followed unless asked), open for reading.
    Result<ReadFile> open_read(Follow follow = Follow::No) const;
};

// Walks a folder tree in listing order, through each folder's descriptor, entering no
// folder twice and following no link (a link, to a folder or not, is handed to `on_file`).
// `before` is asked with each entry's path first and stops the walk by answering true;
// `on_file` gets every entry that is not a folder, `on_folder` every folder below `folder`
// before it is walked, each as the open folder that holds it and its name there. A folder
// that does not exist (also the top one) is passed over.
struct WalkStop {
    std::filesystem::path path;  // the entry that stopped it, or the folder that failed
    int err = 0;                  // 0 when `before` stopped the walk
    std::string_view operation;   // "read_dir" or "next_dir_entry"
};
std::optional<WalkStop> walk_entries(const DeliveryPath& folder,
                                     FunctionRef<bool(const std::filesystem::path&)> before,
                                     FunctionRef<void(const DeliveryPath&)> on_file,
                                     FunctionRef<void(const DeliveryPath&)> on_folder);
// The same, handing each entry over by its path as the user knows it.
std::optional<WalkStop> walk_tree(const DeliveryPath& folder, FunctionRef<bool(const std::filesystem::path&)> before,
                                  FunctionRef<void(const std::filesystem::path&)> on_file,
                                  FunctionRef<void(const std::filesystem::path&)> on_folder);
std::optional<WalkStop> walk_tree(const DeliveryPath& folder, FunctionRef<bool(const std::filesystem::path&)> before,
                                  FunctionRef<void(const std::filesystem::path&)> on_file);

}  // namespace tavik::ship
