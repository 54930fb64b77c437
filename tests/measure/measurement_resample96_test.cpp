/*
 * Checks the 255 fixed taps that halve a 96 kHz stream to 48 kHz, and the streaming decimator
 * built on them. The taps are tested first by value, symmetry and frequency response, then the
 * decimator is compared with a direct convolution that uses the same taps. A decimator keeps state
 * between blocks, so a complete output is the results of its decimate96_block calls, in order,
 * followed by those of flush_decimator96. The tone tests then measure the level of decimated sines
 * against the response the taps predict.
 */
#include "measure/measurement_resample96.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// The filter's magnitude response at `hz` for a 96 kHz input, in dB.
double response_db(double hz) {
    const auto& h = decimator96_taps();
    double re = 0.0;
    // Measuring the phase from centre tap 127 makes the sine parts of each symmetric pair cancel,
    // so this cosine sum is the whole response. It holds only while h[j] equals h[254 - j].
    for (std::size_t j = 0; j < h.size(); ++j)
        re += h[j] * std::cos(2.0 * std::numbers::pi * hz / 96000.0 * (static_cast<double>(j) - 127.0));
    return 20.0 * std::log10(std::fabs(re));
}

TEST(Decimator96Taps, GivenTapsSymmetryAndUnitSum) {
    const auto& h = decimator96_taps();
    EXPECT_EQ(h[127], 0.49994927346607854);
    EXPECT_EQ(h[126], 0.3182357568411979);
    EXPECT_EQ(h[128], 0.3182357568411979);
    EXPECT_EQ(h[125], 4.717177023165422e-05);
    EXPECT_EQ(h[129], 4.717177023165422e-05);
    EXPECT_EQ(h[124], -0.10588134274756626);
    EXPECT_EQ(h[130], -0.10588134274756626);
    EXPECT_EQ(h[122], 0.06329169733906644);
    EXPECT_EQ(h[132], 0.06329169733906644);
    EXPECT_EQ(h[0], -8.547277942684685e-05);
    EXPECT_EQ(h[254], -8.547277942684685e-05);
    double sum = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j) {
        EXPECT_EQ(h[j], h[254 - j]) << j;
        sum += h[j];
        // Near half-band: the taps at an even distance from the centre are tiny.
        const std::size_t d = j > 127 ? j - 127 : 127 - j;
        if (d != 0 && d % 2 == 0) {
            EXPECT_LT(std::fabs(h[j]), 0.00005) << j;
        }
    }
    // Exact equality depends on adding the taps in ascending order; another order may round
    // differently.
    EXPECT_EQ(sum, 1.0);
}

TEST(Decimator96Taps, Response) {
    double pass_lo = 0.0, pass_hi = 0.0;
    for (double f = 0.0; f <= 23000.0; f += 2.0) {
        const double r = response_db(f);
        pass_lo = std::min(pass_lo, r);
        pass_hi = std::max(pass_hi, r);
    }
    EXPECT_GE(pass_lo, -0.008);
    EXPECT_LE(pass_hi, 0.008);
    // -6.02 dB is half amplitude, at the Nyquist frequency of the 48 kHz output.
    EXPECT_NEAR(response_db(24000.0), -6.02, 0.005);
    double worst = -1000.0, worst_at = 0.0;
    for (double f = 25000.0; f <= 48000.0; f += 1.0)
        if (const double r = response_db(f); r > worst) {
            worst = r;
            worst_at = f;
        }
    EXPECT_LE(worst, -49.3);
    EXPECT_NEAR(worst_at, 25600.0, 200.0);
    EXPECT_NEAR(response_db(25000.0), -62.0, 0.05);
    EXPECT_NEAR(response_db(30000.0), -80.0, 0.05);
    EXPECT_NEAR(response_db(36000.0), -80.1, 0.05);
    EXPECT_NEAR(response_db(48000.0), -80.0, 0.05);
}

// y[k] = sum_j h[j] x[2k + 127 - j], frames outside the input counting as zero.
std::vector<float> reference(const std::vector<float>& x, std::size_t channels) {
    const auto& h = decimator96_taps();
    const std::size_t frames = x.size() / channels;
    // Rounds up, so an odd last frame still gets an output: 1001 frames give 501, and 0 give 0.
    const std::size_t outs = (frames + 1) / 2;
    std::vector<float> y(outs * channels);
    for (std::size_t k = 0; k < outs; ++k)
        for (std::size_t ch = 0; ch < channels; ++ch) {
            double acc = 0.0;
            for (std::size_t j = 0; j < 255; ++j) {
                // Signed because the index goes below zero at the start: k = 0 with j = 254 gives
                // -127, which would wrap if unsigned.
                const long long i = static_cast<long long>(2 * k + 127) - static_cast<long long>(j);
                const double v = (i >= 0 && static_cast<std::size_t>(i) < frames) ? x[i * channels + ch] : 0.0;
                acc += h[j] * v;
            }
            // The sum stays in double and is rounded to float once; the tests compare with
            // EXPECT_EQ, so the decimator must round to the same floats.
            y[k * channels + ch] = static_cast<float>(acc);
        }
    return y;
}

