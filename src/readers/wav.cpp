#include "readers/wav.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bytes.hpp"
#include "core/io.hpp"
#include "core/text.hpp"
#include "readers/riff_walk.hpp"

namespace tavik {

namespace {

constexpr std::uint32_t kSizeFromDs64 = 0xFFFFFFFFu;
// The fmt bytes read: up to the end of its last field.
constexpr std::size_t kFmtReadMax = fmt_field(FmtFieldId::sub_format_tail).offset + fmt_field(FmtFieldId::sub_format_tail).width;
static_assert(kFmtReadMax == 40);
// The 14 bytes behind the tag in every tag-based WAVE_FORMAT_EXTENSIBLE sub-format GUID.
constexpr std::array<unsigned char, fmt_field(FmtFieldId::sub_format_tail).width> kSubformatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A GUID as it is written: its first three fields little-endian, the rest byte by byte.
std::string guid_text(std::span<const std::byte> g) {
    const auto b = [&](std::size_t i) { return std::to_integer<unsigned>(g[i]); };
    return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       load_le<std::uint32_t>(g.data()), load_le<std::uint16_t>(g.data() + 4),
                       load_le<std::uint16_t>(g.data() + 6), b(8), b(9), b(10), b(11), b(12), b(13), b(14), b(15));
}

}  // namespace

Result<WavInfo> open_wav(const std::filesystem::path& path) {
    auto wav = open_wav_file(path);
    if (!wav) return fail(wav.error());
    return std::move(wav->info);
}

Result<WavFile> open_wav_file(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(fmt::format("open {}", path.string()), file.error());
    auto info = read_wav_info(*file);
    if (!info) return fail(info.error());
    return WavFile{std::move(*file), std::move(*info)};
}

Result<Ds64> read_ds64(ReadFile& file, const WavChunk& chunk, std::uint64_t file_length) {
    // The sizes and sample count, then the table of other chunks' sizes.
    constexpr std::size_t kFields = 28;
    std::array<std::byte, kFields + kMaxDs64TableEntries * 12> fields{};
    Ds64 ds64;
    if (chunk.size == 0) return ds64;
    if (sat_add(chunk.offset, chunk.size) > file_length) return fail("read ds64", eof_error());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size, fields.size()));
    if (auto s = file.read_exact_at(chunk.offset, std::span(fields).first(want)); !s) return fail("read ds64", s.error());
    if (want < 16) return ds64;
    ds64.riff_size = load_le<std::uint64_t>(fields.data());
    ds64.data_size = load_le<std::uint64_t>(fields.data() + 8);
    if (want >= 24) ds64.sample_count = load_le<std::uint64_t>(fields.data() + 16);
    if (want >= kFields) {
        const std::uint64_t entries =
                std::min<std::uint64_t>(load_le<std::uint32_t>(fields.data() + 24), (want - kFields) / 12);
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::byte* e = fields.data() + kFields + i * 12;
            ds64.table.push_back({utf8_lossy(std::span(e, 4)), load_le<std::uint64_t>(e + 4)});
        }
    }
    return ds64;
}

