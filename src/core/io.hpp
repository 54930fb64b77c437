#pragma once
// Checked, read-only file access. Reads retry on EINTR; a read that meets the end of
// the file before its buffer is full fails with "failed to fill whole buffer".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavik {

inline constexpr const char* kEofText = "failed to fill whole buffer";
// What opening a FIFO, a device or a socket as a file answers.
inline constexpr const char* kNotRegularText = "not a regular file";

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
Error io_error(int err);
Error eof_error();

// A text's bytes as they are, for the writers that take bytes.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A read that failed, and the first byte of the file it could not supply.
struct ReadFailure {
    std::uint64_t byte = 0;
    Error error;
};

// A read-only file handle (RAII). Never writes, never creates.
class ReadFile {
public:
    ReadFile() = default;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ReadFile(ReadFile&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)),
          medium_failed_(o.medium_failed_.exchange(false)) {}
    ReadFile& operator=(ReadFile&& o) noexcept;
    ~ReadFile();

    // Open read-only, never blocking in the open itself; anything but a regular file is
    // refused (a directory with EISDIR's errno, the rest with ErrorCode::NotRegular). Error: the
    // I/O error alone (callers add their own step text).
    static Result<ReadFile> open(const std::filesystem::path& path);
    // The same, but a link at `path` itself is refused (ELOOP's text) rather than followed.
    static Result<ReadFile> open_regular_no_follow(const std::filesystem::path& path);
    // The same for `relative` inside the open folder `folder_fd` (a Folder's descriptor), so
    // that a file in a folder whose full name is longer than the path limit, or a folder
    // renamed meanwhile, is still reached. A link at `relative` itself is refused when
    // `follow_link` is false.
    static Result<ReadFile> open_at(int folder_fd, const std::filesystem::path& relative, bool follow_link = true);

    // A second handle on this open file, without opening its path again: a reader that
    // streams (BufferedReader) takes it, while positioned reads (pread_exact) go on
    // through this one. The two share the file position. Error: the I/O error.
    Result<ReadFile> duplicate() const;

    Result<std::uint64_t> size() const;
    Status seek(std::uint64_t offset);
    // Fill the whole buffer or fail (end of file: "failed to fill whole buffer").
    Status read_exact(std::span<std::byte> buf);
    Status read_exact_at(std::uint64_t offset, std::span<std::byte> buf);
    // The same without moving the file position, so that several threads may read
    // different parts of one file through one handle at once. On failure `failed_at`, when
    // given, receives the first byte that was not read.
    Status pread_exact(std::uint64_t offset, std::span<std::byte> buf, std::uint64_t* failed_at = nullptr) const;
    // Read up to buf.size() bytes; returns the count (0 at end of file).
    Result<std::size_t> read_some(std::span<std::byte> buf);

    int fd() const { return fd_; }

    // Whether a read through this handle has failed with an error of the system (a failing
    // disk or share), or met the end of the file before the length the system gives it (a
    // file cut while it is read), not the file's end: a reader that turns such a failure
    // into "not the form I expect" can tell the two apart.
    bool medium_failed() const { return medium_failed_.load(std::memory_order_relaxed); }

private:
    explicit ReadFile(int fd) : fd_(fd) {}
    static Result<ReadFile> open_with(int folder_fd, const std::filesystem::path& path, int extra_flags);
    int fd_ = -1;
    mutable std::atomic<bool> medium_failed_{false};
};

// Up to `limit` bytes of `file` from its position on, fewer where it ends first (a small
// text file read whole, say). Error: the I/O error.
Result<std::string> read_up_to(ReadFile& file, std::size_t limit);

// Buffered sequential reader over a ReadFile, for streaming data chunks.
class BufferedReader {
public:
    BufferedReader(ReadFile file, std::size_t buffer_size);
    Status seek(std::uint64_t offset);
    Status read_exact(std::span<std::byte> buf);
    const ReadFile& file() const { return file_; }

private:
    ReadFile file_;
    std::vector<std::byte> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// Small reads at scattered offsets (the headers of a chunk walk) through one window of
// the file: a file of many small chunks then costs one read per window, not one seek and
// one read per header.
class ReadWindow {
public:
    static constexpr std::size_t kWindowBytes = 64 * 1024;
    explicit ReadWindow(ReadFile& file) : file_(file) {}

    // The `out.size()` (at most kWindowBytes) bytes at `offset`; false when the file
    // ends first. A failing read or seek is the I/O error: a medium that fails is not a
    // file that ends.
    Result<bool> read(std::uint64_t offset, std::span<std::byte> out);

private:
    ReadFile& file_;
    std::vector<std::byte> buf_ = std::vector<std::byte>(kWindowBytes);
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
};

}  // namespace tavik
