#pragma once
// The true-peak meter's forms by processor tier, for the meter (true_peak.cpp, which holds the
// table of forms) and the files that build each tier's forms with that tier's compiler flags
// (true_peak_avx2.cpp, true_peak_avx512.cpp), and the body every tier builds its form from.
//
// The helpers lie in an anonymous namespace: each file gets its own copy, compiled for its
// own tier, so that the linker never hands one tier's instructions to another's form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cpu.hpp"
#include "measure/true_peak_taps.hpp"

namespace tavik::true_peak_forms {

struct Taps {
    const double* coeff;
    const unsigned* delay;
    std::size_t count;
};

// One band of up to sixteen channels through one stretch of frames: `rows` (rows of
// `width` floats, 16 or 8) starts with the band's `history` past inputs; the new inputs
// are copied behind them, their magnitudes raising the sample peaks, and then
// interpolated.
struct GroupStretch {
    const float* src;     // the band's first channel in the first frame
    std::size_t stride;   // samples per frame
    std::size_t width;    // floats per row: 16, or 8 for a lone last group
    std::size_t lanes;    // channels of the band (at most `width`)
    std::size_t frames;
    float* rows;          // aligned to 64 bytes
    std::size_t history;
    double* exact_rows;   // room for history + kBoundSpan rows of a group in double precision
    const Taps* phases;
    std::size_t phase_count;
    const TruePeakEstimateTaps* estimate;
    double gain;          // the largest sum of a phase's coefficient magnitudes, with margin
    float* sample_peak;   // `width` values
    float* true_peak;     // `width` values
};

// A tier's form: the meter's work on one band through one stretch.
void measure_stretch_plain(const GroupStretch& g);
void measure_stretch_avx2(const GroupStretch& g);
void measure_stretch_avx512(const GroupStretch& g);

namespace {

// Channels per vector group: eight doubles (one AVX-512 register, two AVX2 registers).
constexpr std::size_t kGroup = 8;
// Channels read out of the frames at a time: two groups, one 64-byte row of floats a
// frame, so that each frame's cache lines are fetched once and the estimate's loads are
// whole aligned rows. A lone last group has rows of eight.
constexpr std::size_t kBand = 2 * kGroup;
// Input frames converted and interpolated at a time, per group.
constexpr std::size_t kChunk = 256;
// Frames of a stretch judged at a time for whether they can raise the reading.
constexpr std::size_t kBoundSpan = 64;

// The vector helpers below are internal to this file, so the ABI note GCC gives for
// vector arguments and results does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

using v8d = double __attribute__((vector_size(64), aligned(8)));
using v8f = float __attribute__((vector_size(32), aligned(4)));
using v8i = std::int32_t __attribute__((vector_size(32)));
using v16f = float __attribute__((vector_size(64), aligned(4)));
using v16i = std::int32_t __attribute__((vector_size(64)));

// A vector of the lanes at `p`.
template <typename V, typename T>
[[gnu::always_inline]] inline V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Magnitudes of float lanes (I: the integer vector of the same shape).
template <typename I, typename V>
[[gnu::always_inline]] inline V abs_lanes(V x) {
    I bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7fffffff;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Whether every lane of `a` is at most the same lane of `b` (false where either is NaN).
[[gnu::always_inline]] inline bool all_at_most(v8d a, v8d b) {
    bool all = true;
    for (std::size_t c = 0; c < kGroup; ++c) all = all && a[c] <= b[c];
    return all;
}

// NaN never wins: a NaN reading leaves the peak as it was, as the library's comparison does.
template <typename V>
[[gnu::always_inline]] inline V keep_max(V peak, V x) {
    return x > peak ? x : peak;
}


// The exact interpolation's vectors: L doubles, a whole group of eight or, where the tier's
// registers hold four, half of one (a generic vector wider than the registers is taken lane
// by lane through memory), with the floats they round to and the integers of that shape.
template <std::size_t L>
struct ExactVec;
template <>
struct ExactVec<kGroup> {
    using d = v8d;
    using f = v8f;
    using i = v8i;
};
// Register-wide, at their natural alignment (a template argument keeps no alignment attribute).
using v4ds = double __attribute__((vector_size(32)));
using v4fs = float __attribute__((vector_size(16)));
using v4is = std::int32_t __attribute__((vector_size(16)));
template <>
struct ExactVec<4> {
    using d = v4ds;
    using f = v4fs;
    using i = v4is;
};

// Interpolates `frames` rows of L of a group's channels (`rows` points at the first of them
// in the group's first row; rows stay kGroup doubles apart). `rows` holds `history` past
// rows, then the new ones; each output is summed tap by tap in double precision and rounded
// to single precision, its magnitude raising the peak. The generic form serves any filter.
template <std::size_t L>
[[gnu::always_inline]] inline void interpolate_any(const double* rows, std::size_t history, std::size_t frames,
                                                   const Taps* phases, std::size_t phase_count,
                                                   typename ExactVec<L>::f& peak) {
    using D = typename ExactVec<L>::d;
    using F = typename ExactVec<L>::f;
    using I = typename ExactVec<L>::i;
    for (std::size_t i = 0; i < frames; ++i) {
        const double* now = rows + (history + i) * kGroup;
        for (std::size_t p = 0; p < phase_count; ++p) {
            const Taps& ph = phases[p];
            D acc = {};
            for (std::size_t t = 0; t < ph.count; ++t) acc = acc + load<D>(now - ph.delay[t] * kGroup) * ph.coeff[t];
            peak = keep_max(peak, abs_lanes<I>(__builtin_convertvector(acc, F)));
        }
    }
}

// P phases of T taps each, tap t reading the input t frames back (the library's
// filters), over whole steps of F vectors side by side, each vector holding `Per`
// consecutive frames of the group (S: the rows' sample type): the F sums of a phase are
// independent chains, so the additions of one do not wait for another's, and a phase's
// coefficients and sums stay in registers. Hands every sum to `out` by reference (an
// unoptimised build calls it, and a vector passed by value would cross from a clone's
// calling convention into the default one); returns the frames done.
template <typename V, std::size_t Per, std::size_t F, std::size_t Row, typename S, std::size_t P, std::size_t T, typename Out>
[[gnu::always_inline]] inline std::size_t filter_fixed(const S* rows, std::size_t history, std::size_t frames,
                                                       const S (&coeff)[P][T], Out&& out) {
    std::size_t i = 0;
    for (; i + F * Per <= frames; i += F * Per) {
        const S* now = rows + (history + i) * Row;
#pragma GCC unroll 3
        for (std::size_t p = 0; p < P; ++p) {
            V acc[F] = {};
#pragma GCC unroll 24
            for (std::size_t t = 0; t < T; ++t)
#pragma GCC unroll 8
                for (std::size_t f = 0; f < F; ++f) {
                    const auto back = static_cast<std::ptrdiff_t>(f * Per) - static_cast<std::ptrdiff_t>(t);
                    acc[f] = acc[f] + load<V>(now + back * static_cast<std::ptrdiff_t>(Row)) * coeff[p][t];
                }
#pragma GCC unroll 8
            for (std::size_t f = 0; f < F; ++f) out(acc[f]);
        }
    }
    return i;
}

// The library's filters in double precision on a group's eight channels, L at a time, 32
// doubles side by side (four frames of eight, or eight frames of four), raising the group's
// eight peaks at `peak`. Each lane's sums are added in the same order whatever L is, so
// every L gives the same bits.
template <std::size_t L, std::size_t P, std::size_t T>
[[gnu::always_inline]] inline void interpolate_fixed(const double* rows, std::size_t history, std::size_t frames,
                                                     const Taps* phases, float* peak) {
    using D = typename ExactVec<L>::d;
    using F = typename ExactVec<L>::f;
    using I = typename ExactVec<L>::i;
    double coeff[P][T];
    for (std::size_t p = 0; p < P; ++p)
        for (std::size_t t = 0; t < T; ++t) coeff[p][t] = phases[p].coeff[t];
    for (std::size_t h = 0; h < kGroup; h += L) {
        F lanes = load<F>(peak + h);
        const std::size_t i = filter_fixed<D, 1, 32 / L, kGroup>(
            rows + h, history, frames, coeff, [&](const D& acc) { lanes = keep_max(lanes, abs_lanes<I>(__builtin_convertvector(acc, F))); });
        if (i < frames) interpolate_any<L>(rows + h, history + i, frames - i, phases, P, lanes);
        std::memcpy(peak + h, &lanes, sizeof lanes);
    }
}

// Any filter, on a group's eight channels L at a time.
template <std::size_t L>
[[gnu::always_inline]] inline void interpolate_group(const double* rows, std::size_t history, std::size_t frames,
                                                     const Taps* phases, std::size_t phase_count, float* peak) {
    using F = typename ExactVec<L>::f;
    for (std::size_t h = 0; h < kGroup; h += L) {
        F lanes = load<F>(peak + h);
        interpolate_any<L>(rows + h, history, frames, phases, phase_count, lanes);
        std::memcpy(peak + h, &lanes, sizeof lanes);
    }
}

// A cheap reading of the same filters in single precision, on vectors of floats that run
// along the rows (frame after frame of the band's channels): the largest
// magnitude of each channel's outputs over `frames` (a multiple of four) frames, NaN
// ignored (such an output is NaN in double precision as well, or reads from an infinite
// input, which no bound below lets pass). Its error is
// far below kEstimateError times the filter's gain times the largest input (rounding the
// coefficients, the products and the sums to single precision, with underflow flushed).
constexpr double kEstimateError = 1e-5;
constexpr double kEstimateFloor = 1e-30;
// The largest input the mirrored form below takes.
constexpr double kEstimateCeiling = 1e30;

// Sixteen lanes of rows of W channels as the W channels' values: the lanes themselves
// for rows of sixteen, the larger of the two frames' lanes for rows of eight.
template <std::size_t W>
[[gnu::always_inline]] inline void fold_lanes(const float* lanes, float* top) {
    for (std::size_t c = 0; c < W; ++c) top[c] = W == kBand ? lanes[c] : std::max(lanes[c], lanes[c + kGroup]);
}

// A row of R vectors, each as wide as the tier's registers: a generic vector wider than the
// registers is taken lane by lane by the compiler, so the AVX2 and plain forms hold a row of
// sixteen floats as two vectors of eight or four of four. Each lane is its own channel. The
// loops over the vectors are unrolled, so that a row stays in registers rather than going
// through the stack vector by vector.
template <typename V, std::size_t R>
struct Split {
    using vector = V;
    static constexpr std::size_t count = R;
    V v[R];
};
template <typename V>
inline constexpr bool kIsSplit = false;
template <typename V, std::size_t R>
inline constexpr bool kIsSplit<Split<V, R>> = true;
template <typename V, std::size_t R>
[[gnu::always_inline]] inline Split<V, R> operator&(Split<V, R> a, const Split<V, R>& b) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) a.v[r] &= b.v[r];
    return a;
}
template <typename I, typename V, std::size_t R>
[[gnu::always_inline]] inline Split<V, R> abs_lanes(Split<V, R> x) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) x.v[r] = abs_lanes<typename I::vector>(x.v[r]);
    return x;
}
template <typename V, std::size_t R>
[[gnu::always_inline]] inline Split<V, R> keep_max(Split<V, R> peak, const Split<V, R>& x) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) peak.v[r] = keep_max(peak.v[r], x.v[r]);
    return peak;
}

