#include "readers/iamf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/try.hpp"
#include "core/sha256.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "readers/mp4.hpp"

namespace tavik {
namespace {

constexpr const char* kShort = "descriptor ends before its fields do";

Status short_read() { return fail(kShort); }

std::array<std::uint8_t, 4> be_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// ---------------------------------------------------------------------------------------
// Descriptor parsers
// ---------------------------------------------------------------------------------------


Status skip_param_definition(IamfBitReader& r) {
    TRY(read_leb128(r));  // parameter_id
    TRY(read_leb128(r));  // parameter_rate
    TRY_ASSIGN(mode, r.read_bits(1));
    TRY(r.read_bits(7));
    if (mode == 0) {
        TRY(read_leb128(r));  // duration
        TRY_ASSIGN(constant, read_leb128(r));
        if (constant == 0) {
            TRY_ASSIGN(n, read_leb128(r));
            for (std::uint64_t i = 0; i < n; ++i) TRY(read_leb128(r));
        }
    }
    return {};
}

Status parse_codec_config(IamfBitReader& r, IamfProbe& probe, IamfParseState& state) {
    IamfCodecConfig cc;
    TRY_ASSIGN(id, read_leb128(r));
    TRY_ASSIGN(codec_id, r.read_u32());
    TRY_ASSIGN(spf, read_leb128(r));
    TRY_ASSIGN(roll_raw, r.read_u16());
    const auto roll = static_cast<std::int16_t>(roll_raw);
    const auto code = be_bytes(codec_id);
    cc.id = id;
    cc.codec = utf8_lossy(code);
    cc.samples_per_frame = spf;

    std::optional<std::int64_t> required;
    if (cc.codec == "Opus") {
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
        if ((block_type & 0x7F) != 0 || length != 34 || r.remaining_bytes() < 34)
            return fail("FLAC decoder config does not start with a complete STREAMINFO block");
        TRY_ASSIGN(min_block, r.read_u16());
        TRY_ASSIGN(max_block, r.read_u16());
        if (min_block != spf || max_block != spf)
            return failf("FLAC STREAMINFO block size {}/{} differs from num_samples_per_frame {}", min_block,
                         max_block, spf);
        TRY(r.read_bits(24));
        TRY(r.read_bits(24));
        TRY_ASSIGN(rate, r.read_bits(20));
        TRY(r.read_bits(3));
        TRY_ASSIGN(bps, r.read_bits(5));
        cc.sample_rate = static_cast<std::uint32_t>(rate);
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
    return {};
}

Status parse_channel_layers(IamfBitReader& r, IamfAudioElement& el, std::vector<std::string>& problems) {
    TRY_ASSIGN(num_layers, r.read_bits(3));
    TRY(r.read_bits(5));
    if (num_layers == 0 || num_layers > 6)
        problems.push_back(fmt::format("audio element {}: num_layers is {} (IAMF allows 1 to 6)", el.id, num_layers));
    for (std::uint64_t i = 0; i < num_layers; ++i) {
        IamfChannelLayer layer;
        TRY_ASSIGN(layout, r.read_bits(4));
        TRY_ASSIGN(gain_present, r.read_bits(1));
        TRY(r.read_bits(1));  // recon_gain_is_present_flag
        TRY(r.read_bits(2));
        TRY_ASSIGN(sc, r.read_u8());
        TRY_ASSIGN(csc, r.read_u8());
        if (gain_present) {
            TRY(r.read_u8());   // output_gain_flag and reserved bits
            TRY(r.read_u16());  // output_gain
        }
        layer.loudspeaker_layout = static_cast<std::uint8_t>(layout);
        layer.substream_count = sc;
        layer.coupled_substream_count = csc;
        auto name = loudspeaker_layout_name(layer.loudspeaker_layout);
        if (layout == 15) {
            TRY_ASSIGN(expanded, r.read_u8());
            layer.expanded_layout = expanded;
            if (num_layers > 1)
                problems.push_back(fmt::format(
                    "audio element {}: expanded loudspeaker layout used with {} layers (IAMF allows it only when num_layers = 1)",
                    el.id, num_layers));
            name = expanded_layout_name(expanded);
        }
        layer.label = std::move(name.label);
        layer.channels = name.channels;
        if (!layer.channels) problems.push_back(fmt::format("audio element {}: {}", el.id, layer.label));
        if (csc > sc)
            problems.push_back(
                fmt::format("audio element {}: layer coupled_substream_count {} > substream_count {}", el.id, csc, sc));
        if (sc == 0) problems.push_back(fmt::format("audio element {}: a layer adds no substream", el.id));
        el.layers.push_back(std::move(layer));
    }
    if (!el.layers.empty()) {
        std::uint64_t carried = 0;
        for (const auto& layer : el.layers) {
            carried += layer.substream_count + layer.coupled_substream_count;
            if (layer.channels && *layer.channels != carried) {
                problems.push_back(fmt::format("audio element {}: substreams carry {} channels but the {} layer has {}",
                                               el.id, carried, layer.label, *layer.channels));
                break;
            }
        }
        std::uint64_t substreams = 0;
        for (const auto& layer : el.layers) substreams += layer.substream_count;
        if (substreams != el.num_substreams)
            problems.push_back(fmt::format("audio element {}: layers carry {} substreams but num_substreams is {}", el.id,
                                           substreams, el.num_substreams));
    }
    return {};
}

Status parse_ambisonics(IamfBitReader& r, IamfAudioElement& el, std::vector<std::string>& problems) {
    TRY_ASSIGN(mode, read_leb128(r));
    el.ambisonics_mode = mode;
    TRY_ASSIGN(out_channels, r.read_u8());
    TRY_ASSIGN(sc, r.read_u8());
    if (mode == 1) {
        TRY_ASSIGN(csc, r.read_u8());
        if (csc > sc)
            problems.push_back(fmt::format("audio element {}: coupled_substream_count {} > substream_count {}", el.id, csc, sc));
        TRY(r.skip_bytes(std::uint64_t{2} * (std::uint64_t{sc} + csc) * out_channels));
    } else if (mode == 0) {
        for (unsigned i = 0; i < out_channels; ++i) {
            TRY_ASSIGN(mapping, r.read_u8());
            if (mapping != 255 && mapping >= sc) {
                problems.push_back(
                    fmt::format("audio element {}: ambisonics channel_mapping {} >= substream_count {}", el.id, mapping, sc));
                break;
            }
        }
    } else {
        problems.push_back(fmt::format("audio element {}: reserved ambisonics_mode {}", el.id, mode));
        return {};
    }
    if (sc != el.num_substreams)
        problems.push_back(
            fmt::format("audio element {}: ambisonics substream_count {} != num_substreams {}", el.id, sc, el.num_substreams));
    const auto root = static_cast<unsigned>(std::lround(std::sqrt(static_cast<double>(out_channels))));
    if (root > 0 && root * root == out_channels) {
        el.ambisonics_channels = out_channels;
        el.ambisonics_order = root - 1;
    } else {
        problems.push_back(fmt::format("audio element {}: {} ambisonics channels is not (N+1)^2", el.id, out_channels));
    }
    return {};
}

Status parse_audio_element(IamfBitReader& r, IamfProbe& probe, IamfParseState& state) {
    IamfAudioElement el;
    std::vector<std::string> problems;
    TRY_ASSIGN(id, read_leb128(r));
    TRY_ASSIGN(type, r.read_bits(3));
    TRY(r.read_bits(5));
    TRY_ASSIGN(codec_config_id, read_leb128(r));
    TRY_ASSIGN(num_substreams, read_leb128(r));
    el.id = id;
    el.codec_config_id = codec_config_id;
    el.num_substreams = num_substreams;
    // Each id takes at least one byte, so a lying count ends at the descriptor's end.
    for (std::uint64_t i = 0; i < num_substreams; ++i) {
        TRY_ASSIGN(sid, read_leb128(r));
        el.substream_ids.push_back(sid);
    }
    TRY_ASSIGN(num_parameters, read_leb128(r));
    for (std::uint64_t i = 0; i < num_parameters; ++i) {
        TRY_ASSIGN(param_type, read_leb128(r));
        if (param_type == 1) {
            TRY(skip_param_definition(r));
            TRY(r.read_u8());  // dmixp_mode
            TRY(r.read_u8());  // default_w
        } else if (param_type == 2) {
            TRY(skip_param_definition(r));
        } else if (param_type == 0) {
            return failf("audio element {} carries a mix-gain parameter (not allowed)", id);
        } else {
            TRY_ASSIGN(size, read_leb128(r));
            TRY(r.skip_bytes(size));
        }
    }
    if (type == 0) {
        el.kind = "channel";
        TRY(parse_channel_layers(r, el, problems));
    } else if (type == 1) {
        el.kind = "scene";
        TRY(parse_ambisonics(r, el, problems));
    } else {
        el.kind = fmt::format("type {}", type);
    }
    // Ids are unique here: the repeat rule turned away later descriptors with this id.
    for (auto& p : problems) add_iamf_problem(probe, state, std::move(p));
    probe.audio_elements.push_back(std::move(el));
    return {};
}

double q7_8(std::uint16_t raw) { return static_cast<double>(static_cast<std::int16_t>(raw)) / 256.0; }

Status parse_mix_presentation(IamfBitReader& r, IamfProbe& probe, IamfParseState& state) {
    IamfMixPresentation mix;
    std::vector<std::string> problems;
    TRY_ASSIGN(id, read_leb128(r));
    mix.id = id;
    TRY_ASSIGN(count_label, read_leb128(r));
    for (std::uint64_t i = 0; i < count_label; ++i) TRY(read_iamf_string(r));  // annotations_language
    for (std::uint64_t i = 0; i < count_label; ++i) {
        TRY_ASSIGN(text, read_iamf_string(r));
        mix.annotations.push_back(std::move(text));
    }
    TRY_ASSIGN(num_sub_mixes, read_leb128(r));
    if (num_sub_mixes == 0) problems.push_back(fmt::format("mix presentation {}: no sub-mix", id));
    for (std::uint64_t s = 0; s < num_sub_mixes; ++s) {
        IamfSubMix sub;
        TRY_ASSIGN(num_elements, read_leb128(r));
        if (num_elements == 0) problems.push_back(fmt::format("mix presentation {}: a sub-mix with no audio element", id));
        for (std::uint64_t e = 0; e < num_elements; ++e) {
            TRY_ASSIGN(element_id, read_leb128(r));
            sub.audio_element_ids.push_back(element_id);
            for (std::uint64_t i = 0; i < count_label; ++i) TRY(read_iamf_string(r));
            TRY_ASSIGN(mode, r.read_bits(2));
            TRY(r.read_bits(6));
            sub.headphones_rendering_modes.push_back(static_cast<std::uint8_t>(mode));
            TRY_ASSIGN(ext_size, read_leb128(r));
            TRY(r.skip_bytes(ext_size));
            TRY(skip_param_definition(r));  // element_mix_gain
            TRY(r.read_u16());              // default_mix_gain
        }
        auto sorted = sub.audio_element_ids;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            problems.push_back(fmt::format("mix presentation {}: an audio element is referenced twice", id));
        TRY(skip_param_definition(r));  // output_mix_gain
        TRY(r.read_u16());
        TRY_ASSIGN(num_layouts, read_leb128(r));
        for (std::uint64_t l = 0; l < num_layouts; ++l) {
            IamfLayoutLoudness lay;
            TRY_ASSIGN(layout_type, r.read_bits(2));
            lay.layout_type = static_cast<std::uint8_t>(layout_type);
            if (layout_type == 2) {
                TRY_ASSIGN(sound_system, r.read_bits(4));
                TRY(r.read_bits(2));
                lay.sound_system = static_cast<std::uint8_t>(sound_system);
            } else {
                TRY(r.read_bits(6));
            }
            TRY_ASSIGN(info_type, r.read_u8());
            TRY_ASSIGN(integrated, r.read_u16());
            TRY_ASSIGN(digital_peak, r.read_u16());
            lay.info_type = info_type;
            lay.integrated_lkfs = q7_8(integrated);
            lay.digital_peak_dbfs = q7_8(digital_peak);
            if (info_type & 1) {
                TRY_ASSIGN(true_peak, r.read_u16());
                lay.true_peak_dbtp = q7_8(true_peak);
            }
            if (info_type & 2) {
                TRY_ASSIGN(anchors, r.read_u8());
                for (unsigned a = 0; a < anchors; ++a) {
                    TRY(r.read_u8());
                    TRY(r.read_u16());
                }
            }
            if (info_type > 3) {
                TRY_ASSIGN(size, read_leb128(r));
                TRY(r.skip_bytes(size));
            }
            if (layout_type == 2) {
                lay.label = sound_system_name(*lay.sound_system);
            } else if (layout_type == 3) {
                lay.label = "Binaural";
            } else {
                lay.label = fmt::format("reserved layout type {}", layout_type);
                problems.push_back(fmt::format("mix presentation {}: reserved layout_type {}", id, layout_type));
            }
            sub.layouts.push_back(std::move(lay));
        }
        mix.sub_mixes.push_back(std::move(sub));
    }
    // Ids are unique here: the repeat rule turned away later descriptors with this id.
    for (auto& p : problems) add_iamf_problem(probe, state, std::move(p));
    probe.mix_presentations.push_back(std::move(mix));
    return {};
}

Status parse_sequence_header(const ObuHeader& h, IamfBitReader& r, IamfProbe& probe) {
    if (probe.has_sequence_header) {
        if (!h.redundant && probe.later_sequences < std::numeric_limits<std::uint32_t>::max()) ++probe.later_sequences;
        return {};
    }
    TRY_ASSIGN(code, r.read_u32());
    const auto bytes = be_bytes(code);
    if (std::memcmp(bytes.data(), "iamf", 4) != 0)
        return failf("IA Sequence Header ia_code is {}, not 'iamf'", quoted_text(utf8_lossy(bytes)));
    probe.has_sequence_header = true;
    TRY_ASSIGN(primary, r.read_u8());
    probe.primary_profile = primary;
    TRY_ASSIGN(additional, r.read_u8());
    probe.additional_profile = additional;
    return {};
}

Status parse_audio_frame(const ObuHeader& h, IamfBitReader& r, std::span<const std::uint8_t> payload, IamfProbe& probe,
                         IamfParseState& state) {
    std::uint64_t substream = 0;
    if (h.obu_type == 5) {
        TRY_ASSIGN(explicit_id, read_leb128(r));
        substream = explicit_id;
    } else {
        substream = h.obu_type - 6u;
    }
    if (probe.later_sequences > 0) return {};
    if (!state.first_substream) state.first_substream = substream;
    if (*state.first_substream != substream) return {};
    ++state.frames;
    if (h.trimming) {
        IamfBitReader t(payload);
        TRY_ASSIGN(at_end, read_leb128(t));
        TRY_ASSIGN(at_start, read_leb128(t));
        state.trimmed_samples = sat_add(sat_add(state.trimmed_samples, at_end), at_start);
    }
    return {};
}

// The body of read_obu: dispatch by type, with the repeat rule for descriptors.
Status parse_iamf_descriptors(const ObuHeader& h, IamfBitReader& body, std::span<const std::uint8_t> payload,
                              IamfProbe& probe, IamfParseState& state) {
    const auto type = h.obu_type;
    if (type <= 2) {
        if (probe.later_sequences > 0) return {};
        IamfBitReader peek = body;
        TRY_ASSIGN(id, read_leb128(peek));
        const auto body_bytes = body.rest();
        IamfParseState::SeenDescriptor seen{body_bytes.size(), sha256(body_bytes)};
        auto [it, inserted] = state.seen.try_emplace({id, type}, seen);
        if (!inserted) {
            if (it->second == seen) return {};  // a redundant copy
            return failf("two different descriptors share id {}", id);
        }
        if (type == 0) return parse_codec_config(body, probe, state);
        if (type == 1) return parse_audio_element(body, probe, state);
        return parse_mix_presentation(body, probe, state);
    }
    if (type == 31) return parse_sequence_header(h, body, probe);
    if (type >= 5 && type <= 23) return parse_audio_frame(h, body, payload, probe, state);
    return {};  // parameter blocks, temporal delimiters, reserved types
}

// The table of AAC sampling frequencies by samplingFrequencyIndex.
constexpr std::uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};

// An MPEG-4 descriptor size: 7 bits per byte, at most 4 bytes.
std::optional<std::size_t> descriptor_size(std::span<const std::uint8_t> b, std::size_t& pos) {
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

// ---------------------------------------------------------------------------------------
// Bit reader and primitives
// ---------------------------------------------------------------------------------------

Result<std::uint64_t> IamfBitReader::read_bits(unsigned n) {
    const std::uint64_t total = static_cast<std::uint64_t>(bytes.size()) * 8;
    if (n == 0 || n > 64 || bit_pos > total || n > total - bit_pos) return fail(kShort);
    std::uint64_t v = 0;
    while (n > 0) {
        const auto byte = bytes[bit_pos / 8];
        const unsigned offset = bit_pos % 8;
        const unsigned avail = 8 - offset;
        const unsigned take = std::min(avail, n);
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
    if (!aligned() || n > remaining_bytes()) return short_read();
    bit_pos += n * 8;
    return {};
}

std::span<const std::uint8_t> IamfBitReader::rest() const {
    const std::uint64_t byte = (bit_pos + 7) / 8;
    if (byte >= bytes.size()) return {};
    return bytes.subspan(static_cast<std::size_t>(byte));
}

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
    h.trimming = b0 >= 40 && b0 <= 191 && (b0 & 0x02) != 0;
    h.extension = (b0 & 0x01) != 0;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (1 + i >= b.size()) return std::nullopt;
        const auto byte = b[1 + i];
        size |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            h.obu_size = size;
            h.header_length = 2 + i;
            return h;
        }
    }
    return std::nullopt;
}

std::optional<AacDecoderConfig> parse_aac_decoder_config(std::span<const std::uint8_t> b) {
    std::size_t pos = 0;
    if (b.empty() || b[pos++] != 4) return std::nullopt;
    auto dcd_size = descriptor_size(b, pos);
    if (!dcd_size || *dcd_size > b.size() - pos) return std::nullopt;
    const auto dcd = b.subspan(pos, *dcd_size);
    if (dcd.size() < 14 || dcd[0] != 0x40 || (dcd[1] & 0xFE) != 0x14 || dcd[13] != 5) return std::nullopt;
    std::size_t dpos = 14;
    auto dsi_size = descriptor_size(dcd, dpos);
    if (!dsi_size || *dsi_size > dcd.size() - dpos || *dsi_size < 2) return std::nullopt;
    IamfBitReader r(dcd.subspan(dpos, *dsi_size));
    auto aot = r.read_bits(5);
    if (!aot) return std::nullopt;
    std::uint32_t object_type = static_cast<std::uint32_t>(*aot);
    if (object_type == 31) {
        auto ext = r.read_bits(6);
        if (!ext) return std::nullopt;
        object_type = 32 + static_cast<std::uint32_t>(*ext);
    }
    auto index = r.read_bits(4);
    if (!index) return std::nullopt;
    std::uint32_t rate = 0;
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

// ---------------------------------------------------------------------------------------
// OBUs, problems and cross-references
// ---------------------------------------------------------------------------------------

void add_iamf_problem(IamfProbe& probe, IamfParseState& state, std::string text) {
    ++probe.problem_count;
    if (probe.problems.size() < kIamfMaxProblems) probe.problems.push_back(std::move(text));
    else ++state.dropped_problems;
}

void finish_iamf_problems(IamfProbe& probe, const IamfParseState& state) {
    if (state.dropped_problems > 0)
        probe.problems.push_back(fmt::format("\u2026 and {} more problems", state.dropped_problems));
}

void read_obu(const ObuHeader& h, std::span<const std::uint8_t> payload, IamfProbe& probe, IamfParseState& state) {
    IamfBitReader r(payload);
    auto result = [&]() -> Status {
        if (h.trimming) {
            TRY(read_leb128(r));
            TRY(read_leb128(r));
        }
        if (h.extension) {
            TRY_ASSIGN(ext_size, read_leb128(r));
            TRY(r.skip_bytes(ext_size));
        }
        IamfBitReader body(r.rest());
        return parse_iamf_descriptors(h, body, payload, probe, state);
    }();
    if (!result) add_iamf_problem(probe, state, fmt::format("OBU type {}: {}", h.obu_type, result.error().full()));
}

void check_iamf_references(IamfProbe& probe, IamfParseState& state) {
    std::unordered_map<std::uint64_t, const IamfCodecConfig*> configs;
    for (const auto& c : probe.codec_configs) configs.try_emplace(c.id, &c);
    std::unordered_set<std::uint64_t> element_ids;
    for (const auto& e : probe.audio_elements) element_ids.insert(e.id);

    std::vector<std::string> found;
    for (const auto& e : probe.audio_elements)
        if (!configs.contains(e.codec_config_id))
            found.push_back(fmt::format("audio element {} references codec config {}, which is not in the stream", e.id,
                                        e.codec_config_id));
    std::unordered_map<std::uint64_t, std::uint64_t> claimed;
    for (const auto& e : probe.audio_elements) {
        for (auto sid : e.substream_ids) {
            auto [it, fresh] = claimed.try_emplace(sid, e.id);
            if (!fresh)
                found.push_back(fmt::format("audio substream {} is claimed by audio elements {} and {}", sid, it->second, e.id));
        }
        auto c = configs.find(e.codec_config_id);
        if (c != configs.end() && c->second->codec == "ipcm" && e.ambisonics_mode == 1u)
            found.push_back(fmt::format("audio element {}: LPCM ambisonics must use MONO mode, not PROJECTION", e.id));
    }
    for (const auto& m : probe.mix_presentations)
        for (const auto& s : m.sub_mixes)
            for (auto id : s.audio_element_ids)
                if (!element_ids.contains(id))
                    found.push_back(
                        fmt::format("mix presentation {} references audio element {}, which is not in the stream", m.id, id));
    for (auto& p : found) add_iamf_problem(probe, state, std::move(p));
}

// ---------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_exact_at(ReadFile& file, std::uint64_t offset, std::uint64_t len) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
    auto s = file.read_exact_at(offset, std::as_writable_bytes(std::span(buf)));
    if (!s) return fail(s.error());
    return buf;
}

namespace {

// How much of an OBU the raw walk reads: audio frames, parameter blocks and temporal
// delimiters need only their first fields, descriptors are read whole.
Result<std::vector<std::uint8_t>> read_obu_payload(ReadFile& file, const ObuHeader& h, std::uint64_t at) {
    if (h.obu_type < 3 || h.obu_type > 23) return read_exact_at(file, at, h.obu_size);
    const std::uint64_t prefix = std::min<std::uint64_t>(h.obu_size, 32);
    auto bytes = read_exact_at(file, at, prefix);
    if (!bytes || !h.extension) return bytes;
    IamfBitReader r(*bytes);
    if (h.trimming && (!read_leb128(r) || !read_leb128(r))) return bytes;
    auto ext = read_leb128(r);
    if (!ext) return bytes;
    const std::uint64_t want = std::min(h.obu_size, r.bit_pos / 8 + *ext + 16);
    return read_exact_at(file, at, want);
}

}  // namespace

Result<IamfProbe> parse_iamf_raw(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(fmt::format("open {}", path.string()), file.error());
    auto len = file->size();
    if (!len) return fail(len.error());

    IamfProbe probe;
    probe.container = IamfContainer::Raw;
    IamfParseState state;
    std::uint64_t pos = 0;
    while (pos < *len) {
        auto head = read_exact_at(*file, pos, std::min<std::uint64_t>(9, *len - pos));
        if (!head) return fail(head.error());
        auto h = parse_obu_header(*head);
        if (!h) {
            add_iamf_problem(probe, state, fmt::format("truncated OBU header at byte {}", pos));
            break;
        }
        const std::uint64_t payload_at = pos + h->header_length;
        if (payload_at > *len || h->obu_size > *len - payload_at) {
            add_iamf_problem(probe, state,
                             fmt::format("OBU type {} at byte {} runs past the end of the file", h->obu_type, pos));
            break;
        }
        if (pos == 0 && h->obu_type != 31) return fail("not an IAMF stream: the first OBU is not an IA Sequence Header");
        if (h->header_length + h->obu_size > kIamfMaxObuBytes) {
            add_iamf_problem(probe, state,
                             fmt::format("OBU type {} at byte {} is {} bytes (IAMF caps an OBU at 2 MB); the rest of the "
                                         "stream was not read",
                                         h->obu_type, pos, h->obu_size));
            break;
        }
        auto payload = read_obu_payload(*file, *h, payload_at);
        if (!payload) return fail(payload.error());
        read_obu(*h, *payload, probe, state);
        pos = payload_at + h->obu_size;
    }

    if (!probe.codec_configs.empty()) {
        const auto& first = probe.codec_configs.front();
        const std::uint64_t spf = first.samples_per_frame.value_or(0);
        const std::uint32_t rate = first.sample_rate.value_or(0);
        if (rate > 0 && spf > 0 && state.frames > 0 && probe.later_sequences == 0 &&
            state.frames <= std::numeric_limits<std::uint64_t>::max() / spf) {
            const std::uint64_t total = state.frames * spf;
            const std::uint64_t net = total > state.trimmed_samples ? total - state.trimmed_samples : 0;
            probe.duration_secs = static_cast<double>(net) / static_cast<double>(rate);
        }
    }
    check_iamf_references(probe, state);
    finish_iamf_problems(probe, state);
    return probe;
}

Result<IamfProbe> parse_iamf_file(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(fmt::format("open {}", path.string()), file.error());
    std::array<std::uint8_t, 8> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = file->read_some(std::as_writable_bytes(std::span(head).subspan(got)));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    if (got == 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) return parse_iamf_mp4(path);
    return parse_iamf_raw(path);
}

bool is_iamf_file(const std::filesystem::path& path) {
    if (has_extension(path, {".iamf"})) return true;
    if (!has_extension(path, {".mp4", ".m4a"})) return false;
    auto found = find_iamf_sample_entry(path);
    return found && std::holds_alternative<Mp4IamfEntry>(*found);
}

IamfFileSummary iamf_file_summary(const IamfProbe& probe) {
    IamfFileSummary s;
    const std::string_view base = probe.container == IamfContainer::Mp4 ? "MP4 IAMF" : "IAMF";
    s.format = std::string(base);
    if (!probe.codec_configs.empty()) {
        const auto& first = probe.codec_configs.front();
        const auto codec = trim_unicode_space(first.codec);
        if (!codec.empty()) s.format = fmt::format("{} ({})", base, codec);
        s.sample_rate = first.sample_rate.value_or(0);
        s.bits_per_sample = first.bit_depth.value_or(0);
    }
    std::uint64_t channels = 0;
    bool known = !probe.audio_elements.empty();
    for (const auto& e : probe.audio_elements) {
        const auto count = e.layers.empty() ? e.ambisonics_channels : e.layers.back().channels;
        if (!count) {
            known = false;
            break;
        }
        channels += *count;
    }
    s.channels = known ? static_cast<std::uint16_t>(std::min<std::uint64_t>(channels, 65535)) : 0;
    s.duration_secs = probe.duration_secs.value_or(0.0);
    return s;
}

// ---------------------------------------------------------------------------------------
// Names and text helpers
// ---------------------------------------------------------------------------------------

std::string iamf_profile_name(std::uint8_t profile) {
    switch (profile) {
        case 0: return "Simple";
        case 1: return "Base";
        case 2: return "Base-Enhanced";
        default: return fmt::format("profile {} (unknown)", profile);
    }
}

std::string sound_system_name(std::uint8_t ss) {
    static constexpr const char* kNames[14] = {
        "Stereo (A, 0+2+0)", "5.1 (B, 0+5+0)", "5.1.2 (C, 2+5+0)", "5.1.4 (D, 4+5+0)", "E (4+5+1)",
        "F (3+7+0)",         "G (4+9+0)",      "H (9+10+3)",       "7.1 (I, 0+7+0)",   "7.1.4 (J, 4+7+0)",
        "7.1.2",             "3.1.2",          "Mono (0+1+0)",     "9.1.6"};
    if (ss < 14) return kNames[ss];
    return fmt::format("reserved sound system {}", ss);
}

IamfLayoutName loudspeaker_layout_name(std::uint8_t code) {
    struct Entry {
        const char* label;
        std::uint16_t channels;
    };
    static constexpr Entry kLayouts[10] = {{"Mono", 1},  {"Stereo", 2}, {"5.1", 6},   {"5.1.2", 8}, {"5.1.4", 10},
                                           {"7.1", 8},   {"7.1.2", 10}, {"7.1.4", 12}, {"3.1.2", 6}, {"Binaural", 2}};
    if (code < 10) return {kLayouts[code].label, kLayouts[code].channels};
    if (code == 15) return {"Expanded", std::nullopt};
    return {fmt::format("reserved layout {}", code), std::nullopt};
}

IamfLayoutName expanded_layout_name(std::uint8_t code) {
    struct Entry {
        const char* label;
        std::uint16_t channels;
    };
    static constexpr Entry kLayouts[13] = {{"LFE", 1},       {"Stereo-S", 2},  {"Stereo-SS", 2}, {"Stereo-RS", 2},
                                           {"Stereo-TF", 2}, {"Stereo-TB", 2}, {"Top-4ch", 4},   {"3.0", 3},
                                           {"9.1.6", 16},    {"Stereo-F", 2},  {"Stereo-Si", 2}, {"Stereo-TpSi", 2},
                                           {"Top-6ch", 6}};
    if (code < 13) return {kLayouts[code].label, kLayouts[code].channels};
    if (code < 20) return {fmt::format("IAMF v2.0-only expanded layout {}", code), std::nullopt};
    return {fmt::format("reserved expanded layout {}", code), std::nullopt};
}

std::vector<std::string> audio_element_labels(std::span<const IamfAudioElement> elements) {
    std::vector<std::string> labels;
    labels.reserve(elements.size());
    for (const auto& e : elements) {
        if (!e.layers.empty()) labels.push_back(e.layers.back().label);
        else if (e.ambisonics_order) labels.push_back(fmt::format("ambisonics order {}", *e.ambisonics_order));
        else labels.push_back(e.kind);
    }
    return labels;
}

std::string describe_iamf(const IamfProbe& probe) {
    const std::string profile = probe.primary_profile ? iamf_profile_name(*probe.primary_profile) : "?";
    const auto labels = audio_element_labels(probe.audio_elements);
    const std::string elements = labels.empty() ? "no audio element" : fmt::format("{}", fmt::join(labels, " + "));
    return fmt::format("{} profile \u00B7 {} \u00B7 {} mix presentation(s)", profile, elements,
                       probe.mix_presentations.size());
}

// ---------------------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------------------

void serialize_iamf_probe(json::Writer& w, const IamfProbe& p) {
    auto o = w.object();
    serialize_field_iamf_container(o, "container", p.container);
    json::serialize_field_bool(o, "has_sequence_header", p.has_sequence_header);
    json::serialize_field_opt_u8(o, "primary_profile", p.primary_profile);
    json::serialize_field_opt_u8(o, "additional_profile", p.additional_profile);
    serialize_field_vec_iamf_codec_config(o, "codec_configs", p.codec_configs);
    serialize_field_vec_iamf_audio_element(o, "audio_elements", p.audio_elements);
    serialize_field_vec_iamf_mix_presentation(o, "mix_presentations", p.mix_presentations);
    json::serialize_field_opt_f64(o, "duration_secs", p.duration_secs);
    json::serialize_field_vec_string(o, "problems", p.problems);
    json::serialize_field_u32(o, "later_sequences", p.later_sequences);
}

void serialize_iamf_codec_config(json::Writer& w, const IamfCodecConfig& c) {
    auto o = w.object();
    json::serialize_field_u64(o, "id", c.id);
    json::serialize_field_string(o, "codec", c.codec);
    json::serialize_field_opt_u64(o, "samples_per_frame", c.samples_per_frame);
    json::serialize_field_opt_u32(o, "sample_rate", c.sample_rate);
    json::serialize_field_opt_u16(o, "bit_depth", c.bit_depth);
    json::serialize_field_opt_bool(o, "lpcm_little_endian", c.lpcm_little_endian);
}

void serialize_iamf_audio_element(json::Writer& w, const IamfAudioElement& e) {
    auto o = w.object();
    json::serialize_field_u64(o, "id", e.id);
    json::serialize_field_string(o, "kind", e.kind);
    json::serialize_field_u64(o, "codec_config_id", e.codec_config_id);
    json::serialize_field_u64(o, "num_substreams", e.num_substreams);
    serialize_field_vec_iamf_channel_layer(o, "layers", e.layers);
    json::serialize_field_opt_u32(o, "ambisonics_order", e.ambisonics_order);
    json::serialize_field_opt_u16(o, "ambisonics_channels", e.ambisonics_channels);
    if (e.ambisonics_mode) json::serialize_field_u64(o, "ambisonics_mode", *e.ambisonics_mode);
}

void serialize_iamf_channel_layer(json::Writer& w, const IamfChannelLayer& l) {
    auto o = w.object();
    json::serialize_field_u8(o, "loudspeaker_layout", l.loudspeaker_layout);
    json::serialize_field_opt_u8(o, "expanded_layout", l.expanded_layout);
    json::serialize_field_string(o, "label", l.label);
    json::serialize_field_opt_u16(o, "channels", l.channels);
    json::serialize_field_u8(o, "substream_count", l.substream_count);
    json::serialize_field_u8(o, "coupled_substream_count", l.coupled_substream_count);
}

void serialize_iamf_mix_presentation(json::Writer& w, const IamfMixPresentation& m) {
    auto o = w.object();
    json::serialize_field_u64(o, "id", m.id);
    json::serialize_field_vec_string(o, "annotations", m.annotations);
    serialize_field_vec_iamf_sub_mix(o, "sub_mixes", m.sub_mixes);
}

void serialize_iamf_sub_mix(json::Writer& w, const IamfSubMix& s) {
    auto o = w.object();
    json::serialize_field_vec_u64(o, "audio_element_ids", s.audio_element_ids);
    json::serialize_field_bytes(o, "headphones_rendering_modes", s.headphones_rendering_modes);
    serialize_field_vec_iamf_layout_loudness(o, "layouts", s.layouts);
}

void serialize_iamf_layout_loudness(json::Writer& w, const IamfLayoutLoudness& l) {
    auto o = w.object();
    json::serialize_field_u8(o, "layout_type", l.layout_type);
    json::serialize_field_opt_u8(o, "sound_system", l.sound_system);
    json::serialize_field_string(o, "label", l.label);
    json::serialize_field_u8(o, "info_type", l.info_type);
    json::serialize_field_f64(o, "integrated_lkfs", l.integrated_lkfs);
    json::serialize_field_f64(o, "digital_peak_dbfs", l.digital_peak_dbfs);
    json::serialize_field_opt_f64(o, "true_peak_dbtp", l.true_peak_dbtp);
}

void serialize_field_iamf_container(json::ObjectWriter& o, std::string_view key, IamfContainer c) {
    json::serialize_field_static_str(o, key, c == IamfContainer::Mp4 ? "mp4" : "raw");
}
void serialize_field_vec_iamf_codec_config(json::ObjectWriter& o, std::string_view key, std::span<const IamfCodecConfig> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_codec_config);
}
void serialize_field_vec_iamf_audio_element(json::ObjectWriter& o, std::string_view key, std::span<const IamfAudioElement> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_audio_element);
}
void serialize_field_vec_iamf_channel_layer(json::ObjectWriter& o, std::string_view key, std::span<const IamfChannelLayer> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_channel_layer);
}
void serialize_field_vec_iamf_mix_presentation(json::ObjectWriter& o, std::string_view key,
                                               std::span<const IamfMixPresentation> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_mix_presentation);
}
void serialize_field_vec_iamf_sub_mix(json::ObjectWriter& o, std::string_view key, std::span<const IamfSubMix> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_sub_mix);
}
void serialize_field_vec_iamf_layout_loudness(json::ObjectWriter& o, std::string_view key,
                                              std::span<const IamfLayoutLoudness> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_layout_loudness);
}
void serialize_field_opt_iamf_probe(json::ObjectWriter& o, std::string_view key, const std::optional<IamfProbe>& v) {
    if (v) serialize_iamf_probe(o.key(key), *v);
}

}  // namespace tavik