Result<RiffWalk> walk_riff_chunks(ReadFile& file, FunctionRef<Result<bool>(const WavChunk&)> visit) {
    auto file_len = file.size();
    if (!file_len) return fail(file_len.error());
    RiffWalk walk;
    walk.file_length = *file_len;

    std::array<std::byte, 12> header{};
    if (auto s = file.read_exact(header); !s) return fail("read RIFF header", s.error());
    // BW64 is the same layout under another id.
    walk.is_rf64 = std::memcmp(header.data(), "RF64", 4) == 0 || std::memcmp(header.data(), "BW64", 4) == 0;
    const bool riff = walk.is_rf64 || std::memcmp(header.data(), "RIFF", 4) == 0;
    const bool wave = std::memcmp(header.data() + 8, "WAVE", 4) == 0;
    if (!riff) {
        std::array<unsigned, 4> magic{};
        for (std::size_t i = 0; i < 4; ++i) magic[i] = static_cast<unsigned>(header[i]);
        return failf("not a RIFF/RF64 file (magic = [{}])", fmt::join(magic, ", "));
    }
    if (!wave) return fail("not a WAVE file");

    std::optional<std::uint64_t> ds64_data_size;
    // Where the RIFF ends by its header: RF64 keeps the size in ds64 (unknown without one).
    const std::uint32_t riff_declared = load_le<std::uint32_t>(header.data() + 4);
    walk.riff_end = walk.is_rf64 && riff_declared == kSizeFromDs64 ? UINT64_MAX : std::uint64_t{riff_declared} + 8;
    walk.riff_end_meant = riff_declared != kSizeFromDs64 && riff_declared != 0;
    walk.riff_size_zero = riff_declared == 0;
    std::uint64_t pos = 12;
    std::size_t met = 0;
    ReadWindow window(file);
    while (sat_add(pos, 8) <= *file_len) {
        if (met >= kMaxWavChunks) {
            walk.capped = true;
            walk.walked_to_end = false;
            break;
        }
        std::array<std::byte, 8> chunk_header{};
        auto got = window.read(pos, chunk_header);
        if (!got) {
            // The medium fails here: what lies behind is unknown, which is not the end of
            // the file. The header reader says so rather than list fewer chunks.
            walk.unreadable = ReadFailure{pos, got.error()};
            walk.walked_to_end = false;
            break;
        }
        if (!*got) {
            walk.walked_to_end = false;
            break;
        }
        // Behind the RIFF's declared end: a chunk there is one the RIFF size leaves out
        // (readers disagree on it), anything else is no chunk of the file.
        if (walk.riff_end_meant && pos >= walk.riff_end && !walk.chunk_after_riff_end) {
            if (!plausible_chunk_header(chunk_header, pos, *file_len)) break;
            walk.chunk_after_riff_end = pos;
        }
        WavChunk chunk;
        chunk.id = utf8_lossy(std::span(chunk_header).first(4));
        const std::uint32_t declared = load_le<std::uint32_t>(chunk_header.data() + 4);
        chunk.offset = pos + 8;
        chunk.size = declared;
        // Only an RF64 file keeps its data size in ds64: in a plain RIFF file 0xFFFFFFFF is
        // a size like any other, and taking 0 for it would read the samples as chunks.
        if (declared == kSizeFromDs64 && walk.is_rf64) {
            if (chunk.id == "data") {
                chunk.size = ds64_data_size.value_or(0);
                walk.data_without_ds64 = !ds64_data_size;
            } else {
                for (const auto& entry : walk.ds64_table)
                    if (entry.id == chunk.id) chunk.size = entry.size;
            }
        }
        // A ds64 in a plain RIFF file is read the same way but never used.
        if (chunk.id == "ds64") {
            auto ds64 = read_ds64(file, chunk, *file_len);
            if (!ds64) return fail(ds64.error());
            if (walk.is_rf64 && ds64->data_size) {
                ds64_data_size = ds64->data_size;
                if (walk.riff_end == UINT64_MAX) {
                    walk.riff_end = sat_add(*ds64->riff_size, 8);
                    walk.riff_end_meant = *ds64->riff_size != kSizeFromDs64 && *ds64->riff_size != UINT64_MAX &&
                                          *ds64->riff_size != 0;
                    walk.riff_size_zero = *ds64->riff_size == 0;
                    walk.riff_end_from_header = false;
                }
                walk.ds64_sample_count = ds64->sample_count;
                walk.ds64_table = std::move(ds64->table);
            }
        }

        auto go_on = visit(chunk);
        if (!go_on) return fail(go_on.error());
        ++met;
        if (!*go_on) {
            walk.walked_to_end = false;
            break;
        }
        walk.payload_end = sat_add(chunk.offset, chunk.size);
        pos = sat_add(walk.payload_end, chunk.size & 1u);
    }
    walk.end_pos = pos;
    return walk;
}

