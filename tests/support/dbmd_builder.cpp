/*
 * Turns small specs into the bytes of a `dbmd` chunk. The segment builders start from a
 * zero-filled payload and write fields at fixed offsets, then build_dbmd frames each payload as
 * id, little-endian 16-bit size, payload and checksum. typical_dbmd joins the two stages by
 * listing segments 7, 9 and 10 for build_dbmd to frame. Nothing is kept between calls.
 */
#include "support/dbmd_builder.hpp"

#include <bit>

namespace tavik::test {
namespace {

// Stores the low byte first and writes by index, so the vector must already reach at + 1.
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// The checksum brings the byte sum back to 0 modulo 256. For payload {1, 2} the sum is 3 plus size
// 2, so the result is 256 - 5 = 251. The two good forms differ only once the size reaches 256.
std::uint8_t dbmd_test_checksum(const std::vector<std::uint8_t>& payload, DbmdChecksum form) {
    const auto n = static_cast<std::uint16_t>(payload.size());
    unsigned sum = 0;
    for (auto b : payload) sum += b;
    const auto both = static_cast<std::uint8_t>((256u - ((sum + (n & 0xFFu) + (n >> 8)) & 0xFFu)) & 0xFFu);
    const auto low = static_cast<std::uint8_t>((256u - ((sum + (n & 0xFFu)) & 0xFFu)) & 0xFFu);
    switch (form) {
        case DbmdChecksum::Good: return both;
        case DbmdChecksum::GoodLowByte: return low;
        case DbmdChecksum::Bad: break;
    }
    // Wrong under both forms.
    auto bad = static_cast<std::uint8_t>(both + 1);
    while (bad == both || bad == low) ++bad;
    return bad;
}

std::vector<std::uint8_t> build_dbmd(const DbmdSpec& spec) {
    std::vector<std::uint8_t> out(4);
    put_u32(out, 0, spec.version);
    for (const auto& seg : spec.segments) {
        const std::size_t at = out.size();
        out.resize(at + 3);
        out[at] = seg.id;
        put_u16(out, at + 1, static_cast<std::uint16_t>(seg.payload.size()));
        out.insert(out.end(), seg.payload.begin(), seg.payload.end());
        out.push_back(dbmd_test_checksum(seg.payload, seg.checksum));
    }
    if (spec.terminate) out.push_back(0);
    return out;
}

std::vector<std::byte> as_chunk_bytes(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::byte> out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::byte>(bytes[i]);
    return out;
}

std::vector<std::uint8_t> dbmd_seg7_payload(const Seg7Spec& s) {
    std::vector<std::uint8_t> p(s.size, 0);
    // Fill the leading bytes the way the production tools do, so that the reader must
    // pick the right ones.
    const std::uint8_t head[] = {0x00, 0x47, 0x00, 0x00};
    // The size checks here and below let a spec ask for a short payload; fields beyond its end are
    // left out.
    for (std::size_t i = 0; i < sizeof head && i < p.size(); ++i) p[i] = head[i];
    // Centre code 3 with surround code 1 gives 0x34.
    if (p.size() > 4) p[4] = static_cast<std::uint8_t>(((s.centre_code & 3) << 4) | ((s.surround_code & 3) << 2));
    if (p.size() > 5) p[5] = static_cast<std::uint8_t>(0x60 | (s.dialnorm_code & 0x1F));
    for (std::size_t i = 8; i < 10 && i < p.size(); ++i) p[i] = 0x24;
    return p;
}

std::vector<std::uint8_t> dbmd_seg9_payload(const Seg9Spec& s) {
    std::vector<std::uint8_t> p(s.size, 0);
    if (p.size() > 111) p[111] = static_cast<std::uint8_t>((s.frame_rate_high_bits & 0xF0) | (s.frame_rate_code & 0x0F));
    if (p.size() > 152) p[152] = s.downmix_byte;
    return p;
}

std::vector<std::uint8_t> dbmd_seg10_payload(const Seg10Spec& s) {
    // A set element_count wins over the list's length, so the declared count may differ from the
    // entries supplied.
    const std::size_t e = s.element_count >= 0 ? static_cast<std::size_t>(s.element_count) : s.binaural.size();
    // 142 is 4 sync + 2 count + 1 unused + 9 * 15 trim bytes.
    std::vector<std::uint8_t> p(142 + 2 * e + s.padding, 0);
    if (s.sync) put_u32(p, 0, 0xF8726FBD);
    put_u16(p, 4, static_cast<std::uint16_t>(e));
    for (std::size_t slot = 0; slot < 9; ++slot) {
        const auto& t = s.trims[slot];
        const std::size_t at = 7 + 15 * slot;
        p[at] = t.mode;
        // The float's bit pattern is stored, not a rounded number: -3.0f becomes 0xC0400000.
        put_u32(p, at + 1, std::bit_cast<std::uint32_t>(t.centre_db));
        put_u32(p, at + 5, std::bit_cast<std::uint32_t>(t.surround_db));
        put_u32(p, at + 9, std::bit_cast<std::uint32_t>(t.height_db));
        p[at + 13] = t.overhead_balance;
        p[at + 14] = t.listener_balance;
    }
    // Entries beyond E are dropped and absent ones stay 0.
    for (std::size_t i = 0; i < e && i < s.trim_bypass.size(); ++i) p[142 + i] = s.trim_bypass[i];
    for (std::size_t i = 0; i < e && i < s.binaural.size(); ++i) p[142 + e + i] = s.binaural[i];
    // Cutting comes last because the writes above use fixed offsets that need the full length.
    if (s.truncate_to >= 0 && static_cast<std::size_t>(s.truncate_to) < p.size())
        p.resize(static_cast<std::size_t>(s.truncate_to));
    return p;
}

DbmdSpec typical_dbmd(const Seg7Spec& s7, const Seg9Spec& s9, const Seg10Spec& s10) {
    DbmdSpec spec;
    spec.segments.push_back({7, dbmd_seg7_payload(s7)});
    spec.segments.push_back({9, dbmd_seg9_payload(s9)});
    spec.segments.push_back({10, dbmd_seg10_payload(s10)});
    return spec;
}

}  // namespace tavik::test
