/*
 * Measures, channel by channel, how a capture differs from its master in loudness, true peak, RMS
 * level, correlation and residual, the last also by frequency band. One pass over the lag-aligned
 * signals feeds a ChannelPass per channel, which scales the capture, runs the band filters and
 * adds up energies; the rows are then worked out from those sums. Filter and meter state carries
 * over from piece to piece, so a channel's pieces must arrive in time order. The whole-signal
 * filters share their coefficients with the streamed ones.
 */
#include "encode/metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include "core/ebur128.hpp"
#include "encode/align.hpp"

namespace tavik::encode {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// 2Q of the two sections of a fourth-order Butterworth: 1 / cos(pi/8), 1 / cos(3pi/8).
constexpr std::array<double, 2> kTwoQ{1.082392200292394, 2.613125929752754};

// Every coefficient is divided by a0, so the filter loops need no a0 term. A lowpass section
// passes a constant signal unchanged, and a highpass section removes it because its b terms sum to
// zero. The cutoff must stay below half the sample rate: above it sin(w0) turns negative, a2
// exceeds 1 and the output grows without bound. The 8000 Hz band edge therefore needs a rate above
// 16000.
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

// At the cutoff each section's gain is half its two_q, 0.541 and 1.307, which multiply to 0.707,
// the filter's 3 dB point.
std::vector<double> butterworth(std::span<const double> x, double cutoff_hz, double sample_rate, bool highpass) {
    auto y = biquad_run(x, section(cutoff_hz, sample_rate, kTwoQ[0], highpass));
    return biquad_run(y, section(cutoff_hz, sample_rate, kTwoQ[1], highpass));
}

double floor_db(double db) { return std::max(db, kLevelFloorDb); }

// Level of `rms` relative to a reference mean square, floored; -200 for an exact null.
double relative_db(double rms, double ref_mean_square) {
    // Tested first because the logarithm of zero is not finite. The caller must pass a reference
    // above zero. An rms of 0.01 against a mean square of 0.01, which is an RMS of 0.1, gives -20
    // dB.
    if (rms <= 0.0) return kLevelFloorDb;
    return floor_db(20.0 * std::log10(rms / std::sqrt(ref_mean_square)));
}

// Positive when the capture is the higher one: -20 against -23 gives 3. A missing side leaves the
// delta missing instead of counting as zero.
std::optional<double> delta(const std::optional<double>& capture, const std::optional<double>& master) {
    if (capture && master) return *capture - *master;
    return std::nullopt;
}

}  // namespace

