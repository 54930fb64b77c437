#pragma once
// Byte builders for IAMF streams: OBU headers, descriptor bodies and audio frames, put
// together by tests into raw `.iamf` files or MP4 'iacb' boxes. Every builder returns
// plain bytes so that a test can damage them at will.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavik::test {

// Unsigned bytes, named apart from the WAV writer's `Bytes` (std::byte) so that a test file
// may use both builders.
using Octets = std::vector<std::uint8_t>;

// Big-endian bit writer, most significant bit first.
struct BitWriter {
    Octets bytes;
    unsigned bit = 0;  // bits used in the last byte (0 = byte aligned)

    BitWriter& bits(std::uint64_t v, unsigned n);
    BitWriter& u8(std::uint8_t v) { return bits(v, 8); }
    BitWriter& u16(std::uint16_t v) { return bits(v, 16); }
    BitWriter& u24(std::uint32_t v) { return bits(v, 24); }
    BitWriter& u32(std::uint32_t v) { return bits(v, 32); }
    BitWriter& leb(std::uint64_t v, std::size_t min_bytes = 0);
    BitWriter& str(const std::string& s);  // with its zero byte
    BitWriter& raw(const Octets& b);
    BitWriter& fourcc(const char* code);
    Octets take() { return std::move(bytes); }
};

Octets leb128(std::uint64_t v, std::size_t min_bytes = 0);
Octets concat(std::initializer_list<Octets> parts);
void append(Octets& to, const Octets& more);

struct ObuOptions {
    bool redundant = false;
    // num_samples_to_trim_at_end, num_samples_to_trim_at_start (sets the trimming flag).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> trim;
    // Extension header bytes (sets the extension flag).
    std::optional<Octets> extension;
};
// Header (type, flags, leb128 obu_size) followed by the optional trimming and
// extension fields and the body.
Octets obu(std::uint8_t type, const Octets& body, const ObuOptions& opt = {});

// IA Sequence Header (type 31).
Octets sequence_header(std::uint8_t primary = 0, std::uint8_t additional = 0, const char* code = "iamf",
                      const ObuOptions& opt = {});

// Codec Config bodies (wrap with obu(0, ...)).
struct OpusConfig {
    std::uint8_t version = 1;
    std::uint8_t output_channels = 2;
    std::uint16_t pre_skip = 312;
    std::uint32_t input_sample_rate = 48000;
    std::int16_t output_gain = 0;
    std::uint8_t mapping_family = 0;
};
Octets codec_config_opus(std::uint64_t id, std::uint64_t samples_per_frame, std::int16_t roll,
                        const OpusConfig& opus = {});
Octets codec_config_ipcm(std::uint64_t id, std::uint64_t samples_per_frame, std::uint8_t sample_size,
                        std::uint32_t sample_rate, bool little_endian = true);
struct FlacConfig {
    std::uint8_t block_type = 0;
    std::uint32_t length = 34;
    std::uint16_t min_block = 0;  // 0: the frame size
    std::uint16_t max_block = 0;
    std::uint32_t sample_rate = 48000;
    std::uint8_t channels = 2;
    std::uint8_t bits_per_sample = 24;
    bool truncate = false;  // leave out the end of the STREAMINFO block
};
Octets codec_config_flac(std::uint64_t id, std::uint64_t samples_per_frame, const FlacConfig& flac = {});
// An MP4 DecoderConfigDescriptor with an AudioSpecificConfig.
Octets aac_decoder_config(std::uint8_t object_type = 2, std::uint8_t frequency_index = 3, std::uint8_t channels = 2);
Octets codec_config_mp4a(std::uint64_t id, std::uint64_t samples_per_frame, const Octets& decoder_config,
                        std::int16_t roll = -1);
// Any codec text with any tail bytes.
Octets codec_config_raw(std::uint64_t id, const char* codec, std::uint64_t samples_per_frame, std::int16_t roll,
                       const Octets& tail = {});

// Audio Element bodies (wrap with obu(1, ...)).
struct LayerSpec {
    std::uint8_t layout = 2;
    std::uint8_t substreams = 4;
    std::uint8_t coupled = 2;
    bool output_gain = false;
    std::optional<std::uint8_t> expanded;  // written when layout is 15

