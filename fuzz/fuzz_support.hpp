#pragma once
// What the fuzz targets share: a scratch folder of its own per process, the input written
// there as a file (once per input, for the readers that take a path), and the framing of
// inputs that carry more than one payload.
//
// Framed inputs: numbers are little-endian; a part is a u32 length and that many bytes (cut
// to what is left); the rest is whatever follows. Reading past the end gives zeros and
// empty parts, so every byte string is a valid input. The seed generator writes the same
// framing with `InputWriter`.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::fuzz {

using Input = std::span<const std::uint8_t>;

inline std::string_view as_text(Input in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }
inline std::span<const std::byte> as_bytes(Input in) { return std::as_bytes(in); }

// This process's scratch folder, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

// `bytes` as the file `name` of the scratch folder, replacing what was there.
std::filesystem::path write_input(std::string_view name, std::span<const std::byte> bytes);
inline std::filesystem::path write_input(std::string_view name, Input bytes) {
    return write_input(name, as_bytes(bytes));
}

class InputReader {
public:
    explicit InputReader(Input in) : in_(in) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    Input part();
    Input rest();

private:
    Input take(std::size_t n);
    Input in_;
};

struct InputWriter {
    std::vector<std::uint8_t> bytes;
    InputWriter& u8(std::uint8_t v);
    InputWriter& u16(std::uint16_t v);
    InputWriter& u32(std::uint32_t v);
    InputWriter& part(std::span<const std::byte> payload);
    InputWriter& part(std::string_view payload);
    InputWriter& rest(std::span<const std::byte> payload);
    InputWriter& rest(std::string_view payload);
};

// A RIFF WAVE file of `channels` 16-bit PCM channels at 48 kHz with `frames` frames of
// silence and the given chunks (id, payload) after the data chunk: the shape of the masters
// whose ADM payloads the targets take from the input.
struct ChunkPayload {
    std::string id;
    std::span<const std::byte> payload;
};
std::vector<std::byte> master_with_chunks(std::uint16_t channels, std::uint32_t frames,
                                          std::span<const ChunkPayload> chunks);

// The master of the targets that take a chna and an axml payload from the input:
// u16 channel count (taken modulo 1100, a little beyond the largest count a render plan is
// built for), part chna payload, rest axml payload; written as "master.wav" with one frame.
struct AdmMasterInput {
    std::uint16_t channels = 0;
    std::span<const std::byte> chna;
    std::span<const std::byte> axml;
    std::filesystem::path path;
};
AdmMasterInput write_adm_master_input(Input in);

}  // namespace tavik::fuzz
