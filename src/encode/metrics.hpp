#pragma once
// Per-channel measurements of an aligned capture against the master: the residual after
// lag and gain compensation (overall and in four bands), the correlation, and the
// loudness, true-peak and RMS differences. Measures only; the findings judge.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "encode/capture.hpp"
#include "encode/encode_report.hpp"
#include "encode/frames.hpp"
#include "measure/render.hpp"

namespace tavik::encode {

inline constexpr double kLevelFloorDb = -200.0;

struct ChannelLoudness {
    std::optional<double> integrated_lufs;
    std::optional<double> true_peak_dbtp;
};

struct BiquadCoeffs {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // divided by a0
};

// Direct form I from zero state, forwards only; output as long as the input.
std::vector<double> biquad_run(std::span<const double> x, const BiquadCoeffs& c);
// Fourth-order Butterworth: two bilinear sections (Q 0.5412 and 1.3066), 3 dB down at
// the cutoff.
std::vector<double> butterworth_lowpass(std::span<const double> x, double cutoff_hz, double sample_rate);
std::vector<double> butterworth_highpass(std::span<const double> x, double cutoff_hz, double sample_rate);
// Band 0: below 120 Hz; 1: 120-2000 Hz; 2: 2000-8000 Hz; 3 (and above): above 8000 Hz.
std::vector<double> band_split(std::span<const double> x, std::size_t band, double sample_rate);

// Integrated loudness and true peak of one channel (a front channel of weight 1).
ChannelLoudness loudness_and_true_peak(std::span<const float> samples, std::uint32_t sample_rate);

ChannelMetrics channel_metrics(const Alignment& alignment, const BusFrames& master, const CaptureFrames& capture,
                               double sample_rate, std::size_t channel);
// One row per bus index in [first, last), ascending: all of them in one pass over the
// master and the capture, the channels measured side by side.
std::vector<ChannelMetrics> collect_channel_metrics(const Alignment& alignment, const BusFrames& master,
                                                    const CaptureFrames& capture, double sample_rate,
                                                    std::size_t first, std::size_t last);

}  // namespace tavik::encode