// The register-wide vectors of a split row, at their natural alignment (a template argument
// keeps no alignment attribute; the rows are loaded and stored by copies), v4fs and v4is
// among them.
using v8fs = float __attribute__((vector_size(32)));
using v8is = std::int32_t __attribute__((vector_size(32)));

// The vectors of a split row at any address, as the compiler's own unaligned loads take them:
// a copy into a vector of its natural alignment would pass through the stack, its halves
// stored and the whole read back, which the processor cannot forward.
// (Declared as typedefs, as the compilers' own headers declare their unaligned vectors: clang
// gives the vector of such an alias declaration its natural alignment.)
typedef float v8fu __attribute__((vector_size(32), aligned(4), may_alias));
typedef std::int32_t v8iu __attribute__((vector_size(32), aligned(4), may_alias));
typedef float v4fu __attribute__((vector_size(16), aligned(4), may_alias));
typedef std::int32_t v4iu __attribute__((vector_size(16), aligned(4), may_alias));
[[gnu::always_inline]] inline void load_vector(const void* p, v8fs& v) { v = *static_cast<const v8fu*>(p); }
[[gnu::always_inline]] inline void load_vector(const void* p, v8is& v) { v = *static_cast<const v8iu*>(p); }
[[gnu::always_inline]] inline void load_vector(const void* p, v4fs& v) { v = *static_cast<const v4fu*>(p); }
[[gnu::always_inline]] inline void load_vector(const void* p, v4is& v) { v = *static_cast<const v4iu*>(p); }
[[gnu::always_inline]] inline void store_vector(void* p, const v8fs& v) { *static_cast<v8fu*>(p) = v; }
[[gnu::always_inline]] inline void store_vector(void* p, const v4fs& v) { *static_cast<v4fu*>(p) = v; }

