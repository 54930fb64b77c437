/*
 * Assembles IAMF bytes in layers. BitWriter and leb128 encode single fields, the codec, element
 * and mix builders string them into descriptor bodies, and obu() adds the header and size. The
 * bodies come back unwrapped, so a caller picks the OBU type, as simple_stream_descriptors shows;
 * sequence_header, parameter_block and audio_frame wrap their own. Values are mostly written as
 * given, without checks for consistency, which lets a test describe a broken stream.
 */
#include "support/iamf_builder.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tavik::test {

// Takes the low n bits of v, highest first, and starts a new zero byte whenever the last one is
// full. On an aligned writer bits(5, 3) appends 0xA0 and leaves bit at 3, so the next field
// continues in that byte.
BitWriter& BitWriter::bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
        if (bit == 0) bytes.push_back(0);
        if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> bit);
        bit = (bit + 1) % 8;
    }
    return *this;
}

BitWriter& BitWriter::leb(std::uint64_t v, std::size_t min_bytes) { return raw(leb128(v, min_bytes)); }

BitWriter& BitWriter::str(const std::string& s) {
    for (char c : s) u8(static_cast<std::uint8_t>(c));
    return u8(0);
}

BitWriter& BitWriter::raw(const Octets& b) {
    // Whole bytes at a byte boundary go in as one block: the largest streams are built of
    // megabytes of payload wrapped in box after box.
    if (bit == 0) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Off a boundary each byte is split over two output bytes, so it must go through the bit path.
    for (auto x : b) u8(x);
    return *this;
}

BitWriter& BitWriter::fourcc(const char* code) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(code[i]));
    return *this;
}

// Splits v into groups of seven bits, lowest first: 300 becomes 0xAC 0x02. The loop runs at least
// once, so 0 still yields one byte. min_bytes pads with empty groups, so 1 at three bytes is 0x81
// 0x80 0x00.
Octets leb128(std::uint64_t v, std::size_t min_bytes) {
    Octets out;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(b);
    } while (v != 0 || out.size() < min_bytes);
    // The continuation bit goes on every byte but the last, which is known only after padding.
    for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i] |= 0x80;
    return out;
}

Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void append(Octets& to, const Octets& more) { to.insert(to.end(), more.begin(), more.end()); }

Octets obu(std::uint8_t type, const Octets& body, const ObuOptions& opt) {
    Octets payload;
    // The trimming and extension fields join the payload before the size is taken, so obu_size
    // covers them as well as the body.
    if (opt.trim) payload = concat({leb128(opt.trim->first), leb128(opt.trim->second)});
    if (opt.extension) payload = concat({payload, leb128(opt.extension->size()), *opt.extension});
    payload = concat({payload, body});
    // The type fills the top five bits and the flags the low three: type 6 with trimming gives
    // 0x32.
    std::uint8_t b0 = static_cast<std::uint8_t>(type << 3);
    if (opt.redundant) b0 |= 0x04;
    if (opt.trim) b0 |= 0x02;
    if (opt.extension) b0 |= 0x01;
    return concat({{b0}, leb128(payload.size()), payload});
}

Octets sequence_header(std::uint8_t primary, std::uint8_t additional, const char* code, const ObuOptions& opt) {
    BitWriter w;
    w.fourcc(code).u8(primary).u8(additional);
    return obu(31, w.take(), opt);
}

namespace {
// Shared start of the codec config bodies. The signed roll is written as two's complement, so -4
// becomes 0xFFFC.
BitWriter codec_head(std::uint64_t id, const char* codec, std::uint64_t spf, std::int16_t roll) {
    BitWriter w;
    w.leb(id).fourcc(codec).leb(spf).u16(static_cast<std::uint16_t>(roll));
    return w;
}
}  // namespace

Octets codec_config_opus(std::uint64_t id, std::uint64_t spf, std::int16_t roll, const OpusConfig& o) {
    auto w = codec_head(id, "Opus", spf, roll);
    // Multi-byte fields are big-endian here, unlike in the Ogg form of the Opus header.
    w.u8(o.version).u8(o.output_channels).u16(o.pre_skip).u32(o.input_sample_rate);
    w.u16(static_cast<std::uint16_t>(o.output_gain)).u8(o.mapping_family);
    return w.take();
}

