#pragma once
// WAV, Broadcast Wave and RF64 reading: the header and chunk table (`open_wav`), sample
// decoding, and the reading of the data chunk through a file already open: at any place
// (`DataChunkReader`, which the block stream reads with) or as a stream of interleaved
// float32 in blocks of 65,536 frames (`for_each_block`).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cpu.hpp"
#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/io.hpp"
#include "readers/anomaly.hpp"
#include "readers/chunk.hpp"

namespace tavik {

struct WavInfo {
    std::vector<WavChunk> chunks = {};  // every chunk met, in file order (ds64, fmt and data included)
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;  // RF64: the 64-bit size from ds64
    std::uint32_t sample_rate = 0;
    std::uint16_t format_tag = 0;  // extensible: the first two bytes of the sub-format GUID
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    bool is_rf64 = false;
    // The fmt fields no sample is read by, kept to tell a header that contradicts itself:
    // its block align and byte rate, and an extensible fmt's valid bits and channel mask.
    std::uint16_t block_align = 0;
    std::uint32_t byte_rate = 0;
    std::optional<std::uint16_t> valid_bits = std::nullopt;
    std::optional<std::uint32_t> channel_mask = std::nullopt;
    // An extensible fmt whose sub-format GUID is none of the tag-based ones: the GUID as
    // text, and format_tag stays 0xFFFE.
    std::optional<std::string> unknown_subformat = std::nullopt;
    // The first chunk header whose id is no plausible one (letters, digits, '_', '-' and
    // trailing blanks): a walk that lost step behind a missing pad byte or a size that lies,
    // reading audio or text as a header. Where it lies, its id bytes in hex, the chunk met
    // before it and whether a pad byte is missing (the chunk before it has an odd size, and
    // one byte earlier stands a plausible id).
    struct StrayHeader {
        std::uint64_t at = 0;
        std::string id_hex;
        std::string after;
        bool pad_missing = false;
        // Before the end the RIFF header declares: the file's own chunks lost step there,
        // rather than bytes behind the RIFF (a tag or padding a tool appended) being read.
        bool inside_riff = true;
    };
    std::optional<StrayHeader> stray_header = std::nullopt;
    // The 1 to 7 bytes the file holds of the header of a chunk after the last whole one,
    // inside the RIFF's declared size (a copy cut there); empty for a whole file.
    std::string cut_header = {};
    // The length the RIFF header (or the ds64 of an RF64 file) declares, when the file ends
    // at the end of a whole chunk short of it: a copy cut at a chunk boundary, which no
    // chunk shows. None for a whole file and for writers' placeholder sizes.
    std::optional<std::uint64_t> declared_length = std::nullopt;
    // The same where the RIFF declares no more than 8 bytes beyond the file, every chunk
    // whole: a writer that counted some of the header's own bytes, which loses nothing
    // (riff_end_of). And a RIFF size of 0 with every chunk whole: a writer that never came
    // back to fill it in.
    std::optional<std::uint64_t> overshoot_length = std::nullopt;
    bool unfinished_size = false;
    // Where the RIFF ends by the RIFF header (riff_end_from_header) or an RF64 file's ds64;
    // UINT64_MAX when no size says. The bytes behind it that hold no chunk (a tag or padding
    // a tool appended, never read as chunks), and the first chunk met behind it (the size
    // is short of the chunks: readers that honour it do not see them).
    std::uint64_t riff_end = UINT64_MAX;
    bool riff_end_from_header = true;
    std::uint64_t bytes_after_riff_end = 0;
    std::optional<std::uint64_t> chunk_after_riff_end = std::nullopt;
    // An RF64 data chunk whose size is left to a ds64 that does not come before it: its
    // size is 0, and what the walk reads behind its header may be its samples.
    bool data_without_ds64 = false;
    // The ds64's sample count, and the entries of its table that give a chunk another size
    // than its header: the chunk's id, the table's size and the header's.
    std::optional<std::uint64_t> ds64_sample_count = std::nullopt;
    struct SizeDisagreement {
        std::string id;
        std::uint64_t table_size = 0;
        std::uint64_t header_size = 0;
    };
    std::vector<SizeDisagreement> ds64_table_disagrees = {};
    // A chunk header that could not be read (a failing medium or share): where and why.
    // The chunks from there on are unknown, not absent.
    std::optional<ReadFailure> unreadable_from = std::nullopt;
};

// Frames per block handed to a `for_each_block` consumer (all but the last block).
inline constexpr std::size_t kBlockFrames = 65536;

// A real file has a few dozen chunks. A walk that has lost step (an RF64 data chunk without
// ds64, a wrong pad) reads samples as headers, and silence is one 8-byte "chunk" after
// another; past this many entries the walk ends as it does at an unreadable header.
inline constexpr std::size_t kMaxWavChunks = std::size_t{1} << 20;

inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatFloat = 3;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// The fields of a fmt payload the reader reads, where they lie (little-endian): the first
// six in every fmt; the rest in an extensible one, whose sub-format GUID is a format tag
// and fourteen bytes that say the tag is one. A field lies outside a payload too short for
// it, and is not read there.
struct FmtField {
    std::string_view name;
    std::uint8_t offset = 0;
    std::uint8_t width = 0;  // bytes
};
enum class FmtFieldId : std::uint8_t {
    format_tag, channels, sample_rate, byte_rate, block_align, bits, valid_bits, channel_mask, sub_format,
    sub_format_tail
};
inline constexpr std::array<FmtField, 10> kFmtFields{{{"format tag", 0, 2},
                                                     {"channels", 2, 2},
                                                     {"sample rate", 4, 4},
                                                     {"byte rate", 8, 4},
                                                     {"block align", 12, 2},
                                                     {"bits per sample", 14, 2},
                                                     {"valid bits", 18, 2},
                                                     {"channel mask", 20, 4},
                                                     {"sub-format", 24, 2},
                                                     {"sub-format tail", 26, 14}}};
constexpr const FmtField& fmt_field(FmtFieldId id) { return kFmtFields[static_cast<std::size_t>(id)]; }

// The consumer of one block: interleaved float32 samples of whole frames.
using BlockConsumer = FunctionRef<void(std::span<const float>)>;

// Read the header and chunk table of a RIFF/RF64 WAVE file. The walk ends at the end of the
// file, at an unreadable chunk header, or after kMaxWavChunks entries.
Result<WavInfo> open_wav(const std::filesystem::path& path);
// The same, keeping the file open: a reader that streams the samples after the header (a
// stereo file, a stereo reference) reads the file it read the header of.
struct WavFile {
    ReadFile file;
    WavInfo info;
};
Result<WavFile> open_wav_file(const std::filesystem::path& path);
// The same on a file already open (the master reader reads the rest through that handle).
Result<WavInfo> read_wav_info(ReadFile& file);

// The same in a file's chunk table.
inline const WavChunk* find_chunk(const WavInfo& info, std::string_view id, ChunkIdMatch match) {
    return find_chunk(info.chunks, id, match);
}
inline bool has_chunk(const WavInfo& info, std::string_view id, ChunkIdMatch match) {
    return find_chunk(info, id, match) != nullptr;
}

// Bytes per sample: bits_per_sample / 8, rounded down.
inline std::uint32_t bytes_per_sample(const WavInfo& info) { return info.bits_per_sample / 8u; }

// Decode `out.size()` samples from `bytes` (exactly out.size() × bytes per sample bytes) by the
// info's format tag and bits. Integer PCM maps to [-1, 1).
// (readers/decode.cpp, at the process's processor tier; every tier gives the same floats.)
Status decode_samples(std::span<const std::byte> bytes, const WavInfo& info, std::span<float> out);
// The same at a given tier (one the processor runs), for the tests.
Status decode_samples(std::span<const std::byte> bytes, const WavInfo& info, std::span<float> out, CpuTier tier);

// Why the samples of a file with this header cannot be decoded, in the decoder's words
// ("unsupported PCM format tag=0x0007 bits=24 (bps=3)", "unsupported bits_per_sample = 7",
// "zero channels", an unknown extensible sub-format); none when they can.
std::optional<std::string> undecodable_samples(const WavInfo& info);

// What the header says of itself that the probe tells, appended to `out` in the order it
// tells them: what the fmt says that no reader can play or that contradicts the rest of it;
// the chunks given more than once where each one matters; and where the container's sizes
// disagree with the file of `file_bytes` bytes (bytes behind the RIFF's declared end, a
// RIFF size short of the chunks or of the audio, or past a file whose every chunk is whole,
// or 0; an RF64 data chunk left to a ds64 the file does not have, a ds64 sample count that
// is not the data chunk's frames, a ds64 table entry that gives a chunk another size).
void append_fmt_faults(const WavInfo& info, std::vector<ProbeAnomaly>& out);
void append_repeated_chunks(const WavInfo& info, std::vector<ProbeAnomaly>& out);
void append_container_size_faults(const WavInfo& info, std::uint64_t file_bytes, std::vector<ProbeAnomaly>& out);
// What the container says wrong of itself in its chunk table: the chunks a file of
// `file_bytes` bytes cuts short (only the last one can be) or a walk that lost step, a RIFF
// that declares chunks the file no longer holds, and a chunk header that could not be read,
// in that order. The data chunk's shortfall is the data's fact, not the container's.
std::vector<ProbeAnomaly> container_anomalies(const WavInfo& info, std::uint64_t file_bytes);

// The data chunk of a file read at whatever places a pass asks for, from any thread: the
// block stream's reads (its stages read their shares of each block) and for_each_block's.
// Opening it checks what the reads would meet first, so that both fail alike:
// "unsupported bits_per_sample = 0", "zero channels", the end-of-file error for a first
// block the file cannot supply and an unsupported coding's decoding error, all before a
// buffer is sized from the header.
class DataChunkReader {
public:
    // Blocks of `block_frames` frames (at most kBlockFrames) through a file already open,
    // whose handle is the reader's from then on.
    static Result<DataChunkReader> open(ReadFile file, const WavInfo& info, std::size_t block_frames = kBlockFrames);

