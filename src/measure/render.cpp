#include "measure/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace tavik {
namespace {

constexpr std::size_t kOut = kRenderOutputs;
constexpr std::size_t kGainLanes = kRenderLanes;
// A sub-block never outgrows the reader's block.
constexpr std::uint64_t kMaxSubBlock = 65536;

bool plan_is_dynamic(const RenderPlan& plan, std::size_t n) {
    // A plan whose matrices are narrower than the channel count asks for cannot be
    // interpolated; it renders with its static matrix instead of reading out of bounds.
    return plan.is_dynamic && plan.keyframe_times.size() >= 2 && plan.motion.beds.size() >= n;
}

// Gains of C sources x 12 outputs spread to kGainLanes per source, the extra lanes zero.
void spread_lanes(std::span<const float> gains, std::vector<float>& lanes) {
    const std::size_t c = gains.size() / kOut;
    lanes.assign(c * kGainLanes, 0.0f);
    for (std::size_t k = 0; k < c; ++k) std::copy_n(gains.data() + k * kOut, kOut, lanes.data() + k * kGainLanes);
}

}  // namespace

PlanGains::PlanGains(const RenderPlan& plan, std::size_t n)
    : plan_(plan), dynamic_(plan_is_dynamic(plan, n)), cursor_(plan.motion) {
    if (dynamic_) {
        a_.resize(plan.motion.beds.size());
        b_.resize(plan.motion.beds.size());
    }
}

void PlanGains::load(std::size_t j) {
    if (j == loaded_) return;
    const auto& T = plan_.keyframe_times;
    if (loaded_ != SIZE_MAX && j == loaded_ + 1) {
        std::swap(a_, b_);
    } else {
        std::ranges::copy(cursor_.matrix_at(T[j]), a_.begin());
    }
    std::ranges::copy(cursor_.matrix_at(T[j + 1]), b_.begin());
    loaded_ = j;
}

void PlanGains::at(double t, std::span<float> out) {
    const std::size_t n = out.size();
    if (!dynamic_) {
        const std::size_t c = std::min(n, plan_.static_matrix.size());
        std::copy_n(plan_.static_matrix.begin(), c, out.begin());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(c), out.end(), 0.0f);
        return;
    }
    // Each keyframe matrix holds the plan's own width of gains; `out` takes the first n.
    const auto& T = plan_.keyframe_times;
    const std::size_t k = T.size();
    if (t <= T.front()) {
        load(0);
        std::copy_n(a_.begin(), n, out.begin());
        return;
    }
    if (t >= T.back()) {
        load(k - 2);
        std::copy_n(b_.begin(), n, out.begin());
        return;
    }
    std::size_t lo = 0;
    std::size_t hi = k - 1;
    while (lo + 1 < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (t >= T[mid]) lo = mid;
        else hi = mid;
    }
    const std::size_t j = lo;
    const double span = T[j + 1] - T[j];
    const float fr = static_cast<float>(span > 0 ? (t - T[j]) / span : 0.0);
    load(j);
    const float* a = a_.data();
    const float* b = b_.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + (b[i] - a[i]) * fr;
}

void sample_plan_gains(const RenderPlan& plan, double t, std::span<float> out) {
    PlanGains(plan, out.size()).at(t, out);
}

BlockRenderer::BlockRenderer(const RenderPlan& plan, const WavInfo& info, const std::optional<MotionSource>& motion,
                             CpuTier tier)
    : BlockRenderer(plan, info, motion, render_kernels(tier)) {}

BlockRenderer::BlockRenderer(const RenderPlan& plan, const WavInfo& info, const std::optional<MotionSource>& motion,
                             const RenderKernels& kernels)
    : kernels_(&kernels),
      motion_(motion && motion->step > 0 && motion->fill ? &*motion : nullptr),
      channels_(info.channels),
      rate_(static_cast<double>(info.sample_rate)),
      start_(channels_ * kOut, 0.0f),
      end_(channels_ * kOut, 0.0f),
      finite_input_(info.format_tag == kFormatPcm) {
    dynamic_ = plan_is_dynamic(plan, channels_ * kOut);
    if (!dynamic_) {
        sample_plan_gains(plan, 0.0, start_);
        end_ = start_;
    } else if (!motion_) {
        gains_.emplace(plan, channels_ * kOut);
    }
    // With constant finite gains the interpolated factor (B - A) * f + A is exactly A,
    // so the per-frame interpolation can be skipped without changing a bit.
    direct_ = motion_ == nullptr && !dynamic_ &&
              std::all_of(start_.begin(), start_.end(), [](float g) { return std::isfinite(g); });
    const std::uint64_t grid = motion_ ? std::min(motion_->step, kMaxSubBlock) : kRenderSubBlock;
    scratch_.resize(std::max<std::uint64_t>(grid, kRenderSubBlock) * kOut);
    if (!direct_) {
        diff_.resize(channels_ * kOut);
        moving_.resize(channels_);
        plain_.resize(channels_);
    }
}