Octets codec_config_ipcm(std::uint64_t id, std::uint64_t spf, std::uint8_t size, std::uint32_t rate, bool le) {
    auto w = codec_head(id, "ipcm", spf, 0);
    w.u8(le ? 1 : 0).u8(size).u32(rate);
    return w.take();
}

Octets codec_config_flac(std::uint64_t id, std::uint64_t spf, const FlacConfig& f) {
    auto w = codec_head(id, "fLaC", spf, 0);
    // The FLAC metadata block header: last-block flag, type and length. The length is written as
    // given, so with truncate it still states the full size.
    w.bits(1, 1).bits(f.block_type, 7).u24(f.length);
    const auto block = static_cast<std::uint16_t>(spf);
    w.u16(f.min_block ? f.min_block : block).u16(f.max_block ? f.max_block : block);
    // STREAMINFO stores channels and bits per sample less one, so 2 and 24 become 1 and 23. The
    // two zeros before them mean unknown frame sizes.
    w.u24(0).u24(0).bits(f.sample_rate, 20).bits(f.channels - 1u, 3).bits(f.bits_per_sample - 1u, 5);
    if (!f.truncate) {
        // These 36 bits complete the 28 written above to whole bytes, so the MD5 starts aligned.
        // With truncate the body ends half way through a byte, its low bits zero.
        w.bits(0, 36);                              // total samples
        for (int i = 0; i < 16; ++i) w.u8(0xA5);    // MD5
    }
    return w.take();
}

Octets aac_decoder_config(std::uint8_t object_type, std::uint8_t frequency_index, std::uint8_t channels) {
    BitWriter asc;
    // Object types from 32 up use the escape value 31 and six more bits: 42 is written as 31, then
    // 10.
    if (object_type >= 32) asc.bits(31, 5).bits(object_type - 32u, 6);
    else asc.bits(object_type, 5);
    asc.bits(frequency_index, 4);
    // Index 15 means the sample rate follows explicitly in 24 bits.
    if (frequency_index == 15) asc.bits(44100, 24);
    // The defaults come to 16 bits, 0x11 0x90; an escaped type leaves a part-filled last byte,
    // padded with zeros.
    asc.bits(channels, 4).bits(0, 3);
    Octets dsi = asc.take();
    BitWriter dcd;
    dcd.u8(0x40).u8(0x15).u24(0).u32(128000).u32(128000);
    // One length byte is enough for both descriptors, as their sizes stay far below 128.
    dcd.u8(5).u8(static_cast<std::uint8_t>(dsi.size())).raw(dsi);
    Octets payload = dcd.take();
    return concat({{4, static_cast<std::uint8_t>(payload.size())}, payload});
}

Octets codec_config_mp4a(std::uint64_t id, std::uint64_t spf, const Octets& decoder_config, std::int16_t roll) {
    auto w = codec_head(id, "mp4a", spf, roll);
    w.raw(decoder_config);
    return w.take();
}

Octets codec_config_raw(std::uint64_t id, const char* codec, std::uint64_t spf, std::int16_t roll, const Octets& tail) {
    auto w = codec_head(id, codec, spf, roll);
    w.raw(tail);
    return w.take();
}

Octets param_definition(std::uint64_t id, bool mode, std::uint64_t duration, std::uint64_t constant,
                       const std::vector<std::uint64_t>& subblocks) {
    BitWriter w;
    // The seven reserved bits after the mode fill its byte, so the fields that follow are aligned.
    w.leb(id).leb(48000).bits(mode ? 1 : 0, 1).bits(0, 7);
    if (!mode) {
        w.leb(duration).leb(constant);
        if (constant == 0) {
            w.leb(subblocks.size());
            for (auto d : subblocks) w.leb(d);
        }
    }
    return w.take();
}

Octets parameter_block(std::uint64_t id, const Octets& body) { return obu(3, concat({leb128(id), body})); }

