#pragma once
// Which object tracks of a master are silent, by their measured levels. The check's
// "Silent objects" row reports them and the silent-object strip starts from them, so the
// rule lives beside the levels it reads.
#include <cstdint>
#include <optional>
#include <vector>

#include "measure/channel_stats.hpp"
#include "readers/probe.hpp"

namespace tavik {

// An object track is silent when its RMS is below -80 dBFS and its peak below -70 dBFS.
inline constexpr double kSilentRmsDbfs = -80.0;
inline constexpr double kSilentPeakDbfs = -70.0;

struct SilentObjects {
    std::vector<std::uint32_t> tracks;  // silent object track numbers, in the probe's object order
    std::uint64_t without_levels = 0;   // objects whose track (0, or beyond the levels) has no levels
};
SilentObjects find_silent_objects(const FileProbe& probe, const ChannelLevels& levels);

// The peak of a 1-based track that carries sound by the same rule, an RMS or a peak at or
// above the thresholds; none for a silent track or one without levels.
std::optional<double> sounding_peak(const ChannelLevels& levels, std::uint32_t track);

// How many of the tracks have a peak of minus infinity (every sample zero); tracks out of
// range of the peak list are not counted.
std::uint64_t count_all_zero_tracks(const std::vector<std::uint32_t>& tracks, const ChannelLevels& levels);

}  // namespace tavik