RiffEnd riff_end_of(const RiffWalk& walk) {
    const std::uint64_t file_length = walk.file_length;
    RiffEnd end;
    const std::uint64_t pos = walk.end_pos;
    // Bytes behind the RIFF's end that no chunk claims: a tag or padding a tool appended.
    if (walk.riff_end_meant && !walk.chunk_after_riff_end && !walk.data_without_ds64 && !walk.unreadable &&
        !walk.capped && walk.riff_end < file_length && pos >= walk.riff_end)
        end.bytes_after_riff_end = file_length - std::max(walk.riff_end, std::min(pos, file_length));
    // The walk ran to the end of the file and stopped short of a whole header: a copy cut
    // in the header of a chunk that comes after the last one held.
    if (!walk.capped && !walk.unreadable && pos < file_length && file_length - pos < 8 && pos < walk.riff_end)
        end.cut_header_bytes = static_cast<std::size_t>(file_length - pos);
    // Every chunk whole: the file ends where its last whole chunk does (or a pad byte short
    // of it, which no reader misses).
    const bool whole = walk.walked_to_end && walk.payload_end <= file_length && pos >= file_length;
    // Yet the RIFF says more follows: whole chunks behind it were lost with nothing to show
    // for it, unless what it says more is no more than its own header's bytes. A last chunk
    // that runs past the end is cut already.
    if (whole && walk.riff_end_meant && walk.riff_end > pos) {
        if (walk.riff_end - file_length > kRiffOvershootSlack) end.declared_length = walk.riff_end;
        else end.overshoot_length = walk.riff_end;
    }
    end.unfinished_size = whole && walk.riff_size_zero;
    return end;
}

bool known_chunk_id(std::string_view id) {
    return std::find(kKnownChunkIds.begin(), kKnownChunkIds.end(), id) != kKnownChunkIds.end();
}

bool plausible_chunk_header(std::span<const std::byte, 8> header, std::uint64_t at, std::uint64_t file_length) {
    const std::string_view id(reinterpret_cast<const char*>(header.data()), 4);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return false;
    if (known_chunk_id(id)) return true;
    const std::uint64_t size = load_le<std::uint32_t>(header.data() + 4);
    return sat_add(sat_add(at, 8), size) <= file_length;
}

namespace {

// Whether an id looks like one writers use: letters, digits, '_' and '-', blanks only
// padding its end ("fmt ", "PAD ").
bool plausible_id(std::string_view id) {
    if (id.size() != 4 || id.front() == ' ') return false;
    const std::size_t text = id.find_last_not_of(' ') + 1;
    return std::all_of(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(text), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    });
}

// The header at `at` (whose id reads `id`) when its id is no plausible one: its bytes in
// hex, with what lies before it.
std::optional<WavInfo::StrayHeader> stray_header_at(ReadFile& file, const WavChunk& chunk, const WavInfo& info,
                                                    std::uint64_t file_length) {
    const std::uint64_t at = chunk.offset - 8;
    // Letters of a text or of samples can spell an id: taken for a chunk only when its size
    // fits in the file too, or it names a chunk the readers know (which a cut copy leaves
    // short).
    if (plausible_id(chunk.id) && (known_chunk_id(chunk.id) || chunk.size <= file_length - std::min(file_length, chunk.offset)))
        return std::nullopt;
    std::array<std::byte, 4> id{};
    if (!file.read_exact_at(at, id)) return std::nullopt;
    WavInfo::StrayHeader stray{at, fmt::format("0x{:02x}{:02x}{:02x}{:02x}", std::to_integer<unsigned>(id[0]),
                                               std::to_integer<unsigned>(id[1]), std::to_integer<unsigned>(id[2]),
                                               std::to_integer<unsigned>(id[3])),
                               info.chunks.empty() ? std::string("the RIFF header") : info.chunks.back().id, false};
    if (!info.chunks.empty() && info.chunks.back().size % 2 == 1) {
        std::array<std::byte, 4> earlier{};
        stray.pad_missing = file.read_exact_at(at - 1, earlier) &&
                            plausible_id(std::string_view(reinterpret_cast<const char*>(earlier.data()), 4));
    }
    return stray;
}

}  // namespace

