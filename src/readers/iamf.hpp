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
// The MP4 box walk lives in readers/mp4.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/io.hpp"
#include "core/json_writer.hpp"

namespace tavik {

// ---------------------------------------------------------------------------------------
// Description records
// ---------------------------------------------------------------------------------------

// How the stream was carried. JSON: "raw" or "mp4".
enum class IamfContainer { Raw, Mp4 };

// One Codec Config OBU.
struct IamfCodecConfig {
    std::uint64_t id = 0;                               // codec_config_id
    std::string codec;                                  // codec_id as UTF-8 text ("Opus", "fLaC", "ipcm", "mp4a")
    std::optional<std::uint64_t> samples_per_frame;     // num_samples_per_frame; always set by the reader
    std::optional<std::uint32_t> sample_rate;           // absent for unknown codecs
    std::optional<std::uint16_t> bit_depth;             // FLAC and LPCM only
    std::optional<bool> lpcm_little_endian;             // LPCM only

    bool operator==(const IamfCodecConfig&) const = default;
};

// One layer of a channel-based audio element.
struct IamfChannelLayer {
    std::uint8_t loudspeaker_layout = 0;                // the 4-bit code
    std::optional<std::uint8_t> expanded_layout;        // present exactly when loudspeaker_layout is 15
    std::string label;                                  // from the layout tables
    std::optional<std::uint16_t> channels;              // absent for reserved layouts
    std::uint8_t substream_count = 0;
    std::uint8_t coupled_substream_count = 0;

    bool operator==(const IamfChannelLayer&) const = default;
};

// One Audio Element OBU.
struct IamfAudioElement {
    std::uint64_t id = 0;
    std::string kind;                                   // "channel", "scene" or "type {n}"
    std::uint64_t codec_config_id = 0;
    std::uint64_t num_substreams = 0;
    std::vector<IamfChannelLayer> layers;               // channel-based elements only
    std::optional<std::uint32_t> ambisonics_order;      // scene-based with (N+1)^2 channels: N
    std::optional<std::uint16_t> ambisonics_channels;   // the same case: output_channel_count
    std::optional<std::uint64_t> ambisonics_mode;       // scene-based only; JSON key omitted when absent
    std::vector<std::uint64_t> substream_ids;           // not written to JSON

    bool operator==(const IamfAudioElement&) const = default;
};

// One layout of a sub-mix with the loudness the encoder declared for it.
struct IamfLayoutLoudness {
    std::uint8_t layout_type = 0;                       // 2 loudspeakers, 3 binaural, 0/1 reserved
    std::optional<std::uint8_t> sound_system;           // present exactly when layout_type is 2
    std::string label;
    std::uint8_t info_type = 0;
    double integrated_lkfs = 0.0;                       // signed Q7.8 / 256
    double digital_peak_dbfs = 0.0;
    std::optional<double> true_peak_dbtp;               // present when bit 0 of info_type is set

    bool operator==(const IamfLayoutLoudness&) const = default;
};

struct IamfSubMix {
    std::vector<std::uint64_t> audio_element_ids;
    std::vector<std::uint8_t> headphones_rendering_modes;  // one per element, JSON array of numbers
    std::vector<IamfLayoutLoudness> layouts;

    bool operator==(const IamfSubMix&) const = default;
};

// One Mix Presentation OBU.
struct IamfMixPresentation {
    std::uint64_t id = 0;
    std::vector<std::string> annotations;               // localized_presentation_annotations
    std::vector<IamfSubMix> sub_mixes;

    bool operator==(const IamfMixPresentation&) const = default;
};

// The description of one stream.
struct IamfProbe {
    IamfContainer container = IamfContainer::Raw;
    bool has_sequence_header = false;
    std::optional<std::uint8_t> primary_profile;
    std::optional<std::uint8_t> additional_profile;
    std::vector<IamfCodecConfig> codec_configs;
    std::vector<IamfAudioElement> audio_elements;
    std::vector<IamfMixPresentation> mix_presentations;
    std::optional<double> duration_secs;
    std::vector<std::string> problems;                  // at most 100 lines plus one "… and {n} more problems"
    std::uint64_t problem_count = 0;                    // every problem found, listed or not
    std::uint32_t later_sequences = 0;

    bool operator==(const IamfProbe&) const = default;
};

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
// Names and text helpers
// ---------------------------------------------------------------------------------------

// 0 "Simple", 1 "Base", 2 "Base-Enhanced", else "profile {n} (unknown)".
std::string iamf_profile_name(std::uint8_t profile);
// The sound systems of layout_type 2; 14 and 15 are "reserved sound system {n}".
std::string sound_system_name(std::uint8_t sound_system);

struct IamfLayoutName {
    std::string label;
    std::optional<std::uint16_t> channels;
};
// loudspeaker_layout codes 0..15 (10..14 reserved; 15 is "Expanded" with no count).
IamfLayoutName loudspeaker_layout_name(std::uint8_t code);
// expanded_loudspeaker_layout codes (13..19 v2.0-only, 20..255 reserved).
IamfLayoutName expanded_layout_name(std::uint8_t code);

// One label per element: its last layer's label, else "ambisonics order {n}", else its kind.
std::vector<std::string> audio_element_labels(std::span<const IamfAudioElement> elements);
// "{profile} profile · {elements} · {n} mix presentation(s)".
std::string describe_iamf(const IamfProbe& probe);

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

// ---------------------------------------------------------------------------------------
// The OBU layer, shared by the raw reader and the MP4 reader
// ---------------------------------------------------------------------------------------

// Most significant bit first; a read past the end fails with
// "descriptor ends before its fields do".
struct IamfBitReader {
    std::span<const std::uint8_t> bytes;
    std::uint64_t bit_pos = 0;

