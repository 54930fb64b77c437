#include "measure/silent_objects.hpp"

#include <algorithm>
#include <cmath>

namespace tavik {

SilentObjects find_silent_objects(const FileProbe& probe, const ChannelLevels& levels) {
    SilentObjects out;
    for (const ProbeObject& o : probe.objects) {
        const std::uint32_t t = o.track_index;
        if (t == 0 || t > levels.rms_db.size() || t > levels.peak_db.size()) {
            ++out.without_levels;
            continue;
        }
        // NaN compares false: a track that is not a number is not silent.
        if (levels.rms_db[t - 1] < kSilentRmsDbfs && levels.peak_db[t - 1] < kSilentPeakDbfs) out.tracks.push_back(t);
    }
    return out;
}

std::optional<double> sounding_peak(const ChannelLevels& levels, std::uint32_t track) {
    if (track == 0 || track > levels.rms_db.size() || track > levels.peak_db.size()) return std::nullopt;
    // The silent-object rule, turned round: NaN compares false, so it sounds.
    const double rms = levels.rms_db[track - 1], peak = levels.peak_db[track - 1];
    if (rms < kSilentRmsDbfs && peak < kSilentPeakDbfs) return std::nullopt;
    return peak;
}

std::uint64_t count_all_zero_tracks(const std::vector<std::uint32_t>& tracks, const ChannelLevels& levels) {
    std::uint64_t n = 0;
    for (std::uint32_t t : tracks)
        if (t != 0 && t <= levels.peak_db.size() && std::isinf(levels.peak_db[t - 1]) && levels.peak_db[t - 1] < 0) ++n;
    return n;
}

}  // namespace tavik
