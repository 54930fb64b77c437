#include "strip/layout.hpp"

#include <cerrno>
#include <functional>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/names.hpp"
#include "core/text.hpp"

namespace tavik::strip {
namespace {

// The ids that must never sit after the RIFF end: a copy there would leave two candidates.
bool is_core_chunk_id(std::string_view id) {
    return id == "fmt " || id == "data" || id == "chna" || id == "axml" || id == "dbmd" || id == "ds64";
}

}  // namespace

Result<std::vector<std::byte>> read_file_range(const ReadFile& file, std::uint64_t offset, std::uint64_t length) {
    const auto context = [&] { return fmt::format("read {} bytes at {}", length, offset); };
    if (length == 0) return std::vector<std::byte>{};
    // A size taken from the file is checked against the file before it is allocated.
    auto size = file.size();
    if (!size) return fail(context(), size.error());
    if (offset > *size || length > *size - offset) return fail(context(), eof_error());
    std::vector<std::byte> buf;
    try {
        buf.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return fail(context(), io_error(ENOMEM));
    }
    if (auto s = file.pread_exact(offset, buf); !s) return fail(context(), s.error());
    return buf;
}

namespace {

// The layout from the header and chunk table; `ds64_head` reads the first 8 bytes of a ds64
// chunk (the 64-bit RIFF size).
Result<RiffLayout> layout_of(WavInfo info, std::uint64_t length, std::span<const std::byte> header,
                             const std::function<Result<std::vector<std::byte>>(const WavChunk&)>& ds64_head) {
    std::uint64_t riff_size = 0;
    if (info.is_rf64) {
        // The 32-bit size of an RF64 header plays no part; ds64 holds the real one, wherever
        // the table has it (one after the RIFF end is refused below).
        const WavChunk* ds64 = find_chunk(info.chunks, "ds64", ChunkIdMatch::exact);
        if (!ds64) return fail("RF64 without ds64");
        auto bytes = ds64_head(*ds64);
        if (!bytes) return fail(bytes.error());
        riff_size = little_endian(*bytes, 8);
    } else {
        riff_size = little_endian(header.subspan(4), 4);
    }
    const std::uint64_t riff_end = riff_size + 8;
    // One missing byte is a final pad byte that the writer left out.
    if (riff_end > length + 1)
        return failf("the file is shorter than its RIFF header says ({} of {} bytes); refusing to rewrite", length,
                     riff_end);

    std::vector<WavChunk> inside;
    std::vector<const WavChunk*> beyond;
    for (const auto& c : info.chunks) {
        if (c.offset - 8 < riff_end) inside.push_back(c);
        else beyond.push_back(&c);
    }
    const std::uint64_t limit = std::min(length, riff_end);
    for (const auto& c : inside)
        if (c.offset > limit || c.size > limit - c.offset)
            return failf("chunk {} runs past the RIFF end; refusing to rewrite", quoted_text(c.id));
    for (const WavChunk* c : beyond)
        if (is_core_chunk_id(c->id))
            return failf("a {} chunk sits after the RIFF end; refusing to guess which one counts", quoted_text(c->id));
    if (!find_chunk(inside, "data", ChunkIdMatch::exact)) return fail("the data chunk is not inside the RIFF");

    RiffLayout out;
    out.info = std::move(info);
    out.info.chunks = std::move(inside);
    out.trailing_bytes = length >= riff_end ? length - riff_end : 0;
    return out;
}

}  // namespace

Result<RiffLayout> riff_layout_of(const Master& master) {
    return layout_of(master.info, master.file_length, master.riff_head,
                     [&](const WavChunk& ds64) -> Result<std::vector<std::byte>> {
                         if (!master.ds64_head) return fail(fmt::format("read 8 bytes at {}", ds64.offset), eof_error());
                         return std::vector<std::byte>(master.ds64_head->begin(), master.ds64_head->end());
                     });
}

}  // namespace tavik::strip
