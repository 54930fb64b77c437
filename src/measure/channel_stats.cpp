/*
 * Measures RMS and peak levels per channel of interleaved float samples, passing over NaN and
 * infinite ones. Each block is cut into groups of eight channels, which go through the vector form
 * for the processor tier, and leftover channels, which go through a scalar loop; both add to the
 * same per-channel sums, peaks and counts. Blocks must arrive in signal order for the sums to
 * repeat bit for bit. The totals become decibels only in finish, which leaves them unchanged, so
 * it may be called between blocks.
 */
#include "measure/channel_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <span>

#include "measure/channel_stats_forms.hpp"

namespace tavik {

namespace level_forms {

void add_tile_plain(const float* p, std::size_t frames, std::size_t stride, std::size_t groups, double* sum,
                    double* peak, std::uint64_t* count) {
    add_tile_body<2>(p, frames, stride, groups, sum, peak, count);
}

}  // namespace level_forms

ChannelLevelsMeter::ChannelLevelsMeter(std::size_t channels, CpuTier tier)
    : tier_(tier),
      channels_(channels), sum_(channels, 0.0), peak_(channels, 0.0), count_(channels, 0) {}

void ChannelLevelsMeter::add(std::span<const float> block) { add_channels(block, 0, channels_); }

namespace {

using level_forms::kLanes;

using AddTile = void (*)(const float*, std::size_t, std::size_t, std::size_t, double*, double*, std::uint64_t*);

AddTile levels_form(CpuTier tier) {
#if TAVIK_WIDE_FORMS
    return form_for_tier(tier, level_forms::add_tile_plain, level_forms::add_tile_avx2, level_forms::add_tile_avx512);
#else
    (void)tier;
    return level_forms::add_tile_plain;
#endif
}

}  // namespace

void ChannelLevelsMeter::add_channels(std::span<const float> block, std::size_t first, std::size_t last) {
    last = std::min(last, channels_);
    // The test for zero channels has to come before the division below.
    if (channels_ == 0 || first >= last) return;
    const std::size_t frames = block.size() / channels_;
    // Frames in tiles that stay in the cache while every group of eight goes through them.
    constexpr std::size_t kTileFrames = 256;
    // Channels from first up to grouped fill whole groups of eight. With first 0 and last 12,
    // grouped is 8 and channels 8 to 11 go through the scalar loop.
    const std::size_t grouped = first + (last - first) / kLanes * kLanes;
    const AddTile add_tile = levels_form(tier_);
    for (std::size_t from = 0; from < frames; from += kTileFrames) {
        const std::size_t n = std::min(kTileFrames, frames - from);
        add_tile(block.data() + from * channels_ + first, n, channels_, (grouped - first) / kLanes, sum_.data() + first,
                 peak_.data() + first, count_.data() + first);
    }
    for (std::size_t c = grouped; c < last; ++c) {
        const float* p = block.data() + c;
        for (std::size_t f = 0; f < frames; ++f, p += channels_) {
            const double x = *p;
            const bool finite = std::isfinite(x);
            // A non-finite sample becomes 0, which changes neither sum nor peak, and stays out of
            // the count so that it does not lower the mean.
            const double v = finite ? x : 0.0;
            const double a = std::fabs(v);
            sum_[c] += v * v;
            peak_[c] = a > peak_[c] ? a : peak_[c];
            count_[c] += finite ? 1 : 0;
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
            // Samples 0.5 and -0.5 give a sum of 0.5 over a count of 2, so a mean square of 0.25
            // and a level of about -6.02 dB.
            const double m = sum_[c] / static_cast<double>(count_[c]);
            if (m > 0.0) rms = 20.0 * std::log10(std::sqrt(m));
        }
        out.rms_db.push_back(rms);
        out.peak_db.push_back(peak_[c] > 0.0 ? 20.0 * std::log10(peak_[c]) : kMinusInf);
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