Result<WavInfo> read_wav_info(ReadFile& file) {
    auto file_len = file.size();
    if (!file_len) return fail(file_len.error());
    WavInfo info;
    bool have_fmt = false;
    bool have_data = false;
    auto walk = walk_riff_chunks(file, [&](const WavChunk& c) -> Result<bool> {
        if (!info.stray_header) info.stray_header = stray_header_at(file, c, info, *file_len);
        if (c.id == "fmt ") {
            if (c.size == 0) return fail("truncated fmt chunk");
            std::array<std::byte, kFmtReadMax> fmt_bytes{};
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kFmtReadMax));
            if (auto s = file.read_exact_at(c.offset, std::span(fmt_bytes).first(want)); !s) return fail(s.error());
            if (c.size < 16) return fail("truncated fmt chunk");
            const auto holds = [&](FmtFieldId f) {
                return c.size >= std::uint64_t{fmt_field(f).offset} + fmt_field(f).width;
            };
            const auto u16 = [&](FmtFieldId f) { return load_le<std::uint16_t>(fmt_bytes.data() + fmt_field(f).offset); };
            const auto u32 = [&](FmtFieldId f) { return load_le<std::uint32_t>(fmt_bytes.data() + fmt_field(f).offset); };
            info.format_tag = u16(FmtFieldId::format_tag);
            info.channels = u16(FmtFieldId::channels);
            info.sample_rate = u32(FmtFieldId::sample_rate);
            info.byte_rate = u32(FmtFieldId::byte_rate);
            info.block_align = u16(FmtFieldId::block_align);
            info.bits_per_sample = u16(FmtFieldId::bits);
            info.valid_bits.reset();
            info.channel_mask.reset();
            info.unknown_subformat.reset();
            if (info.format_tag == kFormatExtensible && holds(FmtFieldId::channel_mask)) {
                info.valid_bits = u16(FmtFieldId::valid_bits);
                info.channel_mask = u32(FmtFieldId::channel_mask);
            }
            if (info.format_tag == kFormatExtensible && holds(FmtFieldId::sub_format)) {
                // A tag-based sub-format is the tag followed by one fixed tail; any other
                // GUID names a coding this reader does not know.
                const FmtField& tail = fmt_field(FmtFieldId::sub_format_tail);
                if (holds(FmtFieldId::sub_format_tail) &&
                    !std::equal(kSubformatTail.begin(), kSubformatTail.end(),
                                reinterpret_cast<const unsigned char*>(fmt_bytes.data()) + tail.offset))
                    info.unknown_subformat = guid_text(
                            std::span(fmt_bytes).subspan(fmt_field(FmtFieldId::sub_format).offset, 16));
                else
                    info.format_tag = u16(FmtFieldId::sub_format);
            }
            have_fmt = true;
        } else if (c.id == "data") {
            info.data_offset = c.offset;
            info.data_size = c.size;
            have_data = true;
        }
        info.chunks.push_back(c);
        return true;
    });
    if (!walk) return fail(walk.error());
    const RiffEnd end = riff_end_of(*walk);
    info.is_rf64 = walk->is_rf64;
    if (end.cut_header_bytes > 0) {
        info.cut_header.resize(end.cut_header_bytes);
        if (auto s = file.read_exact_at(walk->end_pos, std::as_writable_bytes(std::span(info.cut_header))); !s)
            return fail(s.error());
    }
    info.declared_length = end.declared_length;
    info.overshoot_length = end.overshoot_length;
    info.unfinished_size = end.unfinished_size;
    info.riff_end = walk->riff_end;
    info.riff_end_from_header = walk->riff_end_from_header;
    info.bytes_after_riff_end = end.bytes_after_riff_end;
    info.chunk_after_riff_end = walk->chunk_after_riff_end;
    info.data_without_ds64 = walk->data_without_ds64;
    info.ds64_sample_count = walk->ds64_sample_count;
    // Table entries that give a chunk another size than its header does.
    for (const auto& entry : walk->ds64_table)
        if (const WavChunk* c = find_chunk(info.chunks, entry.id, ChunkIdMatch::exact); c && c->size != entry.size)
            info.ds64_table_disagrees.push_back({entry.id, entry.size, c->size});
    if (info.stray_header) info.stray_header->inside_riff = info.stray_header->at < walk->riff_end;
    // Without its format or its audio the file cannot be read at all: the read's error.
    if (walk->unreadable && (!have_fmt || !have_data))
        return fail(fmt::format("read chunk header at byte {}", walk->unreadable->byte), walk->unreadable->error);
    info.unreadable_from = walk->unreadable;

    // A walk that stopped at its cap has not seen the whole file: say so rather than
    // claim that a chunk further on is missing.
    const auto cap_text = [] { return fmt::format("the chunk walk stopped at its limit of {} chunks", kMaxWavChunks); };
    if (!have_fmt) return walk->capped ? fail("missing fmt chunk", Error(cap_text())) : fail("missing fmt chunk");
    if (!have_data) return walk->capped ? fail("missing data chunk", Error(cap_text())) : fail("missing data chunk");
    return info;
}

