#pragma once
// Halves 96 kHz material to 48 kHz for the loudness meters of the 5.1 bases: a
// 255-tap linear-phase low-pass (delay 127 input frames), one output per two inputs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavik {

inline constexpr std::size_t kDecimator96Taps = 255;

// The filter: symmetric, taps summing to exactly 1.0; near half-band, so its pass and
// stop bands mirror about 24 kHz.
const std::array<double, kDecimator96Taps>& decimator96_taps();

struct Decimator96 {
    // The last 255 input frames; frame i sits in slot i mod 255 and again 255 slots
    // later, so that the filter window is always one contiguous run.
    std::vector<float> ring;
    std::vector<double> acc;  // per-channel sums, reused
    std::size_t channels = 0;
    std::uint64_t frames_in = 0;   // frames written into the ring, flush zeros included
    std::uint64_t frames_fed = 0;  // frames taken through decimate96_block
    std::uint64_t frames_out = 0;
};

Decimator96 new_decimator96(std::size_t channels);

// Push one frame of `channels` samples; appends at most one output frame to `out`.
void decimate96_push(Decimator96& dec, std::span<const float> frame, std::vector<float>& out);

// Take an interleaved slice of whole frames; returns the output frames produced.
std::vector<float> decimate96_block(Decimator96& dec, std::span<const float> samples);

// Push zero frames until the output holds half the fed frames, rounded up; returns
// the frames produced meanwhile.
std::vector<float> flush_decimator96(Decimator96& dec);

}  // namespace tavik
