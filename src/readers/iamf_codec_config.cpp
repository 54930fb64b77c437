/*
 * Reads one codec configuration and checks it against the IAMF limits for Opus, AAC, FLAC and
 * LPCM. The common fields come first, then the roll distance check, then a decoder configuration
 * whose layout depends on the codec id. Breaches in the roll distance or in the Opus, FLAC and AAC
 * settings return an error and the configuration is not recorded. An unknown codec, unusual LPCM
 * values or a zero frame size only add a problem, and the configuration is still kept.
 */
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/try.hpp"
#include "readers/iamf_obu.hpp"

namespace tavik {
namespace {

// The table of AAC sampling frequencies by samplingFrequencyIndex.
constexpr std::uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};

// An MPEG-4 descriptor size: 7 bits per byte, at most 4 bytes.
std::optional<std::size_t> descriptor_size(std::span<const std::uint8_t> b, std::size_t& pos) {
    // Advances pos past the size bytes. The high bit of a byte says another follows, so 80 80 80
    // 22 is a padded form of 34. The fourth byte ends the size whatever its high bit says.
    std::size_t size = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= b.size()) return std::nullopt;
        const auto byte = b[pos++];
        size = (size << 7) | (byte & 0x7F);
        if (!(byte & 0x80) || i == 3) return size;
    }
    return size;
}

}  // namespace

// Unwraps two nested MPEG-4 descriptors, tag 4 around tag 5, and reads the AudioSpecificConfig
// inside. It returns nullopt for any mismatch, but leaves the object type for the caller to judge.
std::optional<AacDecoderConfig> parse_aac_decoder_config(std::span<const std::uint8_t> b) {
    std::size_t pos = 0;
    if (b.empty() || b[pos++] != 4) return std::nullopt;
    auto dcd_size = descriptor_size(b, pos);
    // The declared size is checked against the bytes left before subspan, which does no checking
    // of its own.
    if (!dcd_size || *dcd_size > b.size() - pos) return std::nullopt;
    const auto dcd = b.subspan(pos, *dcd_size);
    // The tag 4 body has 13 fixed bytes, so the nested tag sits at index 13 and its size starts at
    // 14. The mask ignores the lowest bit of the second byte, so 0x14 and 0x15 both pass.
    if (dcd.size() < 14 || dcd[0] != 0x40 || (dcd[1] & 0xFE) != 0x14 || dcd[13] != 5) return std::nullopt;
    std::size_t dpos = 14;
    auto dsi_size = descriptor_size(dcd, dpos);
    // Two bytes are the least that can hold the short form: 5 + 4 + 4 + 3 = 16 bits.
    if (!dsi_size || *dsi_size > dcd.size() - dpos || *dsi_size < 2) return std::nullopt;
    IamfBitReader r(dcd.subspan(dpos, *dsi_size));
    auto aot = r.read_bits(5);
    if (!aot) return std::nullopt;
    std::uint32_t object_type = static_cast<std::uint32_t>(*aot);
    // Type 31 is an escape: 6 more bits follow, counted from 32.
    if (object_type == 31) {
        auto ext = r.read_bits(6);
        if (!ext) return std::nullopt;
        object_type = 32 + static_cast<std::uint32_t>(*ext);
    }
    auto index = r.read_bits(4);
    if (!index) return std::nullopt;
    std::uint32_t rate = 0;
    // Index 15 means that the rate is written out in 24 bits. Indexes 13 and 14 have no table
    // entry and must not reach the array.
    if (*index == 15) {
        auto explicit_rate = r.read_bits(24);
        if (!explicit_rate) return std::nullopt;
        rate = static_cast<std::uint32_t>(*explicit_rate);
    } else if (*index <= 12) {
        rate = kAacRates[*index];
    } else {
        return std::nullopt;
    }
    auto channels = r.read_bits(4);
    auto flags = r.read_bits(3);
    if (!channels || !flags || *channels != 2 || *flags != 0) return std::nullopt;
    return AacDecoderConfig{object_type, rate};
}

