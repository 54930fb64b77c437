#include "measure/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavik {
namespace {

constexpr std::size_t kOut = kRenderOutputs;
constexpr std::size_t kLanes = 16;
static_assert(kOut <= kLanes);
// A sub-block never outgrows the reader's block.
constexpr std::uint64_t kMaxSubBlock = 65536;

bool plan_is_dynamic(const RenderPlan& plan, std::size_t n) {
    // A plan whose matrices are narrower than the channel count asks for cannot be
    // interpolated; it renders with its static matrix instead of reading out of bounds.
    return plan.is_dynamic && plan.keyframe_times.size() >= 2 && plan.motion.beds.size() >= n;
}

// The 12 outputs of a frame as one vector of 16 lanes (4 unused), so that a source's
// contribution to every output is one vector operation per step on wide machines. Each
// lane does exactly the scalar arithmetic of its output, in the same order.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// Renders the m frames of a sub-block: each output the sum over the sources of the
// source times its gain, the gain a (direct) or a + d * f with f the frame's place in its
// step (motion) or in the sub-block; a and d hold kLanes gains per source.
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
struct Frames {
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

// F frames side by side from frame i0 on: each frame's sum is a chain of additions of its
// own, so F chains keep the adder busy where one would wait on every addition; each
// frame still adds its sources in channel order.
template <std::size_t F>
[[gnu::always_inline]] inline void render_frames_group(const Frames& fr, std::size_t i0) {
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

[[gnu::always_inline]] inline void render_frames_body(const Frames& fr) {
    constexpr std::size_t kSideBySide = 4;
    std::size_t i = fr.first;
    for (; i + kSideBySide <= fr.m; i += kSideBySide) render_frames_group<kSideBySide>(fr, i);
    for (; i < fr.m; ++i) render_frames_group<1>(fr, i);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void render_frames_avx512(const Frames& fr) { render_frames_body(fr); }
__attribute__((target("avx2"))) void render_frames_avx2(const Frames& fr) { render_frames_body(fr); }
#endif
void render_frames_plain(const Frames& fr) { render_frames_body(fr); }

#if defined(__x86_64__) && (!defined(__clang__) || __clang_major__ >= 17)
#define TAVIK_RENDER_TERMS 1

// Every lane: the zero-masked forms with every lane set are the plain ones, which draw a
// warning from this compiler's headers.
constexpr __mmask16 kAll16 = 0xFFFF;
constexpr __mmask8 kAll8 = 0xFF;

// Sixteen rows of sixteen floats (row r at rows + r * stride) into sixteen columns in
// registers, column c in cols[c]. Each register is gathered from four rows a quarter at a
// time by the loads, lane L from row 4L + j, so that only two steps of shuffles within
// the lanes are left (half of what a transpose of whole rows takes).
__attribute__((target("avx512f"), always_inline)) inline void transpose16(const float* rows, std::size_t stride,
                                                                         __m512 (&cols)[16]) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) {
        __m512 r[4];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) {
            const float* at = rows + j * stride + 4 * q;
            __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(at));
            v = _mm512_mask_insertf32x4(v, kAll16, v, _mm_loadu_ps(at + 4 * stride), 1);
            v = _mm512_mask_insertf32x4(v, kAll16, v, _mm_loadu_ps(at + 8 * stride), 2);
            r[j] = _mm512_mask_insertf32x4(v, kAll16, v, _mm_loadu_ps(at + 12 * stride), 3);
        }
        const __m512 t0 = _mm512_maskz_unpacklo_ps(kAll16, r[0], r[1]);
        const __m512 t1 = _mm512_maskz_unpackhi_ps(kAll16, r[0], r[1]);
        const __m512 t2 = _mm512_maskz_unpacklo_ps(kAll16, r[2], r[3]);
        const __m512 t3 = _mm512_maskz_unpackhi_ps(kAll16, r[2], r[3]);
        cols[4 * q] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, _mm512_castps_pd(t0), _mm512_castps_pd(t2)));
        cols[4 * q + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, _mm512_castps_pd(t0), _mm512_castps_pd(t2)));
        cols[4 * q + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, _mm512_castps_pd(t1), _mm512_castps_pd(t3)));
        cols[4 * q + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, _mm512_castps_pd(t1), _mm512_castps_pd(t3)));
    }
}

