/*
 * Opens the source of a run, records which file it was and in what state, and reads single chunks
 * from it. An identity is made of inode, size and modification time, and it can be taken from a
 * path or from an open handle. Both ways go through the same conversion, so their results can be
 * compared directly.
 */
#include "strip/new_master.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/io.hpp"

namespace tavik::strip {

namespace {

SourceIdentity identity_of(const struct statx& sx) {
    // The seconds are widened before the multiplication, so 2 s and 5 ns become 2000000005.
    return SourceIdentity{sx.stx_ino, sx.stx_size,
                          static_cast<std::uint64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000ULL + sx.stx_mtime.tv_nsec};
}

}  // namespace

Result<SourceIdentity> source_identity(const std::filesystem::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0)
        return fail(fmt::format("stat {}", path.string()), io_error(errno));
    return identity_of(sx);
}

Result<SourceIdentity> source_identity(const ReadFile& file, const std::filesystem::path& path) {
    struct statx sx {};
    // An empty name with AT_EMPTY_PATH asks about the descriptor itself, so the answer holds for
    // the opened file even if the path now leads to another one.
    if (::statx(file.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0)
        return fail(fmt::format("stat {}", path.string()), io_error(errno));
    return identity_of(sx);
}

Result<std::shared_ptr<const StripSource>> open_strip_source(const std::filesystem::path& path, WorkBudget budget) {
    auto master = open_master(path, {.header_errors = HeaderErrors::bare, .budget = budget});
    if (!master) return fail(master.error());
    // A new master is made from every chunk of its source: one the medium failed to give
    // would be rebuilt from what the reader left out.
    if (auto read = every_chunk_read(master->probe); !read) return fail(read.error());
    // Taken while `master` still owns the handle, before it is moved into the source.
    auto identity = source_identity(master->file, path);
    if (!identity) return fail(identity.error());
    return std::make_shared<const StripSource>(StripSource{std::move(*master), *identity});
}

Result<std::vector<std::byte>> read_chunk_payload(const ReadFile& file, std::span<const WavChunk> chunks,
                                                  std::string_view id) {
    const WavChunk* c = find_chunk(chunks, id, ChunkIdMatch::exact);
    if (!c) return failf("no {}", id);
    // A chunk of size 0 gives an empty payload; only an absent chunk is reported as missing.
    return read_file_range(file, c->offset, c->size);
}

}  // namespace tavik::strip
