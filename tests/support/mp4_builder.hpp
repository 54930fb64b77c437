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

Octets box(const char* type, const Octets& payload);
Octets box64(const char* type, const Octets& payload);   // size 1 with a 64-bit largesize
Octets box_to_end(const char* type, const Octets& payload);  // size 0: runs to the parent's end
Octets box_sized(const char* type, std::uint32_t declared_size, const Octets& payload);  // any 32-bit size

Octets ftyp(const char* major, const std::vector<std::string>& compatible);
Octets mdhd_v0(std::uint32_t timescale, std::uint32_t duration);
Octets mdhd_v1(std::uint32_t timescale, std::uint64_t duration);
Octets iacb(const Octets& config_obus, std::uint8_t version = 1);
// The 'iamf' AudioSampleEntry with its 28 bytes of fixed fields, then the children.
Octets iamf_sample_entry(const Octets& children);
Octets stsd(const Octets& entries);

struct Mp4Spec {
    std::string major = "iamf";
    std::vector<std::string> compatible{"iso6", "iamf"};
    std::optional<Octets> mdhd = mdhd_v0(48000, 480000);
    Octets config_obus;            // the configOBUs of the 'iacb'
    std::uint8_t iacb_version = 1;
    bool with_iacb = true;
};
// ftyp, a 'free' box, moov with one trak carrying the IAMF sample entry, then mdat.
Octets iamf_mp4(const Mp4Spec& spec);
// The trak alone (for files with several tracks or odd nesting).
Octets iamf_trak(const Mp4Spec& spec);

}  // namespace tavik::test
