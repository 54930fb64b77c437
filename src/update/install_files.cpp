#include "update/install_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/owned_fd.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

std::string file_error_text() { return std::strerror(errno); }

std::string mark_text(std::string_view version) { return fmt::format("TAVIK QC release {}\n", version); }

}  // namespace

Status write_whole_file(const fs::path& p, std::string_view text, mode_t mode) {
    const fs::path scratch = p.parent_path() / fmt::format(".{}.{}", p.filename().string(), ::getpid());
    OwnedFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return failf("write {}: {}", scratch.string(), file_error_text());
    bool ok = ::fchmod(fd.get(), mode) == 0;
    for (std::string_view rest = text; ok && !rest.empty();) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd.get()) == 0;
    std::string why = file_error_text();
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        why = file_error_text();
    }
    if (!ok || ::rename(scratch.c_str(), p.c_str()) != 0) {
        const std::string reason = ok ? file_error_text() : why;
        ::unlink(scratch.c_str());
        return failf("write {}: {}", p.string(), reason);
    }
    return {};
}

Status make_folders(const fs::path& folder, mode_t mode) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // The mode the umask leaves is set again to the one asked for.
        if ((::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) || ::chmod(it->c_str(), mode) != 0)
            return failf("create {}: {}", it->string(), file_error_text());
    }
    return {};
}

bool writable_by_others(const fs::path& folder) {
    struct stat st{};
    return ::stat(folder.c_str(), &st) == 0 && ((st.st_mode & 022) != 0 || st.st_uid != ::geteuid());
}

Status mark_release(const fs::path& folder, std::string_view version) {
    const fs::path mark = folder / kReleaseMark;
    ::unlink(mark.c_str());  // a package's own file of that name is not the install's word
    OwnedFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return failf("install: mark {}: {}", folder.string(), file_error_text());
    const std::string text = mark_text(version);
    const bool written = ::fchmod(fd.get(), 0644) == 0 &&
                         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd.get()) == 0;
    const std::string why = file_error_text();
    if (::close(fd.release()) != 0 || !written) return failf("install: mark {}: {}", folder.string(), why);
    return {};
}

bool is_marked_release(const fs::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    OwnedFd fd(::open((folder / kReleaseMark).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return false;
    char buffer[256];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    return n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == mark_text(folder.filename().string());
}

void hold_release(const fs::path& folder) {
    static OwnedFd held;
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A release being removed meanwhile goes all the same: this start goes on without it.
    if (fd.valid() && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) held = std::move(fd);
}

bool remove_release_unless_running(const fs::path& folder) {
    const OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return errno == ENOENT;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return !ec;
}

}  // namespace tavik::update
