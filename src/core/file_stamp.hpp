#pragma once
// Which file a path names, and in what state: a file edited, replaced or touched since
// gets another stamp. Size and modification time alone are what a user's tools put back
// (touch -r, rsync -t --inplace, a restore); the change time is set by the system on every
// write and every such restore, and no call sets it back.
//
//   file_stamp(path)       links followed; none when the file cannot be examined
//   file_stamp_of(fd)      the file an open descriptor reads
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavik {

struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
std::optional<FileStamp> file_stamp_of(int fd);

}  // namespace tavik