namespace {
void default_param_definition(BitWriter& w) {
    // parameter_id, parameter_rate, mode 0 with duration and two explicit subblocks.
    w.raw(param_definition(7, false, 960, 0, {480, 480}));
}

// Writes the part common to all element types and ends on a byte boundary, so callers append their
// own config directly.
BitWriter element_head(std::uint64_t id, std::uint8_t type, std::uint64_t ccid, const std::vector<std::uint64_t>& subs,
                       const std::vector<ParamSpec>& params) {
    BitWriter w;
    w.leb(id).bits(type, 3).bits(0, 5).leb(ccid).leb(subs.size());
    for (auto s : subs) w.leb(s);
    w.leb(params.size());
    for (const auto& p : params) {
        w.leb(p.type);
        // Type 1 needs two more bytes after its definition and type 2 none; type 0 is written as
        // the bare type number.
        if (p.type == 1) {
            default_param_definition(w);
            w.u8(0x20).u8(0x30);
        } else if (p.type == 2) {
            default_param_definition(w);
        } else if (p.type != 0) {
            // The size prefix lets a reader step over a type it doesn't know.
            w.leb(p.extension.size()).raw(p.extension);
        }
    }
    return w;
}
}  // namespace

Octets audio_element_channel(std::uint64_t id, std::uint64_t ccid, const std::vector<std::uint64_t>& subs,
                            const std::vector<LayerSpec>& layers, const std::vector<ParamSpec>& params,
                            std::optional<std::uint8_t> num_layers) {
    auto w = element_head(id, 0, ccid, subs, params);
    // num_layers replaces only the stated count; the layers written below stay the same. The field
    // has three bits, so a count of 8 would be written as 0.
    w.bits(num_layers.value_or(static_cast<std::uint8_t>(layers.size())), 3).bits(0, 5);
    for (const auto& l : layers) {
        // The first four fields share one byte: layout 2 gives 0x20, or 0x28 with the gain flag,
        // which announces the extra three bytes below.
        w.bits(l.layout, 4).bits(l.output_gain ? 1 : 0, 1).bits(0, 1).bits(0, 2).u8(l.substreams).u8(l.coupled);
        if (l.output_gain) w.u8(0xFC).u16(0x0100);
        if (l.layout == 15) w.u8(l.expanded.value_or(0));
    }
    return w.take();
}

Octets audio_element_scene_mono(std::uint64_t id, std::uint64_t ccid, const std::vector<std::uint64_t>& subs,
                               std::uint8_t out_channels, const Octets& mapping) {
    auto w = element_head(id, 1, ccid, subs, {});
    // The substream count comes from subs, but the mapping goes in as given, whatever its length
    // against out_channels.
    w.leb(0).u8(out_channels).u8(static_cast<std::uint8_t>(subs.size())).raw(mapping);
    return w.take();
}

Octets audio_element_scene_projection(std::uint64_t id, std::uint64_t ccid, const std::vector<std::uint64_t>& subs,
                                     std::uint8_t out_channels, std::uint8_t sc, std::uint8_t coupled) {
    auto w = element_head(id, 1, ccid, subs, {});
    w.leb(1).u8(out_channels).u8(sc).u8(coupled);
    // The matrix has one 16-bit entry per output channel for each decoded channel: sc 2, coupled 1
    // and 4 outputs give 12 entries, 24 bytes.
    for (unsigned i = 0; i < (sc + coupled) * unsigned{out_channels}; ++i) w.u16(0x7FFF);
    return w.take();
}

Octets audio_element_scene_mode(std::uint64_t id, std::uint64_t ccid, const std::vector<std::uint64_t>& subs,
                               std::uint64_t mode, std::uint8_t out_channels, std::uint8_t sc) {
    auto w = element_head(id, 1, ccid, subs, {});
    // The body stops after the counts for any mode, with no mapping or matrix behind them.
    w.leb(mode).u8(out_channels).u8(sc);
    return w.take();
}

Octets audio_element_of_type(std::uint64_t id, std::uint8_t type, std::uint64_t ccid,
                            const std::vector<std::uint64_t>& subs) {
    return element_head(id, type, ccid, subs, {}).take();
}