// A row's lanes at `p`, and a row stored at `p`: a split row vector by vector, straight
// between memory and registers.
template <typename Row, typename T>
[[gnu::always_inline]] inline Row load_row(const T* p) {
    if constexpr (kIsSplit<Row>) {
        Row x;
        constexpr std::size_t n = sizeof(typename Row::vector) / sizeof(T);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < Row::count; ++r) load_vector(p + r * n, x.v[r]);
        return x;
    } else {
        return load<Row>(p);
    }
}
template <typename Row>
[[gnu::always_inline]] inline void store_row(float* p, const Row& x) {
    if constexpr (kIsSplit<Row>) {
        constexpr std::size_t n = sizeof(typename Row::vector) / sizeof(float);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < Row::count; ++r) store_vector(p + r * n, x.v[r]);
    } else {
        std::memcpy(p, &x, sizeof x);
    }
}
// A row of integers as the row of floats of the same bits.
template <typename To, typename From>
[[gnu::always_inline]] inline To row_cast(const From& x) {
    static_assert(sizeof(To) == sizeof(From));
    To y;
    if constexpr (kIsSplit<To>) {
#pragma GCC unroll 4
        for (std::size_t r = 0; r < To::count; ++r) y.v[r] = (typename To::vector)x.v[r];  // a cast between vectors keeps the bits
    } else {
        std::memcpy(&y, &x, sizeof y);
    }
    return y;
}

