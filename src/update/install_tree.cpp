#include "update/install_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "core/owned_fd.hpp"
#include "core/process.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersions = "versions";
constexpr std::string_view kCurrent = "current";
// Names of what one install makes before it is done; the number after the prefix is the
// installing process.
constexpr std::string_view kIncomingPrefix = ".incoming-";
constexpr std::string_view kNewLinkPrefix = ".current-";

extern "C" char** environ;

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

bool has_dot_dot(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

// The entry's name without leading "./"; empty for the archive's root.
std::string clean_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name == ".") return {};
    while (name.ends_with('/')) name.remove_suffix(1);
    return std::string(name);
}

std::string random_suffix() {
    std::random_device rd;
    return fmt::format("{}-{:08x}", ::getpid(), rd());
}

// Whether `name` is `prefix` followed by the number of a process that is gone.
bool left_by_dead_process(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return false;
    return process_gone(pid);
}

std::string errno_text() { return std::strerror(errno); }

Status sync_path(const fs::path& p, bool folder) {
    OwnedFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0)));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return failf("flush {} to disk: {}", p.string(), errno_text());
    return {};
}

// A new link at a scratch name, renamed over `current`, and the prefix flushed: the
// switch either happened whole or not at all.
Status point_current_at(const fs::path& prefix, const fs::path& target) {
    const fs::path new_link = prefix / fmt::format("{}{}", kNewLinkPrefix, random_suffix());
    std::error_code ec;
    fs::create_symlink(target, new_link, ec);
    if (!ec) fs::rename(new_link, prefix / kCurrent, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(new_link, ignored);
        return fail(fmt::format("make {} current", target.string()), Error(ec.message()));
    }
    return sync_path(prefix, true);
}

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

Error read_only(const fs::path& where, std::string_view why) {
    return Error(fmt::format("this copy of TAVIK QC cannot update itself (read-only file system): it runs from {}, {}",
                             where.string(), why));
}

}  // namespace

Result<InstallLayout> locate_install(const fs::path& running_program) {
    std::error_code ec;
    const fs::path program = fs::weakly_canonical(running_program, ec);
    if (ec) return fail(read_only(running_program, "which cannot be resolved"));
    const fs::path bin = program.parent_path();
    const fs::path release = bin.parent_path();
    const fs::path versions = release.parent_path();
    const fs::path prefix = versions.parent_path();
    if (bin.filename() != "bin" || versions.filename() != kVersions || prefix.empty())
        return fail(read_only(program.parent_path(), "not from a release folder of an install folder"));
    if (!fs::is_symlink(prefix / kCurrent, ec))
        return fail(read_only(prefix, "an install folder without a `current` link"));
    if (!writable(prefix) || !writable(versions))
        return fail(read_only(prefix, "an install folder this user may not write to"));
    return InstallLayout{prefix, fs::path("bin") / program.filename(), release.filename()};
}

Result<InstallLayout> locate_running_install() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(read_only("an unknown place", "which this system does not tell"));
    return locate_install(self);
}

Status unpack_release(int fd, const fs::path& dest) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return fail("unpack: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Names are checked here and then made absolute under `dest`, so the library's own
    // refusal of absolute names stays off; it still refuses to write through a link.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
        return fail("unpack: the update package is not a .tar.gz archive", Error(archive_text(in.get())));
    std::error_code ec;
    if (!fs::create_directory(dest, ec) || ec)
        return fail(fmt::format("unpack: create_dir {}", dest.string()), Error(ec ? ec.message() : "it exists"));

    std::uint64_t entries = 0, bytes = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail("unpack: the update package is damaged", Error(archive_text(in.get())));
        if (++entries > kMaxArchiveEntries) return failf("unpack: the update package has more than {} entries", kMaxArchiveEntries);
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = clean_name(raw_name ? raw_name : "");
        if (name.empty()) continue;
        const fs::path rel(name);
        if (rel.is_absolute() || has_dot_dot(rel))
            return failf("unpack: the update package names a path outside its folder: {}", name);
        if (archive_entry_hardlink(entry)) return failf("unpack: the update package holds a hard link: {}", name);
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            const fs::path t(target ? target : "");
            // Without "..", a link can only point at or below where it stands.
            if (t.empty() || t.is_absolute() || has_dot_dot(t))
                return failf("unpack: the update package holds a link that leaves its folder: {} -> {}", name, t.string());
        } else if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (bytes > kMaxUnpackedBytes) return failf("unpack: the update package unpacks to more than {} bytes", kMaxUnpackedBytes);
            archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        } else if (type == AE_IFDIR) {
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0700);
        } else {
            return failf("unpack: the update package holds an entry that is neither a file, a folder nor a link: {}", name);
        }
        const std::string target = (dest / rel).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return fail(fmt::format("unpack: write {}", target), Error(archive_text(out.get())));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return fail(fmt::format("unpack: write {}", target), Error(archive_text(out.get())));
            }
            if (rc != ARCHIVE_EOF) return fail("unpack: the update package is damaged", Error(archive_text(in.get())));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(fmt::format("unpack: write {}", target), Error(archive_text(out.get())));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("unpack: finish", Error(archive_text(out.get())));
    return {};
}

void sweep_dead_installs(const InstallLayout& layout) {
    const auto sweep = [](const fs::path& folder, std::string_view prefix) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (!left_by_dead_process(it->path().filename().native(), prefix)) continue;
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);  // a link is removed, not followed
        }
    };
    sweep(layout.prefix / kVersions, kIncomingPrefix);
    sweep(layout.prefix, kNewLinkPrefix);
}

