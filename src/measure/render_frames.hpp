#pragma once
// What the render's kernels work on: a stretch of frames with its gains (RenderFrames) and a
// sub-block's terms (RenderTerms). The kernels (render_kernels.hpp) and each tier's forms
// (render_kernels_forms.hpp) share these, so the forms need not know the table that picks them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik {

inline constexpr std::size_t kRenderOutputs = 12;
// Gains per source in the kernels' layout: the twelve outputs, then four zeros.
inline constexpr std::size_t kRenderLanes = 16;
// Frames a source's column holds when a sub-block is rendered by terms.
inline constexpr std::size_t kTermFrames = 32;

// A sub-block's gains as each output's terms: the sources whose start or change of gain
// for that output is not zero, in channel order.
struct RenderTerms {
    std::array<std::uint32_t, kRenderOutputs + 1> first{};  // output o's terms: first[o] .. first[o + 1] - 1
    std::vector<std::uint32_t> column;                      // the term's source times kTermFrames
    std::vector<float> a;
    std::vector<float> d;
};

// Renders the m frames of a sub-block: each output the sum over the sources of the
// source times its gain, the gain a (direct) or a + d * f with f the frame's place in its
// step (motion) or in the sub-block; a and d hold kRenderLanes gains per source.
//
// A source whose twelve d are all zero keeps its gains through the sub-block, and its
// term is x * a: d * f is a zero, a plus a zero is a (or a zero where a is one), and a
// zero term never changes a sum that started at +0. So `moving` marks the sources that
// need the interpolation, and the others cost what a direct render costs, with the very
// same result.
//
// A silent sample is skipped, so that a gain that is not finite never turns it into a
// NaN. Where every gain of a source is finite and so far below the largest float that
// its interpolation stays finite, a silent sample's term is a zero, which leaves the
// sum as it is (the sum starts at +0 and so is never -0): such a source (`plain`) is
// added without the test, which costs more than the product it saves.
struct RenderFrames {
    const float* src;
    std::size_t channels;
    std::size_t m;
    std::size_t first;  // the first frame to render (the ones before are done)
    const float* a;
    const float* d;
    const std::uint8_t* moving;  // per source, when not direct
    const std::uint8_t* plain;   // per source, when not direct: gains safe to apply to a zero
    bool direct;
    bool motion;
    std::uint64_t b;
    std::uint64_t n;
    float* out;
};

}  // namespace tavik
