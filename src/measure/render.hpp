#pragma once
// The renderer: turns the source channels of an ADM master into the twelve feeds of
// 7.1.4 (L R C LFE Lss Rss Lrs Rrs Ltf Rtf Ltr Rtr) by applying the gain matrices of
// its RenderPlan frame by frame while the samples stream from the file.
//
//   render_to_pcm(file, info, plan)                  the whole master as 12-channel PCM
//   render_pass(file, info, plan, motion, sink, stop) the streaming core: each rendered
//                                                    sub-block goes to a sink
//   sample_plan_gains(plan, t, out)                  the plan's gains at a time
//
// 5.1 measurement plans render through the same core: their matrices route to outputs
// 0-5, optionally with a motion source that supplies time-varying gains.
#include <array>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/io.hpp"
#include "measure/render_kernels.hpp"
#include "readers/adm.hpp"
#include "readers/wav.hpp"

namespace tavik {

// Frames per sub-block on the plain grid; gains are computed once per sub-block.
inline constexpr std::uint64_t kRenderSubBlock = 1024;

// A master rendered to interleaved 32-bit float PCM in the 7.1.4 output order.
struct RenderedPcm {
    std::vector<float> samples;  // frames x 12
    std::uint64_t channels = kRenderOutputs;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;

    bool operator==(const RenderedPcm&) const = default;
};

// A provider of time-varying gains. The render core cuts sub-blocks on multiples of
// `step` frames (counted from the file's first frame) and, once per sub-block, calls
// `fill` with the frame position at which the sub-block starts; `fill` writes the gains
// at the start and at the end of the step that holds that frame, each a full matrix
// (source channels x 12). The frames of a sub-block interpolate between them by
// (position within the step) / step. A step of 0 is treated as no motion source.
struct MotionSource {
    std::uint64_t step = 0;
    std::function<void(std::uint64_t frame, std::span<float> start, std::span<float> end)> fill;
};

// Receives every rendered sub-block: its first frame (counted from the file's start),
// the rendered frames (m x 12) and the source frames of the same span (m x channels).
using RenderSink = std::function<void(std::uint64_t first_frame, std::span<const float> rendered,
                                      std::span<const float> source)>;

// The gains of a plan at any time, by the rule of sample_plan_gains, for a render that
// walks forward: the two keyframe matrices around the time are computed from the plan's
// motion when the walk enters their segment and kept while it stays there.
class PlanGains {
public:
    PlanGains(const RenderPlan& plan, std::size_t n);  // n = source channels x 12
    void at(double t, std::span<float> out);

private:
    void load(std::size_t j);  // M(j) into a_, M(j + 1) into b_

    const RenderPlan& plan_;
    bool dynamic_ = false;
    MotionCursor cursor_;
    std::vector<float> a_;
    std::vector<float> b_;
    std::size_t loaded_ = SIZE_MAX;
};

// The render core, one source block at a time, for passes that consume the source
// blocks themselves as well. Keeps the running frame position and gains between blocks;
// one renderer serves one pass over one file.
class BlockRenderer {
public:
    // `tier`: the render's forms (see core/cpu.hpp); the process's tier but in the tests.
    BlockRenderer(const RenderPlan& plan, const WavInfo& info, const std::optional<MotionSource>& motion,
                  CpuTier tier = cpu_tier());
    // The same with the forms given (which must outlive the renderer): for the tests, which
    // hold each tier's forms to the plain frame-by-frame one.
    BlockRenderer(const RenderPlan& plan, const WavInfo& info, const std::optional<MotionSource>& motion,
                  const RenderKernels& kernels);
    // Renders the whole frames of one interleaved source block, handing each sub-block
    // to `sink` in order.
    void render(std::span<const float> block, const RenderSink& sink);
    // Without a motion source only: renders the plain-grid sub-blocks first .. last - 1 of
    // one block whose first frame is frame `block_start` of the file, each into its own
    // place of `out` (12 floats per frame of the block). A sub-block's gains depend only
    // on its position, so several renderers may share the sub-blocks of one block, each
    // giving exactly what one renderer gives.
    void render_sub_blocks(std::span<const float> block, std::uint64_t block_start, std::size_t first,
                           std::size_t last, std::span<float> out);

private:
    void sub_block(const float* src, std::size_t m, std::uint64_t b, std::uint64_t n, float* out);
    void make_terms();  // terms_ from start_ and diff_

    const RenderKernels* kernels_;
    const MotionSource* motion_;
    std::optional<PlanGains> gains_;
    std::size_t channels_;
    double rate_;
    bool dynamic_ = false;
    bool direct_ = false;
    std::vector<float> start_;
    std::vector<float> end_;
    std::vector<float> diff_;
    std::vector<float> scratch_;
    std::vector<float> lanes_a_;  // start_ and diff_ with 16 lanes per source
    std::vector<float> lanes_d_;
    std::vector<std::uint8_t> moving_;  // per source: gains that change in the sub-block
    std::vector<std::uint8_t> plain_;   // per source: gains that a silent sample may meet
    // Integer PCM decodes to finite samples only, which the render by terms needs.
    bool finite_input_ = false;
    RenderTerms terms_;
    bool terms_ready_ = false;  // the terms of constant gains, made once
    std::vector<float> columns_;  // kTermFrames frames of every source, source by source
    std::uint64_t pos_ = 0;
};

// Fills `out` (source channels x 12 gains) with the plan's gains at `t` seconds:
// the static matrix when the plan is not dynamic (missing gains zero), else the
// keyframe matrices interpolated linearly in single precision. Computes the two keyframe
// matrices afresh; a render walks with PlanGains instead.
void sample_plan_gains(const RenderPlan& plan, double t, std::span<float> out);

// The whole master as 12-channel PCM; no motion source. Errors:
// "render_to_pcm: frame count too large", "render_to_pcm: cannot allocate {} samples: {}",
// and the stream's own errors unchanged (no partial result).
// Reads through a file already open (the render's handle from then on): a caller that
// opened the master for its header and plan renders it without opening it again.
Result<RenderedPcm> render_to_pcm(ReadFile file, const WavInfo& info, const RenderPlan& plan);

// The render core shared by every streaming pass. Renders on the motion source's grid
// when one is given, else on the plain 1,024-frame grid. Returns the stream's first
// error unchanged (after the sink saw the earlier sub-blocks). Reads through a file already
// open, as render_to_pcm does, and asks `stop` before each source block is read (a block
// is 65,536 frames); once it says true the pass ends with success and renders nothing more.
Status render_pass(ReadFile file, const WavInfo& info, const RenderPlan& plan,
                   const std::optional<MotionSource>& motion, const RenderSink& sink, FunctionRef<bool()> stop);

}  // namespace tavik
