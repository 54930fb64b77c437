#include "measure/lfe.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <span>
#include <vector>

#include "core/fft.hpp"
#include "core/text.hpp"

namespace tavik {
namespace {

// Frames longer than this would need a sample rate far beyond any real master (above
// about 3 MHz); a header that claims one is refused instead of allocating for it.
constexpr std::size_t kMaxFrame = std::size_t{1} << 18;
// Far more than the relative rounding of a sum of two magnitudes and of a magnitude.
constexpr double kBoundMargin = 1.0 + 1e-9;

// One second-order section of the 200 Hz Butterworth high-pass, transposed direct form II.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double z1 = 0.0, z2 = 0.0;

    static Biquad highpass(double c, double s, double q2) {
        const double alpha = s / q2;  // q2 = 2·Q
        const double a0 = 1.0 + alpha;
        return {(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
    }

    double run(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// Frame length for a sample rate: the smallest power of two not below the nearest
// integer to 4096·fs/48000, or 1 when that integer is below 2.
std::uint64_t frame_length(double fs) {
    const std::uint64_t target = saturating_u64(round_half_away(4096.0 * fs / 48000.0));
    if (target < 2) return 1;
    std::uint64_t n = 1;
    while (n < target && n <= kMaxFrame) n <<= 1;
    return n;
}

// Half-overlapping Hann frames of the raw LFE, zero-padded to twice their length; keeps
// the largest amplitude (2·|X|/W) from bin k0 up over all frames.
class PeakSpectrum {
public:
    PeakSpectrum(std::size_t n, double fs)
        : n_(n), hop_(n / 2), window_(n), fft_(2 * n), delta_f_(fs / (2.0 * static_cast<double>(n))) {
        for (std::size_t i = 0; i < n; ++i) {
            window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
            window_sum_ += window_[i];
        }
        k0_ = saturating_u64(std::floor(400.0 / delta_f_));
        // With no bin to examine the frames cannot change the result; skip them.
        active_ = k0_ <= n_;
        if (active_) {
            buffer_.reserve(n);
            buffer_.assign(hop_, 0.0);
        }
    }

    void push(double x) {
        if (!active_) return;
        buffer_.push_back(x);
        if (buffer_.size() == n_) analyse();
    }

    // The same as pushing each in turn, a frame's worth at a time.
    void push(std::span<const double> xs) {
        while (active_ && !xs.empty()) {
            const std::size_t take = std::min(xs.size(), n_ - buffer_.size());
            buffer_.insert(buffer_.end(), xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(take));
            xs = xs.subspan(take);
            if (buffer_.size() == n_) analyse();
        }
    }

    // Push n zeros so that the tail of the signal is analysed too.
    void flush() {
        for (std::size_t i = 0; i < n_ && active_; ++i) push(0.0);
    }

    double best_amplitude() const { return best_; }
    double best_hz() const { return static_cast<double>(best_bin_) * delta_f_; }

private:
    void analyse() {
        auto in = fft_.input();
        for (std::size_t i = 0; i < n_; ++i) in[i] = buffer_[i] * window_[i];
        std::fill(in.begin() + static_cast<std::ptrdiff_t>(n_), in.end(), 0.0);
        fft_.execute();
        auto out = fft_.output();
        for (std::uint64_t k = k0_; k <= n_; ++k) {
            // |re| + |im| bounds the magnitude from above, and the margin covers its
            // rounding and the magnitude's: a bin whose bound cannot beat the best so far
            // is passed over without working out its magnitude.
            const double bound = (std::fabs(out[k].real()) + std::fabs(out[k].imag())) * kBoundMargin;
            if (2.0 * bound / window_sum_ <= best_) continue;
            const double a = 2.0 * std::abs(out[k]) / window_sum_;
            if (a > best_) {  // strictly: the earliest frame and lowest bin keep a tie
                best_ = a;
                best_bin_ = k;
            }
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(hop_));
    }

    std::size_t n_;
    std::size_t hop_;
    std::vector<double> window_;
    double window_sum_ = 0.0;
    fft::RealForward<double> fft_;
    double delta_f_;
    std::uint64_t k0_ = 0;
    bool active_ = false;
    std::vector<double> buffer_;
    double best_ = 0.0;
    std::uint64_t best_bin_ = 0;
};

}  // namespace

struct LfeBandMeter::State {
    std::uint64_t channel_index = 0;
    std::size_t stride = 0;
    Biquad first;
    Biquad second;
    PeakSpectrum spectrum;
    double e = 0.0, e_hp = 0.0, peak = 0.0;
    std::uint64_t count = 0;
};

LfeBandMeter::LfeBandMeter(std::unique_ptr<State> st) : st_(std::move(st)) {}
LfeBandMeter::~LfeBandMeter() = default;
LfeBandMeter::LfeBandMeter(LfeBandMeter&&) noexcept = default;
LfeBandMeter& LfeBandMeter::operator=(LfeBandMeter&&) noexcept = default;

Result<LfeBandMeter> LfeBandMeter::create(const WavInfo& info, std::uint64_t channel_index) {
    if (channel_index >= info.channels)
        return failf("LFE channel index {} out of range (file has {} channels)", channel_index, info.channels);

    const double fs = static_cast<double>(info.sample_rate);
    const std::uint64_t n = frame_length(fs);
    if (n > kMaxFrame)
        return failf("sample rate {} Hz is too high for the LFE spectrum (frames above {} samples)", info.sample_rate,
                     kMaxFrame);

    const double w0 = 1256.6370614359173 / fs;
    const double c = std::cos(w0);
    const double s = std::sin(w0);
    try {
        return LfeBandMeter(std::unique_ptr<State>(new State{
            .channel_index = channel_index,
            .stride = info.channels,
            .first = Biquad::highpass(c, s, 1.0823922),
            .second = Biquad::highpass(c, s, 2.613126),
            .spectrum = PeakSpectrum(static_cast<std::size_t>(n), fs),
        }));
    } catch (const std::bad_alloc&) {
        return fail("out of memory for the LFE spectrum");
    }
}

void LfeBandMeter::add(std::span<const float> block) {
    State& st = *st_;
    // The finite samples are gathered a stretch at a time, so that the filters and sums run
    // in a tight loop (each still in sample order) and the spectrum takes them at once.
    constexpr std::size_t kStretch = 256;
    double xs[kStretch];
    std::size_t i = static_cast<std::size_t>(st.channel_index);
    while (i < block.size()) {
        std::size_t n = 0;
        for (; i < block.size() && n < kStretch; i += st.stride) {
            const double x = block[i];
            if (std::isfinite(x)) xs[n++] = x;
        }
        Biquad first = st.first, second = st.second;
        double e = st.e, e_hp = st.e_hp, peak = st.peak;
        for (std::size_t k = 0; k < n; ++k) {
            const double x = xs[k];
            const double y = second.run(first.run(x));
            e += x * x;
            e_hp += y * y;
            if (std::abs(x) > peak) peak = std::abs(x);
        }
        st.first = first;
        st.second = second;
        st.e = e;
        st.e_hp = e_hp;
        st.peak = peak;
        st.count += n;
        st.spectrum.push(std::span<const double>(xs, n));
    }
}

LfeBandStats LfeBandMeter::finish() {
    State& st = *st_;
    LfeBandStats out;
    out.channel_index = st.channel_index;
    out.total_rms_db = st.count > 0 && st.e > 0.0 ? 10.0 * std::log10(st.e / static_cast<double>(st.count))
                                                  : -std::numeric_limits<double>::infinity();
    if (st.e > 0.0 && st.e_hp > 0.0) out.hf_ratio_db = 10.0 * std::log10(st.e_hp / st.e);
    if (st.peak > 0.0) {
        out.peak_dbfs = 20.0 * std::log10(st.peak);
        st.spectrum.flush();
        if (st.spectrum.best_amplitude() > 0.0) {
            out.above_400hz_peak_dbfs = 20.0 * std::log10(st.spectrum.best_amplitude());
            out.above_400hz_peak_hz = st.spectrum.best_hz();
        }
    }
    return out;
}

void serialize_lfe_band_stats(json::Writer& w, const LfeBandStats& v) {
    auto o = w.object();
    json::serialize_field_u64(o, "channel_index", v.channel_index);
    json::serialize_field_f64(o, "total_rms_db", v.total_rms_db);
    json::serialize_field_opt_f64(o, "hf_ratio_db", v.hf_ratio_db);
    json::serialize_field_opt_f64(o, "peak_dbfs", v.peak_dbfs);
    json::serialize_field_opt_f64(o, "above_400hz_peak_dbfs", v.above_400hz_peak_dbfs);
    json::serialize_field_opt_f64(o, "above_400hz_peak_hz", v.above_400hz_peak_hz);
}

void serialize_field_opt_lfe_band_stats(json::ObjectWriter& o, std::string_view key,
                                        const std::optional<LfeBandStats>& v) {
    json::serialize_field_opt_record(o, key, v, serialize_lfe_band_stats);
}

}  // namespace tavik
