#include "measure/channel_stats.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace tavik {

ChannelLevelsMeter::ChannelLevelsMeter(std::size_t channels)
    : channels_(channels), sum_(channels, 0.0), peak_(channels, 0.0), count_(channels, 0) {}

void ChannelLevelsMeter::add(std::span<const float> block) {
    if (channels_ == 0) return;
    const std::size_t frames = block.size() / channels_;
    const float* p = block.data();
    double* sum = sum_.data();
    double* peak = peak_.data();
    std::uint64_t* count = count_.data();
    for (std::size_t f = 0; f < frames; ++f, p += channels_) {
        // Without branches, so that the channels of a frame go side by side: a skipped
        // (non-finite) sample adds +0 to the sum, which leaves it as it is.
        for (std::size_t c = 0; c < channels_; ++c) {
            const double x = p[c];
            const bool finite = std::isfinite(x);
            const double v = finite ? x : 0.0;
            const double a = std::fabs(v);
            sum[c] += v * v;
            peak[c] = a > peak[c] ? a : peak[c];
            count[c] += finite ? 1 : 0;
        }
    }
}

ChannelLevels ChannelLevelsMeter::finish() const {
    constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
    ChannelLevels out;
    out.rms_db.reserve(channels_);
    out.peak_db.reserve(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
        double rms = kMinusInf;
        if (count_[c] > 0) {
            const double m = sum_[c] / static_cast<double>(count_[c]);
            if (m > 0.0) rms = 20.0 * std::log10(std::sqrt(m));
        }
        out.rms_db.push_back(rms);
        out.peak_db.push_back(peak_[c] > 0.0 ? 20.0 * std::log10(peak_[c]) : kMinusInf);
    }
    return out;
}

Result<ChannelLevels> measure_channel_levels(const std::filesystem::path& path, const WavInfo& info) {
    ChannelLevelsMeter meter(info.channels);
    auto status = for_each_block(path, info, [&](std::span<const float> block) { meter.add(block); });
    if (!status) return std::unexpected(status.error());
    return meter.finish();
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
