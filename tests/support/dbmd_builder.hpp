#pragma once
// Builds `dbmd` chunk payloads byte by byte: the version, segments 7, 9 and 10 (or any
// id with any payload), good checksums in either of the two forms met in the field, bad
// checksums, and the optional terminating 0 byte. The checksums are computed here on
// their own, not with the reader's helper, so that a fault there shows in the tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik::test {

enum class DbmdChecksum {
    Good,         // sums both size bytes
    GoodLowByte,  // sums the low size byte only (the published chunk definition)
    Bad,          // wrong under both forms
};

struct DbmdSegmentSpec {
    std::uint8_t id = 0;
    std::vector<std::uint8_t> payload;
    DbmdChecksum checksum = DbmdChecksum::Good;
};

struct DbmdSpec {
    std::uint32_t version = 0x01000006;
    std::vector<DbmdSegmentSpec> segments;
    bool terminate = true;  // append the 0 id byte that ends the list
};

std::vector<std::uint8_t> build_dbmd(const DbmdSpec& spec);

// The same bytes as std::byte, for the WAV writer's chunk payloads.
std::vector<std::byte> as_chunk_bytes(const std::vector<std::uint8_t>& bytes);

// The checksum byte of a payload in the given form (Bad: one that matches neither form).
std::uint8_t dbmd_test_checksum(const std::vector<std::uint8_t>& payload, DbmdChecksum form);

// Segment 7 (Dolby Digital Plus metadata), 96 bytes as the production tools write it.
// Byte 4 holds the centre (bits 5-4) and surround (bits 3-2) mix level codes, byte 5
// the dialnorm code (bits 4-0).
struct Seg7Spec {
    std::uint8_t dialnorm_code = 24;
    std::uint8_t centre_code = 0;
    std::uint8_t surround_code = 0;
    std::size_t size = 96;
};
std::vector<std::uint8_t> dbmd_seg7_payload(const Seg7Spec& s = {});

// Segment 9: frame-rate code in the low four bits of byte 111 (when the payload reaches
// it), the downmix byte at 152 (mode in bits 2-0, bed distribution in bits 7-6).
struct Seg9Spec {
    std::uint8_t frame_rate_code = 0;
    std::uint8_t frame_rate_high_bits = 0x10;  // the upper nibble of byte 111, ignored by readers
    std::uint8_t downmix_byte = 0x83;
    std::size_t size = 248;
};
std::vector<std::uint8_t> dbmd_seg9_payload(const Seg9Spec& s = {});

// One 15-byte trim entry: mode (0 manual, 1 automatic), centre/surround/height trims in
// dB, overhead and listener balance bytes (sign and magnitude).
struct TrimSpec {
    std::uint8_t mode = 1;
    float centre_db = 0.0f;
    float surround_db = 0.0f;
    float height_db = 0.0f;
    std::uint8_t overhead_balance = 0;
    std::uint8_t listener_balance = 0;
};

// Segment 10: sync word, element count, one unused byte, nine trims, then E trim-bypass
// bytes and E binaural render mode bytes, then `padding` zero bytes.
struct Seg10Spec {
    std::array<TrimSpec, 9> trims{};
    std::vector<std::uint8_t> binaural;     // E = binaural.size() unless element_count is set
    std::vector<std::uint8_t> trim_bypass;  // padded with zeros to E
    std::int32_t element_count = -1;        // -1: binaural.size()
    std::size_t padding = 0;
    bool sync = true;
    // Cut the payload to this many bytes (for short segments); -1 keeps it whole.
    std::int64_t truncate_to = -1;
};
std::vector<std::uint8_t> dbmd_seg10_payload(const Seg10Spec& s = {});

// A chunk as the production tools write it: version, segments 7, 9, 10 and the end byte.
DbmdSpec typical_dbmd(const Seg7Spec& s7 = {}, const Seg9Spec& s9 = {}, const Seg10Spec& s10 = {});

}  // namespace tavik::test