void BlockRenderer::make_terms() {
    RenderTerms& t = terms_;
    t.column.clear();
    t.a.clear();
    t.d.clear();
    for (std::size_t o = 0; o < kOut; ++o) {
        t.first[o] = static_cast<std::uint32_t>(t.column.size());
        for (std::size_t k = 0; k < channels_; ++k) {
            const float a = start_[k * kOut + o];
            const float d = direct_ ? 0.0f : diff_[k * kOut + o];
            if (a == 0.0f && d == 0.0f) continue;
            t.column.push_back(static_cast<std::uint32_t>(k * kTermFrames));
            t.a.push_back(a);
            t.d.push_back(d);
        }
    }
    t.first[kOut] = static_cast<std::uint32_t>(t.column.size());
    // Room for the columns of every source, from a 64-byte boundary on.
    if (columns_.empty()) columns_.resize(channels_ * kTermFrames + 16);
    terms_ready_ = true;
}

void BlockRenderer::render(std::span<const float> block, const RenderSink& sink) {
    if (channels_ == 0) return;
    const std::size_t frames = block.size() / channels_;
    std::size_t done = 0;
    while (done < frames) {
        // Sub-blocks end on multiples of the motion step counted from the first frame,
        // or every 1,024 frames from the block start on the plain grid.
        std::uint64_t b = 0;
        std::uint64_t n = 0;
        std::size_t m = 0;
        if (motion_) {
            n = motion_->step;
            b = pos_ % n;
            m = static_cast<std::size_t>(std::min<std::uint64_t>(n - b, frames - done));
        } else {
            m = static_cast<std::size_t>(std::min<std::uint64_t>(kRenderSubBlock, frames - done));
        }
        const float* src = block.data() + done * channels_;
        sub_block(src, m, b, n, scratch_.data());
        sink(pos_, std::span<const float>(scratch_.data(), m * kOut), std::span<const float>(src, m * channels_));
        pos_ += m;
        done += m;
    }
}

void BlockRenderer::render_sub_blocks(std::span<const float> block, std::uint64_t block_start, std::size_t first,
                                      std::size_t last, std::span<float> out) {
    if (channels_ == 0 || motion_) return;
    const std::size_t frames = std::min(block.size() / channels_, out.size() / kOut);
    for (std::size_t k = first; k < last; ++k) {
        const std::size_t from = k * kRenderSubBlock;
        if (from >= frames) break;
        const std::size_t m = std::min<std::size_t>(kRenderSubBlock, frames - from);
        pos_ = block_start + from;
        sub_block(block.data() + from * channels_, m, 0, 0, out.data() + from * kOut);
    }
}

