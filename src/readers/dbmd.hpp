#pragma once
// The Dolby metadata chunk (`dbmd`) of an Atmos Broadcast Wave master: a 4-byte version
// and a list of checksummed segments. `parse_dbmd` condenses it into a
// `DbmdReport`: dialnorm and downmix levels (segment 7), the Atmos downmix mode
// (segment 9), the nine trims, trim-bypass flags and binaural render modes (segment 10),
// and whether the measurement metadata is complete and intact.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tavik {

struct WavInfo;

enum class TrimMode : std::uint8_t { Manual, Automatic, Unknown };
enum class BinauralRenderMode : std::uint8_t { Off, Near, Mid, Far, Unset, Unknown };
enum class DownmixMode : std::uint8_t { Direct, DirectRoomBalance, ProLogicIIx, LoRo };

struct TrimBlock {
    std::optional<std::string> layout;  // speaker layout of the slot, none for unnamed slots
    TrimMode mode = TrimMode::Unknown;
    // Values and balances are only taken for a manual entry.
    std::optional<float> center_db;
    std::optional<float> surround_db;
    std::optional<float> height_db;
    std::optional<std::int16_t> overhead_balance;
    std::optional<std::int16_t> listener_balance;
    bool operator==(const TrimBlock&) const = default;
};

struct AtmosTrims {
    std::vector<TrimBlock> blocks;  // nine, slot order
    bool all_automatic = false;
    bool operator==(const AtmosTrims&) const = default;
};

struct BinauralElement {
    std::uint64_t index = 0;
    std::uint8_t raw = 0;
    BinauralRenderMode mode = BinauralRenderMode::Unset;
    bool operator==(const BinauralElement&) const = default;
};

struct AtmosBinaural {
    std::vector<BinauralElement> elements;
    bool operator==(const AtmosBinaural&) const = default;
};

struct AtmosDownmix {
    DownmixMode mode = DownmixMode::Direct;
    std::uint8_t bed_distribution = 0;  // 0..3
    bool operator==(const AtmosDownmix&) const = default;
};

struct DbmdReport {
    std::uint64_t raw_len = 0;  // declared chunk size, not the bytes read
    std::optional<std::int32_t> dialnorm_db;
    std::optional<std::string> downmix_mode;  // "Center {} dB, Surround {} dB"
    bool fields_parsed = false;
    std::string note;
    std::optional<AtmosTrims> atmos_trims;
    std::optional<AtmosBinaural> atmos_binaural;
    std::optional<AtmosDownmix> atmos_downmix;
    bool measurement_metadata_valid = false;
    std::optional<std::vector<std::uint8_t>> trim_bypass;
    bool operator==(const DbmdReport&) const = default;
};

// The same, on chunk bytes already in memory; `raw_len` is the declared chunk size.
DbmdReport parse_dbmd(std::span<const std::uint8_t> bytes, std::uint64_t raw_len);

// Why a dbmd payload of `raw_len` bytes, of which `bytes` are its first, cannot be read as
// a list of segments: empty, too short for its version, or a segment that runs past the
// chunk's end. None when it reads (whether or not its fields are there). A segment beyond
// the bytes handed in, when they are fewer than the chunk's, is not judged.
std::optional<std::string> dbmd_unreadable(std::span<const std::uint8_t> bytes, std::uint64_t raw_len);

// The nine trims behind the first sync word of the slice, or none when there is no sync
// word or fewer than 142 bytes follow it.
std::optional<AtmosTrims> parse_atmos_trims(std::span<const std::uint8_t> bytes);

// One element per binaural render mode byte, indexed from 0.
std::vector<BinauralElement> collect_binaural_elements(std::span<const std::uint8_t> bytes);
BinauralRenderMode binaural_render_mode_from_byte(std::uint8_t b);

std::string_view trim_mode_word(TrimMode m);
std::string_view binaural_render_mode_word(BinauralRenderMode m);
std::string_view downmix_mode_word(DownmixMode m);

// ---- Segment framing, shared by every reader and writer of the chunk ----

inline constexpr std::uint32_t kDbmdVersion = 0x01000006;   // bytes 06 00 00 01
inline constexpr std::uint32_t kAtmosSyncWord = 0xF8726FBD;  // bytes BD 6F 72 F8
inline constexpr std::size_t kDbmdFirstSegment = 4;          // segments follow the version
inline constexpr std::size_t kDbmdReadLimit = 65536;

// A segment: id byte, 16-bit little-endian payload size, payload, checksum byte.
struct DbmdSegmentHeader {
    std::uint8_t id = 0;  // 0 ends the list
    std::uint16_t size = 0;
    std::size_t pos = 0;  // offset of the id byte
    std::size_t payload_offset() const { return pos + 3; }
    std::size_t checksum_offset() const { return pos + 3 + size; }
    std::size_t next() const { return pos + 4 + std::size_t{size}; }
};

// The segment header at `pos`, or none when its three bytes do not fit in `bytes`.
std::optional<DbmdSegmentHeader> dbmd_segment_header(std::span<const std::uint8_t> bytes, std::size_t pos);

// Two forms of the checksum are met in the field: the sum over both size bytes, and the
// published chunk definition's sum over the low size byte only. They agree below 256
// payload bytes.
enum class DbmdChecksumForm : std::uint8_t { BothSizeBytes, LowSizeByte };

// The checksum byte that makes the 8-bit sum of the summed size bytes, the payload and
// the checksum 0.
std::uint8_t dbmd_checksum_byte(std::span<const std::uint8_t> payload, DbmdChecksumForm form);

// Whether the segment's checksum (which must lie inside `bytes`) matches either form.
bool dbmd_segment_checksum_ok(std::span<const std::uint8_t> bytes, const DbmdSegmentHeader& seg);

// ---- JSON ----

void serialize_dbmd_report(json::Writer& w, const DbmdReport& r);
void serialize_atmos_trims(json::Writer& w, const AtmosTrims& t);
void serialize_trim_block(json::Writer& w, const TrimBlock& b);
void serialize_atmos_binaural(json::Writer& w, const AtmosBinaural& b);
void serialize_binaural_element(json::Writer& w, const BinauralElement& e);
void serialize_binaural_render_mode(json::Writer& w, BinauralRenderMode m);
void serialize_atmos_downmix(json::Writer& w, const AtmosDownmix& d);

}  // namespace tavik
