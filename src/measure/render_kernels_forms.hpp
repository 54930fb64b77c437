#pragma once
// The render's forms by processor tier, for the table of forms (render_kernels.cpp) and the
// files that build each tier's forms with that tier's compiler flags
// (render_kernels_avx2.cpp, render_kernels_avx512.cpp), and the frame-by-frame body that
// every tier builds its form from.
//
// The body lies in an anonymous namespace: each file gets its own copy, compiled for its own
// tier, so that the linker never hands one tier's instructions to another's form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cpu.hpp"
#include "measure/render_frames.hpp"

namespace tavik::render_forms {

void render_frames_plain(const RenderFrames& fr);
void render_frames_avx2(const RenderFrames& fr);
void render_frames_avx512(const RenderFrames& fr);
std::size_t render_terms_plain(const RenderFrames& fr, const RenderTerms& terms, float* columns);
std::size_t render_terms_avx2(const RenderFrames& fr, const RenderTerms& terms, float* columns);
std::size_t render_terms_avx512(const RenderFrames& fr, const RenderTerms& terms, float* columns);

namespace {

constexpr std::size_t kOut = kRenderOutputs;
constexpr std::size_t kLanes = kRenderLanes;
static_assert(kOut <= kLanes);

// The 12 outputs of a frame as Q vectors of L lanes (one of 16 on AVX-512 processors, two of
// 8 on AVX2 ones, three of 4 on any), so that a source's contribution to every output is Q
// vector operations per step. Each lane does exactly the scalar arithmetic of its output, in
// the same order.
//
// F frames side by side from frame i0 on: each frame's sum is a chain of additions of its
// own, so F chains keep the adder busy where one would wait on every addition; each
// frame still adds its sources in channel order.
template <std::size_t L>
struct FloatLanes;
template <>
struct FloatLanes<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct FloatLanes<8> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct FloatLanes<16> {
    typedef float type __attribute__((vector_size(64)));
};

// A vector of the floats at `p`, each vector on its own (a copy of several at once into an
// array of them goes through memory).
template <typename V>
[[gnu::always_inline]] inline V load_lanes(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <std::size_t L, std::size_t F>
[[gnu::always_inline]] inline void render_frames_group(const RenderFrames& fr, std::size_t i0) {
    using V = typename FloatLanes<L>::type;
    constexpr std::size_t Q = (kOut + L - 1) / L;
    static_assert(Q * L <= kLanes);
    const std::size_t C = fr.channels;
    const float* src = fr.src + i0 * C;
    V acc[F][Q] = {};
    float f[F] = {};
    if (!fr.direct)
        for (std::size_t j = 0; j < F; ++j) {
            if (fr.motion) f[j] = static_cast<float>(fr.b + i0 + j) / static_cast<float>(fr.n);
            else if (fr.m > 1) f[j] = static_cast<float>(i0 + j) / static_cast<float>(fr.m);
        }
    if (fr.direct) {
        // Constant finite gains, the common case: every source added as it is.
        for (std::size_t k = 0; k < C; ++k) {
            V a[Q];
            for (std::size_t q = 0; q < Q; ++q) a[q] = load_lanes<V>(fr.a + k * kLanes + q * L);
#pragma GCC unroll 4
            for (std::size_t j = 0; j < F; ++j) {
                const float x = src[j * C + k];
#pragma GCC unroll 4
                for (std::size_t q = 0; q < Q; ++q) acc[j][q] += x * a[q];
            }
        }
    } else
    for (std::size_t k = 0; k < C; ++k) {
        V a[Q];
        for (std::size_t q = 0; q < Q; ++q) a[q] = load_lanes<V>(fr.a + k * kLanes + q * L);
        const bool plain = fr.plain[k];
        if (!fr.moving[k]) {
            if (plain) {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) {
                    const float x = src[j * C + k];
#pragma GCC unroll 4
                    for (std::size_t q = 0; q < Q; ++q) acc[j][q] += x * a[q];
                }
            } else {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) {
                    const float x = src[j * C + k];
                    if (x != 0.0f)  // NaN is not skipped
#pragma GCC unroll 4
                        for (std::size_t q = 0; q < Q; ++q) acc[j][q] += x * a[q];
                }
            }
        } else {
            V d[Q];
            for (std::size_t q = 0; q < Q; ++q) d[q] = load_lanes<V>(fr.d + k * kLanes + q * L);
            if (plain) {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) {
                    const float x = src[j * C + k];
#pragma GCC unroll 4
                    for (std::size_t q = 0; q < Q; ++q) acc[j][q] += x * (d[q] * f[j] + a[q]);
                }
            } else {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) {
                    const float x = src[j * C + k];
                    if (x != 0.0f)
#pragma GCC unroll 4
                        for (std::size_t q = 0; q < Q; ++q) acc[j][q] += x * (d[q] * f[j] + a[q]);
                }
            }
        }
    }
    // Through a copy of each vector, so that the sums stay in registers.
    for (std::size_t j = 0; j < F; ++j) {
        alignas(64) float row[Q * L];
        for (std::size_t q = 0; q < Q; ++q) {
            const V v = acc[j][q];
            std::memcpy(row + q * L, &v, sizeof v);
        }
        std::memcpy(fr.out + (i0 + j) * kOut, row, kOut * sizeof(float));
    }
}

