/*
 * Checks the per-channel measurements of a capture against its master, from the filters up to
 * complete metric rows. The filter and loudness tests compare against values known from theory.
 * The row tests build a synthetic master, derive a capture with one known change, align the two
 * and pass that alignment to channel_metrics, which takes lag and gain from it. The alignment must
 * therefore come from the same pair of signals, except where a test alters it on purpose to force
 * an edge case.
 */
#include "encode/metrics.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "encode/align.hpp"
#include "encode_fixtures.hpp"
#include "support/signals.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

using test_fixtures::capture_of;
using test_fixtures::edit_channel;
using test_fixtures::make_master;

// Leaves out the first samples, where a filter started from zero state has not settled yet. The
// skip must be smaller than the length, since the sum is divided by what remains.
double rms(std::span<const double> v, std::size_t skip) {
    double s = 0.0;
    for (std::size_t k = skip; k < v.size(); ++k) s += v[k] * v[k];
    return std::sqrt(s / static_cast<double>(v.size() - skip));
}

std::vector<double> sine_f64(double hz, std::size_t n, double rate = 48000.0) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(6.283185307179586 * hz * static_cast<double>(k) / rate);
    return v;
}

TEST(Filters, ButterworthIsThreeDecibelsDownAtItsCutoff) {
    const auto x = sine_f64(1000.0, 48000);
    const double in = rms(x, 4800);
    // At its cutoff a Butterworth filter passes 1/sqrt(2) of the amplitude whatever its order,
    // which is -3.01 dB, so low pass and high pass must agree here.
    EXPECT_NEAR(20 * std::log10(rms(butterworth_lowpass(x, 1000.0, 48000.0), 4800) / in), -3.01, 0.02);
    EXPECT_NEAR(20 * std::log10(rms(butterworth_highpass(x, 1000.0, 48000.0), 4800) / in), -3.01, 0.02);
    // Fourth order: two octaves away the stop band is near -48 dB; the pass band is flat.
    EXPECT_LT(20 * std::log10(rms(butterworth_lowpass(x, 250.0, 48000.0), 4800) / in), -47.0);
    EXPECT_NEAR(rms(butterworth_lowpass(x, 8000.0, 48000.0), 4800) / in, 1.0, 1e-3);
    // Output as long as the input, the first sample from zero state.
    const std::vector<double> impulse{1.0, 0.0, 0.0};
    // The order is b0, b1, b2, a1, a2, and the feedback terms are subtracted. By hand: y0 is 0.5,
    // y1 is 0.25 + 0.5 * 0.5 = 0.5, and y2 is 0.125 + 0.5 * 0.5 - 0.25 * 0.5 = 0.25.
    const BiquadCoeffs c{0.5, 0.25, 0.125, -0.5, 0.25};
    const auto y = biquad_run(impulse, c);
    ASSERT_EQ(y.size(), 3u);
    EXPECT_DOUBLE_EQ(y[0], 0.5);
    EXPECT_DOUBLE_EQ(y[1], 0.25 + 0.5 * 0.5);
    EXPECT_DOUBLE_EQ(y[2], 0.125 + 0.5 * 0.5 - 0.25 * 0.5);
    EXPECT_TRUE(band_split({}, 2, 48000.0).empty());
}

TEST(Filters, BandSplitKeepsEachToneInItsBand) {
    struct Case {
        double hz;
        std::size_t band;
    };
    for (const Case c : {Case{50.0, 0}, Case{700.0, 1}, Case{4000.0, 2}, Case{14000.0, 3}}) {
        const auto x = sine_f64(c.hz, 48000);
        for (std::size_t b = 0; b < 5; ++b) {
            const double gain = rms(band_split(x, b, 48000.0), 9600) / rms(x, 9600);
            // Index 4 lies past the four bands and must behave like band 3: it passes the 14 kHz
            // tone and rejects the others.
            if (b == c.band || (b == 4 && c.band == 3)) EXPECT_GT(gain, 0.9) << c.hz << " band " << b;
            else EXPECT_LT(gain, 0.2) << c.hz << " band " << b;
        }
    }
}

TEST(Loudness, ChannelLoudnessAndTruePeak) {
    const auto tone = tavik::test::sine(1000.0, -20.0, 48000, 48000);
    const auto l = loudness_and_true_peak(tone, 48000);
    ASSERT_TRUE(l.integrated_lufs);
    // The level is the sine's peak. Its RMS lies 3 dB lower, and at 1 kHz the loudness weighting
    // and offset nearly cancel, which gives about -23 LUFS.
    EXPECT_NEAR(*l.integrated_lufs, -23.0, 0.1);  // a -20 dBFS sine as a front channel
    ASSERT_TRUE(l.true_peak_dbtp);
    EXPECT_NEAR(*l.true_peak_dbtp, -20.0, 0.1);
    const auto quiet = loudness_and_true_peak(tavik::test::silence(48000), 48000);
    EXPECT_FALSE(quiet.integrated_lufs);
    EXPECT_FALSE(quiet.true_peak_dbtp);
    const auto brief = loudness_and_true_peak(std::span(tone).first(9600), 48000);  // 200 ms: no gating block
    EXPECT_FALSE(brief.integrated_lufs);
    EXPECT_TRUE(brief.true_peak_dbtp);
    EXPECT_FALSE(loudness_and_true_peak(tone, 0).true_peak_dbtp);  // the meter refuses the rate
}

