#pragma once
// The channel levels' forms by processor tier, for the meter (channel_stats.cpp, which holds
// the table of forms) and the files that build each tier's forms with that tier's compiler
// flags (channel_stats_avx2.cpp, channel_stats_avx512.cpp), and the body every tier builds its
// form from.
//
// The helpers lie in an anonymous namespace: each file gets its own copy, compiled for its
// own tier, so that the linker never hands one tier's instructions to another's form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/cpu.hpp"

namespace tavik::level_forms {

// Channels first .. first + 8 * groups - 1 of `frames` frames of `stride` samples from `p`
// added to their sums, peaks and counts. Every form adds each channel's squares in frame
// order whatever its width (groups of eight doubles in two registers or one), so every form
// gives the plain form's sums bit for bit.
void add_tile_plain(const float* p, std::size_t frames, std::size_t stride, std::size_t groups, double* sum,
                    double* peak, std::uint64_t* count);
void add_tile_avx2(const float* p, std::size_t frames, std::size_t stride, std::size_t groups, double* sum,
                   double* peak, std::uint64_t* count);
void add_tile_avx512(const float* p, std::size_t frames, std::size_t stride, std::size_t groups, double* sum,
                     double* peak, std::uint64_t* count);

namespace {

// The helpers below are internal to each tier's file, so the ABI note GCC gives for vector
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

}  // namespace
}  // namespace tavik::level_forms