// The frame-by-frame form with vectors of L lanes, four frames side by side.
template <std::size_t L>
[[gnu::always_inline]] inline void render_frames_body(const RenderFrames& fr) {
    constexpr std::size_t kSideBySide = 4;
    std::size_t i = fr.first;
    for (; i + kSideBySide <= fr.m; i += kSideBySide) render_frames_group<L, kSideBySide>(fr, i);
    for (; i < fr.m; ++i) render_frames_group<L, 1>(fr, i);
}

// The render by terms on any vector unit (the AVX-512 form, render_kernels_avx512.cpp, is its
// model): `Ops` gives vectors of Ops::N floats, their multiply and add (never fused), aligned
// loads and stores, a store of the first `count` lanes, and `transpose(rows, stride, cols)`,
// which turns N rows of N floats (row r at rows + r * stride) into N columns. S outputs are
// summed side by side, so that S * F / N chains of additions keep the adder busy. Every
// output adds its terms in their order from +0, each x * a or x * (d * f + a) with a
// separate multiply and add: bit for bit the frame-by-frame form, the left-out terms being
// zeros. Returns the frames done (a multiple of sixteen).
template <typename Ops, std::size_t S>
struct TermsWith {
    using V = typename Ops::V;
    static constexpr std::size_t N = Ops::N;
    static_assert(16 % N == 0 && kOut % S == 0);

    // Adds term t to an output's G sums (frames of N, places f). A term whose gain does not
    // change in the sub-block (d zero) has the gain a at every frame: d * f is a zero and a
    // zero plus a is a, as a is not zero there.
    template <std::size_t G>
    [[gnu::always_inline]] static void add_term(V (&acc)[G], const RenderTerms& terms, const float* columns,
                                                const V (&f)[G], std::size_t t) {
        const float* x = columns + terms.column[t];
        const V ga = Ops::set1(terms.a[t]);
        if (terms.d[t] == 0.0f) {
#pragma GCC unroll 8
            for (std::size_t g = 0; g < G; ++g) acc[g] = Ops::add(acc[g], Ops::mul(Ops::load(x + g * N), ga));
        } else {
            const V gd = Ops::set1(terms.d[t]);
#pragma GCC unroll 8
            for (std::size_t g = 0; g < G; ++g)
                acc[g] = Ops::add(acc[g], Ops::mul(Ops::load(x + g * N), Ops::add(Ops::mul(gd, f[g]), ga)));
        }
    }