    explicit IamfBitReader(std::span<const std::uint8_t> b) : bytes(b) {}

    Result<std::uint64_t> read_bits(unsigned n);  // n from 1 to 64
    Result<std::uint8_t> read_u8();
    Result<std::uint16_t> read_u16();
    Result<std::uint32_t> read_u32();
    // Needs a byte boundary and n whole bytes left.
    Status skip_bytes(std::uint64_t n);
    bool aligned() const { return bit_pos % 8 == 0; }
    // Bytes from the next whole byte to the end.
    std::span<const std::uint8_t> rest() const;
    std::uint64_t remaining_bytes() const { return rest().size(); }
};

// Up to 8 bytes, value below 2^32 ("leb128 longer than 8 bytes", "leb128 value {} exceeds 32 bits").
Result<std::uint64_t> read_leb128(IamfBitReader& r);
// Zero-terminated, at most 128 bytes before the zero ("string longer than 128 bytes");
// invalid UTF-8 becomes U+FFFD.
Result<std::string> read_iamf_string(IamfBitReader& r);

struct ObuHeader {
    std::uint64_t header_length = 0;  // 1 + bytes of obu_size
    std::uint64_t obu_size = 0;       // payload bytes
    std::uint8_t obu_type = 0;
    bool redundant = false;
    bool trimming = false;            // only honoured for audio frames (types 5..23)
    bool extension = false;
};
// Looks at the first nine bytes at most; nothing when they hold no complete header.
std::optional<ObuHeader> parse_obu_header(std::span<const std::uint8_t> bytes);

// An OBU may be at most this large, header included.
inline constexpr std::uint64_t kIamfMaxObuBytes = 2'097'152;
// Problems kept per stream; the rest are counted in one closing line.
inline constexpr std::size_t kIamfMaxProblems = 100;

// What one walk keeps besides the probe; fresh for every parse.
struct IamfParseState {
    struct DescriptorKey {
        std::uint64_t id;
        std::uint8_t obu_type;
        bool operator==(const DescriptorKey&) const = default;
    };
    struct DescriptorKeyHash {
        std::size_t operator()(const DescriptorKey& k) const noexcept {
            return std::hash<std::uint64_t>{}(k.id * 64 + k.obu_type);
        }
    };

    // A descriptor body as remembered for the repeat rule: its length and SHA-256, so
    // that a long damaged stream cannot make the reader hold every body it met.
    struct SeenDescriptor {
        std::uint64_t size;
        std::array<std::uint8_t, 32> sha256;
        bool operator==(const SeenDescriptor&) const = default;
    };

    std::optional<std::uint64_t> first_substream;
    // Every descriptor met, by (id, type), for the repeat rule.
    std::unordered_map<DescriptorKey, SeenDescriptor, DescriptorKeyHash> seen;
    std::uint64_t frames = 0;
    std::uint64_t trimmed_samples = 0;  // saturating
    std::uint64_t dropped_problems = 0; // problems beyond kIamfMaxProblems
};

// Append one problem line, keeping at most kIamfMaxProblems of them.
void add_iamf_problem(IamfProbe& probe, IamfParseState& state, std::string text);
// Close the problem list: "… and {n} more problems" when lines were dropped.
void finish_iamf_problems(IamfProbe& probe, const IamfParseState& state);

// One OBU: trimming and extension fields, then the descriptor or frame. Nothing leaves
// it: failures become "OBU type {}: {}" in `problems`.
void read_obu(const ObuHeader& header, std::span<const std::uint8_t> payload, IamfProbe& probe,
              IamfParseState& state);
// Cross-reference problems (codec configs, substreams, audio elements), appended last.
void check_iamf_references(IamfProbe& probe, IamfParseState& state);

// The AudioSpecificConfig of an MP4 DecoderConfigDescriptor, when it is a plain stereo one.
struct AacDecoderConfig {
    std::uint32_t audio_object_type = 0;
    std::uint32_t sampling_frequency = 0;
};
std::optional<AacDecoderConfig> parse_aac_decoder_config(std::span<const std::uint8_t> bytes);

// Exactly `len` bytes from `offset` ("failed to fill whole buffer" at end of file).
Result<std::vector<std::uint8_t>> read_exact_at(ReadFile& file, std::uint64_t offset, std::uint64_t len);

}  // namespace tavik
