/*
 * Reads regular files through an owned descriptor and turns system errors into Error values. The
 * open functions all pass through open_with. Sequential reads rest on read_some, which moves the
 * descriptor's position; BufferedReader and ReadWindow add memory on top of it to save system
 * calls. pread_exact takes its own offset and leaves that position alone. Both kinds set
 * medium_failed_ when a read fails or the file ends short of its stated length, so a failing
 * medium can be told from a true end.
 */
#include "core/io.hpp"
#include "core/read_seam.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tavik {

namespace {

// read(2) or, at `at`, pread(2); through the tests' stand-in when one is linked in.
ssize_t system_read(int fd, std::byte* buf, std::size_t n, const std::uint64_t* at) {
    if (tavik_read_seam) return tavik_read_seam(fd, buf, n, at);
    return at ? ::pread(fd, buf, n, static_cast<off_t>(*at)) : ::read(fd, buf, n);
}

}  // namespace

Error io_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err), ErrorCode::Os, err); }
Error eof_error() { return Error(kEofText, ErrorCode::Eof); }

ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        // The failure mark belongs to the descriptor, so it moves along and the source is cleared.
        medium_failed_ = o.medium_failed_.exchange(false);
    }
    return *this;
}

ReadFile::~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<ReadFile> ReadFile::duplicate() const {
    // The copy shares one file position with the original: a seek or read_some on either moves
    // both, while pread_exact on either disturbs neither.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(io_error(errno));
    return ReadFile(fd);
}

