#pragma once
// Test fixtures: ADM Broadcast Wave masters, a `chna` table and BS.2076 `axml` for a bed
// (5.1, 7.1.2 or 7.1.4, ITU labels or Dolby RC_ labels) and any number of static or moving
// objects with timed blocks, written through the WAV writer.
//
//   AdmSpec spec;
//   spec.bed = bed_channels(BedLayout::seven_one_two, LabelFamily::dolby);
//   AdmBlockSpec fly = cartesian_block(0.0, 2.0, {-1, 1, 0});
//   fly.divergence = 0.5f;
//   spec.objects.push_back({"Fly", {fly}});
//   write_adm_wav(dir / "m.wav", spec, 4800);   // 4,800 frames of silence
//
// Tracks: the bed takes tracks 1..n in order, then one track per object. IDs follow the
// usual pattern (AP_00011001, AC_00011001.., AP_00031001.., ATU_00000001..).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/wav_writer.hpp"

namespace tavik::test {

enum class BedLayout { five_one, seven_one_two, seven_one_four };
// itu: BS.2051 codes (M+030, LFE1, U+045, ...) with plain names; dolby: RC_ labels with
// RoomCentric names, as production tools write them.
enum class LabelFamily { itu, dolby };

struct BedChannel {
    std::string label = {};  // speakerLabel text; empty writes no speakerLabel
    std::string name = {};   // audioChannelFormatName
    std::array<float, 3> position{0.0f, 1.0f, 0.0f};
};

std::vector<BedChannel> bed_channels(BedLayout layout, LabelFamily family);

struct AdmBlockSpec {
    std::optional<double> rtime = {};                 // seconds, written hh:mm:ss.fffff
    std::optional<double> duration = {};
    std::optional<std::string> rtime_text = {};       // written as given instead (e.g. "00:00:01.24000S48000")
    std::optional<std::string> duration_text = {};
    std::optional<std::array<float, 3>> position = {};  // X, Y, Z with <cartesian>1</cartesian>
    std::optional<std::array<float, 3>> polar = {};     // azimuth, elevation, distance (no cartesian flag)
    std::optional<float> gain = {};
    bool gain_in_db = false;                     // gainUnit="dB" (the value is written as given)
    bool jump_position = false;
    std::optional<double> interpolation_length = {};
    std::optional<float> divergence = {};
    std::optional<float> azimuth_range = {};
    bool channel_lock = false;
    std::optional<float> max_distance = {};
    std::vector<std::array<float, 6>> zone_exclusion = {};  // minX, maxX, minY, maxY, minZ, maxZ
};

// A block at `rtime` lasting `duration` (absent when not positive) at a Cartesian position.
AdmBlockSpec cartesian_block(double rtime, double duration, std::array<float, 3> position);

struct AdmObjectSpec {
    std::string name = {};
    std::vector<AdmBlockSpec> blocks = {};
    std::optional<std::string> binaural_render_mode = {};  // attribute on the audioObject
};

struct AdmSpec {
    std::vector<BedChannel> bed = {};
    std::vector<AdmObjectSpec> objects = {};
    std::optional<std::string> programme_start = "00:00:00.00000";  // audioProgramme start
    std::optional<std::string> bed_binaural_render_mode = {};
    // audioStreamFormat lists its audioTrackFormatIDRef before its audioChannelFormatIDRef.
    bool stream_track_ref_first = false;
    std::uint32_t sample_rate = 48000;
};

// "hh:mm:ss.fffff"
std::string adm_time(double seconds);

std::uint16_t adm_channel_count(const AdmSpec& spec);
std::string adm_axml(const AdmSpec& spec);
Bytes adm_chna(const AdmSpec& spec);

// One chna entry, for hand-made tables: 40 bytes.
Bytes chna_entry(std::uint16_t track_index, std::string_view uid, std::string_view track_ref,
                 std::string_view pack_ref);
// A chna payload with the given entries (numTracks and numUIDs = entries, unless given).
Bytes chna_payload(std::span<const Bytes> entries, std::optional<std::uint16_t> num_uids = std::nullopt);

// A 24-bit master with chna and axml before the data chunk; `base` supplies everything but
// the channel count and the ADM chunks.
void write_adm_wav(const std::filesystem::path& path, const AdmSpec& spec, std::size_t frames, WavSpec base = {});
void write_adm_wav(const std::filesystem::path& path, const AdmSpec& spec, std::span<const float> interleaved,
                   WavSpec base = {});

}  // namespace tavik::test
