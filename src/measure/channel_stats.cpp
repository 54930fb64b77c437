#include "measure/channel_stats.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace tavik {

Result<ChannelLevels> measure_channel_levels(const std::filesystem::path& path, const WavInfo& info) {
    const std::size_t channels = info.channels;
    std::vector<double> sum(channels, 0.0);
    std::vector<double> peak(channels, 0.0);
    std::vector<std::uint64_t> count(channels, 0);

    auto status = for_each_block(path, info, [&](std::span<const float> block) {
        if (channels == 0) return;
        const std::size_t frames = block.size() / channels;
        const float* p = block.data();
        for (std::size_t f = 0; f < frames; ++f, p += channels) {
            for (std::size_t c = 0; c < channels; ++c) {
                const double x = p[c];
                if (!std::isfinite(x)) continue;
                sum[c] += x * x;
                if (std::abs(x) > peak[c]) peak[c] = std::abs(x);
                ++count[c];
            }
        }
    });
    if (!status) return std::unexpected(status.error());

    constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
    ChannelLevels out;
    out.rms_db.reserve(channels);
    out.peak_db.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        double rms = kMinusInf;
        if (count[c] > 0) {
            const double m = sum[c] / static_cast<double>(count[c]);
            if (m > 0.0) rms = 20.0 * std::log10(std::sqrt(m));
        }
        out.rms_db.push_back(rms);
        out.peak_db.push_back(peak[c] > 0.0 ? 20.0 * std::log10(peak[c]) : kMinusInf);
    }
    return out;
}

void serialize_channel_levels(json::Writer& w, const ChannelLevels& v) {
    auto o = w.object();
    json::serialize_field_vec_f64(o, "rms_db", v.rms_db);
    json::serialize_field_vec_f64(o, "peak_db", v.peak_db);
}

void serialize_field_opt_channel_levels(json::ObjectWriter& o, std::string_view key,
                                        const std::optional<ChannelLevels>& v) {
    json::serialize_field_opt_record(o, key, v, serialize_channel_levels);
}

}  // namespace tavik