Status parse_iamf_codec_config(IamfBitReader& r, IamfProbe& probe, IamfParseState& state) {
    IamfCodecConfig cc;
    TRY_ASSIGN(id, read_leb128(r));
    TRY_ASSIGN(codec_id, r.read_u32());
    TRY_ASSIGN(spf, read_leb128(r));
    TRY_ASSIGN(roll_raw, r.read_u16());
    // The distance is signed: raw 0xFFFC is -4.
    const auto roll = static_cast<std::int16_t>(roll_raw);
    const auto code = iamf_be_bytes(codec_id);
    cc.id = id;
    cc.codec = utf8_lossy(code);
    cc.samples_per_frame = spf;

    // Stays empty for an unknown codec or an Opus frame size of 0, which skips the comparison and
    // avoids a division by zero.
    std::optional<std::int64_t> required;
    if (cc.codec == "Opus") {
        // Rounds up to the whole frames that cover 3840 samples, 80 ms at 48 kHz. Frames of 960
        // need -4, and so do frames of 1024, since 4863 / 1024 is 4.
        if (spf > 0) required = -static_cast<std::int64_t>((3840 + spf - 1) / spf);
    } else if (cc.codec == "mp4a") {
        required = -1;
    } else if (cc.codec == "fLaC" || cc.codec == "ipcm") {
        required = 0;
    }
    if (required && *required != roll)
        return failf("audio_roll_distance is {}, IAMF requires {} for {}", roll, *required, cc.codec);

    std::optional<std::uint8_t> lpcm_sample_size;
    if (cc.codec == "Opus") {
        TRY(r.read_u8());  // version
        TRY_ASSIGN(out_channels, r.read_u8());
        TRY(r.read_u16());  // pre_skip
        TRY(r.read_u32());  // input_sample_rate: IAMF decodes Opus at 48 kHz whatever it says
        TRY_ASSIGN(gain_raw, r.read_u16());
        TRY_ASSIGN(family, r.read_u8());
        const auto gain = static_cast<std::int16_t>(gain_raw);
        if (out_channels != 2)
            return failf("Opus decoder config: Output Channel Count is {} (IAMF requires 2)", out_channels);
        if (gain != 0) return failf("Opus decoder config: Output Gain is {} (IAMF requires 0 dB)", gain);
        if (family != 0)
            return failf("Opus decoder config: Channel Mapping Family is {} (IAMF requires 0)", family);
        cc.sample_rate = 48000;
    } else if (cc.codec == "fLaC") {
        TRY_ASSIGN(block_type, r.read_u8());
        TRY_ASSIGN(length, r.read_bits(24));
        // The mask drops the flag for the last metadata block, leaving the block type; 0 is
        // STREAMINFO.
        if ((block_type & 0x7F) != 0 || length != 34 || r.remaining_bytes() < 34)
            return fail("FLAC decoder config does not start with a complete STREAMINFO block");
        TRY_ASSIGN(min_block, r.read_u16());
        TRY_ASSIGN(max_block, r.read_u16());
        if (min_block != spf || max_block != spf)
            return failf("FLAC STREAMINFO block size {}/{} differs from num_samples_per_frame {}", min_block,
                         max_block, spf);
        // The two frame sizes and the channel count below are read only to reach the rate and the
        // depth.
        TRY(r.read_bits(24));
        TRY(r.read_bits(24));
        TRY_ASSIGN(rate, r.read_bits(20));
        TRY(r.read_bits(3));
        TRY_ASSIGN(bps, r.read_bits(5));
        cc.sample_rate = static_cast<std::uint32_t>(rate);
        // The stored depth is one less than the real one: 23 means 24 bits.
        cc.bit_depth = static_cast<std::uint16_t>(bps + 1);
    } else if (cc.codec == "ipcm") {
        TRY_ASSIGN(flags, r.read_u8());
        TRY_ASSIGN(size, r.read_u8());
        TRY_ASSIGN(rate, r.read_u32());
        cc.lpcm_little_endian = (flags & 1) != 0;
        cc.bit_depth = size;
        cc.sample_rate = rate;
        lpcm_sample_size = size;
    } else if (cc.codec == "mp4a") {
        // rest() hands over the remaining bytes without moving r.
        auto aac = parse_aac_decoder_config(r.rest());
        if (!aac) return fail("AAC decoder config: DecoderConfigDescriptor / AudioSpecificConfig unreadable");
        if (aac->audio_object_type != 2)
            return failf("AAC decoder config: audioObjectType {} (IAMF requires AAC-LC, 2)", aac->audio_object_type);
        cc.sample_rate = aac->sampling_frequency;
    }

    if (cc.codec != "Opus" && cc.codec != "fLaC" && cc.codec != "ipcm" && cc.codec != "mp4a")
        add_iamf_problem(probe, state, fmt::format("codec config {}: unknown codec_id '{}'", id, cc.codec));
    if (lpcm_sample_size) {
        const auto size = *lpcm_sample_size;
        if (size != 16 && size != 24 && size != 32)
            add_iamf_problem(probe, state,
                             fmt::format("codec config {}: LPCM sample_size {} (IAMF allows 16, 24 or 32)", id, size));
        // The dereference holds because lpcm_sample_size is set only in the branch that also sets
        // sample_rate.
        const auto rate = *cc.sample_rate;
        if (rate != 16000 && rate != 32000 && rate != 44100 && rate != 48000 && rate != 96000)
            add_iamf_problem(
                probe, state,
                fmt::format("codec config {}: LPCM sample_rate {} Hz (IAMF allows 16, 32, 44.1, 48 or 96 kHz)", id, rate));
    }
    if (spf == 0)
        add_iamf_problem(probe, state,
                         fmt::format("codec config {}: num_samples_per_frame is 0 (IAMF requires a non-zero frame size)", id));

    // The repeat rule has already turned away every later descriptor with this id, so
    // ids are unique here without a search.
    probe.codec_configs.push_back(std::move(cc));
    // Reached with problems noted as well, so elements can still refer to this configuration by
    // id.
    return {};
}

}  // namespace tavik
