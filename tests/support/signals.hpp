#pragma once
// Test signals: sines at a dBFS level, seeded white and pink noise, silence, non-finite
// samples, and interleaving. Every generator is deterministic.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavik::test {

// Linear amplitude of a level in dBFS (peak): 10^(dbfs / 20).
double dbfs_to_amplitude(double dbfs);

// `frames` samples of a sine whose peak is at `dbfs` (0 dBFS = amplitude 1.0), computed in double.
std::vector<float> sine(double freq_hz, double dbfs, std::uint32_t rate, std::size_t frames, double phase_rad = 0.0);

// Uniform white noise in [-peak, peak) with peak = 10^(dbfs/20), from a seeded generator.
std::vector<float> white_noise(std::size_t frames, double dbfs, std::uint64_t seed);

// Pink (1/f) noise, scaled so that its largest absolute sample sits at `dbfs`.
std::vector<float> pink_noise(std::size_t frames, double dbfs, std::uint64_t seed);

std::vector<float> silence(std::size_t frames);

// Replace sample `index` with NaN, +Inf or -Inf.
void inject_nan(std::span<float> samples, std::size_t index);
void inject_inf(std::span<float> samples, std::size_t index, bool negative = false);

// Channels of equal length → interleaved frames; and one channel back out of them.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);
std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels, std::size_t index);

// The same signal in `channels` channels, or a signal in one channel and silence elsewhere.
std::vector<float> repeat_channels(std::span<const float> mono, std::size_t channels);
std::vector<float> only_channel(std::span<const float> mono, std::size_t channels, std::size_t index);

}  // namespace tavik::test
