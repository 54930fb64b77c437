#include "encode/metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/ebur128.hpp"

namespace tavik::encode {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// 2Q of the two sections of a fourth-order Butterworth: 1 / cos(pi/8), 1 / cos(3pi/8).
constexpr std::array<double, 2> kTwoQ{1.082392200292394, 2.613125929752754};

BiquadCoeffs section(double cutoff_hz, double sample_rate, double two_q, bool highpass) {
    const double w0 = kTwoPi * cutoff_hz / sample_rate;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / two_q;
    const double a0 = 1.0 + alpha;
    BiquadCoeffs c;
    c.a1 = -2.0 * cw / a0;
    c.a2 = (1.0 - alpha) / a0;
    if (highpass) {
        c.b0 = (1.0 + cw) / 2.0 / a0;
        c.b1 = -(1.0 + cw) / a0;
    } else {
        c.b0 = (1.0 - cw) / 2.0 / a0;
        c.b1 = (1.0 - cw) / a0;
    }
    c.b2 = c.b0;
    return c;
}

std::vector<double> butterworth(std::span<const double> x, double cutoff_hz, double sample_rate, bool highpass) {
    auto y = biquad_run(x, section(cutoff_hz, sample_rate, kTwoQ[0], highpass));
    return biquad_run(y, section(cutoff_hz, sample_rate, kTwoQ[1], highpass));
}

double floor_db(double db) { return std::max(db, kLevelFloorDb); }

double sum_sq(std::span<const double> v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return s;
}

// Level of `rms` relative to a reference mean square, floored; -200 for an exact null.
double relative_db(double rms, double ref_mean_square) {
    if (rms <= 0.0) return kLevelFloorDb;
    return floor_db(20.0 * std::log10(rms / std::sqrt(ref_mean_square)));
}

std::optional<double> delta(const std::optional<double>& capture, const std::optional<double>& master) {
    if (capture && master) return *capture - *master;
    return std::nullopt;
}

}  // namespace

std::vector<double> biquad_run(std::span<const double> x, const BiquadCoeffs& c) {
    std::vector<double> y(x.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = c.b0 * x[i] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = v;
        y[i] = v;
    }
    return y;
}

std::vector<double> butterworth_lowpass(std::span<const double> x, double cutoff_hz, double sample_rate) {
    return butterworth(x, cutoff_hz, sample_rate, false);
}

std::vector<double> butterworth_highpass(std::span<const double> x, double cutoff_hz, double sample_rate) {
    return butterworth(x, cutoff_hz, sample_rate, true);
}

std::vector<double> band_split(std::span<const double> x, std::size_t band, double sample_rate) {
    switch (band) {
        case 0: return butterworth_lowpass(x, 120.0, sample_rate);
        case 1: return butterworth_lowpass(butterworth_highpass(x, 120.0, sample_rate), 2000.0, sample_rate);
        case 2: return butterworth_lowpass(butterworth_highpass(x, 2000.0, sample_rate), 8000.0, sample_rate);
        default: return butterworth_highpass(x, 8000.0, sample_rate);
    }
}

ChannelLoudness loudness_and_true_peak(std::span<const float> samples, std::uint32_t sample_rate) {
    ChannelLoudness out;
    // A lone channel counts as a front channel of weight 1.
    const std::array<MeterChannel, 1> map{MeterChannel::Mp030};
    auto meter = LoudnessMeter::create(1, sample_rate, kMeterIntegrated | kMeterTruePeak, map);
    if (!meter) return out;
    if (!meter->add_frames(samples)) return out;
    if (auto lufs = meter->integrated(); lufs && std::isfinite(*lufs)) out.integrated_lufs = *lufs;
    if (auto peak = meter->true_peak(0); peak && std::isfinite(*peak) && *peak > 0.0)
        out.true_peak_dbtp = 20.0 * std::log10(*peak);
    return out;
}