std::optional<std::string> undecodable_samples(const WavInfo& info) {
    if (info.channels == 0) return "zero channels";
    if (info.bits_per_sample < 8) return fmt::format("unsupported bits_per_sample = {}", info.bits_per_sample);
    if (info.unknown_subformat)
        return fmt::format("unsupported WAVE_FORMAT_EXTENSIBLE sub-format {}", *info.unknown_subformat);
    if (info.format_tag == kFormatExtensible)
        return fmt::format("WAVE_FORMAT_EXTENSIBLE without its sub-format: {}",
                           decode_samples({}, info, {}).error().message);
    if (auto s = decode_samples({}, info, {}); !s) return s.error().message;
    return std::nullopt;
}

Result<DataChunkReader> DataChunkReader::open(ReadFile file, const WavInfo& info, std::size_t block_frames_wanted) {
    if (info.bits_per_sample < 8) return fail("unsupported bits_per_sample = 0");
    if (info.channels == 0) return fail("zero channels");
    auto file_len = file.size();
    if (!file_len) return fail(file_len.error());
    const std::uint64_t frame_bytes = std::uint64_t{info.channels} * bytes_per_sample(info);
    if (info.data_size < frame_bytes) return DataChunkReader(std::move(file), frame_bytes, 0, info.channels);

    // Sizes come from the header: a block holds no more frames than the data chunk
    // declares. A first block the file cannot supply fails as its read would, and an
    // unsupported format fails as its decoding would, both before anything is sized by
    // them; so every buffer sized by block_bytes() is backed by bytes really in the file.
    const std::uint64_t block_frames = std::min<std::uint64_t>(
        std::clamp<std::uint64_t>(block_frames_wanted, 1, kBlockFrames), info.data_size / frame_bytes);
    const std::uint64_t block_bytes = block_frames * frame_bytes;
    const std::uint64_t available = *file_len > info.data_offset ? *file_len - info.data_offset : 0;
    if (block_bytes > available) return fail(eof_error());
    if (auto s = decode_samples({}, info, {}); !s) return fail(s.error());
    return DataChunkReader(std::move(file), frame_bytes, static_cast<std::size_t>(block_bytes), info.channels);
}