void BlockRenderer::sub_block(const float* src, std::size_t m, std::uint64_t b, std::uint64_t n, float* out) {
    if (motion_) {
        motion_->fill(pos_, start_, end_);
    } else if (gains_) {
        gains_->at(static_cast<double>(pos_) / rate_, start_);
        gains_->at(static_cast<double>(pos_ + m) / rate_, end_);
    }
    // Vectorised over the twelve outputs only: each output sums its sources in channel
    // order, which is part of the result.
    if (direct_) {
        // Constant gains: spread once, they never change.
        if (lanes_a_.empty()) spread_lanes(start_, lanes_a_);
    } else {
        for (std::size_t j = 0; j < diff_.size(); ++j) diff_[j] = end_[j] - start_[j];
        spread_lanes(start_, lanes_a_);
        spread_lanes(diff_, lanes_d_);
        // NaN differences (infinite gains) count as moving: they keep the interpolation.
        // Below kPlainGain, a + d * f stays finite for any f in [0, 1].
        constexpr float kPlainGain = 1e37f;
        const auto small = [](float g) { return std::fabs(g) <= kPlainGain; };
        for (std::size_t k = 0; k < channels_; ++k) {
            const float* s = start_.data() + k * kOut;
            const float* d = diff_.data() + k * kOut;
            moving_[k] = std::any_of(d, d + kOut, [](float v) { return v != 0.0f; });
            plain_[k] = std::all_of(s, s + kOut, small) && (!moving_[k] || std::all_of(d, d + kOut, small));
        }
    }
    RenderFrames fr{src, channels_, m, 0, lanes_a_.data(), direct_ ? nullptr : lanes_d_.data(),
                    direct_ ? nullptr : moving_.data(), direct_ ? nullptr : plain_.data(), direct_,
                    motion_ != nullptr, b, n, out};
    // Many sources, each reaching a few outputs: where the tier has the form, thirty-two
    // frames at a time, each output adding only the sources that reach it. A left-out term
    // is the product of a finite sample and a gain of zero, a zero, and a zero never changes
    // a sum that started at +0 (such a sum is never -0), so every output is the very sum the
    // frame-by-frame form gives. A gain that a silent sample may not meet keeps the
    // frame-by-frame form.
    if (kernels_->terms && finite_input_ && m >= 16 && channels_ >= 16 &&
        (direct_ || std::all_of(plain_.begin(), plain_.end(), [](std::uint8_t p) { return p != 0; }))) {
        if (!direct_ || !terms_ready_) make_terms();
        void* columns = columns_.data();
        std::size_t room = columns_.size() * sizeof(float);
        fr.first = kernels_->terms(fr, terms_,
                                   static_cast<float*>(std::align(64, channels_ * kTermFrames * sizeof(float),
                                                                  columns, room)));
    }
    kernels_->frames(fr);
}

Status render_pass(ReadFile file, const WavInfo& info, const RenderPlan& plan,
                   const std::optional<MotionSource>& motion, const RenderSink& sink, FunctionRef<bool()> stop) {
    BlockRenderer renderer(plan, info, motion);
    return for_each_block_until(std::move(file), info, stop,
                                [&](std::span<const float> block) { renderer.render(block, sink); });
}

namespace {

// render_to_pcm on a file of `file_length` bytes (0 when unknown), whose stream `pass`
// renders into the sink it is given.
Result<RenderedPcm> render_to_pcm_with(const WavInfo& info, std::uint64_t file_length,
                                       FunctionRef<Status(const RenderSink&)> pass) {
    RenderedPcm pcm;
    const std::uint64_t bytes_per_frame = std::uint64_t{info.bits_per_sample / 8u} * info.channels;
    if (bytes_per_frame != 0) {
        std::uint64_t frames = info.data_size / bytes_per_frame;
        if (frames > std::numeric_limits<std::uint64_t>::max() / kOut) return fail("render_to_pcm: frame count too large");
        // The data size is the file's claim; reserve no more than the file can supply.
        const std::uint64_t available = file_length < info.data_offset ? 0 : file_length - info.data_offset;
        frames = std::min(frames, available / bytes_per_frame);
        const std::uint64_t count = frames * kOut;
        try {
            if (count > pcm.samples.max_size()) throw std::length_error("capacity overflow");
            pcm.samples.reserve(static_cast<std::size_t>(count));
        } catch (const std::exception& e) {
            return failf("render_to_pcm: cannot allocate {} samples: {}", count, e.what());
        }
    }
    // A file that grew while it was read delivers more than was reserved; a failure to
    // grow ends the render with the same error instead of an exception.
    std::optional<Error> grow_error;
    const RenderSink sink = [&](std::uint64_t, std::span<const float> rendered, std::span<const float>) {
        if (grow_error) return;
        try {
            pcm.samples.insert(pcm.samples.end(), rendered.begin(), rendered.end());
        } catch (const std::exception& e) {
            grow_error = Error(fmt::format("render_to_pcm: cannot allocate {} samples: {}",
                                           pcm.samples.size() + rendered.size(), e.what()));
            return;
        }
        pcm.frames += rendered.size() / kOut;
    };
    if (auto s = pass(sink); !s) return fail(s.error());
    if (grow_error) return fail(*grow_error);
    pcm.channels = kOut;
    pcm.sample_rate = info.sample_rate;
    return pcm;
}

}  // namespace

Result<RenderedPcm> render_to_pcm(ReadFile file, const WavInfo& info, const RenderPlan& plan) {
    const auto length = file.size();
    return render_to_pcm_with(info, length ? *length : 0, [&](const RenderSink& sink) {
        return render_pass(std::move(file), info, plan, std::nullopt, sink, [] { return false; });
    });
}

}  // namespace tavik
