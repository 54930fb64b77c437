#pragma once
// The render's kernels: the frame-by-frame render, built plain and for AVX2 and AVX-512 from
// one body, and the render by terms for masters of many sources, each tier's forms in a file
// of its own (render_kernels_forms.hpp). Every form gives the plain form's output bit for
// bit; render_kernels(tier) hands a tier's forms to the render (measure/render.cpp), which
// takes them for the tier of the process (core/cpu.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cpu.hpp"
#include "measure/render_frames.hpp"

namespace tavik {

struct RenderKernels {
    // Renders frames fr.first .. fr.m - 1 of the sub-block.
    void (*frames)(const RenderFrames& fr);
    // Renders the sub-block's leading frames from the terms, sixteen at a time, into
    // `columns` (room for every source's kTermFrames samples, from a 64-byte boundary on) and
    // returns how many it did; null where the tier has no such form. Only for integer
    // sources (every sample finite), at least sixteen sources and gains that a silent sample
    // may meet (`plain` throughout).
    std::size_t (*terms)(const RenderFrames& fr, const RenderTerms& terms, float* columns);
};

// The forms a tier runs (a tier above the processor's must not be run).
const RenderKernels& render_kernels(CpuTier tier);

}  // namespace tavik
