#pragma once
// Renderer-style 5.1 loudness meter: its own float32 K-weighting, channel weights,
// 100 ms sub-blocks, 400 ms gating blocks every 100 ms and a 3 s short-term window
// every 500 ms, read out as integrated loudness and a loudness range taken from a
// histogram of 1/32-dB bins. On the 5.1 bases these two figures come from here
// instead of the general BS.1770 meter, so that they land where a renderer's own
// loudness render lands.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavik {

// One biquad stage of the K-weighting, kept in single precision.
struct RendererBiquad {
    float b0, b1, b2, a1, a2;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

struct RendererMeter {
    std::vector<double> blocks;                     // mean-square power per gating block
    std::optional<std::vector<double>> short_term;  // taken out once the range is read
    std::array<double, 30> ring{};                  // energies of the last 30 sub-blocks
    std::uint64_t ring_count = 0;
    double ring_sum = 0.0;
    std::uint64_t next_short_term = 24000;
    std::array<std::array<RendererBiquad, 2>, 6> filters{};
    std::uint64_t stride = 12;
    double sub_block_energy = 0.0;
    std::uint64_t sub_block_frames = 0;
    std::uint64_t completed_sub_blocks = 0;
    std::uint64_t total_frames = 0;
    std::uint64_t next_block = 19200;
    std::array<double, 4> last_four{};
};

// A fresh meter for frames of `stride` samples (at least 6) whose first six are the
// 5.1 feeds L, R, C, LFE, Ls, Rs. The loudness measurement uses stride 12.
RendererMeter new_renderer_meter(std::uint64_t stride = 12);

// Feed interleaved frames; a trailing partial frame is ignored.
void push_frames(RendererMeter& meter, std::span<const float> samples);

struct RendererLoudness {
    std::optional<double> integrated_lufs;
    std::optional<double> range_lu;
};

// Finish the meter and read integrated loudness and loudness range. Call once per
// meter: the short-term history is consumed.
RendererLoudness renderer_integrated_and_range(RendererMeter& meter);

}  // namespace tavik
