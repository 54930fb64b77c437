#include "strip/new_master.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/io.hpp"
#include "strip/scratch.hpp"

namespace tavik::strip {

Result<SourceIdentity> source_identity(const std::filesystem::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0)
        return fail(fmt::format("stat {}", path.string()), io_error(errno));
    auto index = file_index(path, true);
    if (!index) return fail(fmt::format("stat {}", path.string()), index.error());
    return SourceIdentity{*index, sx.stx_size,
                          static_cast<std::uint64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000ULL + sx.stx_mtime.tv_nsec};
}

Result<std::vector<std::byte>> read_chunk_payload(const std::filesystem::path& path, std::span<const WavChunk> chunks,
                                                  std::string_view id) {
    const WavChunk* c = first_chunk_with_id(chunks, id);
    if (!c) return failf("no {}", id);
    return read_file_range(path, c->offset, c->size);
}

}  // namespace tavik::strip