// Adds term t to an output's G sums (frames of sixteen, places f). A term whose gain does
// not change in the sub-block (d zero) has the gain a at every frame: d * f is a zero and
// a zero plus a is a, as a is not zero there.
template <std::size_t G>
__attribute__((target("avx512f"), always_inline)) inline void add_term(__m512 (&acc)[G], const RenderTerms& terms,
                                                                      const float* columns, const __m512 (&f)[G],
                                                                      std::size_t t) {
    const float* x = columns + terms.column[t];
    const __m512 ga = _mm512_set1_ps(terms.a[t]);
    if (terms.d[t] == 0.0f) {
#pragma GCC unroll 2
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(_mm512_load_ps(x + g * 16), ga));
    } else {
        const __m512 gd = _mm512_set1_ps(terms.d[t]);
#pragma GCC unroll 2
        for (std::size_t g = 0; g < G; ++g)
            acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(_mm512_load_ps(x + g * 16), _mm512_add_ps(_mm512_mul_ps(gd, f[g]), ga)));
    }
}

// G groups of sixteen frames from frame i0 on (see render_terms_avx512). The columns hold
// each source's 16 * G samples side by side, a source every kTermFrames floats; each output keeps G sums, one a group, which
// are G chains of additions of their own, and a term's gain is fetched once for them all.
template <std::size_t G>
__attribute__((target("avx512f"), always_inline)) inline void render_terms_groups(const Frames& fr,
                                                                                 const RenderTerms& terms,
                                                                                 float* columns, std::size_t i0) {
    static_assert(16 * G <= kTermFrames);
    constexpr std::size_t W = 16 * G;  // frames of the step
    const std::size_t C = fr.channels;
    const float* src = fr.src + i0 * C;
    // The next frames' place in the output is fetched into the cache while these are
    // rendered, so that writing them does not wait on memory.
    if (i0 + 2 * W <= fr.m)
        for (std::size_t i = 0; i < W * kOut; i += 16) __builtin_prefetch(fr.out + (i0 + W) * kOut + i, 1, 3);
    __m512 c[16];
    for (std::size_t g = 0; g < G; ++g) {
        std::size_t k = 0;
        for (; k + 16 <= C; k += 16) {
            transpose16(src + g * 16 * C + k, C, c);
#pragma GCC unroll 16
            for (std::size_t i = 0; i < 16; ++i) _mm512_store_ps(columns + (k + i) * kTermFrames + g * 16, c[i]);
        }
        for (; k < C; ++k)
            for (std::size_t j = 0; j < 16; ++j) columns[k * kTermFrames + g * 16 + j] = src[(g * 16 + j) * C + k];
    }
    // Each frame's place in its step or sub-block, as the frame-by-frame form divides it.
    __m512 f[G];
    for (std::size_t g = 0; g < G; ++g) {
        f[g] = _mm512_setzero_ps();
        if (!fr.direct && (fr.motion || fr.m > 1)) {
            alignas(64) float places[16];
            for (std::size_t j = 0; j < 16; ++j) {
                const std::size_t i = i0 + g * 16 + j;
                places[j] = fr.motion ? static_cast<float>(fr.b + i) / static_cast<float>(fr.n)
                                      : static_cast<float>(i) / static_cast<float>(fr.m);
            }
            f[g] = _mm512_load_ps(places);
        }
    }
    // Each output adds its own terms in their order, two outputs side by side so that 2 * G
    // chains of additions keep the adder busy.
    alignas(64) float sums[16][W];
    for (std::size_t o = kOut; o < 16; ++o) std::memset(sums[o], 0, sizeof sums[o]);
    static_assert(kOut % 2 == 0);
    for (std::size_t o = 0; o < kOut; o += 2) {
        __m512 p[G], q[G];
        for (std::size_t g = 0; g < G; ++g) p[g] = q[g] = _mm512_setzero_ps();
        std::size_t t = terms.first[o], u = terms.first[o + 1];
        const std::size_t t_end = terms.first[o + 1], u_end = terms.first[o + 2];
        const std::size_t both = std::min(t_end - t, u_end - u);
        for (std::size_t i = 0; i < both; ++i, ++t, ++u) {
            add_term<G>(p, terms, columns, f, t);
            add_term<G>(q, terms, columns, f, u);
        }
        for (; t < t_end; ++t) add_term<G>(p, terms, columns, f, t);
        for (; u < u_end; ++u) add_term<G>(q, terms, columns, f, u);
        for (std::size_t g = 0; g < G; ++g) {
            _mm512_store_ps(sums[o] + g * 16, p[g]);
            _mm512_store_ps(sums[o + 1] + g * 16, q[g]);
        }
    }
    // Sixteen rows of sums (the last four zero) turned into each frame's twelve outputs.
    constexpr __mmask16 kTwelve = (1u << kOut) - 1;
    for (std::size_t g = 0; g < G; ++g) {
        transpose16(&sums[0][0] + g * 16, W, c);
        float* out = fr.out + (i0 + g * 16) * kOut;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j) _mm512_mask_storeu_ps(out + j * kOut, kTwelve, c[j]);
    }
}

