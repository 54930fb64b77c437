#pragma once
// Synthetic masters and captures for the encode tests: a 12-channel render of
// independent, slowly modulated noise, and captures made from it by delay, gain, lost
// or repeated frames and channel edits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "encode/capture.hpp"
#include "measure/render.hpp"
#include "support/signals.hpp"

namespace tavik::encode::test_fixtures {

// Independent noise per channel under a common swell (and a slower one of its own), so
// the programme envelope has a shape to align on. Channels listed as silent stay 0.
inline RenderedPcm make_master(std::uint32_t rate, std::uint64_t frames, std::uint64_t seed = 1,
                               std::vector<std::size_t> silent = {}, double swell_hz = 1.7) {
    RenderedPcm m;
    m.sample_rate = rate;
    m.frames = frames;
    m.channels = 12;
    m.samples.assign(frames * 12, 0.0f);
    for (std::size_t ch = 0; ch < 12; ++ch) {
        if (std::find(silent.begin(), silent.end(), ch) != silent.end()) continue;
        const auto noise = tavik::test::white_noise(frames, -12.0, seed * 100 + ch);
        for (std::uint64_t f = 0; f < frames; ++f) {
            const double t = static_cast<double>(f) / rate;
            const double swell = 0.5 + 0.5 * std::sin(2.0 * 3.141592653589793 * swell_hz * t);
            const double own = 0.6 + 0.4 * std::sin(2.0 * 3.141592653589793 * (0.7 + 0.13 * ch) * t + ch);
            const double env = (0.05 + 0.95 * swell * swell * swell) * own;
            m.samples[f * 12 + ch] = static_cast<float>(noise[f] * env);
        }
    }
    return m;
}

// A capture in bus order: master frame i lands on capture frame i + delay (frames before
// the start are silence), scaled by `gain`.
inline MappedCapture capture_of(const RenderedPcm& m, std::int64_t delay = 0, double gain = 1.0,
                                std::int64_t extra_tail = 0) {
    MappedCapture c;
    c.sample_rate = m.sample_rate;
    c.sidecar.channels = 12;
    c.sidecar.sample_rate = m.sample_rate;
    c.channel_map = load_channel_map();
    const std::int64_t frames = static_cast<std::int64_t>(m.frames) + delay + extra_tail;
    c.frames = static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0));
    c.samples.assign(c.frames * 12, 0.0f);
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(c.frames); ++t) {
        const std::int64_t i = t - delay;
        if (i < 0 || i >= static_cast<std::int64_t>(m.frames)) continue;
        for (std::size_t ch = 0; ch < 12; ++ch)
            c.samples[t * 12 + ch] = static_cast<float>(m.samples[i * 12 + ch] * gain);
    }
    return c;
}

// Applies `edit` to one channel's samples of an interleaved buffer.
inline void edit_channel(std::vector<float>& interleaved, std::size_t ch, const std::function<void(std::vector<float>&)>& edit) {
    const std::size_t frames = interleaved.size() / 12;
    std::vector<float> one(frames);
    for (std::size_t f = 0; f < frames; ++f) one[f] = interleaved[f * 12 + ch];
    edit(one);
    for (std::size_t f = 0; f < frames && f < one.size(); ++f) interleaved[f * 12 + ch] = one[f];
}

}  // namespace tavik::encode::test_fixtures
