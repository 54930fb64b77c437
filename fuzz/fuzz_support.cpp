/*
 * Cuts a fuzz input into numbers and payloads, frames payloads the same way for seeds, and puts
 * files on disk for readers that take a path. Each read goes through `take`, which moves the front
 * of the remaining input out, so fields must be read in the order they were written. What comes
 * out are views into the caller's bytes, not copies.
 */
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik::fuzz {

const std::filesystem::path& scratch_dir() {
    // Destroyed, with everything in it, when the process exits normally.
    static const test::TempDir dir;
    return dir.path();
}

std::filesystem::path write_input(std::string_view name, std::span<const std::byte> bytes) {
    auto path = scratch_dir() / std::string(name);
    test::write_file(path, bytes);
    return path;
}

Input InputReader::take(std::size_t n) {
    n = std::min(n, in_.size());
    Input out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
}

std::uint8_t InputReader::u8() {
    const Input b = take(1);
    return b.empty() ? 0 : b[0];
}

std::uint16_t InputReader::u16() {
    const Input b = take(2);
    std::uint16_t v = 0;
    // With one byte left, 0x34, the loop runs once and gives 0x0034: missing high bytes count as
    // zero.
    for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint16_t>(b[i] << (8 * i));
    return v;
}

std::uint32_t InputReader::u32() {
    const Input b = take(4);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint32_t{b[i]} << (8 * i);
    return v;
}

// The length is consumed first, then cut by `take`: a length of 1000 with 3 bytes left gives those
// 3.
Input InputReader::part() { return take(u32()); }

Input InputReader::rest() { return take(in_.size()); }

InputWriter& InputWriter::u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
}

InputWriter& InputWriter::u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }

InputWriter& InputWriter::u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }

InputWriter& InputWriter::part(std::span<const std::byte> payload) {
    u32(static_cast<std::uint32_t>(payload.size()));
    return rest(payload);
}

InputWriter& InputWriter::part(std::string_view payload) { return part(std::as_bytes(std::span(payload))); }

InputWriter& InputWriter::rest(std::span<const std::byte> payload) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
    bytes.insert(bytes.end(), p, p + payload.size());
    return *this;
}

InputWriter& InputWriter::rest(std::string_view payload) { return rest(std::as_bytes(std::span(payload))); }

std::vector<std::byte> master_with_chunks(std::uint16_t channels, std::uint32_t frames,
                                          std::span<const ChunkPayload> chunks) {
    test::WavSpec spec{.channels = channels, .bits = 16};
    for (const auto& c : chunks) spec.after_data.push_back({c.id, {c.payload.begin(), c.payload.end()}});
    // `frames` is widened first so that the product is computed in size_t; the 2 is the bytes of a
    // 16-bit sample.
    const std::vector<std::byte> silence(std::size_t{frames} * channels * 2);
    return test::build_wav(spec, silence);
}

AdmMasterInput write_adm_master_input(Input input) {
    InputReader in(input);
    AdmMasterInput out;
    // Gives 0 to 1099, so zero channels is possible; 1100 wraps to 0.
    out.channels = static_cast<std::uint16_t>(in.u16() % 1100);
    // Both views point into `input`, so the result must not outlive it.
    out.chna = as_bytes(in.part());
    out.axml = as_bytes(in.rest());
    const ChunkPayload chunks[] = {{"chna", out.chna}, {"axml", out.axml}};
    out.path = write_input("master.wav", master_with_chunks(out.channels, 1, chunks));
    return out;
}

}  // namespace tavik::fuzz
