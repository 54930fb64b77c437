#pragma once
// IAMF (AOM Immersive Audio Model and Formats) streams, described and never decoded.
//
// The records below are what a quality-control check needs of a stream: its profiles,
// codec configurations, audio elements with their channel layers, mix presentations
// with the loudness the encoder declared, the duration, and every problem met on the
// way. Almost everything wrong with a stream becomes a line in `problems`; only a file
// that cannot be read, or a raw file whose first OBU is not an IA Sequence Header, is
// an error.
//
// Entry points:
//   parse_iamf_file(path)   raw `.iamf` stream or MP4 with an 'iamf' track
//   is_iamf_file(path)      is this path an IAMF deliverable at all
//   iamf_file_summary(p)    the format text, channels, rate, depth and duration that
//                           the file probe shows for an IAMF stream
//   describe_iamf(p)        the one-line summary of the HTML report
// The records are in readers/iamf_types.hpp, the OBU layer the raw and MP4 readers share
// in readers/iamf_obu.hpp, the MP4 box walk in readers/mp4.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "readers/iamf_names.hpp"
#include "readers/iamf_types.hpp"

namespace tavik {

// ---------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------

// Raw stream or MP4, told apart by "ftyp" at bytes 4..7. Errors: "open {path}" with the
// I/O error as cause, read errors, and the errors of the raw and MP4 readers.
Result<IamfProbe> parse_iamf_file(const std::filesystem::path& path);

// A raw stream of OBUs from the first byte of the file; `container` is Raw.
Result<IamfProbe> parse_iamf_raw(const std::filesystem::path& path);

// Extension "iamf" (any case) is true without opening the file; "mp4"/"m4a" is true when
// the file holds an 'iamf' sample entry; everything else, and every error, is false.
bool is_iamf_file(const std::filesystem::path& path);

// What the file probe shows of an IAMF stream (the probe's own fields; `path`,
// `file_bytes` and the rest are the probe's business).
struct IamfFileSummary {
    std::string format;             // "IAMF (Opus)", "MP4 IAMF (fLaC)", "IAMF", "MP4 IAMF"
    std::uint16_t channels = 0;     // sum over elements, capped at 65535; 0 when any is unknown
    std::uint32_t sample_rate = 0;  // first codec config, 0 when absent
    std::uint16_t bits_per_sample = 0;
    double duration_secs = 0.0;     // 0 when absent
};
IamfFileSummary iamf_file_summary(const IamfProbe& probe);

// ---------------------------------------------------------------------------------------
// JSON writers (keys in declaration order; only `ambisonics_mode` is omitted when absent)
// ---------------------------------------------------------------------------------------

void serialize_iamf_probe(json::Writer& w, const IamfProbe& p);
void serialize_iamf_codec_config(json::Writer& w, const IamfCodecConfig& c);
void serialize_iamf_audio_element(json::Writer& w, const IamfAudioElement& e);
void serialize_iamf_channel_layer(json::Writer& w, const IamfChannelLayer& l);
void serialize_iamf_mix_presentation(json::Writer& w, const IamfMixPresentation& m);
void serialize_iamf_sub_mix(json::Writer& w, const IamfSubMix& s);
void serialize_iamf_layout_loudness(json::Writer& w, const IamfLayoutLoudness& l);

void serialize_field_iamf_container(json::ObjectWriter& o, std::string_view key, IamfContainer c);
void serialize_field_vec_iamf_codec_config(json::ObjectWriter& o, std::string_view key,
                                           std::span<const IamfCodecConfig> v);
void serialize_field_vec_iamf_audio_element(json::ObjectWriter& o, std::string_view key,
                                            std::span<const IamfAudioElement> v);
void serialize_field_vec_iamf_channel_layer(json::ObjectWriter& o, std::string_view key,
                                            std::span<const IamfChannelLayer> v);
void serialize_field_vec_iamf_mix_presentation(json::ObjectWriter& o, std::string_view key,
                                               std::span<const IamfMixPresentation> v);
void serialize_field_vec_iamf_sub_mix(json::ObjectWriter& o, std::string_view key,
                                      std::span<const IamfSubMix> v);
void serialize_field_vec_iamf_layout_loudness(json::ObjectWriter& o, std::string_view key,
                                              std::span<const IamfLayoutLoudness> v);
// The `FileProbe.iamf` member: the key is left out entirely when the value is absent.
void serialize_field_opt_iamf_probe(json::ObjectWriter& o, std::string_view key,
                                    const std::optional<IamfProbe>& v);
}  // namespace tavik