Result<ReadFile> ReadFile::open_with(int folder_fd, const std::filesystem::path& path, int extra_flags) {
    // Opened without blocking: a FIFO or a device named as a file would otherwise hold
    // the caller in open() until some writer turns up. Only a regular file goes on, and
    // its reads block as usual.
    int fd;
    do {
        fd = ::openat(folder_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error(errno));
    // Owned from here on, so each early return below closes the descriptor.
    ReadFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(io_error(errno));
    // A folder opens read-only without complaint, so it is caught here and gets its own error
    // instead of the general one for non-regular files.
    if (S_ISDIR(st.st_mode)) return fail(io_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(Error(kNotRegularText, ErrorCode::NotRegular));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(io_error(errno));
    return file;
}

Result<ReadFile> ReadFile::open(const std::filesystem::path& path) { return open_with(AT_FDCWD, path, 0); }

Result<ReadFile> ReadFile::open_regular_no_follow(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent folders
    // are still followed.
    return open_with(AT_FDCWD, path, O_NOFOLLOW);
}

Result<ReadFile> ReadFile::open_at(int folder_fd, const std::filesystem::path& relative, bool follow_link) {
    return open_with(folder_fd, relative, follow_link ? 0 : O_NOFOLLOW);
}

Result<std::uint64_t> ReadFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(io_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Status ReadFile::seek(std::uint64_t offset) {
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(io_error(EINVAL));
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(io_error(errno));
    return {};
}

namespace {

// Whether the file ends before the length the system gives it, at `at`: a file cut while it
// is read, or a share that drops, whose end is the medium failing, not the file's end.
bool ends_before_its_length(int fd, std::uint64_t at) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && at < static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Returns at most `limit` bytes and does not say whether the file goes on. With a limit of 100000
// the string grows by 65536, then by the 34464 left, and is cut back after each read to what
// arrived. An error drops everything read so far.
Result<std::string> read_up_to(ReadFile& file, std::size_t limit) {
    std::string out;
    while (out.size() < limit) {
        const std::size_t at = out.size();
        out.resize(at + std::min<std::size_t>(limit - at, 64 * 1024));
        const auto n = file.read_some(std::as_writable_bytes(std::span(out.data() + at, out.size() - at)));
        if (!n) return fail(n.error());
        out.resize(at + *n);
        if (*n == 0) break;
    }
    return out;
}

Result<std::size_t> ReadFile::read_some(std::span<std::byte> buf) {
    for (;;) {
        ssize_t n = system_read(fd_, buf.data(), buf.size(), nullptr);
        // An empty buffer also reads 0 bytes, which says nothing about the file's end.
        if (n == 0 && !buf.empty()) {
            const off_t at = ::lseek(fd_, 0, SEEK_CUR);
            if (at >= 0 && ends_before_its_length(fd_, static_cast<std::uint64_t>(at)))
                medium_failed_.store(true, std::memory_order_relaxed);
        }
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            const int err = errno;
            medium_failed_.store(true, std::memory_order_relaxed);
            return fail(io_error(err).with_code(ErrorCode::Medium));
        }
    }
}

// On failure the bytes read so far stay in `buf` and the position has moved past them.
Status ReadFile::read_exact(std::span<std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = read_some(buf.subspan(done));
        if (!n) return fail(n.error());
        if (*n == 0) return fail(eof_error());
        done += *n;
    }
    return {};
}

Status ReadFile::pread_exact(std::uint64_t offset, std::span<std::byte> buf, std::uint64_t* failed_at) const {
    std::size_t done = 0;
    const auto failure = [&](Error e) {
        // With offset 1000 and 300 bytes already read, this reports 1300.
        if (failed_at) *failed_at = offset + done;
        return fail(std::move(e));
    };
    while (done < buf.size()) {
        const std::uint64_t at = offset + done;
        // The first test catches the sum wrapping past 64 bits, the second an offset that off_t
        // cannot hold.
        if (at < offset || at > static_cast<std::uint64_t>(INT64_MAX)) return failure(io_error(EINVAL));
        const ssize_t n = system_read(fd_, buf.data() + done, buf.size() - done, &at);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            medium_failed_.store(true, std::memory_order_relaxed);
            return failure(io_error(err).with_code(ErrorCode::Medium));
        }
        if (n == 0) {
            if (ends_before_its_length(fd_, at)) medium_failed_.store(true, std::memory_order_relaxed);
            return failure(eof_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status ReadFile::read_exact_at(std::uint64_t offset, std::span<std::byte> buf) {
    if (auto s = seek(offset); !s) return s;
    return read_exact(buf);
}

BufferedReader::BufferedReader(ReadFile file, std::size_t buffer_size)
    : file_(std::move(file)), buf_(buffer_size) {}

Status BufferedReader::seek(std::uint64_t offset) {
    // The buffered bytes belong to the old position; emptying the buffer makes the next read fetch
    // from the new one.
    pos_ = len_ = 0;
    return file_.seek(offset);
}

// With a 4096-byte buffer holding 100 unread bytes, a read of 5000 copies those 100 and reads the
// remaining 4900 straight into `out`. If only 4000 arrive, the last 900 come through a refilled
// buffer.
Status BufferedReader::read_exact(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (pos_ < len_) {
            std::size_t n = std::min(len_ - pos_, out.size() - done);
            std::memcpy(out.data() + done, buf_.data() + pos_, n);
            pos_ += n;
            done += n;
            continue;
        }
        // Large reads bypass the buffer.
        if (out.size() - done >= buf_.size()) {
            auto n = file_.read_some(out.subspan(done));
            if (!n) return fail(n.error());
            if (*n == 0) return fail(eof_error());
            done += *n;
            continue;
        }
        // Reached only once the buffer is used up, so the refill overwrites nothing unread.
        auto n = file_.read_some(buf_);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(eof_error());
        pos_ = 0;
        len_ = *n;
    }
    return {};
}

Result<bool> ReadWindow::read(std::uint64_t offset, std::span<std::byte> out) {
    if (out.size() > buf_.size()) return fail("read window: a read larger than the window");
    // Subtracting instead of adding keeps large offsets from overflowing. With 500 bytes held from
    // 1000, a read of 100 at 1400 is served from memory; at 1450 only 50 remain, so the window is
    // refilled from 1450.
    if (offset < start_ || offset - start_ > len_ || len_ - (offset - start_) < out.size()) {
        start_ = offset;
        // Emptied before the seek, so a failed seek leaves no old bytes filed under the new start.
        len_ = 0;
        if (auto s = file_.seek(offset); !s) return fail(s.error());
        while (len_ < buf_.size()) {
            auto n = file_.read_some(std::span(buf_).subspan(len_));
            // A failure past the bytes wanted is met again by the read that wants them.
            if (!n) {
                if (len_ >= out.size()) break;
                len_ = 0;
                return fail(n.error());
            }
            if (*n == 0) break;
            len_ += *n;
        }
        // False means the file ends before the read is filled; `out` is untouched, and the bytes
        // found stay for a shorter read.
        if (len_ < out.size()) return false;
    }
    std::memcpy(out.data(), buf_.data() + (offset - start_), out.size());
    return true;
}

}  // namespace tavik
