/*
 * Low-pass filters interleaved multichannel frames and keeps every second result, which halves the
 * frame rate. Blocks are cut into frames and pushed one at a time into a doubled ring; a push that
 * completes a filter window emits one output frame. The state carries over between blocks, so
 * block boundaries do not affect the output. Flushing comes after the last block and pushes out
 * the tail that the filter delay holds back.
 */
#include "measure/measurement_resample96.hpp"

#include <algorithm>

namespace tavik {
namespace {

constexpr std::size_t kDelay = (kDecimator96Taps - 1) / 2;
constexpr std::size_t kRenderChannels = 12;

constexpr std::array<double, kDecimator96Taps> kDecimator96Coefficients = {
#include "measure/measurement_resample96_taps.inc"
};

// One output frame: every channel sums h[j] x[newest - j] in tap order. A fixed width
// (the render's 12 channels) gives the compiler an inner loop it vectorises.
template <std::size_t Width>
void filter_frame(const float* newest, std::size_t n, double* acc) {
    // Width 0 selects the runtime channel count.
    const std::size_t w = Width ? Width : n;
    for (std::size_t j = 0; j < kDecimator96Taps; ++j) {
        const float* x = newest - j * w;
        const double h = kDecimator96Coefficients[j];
        for (std::size_t ch = 0; ch < w; ++ch) acc[ch] += h * static_cast<double>(x[ch]);
    }
}

}  // namespace

const std::array<double, kDecimator96Taps>& decimator96_taps() { return kDecimator96Coefficients; }

Decimator96 new_decimator96(std::size_t channels) {
    Decimator96 dec;
    dec.channels = channels;
    dec.ring.assign(2 * kDecimator96Taps * channels, 0.0f);
    dec.acc.assign(channels, 0.0);
    return dec;
}

void decimate96_push(Decimator96& dec, std::span<const float> frame, std::vector<float>& out) {
    const std::size_t n = dec.channels;
    const std::size_t slot = static_cast<std::size_t>(dec.frames_in % kDecimator96Taps);
    const std::size_t len = std::min(n, frame.size());
    std::copy_n(frame.begin(), len, dec.ring.begin() + static_cast<std::ptrdiff_t>(slot * n));
    std::copy_n(frame.begin(), len, dec.ring.begin() + static_cast<std::ptrdiff_t>((slot + kDecimator96Taps) * n));
    dec.frames_in += 1;
    // Output k needs input frame 2k + 127, so the first appears on push 128 and then one on every
    // second push.
    if (dec.frames_in <= 2 * dec.frames_out + kDelay) return;

    // Output k lines up with input frame 2k: y = sum_j h[j] x[2k + 127 - j]. Frames
    // before the start are the ring's initial zeros.
    const std::uint64_t newest = 2 * dec.frames_out + kDelay;
    // The slot after the newest frame starts the window. For output 0, newest is 127, so the
    // window runs from slot 128 to 382, the second copy of frame 127.
    const std::size_t oldest_slot = static_cast<std::size_t>((newest + 1) % kDecimator96Taps);
    const float* newest_frame = dec.ring.data() + (oldest_slot + kDecimator96Taps - 1) * n;
    // filter_frame adds to the sums, so the previous output must be cleared first.
    std::fill(dec.acc.begin(), dec.acc.end(), 0.0);
    if (n == kRenderChannels) filter_frame<kRenderChannels>(newest_frame, n, dec.acc.data());
    else filter_frame<0>(newest_frame, n, dec.acc.data());
    for (double a : dec.acc) out.push_back(static_cast<float>(a));
    dec.frames_out += 1;
}

std::vector<float> decimate96_block(Decimator96& dec, std::span<const float> samples) {
    std::vector<float> out;
    if (dec.channels == 0) return out;
    const std::size_t frames = samples.size() / dec.channels;
    dec.frames_fed += frames;
    // Rounding can give one output more than half: 3 frames may yield 2.
    out.reserve((frames / 2 + 1) * dec.channels);
    for (std::size_t f = 0; f < frames; ++f) decimate96_push(dec, samples.subspan(f * dec.channels, dec.channels), out);
    return out;
}

std::vector<float> flush_decimator96(Decimator96& dec) {
    std::vector<float> out;
    if (dec.channels == 0) return out;
    const std::vector<float> zeros(dec.channels, 0.0f);
    // With 5 frames fed, 3 outputs are due; the last needs input frame 131, hence 127 zero frames.
    // A repeated flush adds nothing.
    const std::uint64_t want = (dec.frames_fed + 1) / 2;
    while (dec.frames_out < want) decimate96_push(dec, zeros, out);
    return out;
}

}  // namespace tavik
