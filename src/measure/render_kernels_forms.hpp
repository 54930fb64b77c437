#pragma once
// The render's forms by processor tier, for the table of forms (render_kernels.cpp) and the
// files that build each tier's forms with that tier's compiler flags
// (render_kernels_avx2.cpp, render_kernels_avx512.cpp), and the frame-by-frame body that
// every tier builds its form from.
//
// The body lies in an anonymous namespace: each file gets its own copy, compiled for its own
// tier, so that the linker never hands one tier's instructions to another's form.
#include <cstddef>
#include <cstring>

#include "measure/render_kernels.hpp"

namespace tavik::render_forms {

void render_frames_plain(const RenderFrames& fr);
void render_frames_avx2(const RenderFrames& fr);
void render_frames_avx512(const RenderFrames& fr);
std::size_t render_terms_avx512(const RenderFrames& fr, const RenderTerms& terms, float* columns);

namespace {

constexpr std::size_t kOut = kRenderOutputs;
constexpr std::size_t kLanes = kRenderLanes;
static_assert(kOut <= kLanes);

// The 12 outputs of a frame as one vector of 16 lanes (4 unused), so that a source's
// contribution to every output is one vector operation per step on wide machines. Each
// lane does exactly the scalar arithmetic of its output, in the same order.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// F frames side by side from frame i0 on: each frame's sum is a chain of additions of its
// own, so F chains keep the adder busy where one would wait on every addition; each
// frame still adds its sources in channel order.
template <std::size_t F>
[[gnu::always_inline]] inline void render_frames_group(const RenderFrames& fr, std::size_t i0) {
    const std::size_t C = fr.channels;
    const float* src = fr.src + i0 * C;
    Lanes acc[F] = {};
    float f[F] = {};
    if (!fr.direct)
        for (std::size_t j = 0; j < F; ++j) {
            if (fr.motion) f[j] = static_cast<float>(fr.b + i0 + j) / static_cast<float>(fr.n);
            else if (fr.m > 1) f[j] = static_cast<float>(i0 + j) / static_cast<float>(fr.m);
        }
    for (std::size_t k = 0; k < C; ++k) {
        Lanes a;
        std::memcpy(&a, fr.a + k * kLanes, sizeof a);
        const bool plain = fr.direct || fr.plain[k];
        if (fr.direct || !fr.moving[k]) {
            if (plain) {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) acc[j] += src[j * C + k] * a;
            } else {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) {
                    const float x = src[j * C + k];
                    if (x != 0.0f) acc[j] += x * a;  // NaN is not skipped
                }
            }
        } else {
            Lanes d;
            std::memcpy(&d, fr.d + k * kLanes, sizeof d);
            if (plain) {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) acc[j] += src[j * C + k] * (d * f[j] + a);
            } else {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < F; ++j) {
                    const float x = src[j * C + k];
                    if (x != 0.0f) acc[j] += x * (d * f[j] + a);
                }
            }
        }
    }
    for (std::size_t j = 0; j < F; ++j) std::memcpy(fr.out + (i0 + j) * kOut, &acc[j], kOut * sizeof(float));
}

[[gnu::always_inline]] inline void render_frames_body(const RenderFrames& fr) {
    constexpr std::size_t kSideBySide = 4;
    std::size_t i = fr.first;
    for (; i + kSideBySide <= fr.m; i += kSideBySide) render_frames_group<kSideBySide>(fr, i);
    for (; i < fr.m; ++i) render_frames_group<1>(fr, i);
}



}  // namespace
}  // namespace tavik::render_forms