// Renders the frames from sources' terms (see BlockRenderer::make_terms), thirty-two and
// then sixteen at a time: every output adds its terms in their order, exactly as the
// frame-by-frame form adds all its sources, the left-out terms being zeros. Returns the
// frames done (a multiple of sixteen); the rest is left to the frame-by-frame form.
__attribute__((target("avx512f"))) std::size_t render_terms_avx512(const Frames& fr, const RenderTerms& terms,
                                                                  float* columns) {
    std::size_t i0 = 0;
    for (; i0 + 32 <= fr.m; i0 += 32) render_terms_groups<2>(fr, terms, columns, i0);
    if (i0 + 16 <= fr.m) {
        render_terms_groups<1>(fr, terms, columns, i0);
        i0 += 16;
    }
    return i0;
}

bool has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
const bool kRenderTerms = has_avx512();
#endif

using RenderFrames = void (*)(const Frames&);
RenderFrames pick_render_frames() {
    __builtin_cpu_init();
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return render_frames_avx512;
    if (__builtin_cpu_supports("avx2")) return render_frames_avx2;
#endif
    return render_frames_plain;
}
const RenderFrames render_frames = pick_render_frames();

// Gains of C sources x 12 outputs spread to kLanes per source, the extra lanes zero.
void spread_lanes(std::span<const float> gains, std::vector<float>& lanes) {
    const std::size_t c = gains.size() / kOut;
    lanes.assign(c * kLanes, 0.0f);
    for (std::size_t k = 0; k < c; ++k) std::copy_n(gains.data() + k * kOut, kOut, lanes.data() + k * kLanes);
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

BlockRenderer::BlockRenderer(const RenderPlan& plan, const WavInfo& info, const std::optional<MotionSource>& motion)
    : motion_(motion && motion->step > 0 && motion->fill ? &*motion : nullptr),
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
    Frames fr{src, channels_, m, 0, lanes_a_.data(), direct_ ? nullptr : lanes_d_.data(),
              direct_ ? nullptr : moving_.data(), direct_ ? nullptr : plain_.data(), direct_,
              motion_ != nullptr, b, n, out};
#ifdef TAVIK_RENDER_TERMS
    // Many sources, each reaching a few outputs: thirty-two frames at a time, each output
    // adding only the sources that reach it. A left-out term is the product of a finite
    // sample and a gain of zero, a zero, and a zero never changes a sum that started at
    // +0 (such a sum is never -0), so every output is the very sum the frame-by-frame form
    // gives. A gain that a silent sample may not meet keeps the frame-by-frame form.
    if (kRenderTerms && finite_input_ && m >= 16 && channels_ >= 16 &&
        (direct_ || std::all_of(plain_.begin(), plain_.end(), [](std::uint8_t p) { return p != 0; }))) {
        if (!direct_ || !terms_ready_) make_terms();
        void* columns = columns_.data();
        std::size_t room = columns_.size() * sizeof(float);
        fr.first = render_terms_avx512(fr, terms_,
                                       static_cast<float*>(std::align(64, channels_ * kTermFrames * sizeof(float),
                                                                      columns, room)));
    }
#endif
    render_frames(fr);
}

Status render_pass(const std::filesystem::path& path, const WavInfo& info, const RenderPlan& plan,
                   const std::optional<MotionSource>& motion, const RenderSink& sink) {
    return render_pass(path, info, plan, motion, sink, [] { return false; });
}

Status render_pass(const std::filesystem::path& path, const WavInfo& info, const RenderPlan& plan,
                   const std::optional<MotionSource>& motion, const RenderSink& sink, FunctionRef<bool()> stop) {
    BlockRenderer renderer(plan, info, motion);
    return for_each_block_until(path, info, stop,
                                [&](std::span<const float> block) { renderer.render(block, sink); });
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

Result<RenderedPcm> render_to_pcm(const std::filesystem::path& path, const WavInfo& info, const RenderPlan& plan) {
    std::error_code ec;
    const std::uint64_t length = std::filesystem::file_size(path, ec);
    return render_to_pcm_with(info, ec ? 0 : length, [&](const RenderSink& sink) {
        return render_pass(path, info, plan, std::nullopt, sink);
    });
}

Result<RenderedPcm> render_to_pcm(ReadFile file, const WavInfo& info, const RenderPlan& plan) {
    const auto length = file.size();
    return render_to_pcm_with(info, length ? *length : 0, [&](const RenderSink& sink) {
        return render_pass(std::move(file), info, plan, std::nullopt, sink, [] { return false; });
    });
}

}  // namespace tavik
