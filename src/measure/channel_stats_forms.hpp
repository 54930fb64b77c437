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

// Channels of a group.
constexpr std::size_t kLanes = 8;

// Vectors of L lanes: doubles, their 64-bit integers and the floats they widen from, and the
// 32-bit integers the finite form's peaks are found on (B lanes). A group of eight channels is
// 8 / L vectors: one on AVX-512 processors, two on AVX2 ones, four of two on any (a vector
// wider than the processor's registers goes through memory).
template <std::size_t L>
struct LevelLanes;
template <>
struct LevelLanes<2> {
    using d = double __attribute__((vector_size(16), aligned(8)));
    using l = std::int64_t __attribute__((vector_size(16), aligned(8)));
    using f = float __attribute__((vector_size(8), aligned(4)));
    static constexpr std::size_t B = 4;
    using i = std::int32_t __attribute__((vector_size(16), aligned(4)));
};
template <>
struct LevelLanes<4> {
    using d = double __attribute__((vector_size(32), aligned(8)));
    using l = std::int64_t __attribute__((vector_size(32), aligned(8)));
    using f = float __attribute__((vector_size(16), aligned(4)));
    static constexpr std::size_t B = 8;
    using i = std::int32_t __attribute__((vector_size(32), aligned(4)));
};
template <>
struct LevelLanes<8> {
    using d = double __attribute__((vector_size(64), aligned(8)));
    using l = std::int64_t __attribute__((vector_size(64), aligned(8)));
    using f = float __attribute__((vector_size(32), aligned(4)));
    static constexpr std::size_t B = 8;
    using i = std::int32_t __attribute__((vector_size(32), aligned(4)));
};

template <typename V, typename T>
[[gnu::always_inline]] inline V load_lanes(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// L samples in double precision (exactly: every float is a double).
template <std::size_t L>
[[gnu::always_inline]] inline typename LevelLanes<L>::d widen(const float* p) {
    return __builtin_convertvector(load_lanes<typename LevelLanes<L>::f>(p), typename LevelLanes<L>::d);
}

// G groups of eight channels side by side through every frame, each channel summed in
// frame order exactly as one channel alone would be: a skipped (non-finite) sample adds
// +0 to the sum, which leaves it as it is, and is not counted. Several groups at once
// read whole cache lines of a frame and keep several independent sums going.
template <std::size_t L, std::size_t G>
[[gnu::always_inline]] inline void add_groups(const float* p, std::size_t frames, std::size_t stride, double* sum,
                                              double* peak, std::uint64_t* count) {
    using D = typename LevelLanes<L>::d;
    using N = typename LevelLanes<L>::l;
    constexpr std::size_t V = G * kLanes / L;
    D s[V], pk[V];
    N n[V];
    for (std::size_t v = 0; v < V; ++v) {
        s[v] = load_lanes<D>(sum + v * L);
        pk[v] = load_lanes<D>(peak + v * L);
        n[v] = load_lanes<N>(count + v * L);
    }
    constexpr double kMax = std::numeric_limits<double>::max();
    for (std::size_t f = 0; f < frames; ++f, p += stride) {
#pragma GCC unroll 16
        for (std::size_t v = 0; v < V; ++v) {
            const D x = widen<L>(p + v * L);
            const D ax = x < 0.0 ? -x : x;
            const N finite = ax <= kMax;  // false for NaN and the infinities
            const D x0 = finite ? x : 0.0;
            const D a = finite ? ax : 0.0;
            s[v] += x0 * x0;
            pk[v] = a > pk[v] ? a : pk[v];
            n[v] -= finite;  // a true lane is -1
        }
    }
    for (std::size_t v = 0; v < V; ++v) {
        std::memcpy(sum + v * L, &s[v], sizeof s[v]);
        std::memcpy(peak + v * L, &pk[v], sizeof pk[v]);
        std::memcpy(count + v * L, &n[v], sizeof n[v]);
    }
}

// The same when every sample of the frames is finite, as every sample of an integer master
// is: no sample is skipped, so the sums take each square as the form above does, every
// sample is counted, and the peak is the largest magnitude, found before on the bits of the
// magnitudes (whose order as integers is that of the values) at half the cost. False,
// with nothing added, when a sample is NaN or infinite.
template <std::size_t L, std::size_t G>
[[gnu::always_inline]] inline bool add_finite_groups(const float* p, std::size_t frames, std::size_t stride,
                                                     double* sum, double* peak, std::uint64_t* count) {
    using D = typename LevelLanes<L>::d;
    using I = typename LevelLanes<L>::i;
    constexpr std::size_t B = LevelLanes<L>::B;
    constexpr std::size_t U = G * kLanes / B;
    I top[U] = {};
    const float* q = p;
    for (std::size_t f = 0; f < frames; ++f, q += stride) {
#pragma GCC unroll 16
        for (std::size_t u = 0; u < U; ++u) {
            I bits = load_lanes<I>(q + u * B);
            bits &= 0x7fffffff;
            top[u] = bits > top[u] ? bits : top[u];
        }
    }
    constexpr std::int32_t kInfinityBits = 0x7f800000;
    for (std::size_t u = 0; u < U; ++u)
        for (std::size_t c = 0; c < B; ++c)
            if (top[u][c] >= kInfinityBits) return false;
    constexpr std::size_t V = G * kLanes / L;
    D s[V];
    for (std::size_t v = 0; v < V; ++v) s[v] = load_lanes<D>(sum + v * L);
    for (std::size_t f = 0; f < frames; ++f, p += stride) {
#pragma GCC unroll 16
        for (std::size_t v = 0; v < V; ++v) {
            const D x = widen<L>(p + v * L);
            s[v] += x * x;
        }
    }
    for (std::size_t v = 0; v < V; ++v) std::memcpy(sum + v * L, &s[v], sizeof s[v]);
    for (std::size_t u = 0; u < U; ++u) {
        float largest[B];
        std::memcpy(largest, &top[u], sizeof largest);
        for (std::size_t c = 0; c < B; ++c) {
            const double a = largest[c];
            double& pk = peak[u * B + c];
            pk = a > pk ? a : pk;
            count[u * B + c] += frames;
        }
    }
    return true;
}

// Channels first .. first + 8 * groups - 1 through a tile of frames, four groups at a time,
// in vectors of L lanes.
template <std::size_t L>
[[gnu::always_inline]] inline void add_tile_body(const float* p, std::size_t frames, std::size_t stride,
                                                 std::size_t groups, double* sum, double* peak, std::uint64_t* count) {
    std::size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
        const std::size_t at = g * kLanes;
        if (!add_finite_groups<L, 4>(p + at, frames, stride, sum + at, peak + at, count + at))
            add_groups<L, 4>(p + at, frames, stride, sum + at, peak + at, count + at);
    }
    for (; g < groups; ++g) {
        const std::size_t at = g * kLanes;
        if (!add_finite_groups<L, 1>(p + at, frames, stride, sum + at, peak + at, count + at))
            add_groups<L, 1>(p + at, frames, stride, sum + at, peak + at, count + at);
    }
}

}  // namespace
}  // namespace tavik::level_forms
