/*
 * Walks the segment list of a dbmd chunk held in memory, fills a DbmdReport from segments 7, 9 and
 * 10, and writes the report as JSON. Trims and binaural modes are first taken from behind the
 * first sync word anywhere in the buffer, then replaced by those of a segment 10 that passes its
 * checks. parse_dbmd and dbmd_unreadable step through the list with the same header helper: one
 * collects fields and keeps what it has when the list breaks off, the other only tells why the
 * list cannot be followed.
 */
#include "readers/dbmd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/io.hpp"
#include "readers/wav.hpp"

namespace tavik {
namespace {

constexpr std::size_t kTrimEntries = 9;
constexpr std::size_t kTrimEntrySize = 15;
// Offsets into segment 10 count from the sync word. The table ends at 7 + 9 * 15 = 142, which is
// kSeg10FixedSize, so a change to one of these four constants must keep that sum.
constexpr std::size_t kTrimTableOffset = 7;     // behind sync word, element count, one byte
constexpr std::size_t kSeg10FixedSize = 142;    // up to the end of the trim table
// An offset, not a size: the payload needs at least 153 bytes for this byte to exist.
constexpr std::size_t kSeg9DownmixByte = 152;
// Bytes 4 and 5 are the last ones read from segment 7, hence six.
constexpr std::size_t kSeg7MinPayload = 6;

// Indexed by slot number. A null entry is a slot without a layout name; its trims are still read
// and reported.
constexpr std::array<const char*, kTrimEntries> kTrimSlotNames = {
    "2.0 Direct", "5.1 and 2.0 downmix", "7.1", nullptr, "5.1.2", nullptr, nullptr, "5.1.4", nullptr};
// Both level tables are indexed by a two-bit code, so their four entries cover every value the
// mask can leave.
constexpr std::array<const char*, 4> kCentreMixLevels = {"-3.0", "-4.5", "-6.0", "reserved"};
constexpr std::array<const char*, 4> kSurroundMixLevels = {"-3.0", "-6.0", "0.0", "reserved"};


// Sign and magnitude: bit 7 is the sign, bits 6-0 the magnitude.
std::int16_t balance(std::uint8_t b) {
    // 0x05 gives 5 and 0x85 gives -5; 0x80, a negative zero, gives plain 0.
    const auto mag = static_cast<std::int16_t>(b & 0x7F);
    return (b & 0x80) ? static_cast<std::int16_t>(-mag) : mag;
}

// First offset of the Atmos sync word in the slice.
std::optional<std::size_t> find_sync(std::span<const std::uint8_t> b) {
    // The bound is written as s + 4 <= size because size - 4 would wrap around for a slice shorter
    // than four bytes. Each byte offset is tried, so the sync word need not be aligned.
    for (std::size_t s = 0; s + 4 <= b.size(); ++s)
        if (le32(&b[s]) == kAtmosSyncWord) return s;
    return std::nullopt;
}

bool starts_with_sync(std::span<const std::uint8_t> b) { return b.size() >= 4 && le32(&b[0]) == kAtmosSyncWord; }

// The element count E of a segment-10 body starting at the sync word, when the body
// holds both E-byte tables behind the trim table and E is not 0.
std::optional<std::size_t> element_count(std::span<const std::uint8_t> body) {
    // This test comes first because the count itself is read from bytes 4 and 5.
    if (body.size() < kSeg10FixedSize) return std::nullopt;
    const std::size_t e = le16(&body[4]);
    // With E = 10 the body must hold 142 + 20 = 162 bytes: bypass flags at 142-151, binaural modes
    // at 152-161.
    if (e == 0 || body.size() < 2 * e + kSeg10FixedSize) return std::nullopt;
    return e;
}

// The binaural table is the second of the two E-byte tables, so it starts at 142 + E.
// element_count has already checked that both fit, which keeps the subspan in range.
std::optional<AtmosBinaural> binaural_of(std::span<const std::uint8_t> body) {
    const auto e = element_count(body);
    if (!e) return std::nullopt;
    return AtmosBinaural{collect_binaural_elements(body.subspan(kSeg10FixedSize + *e, *e))};
}

}  // namespace

std::string_view trim_mode_word(TrimMode m) {
    switch (m) {
        case TrimMode::Manual: return "manual";
        case TrimMode::Automatic: return "automatic";
        case TrimMode::Unknown: break;
    }
    // Reached for Unknown and also for a value outside the enumeration, so the word is never
    // empty.
    return "unknown";
}

std::string_view binaural_render_mode_word(BinauralRenderMode m) {
    switch (m) {
        case BinauralRenderMode::Off: return "off";
        case BinauralRenderMode::Near: return "near";
        case BinauralRenderMode::Mid: return "mid";
        case BinauralRenderMode::Far: return "far";
        case BinauralRenderMode::Unset: return "unset";
        case BinauralRenderMode::Unknown: break;
    }
    return "unknown";
}

// LoRo shares the final return with values outside the enumeration. The words end up in the JSON,
// so changing one changes the output format.
std::string_view downmix_mode_word(DownmixMode m) {
    switch (m) {
        case DownmixMode::Direct: return "direct";
        case DownmixMode::DirectRoomBalance: return "direct-room-balance";
        case DownmixMode::ProLogicIIx: return "pro-logic-i-ix";
        case DownmixMode::LoRo: break;
    }
    return "lo-ro";
}

// Zero as a whole byte means unset and must be tested first, since its top bits would otherwise
// make it unknown. Other bytes need bits 5-3 clear and 1 or 2 in the top two bits; the low three
// bits then choose the mode. So 0x41 is near, 0x84 is mid, and 0x01 is unknown because its top
// bits are 0.
BinauralRenderMode binaural_render_mode_from_byte(std::uint8_t b) {
    if (b == 0) return BinauralRenderMode::Unset;
    if (b & 0x38) return BinauralRenderMode::Unknown;
    const unsigned top = b >> 6;
    if (top != 1 && top != 2) return BinauralRenderMode::Unknown;
    switch (b & 0x07) {
        case 0: return BinauralRenderMode::Off;
        case 1: return BinauralRenderMode::Near;
        case 2: return BinauralRenderMode::Far;
        case 4: return BinauralRenderMode::Mid;
        default: return BinauralRenderMode::Unknown;
    }
}

// Bytes that decode to unset or unknown keep their element, so an element's index is also its
// byte's position in the table.
std::vector<BinauralElement> collect_binaural_elements(std::span<const std::uint8_t> bytes) {
    std::vector<BinauralElement> out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out.push_back(BinauralElement{i, bytes[i], binaural_render_mode_from_byte(bytes[i])});
    return out;
}

std::optional<AtmosTrims> parse_atmos_trims(std::span<const std::uint8_t> bytes) {
    const auto s = find_sync(bytes);
    // find_sync returns an offset inside the slice, so the subtraction cannot wrap. This one check
    // covers every table read below.
    if (!s || bytes.size() - *s < kSeg10FixedSize) return std::nullopt;
    AtmosTrims t;
    // Starts true and is cleared by the first slot whose mode byte is not 1, so an unknown mode
    // counts against it just as a manual one does.
    t.all_automatic = true;
    t.blocks.reserve(kTrimEntries);
    for (std::size_t slot = 0; slot < kTrimEntries; ++slot) {
        // The last slot, 8, starts at 7 + 8 * 15 = 127 and ends with byte 141, the last one the
        // size check guarantees.
        const std::size_t at = *s + kTrimTableOffset + slot * kTrimEntrySize;
        TrimBlock b;
        // A std::string must not be built from a null pointer, so unnamed slots leave the layout
        // unset.
        if (kTrimSlotNames[slot]) b.layout = kTrimSlotNames[slot];
        const std::uint8_t mode = bytes[at];
        b.mode = mode == 0 ? TrimMode::Manual : mode == 1 ? TrimMode::Automatic : TrimMode::Unknown;
        if (mode != 1) t.all_automatic = false;
        // An entry is a mode byte, three 4-byte little-endian floats at 1, 5 and 9, and two
        // balance bytes at 13 and 14. In other modes the optionals stay empty, so a reader can
        // tell "not given" from 0 dB.
        if (b.mode == TrimMode::Manual) {
            b.center_db = load_le<float>(&bytes[at + 1]);
            b.surround_db = load_le<float>(&bytes[at + 5]);
            b.height_db = load_le<float>(&bytes[at + 9]);
            b.overhead_balance = balance(bytes[at + 13]);
            b.listener_balance = balance(bytes[at + 14]);
        }
        t.blocks.push_back(std::move(b));
    }
    return t;
}

std::optional<DbmdSegmentHeader> dbmd_segment_header(std::span<const std::uint8_t> bytes, std::size_t pos) {
    // pos is compared with the size first, because the unsigned difference would wrap for a
    // position past the end.
    if (pos > bytes.size() || bytes.size() - pos < 3) return std::nullopt;
    return DbmdSegmentHeader{bytes[pos], le16(&bytes[pos + 1]), pos};
}

std::uint8_t dbmd_checksum_byte(std::span<const std::uint8_t> payload, DbmdChecksumForm form) {
    // A segment stores its size in 16 bits, so a payload must not exceed 65535 bytes; a longer one
    // would have its size cut here.
    const auto size = static_cast<std::uint16_t>(payload.size());
    unsigned sum = size & 0xFF;
    if (form == DbmdChecksumForm::BothSizeBytes) sum += size >> 8;
    for (std::uint8_t b : payload) sum += b;
    // Negating an unsigned value is well defined and gives the complement modulo 256. For the
    // payload 01 02 the sum is 2 + 1 + 2 = 5 and the checksum 0xFB.
    return static_cast<std::uint8_t>(-sum & 0xFF);
}

bool dbmd_segment_checksum_ok(std::span<const std::uint8_t> bytes, const DbmdSegmentHeader& seg) {
    // The checksum byte lies behind the payload, so once it is inside the buffer the payload is
    // too and the subspan is valid.
    if (seg.checksum_offset() >= bytes.size()) return false;
    const auto payload = bytes.subspan(seg.payload_offset(), seg.size);
    const std::uint8_t stored = bytes[seg.checksum_offset()];
    return stored == dbmd_checksum_byte(payload, DbmdChecksumForm::BothSizeBytes) ||
           stored == dbmd_checksum_byte(payload, DbmdChecksumForm::LowSizeByte);
}

DbmdReport parse_dbmd(std::span<const std::uint8_t> buf, std::uint64_t raw_len) {
    DbmdReport r;
    r.raw_len = raw_len;
    const std::size_t n = buf.size();

    // First pass over the whole buffer: trims and binaural modes behind the first sync
    // word, so that they are reported even when segment 10 fails its checks.
    r.atmos_trims = parse_atmos_trims(buf);
    // The binaural table is looked up behind the same first sync word as the trims, so both come
    // from one body.
    if (const auto s = find_sync(buf)) r.atmos_binaural = binaural_of(buf.subspan(*s));

    std::optional<std::span<const std::uint8_t>> seg7;
    unsigned seg9_count = 0;
    unsigned seg10_count = 0;
    bool seg9_intact = false;
    bool seg10_intact = false;
    bool terminated = false;

    // Each round moves on by at least four bytes, the size of a segment with an empty payload, so
    // the loop ends on any input.
    std::size_t pos = kDbmdFirstSegment;
    while (pos < n) {
        if (buf[pos] == 0) {
            // Set only by an explicit zero id. A list that simply runs out at the buffer's end, or
            // breaks off at a bad size, leaves it false and so cannot count as valid.
            terminated = true;
            break;
        }
        const auto seg = dbmd_segment_header(buf, pos);
        if (!seg || seg->checksum_offset() >= n) break;  // the checksum would lie outside
        const auto payload = buf.subspan(seg->payload_offset(), seg->size);
        switch (seg->id) {
            case 7:
                // Only remembered here and decoded after the loop; if the id occurs more than
                // once, the last one counts.
                seg7 = payload;
                break;
            case 9:
                ++seg9_count;
                if (payload.size() > kSeg9DownmixByte) {
                    seg9_intact = dbmd_segment_checksum_ok(buf, *seg);
                    const std::uint8_t b = payload[kSeg9DownmixByte];
                    // Bits 2-0 hold the mode and bits 7-6 the bed distribution. A byte such as
                    // 0x42 gives mode 2 and distribution 1. If bits 5-3 are not clear, an earlier
                    // segment's downmix stays as it was.
                    if (seg9_intact && (b & 0x38) == 0) {
                        const unsigned code = b & 0x07;
                        // The cast relies on DownmixMode's enumerators being numbered 0 to 3 in
                        // this order. Codes 4 to 7 name no mode and clear what an earlier segment
                        // 9 set.
                        if (code <= 3)
                            r.atmos_downmix = AtmosDownmix{static_cast<DownmixMode>(code),
                                                           static_cast<std::uint8_t>(b >> 6)};
                        else
                            r.atmos_downmix.reset();
                    }
                }
                break;
            case 10:
                ++seg10_count;
                if (payload.size() >= kSeg10FixedSize) {
                    // On failure the values of the first pass stay in the report; only the intact
                    // flag is lost. The inner break leaves the switch, not the loop, so later
                    // segments are still read.
                    if (!starts_with_sync(payload) || !dbmd_segment_checksum_ok(buf, *seg)) {
                        seg10_intact = false;
                        break;
                    }
                    seg10_intact = true;
                    // The payload starts with the sync word, so the search inside finds offset 0.
                    // These results replace the first pass, and an element count of 0 therefore
                    // clears its binaural modes.
                    r.atmos_trims = parse_atmos_trims(payload);
                    r.atmos_binaural = binaural_of(payload);
                    if (const auto e = element_count(payload)) {
                        const auto bypass = payload.subspan(kSeg10FixedSize, *e);
                        r.trim_bypass = std::vector<std::uint8_t>(bypass.begin(), bypass.end());
                    }
                }
                break;
            default:
                break;
        }
        pos = seg->next();
    }

    // Exactly one segment 9 and one segment 10 are required, so the two intact flags can only
    // speak for that single segment each.
    r.measurement_metadata_valid = n >= 4 && le32(&buf[0]) == kDbmdVersion && terminated && seg9_count == 1 &&
                                   seg10_count == 1 && seg9_intact && seg10_intact;

    if (!seg7) {
        r.note = "no DD+ segment (id 7) in dbmd";
    } else if (seg7->size() < kSeg7MinPayload) {
        r.note = fmt::format("dbmd segment 7 payload too short ({} bytes)", seg7->size());
    } else {
        // With 0x14 the centre code is 1 and the surround code is 1, which gives "Center -4.5 dB,
        // Surround -6.0 dB".
        const std::uint8_t levels = (*seg7)[4];
        const int dialnorm_code = (*seg7)[5] & 0x1F;
        // The five-bit code is a level below zero: 27 becomes -27. Code 0 is read as 31 and gives
        // -31.
        r.dialnorm_db = -(dialnorm_code == 0 ? 31 : dialnorm_code);
        r.downmix_mode = fmt::format("Center {} dB, Surround {} dB", kCentreMixLevels[(levels >> 4) & 3],
                                     kSurroundMixLevels[(levels >> 2) & 3]);
        r.fields_parsed = true;
        r.note = "dialnorm + surround downmix from dbmd segment 7 (EBU Tech 3285 s6)";
    }
    return r;
}

std::optional<std::string> dbmd_unreadable(std::span<const std::uint8_t> bytes, std::uint64_t raw_len) {
    const std::size_t n = bytes.size();
    if (raw_len == 0) return std::string("the chunk is empty");
    if (n < kDbmdFirstSegment) return fmt::format("{} bytes, too short for its version", n);
    // When only the chunk's first bytes were handed in, a segment running past them may still fit
    // the real chunk, so the overrun is reported only for a whole one.
    const bool whole = n == raw_len;
    std::size_t pos = kDbmdFirstSegment;
    while (pos < n) {
        if (bytes[pos] == 0) return std::nullopt;
        const auto seg = dbmd_segment_header(bytes, pos);
        if (!seg || seg->checksum_offset() >= n) {
            if (!whole) return std::nullopt;
            return seg ? fmt::format("segment {} at byte {} declares {} bytes, past the chunk's end at {}", seg->id,
                                     pos, seg->size, n)
                       : fmt::format("a segment header at byte {} is cut by the chunk's end at {}", pos, n);
        }
        pos = seg->next();
    }
    // Running out of bytes exactly at a segment's end is accepted here, though parse_dbmd wants
    // the terminator before it calls the metadata valid.
    return std::nullopt;
}

// ---- JSON ----

void serialize_binaural_render_mode(json::Writer& w, BinauralRenderMode m) { w.string(binaural_render_mode_word(m)); }

void serialize_trim_block(json::Writer& w, const TrimBlock& b) {
    auto o = w.object();
    json::serialize_field_opt_string(o, "layout", b.layout);
    json::serialize_field_static_str(o, "mode", trim_mode_word(b.mode));
    json::serialize_field_opt_f32(o, "center_db", b.center_db);
    json::serialize_field_opt_f32(o, "surround_db", b.surround_db);
    json::serialize_field_opt_f32(o, "height_db", b.height_db);
    json::serialize_field_opt_i16(o, "overhead_balance", b.overhead_balance);
    json::serialize_field_opt_i16(o, "listener_balance", b.listener_balance);
}

void serialize_atmos_trims(json::Writer& w, const AtmosTrims& t) {
    auto o = w.object();
    json::serialize_field_vec_record(o, "blocks", t.blocks, serialize_trim_block);
    json::serialize_field_bool(o, "all_automatic", t.all_automatic);
}

void serialize_binaural_element(json::Writer& w, const BinauralElement& e) {
    auto o = w.object();
    json::serialize_field_u64(o, "index", e.index);
    // The raw byte goes out beside the decoded word, so different bytes that all read as "unknown"
    // can still be told apart.
    json::serialize_field_u8(o, "raw", e.raw);
    serialize_binaural_render_mode(o.key("mode"), e.mode);
}

void serialize_atmos_binaural(json::Writer& w, const AtmosBinaural& b) {
    auto o = w.object();
    json::serialize_field_vec_record(o, "elements", b.elements, serialize_binaural_element);
}

void serialize_atmos_downmix(json::Writer& w, const AtmosDownmix& d) {
    auto o = w.object();
    json::serialize_field_static_str(o, "mode", downmix_mode_word(d.mode));
    json::serialize_field_u8(o, "bed_distribution", d.bed_distribution);
}

// fields_parsed speaks only for segment 7, and the Atmos fields can be present without it; note
// tells which case applied.
void serialize_dbmd_report(json::Writer& w, const DbmdReport& r) {
    auto o = w.object();
    json::serialize_field_u64(o, "raw_len", r.raw_len);
    json::serialize_field_opt_i32(o, "dialnorm_db", r.dialnorm_db);
    json::serialize_field_opt_string(o, "downmix_mode", r.downmix_mode);
    json::serialize_field_bool(o, "fields_parsed", r.fields_parsed);
    json::serialize_field_string(o, "note", r.note);
    json::serialize_field_opt_record(o, "atmos_trims", r.atmos_trims, serialize_atmos_trims);
    json::serialize_field_opt_record(o, "atmos_binaural", r.atmos_binaural, serialize_atmos_binaural);
    json::serialize_field_opt_record(o, "atmos_downmix", r.atmos_downmix, serialize_atmos_downmix);
    json::serialize_field_bool(o, "measurement_metadata_valid", r.measurement_metadata_valid);
    json::serialize_field_opt_bytes(o, "trim_bypass", r.trim_bypass);
}

}  // namespace tavik
