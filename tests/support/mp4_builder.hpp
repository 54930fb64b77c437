#pragma once
// Byte builders for ISO base media (MP4) files: boxes with 32-bit, 64-bit and
// to-the-end sizes, and the chain ftyp / moov / trak / mdia / mdhd / minf / stbl / stsd /
// iamf / iacb that carries an IAMF track.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/iamf_builder.hpp"

namespace tavik::test {

Bytes box(const char* type, const Bytes& payload);
Bytes box64(const char* type, const Bytes& payload);   // size 1 with a 64-bit largesize
Bytes box_to_end(const char* type, const Bytes& payload);  // size 0: runs to the parent's end
Bytes box_sized(const char* type, std::uint32_t declared_size, const Bytes& payload);  // any 32-bit size

Bytes ftyp(const char* major, const std::vector<std::string>& compatible);
Bytes mdhd_v0(std::uint32_t timescale, std::uint32_t duration);
Bytes mdhd_v1(std::uint32_t timescale, std::uint64_t duration);
Bytes iacb(const Bytes& config_obus, std::uint8_t version = 1);
// The 'iamf' AudioSampleEntry with its 28 bytes of fixed fields, then the children.
Bytes iamf_sample_entry(const Bytes& children);
Bytes stsd(const Bytes& entries);

struct Mp4Spec {
    std::string major = "iamf";
    std::vector<std::string> compatible{"iso6", "iamf"};
    std::optional<Bytes> mdhd = mdhd_v0(48000, 480000);
    Bytes config_obus;            // the configOBUs of the 'iacb'
    std::uint8_t iacb_version = 1;
    bool with_iacb = true;
};
// ftyp, a 'free' box, moov with one trak carrying the IAMF sample entry, then mdat.
Bytes iamf_mp4(const Mp4Spec& spec);
// The trak alone (for files with several tracks or odd nesting).
Bytes iamf_trak(const Mp4Spec& spec);

}  // namespace tavik::test
