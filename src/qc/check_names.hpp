#pragma once
// The names of check rows. They are identifiers, not just labels: the overall status,
// the film pass, delivery packaging and the renderer import find rows by these exact
// texts, so every producer and every reader uses these constants.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavik::rows {

// ---- ADM rows, in the order a report can hold them -----------------------------------
inline constexpr std::string_view kDeliverableFormat = "Deliverable format";  // put in front
inline constexpr std::string_view kDataChunkComplete = "Data chunk complete";  // a cut master only, first
// "{id} chunk complete": a master cut inside a chunk after its audio ("axml chunk
// complete"), first like the data chunk's row.
inline std::string chunk_complete(std::string_view id) { return fmt::format("{} chunk complete", id); }
// "Data chunk readable", "{id} chunk readable": a master whose bytes could not all be read
// (a failing medium or share, a file cut while it was checked), first with the cut rows.
inline constexpr std::string_view kDataChunkReadable = "Data chunk readable";
inline std::string chunk_readable(std::string_view id) {
    return id == "data" ? std::string(kDataChunkReadable) : fmt::format("{} chunk readable", id);
}
// "Single {id} chunk": a master holding a chunk twice, first with the rows above.
inline std::string single_chunk(std::string_view id) { return fmt::format("Single {} chunk", id); }
// "RIFF size", "RF64 size": the container's sizes against the file (bytes behind the RIFF's
// end, sizes readers disagree on, an RF64 without its ds64), first with the rows above.
inline std::string container_size(std::string_view container) { return fmt::format("{} size", container); }
// "Data chunk frames": a data chunk with no whole frame (Fail) or a part of one at its
// end (Warn), first with the rows above.
inline constexpr std::string_view kDataChunkFrames = "Data chunk frames";
// Samples the meter cannot decode, or a fmt that contradicts itself, first with the rows
// above.
inline constexpr std::string_view kSampleFormat = "Sample format";
inline constexpr std::string_view kSampleRate = "Sample rate";
inline constexpr std::string_view kBitDepth = "Bit depth";
inline constexpr std::string_view kAdmMetadata = "ADM metadata";
inline constexpr std::string_view kBedLayout = "Bed layout";
inline constexpr std::string_view kLfeChannel = "LFE channel";
inline constexpr std::string_view kLfeBandLimit = "LFE band-limit";
inline constexpr std::string_view kLfeAbove400Hz = "LFE above 400 Hz";
inline constexpr std::string_view kObjectCount = "Object count";
inline constexpr std::string_view kObjectPositions = "Object positions";
inline constexpr std::string_view kProgrammeStart = "Programme start";
inline constexpr std::string_view kBinauralMetadata = "Binaural metadata";
inline constexpr std::string_view kChannelCount = "Channel count";
inline constexpr std::string_view kFileSize = "File size";
inline constexpr std::string_view kSilentObjects = "Silent objects";
inline constexpr std::string_view kHeightContent = "Height content";
inline constexpr std::string_view kTruePeak = "True peak";
inline constexpr std::string_view kIntegratedLoudness = "Integrated loudness";
inline constexpr std::string_view kStereoAlignment = "Stereo alignment";
inline constexpr std::string_view kDurationMatch = "Duration match";
inline constexpr std::string_view kDialnorm = "Dialnorm";
inline constexpr std::string_view kSpatializationAuthenticity = "Spatialization authenticity";
inline constexpr std::string_view kFileNaming = "File naming";
inline constexpr std::string_view kDamfPackage = "DAMF package";
inline constexpr std::string_view kTimecodeFrameRate = "Timecode frame rate";
inline constexpr std::string_view kDeliveryContainer = "Delivery container";
inline constexpr std::string_view kBedChannels = "Bed channels";
inline constexpr std::string_view kRf64Container = "RF64 container";
inline constexpr std::string_view kDialogueLoudness = "Dialogue loudness";
inline constexpr std::string_view kProgrammeLoudness = "Programme loudness";
inline constexpr std::string_view kLoudnessRange = "Loudness range";

// ---- IAMF rows (an IAMF report holds only these, plus "Channel count", "Sample rate"
// and "Bit depth" above) ------------------------------------------------------------------
inline constexpr std::string_view kIamfBitstream = "IAMF bitstream";
inline constexpr std::string_view kContainer = "Container";
inline constexpr std::string_view kIamfProfile = "IAMF profile";
inline constexpr std::string_view kCodecConfigs = "Codec configs";
inline constexpr std::string_view kAudioElements = "Audio elements";
inline constexpr std::string_view kCodec = "Codec";
inline constexpr std::string_view kMixPresentation = "Mix presentation";
inline constexpr std::string_view kDeclaredLoudness = "Declared loudness";
inline constexpr std::string_view kDeclaredPeak = "Declared peak";
inline constexpr std::string_view kHeadphoneRendering = "Headphone rendering";

// "Audio element {id}": one row per audio element.
inline std::string audio_element(std::uint64_t id) { return fmt::format("Audio element {}", id); }

// " (mix {id} sub-mix {k})", appended to the declared loudness and peak rows when the
// stream has more than one sub-mix (k counts from 1).
inline std::string sub_mix_suffix(std::uint64_t mix_id, std::uint64_t sub_mix) {
    return fmt::format(" (mix {} sub-mix {})", mix_id, sub_mix);
}

}  // namespace tavik::rows
