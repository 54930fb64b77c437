/*
 * Walks a dbmd payload from its first segment to the zero byte that ends the list, building the
 * output as it goes. Segments with another id are copied whole; segment 10 is checked, cut down to
 * the kept channels and given a new size and checksum. Any failure returns before a result exists,
 * so the caller never sees a half-built payload.
 */
#include "strip/dbmd_rewrite.hpp"

#include <algorithm>

#include "readers/dbmd.hpp"

namespace tavik::strip {
namespace {

constexpr std::size_t kSeg10Fixed = 142;  // sync word, element count and the trims before the table
constexpr std::uint8_t kSync[4] = {0xBD, 0x6F, 0x72, 0xF8};

}  // namespace

Result<DbmdRewrite> rewrite_dbmd_segment10(std::span<const std::byte> payload, std::uint16_t channels,
                                           std::span<const std::size_t> kept_channels) {
    const std::span<const std::uint8_t> in{reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
    if (in.size() < kDbmdFirstSegment) return fail("dbmd too short");
    std::vector<std::uint8_t> out(in.begin(), in.begin() + kDbmdFirstSegment);
    bool rewritten = false;
    std::size_t p = kDbmdFirstSegment;
    for (;;) {
        if (p >= in.size()) return fail("dbmd has no segment terminator");
        // A zero in place of a segment id ends the list. Everything from it to the end of the
        // input is copied, including any bytes after the terminator.
        if (in[p] == 0) {
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(p), in.end());
            break;
        }
        const auto seg = dbmd_segment_header(in, p);
        if (!seg) return fail("dbmd segment header truncated");
        // The checksum byte follows the body, so finding it inside the input means that the body
        // can be read too.
        if (seg->checksum_offset() >= in.size()) return failf("dbmd segment {} overruns the chunk", seg->id);
        if (seg->id != 10) {
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(p),
                       in.begin() + static_cast<std::ptrdiff_t>(seg->next()));
            p = seg->next();
            continue;
        }
        if (rewritten) return fail("dbmd carries more than one segment 10");
        // The old checksum has to hold before the edit, because the new one written below would
        // make a damaged body look valid.
        if (!dbmd_segment_checksum_ok(in, *seg)) return fail("dbmd segment 10 checksum mismatch; refusing to rewrite it");
        const auto body = in.subspan(seg->payload_offset(), seg->size);
        if (body.size() < kSeg10Fixed || !std::equal(std::begin(kSync), std::end(kSync), body.begin()))
            return fail("dbmd segment 10 layout not recognised");
        // The element count is stored low byte first, so 0A 00 means 10.
        const std::size_t elements = std::size_t{body[4]} | (std::size_t{body[5]} << 8);
        // The fixed part is followed by two tables of one byte per channel: 10 channels need 142 +
        // 20 = 162 bytes.
        if (elements != channels || body.size() != kSeg10Fixed + 2 * std::size_t{channels})
            return failf(
                "dbmd segment 10 element table ({} elements, {} bytes) does not match the {}-channel layout this "
                "tool knows how to edit",
                elements, body.size(), channels);
        std::vector<std::uint8_t> fresh(body.begin(), body.begin() + kSeg10Fixed);
        const auto kept = static_cast<std::uint16_t>(kept_channels.size());
        fresh[4] = static_cast<std::uint8_t>(kept & 0xFF);
        fresh[5] = static_cast<std::uint8_t>(kept >> 8);
        // Both tables are picked in the same channel order, the second starting `channels` bytes
        // after the first. With 4 channels and 0 and 2 kept, body bytes 142 and 144 are taken,
        // then 146 and 148, for a new body of 146 bytes.
        for (std::size_t k : kept_channels) fresh.push_back(body[kSeg10Fixed + k]);
        for (std::size_t k : kept_channels) fresh.push_back(body[kSeg10Fixed + channels + k]);
        const auto size = static_cast<std::uint16_t>(fresh.size());
        out.push_back(10);
        out.push_back(static_cast<std::uint8_t>(size & 0xFF));
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.insert(out.end(), fresh.begin(), fresh.end());
        // Computed last, over the new body, since the count and the tables have changed.
        out.push_back(dbmd_checksum_byte(fresh, DbmdChecksumForm::BothSizeBytes));
        rewritten = true;
        p = seg->next();
    }
    DbmdRewrite r;
    r.rewritten = rewritten;
    r.payload.resize(out.size());
    std::transform(out.begin(), out.end(), r.payload.begin(), [](std::uint8_t b) { return std::byte{b}; });
    return r;
}

}  // namespace tavik::strip