    // Bytes and samples of the largest block (the block size in whole frames, fewer for a
    // shorter data chunk); 0 when the data chunk holds no whole frame.
    std::size_t block_bytes() const { return block_bytes_; }
    std::size_t block_samples() const { return block_bytes_ / frame_bytes_ * channels_; }
    // Fills `out` from byte `offset` of the file; decode_samples turns any run of whole
    // samples of it into floats. On failure `failed_at`, when given, receives the first
    // byte that was not read.
    Status read_at(std::uint64_t offset, std::span<std::byte> out, std::uint64_t* failed_at = nullptr) const {
        return file_.pread_exact(offset, out, failed_at);
    }

private:
    DataChunkReader(ReadFile file, std::size_t frame_bytes, std::size_t block_bytes, std::size_t channels)
        : file_(std::move(file)), frame_bytes_(frame_bytes), block_bytes_(block_bytes), channels_(channels) {}
    ReadFile file_;
    std::size_t frame_bytes_ = 1;
    std::size_t block_bytes_ = 0;
    std::size_t channels_ = 0;
};

// Stream the whole data chunk (described by `info`, read from the same file) through the
// file's handle to `consumer`, block by block. Returns after the last block or at the
// first error; a read that fails puts what it could not read in `unread`, when given.
Status for_each_block(ReadFile file, const WavInfo& info, BlockConsumer consumer, ReadFailure* unread = nullptr);
// The same for a pass that can be stopped: `stop` is asked before each block is read, and
// once it says true the stream ends with success, as after the last block.
Status for_each_block_until(ReadFile file, const WavInfo& info, FunctionRef<bool()> stop, BlockConsumer consumer,
                            ReadFailure* unread = nullptr);

}  // namespace tavik