// A row of W floats in vectors of at most L lanes (the tier's registers), and the integers of
// its shape.
template <std::size_t W, std::size_t L>
struct RowOf;
template <>
struct RowOf<kGroup, 16> {
    using floats = v8f;
    using bits = v8i;
};
template <>
struct RowOf<kBand, 16> {
    using floats = v16f;
    using bits = v16i;
};
template <>
struct RowOf<kGroup, 8> {
    using floats = v8f;
    using bits = v8i;
};
template <>
struct RowOf<kBand, 8> {
    using floats = Split<v8fs, 2>;
    using bits = Split<v8is, 2>;
};
template <std::size_t W>
struct RowOf<W, 4> {
    using floats = Split<v4fs, W / 4>;
    using bits = Split<v4is, W / 4>;
};

// V vectors of Ops::N lanes of rows of W channels (vector v lane l holding channel
// (v * N + l) % W) as the W channels' largest values.
template <std::size_t W, typename Ops, std::size_t V>
[[gnu::always_inline]] inline void fold_vectors(const typename Ops::V (&best)[V], float* top) {
    constexpr std::size_t N = Ops::N;
    for (std::size_t c = 0; c < W; ++c) top[c] = 0.0f;
    for (std::size_t v = 0; v < V; ++v) {
        float lanes[N];
        Ops::store(lanes, best[v]);
        for (std::size_t l = 0; l < N; ++l) {
            float& t = top[(v * N + l) % W];
            t = std::max(t, lanes[l]);
        }
    }
}

