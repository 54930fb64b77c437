#pragma once
// Test fixtures: WAV/RF64 files of any format, with extra chunks before or after the audio,
// lying sizes, and sparse RF64 files beyond 4 GiB whose data is a hole (only the headers and
// trailing chunks take disk space). Failures throw std::runtime_error (a test failure).
//
//   write_pcm_wav(dir / "a.wav", 48000, 2, samples);            // 24-bit PCM
//   WavSpec spec{.channels = 1, .bits = 32, .format_tag = kFloat, .after_data = {{"axml", bytes_of(xml)}}};
//   write_wav(dir / "b.wav", spec, samples);
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::test {

using Bytes = std::vector<std::byte>;

inline constexpr std::uint16_t kPcm = 1;
inline constexpr std::uint16_t kFloat = 3;
inline constexpr std::uint16_t kExtensible = 0xFFFE;

Bytes bytes_of(std::string_view text);

// Little-endian byte builder for hand-made (often malformed) files and payloads.
struct ByteBuilder {
    Bytes bytes;

    ByteBuilder& raw(std::string_view text);
    ByteBuilder& raw(std::span<const std::byte> data);
    ByteBuilder& u8(std::uint8_t v);
    ByteBuilder& u16(std::uint16_t v);
    ByteBuilder& u24(std::uint32_t v);  // low three bytes
    ByteBuilder& u32(std::uint32_t v);
    ByteBuilder& u64(std::uint64_t v);
    ByteBuilder& f32(float v);
    ByteBuilder& f64(double v);
    ByteBuilder& zeros(std::size_t n);
    // Chunk header (id, size) and payload. `declared` replaces the size field (a lie);
    // `pad` writes the pad byte behind an odd-sized payload.
    ByteBuilder& chunk(std::string_view id, std::span<const std::byte> payload,
                       std::optional<std::uint32_t> declared = std::nullopt, bool pad = true);
    std::size_t size() const { return bytes.size(); }
};

struct ExtraChunk {
    std::string id = {};  // four bytes
    Bytes payload = {};
    std::optional<std::uint32_t> declared_size = std::nullopt;  // header size field, when it should lie
    bool pad = true;                                             // pad byte behind an odd payload
};

struct WavSpec {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    std::uint16_t bits = 24;
    std::uint16_t format_tag = kPcm;  // kPcm or kFloat (the sub-format when extensible)
    bool extensible = false;          // fmt tag 0xFFFE, 40-byte fmt with the sub-format GUID
    std::optional<std::uint32_t> fmt_size = std::nullopt;  // cut or zero-extend the fmt payload
    bool rf64 = false;
    bool ds64 = true;  // RF64: write a ds64 chunk right after the header
    // The data header's size field; default the real size (RF64 with ds64: 0xFFFFFFFF).
    std::optional<std::uint32_t> data_size_field = std::nullopt;
    std::optional<std::uint64_t> ds64_data_size = std::nullopt;  // default the real size
    std::vector<ExtraChunk> before_fmt = {};
    std::vector<ExtraChunk> before_data = {};
    std::vector<ExtraChunk> after_data = {};
    bool write_fmt = true;
    bool write_data = true;
};

// The fmt payload a WavSpec describes (16 bytes PCM, 18 float, 40 extensible; then fmt_size).
Bytes fmt_payload(const WavSpec& spec);

// Samples in a WavSpec's format: integer PCM rounds x·2^(bits-1) half away from zero and
// clamps (8-bit is unsigned with offset 128); float 32/64 as stored.
Bytes encode_samples(const WavSpec& spec, std::span<const float> interleaved);

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

// The whole file as bytes, with `data` as the data chunk's payload.
Bytes build_wav(const WavSpec& spec, std::span<const std::byte> data);

void write_wav(const std::filesystem::path& path, const WavSpec& spec, std::span<const float> interleaved);
void write_wav_bytes(const std::filesystem::path& path, const WavSpec& spec, std::span<const std::byte> data);

// A data chunk of `data_bytes` zero bytes left as a hole in a sparse file. Use rf64 = true
// beyond 4 GiB. Trailing chunks are written behind the hole.
void write_sparse_wav(const std::filesystem::path& path, const WavSpec& spec, std::uint64_t data_bytes);

// A file of `frames` frames written block by block (with its data chunk whole, unlike a
// sparse one): `fill(first_frame, block)` supplies each block's interleaved samples, so a
// long fixture never sits in memory. The data chunk has no lying sizes; use rf64 = true
// beyond 4 GiB.
void write_wav_streamed(const std::filesystem::path& path, const WavSpec& spec, std::uint64_t frames,
                        const std::function<void(std::uint64_t first_frame, std::span<float> block)>& fill);

// Conveniences: integer PCM (16, 24 or 32 bits) and IEEE float (32 or 64 bits).
void write_pcm_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                   std::span<const float> interleaved, std::uint16_t bits = 24);
void write_float_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                     std::span<const float> interleaved, std::uint16_t bits = 32);

}  // namespace tavik::test
