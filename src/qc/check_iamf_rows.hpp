#pragma once
// The rows of an IAMF deliverable against an IAMF target. They judge only what the stream's
// description declares (descriptors, profiles, codec configurations, audio elements, mix
// presentations and the loudness the encoder wrote); no audio is decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qc/check_input.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"

namespace tavik {

// The rows for an IAMF file; the single "Deliverable format" row when the probe carries
// no IAMF description.
std::vector<CheckItem> check_iamf_rows(const DeliverySpec& spec, const EclipsaRules& rules, const FileProbe& probe);

// The one row of a file whose family (IAMF or ADM BWF) does not match the target's.
std::vector<CheckItem> deliverable_format_mismatch_row(const DeliverySpec& spec, const FileProbe& probe);

// One mix presentation: the distinct audio elements its sub-mixes name, whether every one
// of them exists with a known channel count, and the sum of those counts.
struct MixChannelSummary {
    std::uint64_t element_count = 0;
    bool complete = false;
    std::uint32_t channels = 0;
};
std::vector<MixChannelSummary> mix_channel_summaries(const IamfProbe& iamf);

// The channel count of an audio element: its last layer's (v1.x layouts only), else its
// ambisonics channel count; none when unknown.
std::optional<std::uint32_t> audio_element_channels(const IamfAudioElement& element);

// "ipcm" LPCM, "fLaC" FLAC, "Opus" Opus, "mp4a" AAC-LC, anything else "unknown '{}'".
std::string codec_display_name(std::string_view codec);
std::vector<std::string> codec_display_names(const IamfProbe& iamf);

}  // namespace tavik
