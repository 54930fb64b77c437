/*
 * Turns stat or fstat results into a FileStamp, so a path and an open descriptor on the same
 * unchanged file compare equal.
 */
#include "core/file_stamp.hpp"

#include <sys/stat.h>

namespace tavik {

namespace {

FileStamp stamp_of(const struct stat& st) {
    const auto ns = [](const struct timespec& t) {
        // The cast widens the seconds before the multiplication; 2 s and 5 ns become 2000000005.
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

std::optional<FileStamp> file_stamp_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return stamp_of(st);
}

}  // namespace tavik
