#pragma once
// One name in an open folder, the one door through which a step outside core looks at, reads,
// makes, lists, locks or removes what a folder holds.
//
//   Entry::in(folder, name)   the entry `name` of `folder`; a name with a separator, "." or
//                             ".." is refused, so nothing above the folder is reached through it
//   Entry::below(folder, relative, on_the_way)
//                             the entry a path of several names leads to below `folder`, each
//                             folder on the way opened by descriptor
//   entry.stat(follow)        what stands there: its type, size, times and identity
//   entry.open_read(follow)   the regular file there, open for reading
//   entry.open_folder(follow) the folder there, open
//   entry.list()              the entries of the folder there, each with its type
//   entry.create(how, mode)   a file made (or emptied) there, open for writing
//   entry.remove()            the file (or link) there removed
//   entry.lock(...)           the regular file there, open and locked against other holders
//
// A link at the name is never followed unless the caller asks (Follow::Yes): what a folder
// holds is looked at as it is.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interrupt_cleanup.hpp"
#include "core/io.hpp"
#include "core/object_id.hpp"
#include "core/write_file.hpp"

namespace tavik {

enum class Follow : bool { No, Yes };

enum class EntryType : std::uint8_t { Regular, Folder, Link, Fifo, Device, Socket, Other };

// Which file a name led to, and how long it was: what a step that put a file there records,
// to tell its own file from one put at the name since.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct EntryStat {
    EntryType type = EntryType::Other;
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;  // permission bits and type, as the system gives them
    uid_t owner = 0;
    std::uint64_t names = 0;       // how many names the file has (hard links)
    std::int64_t modified_ns = 0;  // last modification, in nanoseconds since 1970
    std::int64_t changed_ns = 0;   // last change of its bytes or its metadata (mode, names)
    // When it was made, where the file system keeps it: with the inode, what tells a file from
    // one made later under the same number (an inode is reused once its file is gone).
    std::optional<std::int64_t> born_ns = std::nullopt;

    bool regular() const { return type == EntryType::Regular; }
    bool folder() const { return type == EntryType::Folder; }
    bool link() const { return type == EntryType::Link; }
    FileIdentity identity() const { return {device, inode, size}; }
    ObjectId object() const { return {device, inode}; }
};

class Entry {
public:
    // The entry `name` of `folder`. EINVAL for an empty name, ".", "..", or a name holding a
    // separator: an entry is one name in its folder, never a way above or below it.
    static OsResult<Entry> in(Folder folder, std::string_view name);
    // The last name of `relative` as an entry of the folder that holds it, each folder on the
    // way down from `folder` opened by descriptor, a link among them followed only with
    // `on_the_way` Follow::Yes (ELOOP or ENOTDIR otherwise). Error: the errno of the first
    // folder that could not be opened; EINVAL for a path that ends in no entry (empty, "..").
    static OsResult<Entry> below(const Folder& folder, const std::filesystem::path& relative, Follow on_the_way);
    // The entries of `folder` ("." and ".." left out), in the order the system lists them.
    static OsResult<std::vector<Entry>> all_in(const Folder& folder);

    const Folder& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // The entry as the user knows it: the folder's shown name joined with the entry's.
    std::filesystem::path shown() const { return folder_.shown(name_); }

    // What stands at the name. Error: the errno (ENOENT when nothing does).
    OsResult<EntryStat> stat(Follow follow = Follow::No) const;
    // Whether the name still leads to the file `id` names (the same device, inode and size).
    OsResult<bool> same_as(const FileIdentity& id, Follow follow = Follow::No) const;
    // The regular file at the name, open for reading; anything else is refused as ReadFile
    // refuses it (a link, unless followed, with ELOOP's text).
    Result<ReadFile> open_read(Follow follow = Follow::No) const;
    // The folder at the name, open (a link there, unless followed, fails with ELOOP or ENOTDIR).
    OsResult<Folder> open_folder(Follow follow = Follow::No) const;
    // The entries of the folder at the name (a link there not followed).
    OsResult<std::vector<Entry>> list() const;
    OsResult<WriteFile> create(Create how = Create::New, mode_t mode = 0644) const;
    OsStatus remove() const;
    // The regular file at the name (a link not followed), open and locked, shared or
    // exclusive, until the handle is closed; without `wait`, EWOULDBLOCK while another holds it.
    // A file replaced at the name while it was being locked locks nothing: the file now there
    // is locked in its place (EAGAIN after a few such turns). Error: the errno.
    OsResult<ReadFile> lock(bool exclusive, bool wait) const;
    // A guard that removes what stands at the name should a signal end the process before it
    // goes (core/interrupt_cleanup): for a name a step is about to make.
    RemoveOnInterrupt remove_on_interrupt() const;

private:
    Entry(Folder folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
    Folder folder_;
    std::string name_;
};

// What the open folder `folder` itself is: its type (a folder), size and identity.
OsResult<EntryStat> stat_of(const Folder& folder);
// What stands at an entry reached (Entry::in, Entry::below), or the error that kept it from
// being reached: `stat_of(Entry::below(folder, path, Follow::No))`.
OsResult<EntryStat> stat_of(const OsResult<Entry>& entry, Follow follow = Follow::No);

// What the open descriptor `fd` holds (a lock file held, a descriptor handed over by the program
// that started this one).
OsResult<EntryStat> stat_of_open(int fd);
// What stands at `path`, looked at as the system resolves the whole path: for a name this
// program does not write through (the program it runs, a release it started from).
OsResult<EntryStat> stat_at(const std::filesystem::path& path, Follow follow);

// Whether `name` is one name of a folder's own: not empty, not "." or "..", no separator.
bool is_entry_name(std::string_view name);

}  // namespace tavik
