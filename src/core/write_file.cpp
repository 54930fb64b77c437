/*
 * Creates, renames and removes files and folders by names relative to an open folder descriptor,
 * so that a later step still reaches the same folder when its path has been renamed meanwhile.
 * Functions that take a path, such as rename_path, open its parent folder first and pass on the
 * last name. A WriteFile holds its folder, takes the bytes and has to be finished before they
 * count; until it is kept, dropping it removes a file it made. Failures travel as errno values. A
 * rename does not flush the folder: that takes a separate sync.
 */
#include "core/write_file.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io.hpp"
#include "core/object_id.hpp"
#include "core/write_calls.hpp"

namespace tavik {

namespace fs = std::filesystem;

namespace {

// Takes the errno as a value, so a caller with cleanup to do copies errno first and passes the
// copy.
std::unexpected<OsError> os_failure(int err) { return std::unexpected(OsError{err}); }

// Copies of a Folder share one descriptor through this pointer, and the last copy to go closes it.
// The number passed in is owned from here on and must not be closed by the caller.
std::shared_ptr<const int> shared_fd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

int open_whole_folder(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The system calls need a terminated string, which a string_view does not promise.
std::string name_text(std::string_view name) { return std::string(name); }

// Zero has a meaning of its own to sys::rename_at: it selects plain renameat, while any other
// value goes to renameat2.
unsigned rename_flags(RenameMode how) {
    switch (how) {
        case RenameMode::Replace: return 0;
#if defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
        case RenameMode::NoReplace: return RENAME_NOREPLACE;
        case RenameMode::Exchange: return RENAME_EXCHANGE;
#else
        // Without the system's flags these two only have to differ from 0, so that sys::rename_at
        // answers ENOSYS instead of doing a plain, replacing rename.
        case RenameMode::NoReplace: return 1;
        case RenameMode::Exchange: return 2;
#endif
    }
    return 0;
}

// The descriptor of the folder `path` (not empty).
// The folders a call below `base` (shown as `shown_base`) made, as core hands them over.
void hand_over(std::vector<sys::MadeStep>& noted, const fs::path& shown_base, std::vector<MadeFolder>* made) {
    if (!made) return;
    for (sys::MadeStep& m : noted) {
        // With the base "/" and a step noted as "b" made in "a", the holder is shown as "/a" and
        // the new folder as "/a/b". An empty in_below means the step was made directly in the
        // base.
        const fs::path in = m.in_below.empty() ? shown_base : shown_base.empty() ? m.in_below : shown_base / m.in_below;
        const fs::path self = in / m.name;
        // Both descriptors move from the noted step into Folders, which close them; release keeps
        // the step from closing them a second time.
        made->push_back({Folder::adopt(m.in.release(), in), std::move(m.name), Folder::adopt(m.self.release(), self)});
    }
}

// The returned descriptor is the caller's to own. On failure `failed` names the folder concerned,
// and folders made before the failing step are still reported in `made`.
OsResult<int> open_folder(const fs::path& at, bool make, fs::path* failed, std::vector<MadeFolder>* made = nullptr) {
    // Most folders open by their name at once; one whose name is too long for the system,
    // or (when made) one missing on the way, is reached a name at a time.
    const int fd = open_whole_folder(at);
    if (fd >= 0) return fd;
    // Only two refusals are worth a second try: a path over the length limit, and, when making is
    // allowed, a missing folder. Others, such as EACCES, are final.
    if (errno != ENAMETOOLONG && !(make && errno == ENOENT)) {
        const int err = errno;
        if (failed) *failed = at;
        return os_failure(err);
    }
    std::vector<sys::MadeStep> noted;
    // Both branches walk the path one name at a time. The one that makes nothing opens the root or
    // the working folder itself and passes make as false, so a missing step stays an ENOENT.
    const int stepped = make ? sys::open_folder_stepwise(at, failed, &noted) : [&] {
        const int root = open_whole_folder(at.is_absolute() ? at.root_path() : fs::path("."));
        if (root < 0) return -1;
        fs::path below;
        const int opened = sys::open_folder_stepwise_at(root, at.relative_path(), false, &below);
        // Closing the root and building the path may change errno, so the walk's own value is kept
        // here and put back before returning.
        const int err = errno;
        ::close(root);
        if (opened < 0 && failed) *failed = at.root_path() / below;
        errno = err;
        return opened;
    }();
    // Saved before hand_over, whose allocations and closes may overwrite it.
    const int err = errno;
    hand_over(noted, at.is_absolute() ? at.root_path() : fs::path(), made);
    if (stepped < 0) return os_failure(err);
    return stepped;
}

}  // namespace

std::string OsError::text() const { return io_error(code).message; }

// ---- Folder ----

OsResult<Folder> Folder::open(const fs::path& path, fs::path* failed) {
    // The parent_path of a bare name such as "a.txt" is empty, so callers can pass it on unchecked
    // and get the working folder.
    const fs::path at = path.empty() ? fs::path(".") : path;
    auto fd = open_folder(at, false, failed);
    if (!fd) return std::unexpected(fd.error());
    return Folder(shared_fd(*fd), at);
}

OsResult<Folder> Folder::open_or_make(const fs::path& path, fs::path* failed, std::vector<MadeFolder>* made) {
    const fs::path at = path.empty() ? fs::path(".") : path;
    auto fd = open_folder(at, true, failed, made);
    if (!fd) return std::unexpected(fd.error());
    return Folder(shared_fd(*fd), at);
}

Folder Folder::adopt(int fd, fs::path shown) { return Folder(shared_fd(fd), std::move(shown)); }

// Walks `relative` from this folder's descriptor, not from its shown path, so it works below the
// folder that was opened even if that path now leads elsewhere. The shown path only serves the
// result and the name in `failed`.
OsResult<Folder> Folder::open_below(const fs::path& relative, bool make, fs::path* failed, bool follow_links,
                                    std::vector<MadeFolder>* made) const {
    fs::path below;
    std::vector<sys::MadeStep> noted;
    const int fd = sys::open_folder_stepwise_at(this->fd(), relative, make, &below, follow_links, &noted);
    const int err = errno;
    hand_over(noted, shown_, made);
    errno = err;
    if (fd < 0) {
        const int err = errno;
        if (failed) *failed = shown(below);
        return os_failure(err);
    }
    return Folder(shared_fd(fd), shown(relative));
}

// A Folder without a descriptor stands for the working folder: AT_FDCWD makes the *at calls
// resolve names there.
int Folder::fd() const { return fd_ ? *fd_ : AT_FDCWD; }

// Opens the shown path afresh and compares the identity of what it finds with the folder held
// open. A path that is gone is a plain false; any other failure to open it, such as EACCES, is an
// error, since it tells nothing about the name.
OsResult<bool> Folder::still_named() const {
    if (shown_.empty()) return true;  // the working folder, named by nothing else
    const auto again = open(shown_);
    if (!again) {
        if (again.error().code == ENOENT || again.error().code == ENOTDIR) return false;
        return std::unexpected(again.error());
    }
    // Both folders are open while they are compared, so neither inode can be freed and given to
    // another folder in between.
    struct stat opened {}, named {};
    if (::fstat(fd(), &opened) != 0 || ::fstat(again->fd(), &named) != 0) return os_failure(errno);
    return object_of(opened) == object_of(named);
}

fs::path Folder::shown(const fs::path& name) const {
    if (name.empty()) return shown_;
    return shown_.empty() ? name : shown_ / name;
}

OsResult<WriteFile> Folder::create(std::string_view name, Create how, mode_t mode) const {
    const std::string n = name_text(name);
    // O_NOFOLLOW refuses a link at the last name, so the bytes never go through it to another
    // file. O_EXCL makes an existing name fail with EEXIST, where O_TRUNC empties the file found
    // there.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (how == Create::New ? O_EXCL : O_TRUNC);
    const int fd = sys::open_at_for_write(this->fd(), n.c_str(), flags, mode);
    if (fd < 0) return os_failure(errno);
    // Only an exclusive create proves that this call made the file, so only then may the handle
    // remove it when dropped. A file that was opened and truncated stays.
    return WriteFile(*this, n, fd, how == Create::New);
}

OsStatus Folder::rename(std::string_view from, std::string_view to, RenameMode how) const {
    return rename_to(from, *this, to, how);
}

OsStatus Folder::rename_to(std::string_view from, const Folder& into, std::string_view to, RenameMode how) const {
    const std::string f = name_text(from), t = name_text(to);
    if (sys::rename_at(fd(), f.c_str(), into.fd(), t.c_str(), rename_flags(how)) != 0) return os_failure(errno);
    return {};
}

// Gives a file a name that must not be taken yet, by up to three roads: a no-replace rename, a
// hard link followed by removing the old name, and a rename over an empty claim file. The next
// road is tried only when the error is listed in the rules as a refusal of the current one; the
// answer names the road taken or the one that failed.
std::expected<NewNameRoad, NewNameError> Folder::rename_to_new(std::string_view from, const Folder& into,
                                                               std::string_view to, const NewNameRules& rules) const {
    const auto listed = [](std::span<const int> errs, int err) { return std::ranges::find(errs, err) != errs.end(); };
    NewNameError failed;
    const auto failure = [&](NewNameRoad road, int err) {
        failed.road = road;
        failed.error = OsError{err};
        return std::unexpected(failed);
    };
    const auto renamed = rename_to(from, into, to, RenameMode::NoReplace);
    if (renamed) return NewNameRoad::NoReplaceRename;
    // If the rules list EINVAL, a file system answering EINVAL to the flag moves on to the link,
    // while an unlisted error ends the call here.
    if (!listed(rules.rename_flag_refusals, renamed.error().code))
        return failure(NewNameRoad::NoReplaceRename, renamed.error().code);
    failed.rename_flag_refused = renamed.error().code;

    // A hard link fails with EEXIST on a taken name, so it never replaces a file.
    const auto linked = link_to(from, into, to);
    // The file already stands at its new name, so a failed removal does not undo the success; it
    // only leaves the old name as a second link to the same file.
    if (linked) {
        (void)remove(from);
        return NewNameRoad::Link;
    }
    if (!listed(rules.link_refusals, linked.error().code)) return failure(NewNameRoad::Link, linked.error().code);
    failed.link_refused = linked.error().code;
    // The claim road needs the caller's consent; without it the refusal of the link is the final
    // answer.
    if (!rules.rename_over_claim) return failure(NewNameRoad::Link, linked.error().code);

    // The claim: an empty file made at the name only where no file holds it (EEXIST when one
    // does), removed by a signal that ends the process before the rename. Once its create was
    // sent, the run does not end without knowing what became of it: the claim is taken away
    // where a look shows it still the claim this call made and its removal succeeds, left to
    // another where a look shows another's file there; in every other case (a create whose
    // answer a share lost, a look that fails or finds nothing where the claim was made) it
    // stays, and the caller is told so (claim_left), to keep its file beside it.
    enum class Claim { Ours, Another, Unknown };
    // Starts as Unknown, the answer that leads to no removal, so a look nobody filled in can never
    // cost a file.
    struct Look {
        Claim is = Claim::Unknown;
        int err = 0;  // the look's errno where it could not tell
    };
    struct stat made {};
    bool identity_known = false;
    // What stands at the name now: the claim as it was made (the same file by the device and
    // inode its descriptor showed, where that could be read; an empty regular file otherwise),
    // still empty; another's file; or, where the look fails or finds nothing, unknown. A look a
    // signal interrupted is made again.
    const auto look = [&]() -> Look {
        // A name that is not found counts as Unknown and not as free, because the claim was made
        // there and ought to be seen.
        struct stat now {};
        int looked;
        do {
            looked = sys::look_at_claim(into.fd(), name_text(to).c_str(), &now);
        } while (looked != 0 && errno == EINTR);
        if (looked != 0) return {Claim::Unknown, errno};
        const bool empty_file = S_ISREG(now.st_mode) && now.st_size == 0;
        // Before the claim's identity has been read, emptiness alone has to decide; afterwards
        // another empty file at the name is told apart by its device and inode.
        const bool same = !identity_known || object_of(now) == object_of(made);
        return {empty_file && same ? Claim::Ours : Claim::Another, 0};
    };
    // The run ends without the rename, answering `err`, or EEXIST where another's file holds
    // the name now, as the next run will find it; `file` is the claim's handle, whose guard
    // (which would remove the name when dropped) is let go of here.
    const auto give_up = [&](int err, const Look& seen, WriteFile* file) {
        // From here on only the look decides about removal. Were the handle's guard still set,
        // dropping it would remove the name even when another's file stands there.
        if (file) file->keep();
        if (seen.is == Claim::Another) return failure(NewNameRoad::ClaimedRename, EEXIST);
        // A removal that fails falls through to claim_left, so the caller still learns that the
        // empty file remains.
        if (seen.is == Claim::Ours && into.remove(to)) return failure(NewNameRoad::ClaimedRename, err);
        failed.claim_left = true;
        return failure(NewNameRoad::ClaimedRename, err);
    };
    // The mode does not outlast the claim: the rename puts the source file, with its own mode, in
    // its place.
    auto claim = into.create(to, Create::New, 0600);
    if (!claim) {
        const int err = claim.error().code;
        // A create that was interrupted and then met a possible file of its own answers EINTR, so
        // EEXIST here means the name belongs to someone else and there is nothing to take away.
        if (err == EEXIST) return failure(NewNameRoad::ClaimedRename, err);
        // The create may have made the file all the same; an empty file there may be it.
        const Look seen = look();
        // An empty file seen here cannot be proved to be this call's, as no descriptor ever showed
        // its identity. Ours is therefore turned into Unknown, which leaves the file in place and
        // sets claim_left.
        return give_up(err, seen.is == Claim::Another ? seen : Look{}, nullptr);
    }
    WriteFile* const file = &*claim;
    // Has to come before finish, which closes the descriptor the identity is read from.
    if (sys::stat_claim(file->fd(), &made) != 0) {
        const int err = errno;
        file->close();
        return give_up(err, look(), file);
    }
    identity_known = true;
    if (auto closed = file->finish(); !closed) return give_up(closed.error().code, look(), file);
    const Look ours = look();
    // The 0 never reaches the caller, since give_up answers EEXIST whenever another's file was
    // seen.
    if (ours.is == Claim::Another) return give_up(0, ours, file);
    if (ours.is == Claim::Unknown) {
        // The look failed (a share's EIO) or found nothing (a listing that catches up late):
        // the rename does not go on over a name it could not see. Looked at once more, the
        // claim goes while it is still the claim.
        const Look again = look();
        // Answers with the errno of the first look, the reason for stopping; the second look only
        // decides whether the claim can be removed.
        return give_up(ours.err, again, file);
    }
    // Replace is meant here, as the claim itself holds the name. If the rename fails, a new look
    // decides what becomes of the claim.
    if (const auto plain = rename_to(from, into, to, RenameMode::Replace); !plain)
        return give_up(plain.error().code, look(), file);
    file->keep();  // the name holds the renamed file now
    return NewNameRoad::ClaimedRename;
}

OsStatus Folder::link(std::string_view from, std::string_view to) const { return link_to(from, *this, to); }

OsStatus Folder::link_to(std::string_view from, const Folder& into, std::string_view to) const {
    const std::string f = name_text(from), t = name_text(to);
    if (sys::link_at(fd(), f.c_str(), into.fd(), t.c_str()) != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::mkdir(std::string_view name, mode_t mode) const {
    const std::string n = name_text(name);
    if (sys::mkdir_at(fd(), n.c_str(), mode) != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::symlink(const fs::path& target, std::string_view name) const {
    const std::string n = name_text(name);
    if (sys::symlink_at(target.c_str(), fd(), n.c_str()) != 0) return os_failure(errno);
    return {};
}

// With flags 0 unlinkat refuses folders, which go through remove_folder. A link is removed itself,
// not what it points to.
OsStatus Folder::remove(std::string_view name) const {
    const std::string n = name_text(name);
    if (sys::unlink_at(fd(), n.c_str(), 0) != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::remove_folder(std::string_view name) const {
    const std::string n = name_text(name);
    if (sys::unlink_at(fd(), n.c_str(), AT_REMOVEDIR) != 0) return os_failure(errno);
    return {};
}

// Removes the folder only while its name still leads to the one that was made. `self` keeps that
// folder's inode in use, so a folder made later under the same name compares as different and
// gives ESTALE. The removal itself fails on a folder that holds entries.
OsStatus MadeFolder::remove_if_empty() const {
    struct stat now {}, made {};
    if (::fstatat(in.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(self.fd(), &made) != 0)
        return os_failure(errno);
    if (!S_ISDIR(now.st_mode) || object_of(now) != object_of(made)) return os_failure(ESTALE);
    return in.remove_folder(name);
}

// Removes a file, a link or a whole folder, depth first. What is already gone counts as removed,
// so two runs clearing the same tree do not fail each other; any other error stops at once,
// leaving the rest in place.
OsStatus Folder::remove_tree(std::string_view name) const {
    const std::string n = name_text(name);
    struct stat st {};
    if (::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? OsStatus() : os_failure(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (sys::unlink_at(fd(), n.c_str(), 0) != 0 && errno != ENOENT) return os_failure(errno);
        return {};
    }
    // Links are not followed, so if the folder is swapped for a link after the stat, the open
    // fails instead of emptying the link's target.
    auto below = open_below(n, false, nullptr, false);
    if (!below) return below.error().code == ENOENT ? OsStatus() : std::unexpected(below.error());
    // The names first, then each removed: a folder is not changed while it is read.
    const auto names = below->list();
    if (!names) return std::unexpected(OsError{names.error().code});
    for (const auto& entry : *names)
        if (auto removed = below->remove_tree(entry); !removed) return removed;
    if (sys::unlink_at(fd(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_failure(errno);
    return {};
}

OsResult<std::vector<std::string>> Folder::list() const {
    // The listing takes a descriptor of its own, so this one stays open and unmoved.
    const int listed = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return std::unexpected(OsError{errno, "opendir"});
    // On success the stream owns the descriptor and closedir closes it; only on failure does it
    // have to be closed by hand.
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        const int err = errno;
        ::close(listed);
        return std::unexpected(OsError{err, "opendir"});
    }
    std::vector<std::string> names;
    int failed = 0;
    while (true) {
        // readdir returns null both at the end and on an error, and only an errno cleared
        // beforehand tells the two apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            failed = errno;
            break;
        }
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // A listing that broke off is an error and not a short list, so remove_tree does not take a
    // partial one for the whole folder.
    if (failed != 0) return std::unexpected(OsError{failed, "readdir"});
    return names;
}

OsStatus Folder::set_mode(mode_t mode) const {
    if (::fchmod(fd(), mode) != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::set_file_mode(std::string_view name, mode_t mode) const {
    const std::string n = name_text(name);
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe, which the
        // check for a regular file then refuses with EINVAL.
        fd = ::openat(this->fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    const OwnedFd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return os_failure(EINVAL);
    if (sys::set_mode(file.get(), mode) != 0) return os_failure(errno);
    return {};
}

// The lock belongs to the open folder, so copies of this Folder share it and it lasts at the
// longest until the last copy closes the descriptor. Without `wait` a lock held elsewhere fails
// with EWOULDBLOCK.
OsStatus Folder::lock(bool exclusive, bool wait) const {
    int r;
    do {
        r = ::flock(fd(), (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::sync() const {
    // AT_FDCWD is no real descriptor and fsync cannot take it, so the working folder is opened
    // first. The nested call then has a descriptor and goes no deeper.
    if (!fd_) {
        auto here = Folder::open(".");
        if (!here) return std::unexpected(here.error());
        return here->sync();
    }
    if (const int err = sys::sync_open_folder(fd())) return os_failure(err);
    return {};
}

// ---- WriteFile ----

WriteFile::WriteFile(Folder folder, std::string name, int fd, bool made)
    : folder_(std::move(folder)), name_(std::move(name)), fd_(fd), made_(made) {
    // Only a file this handle made is registered for removal on a signal; an existing file that
    // was truncated is left alone.
    if (made_) on_interrupt_ = RemoveOnInterrupt(folder_.fd(), name_);
}

// The source is left with no descriptor and made_ false, so its destructor neither closes nor
// removes what now belongs to this object.
WriteFile::WriteFile(WriteFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      fd_(std::exchange(o.fd_, -1)),
      made_(std::exchange(o.made_, false)),
      on_interrupt_(std::move(o.on_interrupt_)) {}

WriteFile& WriteFile::operator=(WriteFile&& o) noexcept {
    if (this != &o) {
        // The file held so far is given up first: closed and, if it was made and not kept,
        // removed.
        release();
        folder_ = std::move(o.folder_);
        name_ = std::move(o.name_);
        fd_ = std::exchange(o.fd_, -1);
        made_ = std::exchange(o.made_, false);
        on_interrupt_ = std::move(o.on_interrupt_);
    }
    return *this;
}

WriteFile::~WriteFile() { release(); }

// Closes, then removes a file that was made and not kept. The signal guard goes last, so the name
// stays covered until the removal has been tried. A second call finds nothing left to do.
void WriteFile::release() {
    close();
    if (made_) (void)folder_.remove(name_);
    made_ = false;
    on_interrupt_ = RemoveOnInterrupt();
}

// Drops the descriptor without a sync or a check, for files being given up; finish is the way to
// close one whose bytes matter.
void WriteFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

OsResult<WriteFile> WriteFile::create(const fs::path& path, Create how, mode_t mode) {
    // A path such as "out/" names no file, so it is refused before any folder is opened.
    if (!path.has_filename()) return os_failure(EISDIR);
    // A bare name is made in the working folder and shown as it was given.
    if (!path.has_parent_path()) return Folder().create(path.native(), how, mode);
    auto folder = Folder::open(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    return folder->create(path.filename().native(), how, mode);
}

// Goes on until all bytes are taken, as one write may accept fewer: of 10 bytes with 4 accepted,
// the next call starts at the fifth with 6 left. After a failure, part of the bytes may already be
// in the file.
OsStatus WriteFile::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = sys::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing and reports no error is answered as EIO, since trying again
        // could loop forever.
        if (n <= 0) return os_failure(n < 0 ? errno : EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

OsStatus WriteFile::write_all(std::span<const std::uint8_t> bytes) { return write_all(std::as_bytes(bytes)); }

OsStatus WriteFile::write_all(std::string_view text) { return write_all(std::as_bytes(std::span(text))); }

// Only asks the kernel to begin writing the range out, which leaves less for the later fsync. It
// promises no durability, so its result is ignored and finish is still needed.
void WriteFile::start_writeback(std::uint64_t offset, std::uint64_t length) const {
    if (fd_ >= 0)
        (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

OsStatus WriteFile::set_mode(mode_t mode) const {
    if (::fchmod(fd_, mode) != 0) return os_failure(errno);
    return {};
}

// Call this after the last write, which would change the modification time again, and before
// finish, which gives up the descriptor.
OsStatus WriteFile::set_times(const struct timespec (&times)[2]) const {
    if (::futimens(fd_, times) != 0) return os_failure(errno);
    return {};
}

// Syncs and closes, and closes even when the sync failed. The sync's error is reported first, as
// the one that speaks of the data. A failure is told only once: a further call finds no descriptor
// and succeeds, so the first answer has to be acted on.
OsStatus WriteFile::finish() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    const int synced = sys::fsync(fd) == 0 ? 0 : errno;
    const int closed = sys::close_written(fd) == 0 ? 0 : errno;
    if (synced != 0) return std::unexpected(OsError{synced, "fsync"});
    if (closed != 0) return std::unexpected(OsError{closed, "close"});
    return {};
}

// A failed finish returns before keep, so a file this handle made is still removed when the handle
// is dropped.
OsStatus WriteFile::finish_and_keep() {
    if (auto s = finish(); !s) return s;
    keep();
    return {};
}

// The file is synced and closed before it takes the new name, so that name never leads to bytes
// that were not flushed. If the rename fails, the file keeps its old name and is still removed on
// drop when this handle made it.
OsStatus WriteFile::rename(std::string_view to, RenameMode how) {
    if (auto s = finish(); !s) return s;
    if (auto s = folder_.rename(name_, to, how); !s) return s;
    name_ = std::string(to);
    keep();
    return {};
}

OsStatus write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes, Create how, mode_t mode) {
    auto file = WriteFile::create(path, how, mode);
    if (!file) return std::unexpected(file.error());
    // An early return drops the handle, which removes a newly made file; one that was truncated
    // instead stays with whatever was written.
    if (auto s = file->write_all(bytes); !s) return s;
    return file->finish_and_keep();
}

}  // namespace tavik

namespace tavik {

OsStatus sync_folder_at(const fs::path& path) {
    auto folder = Folder::open(path);
    if (!folder) return std::unexpected(folder.error());
    return folder->sync();
}

// A read-only descriptor is enough, since fsync flushes the file itself, including what was
// written through other descriptors. A link at the last name is refused.
OsStatus sync_file_at(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    const int err = sys::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return os_failure(err);
    return {};
}

// Makes one folder only; the parent has to exist, and an existing name fails with EEXIST.
OsStatus make_folder(const fs::path& path, mode_t mode) {
    auto parent = Folder::open(path.parent_path());
    if (!parent) return std::unexpected(parent.error());
    return parent->mkdir(path.filename().native(), mode);
}

OsStatus set_mode_at(const fs::path& path, mode_t mode) {
    auto folder = Folder::open(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    // With flags 0 a link at the last name is followed, so the mode of its target changes.
    if (::fchmodat(folder->fd(), path.filename().c_str(), mode, 0) != 0) return os_failure(errno);
    return {};
}

OsStatus remove_path(const fs::path& path) {
    auto folder = Folder::open(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    return folder->remove(path.filename().native());
}

OsStatus remove_tree(const fs::path& path) {
    if (!path.has_filename()) return os_failure(EISDIR);
    auto folder = Folder::open(path.parent_path());
    // Without the parent folder the tree cannot exist either, which counts as removed.
    if (!folder) return folder.error().code == ENOENT ? OsStatus() : std::unexpected(folder.error());
    return folder->remove_tree(path.filename().native());
}

// Both parents are opened before anything changes, so a missing target folder fails with the
// source untouched.
OsStatus rename_path(const fs::path& from, const fs::path& to, RenameMode how) {
    auto from_dir = Folder::open(from.parent_path());
    if (!from_dir) return std::unexpected(from_dir.error());
    auto to_dir = Folder::open(to.parent_path());
    if (!to_dir) return std::unexpected(to_dir.error());
    return from_dir->rename_to(from.filename().native(), *to_dir, to.filename().native(), how);
}

namespace {

// Copies one regular file to a name that must be free. The reader's failures all come out as EIO,
// and a copy that breaks off is removed when the handle is dropped.
OsStatus copy_one_file(const fs::path& from, const Folder& into, const std::string& name, mode_t mode) {
    auto source = ReadFile::open_regular_no_follow(from);
    if (!source) return os_failure(EIO);
    auto file = into.create(name, Create::New, mode);
    if (!file) return std::unexpected(file.error());
    // The mode asked for, whatever the umask left of it.
    if (::fchmod(file->fd(), mode) != 0) return os_failure(errno);
    std::vector<std::byte> buf(std::size_t{1} << 20);
    while (true) {
        auto n = source->read_some(buf);
        // A read of 0 bytes is the end only if the medium did not fail; otherwise a truncated copy
        // would pass for a whole one.
        if (!n || (*n == 0 && source->medium_failed())) return os_failure(EIO);
        if (*n == 0) break;
        // Only the first *n bytes of the 1 MiB buffer are fresh; the rest may still hold the
        // previous round.
        if (auto w = file->write_all(std::span<const std::byte>(buf.data(), *n)); !w) return w;
    }
    return file->finish_and_keep();
}

// Copies by kind, judged without following a link, and calls itself for each entry of a folder.
// The first failure ends the copy, and entries finished before it stay.
OsStatus copy_entry(const fs::path& from, const Folder& into, const std::string& name) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return os_failure(errno);
    // Keeps the permission, set-id and sticky bits and drops the file type.
    const mode_t mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // The link is copied as a link with its text unchanged, so a relative target is resolved
        // from the new place.
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) return os_failure(ec.value());
        return into.symlink(target, name);
    }
    if (S_ISREG(st.st_mode)) return copy_one_file(from, into, name, mode);
    if (!S_ISDIR(st.st_mode)) return os_failure(EINVAL);  // a pipe or a device is not copied
    // An existing folder gives EEXIST, so a copy is never merged into one.
    if (auto made = into.mkdir(name, mode); !made) return made;
    auto folder = into.open_below(name, false);
    if (!folder) return std::unexpected(folder.error());
    // mkdir is subject to the umask: 0777 under a umask of 022 becomes 0755, and this sets the
    // full mode again.
    if (auto moded = folder->set_mode(mode); !moded) return moded;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
        if (auto s = copy_entry(it->path(), *folder, it->path().filename().native()); !s) return s;
    // An error while reading the folder also ends the loop, so it has to be checked here to tell
    // it from the normal end.
    if (ec) return os_failure(ec.value());
    return {};
}

}  // namespace

// The parent of `to` has to exist, and `to` itself must not, whatever kind of entry is copied.
OsStatus copy_tree(const fs::path& from, const fs::path& to) {
    auto into = Folder::open(to.parent_path());
    if (!into) return std::unexpected(into.error());
    return copy_entry(from, *into, to.filename().native());
}

}  // namespace tavik
