#include "core/write_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "core/io.hpp"
#include "core/write_calls.hpp"

namespace tavik {

namespace fs = std::filesystem;

namespace {

std::unexpected<OsError> os_failure(int err) { return std::unexpected(OsError{err}); }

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

std::string name_text(std::string_view name) { return std::string(name); }

unsigned rename_flags(RenameMode how) {
    switch (how) {
        case RenameMode::Replace: return 0;
#if defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
        case RenameMode::NoReplace: return RENAME_NOREPLACE;
        case RenameMode::Exchange: return RENAME_EXCHANGE;
#else
        case RenameMode::NoReplace: return 1;
        case RenameMode::Exchange: return 2;
#endif
    }
    return 0;
}

// The descriptor of the folder `path` (not empty).
OsResult<int> open_folder(const fs::path& at, bool make, fs::path* failed) {
    // Most folders open by their name at once; one whose name is too long for the system,
    // or (when made) one missing on the way, is reached a name at a time.
    const int fd = open_whole_folder(at);
    if (fd >= 0) return fd;
    if (errno != ENAMETOOLONG && !(make && errno == ENOENT)) {
        const int err = errno;
        if (failed) *failed = at;
        return os_failure(err);
    }
    const int stepped = make ? sys::open_folder_stepwise(at, failed) : [&] {
        const int root = open_whole_folder(at.is_absolute() ? at.root_path() : fs::path("."));
        if (root < 0) return -1;
        fs::path below;
        const int opened = sys::open_folder_stepwise_at(root, at.relative_path(), false, &below);
        const int err = errno;
        ::close(root);
        if (opened < 0 && failed) *failed = at.root_path() / below;
        errno = err;
        return opened;
    }();
    if (stepped < 0) return os_failure(errno);
    return stepped;
}

}  // namespace

std::string OsError::text() const { return io_error(code).message; }

// ---- Folder ----

OsResult<Folder> Folder::open(const fs::path& path, fs::path* failed) {
    const fs::path at = path.empty() ? fs::path(".") : path;
    auto fd = open_folder(at, false, failed);
    if (!fd) return std::unexpected(fd.error());
    return Folder(shared_fd(*fd), at);
}

OsResult<Folder> Folder::open_or_make(const fs::path& path, fs::path* failed) {
    const fs::path at = path.empty() ? fs::path(".") : path;
    auto fd = open_folder(at, true, failed);
    if (!fd) return std::unexpected(fd.error());
    return Folder(shared_fd(*fd), at);
}

OsResult<Folder> Folder::open_below(const fs::path& relative, bool make, fs::path* failed) const {
    fs::path below;
    const int fd = sys::open_folder_stepwise_at(this->fd(), relative, make, &below);
    if (fd < 0) {
        const int err = errno;
        if (failed) *failed = shown(below);
        return os_failure(err);
    }
    return Folder(shared_fd(fd), shown(relative));
}

int Folder::fd() const { return fd_ ? *fd_ : AT_FDCWD; }

fs::path Folder::shown(const fs::path& name) const {
    if (name.empty()) return shown_;
    return shown_.empty() ? name : shown_ / name;
}

OsResult<WriteFile> Folder::create(std::string_view name, Create how, mode_t mode) const {
    const std::string n = name_text(name);
    const int flags = how == Create::New ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC
                                         : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int fd = sys::open_at_for_write(this->fd(), n.c_str(), flags, mode);
    if (fd < 0) return os_failure(errno);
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

OsStatus Folder::link(std::string_view from, std::string_view to) const {
    const std::string f = name_text(from), t = name_text(to);
    if (sys::link_at(fd(), f.c_str(), fd(), t.c_str()) != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::mkdir(std::string_view name, mode_t mode) const {
    const std::string n = name_text(name);
    if (sys::mkdir_at(fd(), n.c_str(), mode) != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::remove(std::string_view name) const {
    const std::string n = name_text(name);
    if (::unlinkat(fd(), n.c_str(), 0) != 0) return os_failure(errno);
    return {};
}

OsStatus Folder::sync() const {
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
    if (made_) on_interrupt_ = RemoveOnInterrupt(folder_.fd(), name_);
}

WriteFile::WriteFile(WriteFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      fd_(std::exchange(o.fd_, -1)),
      made_(std::exchange(o.made_, false)),
      on_interrupt_(std::move(o.on_interrupt_)) {}

WriteFile& WriteFile::operator=(WriteFile&& o) noexcept {
    if (this != &o) {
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

void WriteFile::release() {
    close();
    if (made_) (void)folder_.remove(name_);
    made_ = false;
    on_interrupt_ = RemoveOnInterrupt();
}

void WriteFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

OsResult<WriteFile> WriteFile::create(const fs::path& path, Create how, mode_t mode) {
    if (!path.has_filename()) return os_failure(EISDIR);
    // A bare name is made in the working folder and shown as it was given.
    if (!path.has_parent_path()) return Folder().create(path.native(), how, mode);
    auto folder = Folder::open(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    return folder->create(path.filename().native(), how, mode);
}

OsStatus WriteFile::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = sys::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return os_failure(n < 0 ? errno : EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

OsStatus WriteFile::write_all(std::span<const std::uint8_t> bytes) { return write_all(std::as_bytes(bytes)); }

OsStatus WriteFile::write_all(std::string_view text) { return write_all(std::as_bytes(std::span(text))); }

OsStatus WriteFile::finish() {
    if (fd_ < 0) return {};
    if (const int err = sys::sync_and_close(std::exchange(fd_, -1))) return os_failure(err);
    return {};
}

OsStatus WriteFile::finish_and_keep() {
    if (auto s = finish(); !s) return s;
    keep();
    return {};
}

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
    if (auto s = file->write_all(bytes); !s) return s;
    return file->finish_and_keep();
}

}  // namespace tavik