namespace {

// Every block of the reader's data chunk as read and decoded, in file order, until `stop`
// says true.
Status stream_blocks(Result<DataChunkReader> reader, const WavInfo& info, FunctionRef<bool()> stop,
                     BlockConsumer consumer, ReadFailure* unread) {
    if (!reader) return fail(reader.error());
    const std::size_t block_samples = reader->block_samples();
    if (block_samples == 0) return {};
    const std::size_t block_bytes = reader->block_bytes();
    std::unique_ptr<std::byte[]> raw(new (std::nothrow) std::byte[block_bytes]);
    std::unique_ptr<float[]> floats(new (std::nothrow) float[block_samples]);
    if (!raw || !floats)
        return failf("cannot allocate sample buffers for {} frames of {} channels of {} bytes",
                     block_samples / info.channels, info.channels, bytes_per_sample(info));
    const std::uint64_t frame_bytes = std::uint64_t{info.channels} * bytes_per_sample(info);
    std::uint64_t offset = info.data_offset;
    std::uint64_t left = info.data_size / frame_bytes * frame_bytes;
    for (;;) {
        if (stop() || left == 0) return {};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, left));
        const std::span<std::byte> bytes(raw.get(), n);
        std::uint64_t failed_at = offset;
        if (auto s = reader->read_at(offset, bytes, &failed_at); !s) {
            if (unread) *unread = ReadFailure{failed_at, s.error()};
            return fail(s.error());
        }
        const std::span<float> samples(floats.get(), n / bytes_per_sample(info));
        if (auto s = decode_samples(bytes, info, samples); !s) return fail(s.error());
        consumer(samples);
        offset += n;
        left -= n;
    }
}

}  // namespace

Status for_each_block(ReadFile file, const WavInfo& info, BlockConsumer consumer, ReadFailure* unread) {
    return for_each_block_until(std::move(file), info, [] { return false; }, consumer, unread);
}

Status for_each_block_until(ReadFile file, const WavInfo& info, FunctionRef<bool()> stop, BlockConsumer consumer,
                            ReadFailure* unread) {
    return stream_blocks(DataChunkReader::open(std::move(file), info), info, stop, consumer, unread);
}

// What the fmt says that no reader can play, or that contradicts the rest of it.
void append_fmt_faults(const WavInfo& info, std::vector<ProbeAnomaly>& out) {
    if (auto why = undecodable_samples(info)) {
        out.push_back({ChunkSubject{"fmt"}, AnomalyKind::SampleFormat, std::move(*why)});
        return;
    }
    // Stored in whole bytes, as every coding read here is.
    const std::uint64_t frame = std::uint64_t{info.channels} * ((info.bits_per_sample + 7u) / 8u);
    if (info.block_align != frame)
        out.push_back({ChunkSubject{"fmt"}, AnomalyKind::FrameSize,
                       fmt::format("block align {} bytes; {} channels of {} bits make frames of {}", info.block_align,
                                   info.channels, info.bits_per_sample, frame)});
    std::vector<std::string> lies;
    if (std::uint64_t{info.byte_rate} != frame * info.sample_rate)
        lies.push_back(fmt::format("byte rate {}; {} Hz frames of {} bytes make {}", info.byte_rate, info.sample_rate,
                                   frame, frame * info.sample_rate));
    if (info.valid_bits && *info.valid_bits > info.bits_per_sample)
        lies.push_back(fmt::format("{} valid bits in samples of {}", *info.valid_bits, info.bits_per_sample));
    if (info.channel_mask && static_cast<unsigned>(std::popcount(*info.channel_mask)) > info.channels)
        lies.push_back(fmt::format("channel mask 0x{:08x} names {} speakers for {} channels", *info.channel_mask,
                                   std::popcount(*info.channel_mask), info.channels));
    if (!lies.empty())
        out.push_back({ChunkSubject{"fmt"}, AnomalyKind::FmtFields, fmt::format("{}", fmt::join(lies, "; "))});
}

// The chunks a master holds more than one of, where each one matters.
void append_repeated_chunks(const WavInfo& info, std::vector<ProbeAnomaly>& out) {
    for (const std::string_view id : {"fmt ", "data", "chna", "axml", "dbmd"}) {
        std::vector<std::uint64_t> at;
        for (const WavChunk& c : info.chunks)
            if (c.id == id) at.push_back(c.offset - 8);
        if (at.size() < 2) continue;
        const std::string name(trim_unicode_space_end(id));
        const bool last = id == "fmt " || id == "data";
        out.push_back({ChunkSubject{name}, AnomalyKind::ChunkGivenTwice,
                       fmt::format("{} {} chunks, at bytes {}; the {} one was read", at.size(), name, fmt::join(at, ", "),
                                   last ? "last" : "first")});
    }
}