// The 4x estimate through the mirrored phases (see the AVX-512 form, true_peak_avx512.cpp,
// for the identity and its error) on any vector unit: `Ops` gives vectors of Ops::N floats
// and their operations, `Ops::madd(a, b, c)` a * b + c fused where the tier has it. Unfused,
// each product is rounded once more, 2^-24 of the sum of the terms' magnitudes per chain, so
// the error stays below 30 * 2^-24 (1.8e-6) of the filter's gain times the largest input,
// inside kEstimateError. The rows are one run of floats (frame after frame of W channels),
// so V vectors side by side cover V * N floats, a whole number of rows: vector v of a step
// always holds the same lanes of a row, and keeps its own largest magnitudes.
template <std::size_t W, typename Ops, std::size_t V>
[[gnu::always_inline]] inline void estimate_mirrored_with(const float* rows, std::size_t history, std::size_t frames,
                                                          const TruePeakEstimateTaps& k, float* top) {
    using Vec = typename Ops::V;
    constexpr std::size_t N = Ops::N;
    static_assert(V * N % W == 0);
    Vec best[V];
    for (std::size_t v = 0; v < V; ++v) best[v] = Ops::zero();
    const float* now = rows + history * W;
    const float* end = rows + (history + frames) * W;
    for (; now < end; now += V * N) {
        Vec s[V], d[V], b[V];
        for (std::size_t v = 0; v < V; ++v) s[v] = d[v] = b[v] = Ops::zero();
#pragma GCC unroll 6
        for (std::size_t t = 0; t < 6; ++t) {
            const Vec cs = Ops::set1(k.sum[t]);
            const Vec cd = Ops::set1(k.diff[t]);
            const Vec cb = Ops::set1(k.middle[t]);
#pragma GCC unroll 4
            for (std::size_t v = 0; v < V; ++v) {
                const Vec near = Ops::load(now + v * N - t * W);
                const Vec far = Ops::load(now + v * N - (11 - t) * W);
                const Vec u = Ops::add(near, far);
                const Vec w = Ops::sub(near, far);
                s[v] = Ops::madd(u, cs, s[v]);
                d[v] = Ops::madd(w, cd, d[v]);
                b[v] = Ops::madd(u, cb, b[v]);
            }
        }
#pragma GCC unroll 4
        for (std::size_t v = 0; v < V; ++v) {
            // NaN never wins.
            best[v] = Ops::max_keep(Ops::add(Ops::abs(s[v]), Ops::abs(d[v])), best[v]);
            best[v] = Ops::max_keep(Ops::abs(b[v]), best[v]);
        }
    }
    fold_vectors<W, Ops, V>(best, top);
}

// The estimate through the filters as they are (the 2x one, or a 4x one that does not mirror
// or whose inputs reach kEstimateCeiling), on `Ops`'s vectors as the mirrored form takes
// them: V vectors side by side, each phase's V sums independent chains of T multiply-adds.
// Fused, each tap's product is rounded once instead of twice, so the error stays within the
// same bound. `frames` is a multiple of four, so whole steps of V * N floats cover them.
template <std::size_t W, typename Ops, std::size_t V, std::size_t P, std::size_t T>
[[gnu::always_inline]] inline void estimate_fixed_with(const float* rows, std::size_t history, std::size_t frames,
                                                       const float (&coeff)[P][T], float* top) {
    using Vec = typename Ops::V;
    constexpr std::size_t N = Ops::N;
    static_assert(V * N % W == 0 && 4 * W % (V * N) == 0);
    Vec best[V];
    for (std::size_t v = 0; v < V; ++v) best[v] = Ops::zero();
    const float* now = rows + history * W;
    const float* end = rows + (history + frames) * W;
    for (; now < end; now += V * N) {
#pragma GCC unroll 3
        for (std::size_t p = 0; p < P; ++p) {
            Vec acc[V];
            for (std::size_t v = 0; v < V; ++v) acc[v] = Ops::zero();
#pragma GCC unroll 24
            for (std::size_t t = 0; t < T; ++t) {
                const Vec c = Ops::set1(coeff[p][t]);
#pragma GCC unroll 4
                for (std::size_t v = 0; v < V; ++v) acc[v] = Ops::madd(Ops::load(now + v * N - t * W), c, acc[v]);
            }
            // NaN never wins.
#pragma GCC unroll 4
            for (std::size_t v = 0; v < V; ++v) best[v] = Ops::max_keep(Ops::abs(acc[v]), best[v]);
        }
    }
    fold_vectors<W, Ops, V>(best, top);
}

// Vectors of four floats as every processor's vector unit has them (the compiler's own
// vectors: the plain form that other architectures build too), without fused multiply-adds.
struct PlainOps {
    using V = float __attribute__((vector_size(16), aligned(4)));
    using I = std::int32_t __attribute__((vector_size(16), aligned(4)));
    static constexpr std::size_t N = 4;
    // The exact interpolation keeps a group's eight doubles in one vector, which the compiler
    // splits as the processor's vector unit allows.
    static constexpr std::size_t kExactLanes = kGroup;
    [[gnu::always_inline]] static V zero() { return V{}; }
    [[gnu::always_inline]] static V set1(float x) { return V{} + x; }
    [[gnu::always_inline]] static V load(const float* p) { return true_peak_forms::load<V>(p); }
    [[gnu::always_inline]] static void store(float* p, V x) { std::memcpy(p, &x, sizeof x); }
    [[gnu::always_inline]] static V add(V a, V b) { return a + b; }
    [[gnu::always_inline]] static V sub(V a, V b) { return a - b; }
    [[gnu::always_inline]] static V madd(V a, V b, V c) { return a * b + c; }
    [[gnu::always_inline]] static V abs(V x) { return abs_lanes<I>(x); }
    [[gnu::always_inline]] static V max_keep(V x, V best) { return keep_max(best, x); }
};

