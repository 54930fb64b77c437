#pragma once
// The description of an IAMF stream: what a quality-control check needs of it (its
// profiles, codec configurations, audio elements with their channel layers, mix
// presentations with the loudness the encoder declared, the duration, and every problem
// met on the way). The raw reader, the MP4 reader and the file probe share these records;
// the entry points are in readers/iamf.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavik {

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
    bool recon_gain = false;                            // recon_gain_is_present_flag; not written to JSON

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
    // Audio frames of the first substream of a raw stream (MP4 samples are not read).
    // Not written to JSON.
    std::optional<std::uint64_t> audio_frames;
    // What plays, though not as meant: a mix gain that mutes an element or the mix. Not
    // written to JSON.
    std::vector<std::string> cautions;

    bool operator==(const IamfProbe&) const = default;
};

}  // namespace tavik