// Where the container's sizes disagree with the file: bytes behind the RIFF's declared end,
// a RIFF size short of the chunks (or of the audio), an RF64 data chunk left to a ds64 the
// file does not have, a ds64 sample count that is not the data chunk's frames, and a ds64
// table entry that gives a chunk another size than its header.
void append_container_size_faults(const WavInfo& info, std::uint64_t file_bytes, std::vector<ProbeAnomaly>& out) {
    const std::string container = info.is_rf64 ? "RF64" : "RIFF";
    if (info.bytes_after_riff_end > 0)
        out.push_back({FileSubject{container}, AnomalyKind::BytesAfterRiff,
                       fmt::format("{} bytes after the RIFF end", info.bytes_after_riff_end)});
    if (info.chunk_after_riff_end && !info.chunks.empty()) {
        std::uint64_t end = 0;
        for (const WavChunk& c : info.chunks) end = std::max(end, c.offset + c.size + c.size % 2);
        if (file_bytes != 0) end = std::min(end, file_bytes);
        const bool audio = info.data_offset + info.data_size > info.riff_end;
        out.push_back({FileSubject{container}, audio ? AnomalyKind::RiffShortOfAudio : AnomalyKind::RiffShortOfChunks,
                       fmt::format("readers disagree on the RIFF size: the {} declares {} bytes, the chunks run to {}",
                                   info.riff_end_from_header ? "RIFF header" : "ds64", info.riff_end, end)});
    }
    // Where the size was read: a writer that counts the header's own bytes, or one that
    // never came back to its header, loses nothing of the file; told, never a cut.
    const std::string sized_by = info.riff_end_from_header ? container + " header" : std::string("ds64");
    if (info.overshoot_length && file_bytes != 0)
        out.push_back({FileSubject{container}, AnomalyKind::RiffPastFile,
                       fmt::format("the {} declares {} bytes; the file holds {}, every chunk whole", sized_by,
                                   *info.overshoot_length, file_bytes)});
    if (info.unfinished_size)
        out.push_back({FileSubject{container}, AnomalyKind::RiffSizeZero,
                       fmt::format("the {} declares a RIFF size of 0; the file holds {} bytes, every chunk whole",
                                   sized_by, file_bytes)});
    if (info.data_without_ds64) out.push_back({FileSubject{container}, AnomalyKind::NoDs64, "no ds64 chunk"});
    const std::uint64_t frame_bytes = std::uint64_t{bytes_per_sample(info)} * info.channels;
    // 0 is what a writer leaves that does not count: it claims nothing.
    if (info.is_rf64 && info.ds64_sample_count && *info.ds64_sample_count != 0 && frame_bytes != 0 &&
        *info.ds64_sample_count != info.data_size / frame_bytes)
        out.push_back({FileSubject{container}, AnomalyKind::Ds64SampleCount,
                       fmt::format("readers disagree on the sample count: the ds64 gives {}, the data chunk holds {} "
                                   "frames",
                                   *info.ds64_sample_count, info.data_size / frame_bytes)});
    for (const auto& d : info.ds64_table_disagrees)
        out.push_back({FileSubject{container}, AnomalyKind::Ds64Table,
                       fmt::format("readers disagree on the {} size: the ds64 table gives {} bytes, its header {}",
                                   d.id, d.table_size, d.header_size)});
}

namespace {

// The chunk a file ends inside the 8-byte header of, when the bytes there name none.
constexpr std::string_view kUnnamedChunk = "unnamed";
// How the detail of a walk that lost step begins.
constexpr std::string_view kNoChunkHeader = "no chunk header after ";

}  // namespace

