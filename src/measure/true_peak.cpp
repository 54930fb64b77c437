#include "measure/true_peak.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "measure/true_peak_forms.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define TAVIK_HAVE_MXCSR 1
#endif

namespace tavik {

namespace true_peak_forms {

// Four vectors of four side by side: twelve chains of the mirrored estimate.
void measure_stretch_plain(const GroupStretch& g) { measure_stretch_body<Estimate<PlainOps, 4>>(g); }

}  // namespace true_peak_forms

namespace {

using true_peak_forms::GroupStretch;
using true_peak_forms::kBand;
using true_peak_forms::kBoundSpan;
using true_peak_forms::kChunk;
using true_peak_forms::kGroup;
using true_peak_forms::Taps;

// The library's interpolator: 49 taps, coefficients below this magnitude left out.
constexpr unsigned kTaps = 49;
constexpr double kAlmostZero = 0.000001;
// Frames of silence that release the filter's tail.
constexpr std::size_t kTailFrames = 12;
// At most four phases (4x oversampling).
constexpr std::size_t kMaxPhases = 4;

unsigned oversampling(std::uint32_t declared_rate) {
    if (declared_rate < 96000) return 4;
    if (declared_rate < 192000) return 2;
    return 1;
}

// The sub-filters exactly as the library builds them: tap j of the windowed sinc goes to
// phase j % factor with delay j / factor, in order of j.
std::vector<TruePeakMeter::Phase> build_phases(unsigned factor) {
    std::vector<TruePeakMeter::Phase> phases(factor);
    if (factor < 2) return {};
    for (unsigned j = 0; j < kTaps; ++j) {
        const double m = static_cast<double>(j) - static_cast<double>(kTaps - 1) / 2.0;
        double c = 1.0;
        if (std::fabs(m) > kAlmostZero) c = std::sin(m * std::numbers::pi / factor) / (m * std::numbers::pi / factor);
        c *= 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (kTaps - 1)));
        if (std::fabs(c) > kAlmostZero) {
            phases[j % factor].coeff.push_back(c);
            phases[j % factor].delay.push_back(j / factor);
        }
    }
    return phases;
}

// A phase that passes the input through unchanged (one coefficient of exactly 1) never
// reads above the sample peak, which every reading includes; it need not be computed.
bool is_plain_input(const TruePeakMeter::Phase& p) { return p.coeff.size() == 1 && p.coeff[0] == 1.0; }

// Whether every phase has `taps` taps, tap t reading t frames back.
bool plain_delays(const Taps* phases, std::size_t count, std::size_t taps) {
    for (std::size_t p = 0; p < count; ++p) {
        if (phases[p].count != taps) return false;
        for (std::size_t t = 0; t < taps; ++t)
            if (phases[p].delay[t] != t) return false;
    }
    return true;
}

using MeasureStretch = void (*)(const GroupStretch&);

MeasureStretch true_peak_form(CpuTier tier) {
#if TAVIK_WIDE_FORMS
    return form_for_tier(tier, true_peak_forms::measure_stretch_plain, true_peak_forms::measure_stretch_avx2,
                         true_peak_forms::measure_stretch_avx512);
#else
    (void)tier;
    return true_peak_forms::measure_stretch_plain;
#endif
}

// The single-precision coefficients of the estimate, for the library's two filters.
TruePeakMeter::EstimateTaps estimate_taps(const std::vector<TruePeakMeter::Phase>& phases, const std::vector<std::size_t>& computed) {
    using Form = TruePeakMeter::EstimateTaps::Form;
    TruePeakMeter::EstimateTaps e;
    std::array<Taps, kMaxPhases> taps{};
    const std::size_t count = std::min(computed.size(), kMaxPhases);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& p = phases[computed[i]];
        taps[i] = {p.coeff.data(), p.delay.data(), p.coeff.size()};
    }
    if (count == 3 && plain_delays(taps.data(), 3, 12)) e.form = Form::three;
    else if (count == 1 && plain_delays(taps.data(), 1, 24)) e.form = Form::one;
    else return e;
    for (std::size_t p = 0; p < count; ++p)
        for (std::size_t t = 0; t < taps[p].count; ++t) {
            if (e.form == Form::three) e.three[p][t] = static_cast<float>(taps[p].coeff[t]);
            else e.one[p][t] = static_cast<float>(taps[p].coeff[t]);
        }
    if (e.form != Form::three) return e;
    // The mirrored form holds only where the rounded coefficients mirror exactly.
    e.mirrored = true;
    for (std::size_t t = 0; t < 12; ++t)
        e.mirrored = e.mirrored && e.three[2][t] == e.three[0][11 - t] && e.three[1][t] == e.three[1][11 - t];
    for (std::size_t t = 0; t < 6; ++t) {
        const double near = e.three[0][t];
        const double far = e.three[0][11 - t];
        e.sum[t] = static_cast<float>((near + far) / 2);
        e.diff[t] = static_cast<float>((near - far) / 2);
        e.middle[t] = e.three[1][t];
    }
    return e;
}