    LayerSpec(std::uint8_t layout_ = 2, std::uint8_t substreams_ = 4, std::uint8_t coupled_ = 2, bool gain = false,
              std::optional<std::uint8_t> expanded_ = std::nullopt)
        : layout(layout_), substreams(substreams_), coupled(coupled_), output_gain(gain), expanded(expanded_) {}
};
struct ParamSpec {
    std::uint64_t type = 1;  // 0 mix gain, 1 demixing, 2 recon gain, other: size-prefixed
    Octets extension;         // for other types
};
Octets audio_element_channel(std::uint64_t id, std::uint64_t codec_config_id, const std::vector<std::uint64_t>& substreams,
                            const std::vector<LayerSpec>& layers, const std::vector<ParamSpec>& params = {},
                            std::optional<std::uint8_t> num_layers = std::nullopt);
Octets audio_element_scene_mono(std::uint64_t id, std::uint64_t codec_config_id,
                               const std::vector<std::uint64_t>& substreams, std::uint8_t output_channels,
                               const Octets& mapping);
Octets audio_element_scene_projection(std::uint64_t id, std::uint64_t codec_config_id,
                                     const std::vector<std::uint64_t>& substreams, std::uint8_t output_channels,
                                     std::uint8_t substream_count, std::uint8_t coupled);
Octets audio_element_scene_mode(std::uint64_t id, std::uint64_t codec_config_id,
                               const std::vector<std::uint64_t>& substreams, std::uint64_t mode,
                               std::uint8_t output_channels, std::uint8_t substream_count);
Octets audio_element_of_type(std::uint64_t id, std::uint8_t type, std::uint64_t codec_config_id,
                            const std::vector<std::uint64_t>& substreams);

// Mix Presentation bodies (wrap with obu(2, ...)).
struct LoudnessSpec {
    std::uint8_t layout_type = 2;
    std::uint8_t sound_system = 0;
    std::uint8_t info_type = 0;
    std::int16_t integrated = 0;  // Q7.8
    std::int16_t digital_peak = 0;
    std::int16_t true_peak = 0;   // written when bit 0 of info_type is set
    std::vector<std::pair<std::uint8_t, std::int16_t>> anchors;  // written when bit 1 is set
    Octets extension;              // written when info_type is above 3
};
struct SubMixSpec {
    std::vector<std::uint64_t> elements;
    std::vector<std::uint8_t> headphones_modes;  // one per element; missing ones are 0
    std::vector<LoudnessSpec> layouts;
};
struct MixSpec {
    std::uint64_t id = 0;
    std::vector<std::string> annotations;  // one language tag "en-us" per annotation
    std::vector<SubMixSpec> sub_mixes;
    // The ParamDefinition of every element and output mix gain (param_definition when
    // absent), and their default gains (Q7.8 dB).
    std::optional<Octets> mix_gain_definition = std::nullopt;
    std::int16_t element_gain = 0;
    std::int16_t output_gain = 0;
};
Octets mix_presentation(const MixSpec& mix);

// A ParamDefinition: id, rate 48000, mode, and in mode 0 the duration, the constant
// subblock duration and (when that is 0) the subblocks' durations. The builders' default
// is param_definition(7, false, 960, 0, {480, 480}).
Octets param_definition(std::uint64_t id, bool mode, std::uint64_t duration = 0, std::uint64_t constant = 0,
                       const std::vector<std::uint64_t>& subblocks = {});

// A Parameter Block OBU (type 3): the id, then `body` as given (durations and subblock
// data, which depend on the definition).
Octets parameter_block(std::uint64_t id, const Octets& body);

// An audio frame OBU of one substream (type 6..23 for ids 0..17, else type 5).
Octets audio_frame(std::uint64_t substream, std::size_t payload_bytes = 8, const ObuOptions& opt = {});

// A small valid stream: sequence header, one Opus config (id 0, 960 samples), one 5.1
// element (id 1, substreams 0..3) and one mix presentation (id 2) with Stereo loudness.
Octets simple_stream_descriptors(std::uint8_t primary = 0);

void write_file(const std::filesystem::path& path, const Octets& bytes);
// Overwrite bytes of an existing file in place (much cheaper than rewriting the file,
// which matters for tests that damage every byte of a fixture in turn).
void overwrite_at(const std::filesystem::path& path, std::uint64_t offset, const Octets& bytes);

}  // namespace tavik::test
