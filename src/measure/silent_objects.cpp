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

std::vector<std::uint32_t> unmapped_sounding_tracks(const std::vector<std::uint32_t>& mapped,
                                                    const ChannelLevels& levels) {
    std::vector<std::uint32_t> out;
    const std::size_t n = std::min(levels.rms_db.size(), levels.peak_db.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto t = static_cast<std::uint32_t>(i + 1);
        if (std::find(mapped.begin(), mapped.end(), t) != mapped.end()) continue;
        // The silent-object rule, turned round: NaN compares false, so it sounds.
        if (!(levels.rms_db[i] < kSilentRmsDbfs && levels.peak_db[i] < kSilentPeakDbfs)) out.push_back(t);
    }
    return out;
}

std::uint64_t count_all_zero_tracks(const std::vector<std::uint32_t>& tracks, const ChannelLevels& levels) {
    std::uint64_t n = 0;
    for (std::uint32_t t : tracks)
        if (t != 0 && t <= levels.peak_db.size() && std::isinf(levels.peak_db[t - 1]) && levels.peak_db[t - 1] < 0) ++n;
    return n;
}

}  // namespace tavik