ChannelMetrics channel_metrics(const Alignment& alignment, const RenderedPcm& master, const MappedCapture& capture,
                               double sample_rate, std::size_t channel) {
    ChannelMetrics row;
    row.index = channel;
    row.label = std::string(CHANNEL_LABELS[channel]);
    row.map_unverified = capture.channel_map.unverified[channel];
    row.lag_samples = alignment.per_channel_lag_samples[channel];
    row.lag_unreliable = alignment.lag_unreliable[channel];
    row.fine_corr = alignment.fine_corr[channel];
    row.gain_db = alignment.per_channel_gain_db[channel];

    // Every channel but LFE is scaled by the global gain; LFE, whose level the encoder
    // sets on its own, by its own gain.
    const std::int64_t lag = row.lag_samples;
    const double gain_db = channel == kLfeChannel ? alignment.per_channel_gain_db[kLfeChannel] : alignment.gain_db;
    const double g = std::pow(10.0, -gain_db / 20.0);
    const std::int64_t start = std::max<std::int64_t>(0, -lag);
    const std::int64_t after_capture = std::max<std::int64_t>(static_cast<std::int64_t>(capture.frames) - lag, 0);
    const std::int64_t end = std::min<std::int64_t>(after_capture, static_cast<std::int64_t>(master.frames));
    const std::size_t len = end > start ? static_cast<std::size_t>(end - start) : 0;

    std::vector<float> m(len);
    std::vector<float> c(len);
    for (std::size_t k = 0; k < len; ++k) {
        const auto i = static_cast<std::uint64_t>(start) + k;
        m[k] = master.samples[i * master.channels + channel];
        const auto ci = static_cast<std::uint64_t>(static_cast<std::int64_t>(i) + lag);
        c[k] = static_cast<float>(static_cast<double>(capture.samples[ci * capture.channels + channel]) * g);
    }
    const std::vector<double> mm(m.begin(), m.end());
    const std::vector<double> cc(c.begin(), c.end());
    std::vector<double> residual(len);
    for (std::size_t k = 0; k < len; ++k) residual[k] = mm[k] - cc[k];

    const auto sr = static_cast<std::uint32_t>(sample_rate);
    const ChannelLoudness ml = loudness_and_true_peak(m, sr);
    const ChannelLoudness cl = loudness_and_true_peak(c, sr);
    row.master_lufs = ml.integrated_lufs;
    row.capture_lufs = cl.integrated_lufs;
    row.master_true_peak_dbtp = ml.true_peak_dbtp;
    row.capture_true_peak_dbtp = cl.true_peak_dbtp;

    for (std::size_t b = 0; b < kBands; ++b) {
        const auto rb = band_split(residual, b, sample_rate);
        const auto mb = band_split(mm, b, sample_rate);
        if (mb.empty()) continue;
        const double s = sum_sq(mb) / static_cast<double>(mb.size());
        if (s == 0.0) continue;
        const double p = rb.empty() ? 0.0 : std::sqrt(sum_sq(rb) / static_cast<double>(rb.size()));
        row.residual_bands_db[b] = relative_db(p, s);
    }

    const double em = sum_sq(mm);
    const double ec = sum_sq(cc);
    if (em > 0.0 && ec > 0.0) {
        double dot = 0.0;
        for (std::size_t k = 0; k < len; ++k) dot += mm[k] * cc[k];
        row.correlation = dot / std::sqrt(em * ec);
    }

    const double ms = len > 0 ? em / static_cast<double>(len) : 0.0;
    row.master_silent = len == 0 || ms == 0.0;
    if (!row.master_silent) row.master_rms_dbfs = floor_db(20.0 * std::log10(std::sqrt(ms)));
    const double cs = len > 0 ? ec / static_cast<double>(len) : 0.0;
    if (len > 0 && cs != 0.0) row.capture_rms_dbfs = floor_db(20.0 * std::log10(std::sqrt(cs)));
    if (!row.master_silent) {
        const double r = len > 0 ? std::sqrt(sum_sq(residual) / static_cast<double>(len)) : 0.0;
        row.residual_db = relative_db(r, ms);
    }

    row.lufs_delta = delta(row.capture_lufs, row.master_lufs);
    row.true_peak_delta_db = delta(row.capture_true_peak_dbtp, row.master_true_peak_dbtp);
    row.rms_delta_db = delta(row.capture_rms_dbfs, row.master_rms_dbfs);
    return row;
}

std::vector<ChannelMetrics> collect_channel_metrics(const Alignment& alignment, const RenderedPcm& master,
                                                    const MappedCapture& capture, double sample_rate,
                                                    std::size_t first, std::size_t last) {
    std::vector<ChannelMetrics> rows;
    for (std::size_t ch = first; ch < last && ch < kBusChannels; ++ch)
        rows.push_back(channel_metrics(alignment, master, capture, sample_rate, ch));
    return rows;
}

}  // namespace tavik::encode