// The state starts at zero, as if silence came before the signal, so the first outputs contain the
// filter's settling.
std::vector<double> biquad_run(std::span<const double> x, const BiquadCoeffs& c) {
    std::vector<double> y(x.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = c.b0 * x[i] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        // The older value moves first; the other way round, x1 and x2 would both end up holding
        // x[i].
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

// Bands 1 and 2 run the highpass before the lowpass. band_chain must keep the same edges and
// order, since another order rounds differently and the streamed result would no longer match
// exactly. An index above 2 selects the top band.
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
    // A meter that cannot be created or fed leaves both figures empty, which later leaves their
    // deltas empty too.
    if (!meter) return out;
    if (!meter->add_frames(samples)) return out;
    if (auto lufs = meter->integrated(); lufs && std::isfinite(*lufs)) out.integrated_lufs = *lufs;
    // A peak of zero has no finite decibel value and stays empty; a peak of 0.5 gives about -6.02.
    if (auto peak = meter->true_peak(0); peak && std::isfinite(*peak) && *peak > 0.0)
        out.true_peak_dbtp = 20.0 * std::log10(*peak);
    return out;
}

namespace {

// One biquad run sample by sample, its state kept between pieces: the same arithmetic as
// biquad_run, so a streamed signal gets exactly the whole-signal result.
struct Biquad {
    BiquadCoeffs c;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    double step(double x) {
        // Keep this expression term for term as in biquad_run, because regrouping it would change
        // the rounding.
        const double v = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = v;
        return v;
    }
};

// The sections band_split runs for one band, in order (1, 2 or 4 of them... always the
// two sections of each Butterworth filter of the band).
struct BandChain {
    // Holds two filters of two sections each. add_butterworth does not test the bound, so a band
    // may use at most two filters.
    std::array<Biquad, 4> sections;
    std::size_t count = 0;
    void add_butterworth(double cutoff_hz, double sample_rate, bool highpass) {
        for (double two_q : kTwoQ) sections[count++].c = section(cutoff_hz, sample_rate, two_q, highpass);
    }
    double step(double x) {
        for (std::size_t k = 0; k < count; ++k) x = sections[k].step(x);
        return x;
    }
};

// The lowest and highest bands get 2 sections, the middle ones 4. A change to an edge here must
// also be made in band_split.
BandChain band_chain(std::size_t band, double sample_rate) {
    BandChain chain;
    switch (band) {
        case 0: chain.add_butterworth(120.0, sample_rate, false); break;
        case 1:
            chain.add_butterworth(120.0, sample_rate, true);
            chain.add_butterworth(2000.0, sample_rate, false);
            break;
        case 2:
            chain.add_butterworth(2000.0, sample_rate, true);
            chain.add_butterworth(8000.0, sample_rate, false);
            break;
        default: chain.add_butterworth(8000.0, sample_rate, true); break;
    }
    return chain;
}

// A front-channel meter of integrated loudness and true peak, fed piece by piece.
struct ChannelMeter {
    std::optional<LoudnessMeter> meter;
    // Stays set after the first failed piece, so finish gives empty figures rather than ones taken
    // over part of the signal.
    bool failed = false;
    // If creation fails the meter stays empty and the pass goes on; the row then lacks only the
    // loudness and true peak figures and their deltas.
    ChannelMeter(std::uint32_t sample_rate) {
        const std::array<MeterChannel, 1> map{MeterChannel::Mp030};
        auto m = LoudnessMeter::create(1, sample_rate, kMeterIntegrated | kMeterTruePeak, map);
        if (m) meter.emplace(std::move(*m));
    }
    void add(std::span<const float> samples) {
        if (meter && !failed && !meter->add_frames(samples)) failed = true;
    }
    ChannelLoudness finish() {
        ChannelLoudness out;
        if (!meter || failed) return out;
        if (auto lufs = meter->integrated(); lufs && std::isfinite(*lufs)) out.integrated_lufs = *lufs;
        if (auto peak = meter->true_peak(0); peak && std::isfinite(*peak) && *peak > 0.0)
            out.true_peak_dbtp = 20.0 * std::log10(*peak);
        return out;
    }
};

// Everything one channel's row needs, gathered over the master frames that have a
// capture frame at the channel's lag.
struct ChannelPass {
    double g = 1.0;  // the factor that brings the capture onto the master
    // Frames added so far, the divisor of every mean square in the row.
    std::uint64_t len = 0;
    ChannelMeter master_meter;
    ChannelMeter capture_meter;
    std::array<BandChain, kBands> residual_bands;
    std::array<BandChain, kBands> master_bands;
    std::array<double, kBands> residual_band_sq{};
    std::array<double, kBands> master_band_sq{};
    // Running energies of the master and of the scaled capture, their inner product, and the
    // energy of their difference.
    double em = 0.0, ec = 0.0, dot = 0.0, residual_sq = 0.0;
    std::vector<float> m;  // this piece's samples, reused
    std::vector<float> c;

    ChannelPass(double gain, double sample_rate)
        : g(gain),
          master_meter(static_cast<std::uint32_t>(sample_rate)),
          capture_meter(static_cast<std::uint32_t>(sample_rate)) {
        for (std::size_t b = 0; b < kBands; ++b) {
            residual_bands[b] = band_chain(b, sample_rate);
            master_bands[b] = band_chain(b, sample_rate);
        }
    }

    // Takes the master frames from lo up to but not including hi; an empty range changes nothing.
    // Both accessors get the same master frame index, so c_at has to apply the channel's lag
    // itself.
    template <typename MasterAt, typename CaptureAt>
    void add(std::int64_t lo, std::int64_t hi, MasterAt m_at, CaptureAt c_at) {
        if (hi <= lo) return;
        const auto n = static_cast<std::size_t>(hi - lo);
        m.resize(n);
        c.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const auto i = lo + static_cast<std::int64_t>(k);
            m[k] = m_at(i);
            // Scaled in double, then rounded to the float the meter takes. The sums below read the
            // rounded value, so meter and sums see the same samples.
            c[k] = static_cast<float>(static_cast<double>(c_at(i)) * g);
        }
        master_meter.add(m);
        capture_meter.add(c);
        for (std::size_t k = 0; k < n; ++k) {
            const double mm = m[k];
            const double cc = c[k];
            // The filters are linear, so filtering the difference amounts to subtracting the
            // filtered signals, and the capture needs no filter chain of its own.
            const double r = mm - cc;
            for (std::size_t b = 0; b < kBands; ++b) {
                const double rb = residual_bands[b].step(r);
                const double mb = master_bands[b].step(mm);
                residual_band_sq[b] += rb * rb;
                master_band_sq[b] += mb * mb;
            }
            em += mm * mm;
            ec += cc * cc;
            dot += mm * cc;
            residual_sq += r * r;
        }
        len += n;
    }
};

}  // namespace

