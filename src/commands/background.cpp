#include "commands/background.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app_config/context.hpp"
#include "core/io.hpp"
#include "core/text.hpp"
#include "core/user_dirs.hpp"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kAcceptedExtensions = {"jpg", "jpeg", "png", "webp", "heic", "heif"};

// Serialises removing (and, where pictures are stored, writing) in the store folder.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

std::string errno_text(int err) { return io_error(err).full(); }

bool valid_utf8(std::string_view s) { return !utf8_first_fault(s); }

// The file name as a path's last normal component: trailing separators and "."
// components do not count; "..", "." and the root have none.
std::optional<std::string_view> file_name(std::string_view path) {
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

template <typename Fn>
void for_each_entry_name(const fs::path& folder, Fn&& fn) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        fn(it->path());
    }
}

}  // namespace

std::expected<fs::path, std::string> app_data_dir() {
    const auto base = user_data_base_dir();
    if (!base) return std::unexpected("no per-user data folder is known: LOCALAPPDATA, APPDATA, XDG_DATA_HOME and HOME are unset");
    return *base / app_config::kIdentifier;
}

std::expected<fs::path, std::string> background_dir(const std::expected<fs::path, std::string>& app_data) {
    if (!app_data) return std::unexpected(fmt::format("BG_IO: app_data_dir: {}", app_data.error()));
    return *app_data / "appearance";
}

bool is_stored_background_name(std::string_view name) {
    return valid_utf8(name) && name.starts_with("background-") && name.ends_with(".jpg") &&
           !name.ends_with(".partial.jpg");
}

bool is_partial_background_name(std::string_view name) { return valid_utf8(name) && name.ends_with(".partial.jpg"); }

std::optional<std::string> file_extension(std::string_view path) {
    const auto name = file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name->substr(dot + 1);
    if (!valid_utf8(ext)) return std::string();
    return std::string(ext);
}

std::string import_background(const fs::path& /*store: untouched while nothing is stored*/, std::string_view source) {
    const std::string ext = ascii_lower(file_extension(source).value_or(""));
    if (std::find(kAcceptedExtensions.begin(), kAcceptedExtensions.end(), ext) == kAcceptedExtensions.end())
        return fmt::format("BG_UNSUPPORTED: .{}", ext);
    // A NUL would end the path early at the system call and test another file.
    if (source.find('\0') != std::string_view::npos)
        return "BG_UNREADABLE: the path contains a NUL character";
    struct stat st {};
    if (::stat(std::string(source).c_str(), &st) != 0) return fmt::format("BG_UNREADABLE: {}", errno_text(errno));
    if (!S_ISREG(st.st_mode)) return "BG_UNREADABLE: not a file";
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kBackgroundMaxBytes) return fmt::format("BG_TOO_LARGE: {} bytes", size);
    return std::string(kBackgroundConversionUnavailable);
}

std::vector<fs::path> list_stored_backgrounds(const fs::path& folder) {
    std::vector<fs::path> out;
    for_each_entry_name(folder, [&](const fs::path& p) {
        if (is_stored_background_name(p.filename().native())) out.push_back(p);
    });
    return out;
}

std::optional<fs::path> newest_background(std::span<const fs::path> paths) {
    const fs::path* best = nullptr;
    for (const auto& p : paths)
        if (!best || p.compare(*best) >= 0) best = &p;
    if (!best) return std::nullopt;
    return *best;
}

void remove_partial_backgrounds(const fs::path& folder) {
    for_each_entry_name(folder, [](const fs::path& p) {
        if (is_partial_background_name(p.filename().native())) (void)::unlink(p.c_str());
    });
}

std::vector<std::uint8_t> read_newest_background(const fs::path& folder) {
    const auto paths = list_stored_backgrounds(folder);
    const auto newest = newest_background(paths);
    if (!newest) return {};
    // Not blocking: a pipe under a picture's name must not hold the caller; only a
    // regular file of bounded size is read.
    const int fd = ::open(newest->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kBackgroundMaxBytes;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t filled = 0;
        std::uint8_t probe = 0;
        for (;;) {
            // One byte past the stated size tells a file that grew meanwhile.
            std::uint8_t* at = filled < bytes.size() ? bytes.data() + filled : &probe;
            const std::size_t want = filled < bytes.size() ? bytes.size() - filled : 1;
            const ssize_t n = ::read(fd, at, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (at == &probe) {
                if (bytes.size() >= kBackgroundMaxBytes) {
                    ok = false;
                    break;
                }
                bytes.push_back(probe);
            }
            filled += static_cast<std::size_t>(n);
        }
        bytes.resize(std::min(filled, bytes.size()));
    }
    ::close(fd);
    if (!ok) return {};
    return bytes;
}

std::expected<void, std::string> clear_backgrounds(const fs::path& folder) {
    std::lock_guard lock(store_lock());
    remove_partial_backgrounds(folder);
    for (const auto& p : list_stored_backgrounds(folder))
        if (::unlink(p.c_str()) != 0) return std::unexpected(fmt::format("BG_IO: {}", errno_text(errno)));
    return {};
}

}  // namespace tavik
