#include "strip/layout.hpp"

#include <cerrno>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "core/io.hpp"

namespace tavik::strip {
namespace {


Result<std::uint64_t> file_length(const std::filesystem::path& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    if (ec) return fail(io_error(ec.value()));
    return static_cast<std::uint64_t>(n);
}

// The ids that must never sit after the RIFF end: a copy there would leave two candidates.
bool is_core_chunk_id(std::string_view id) {
    return id == "fmt " || id == "data" || id == "chna" || id == "axml" || id == "dbmd" || id == "ds64";
}

}  // namespace

Result<std::vector<std::byte>> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                               std::uint64_t length) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    if (auto s = file->seek(offset); !s) return fail(s.error());
    const auto context = [&] { return fmt::format("read {} bytes at {}", length, offset); };
    if (length == 0) return std::vector<std::byte>{};
    // A size taken from the file is checked against the file before it is allocated.
    auto size = file->size();
    if (!size) return fail(context(), size.error());
    if (offset > *size || length > *size - offset) return fail(context(), eof_error());
    std::vector<std::byte> buf;
    try {
        buf.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return fail(context(), io_error(ENOMEM));
    }
    if (auto s = file->read_exact(buf); !s) return fail(context(), s.error());
    return buf;
}

const WavChunk* first_chunk_with_id(std::span<const WavChunk> chunks, std::string_view id) {
    for (const auto& c : chunks)
        if (c.id == id) return &c;
    return nullptr;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The C1 controls, U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Result<RiffLayout> read_riff_layout(const std::filesystem::path& path) {
    auto info = open_wav(path);
    if (!info) return fail(info.error());
    auto length = file_length(path);
    if (!length) return fail(length.error());
    auto header = read_file_range(path, 0, 8);
    if (!header) return fail(header.error());

    std::uint64_t riff_size = 0;
    if (info->is_rf64) {
        // The 32-bit size of an RF64 header plays no part; ds64 holds the real one, wherever
        // the table has it (one after the RIFF end is refused below).
        const WavChunk* ds64 = first_chunk_with_id(info->chunks, "ds64");
        if (!ds64) return fail("RF64 without ds64");
        auto bytes = read_file_range(path, ds64->offset, 8);
        if (!bytes) return fail(bytes.error());
        riff_size = little_endian(*bytes, 8);
    } else {
        riff_size = little_endian(std::span(*header).subspan(4), 4);
    }
    const std::uint64_t riff_end = riff_size + 8;
    // One missing byte is a final pad byte that the writer left out.
    if (riff_end > *length + 1)
        return failf("the file is shorter than its RIFF header says ({} of {} bytes); refusing to rewrite", *length,
                     riff_end);

    std::vector<WavChunk> inside;
    std::vector<const WavChunk*> beyond;
    for (const auto& c : info->chunks) {
        if (c.offset - 8 < riff_end) inside.push_back(c);
        else beyond.push_back(&c);
    }
    const std::uint64_t limit = std::min(*length, riff_end);
    for (const auto& c : inside)
        if (c.offset > limit || c.size > limit - c.offset)
            return failf("chunk {} runs past the RIFF end; refusing to rewrite", quoted_text(c.id));
    for (const WavChunk* c : beyond)
        if (is_core_chunk_id(c->id))
            return failf("a {} chunk sits after the RIFF end; refusing to guess which one counts", quoted_text(c->id));
    if (!first_chunk_with_id(inside, "data")) return fail("the data chunk is not inside the RIFF");

    RiffLayout out;
    out.info = std::move(*info);
    out.info.chunks = std::move(inside);
    out.trailing_bytes = *length >= riff_end ? *length - riff_end : 0;
    return out;
}

}  // namespace tavik::strip