// The single-precision estimate of the span's largest outputs, W channels, on `Ops`'s
// vectors: the mirrored 4x form (where the filter mirrors and no input exceeds
// kEstimateCeiling) V vectors side by side, the filters as they are VF. The exact
// interpolation takes Ops::kExactLanes doubles at a time.
template <typename Ops, std::size_t V, std::size_t VF = V>
struct Estimate {
    static constexpr std::size_t kRowLanes = Ops::N;
    static constexpr std::size_t kExactLanes = Ops::kExactLanes;
    template <std::size_t W>
    [[gnu::always_inline]] static void span(const GroupStretch& g, const float* window, std::size_t m,
                                            bool below_ceiling, float* top) {
        using Form = TruePeakEstimateTaps::Form;
        const TruePeakEstimateTaps& est = *g.estimate;
        if (est.mirrored && below_ceiling) estimate_mirrored_with<W, Ops, V>(window, g.history, m, est, top);
        else if (est.form == Form::three) estimate_fixed_with<W, Ops, VF>(window, g.history, m, est.three, top);
        else estimate_fixed_with<W, Ops, VF>(window, g.history, m, est.one, top);
    }
};

// Only an output that exceeds what its channel already reads (the larger of its true and
// sample peak so far) changes the reading, and the reading is all the meter gives. So a
// span of frames is interpolated exactly, in the library's arithmetic, only where it
// might: not where the filter's gain times the span's largest input stays at or below
// the reading, nor where the single-precision estimate plus its error bound does. Each
// group of eight channels is judged on its own.
template <std::size_t W, typename Estimate>
[[gnu::always_inline]] inline void measure_band(const GroupStretch& g) {
    using Row = typename RowOf<W, Estimate::kRowLanes>::floats;
    using RowI = typename RowOf<W, Estimate::kRowLanes>::bits;
    constexpr std::size_t groups = W / kGroup;
    // The copy also keeps each span's largest new magnitude, so that a span's bound
    // reads only the history rows again.
    constexpr std::size_t spans = kChunk / kBoundSpan;
    Row span_largest[spans] = {};
    Row speak = load_row<Row>(g.sample_peak);
    const float* src = g.src;
    const std::size_t stride = g.stride;
    const std::size_t lanes = g.lanes;
    // Frames whose whole row of W floats lies inside the frames handed over: the band's
    // last frame ends `lanes` floats in, so frame i's row fits where
    // i * stride + W <= (frames - 1) * stride + lanes.
    const std::size_t reach_end = (g.frames - 1) * stride + lanes;
    const std::size_t whole_rows = reach_end >= W ? (reach_end - W) / stride + 1 : 0;
    float* row = g.rows + g.history * W;
    for (std::size_t from = 0, s = 0; from < g.frames; from += kBoundSpan, ++s) {
        const std::size_t end = std::min(from + kBoundSpan, g.frames);
        Row largest = {};
        if (lanes == W) {
            for (std::size_t i = from; i < end; ++i, src += stride, row += W) {
                const Row x = load_row<Row>(src);
                largest = keep_max(largest, abs_lanes<RowI>(x));
                store_row(row, x);
            }
        } else {
            // A band narrower than its rows (12 rendered outputs, say): a whole row is read
            // and the lanes past the band cleared, wherever the row still ends inside the
            // frames handed over, else lane by lane. No lane reads another, so a reading
            // never depends on those lanes; they are cleared so that another channel's
            // loud or infinite samples never force a group's exact interpolation.
            std::int32_t keep_lanes[W] = {};
            for (std::size_t c = 0; c < lanes; ++c) keep_lanes[c] = -1;
            const RowI keep = load_row<RowI>(keep_lanes);
            for (std::size_t i = from; i < end; ++i, src += stride, row += W) {
                Row x;
                if (i < whole_rows) {
                    x = row_cast<Row>(load_row<RowI>(src) & keep);
                } else {
                    float band[W] = {};
                    for (std::size_t c = 0; c < lanes; ++c) band[c] = src[c];
                    x = load_row<Row>(band);
                }
                largest = keep_max(largest, abs_lanes<RowI>(x));
                store_row(row, x);
            }
        }
        span_largest[s] = largest;
        speak = keep_max(speak, largest);
    }
    store_row(g.sample_peak, speak);

    const TruePeakEstimateTaps& est = *g.estimate;
    using Form = TruePeakEstimateTaps::Form;
    const bool fixed3 = est.form == Form::three;
    const bool fixed1 = est.form == Form::one;
    float peak[W];
    float sample[W];
    std::memcpy(peak, g.true_peak, sizeof peak);
    store_row(sample, speak);
    for (std::size_t from = 0, s = 0; from < g.frames; from += kBoundSpan, ++s) {
        const std::size_t m = std::min(kBoundSpan, g.frames - from);
        const float* window = g.rows + from * W;  // the span's rows and the history before them
        Row largest_row = span_largest[s];
        for (std::size_t r = 0; r < g.history; ++r) largest_row = keep_max(largest_row, abs_lanes<RowI>(load_row<Row>(window + r * W)));
        float largest[W];
        store_row(largest, largest_row);
        v8d reading[groups];
        v8d reach[groups];
        bool open[groups];
        bool any_open = false;
        bool below_ceiling = true;
        for (std::size_t h = 0; h < groups; ++h) {
            const v8f p = keep_max(load<v8f>(peak + h * kGroup), load<v8f>(sample + h * kGroup));
            reading[h] = __builtin_convertvector(p, v8d);
            const v8d l = __builtin_convertvector(load<v8f>(largest + h * kGroup), v8d);
            reach[h] = l * g.gain;
            open[h] = !all_at_most(reach[h], reading[h]);
            any_open = any_open || open[h];
            below_ceiling = below_ceiling && all_at_most(l, v8d{} + kEstimateCeiling);
        }
        if (!any_open) continue;
        if ((fixed3 || fixed1) && m % 4 == 0) {
            float top[W];
            Estimate::template span<W>(g, window, m, below_ceiling, top);
            for (std::size_t h = 0; h < groups; ++h) {
                const v8d bound =
                    __builtin_convertvector(load<v8f>(top + h * kGroup), v8d) + (reach[h] * kEstimateError + kEstimateFloor);
                open[h] = open[h] && !all_at_most(bound, reading[h]);
            }
        }
        constexpr std::size_t L = Estimate::kExactLanes;
        using ExactF = typename ExactVec<L>::f;
        using ExactD = typename ExactVec<L>::d;
        for (std::size_t h = 0; h < groups; ++h) {
            if (!open[h]) continue;
            for (std::size_t r = 0; r < g.history + m; ++r)
                for (std::size_t q = 0; q < kGroup; q += L) {
                    const ExactD d = __builtin_convertvector(load<ExactF>(window + r * W + h * kGroup + q), ExactD);
                    std::memcpy(g.exact_rows + r * kGroup + q, &d, sizeof d);
                }
            float* p = peak + h * kGroup;
            if (fixed3) interpolate_fixed<L, 3, 12>(g.exact_rows, g.history, m, g.phases, p);
            else if (fixed1) interpolate_fixed<L, 1, 24>(g.exact_rows, g.history, m, g.phases, p);
            else interpolate_group<L>(g.exact_rows, g.history, m, g.phases, g.phase_count, p);
        }
    }
    std::memcpy(g.true_peak, peak, sizeof peak);
}

// A form of the meter: W = 16 channels a row, or 8 for a lone last group. Every form gives
// the plain form's reading bit for bit: the reading comes from the exact interpolation alone,
// whose sums every form adds in the same order (no multiply-add is fused in them); the
// estimate (`Estimate`) only decides which spans it runs on, and every form of it stays
// within the error bound it is judged with.
template <typename Estimate>
[[gnu::always_inline]] inline void measure_stretch_body(const GroupStretch& g) {
    if (g.width == kBand) measure_band<kBand, Estimate>(g);
    else measure_band<kGroup, Estimate>(g);
}

}  // namespace
}  // namespace tavik::true_peak_forms