#ifdef TAVIK_HAVE_MXCSR
// The library rounds its interpolated samples with denormal results flushed to zero.
class FlushToZero {
public:
    FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON); }
    ~FlushToZero() { _mm_setcsr(saved_); }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    unsigned saved_;
};
#else
struct FlushToZero {};
#endif

}  // namespace

TruePeakMeter::TruePeakMeter(std::size_t channels, std::uint32_t declared_rate, CpuTier tier)
    : tier_(tier),
      channels_(channels),
      padded_((channels + kGroup - 1) / kGroup * kGroup),
      factor_(oversampling(declared_rate)),
      phases_(build_phases(factor_)),
      sample_peak_(padded_, 0.0f),
      true_peak_(padded_, 0.0f) {
    for (std::size_t p = 0; p < phases_.size(); ++p) {
        if (phases_[p].coeff.empty() || is_plain_input(phases_[p])) continue;
        computed_.push_back(p);
        history_ = std::max<std::size_t>(history_, *std::max_element(phases_[p].delay.begin(), phases_[p].delay.end()));
    }
    // A sum of products rounded in double precision stays within a relative 1e-14 of
    // the sum of their magnitudes here; the margin covers that and this sum's own rounding.
    for (std::size_t p : computed_) {
        double sum = 0.0;
        for (double c : phases_[p].coeff) sum += std::fabs(c);
        bound_gain_ = std::max(bound_gain_, sum * (1.0 + 1e-9));
    }
    estimate_ = estimate_taps(phases_, computed_);
    past_.assign(history_ * padded_, 0.0f);
    // Room to start the rows on a 64-byte boundary.
    work_.assign((history_ + kChunk) * kBand + kBand, 0.0f);
    exact_.assign((history_ + kBoundSpan) * kGroup, 0.0);
}

void TruePeakMeter::add_frames(std::span<const float> frames, std::size_t stride, std::size_t first) {
    if (stride == 0 || channels_ == 0 || first + channels_ > stride) return;
    const std::size_t total = frames.size() / stride;
    if (total == 0) return;
    const FlushToZero ftz;

    std::array<Taps, kMaxPhases> taps{};
    std::size_t phase_count = 0;
    for (std::size_t p : computed_)
        taps[phase_count++] = {phases_[p].coeff.data(), phases_[p].delay.data(), phases_[p].coeff.size()};

    const MeasureStretch measure_stretch = true_peak_form(tier_);
    float* rows = work_.data();
    rows += (64 - reinterpret_cast<std::uintptr_t>(rows) % 64) % 64 / sizeof(float);
    // Stretch by stretch, every band: a stretch of the block stays in cache while its
    // bands are read out of it.
    for (std::size_t done = 0; done < total; done += kChunk) {
        const std::size_t m = std::min(kChunk, total - done);
        for (std::size_t g = 0; g < padded_; g += kBand) {
            const std::size_t width = std::min(kBand, padded_ - g);
            float* past = past_.data() + g * history_;  // history_ rows of this band
            std::copy_n(past, history_ * width, rows);
            measure_stretch({.src = frames.data() + done * stride + first + g,
                             .stride = stride,
                             .width = width,
                             .lanes = std::min(width, channels_ - g),
                             .frames = m,
                             .rows = rows,
                             .history = history_,
                             .exact_rows = exact_.data(),
                             .phases = taps.data(),
                             .phase_count = phase_count,
                             .estimate = &estimate_,
                             .gain = bound_gain_,
                             .sample_peak = sample_peak_.data() + g,
                             .true_peak = true_peak_.data() + g});
            std::copy_n(rows + m * width, history_ * width, past);
        }
    }
}

void TruePeakMeter::flush_tail() {
    const std::vector<float> silence(kTailFrames * channels_, 0.0f);
    add_frames(silence);
}

double TruePeakMeter::sample_peak(std::size_t c) const { return c < channels_ ? sample_peak_[c] : 0.0; }

double TruePeakMeter::peak(std::size_t c) const {
    if (c >= channels_) return 0.0;
    return std::max<double>(true_peak_[c], sample_peak_[c]);
}

}  // namespace tavik
