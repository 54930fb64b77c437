/*
 * Supplies the low-level reads that the descriptor parsers are built on: bit fields, leb128
 * numbers, strings, OBU headers and parameter definitions. The fixed-width reads all go through
 * read_bits, which holds the bounds check and moves the position. The reader functions return
 * errors for bad input, whereas the OBU header parser works on a plain span and returns nullopt.
 */
#include "readers/iamf_obu.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/try.hpp"

namespace tavik {

// Most significant byte first, so a four-character code reads in stream order: 0x4F707573 becomes
// "Opus".
std::array<std::uint8_t, 4> iamf_be_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Result<std::uint64_t> IamfBitReader::read_bits(unsigned n) {
    const std::uint64_t total = static_cast<std::uint64_t>(bytes.size()) * 8;
    // Checked before anything is consumed, so a failed read leaves the position alone. Subtracting
    // from total avoids an overflow in bit_pos + n.
    if (n == 0 || n > 64 || bit_pos > total || n > total - bit_pos) return fail(kIamfShort);
    std::uint64_t v = 0;
    while (n > 0) {
        const auto byte = bytes[bit_pos / 8];
        const unsigned offset = bit_pos % 8;
        const unsigned avail = 8 - offset;
        const unsigned take = std::min(avail, n);
        // Bits are taken from the high end of the byte. With 0xB4 (10110100), a 3-bit read shifts
        // by 5 and gives 5; a following 5-bit read gives 20.
        const unsigned bits = (static_cast<unsigned>(byte) >> (avail - take)) & ((1u << take) - 1);
        v = (v << take) | bits;
        bit_pos += take;
        n -= take;
    }
    return v;
}

Result<std::uint8_t> IamfBitReader::read_u8() {
    auto v = read_bits(8);
    if (!v) return fail(v.error());
    return static_cast<std::uint8_t>(*v);
}
Result<std::uint16_t> IamfBitReader::read_u16() {
    auto v = read_bits(16);
    if (!v) return fail(v.error());
    return static_cast<std::uint16_t>(*v);
}
Result<std::uint32_t> IamfBitReader::read_u32() {
    auto v = read_bits(32);
    if (!v) return fail(v.error());
    return static_cast<std::uint32_t>(*v);
}

Status IamfBitReader::skip_bytes(std::uint64_t n) {
    // Comparing n before the multiplication makes a huge declared size fail instead of wrapping
    // bit_pos.
    if (!aligned() || n > remaining_bytes()) return fail(kIamfShort);
    bit_pos += n * 8;
    return {};
}

std::span<const std::uint8_t> IamfBitReader::rest() const {
    // Rounds up to a whole byte, so a partly read byte is left out: bit 9 gives byte 2.
    const std::uint64_t byte = (bit_pos + 7) / 8;
    if (byte >= bytes.size()) return {};
    return bytes.subspan(static_cast<std::size_t>(byte));
}

// Low 7 bits come first: AC 02 is 44 + (2 << 7) = 300. Padded encodings of up to 8 bytes are
// accepted, but a value above 32 bits is an error.
Result<std::uint64_t> read_leb128(IamfBitReader& r) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        TRY_ASSIGN(byte, r.read_u8());
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            if (value > 0xFFFF'FFFFu) return failf("leb128 value {} exceeds 32 bits", value);
            return value;
        }
    }
    return fail("leb128 longer than 8 bytes");
}

Result<std::string> read_iamf_string(IamfBitReader& r) {
    std::vector<std::uint8_t> bytes;
    for (;;) {
        TRY_ASSIGN(byte, r.read_u8());
        if (byte == 0) break;
        // Tested after the terminator, so exactly 128 bytes plus the zero still pass.
        if (bytes.size() == 128) return fail("string longer than 128 bytes");
        bytes.push_back(byte);
    }
    return utf8_lossy(bytes);
}

std::optional<ObuHeader> parse_obu_header(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return std::nullopt;
    ObuHeader h;
    const auto b0 = b[0];
    h.obu_type = static_cast<std::uint8_t>(b0 >> 3);
    h.redundant = (b0 & 0x04) != 0;
    // The range 40 to 191 is OBU types 5 to 23; for other types the bit is not taken as trimming.
    h.trimming = b0 >= 40 && b0 <= 191 && (b0 & 0x02) != 0;
    h.extension = (b0 & 0x01) != 0;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (1 + i >= b.size()) return std::nullopt;
        const auto byte = b[1 + i];
        size |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            h.obu_size = size;
            // One byte of type and flags plus i + 1 size bytes.
            h.header_length = 2 + i;
            return h;
        }
    }
    return std::nullopt;
}

// Stores the definition under its id, replacing an earlier one, and returns the id. Nothing is
// stored on failure.
Result<std::uint64_t> read_iamf_param_definition(IamfBitReader& r, std::uint64_t type, IamfParseState& state) {
    IamfParseState::ParamDefinition def;
    def.type = type;
    TRY_ASSIGN(id, read_leb128(r));
    TRY(read_leb128(r));  // parameter_rate
    TRY_ASSIGN(mode, r.read_bits(1));
    TRY(r.read_bits(7));
    def.mode = mode != 0;
    if (!def.mode) {
        TRY_ASSIGN(duration, read_leb128(r));
        TRY_ASSIGN(constant, read_leb128(r));
        def.duration = duration;
        def.constant_subblock_duration = constant;
        if (duration == 0) return failf("parameter {} has a duration of 0", id);
        // A constant duration of 0 means that each subblock lists its own, and these have to add
        // up: 480 + 480 for a duration of 960.
        if (constant == 0) {
            TRY_ASSIGN(n, read_leb128(r));
            // Each duration takes a byte at least: a count beyond the bytes left is no count.
            if (n == 0 || n > r.remaining_bytes())
                return failf("parameter {} declares {} subblocks in {} bytes", id, n, r.remaining_bytes());
            def.num_subblocks = n;
            std::uint64_t sum = 0;
            for (std::uint64_t i = 0; i < n; ++i) {
                TRY_ASSIGN(d, read_leb128(r));
                sum += d;
            }
            if (sum != duration)
                return failf("parameter {}: subblock durations add up to {}, not its duration {}", id, sum, duration);
        }
    }
    state.params.insert_or_assign(id, def);
    return id;
}

}  // namespace tavik
