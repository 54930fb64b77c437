#include "measure/channel_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <span>

namespace tavik {

ChannelLevelsMeter::ChannelLevelsMeter(std::size_t channels, CpuTier tier)
    : tier_(tier),
      channels_(channels), sum_(channels, 0.0), peak_(channels, 0.0), count_(channels, 0) {}

void ChannelLevelsMeter::add(std::span<const float> block) { add_channels(block, 0, channels_); }

namespace {

// The helpers below are internal to this file, so the ABI note GCC gives for vector
// arguments and results does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr std::size_t kLanes = 8;
using v8d = double __attribute__((vector_size(64), aligned(8)));
using v8f = float __attribute__((vector_size(32), aligned(4)));
using v8l = std::int64_t __attribute__((vector_size(64), aligned(8)));
using v8i = std::int32_t __attribute__((vector_size(32), aligned(4)));

// Eight samples in double precision (exactly: every float is a double).
[[gnu::always_inline]] inline v8d widen(const float* p) {
    v8f x;
    std::memcpy(&x, p, sizeof x);
    return __builtin_convertvector(x, v8d);
}

// G groups of eight channels side by side through every frame, each channel summed in
// frame order exactly as one channel alone would be: a skipped (non-finite) sample adds
// +0 to the sum, which leaves it as it is, and is not counted. Several groups at once
// read whole cache lines of a frame and keep several independent sums going.
template <std::size_t G>
[[gnu::always_inline]] inline void add_groups(const float* p, std::size_t frames, std::size_t stride, double* sum,
                                              double* peak, std::uint64_t* count) {
    v8d s[G], pk[G];
    v8l n[G];
    for (std::size_t g = 0; g < G; ++g) {
        std::memcpy(&s[g], sum + g * kLanes, sizeof s[g]);
        std::memcpy(&pk[g], peak + g * kLanes, sizeof pk[g]);
        std::memcpy(&n[g], count + g * kLanes, sizeof n[g]);
    }
    constexpr double kMax = std::numeric_limits<double>::max();
    for (std::size_t f = 0; f < frames; ++f, p += stride) {
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) {
            const v8d x = widen(p + g * kLanes);
            const v8d ax = x < 0.0 ? -x : x;
            const v8l finite = ax <= kMax;  // false for NaN and the infinities
            const v8d v = finite ? x : 0.0;
            const v8d a = finite ? ax : 0.0;
            s[g] += v * v;
            pk[g] = a > pk[g] ? a : pk[g];
            n[g] -= finite;  // a true lane is -1
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        std::memcpy(sum + g * kLanes, &s[g], sizeof s[g]);
        std::memcpy(peak + g * kLanes, &pk[g], sizeof pk[g]);
        std::memcpy(count + g * kLanes, &n[g], sizeof n[g]);
    }
}

// The same when every sample of the frames is finite, as every sample of an integer master
// is: no sample is skipped, so the sums take each square as the form above does, every
// sample is counted, and the peak is the largest magnitude, found before on the bits of the
// magnitudes (whose order as integers is that of the values) at half the cost. False,
// with nothing added, when a sample is NaN or infinite.
template <std::size_t G>
[[gnu::always_inline]] inline bool add_finite_groups(const float* p, std::size_t frames, std::size_t stride,
                                                     double* sum, double* peak, std::uint64_t* count) {
    v8i top[G] = {};
    const float* q = p;
    for (std::size_t f = 0; f < frames; ++f, q += stride) {
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) {
            v8i bits;
            std::memcpy(&bits, q + g * kLanes, sizeof bits);
            bits &= 0x7fffffff;
            top[g] = bits > top[g] ? bits : top[g];
        }
    }
    constexpr std::int32_t kInfinityBits = 0x7f800000;
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t c = 0; c < kLanes; ++c)
            if (top[g][c] >= kInfinityBits) return false;
    v8d s[G];
    for (std::size_t g = 0; g < G; ++g) std::memcpy(&s[g], sum + g * kLanes, sizeof s[g]);
    for (std::size_t f = 0; f < frames; ++f, p += stride) {
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) {
            const v8d x = widen(p + g * kLanes);
            s[g] += x * x;
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        std::memcpy(sum + g * kLanes, &s[g], sizeof s[g]);
        v8f largest;
        std::memcpy(&largest, &top[g], sizeof largest);
        for (std::size_t c = 0; c < kLanes; ++c) {
            const double a = largest[c];
            double& pk = peak[g * kLanes + c];
            pk = a > pk ? a : pk;
            count[g * kLanes + c] += frames;
        }
    }
    return true;
}

// Channels first .. first + 8 * groups - 1 through a tile of frames, four groups at a time.
[[gnu::always_inline]] inline void add_tile_body(const float* p, std::size_t frames, std::size_t stride,
                                                 std::size_t groups, double* sum, double* peak, std::uint64_t* count) {
    std::size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
        const std::size_t at = g * kLanes;
        if (!add_finite_groups<4>(p + at, frames, stride, sum + at, peak + at, count + at))
            add_groups<4>(p + at, frames, stride, sum + at, peak + at, count + at);
    }
    for (; g < groups; ++g) {
        const std::size_t at = g * kLanes;
        if (!add_finite_groups<1>(p + at, frames, stride, sum + at, peak + at, count + at))
            add_groups<1>(p + at, frames, stride, sum + at, peak + at, count + at);
    }
}

// The levels' forms: the plain one, and the same body where wider vectors take a group of
// eight doubles in two registers or one. Every lane adds its channel's squares in frame
// order whatever the width, so every form gives the plain form's sums bit for bit.
void add_tile_plain(const float* p, std::size_t frames, std::size_t stride, std::size_t groups, double* sum,
                    double* peak, std::uint64_t* count) {
    add_tile_body(p, frames, stride, groups, sum, peak, count);
}

using AddTile = void (*)(const float*, std::size_t, std::size_t, std::size_t, double*, double*, std::uint64_t*);

// Clang before 17 refuses vector arguments passed between a function built for another
// processor and the helpers it inlines; there (the fuzz build) every tier runs the plain form.
#if defined(__x86_64__) && !(defined(__clang__) && __clang_major__ < 17)
__attribute__((target("avx2"))) void add_tile_avx2(const float* p, std::size_t frames, std::size_t stride,
                                                   std::size_t groups, double* sum, double* peak,
                                                   std::uint64_t* count) {
    add_tile_body(p, frames, stride, groups, sum, peak, count);
}
__attribute__((target("avx512f"))) void add_tile_avx512(const float* p, std::size_t frames, std::size_t stride,
                                                        std::size_t groups, double* sum, double* peak,
                                                        std::uint64_t* count) {
    add_tile_body(p, frames, stride, groups, sum, peak, count);
}

AddTile levels_form(CpuTier tier) { return form_for_tier(tier, add_tile_plain, add_tile_avx2, add_tile_avx512); }
#else
AddTile levels_form(CpuTier) { return add_tile_plain; }
#endif

}  // namespace

void ChannelLevelsMeter::add_channels(std::span<const float> block, std::size_t first, std::size_t last) {
    last = std::min(last, channels_);
    if (channels_ == 0 || first >= last) return;
    const std::size_t frames = block.size() / channels_;
    // Frames in tiles that stay in the cache while every group of eight goes through them.
    constexpr std::size_t kTileFrames = 256;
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