// What the container says wrong of itself, in the order a probe tells it: chunks the file
// cuts short (only the last one can be) or a walk that lost step, a RIFF that declares
// chunks the file no longer holds, and a chunk header that could not be read. The data
// chunk's shortfall is the data's fact, not the container's.
std::vector<ProbeAnomaly> container_anomalies(const WavInfo& info, std::uint64_t file_bytes) {
    std::vector<ProbeAnomaly> cut;
    // A "chunk" whose id is no plausible one is a walk that lost step (a missing pad byte, a
    // size that lies): from there on it reads bytes of audio or text as headers. It is told
    // once, where the step was lost and with those bytes in hex, rather than as chunks named
    // after them, whether or not one of them runs past the end of the file. Bytes behind
    // the RIFF's declared end are no chunks of the file and are told only when they would
    // show as a cut chunk.
    const auto& stray = info.stray_header;
    bool stray_told = false;
    const auto tell_stray = [&] {
        if (std::exchange(stray_told, true)) return;
        cut.push_back({ChunkSubject{stray->id_hex}, AnomalyKind::LostStep,
                       stray->pad_missing
                               ? fmt::format("{}{}: a missing pad byte?", kNoChunkHeader, stray->after)
                               : fmt::format("{}{} at byte {} (its bytes read {}): the size of the {} chunk is wrong?",
                                             kNoChunkHeader, stray->after, stray->at, stray->id_hex, stray->after)});
    };
    // Behind an RF64 data chunk whose size was left to a missing ds64 the walk reads the
    // samples as headers: the missing ds64 is told, not what the samples spell.
    const auto after_lost_data = [&](std::uint64_t offset) { return info.data_without_ds64 && offset >= info.data_offset; };
    if (file_bytes != 0)
        for (const WavChunk& c : info.chunks) {
            if (c.id == "data" || c.offset > file_bytes || c.size <= file_bytes - c.offset || after_lost_data(c.offset))
                continue;
            if (stray && stray->at + 8 <= c.offset) {
                tell_stray();
                continue;
            }
            cut.push_back({ChunkSubject{c.id}, AnomalyKind::ChunkCutShort,
                           fmt::format("the {} chunk declares {} bytes; the file holds {}", c.id, c.size,
                                       file_bytes - c.offset)});
        }
    if (stray && stray->inside_riff && !after_lost_data(stray->at)) tell_stray();
    // A copy cut inside the 8-byte header of a chunk: named after the chunk when the file
    // holds its id, else "unnamed"; the detail names the chunk it follows. Behind a walk that
    // lost step, the bytes there are no header at all.
    if (!info.cut_header.empty() && !stray_told && !info.data_without_ds64) {
        const std::size_t held = info.cut_header.size();
        const std::string_view head = std::string_view(info.cut_header).substr(0, 4);
        const bool named = head.size() == 4 && std::ranges::all_of(head, [](char c) { return c >= 0x20 && c < 0x7f; });
        const std::string id = named ? std::string(head) : std::string(kUnnamedChunk);
        const std::string after = info.chunks.empty() ? "the RIFF header" : info.chunks.back().id;
        cut.push_back({ChunkSubject{id}, AnomalyKind::ChunkCutShort,
                       named ? fmt::format("the file ends {} bytes into the 8-byte header of the {} chunk after {}",
                                           held, id, after)
                             : fmt::format("the file ends {} bytes into the 8-byte header of a chunk after {}", held,
                                           after)});
    }

    // A copy cut where a chunk ends: the RIFF declares chunks the file no longer holds.
    const std::string_view container = info.is_rf64 ? "RF64" : "RIFF";
    if (info.declared_length && file_bytes != 0)
        cut.push_back({FileSubject{std::string(container)}, AnomalyKind::ChunkCutShort,
                       fmt::format("the {} header declares {} bytes; the file holds {}", container,
                                   *info.declared_length, file_bytes)});
    // The chunks behind a header that could not be read are unknown, not absent.
    if (info.unreadable_from) {
        ProbeAnomaly a = unreadable_chunk(container, *info.unreadable_from);
        a.subject = FileSubject{std::string(container)};
        a.detail += "; the chunks from there on are unknown";
        cut.push_back(std::move(a));
    }
    return cut;
}

}  // namespace tavik