Result<InstallScratch> InstallScratch::create(const InstallLayout& layout) {
    const fs::path versions = layout.prefix / kVersions;
    OwnedFd lock(::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.valid()) return failf("install: open {}: {}", versions.string(), errno_text());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return failf("install: another install into {} is running", layout.prefix.string());
        return failf("install: lock {}: {}", versions.string(), errno_text());
    }
    sweep_dead_installs(layout);
    const fs::path folder = versions / fmt::format("{}{}", kIncomingPrefix, random_suffix());
    if (::mkdir(folder.c_str(), 0700) != 0) return failf("install: create {}: {}", folder.string(), errno_text());
    return InstallScratch(folder, std::move(lock));
}

InstallScratch::InstallScratch(InstallScratch&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), lock_(std::move(other.lock_)) {}

InstallScratch::~InstallScratch() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

Status run_check_mode(const fs::path& program, std::string_view version, std::chrono::milliseconds limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failf("cannot start {}: {}", program.string(), errno_text());
    OwnedFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    std::string path = program.string();
    char arg1[] = "--version";
    char* argv[] = {path.data(), arg1, nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (spawned != 0) return failf("{} does not start: {}", path, std::strerror(spawned));

    // Its output (capped) until it ends, or until the limit passes.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false, open = true;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (open) {
            pollfd p{read_end.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
                if (n > 0 && output.size() < 64 * 1024) output.append(buffer, static_cast<std::size_t>(n));
                if (n == 0) open = false;
            }
        } else {
            ::usleep(10'000);
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return failf("{} --version did not answer within {} s", path, limit.count() / 1000.0);
    }
    // What it wrote just before it ended.
    for (pollfd p{read_end.get(), POLLIN, 0}; open && ::poll(&p, 1, 0) > 0;) {
        char buffer[4096];
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        if (output.size() < 64 * 1024) output.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view first_line(output);
    first_line = first_line.substr(0, first_line.find('\n'));
    if (first_line.size() > 200) first_line = first_line.substr(0, 200);
    if (WIFSIGNALED(status)) return failf("{} --version was ended by signal {}: {}", path, WTERMSIG(status), first_line);
    if (WEXITSTATUS(status) != 0)
        return failf("{} --version ended with status {}: {}", path, WEXITSTATUS(status), first_line);
    for (std::size_t at = 0; at < output.size();) {
        const auto start = output.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos) break;
        auto end = output.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = output.size();
        if (std::string_view(output).substr(start, end - start) == version) return {};
        at = end;
    }
    return failf("{} --version says \"{}\", not version {}", path, first_line, version);
}

Status sync_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
        if (auto ok = sync_path(it->path(), type == fs::file_type::directory); !ok) return ok;
    }
    if (ec) return failf("flush {} to disk: {}", root.string(), ec.message());
    return sync_path(root, true);
}

Result<InstalledRelease> install_release(const InstallLayout& layout, std::string_view version,
                                         const InstallScratch& scratch, int package_fd,
                                         std::chrono::milliseconds check_limit) {
    const fs::path folder_name(version);
    if (version.empty() || folder_name.has_parent_path() || version == "." || version == ".." ||
        version.starts_with('.'))
        return failf("install: `{}` cannot name a release folder", version);
    const fs::path versions = layout.prefix / kVersions;
    const fs::path final_dir = versions / folder_name;
    std::error_code ec;
    // The release that is current, and the one that runs, are never replaced.
    const fs::path previous = fs::read_symlink(layout.prefix / kCurrent, ec);
    if (ec) return fail(fmt::format("install: read {}", (layout.prefix / kCurrent).string()), Error(ec.message()));
    if (previous.filename() == folder_name || layout.running == folder_name)
        return failf("install: version {} is already the current release", version);

    const fs::path tree = scratch.tree();
    if (auto unpacked = unpack_release(package_fd, tree); !unpacked) return fail("install", unpacked.error());
    const fs::path program = tree / layout.program;
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
        return failf("install: the update package holds no program {}", layout.program.string());
    if (auto tried = run_check_mode(program, version, check_limit); !tried)
        return fail(fmt::format("install: the program of release {} does not run here", version), tried.error());
    if (auto synced = sync_tree(tree); !synced) return fail("install", synced.error());

    // A folder of this version is what an interrupted or undone install left behind.
    if (fs::exists(fs::symlink_status(final_dir, ec))) fs::remove_all(final_dir, ec);
    fs::rename(tree, final_dir, ec);
    if (ec) return fail(fmt::format("install: rename {}", final_dir.string()), Error(ec.message()));
    const auto undo = [&] {
        std::error_code ignored;
        fs::remove_all(final_dir, ignored);
    };
    if (auto synced = sync_path(versions, true); !synced) {
        undo();
        return fail("install", synced.error());
    }
    if (auto switched = point_current_at(layout.prefix, fs::path(kVersions) / folder_name); !switched) {
        // When only the flush failed the rename stands: undo it too.
        const fs::path installed = fs::path(kVersions) / folder_name;
        if (fs::read_symlink(layout.prefix / kCurrent, ec) == installed) (void)point_current_at(layout.prefix, previous);
        if (fs::read_symlink(layout.prefix / kCurrent, ec) != installed) undo();
        return fail("install", switched.error());
    }
    return InstalledRelease{layout.prefix / kCurrent / layout.program, previous};
}

Status roll_back_current(const InstallLayout& layout, const fs::path& previous) {
    return point_current_at(layout.prefix, previous);
}

}  // namespace tavik::update