ChannelMetrics channel_metrics(const Alignment& alignment, const BusFrames& master, const CaptureFrames& capture,
                               double sample_rate, std::size_t channel) {
    // A channel past the last one makes the range empty, which yields a default row.
    auto rows = collect_channel_metrics(alignment, master, capture, sample_rate, channel, channel + 1);
    return rows.empty() ? ChannelMetrics{} : std::move(rows.front());
}

std::vector<ChannelMetrics> collect_channel_metrics(const Alignment& alignment, const BusFrames& master,
                                                    const CaptureFrames& capture, double sample_rate,
                                                    std::size_t first, std::size_t last) {
    last = std::min(last, kBusChannels);
    if (first >= last) return {};
    // Every channel but LFE is scaled by the global gain; LFE, whose level the encoder
    // sets on its own, by its own gain.
    std::vector<std::unique_ptr<ChannelPass>> passes(kBusChannels);
    for (std::size_t ch = first; ch < last; ++ch) {
        const double gain_db = ch == kLfeChannel ? alignment.per_channel_gain_db[kLfeChannel] : alignment.gain_db;
        // The minus sign undoes the capture's gain: a capture 6 dB louder than the master is
        // multiplied by about 0.501.
        passes[ch] = std::make_unique<ChannelPass>(std::pow(10.0, -gain_db / 20.0), sample_rate);
    }
    // The channels share nothing but the pieces read, so they are measured side by side.
    lagged_pass(
            master, capture.frames, alignment.per_channel_lag_samples,
            [&](std::size_t ch, std::int64_t lo, std::int64_t hi, auto m_at, auto c_at) {
                // Channels outside the requested range have no pass and are skipped. Each call
                // touches only its own channel's pass, so channels can run side by side without a
                // lock.
                if (passes[ch]) passes[ch]->add(lo, hi, m_at, c_at);
            },
            true);

    std::vector<ChannelMetrics> rows;
    for (std::size_t ch = first; ch < last; ++ch) {
        ChannelPass& p = *passes[ch];
        ChannelMetrics row;
        row.index = ch;
        row.label = std::string(CHANNEL_LABELS[ch]);
        row.map_unverified = capture.unverified[ch];
        row.lag_samples = alignment.per_channel_lag_samples[ch];
        row.lag_unreliable = alignment.lag_unreliable[ch];
        row.fine_corr = alignment.fine_corr[ch];
        row.gain_db = alignment.per_channel_gain_db[ch];

        const ChannelLoudness ml = p.master_meter.finish();
        // These figures describe the capture after scaling, so the deltas show what the gain
        // correction left over. With a global gain of 2 dB and a channel's own gain of 3 dB, that
        // channel's level delta comes out near 1 dB, while row.gain_db still says 3.
        const ChannelLoudness cl = p.capture_meter.finish();
        row.master_lufs = ml.integrated_lufs;
        row.capture_lufs = cl.integrated_lufs;
        row.master_true_peak_dbtp = ml.true_peak_dbtp;
        row.capture_true_peak_dbtp = cl.true_peak_dbtp;

        const auto len = static_cast<double>(p.len);
        for (std::size_t b = 0; b < kBands && p.len > 0; ++b) {
            const double s = p.master_band_sq[b] / len;
            // Without master energy in the band there is no reference to divide by, so the entry
            // keeps its default even if the capture has sound there.
            if (s == 0.0) continue;
            row.residual_bands_db[b] = relative_db(std::sqrt(p.residual_band_sq[b] / len), s);
        }
        // Both energies must be above zero or the division fails. The capture's gain cancels out
        // between numerator and root, so it does not affect the correlation.
        if (p.em > 0.0 && p.ec > 0.0) row.correlation = p.dot / std::sqrt(p.em * p.ec);

        const double ms = p.len > 0 ? p.em / len : 0.0;
        // Silent means no shared frames or a mean square of exactly zero. Very faint noise is not
        // silent; its level is only held at the floor.
        row.master_silent = p.len == 0 || ms == 0.0;
        if (!row.master_silent) row.master_rms_dbfs = floor_db(20.0 * std::log10(std::sqrt(ms)));
        const double cs = p.len > 0 ? p.ec / len : 0.0;
        if (p.len > 0 && cs != 0.0) row.capture_rms_dbfs = floor_db(20.0 * std::log10(std::sqrt(cs)));
        // With a master mean square of 0.04 and a residual mean square of 0.0004, the ratio is
        // 0.02 to 0.2, or -20 dB.
        if (!row.master_silent) row.residual_db = relative_db(std::sqrt(p.residual_sq / len), ms);

        // The deltas come after the levels because they read the row's own fields, and an unset
        // level leaves its delta unset.
        row.lufs_delta = delta(row.capture_lufs, row.master_lufs);
        row.true_peak_delta_db = delta(row.capture_true_peak_dbtp, row.master_true_peak_dbtp);
        row.rms_delta_db = delta(row.capture_rms_dbfs, row.master_rms_dbfs);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tavik::encode