TEST(Decimator96, MatchesDirectConvolutionWhateverTheBlocks) {
    constexpr std::size_t n = 3;
    const auto noise = test::white_noise(2001 * n, -3.0, 5);
    const auto expected = reference(noise, n);

    auto whole = new_decimator96(n);
    auto out = decimate96_block(whole, noise);
    auto tail = flush_decimator96(whole);
    out.insert(out.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, expected);

    auto pieces = new_decimator96(n);
    std::vector<float> got;
    std::size_t pos = 0;
    // Block lengths run 1, 6, 31, 156, 384, 333 and so on, mixing odd and even, shorter and longer
    // than the filter. The + 1 keeps a length from being zero, which would stall the loop.
    for (std::size_t len = 1; pos < noise.size(); len = len * 5 % 397 + 1) {
        const std::size_t take = std::min(len * n, noise.size() - pos);
        const auto o = decimate96_block(pieces, std::span(noise).subspan(pos, take));
        got.insert(got.end(), o.begin(), o.end());
        pos += take;
    }
    tail = flush_decimator96(pieces);
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected);
}

TEST(Decimator96, OutputCountAndUnityGain) {
    for (std::size_t fed : {1000u, 1001u, 1u, 0u}) {
        auto dec = new_decimator96(12);
        auto out = decimate96_block(dec, std::vector<float>(fed * 12, 1.0f));
        const auto tail = flush_decimator96(dec);
        out.insert(out.end(), tail.begin(), tail.end());
        EXPECT_EQ(out.size(), (fed + 1) / 2 * 12) << fed;
        // Counts frames, not samples, and the flush must leave it unchanged.
        EXPECT_EQ(dec.frames_fed, fed);
        if (fed != 1000) continue;
        // Outputs 64 to 436 see only input frames (436 * 2 + 127 = 999).
        for (std::size_t k = 0; k < 500; ++k) {
            // Output 64 reaches back to frame 2 * 64 + 127 - 254 = 1, while output 63 would need
            // frame -1.
            const bool inside = k >= 64 && k <= 436;
            if (inside) {
                EXPECT_NEAR(out[k * 12 + 5], 1.0f, 2e-7) << k;
            }
        }
        // The first outputs reach back before the start, the last into the flush.
        EXPECT_GT(std::fabs(out[0] - 1.0f), 0.1f);
        EXPECT_GT(std::fabs(out[499 * 12] - 1.0f), 0.01f);
    }
}

// RMS of the decimated tone away from both ends.
double steady_rms(double hz, double phase) {
    const auto tone = test::sine(hz, 0.0, 96000, 96000, phase);
    auto dec = new_decimator96(1);
    const auto out = decimate96_block(dec, tone);
    double sum = 0.0;
    std::size_t n = 0;
    // Skipping 1000 outputs at each end clears the filter's start-up and makes a flush
    // unnecessary. The tone must give at least 1000 outputs, or the unsigned subtraction wraps.
    for (std::size_t k = 1000; k < out.size() - 1000; ++k, ++n) sum += double(out[k]) * out[k];
    return std::sqrt(sum / n);
}

TEST(Decimator96, TonesThroughTheFilter) {
    EXPECT_NEAR(steady_rms(1000.0, 0.0) * std::sqrt(2.0), 1.0, 0.001);
    // At 24 kHz the output lands on the 48 kHz Nyquist line: a cosine keeps its
    // sample peaks there, now of half the amplitude.
    EXPECT_NEAR(steady_rms(24000.0, std::numbers::pi / 2), 0.5, 0.001);
    // A 30 kHz tone folds to 18 kHz at the output, so its RMS shows how much alias is left. The
    // factor sqrt(2) turns a sine's RMS into its amplitude.
    EXPECT_NEAR(20.0 * std::log10(steady_rms(30000.0, 0.0) * std::sqrt(2.0)), -80.0, 0.3);
}

}  // namespace
}  // namespace tavik
