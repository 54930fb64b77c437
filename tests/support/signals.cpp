/*
 * Generates mono float signals and moves them in and out of interleaved buffers. Sine and noise
 * work in double from a dBFS level turned into an amplitude, and narrow to float at the end; noise
 * depends only on its arguments, through a local generator. The interleaving helpers share one
 * layout: channel c of frame f sits at f * channels + c.
 */
#include "support/signals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace tavik::test {

namespace {

// splitmix64: tiny, seedable and identical on every platform (unlike the std distributions).
struct Rng {
    std::uint64_t state;
    // Adding the constant before mixing makes a seed of 0 usable, and the unsigned wrap-around is
    // well defined. `uniform` keeps the top 53 bits, scales them to [0, 2) and subtracts 1.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }
};

}  // namespace

// -20 dBFS gives 0.1; a level above 0 gives more than 1.0.
double dbfs_to_amplitude(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

std::vector<float> sine(double freq_hz, double dbfs, std::uint32_t rate, std::size_t frames, double phase_rad) {
    const double amp = dbfs_to_amplitude(dbfs);
    // Radians per sample. The phase is computed from the index, so no rounding error builds up.
    // The peak is reached only if a sample lands on a crest: 12 kHz at 48 kHz gives 0, amp, 0,
    // -amp, but with a phase of pi/4 no sample exceeds about 0.707 amp.
    const double w = 2.0 * std::numbers::pi * freq_hz / rate;
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amp * std::sin(w * static_cast<double>(i) + phase_rad));
    return out;
}

// Here the level bounds the samples and the largest one may lie below it; pink_noise scales to its
// measured peak instead.
std::vector<float> white_noise(std::size_t frames, double dbfs, std::uint64_t seed) {
    const double amp = dbfs_to_amplitude(dbfs);
    Rng rng{seed};
    std::vector<float> out(frames);
    for (auto& x : out) x = static_cast<float>(amp * rng.uniform());
    return out;
}

std::vector<float> pink_noise(std::size_t frames, double dbfs, std::uint64_t seed) {
    // Paul Kellet's economy filter over white noise, then normalised to the requested peak.
    Rng rng{seed};
    // Held in double until the peak of the whole run is known.
    std::vector<double> tmp(frames);
    double b0 = 0, b1 = 0, b2 = 0;
    for (auto& y : tmp) {
        const double w = rng.uniform();
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        y = b0 + b1 + b2 + w * 0.1848;
    }
    double peak = 0;
    for (double y : tmp) peak = std::max(peak, std::abs(y));
    // An empty run has peak 0; the test avoids dividing by it.
    const double scale = peak > 0 ? dbfs_to_amplitude(dbfs) / peak : 0.0;
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(tmp[i] * scale);
    return out;
}

std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames, 0.0f); }

// `index` counts samples, not frames, so in an interleaved buffer it is frame * channels +
// channel.
void inject_nan(std::span<float> samples, std::size_t index) {
    samples[index] = std::numeric_limits<float>::quiet_NaN();
}

void inject_inf(std::span<float> samples, std::size_t index, bool negative) {
    samples[index] = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    // Must come before front(), which needs at least one channel.
    if (channels.empty()) return {};
    const std::size_t frames = channels.front().size();
    for (const auto& c : channels)
        if (c.size() != frames) throw std::runtime_error("interleave: channels differ in length");
    std::vector<float> out(frames * channels.size());
    // Channels {1, 2} and {3, 4} become 1, 3, 2, 4.
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels.size(); ++c) out[f * channels.size() + c] = channels[c][f];
    return out;
}

// `channels` must not be 0, as it is both divisor and step. With two channels, index 1 takes
// samples 1, 3, 5 and so on.
std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels, std::size_t index) {
    std::vector<float> out;
    out.reserve(interleaved.size() / channels);
    for (std::size_t i = index; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

std::vector<float> repeat_channels(std::span<const float> mono, std::size_t channels) {
    std::vector<float> out(mono.size() * channels);
    for (std::size_t f = 0; f < mono.size(); ++f)
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = mono[f];
    return out;
}

// `index` must be below `channels`; otherwise a sample would land in a later frame, and the last
// one past the end.
std::vector<float> only_channel(std::span<const float> mono, std::size_t channels, std::size_t index) {
    std::vector<float> out(mono.size() * channels, 0.0f);
    for (std::size_t f = 0; f < mono.size(); ++f) out[f * channels + index] = mono[f];
    return out;
}

}  // namespace tavik::test
