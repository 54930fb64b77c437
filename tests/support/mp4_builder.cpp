/*
 * Builds MP4 files from the inside out: a function returns a finished box as bytes, and its caller
 * puts those bytes into the parent's payload. Sizes therefore come from payloads that are already
 * complete, and no offset has to be patched later.
 */
#include "support/mp4_builder.hpp"

namespace tavik::test {

// `declared` is written as given and not held against the payload, so a box can claim a wrong
// size.
Octets box_sized(const char* type, std::uint32_t declared, const Octets& payload) {
    BitWriter w;
    w.u32(declared).fourcc(type).raw(payload);
    return w.take();
}

Octets box(const char* type, const Octets& payload) {
    // The size counts its own 4 bytes and the 4 of the type: an empty payload gives 8.
    return box_sized(type, static_cast<std::uint32_t>(payload.size() + 8), payload);
}

Octets box64(const char* type, const Octets& payload) {
    BitWriter w;
    // The header is 16 bytes here: the 32-bit 1, the type and the 64-bit size itself.
    w.u32(1).fourcc(type).bits(payload.size() + 16, 64).raw(payload);
    return w.take();
}

Octets box_to_end(const char* type, const Octets& payload) { return box_sized(type, 0, payload); }

Octets ftyp(const char* major, const std::vector<std::string>& compatible) {
    BitWriter w;
    w.fourcc(major).u32(0);
    for (const auto& c : compatible) w.fourcc(c.c_str());
    return box("ftyp", w.take());
}

Octets mdhd_v0(std::uint32_t timescale, std::uint32_t duration) {
    BitWriter w;
    // 0x55C4 is the language "und", three letters of 5 bits each (21, 14, 4).
    w.u8(0).u24(0).u32(0).u32(0).u32(timescale).u32(duration).u16(0x55C4).u16(0);
    return box("mdhd", w.take());
}

Octets mdhd_v1(std::uint32_t timescale, std::uint64_t duration) {
    BitWriter w;
    // Version 1 widens both times and the duration to 64 bits; the timescale stays at 32.
    w.u8(1).u24(0).bits(0, 64).bits(0, 64).u32(timescale).bits(duration, 64).u16(0x55C4).u16(0);
    return box("mdhd", w.take());
}

Octets iacb(const Octets& obus, std::uint8_t version) {
    return box("iacb", concat({{version}, leb128(obus.size()), obus}));
}

Octets iamf_sample_entry(const Octets& children) {
    BitWriter w;
    w.raw(Octets(6, 0)).u16(1);          // reserved, data_reference_index
    w.raw(Octets(8, 0)).u16(0).u16(16);  // reserved, channelcount, samplesize
    w.u16(0).u16(0).u32(0);             // pre_defined, reserved, samplerate (0 for IAMF)
    w.raw(children);
    return box("iamf", w.take());
}

Octets stsd(const Octets& entries) {
    BitWriter w;
    // The entry count is fixed at 1, so `entries` should be one sample entry.
    w.u32(0).u32(1).raw(entries);
    return box("stsd", w.take());
}

Octets iamf_trak(const Mp4Spec& spec) {
    Octets entry = iamf_sample_entry(spec.with_iacb ? iacb(spec.config_obus, spec.iacb_version) : Octets{});
    Octets stbl = box("stbl", concat({stsd(entry), box("stts", Octets(8, 0))}));
    Octets minf = box("minf", concat({box("smhd", Octets(8, 0)), stbl}));
    // Without an mdhd, the empty bytes add nothing and the box is left out. The zeroed hdlr names
    // no handler type, so the sample entry alone marks the track as IAMF.
    Octets mdia = box("mdia", concat({spec.mdhd.value_or(Octets{}), box("hdlr", Octets(24, 0)), minf}));
    return box("trak", concat({box("tkhd", Octets(84, 0)), mdia}));
}

Octets iamf_mp4(const Mp4Spec& spec) {
    Octets moov = box("moov", concat({box("mvhd", Octets(100, 0)), iamf_trak(spec)}));
    return concat({ftyp(spec.major.c_str(), spec.compatible), box("free", {}), moov, box("mdat", Octets(64, 0x11))});
}

}  // namespace tavik::test