Octets mix_presentation(const MixSpec& m) {
    BitWriter w;
    w.leb(m.id).leb(m.annotations.size());
    // The annotation count is written once, above. The language tags, the annotations and each
    // element's own annotations must all repeat that many times, or a reader loses its place.
    for (std::size_t i = 0; i < m.annotations.size(); ++i) w.str("en-us");
    for (const auto& a : m.annotations) w.str(a);
    w.leb(m.sub_mixes.size());
    for (const auto& s : m.sub_mixes) {
        w.leb(s.elements.size());
        for (std::size_t e = 0; e < s.elements.size(); ++e) {
            w.leb(s.elements[e]);
            for (std::size_t i = 0; i < m.annotations.size(); ++i) w.str("element");
            w.bits(e < s.headphones_modes.size() ? s.headphones_modes[e] : 0, 2).bits(0, 6);
            // A size of 2 and two filler bytes, which a reader has to skip to find the mix gain.
            w.leb(2).u8(0xEE).u8(0xEE);  // rendering_config_extension
            if (m.mix_gain_definition) w.raw(*m.mix_gain_definition);
            else default_param_definition(w);
            w.u16(static_cast<std::uint16_t>(m.element_gain));
        }
        if (m.mix_gain_definition) w.raw(*m.mix_gain_definition);
        else default_param_definition(w);
        w.u16(static_cast<std::uint16_t>(m.output_gain));
        w.leb(s.layouts.size());
        for (const auto& l : s.layouts) {
            w.bits(l.layout_type, 2);
            // Both branches fill the byte begun by the two type bits, keeping the loudness fields
            // aligned.
            if (l.layout_type == 2) w.bits(l.sound_system, 4).bits(0, 2);
            else w.bits(0, 6);
            w.u8(l.info_type).u16(static_cast<std::uint16_t>(l.integrated)).u16(static_cast<std::uint16_t>(l.digital_peak));
            // Order matters here: true peak, anchors, then extension, each present only if
            // info_type announces it. With info_type 3 the first two appear and the extension
            // doesn't.
            if (l.info_type & 1) w.u16(static_cast<std::uint16_t>(l.true_peak));
            if (l.info_type & 2) {
                w.u8(static_cast<std::uint8_t>(l.anchors.size()));
                for (auto [a, v] : l.anchors) w.u8(a).u16(static_cast<std::uint16_t>(v));
            }
            if (l.info_type > 3) w.leb(l.extension.size()).raw(l.extension);
        }
    }
    return w.take();
}

Octets audio_frame(std::uint64_t substream, std::size_t payload_bytes, const ObuOptions& opt) {
    Octets body;
    std::uint8_t type = 5;
    // Ids up to 17 live in the OBU type itself, so id 17 becomes type 23 with no id in the body.
    // Id 18 becomes type 5 and its body starts with 0x12.
    if (substream <= 17) type = static_cast<std::uint8_t>(6 + substream);
    else body = leb128(substream);
    body.resize(body.size() + payload_bytes, 0x5A);
    return obu(type, body, opt);
}

Octets simple_stream_descriptors(std::uint8_t primary) {
    // Loudness is in 1/256 steps: -24 * 256 is -24 and -256 is -1. The mix refers to element 1,
    // built below.
    MixSpec mix{2, {"default"}, {{{1}, {0}, {{2, 0, 0, -24 * 256, -256, 0, {}, {}}}}}};
    return concat({sequence_header(primary, primary), obu(0, codec_config_opus(0, 960, -4)),
                   obu(1, audio_element_channel(1, 0, {0, 1, 2, 3}, {{2, 4, 2}})), obu(2, mix_presentation(mix))});
}

void write_file(const std::filesystem::path& path, const Octets& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // If opening failed, this write does nothing and the check below reports it.
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("write_file failed: " + path.string());
}

void overwrite_at(const std::filesystem::path& path, std::uint64_t offset, const Octets& bytes) {
    // Opening for both input and output keeps the existing content; output alone would empty the
    // file. The file must already exist.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("overwrite_at failed: " + path.string());
}

}  // namespace tavik::test
