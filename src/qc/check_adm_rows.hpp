#pragma once
// The rows of the ADM path that judge the file and its measurements: format and layout
// (sample rate to channel count), the LFE band, file size, silent objects and height
// content, and the loudness, stereo-sync, dialnorm and authenticity rows. Each builder
// reads only its inputs; `check_spec` calls them in report order. A builder that returns
// an optional gives no row when its condition does not hold.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qc/check_input.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"

namespace tavik {

// Facts about the probe that several row groups share.
struct AdmFacts {
    bool mp4_carriage = false;  // the format text begins with "MP4"
    bool has_chna = false;
    bool has_axml = false;
    bool complete_adm = false;  // a wav container with both chunks
};
AdmFacts adm_facts(const FileProbe& probe);

// ---- Format and layout ------------------------------------------------------------------
std::optional<CheckItem> sample_rate_row(const DeliverySpec& spec, const FileProbe& probe);
// The rows of a WAV master's structure that every target checks, first in its report:
// Fail "Data chunk complete" or "{id} chunk complete" for a file that ends before its data
// chunk, or another chunk, does; Fail "Data chunk readable" or "{id} chunk readable" for
// bytes that could not be read; "Sample format" for samples the meter cannot decode or a
// fmt that contradicts itself; Fail "Data chunk frames" for a data chunk without a whole
// frame or, when the loudness was measured, a programme with nothing above the gate. None
// for a whole, sound file.
std::vector<CheckItem> chunk_complete_rows(const FileProbe& probe, const std::optional<LoudnessResult>& loudness);
CheckItem bit_depth_row(const DeliverySpec& spec, const FileProbe& probe);
CheckItem adm_metadata_row(const FileProbe& probe);
std::optional<CheckItem> bed_layout_row(const DeliverySpec& spec, const FileProbe& probe);
std::optional<CheckItem> lfe_channel_row(const FileProbe& probe);
CheckItem object_count_row(const DeliverySpec& spec, const FileProbe& probe);
std::optional<CheckItem> object_positions_row(const FileProbe& probe);
CheckItem programme_start_row(const FileProbe& probe);
CheckItem binaural_metadata_row(const DeliverySpec& spec, const FileProbe& probe);
CheckItem channel_count_row(const DeliverySpec& spec, const FileProbe& probe);

// Whether a programme-start timecode reads as zero: three ":" fields that are each 0
// (digits after an optional "+"), and a fraction of zeros only, white space around ignored.
bool is_zero_programme_start(std::string_view text);

// ---- LFE band, size, silence and height ---------------------------------------------------
CheckItem lfe_band_limit_row(const FileProbe& probe, const std::optional<LfeBandStats>& lfe);
std::optional<CheckItem> lfe_above_400hz_row(const DeliverySpec& spec, const FileProbe& probe,
                                             const std::optional<LfeBandStats>& lfe);
// "The Orchard (Sony's distributor) rejects an ADM BWF of {} GB or more, whatever its length".
std::string orchard_size_note(std::uint64_t cap_bytes);
std::optional<CheckItem> file_size_row(const DeliverySpec& spec, const FileProbe& probe,
                                       const std::optional<ChannelLevels>& levels);
CheckItem silent_objects_row(const FileProbe& probe, const std::optional<ChannelLevels>& levels);
CheckItem height_content_row(const FileProbe& probe, const std::optional<ChannelLevels>& levels);

// Whether a bed label names a height speaker ("Top Front Left", "Ltf", ...).
bool is_height_label(std::string_view label);

// The file size after removing `tracks` object tracks of the probe's sample format,
// never below 0.
std::uint64_t size_without_tracks(const FileProbe& probe, std::uint64_t tracks);

// ---- Loudness, sync, dialnorm and authenticity --------------------------------------------
// The row of a loudness that was measured and found no block above the gate: the target's
// loudness rule cannot hold for a silent programme (Fail; Warn where its limits are advisory).
CheckItem silent_programme_row(std::string_view name, const DeliverySpec& spec, std::string_view expected,
                               LoudnessBasis basis);
CheckItem true_peak_row(const DeliverySpec& spec, const std::optional<LoudnessResult>& loudness);
std::optional<CheckItem> integrated_loudness_row(const DeliverySpec& spec,
                                                 const std::optional<LoudnessResult>& loudness);
// "Stereo alignment" then "Duration match".
void append_stereo_rows(std::vector<CheckItem>& items, const DeliverySpec& spec, const SyncOutcome& sync);
CheckItem dialnorm_row(const FileProbe& probe);
CheckItem authenticity_row(const AuthenticityOutcome& authenticity);

// Whether a basis measured a 5.1 render: the render-5.1 bases and an imported Dolby
// Renderer report. Such figures show one decimal of true peak, the others two.
bool measured_on_five_one(LoudnessBasis basis);

// The actual text of a loudness row whose basis produced no number.
inline constexpr std::string_view kBasisUnavailable = "analysis incomplete — measurement basis unavailable";

}  // namespace tavik
