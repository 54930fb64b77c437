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
#include "core/write_file.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

std::string file_error_text() { return std::strerror(errno); }

std::string mark_text(std::string_view version) { return fmt::format("TAVIK QC release {}\n", version); }

}  // namespace

Status write_whole_file(const fs::path& p, std::string_view text, mode_t mode) {
    const std::string scratch_name = fmt::format(".{}.{}", p.filename().string(), ::getpid());
    const fs::path scratch = p.parent_path() / scratch_name;
    const auto failed = [&](const fs::path& at, int err) { return failf("write {}: {}", at.string(), std::strerror(err)); };
    auto folder = Folder::open(p.parent_path());
    if (!folder) return failed(scratch, folder.error().code);
    (void)folder->remove(scratch_name);  // what an ended run of the same process id left
    // Removed unless it reaches its name.
    auto file = folder->create(scratch_name, Create::New, 0600);
    if (!file) return failed(scratch, file.error().code);
    if (::fchmod(file->fd(), mode) != 0) return failed(p, errno);
    if (auto w = file->write_all(text); !w) return failed(p, w.error().code);
    if (auto r = file->rename(p.filename().native(), RenameMode::Replace); !r) return failed(p, r.error().code);
    return {};
}

Status make_folders(const fs::path& folder, mode_t mode, std::vector<fs::path>* made) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    if (made) made->insert(made->end(), missing.rbegin(), missing.rend());
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // The mode the umask leaves is set again to the one asked for.
        if (auto made = make_folder(*it, mode); !made && made.error().code != EEXIST)
            return failf("create {}: {}", it->string(), std::strerror(made.error().code));
        if (::chmod(it->c_str(), mode) != 0) return failf("create {}: {}", it->string(), file_error_text());
    }
    return {};
}

bool writable_by_others(const fs::path& folder) {
    struct stat st{};
    return ::stat(folder.c_str(), &st) == 0 && ((st.st_mode & 022) != 0 || st.st_uid != ::geteuid());
}

Status mark_release(const fs::path& folder, std::string_view version) {
    const auto failed = [&](int err) { return failf("install: mark {}: {}", folder.string(), std::strerror(err)); };
    auto open = Folder::open(folder);
    if (!open) return failed(open.error().code);
    (void)open->remove(kReleaseMark);  // a package's own file of that name is not the install's word
    auto file = open->create(kReleaseMark, Create::New, 0644);
    if (!file) return failed(file.error().code);
    if (::fchmod(file->fd(), 0644) != 0) return failed(errno);
    if (auto w = file->write_all(mark_text(version)); !w) return failed(w.error().code);
    if (auto done = file->finish_and_keep(); !done) return failed(done.error().code);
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
