#pragma once
// The OBU layer of an IAMF stream, shared by the raw reader (readers/iamf.cpp) and the
// MP4 reader (readers/mp4.cpp): the bit reader, OBU headers, the walk's state and
// problem list, one OBU at a time, and the cross-reference checks at the end. Each OBU
// family has a unit of its own: codec configs (iamf_codec_config.cpp), audio elements
// (iamf_audio_element.cpp), mix presentations (iamf_mix_presentation.cpp); read_obu
// (iamf_obu.cpp) dispatches to them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/io.hpp"
#include "readers/iamf_types.hpp"

namespace tavik {

// The error of a read past the end of an OBU's fields.
inline constexpr const char* kIamfShort = "descriptor ends before its fields do";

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

    // A parameter as its descriptor defined it, for reading its parameter blocks.
    struct ParamDefinition {
        std::uint64_t type = 0;  // 0 mix gain, 1 demixing, 2 recon gain
        bool mode = false;       // param_definition_mode: the blocks carry their own durations
        std::uint64_t duration = 0;
        std::uint64_t constant_subblock_duration = 0;
        std::uint64_t num_subblocks = 0;
        std::uint64_t recon_layers = 0;  // recon gain: the element's layers that carry one
    };

    std::optional<std::uint64_t> first_substream;
    // Every parameter the descriptors define, by parameter_id.
    std::unordered_map<std::uint64_t, ParamDefinition> params;
    // The substreams the audio elements carry, built at the first frame that needs them
    // (`known_elements` is how many elements it was built from).
    std::unordered_set<std::uint64_t> known_substreams;
    std::size_t known_elements = 0;
    // Frames of a substream no audio element carries: how many, and the first one's id.
    std::uint64_t orphan_frames = 0;
    std::uint64_t first_orphan = 0;
    // Parameters a mix gain block muted, told once each.
    std::unordered_set<std::uint64_t> muted_params;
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

// ---------------------------------------------------------------------------------------
// One reader per descriptor family; each appends its record to the probe, or fails with
// the text read_obu puts after "OBU type {}: ".
// ---------------------------------------------------------------------------------------

// The four bytes of a code, most significant first.
std::array<std::uint8_t, 4> iamf_be_bytes(std::uint32_t v);
// Reads a ParamDefinition of parameter type `type` (0 mix gain, 1 demixing, 2 recon gain)
// into `state.params`, and returns its parameter_id. Subblock durations that do not add up
// to the duration are refused, as a decoder refuses them.
Result<std::uint64_t> read_iamf_param_definition(IamfBitReader& r, std::uint64_t type, IamfParseState& state);
// A Parameter Block OBU's body, read against its definition: an unknown parameter id, a
// duration of 0, more subblocks than the block can hold, subblock durations that do not
// add up and an unknown animation type fail; a mix gain stepping to -128 dB is a caution.
Status parse_iamf_parameter_block(IamfBitReader& r, IamfProbe& probe, IamfParseState& state);
// The Q7.8 value at which a mix gain mutes (-128 dB).
inline constexpr std::int16_t kIamfMutingGain = -32768;

Status parse_iamf_codec_config(IamfBitReader& r, IamfProbe& probe, IamfParseState& state);
Status parse_iamf_audio_element(IamfBitReader& r, IamfProbe& probe, IamfParseState& state);
Status parse_iamf_mix_presentation(IamfBitReader& r, IamfProbe& probe, IamfParseState& state);

}  // namespace tavik