    // F frames (16 or 32) from frame i0 on.
    template <std::size_t F>
    [[gnu::always_inline]] static void step(const RenderFrames& fr, const RenderTerms& terms, float* columns,
                                            std::size_t i0) {
        static_assert(F <= kTermFrames && F % N == 0);
        constexpr std::size_t G = F / N;
        const std::size_t C = fr.channels;
        const float* src = fr.src + i0 * C;
        // The next frames' place in the output is fetched into the cache while these are
        // rendered, so that writing them does not wait on memory.
        if (i0 + 2 * F <= fr.m)
            for (std::size_t i = 0; i < F * kOut; i += 16) __builtin_prefetch(fr.out + (i0 + F) * kOut + i, 1, 3);
        // Each source's F samples side by side, a source every kTermFrames floats.
        V c[N];
        for (std::size_t g = 0; g < G; ++g) {
            std::size_t k = 0;
            for (; k + N <= C; k += N) {
                Ops::transpose(src + g * N * C + k, C, c);
#pragma GCC unroll 16
                for (std::size_t i = 0; i < N; ++i) Ops::store(columns + (k + i) * kTermFrames + g * N, c[i]);
            }
            for (; k < C; ++k)
                for (std::size_t j = 0; j < N; ++j) columns[k * kTermFrames + g * N + j] = src[(g * N + j) * C + k];
        }
        // Each frame's place in its step or sub-block, as the frame-by-frame form divides it.
        V f[G];
        for (std::size_t g = 0; g < G; ++g) {
            f[g] = Ops::zero();
            if (!fr.direct && (fr.motion || fr.m > 1)) {
                alignas(64) float places[N];
                for (std::size_t j = 0; j < N; ++j) {
                    const std::size_t i = i0 + g * N + j;
                    places[j] = fr.motion ? static_cast<float>(fr.b + i) / static_cast<float>(fr.n)
                                          : static_cast<float>(i) / static_cast<float>(fr.m);
                }
                f[g] = Ops::load(places);
            }
        }
        // Each output adds its own terms in their order, S outputs side by side.
        // Sixteen rows of sums, the last four zeros, so that the outputs turn N at a time.
        alignas(64) float sums[16][F];
        for (std::size_t o = kOut; o < 16; ++o) std::memset(sums[o], 0, sizeof sums[o]);
        for (std::size_t o = 0; o < kOut; o += S) {
            V acc[S][G];
            std::size_t t[S], end[S];
            std::size_t both = SIZE_MAX;
            for (std::size_t s = 0; s < S; ++s) {
                for (std::size_t g = 0; g < G; ++g) acc[s][g] = Ops::zero();
                t[s] = terms.first[o + s];
                end[s] = terms.first[o + s + 1];
                both = std::min(both, end[s] - t[s]);
            }
            for (std::size_t i = 0; i < both; ++i)
#pragma GCC unroll 2
                for (std::size_t s = 0; s < S; ++s) add_term<G>(acc[s], terms, columns, f, t[s]++);
            for (std::size_t s = 0; s < S; ++s) {
                for (; t[s] < end[s]; ++t[s]) add_term<G>(acc[s], terms, columns, f, t[s]);
                for (std::size_t g = 0; g < G; ++g) Ops::store(sums[o + s] + g * N, acc[s][g]);
            }
        }
        // The rows of sums turned into each frame's twelve outputs, N outputs at a time.
        for (std::size_t g = 0; g < G; ++g) {
            float* out = fr.out + (i0 + g * N) * kOut;
            for (std::size_t q = 0; q < kOut; q += N) {
                Ops::transpose(&sums[q][g * N], F, c);
                const std::size_t count = std::min(N, kOut - q);
#pragma GCC unroll 16
                for (std::size_t j = 0; j < N; ++j) Ops::store_first(out + j * kOut + q, c[j], count);
            }
        }
    }

    static std::size_t render(const RenderFrames& fr, const RenderTerms& terms, float* columns) {
        std::size_t i0 = 0;
        for (; i0 + 32 <= fr.m; i0 += 32) step<32>(fr, terms, columns, i0);
        if (i0 + 16 <= fr.m) {
            step<16>(fr, terms, columns, i0);
            i0 += 16;
        }
        return i0;
    }
};

}  // namespace
}  // namespace tavik::render_forms