// A blocked alignment fails the test here but still returns a default Alignment, because an ASSERT
// cannot be used in a function that returns a value.
Alignment align(const RenderedPcm& m, const MappedCapture& c) {
    auto r = align_capture(m, c);
    EXPECT_TRUE(std::holds_alternative<Alignment>(r));
    return std::holds_alternative<Alignment>(r) ? std::get<Alignment>(r) : Alignment{};
}

TEST(ChannelMetricsTest, IdenticalCaptureNullsExactly) {
    const RenderedPcm master = make_master(48000, 48000, 11);
    const MappedCapture capture = capture_of(master);
    const Alignment a = align(master, capture);
    const auto rows = collect_channel_metrics(a, master, capture, 48000.0, 0, 12);
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.label, CHANNEL_LABELS[r.index]);
        EXPECT_EQ(r.map_unverified, r.index >= 6);
        // The difference is exactly zero, whose logarithm would be minus infinity; the metrics
        // report the floor of -200 dB instead, for the full signal and for each band.
        EXPECT_EQ(r.residual_db, -200.0);
        for (const auto& b : r.residual_bands_db) EXPECT_EQ(b, -200.0);
        EXPECT_NEAR(r.correlation, 1.0, 1e-12);
        EXPECT_EQ(r.lufs_delta, 0.0);
        EXPECT_EQ(r.true_peak_delta_db, 0.0);
        EXPECT_EQ(r.rms_delta_db, 0.0);
        EXPECT_FALSE(r.master_silent);
        ASSERT_TRUE(r.master_lufs);
        ASSERT_TRUE(r.master_rms_dbfs);
    }
    // Even a perfect copy gets no lag of its own on the LFE: the flag is set and the correlation
    // stays at 0.
    EXPECT_TRUE(rows[kLfeChannel].lag_unreliable);
    EXPECT_EQ(rows[kLfeChannel].fine_corr, 0.0);
    // The range is half open, so 4 to 6 means channels 4 and 5.
    EXPECT_EQ(collect_channel_metrics(a, master, capture, 48000.0, 4, 6).size(), 2u);
}

TEST(ChannelMetricsTest, SilentSidesAndEmptySegments) {
    // Channel 5 is silent in the master only and channel 1 in the capture only, so each side is
    // tested apart from the other.
    const RenderedPcm master = make_master(48000, 48000, 12, {5});
    MappedCapture capture = capture_of(master, 300);
    edit_channel(capture.samples, 1, [](std::vector<float>& s) { std::fill(s.begin(), s.end(), 0.0f); });
    const Alignment a = align(master, capture);
    ASSERT_EQ(a.lag_samples, 300);

    const ChannelMetrics silent_master = channel_metrics(a, master, capture, 48000.0, 5);
    EXPECT_TRUE(silent_master.master_silent);
    EXPECT_FALSE(silent_master.master_lufs);
    EXPECT_FALSE(silent_master.master_true_peak_dbtp);
    EXPECT_FALSE(silent_master.master_rms_dbfs);
    EXPECT_FALSE(silent_master.residual_db);
    for (const auto& b : silent_master.residual_bands_db) EXPECT_FALSE(b);
    EXPECT_FALSE(silent_master.lufs_delta);
    // With no energy on one side the correlation has no defined value; it is reported as 0 and not
    // as NaN.
    EXPECT_EQ(silent_master.correlation, 0.0);

    const ChannelMetrics silent_capture = channel_metrics(a, master, capture, 48000.0, 1);
    EXPECT_FALSE(silent_capture.master_silent);
    EXPECT_FALSE(silent_capture.capture_lufs);
    EXPECT_FALSE(silent_capture.capture_true_peak_dbtp);
    EXPECT_FALSE(silent_capture.capture_rms_dbfs);
    EXPECT_FALSE(silent_capture.rms_delta_db);
    EXPECT_EQ(silent_capture.residual_db, 0.0);  // the residual is the master itself
    EXPECT_EQ(silent_capture.correlation, 0.0);
    EXPECT_TRUE(silent_capture.lag_unreliable);
    // A silent channel offers nothing to align on, so it takes the global lag of 300.
    EXPECT_EQ(silent_capture.lag_samples, 300);

    Alignment beyond = a;
    // With a lag as long as the capture, master frame 0 would fall just past its end and no frames
    // overlap. The loud channel 0 then counts as silent, with no levels and no residual.
    beyond.per_channel_lag_samples[0] = static_cast<std::int64_t>(capture.frames);
    const ChannelMetrics empty = channel_metrics(beyond, master, capture, 48000.0, 0);
    EXPECT_TRUE(empty.master_silent);
    EXPECT_FALSE(empty.master_rms_dbfs);
    EXPECT_FALSE(empty.capture_rms_dbfs);
    EXPECT_FALSE(empty.residual_db);
    EXPECT_FALSE(empty.master_true_peak_dbtp);
    EXPECT_EQ(empty.correlation, 0.0);
}

TEST(ChannelMetricsTest, ResidualsFollowWhatTheEncoderChanged) {
    const RenderedPcm master = make_master(48000, 48000, 13);
    MappedCapture capture = capture_of(master, 0, 0.5);
    // The left channel loses everything above about 2 kHz; the centre gains faint noise;
    // the right differs by a trace far below the floor.
    edit_channel(capture.samples, 0, [](std::vector<float>& s) {
        const std::vector<double> x(s.begin(), s.end());
        // Two fourth-order passes in a row double the slope, so very little is left above 8 kHz.
        // The work is done in double, as the filters expect, and rounded back to float.
        const auto y = butterworth_lowpass(butterworth_lowpass(x, 2000.0, 48000.0), 2000.0, 48000.0);
        for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<float>(y[k]);
    });
    const auto noise = tavik::test::white_noise(48000, -60.0, 77);
    edit_channel(capture.samples, 2, [&](std::vector<float>& s) {
        for (std::size_t k = 0; k < s.size(); ++k) s[k] += noise[k];
    });
    Alignment a = align(master, capture);
    EXPECT_NEAR(a.per_channel_gain_db[1], -6.02, 1e-3);
    EXPECT_NEAR(a.gain_db, -6.02, 0.2);  // the filtered left channel pulls it a little

    const ChannelMetrics l = channel_metrics(a, master, capture, 48000.0, 0);
    ASSERT_TRUE(l.residual_bands_db[0] && l.residual_bands_db[3]);
    // Where the encoder removed nearly everything, the residual is almost the master itself and
    // sits near 0 dB. The lowest band lies far below the cutoff and must null at least 10 dB
    // better.
    EXPECT_GT(*l.residual_bands_db[3], -3.0);
    EXPECT_LT(*l.residual_bands_db[0], *l.residual_bands_db[3] - 10.0);
    EXPECT_LT(l.correlation, 0.99);
    const ChannelMetrics c = channel_metrics(a, master, capture, 48000.0, 2);
    ASSERT_TRUE(c.residual_db);
    // The -60 dBFS noise, doubled by the gain compensation, against the swelling master.
    EXPECT_GT(*c.residual_db, -40.0);
    EXPECT_LT(*c.residual_db, -25.0);
    EXPECT_GT(c.correlation, 0.99);

    // A copy that differs by 1e-12 of the master is floored at -200 dB.
    MappedCapture trace = capture_of(master);
    // The factor leaves a residual of about a millionth of the master's amplitude, roughly -120
    // dB.
    for (std::size_t f = 0; f < trace.frames; ++f) trace.samples[f * 12 + 4] *= static_cast<float>(1.0 + 1e-6);
    Alignment t = align(master, trace);
    // Holds the compensation at exactly 0 dB, so that a measured gain cannot cancel part of the
    // tiny difference under test.
    t.gain_db = 0.0;
    const ChannelMetrics tiny = channel_metrics(t, master, trace, 48000.0, 4);
    ASSERT_TRUE(tiny.residual_db);
    EXPECT_LT(*tiny.residual_db, -100.0);
    EXPECT_GE(*tiny.residual_db, -200.0);
}

TEST(ChannelMetricsTest, LfeIsScaledByItsOwnGain) {
    const RenderedPcm master = make_master(48000, 48000, 14);
    MappedCapture capture = capture_of(master);
    edit_channel(capture.samples, kLfeChannel, [](std::vector<float>& s) {
        for (auto& v : s) v *= 2.0f;
    });
    const Alignment a = align(master, capture);
    // Doubling the LFE leaves the global gain at 0, so that channel has no part in it. Its own
    // gain is 20 * log10(2) = 6.0206 dB.
    EXPECT_NEAR(a.gain_db, 0.0, 1e-9);
    EXPECT_NEAR(a.per_channel_gain_db[kLfeChannel], 6.0206, 1e-3);
    const ChannelMetrics lfe = channel_metrics(a, master, capture, 48000.0, kLfeChannel);
    EXPECT_NEAR(lfe.gain_db, 6.0206, 1e-3);
    ASSERT_TRUE(lfe.residual_db);
    EXPECT_LT(*lfe.residual_db, -100.0);  // compensated by its own gain
    ASSERT_TRUE(lfe.rms_delta_db);
    // The level difference is taken after compensation, so the doubled channel shows none; the
    // change is visible only in gain_db.
    EXPECT_NEAR(*lfe.rms_delta_db, 0.0, 1e-4);
}

}  // namespace
}  // namespace tavik::encode
