#pragma once
// Where the captured rendition sits in time against the master render and how much
// louder it is: a coarse lag from 5 ms RMS envelopes, a sample-exact lag per channel by
// FFT cross-correlation around it, their median, and least-squares gains. Also the
// lag-constancy probe, which measures the left channel's lag again in five windows
// spread over the programme to catch a capture that dropped or repeated frames.
//
// Lags are signed sample counts: lag L means capture frame t carries master frame
// t - L (positive: the capture is late).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/parallel.hpp"
#include "encode/capture.hpp"
#include "encode/encode_report.hpp"
#include "encode/frames.hpp"
#include "measure/render.hpp"

namespace tavik::encode {

// The channels that decide the global lag and gain: L, R, C, Ls, Rs, Lrs, Rrs.
inline constexpr std::array<std::size_t, 7> LAG_CHANNELS{0, 1, 2, 4, 5, 6, 7};
inline constexpr double kCorrelationFloor = 0.5;
inline constexpr std::int64_t kCoarseSearchBlocks = 2000;
inline constexpr std::uint64_t kFineWindowMax = 262144;

// Envelope block: 5 ms at the rate, rounded half away from zero (240 at 48 kHz).
std::uint64_t envelope_block(std::uint32_t sample_rate);

// Block RMS of the per-frame sum of all channels of an interleaved signal.
std::vector<double> envelope(std::span<const float> samples, std::uint64_t channels, std::uint64_t frames,
                             std::uint32_t sample_rate);
// The same of a whole 12-channel signal, read piece by piece.
std::vector<double> envelope(const BusFrames& signal);

struct FineLag {
    std::int64_t lag_samples = 0;
    double corr = 0.0;
};

// The best lag of one channel within coarse_lag ± one envelope block, for the master
// window [start, start + length).
std::optional<FineLag> fine_channel_lag(const BusFrames& master, const BusFrames& capture, std::size_t channel,
                                        std::uint64_t start, std::uint64_t length, std::int64_t coarse_lag);

// The element at n / 2 of the sorted lags (the upper median for an even count).
std::optional<std::int64_t> median_lag(std::vector<std::int64_t> lags);
// The lags, in channel order, of the listed channels that have one.
std::vector<std::int64_t> collect_reliable_lags(const std::array<std::optional<std::int64_t>, kBusChannels>& lags,
                                                std::span<const std::size_t> channels);

// The least-squares factor that brings the capture onto the master over the listed
// channels, each at its own lag; absent when it cannot be formed.
std::optional<double> channel_gain(const BusFrames& master, const BusFrames& capture,
                                   std::span<const std::size_t> channels,
                                   const std::array<std::int64_t, kBusChannels>& lags);

using AlignResult = std::variant<Alignment, EncodeBlock>;
// The alignment, or the no_alignment block with the coarse peak.
AlignResult align_capture(const BusFrames& master, const BusFrames& capture);

using ProbeResult = std::variant<LagConstancyProbe, EncodeBlock>;
// The probe record, or the capture_dropout block at the first window whose lag differs
// from the global lag.
ProbeResult probe_lag_constancy(const BusFrames& master, const CaptureFrames& capture, const Alignment& alignment);

// Streams the master in pieces beside the capture at each channel's lag. For every piece
// and channel ch, `visit(ch, i0, i1, m, c)` gets the master frames [i0, i1) that have a
// capture frame at i + lags[ch] (possibly none), with m(i) and c(i) reading the master
// and capture samples of frame i on that channel. Buffers are reused from piece to piece.
// With `concurrent`, the channels of one piece are visited at the same time: visits of
// different channels must then share nothing.
template <typename Visit>
void lagged_pass(const BusFrames& master, const BusFrames& capture, const std::array<std::int64_t, kBusChannels>& lags,
                 Visit&& visit, bool concurrent = false);

// ---------------------------------------------------------------------------------------

template <typename Visit>
void lagged_pass(const BusFrames& master, const BusFrames& capture, const std::array<std::int64_t, kBusChannels>& lags,
                 Visit&& visit, bool concurrent) {
    const auto mframes = static_cast<std::int64_t>(master.frames());
    const auto cframes = static_cast<std::int64_t>(capture.frames());
    const std::int64_t lmin = *std::min_element(lags.begin(), lags.end());
    const std::int64_t lmax = *std::max_element(lags.begin(), lags.end());
    const auto piece = static_cast<std::int64_t>(kFramesPerPiece);
    std::vector<float> mbuf;
    std::vector<float> cbuf;
    for (std::int64_t i0 = 0; i0 < mframes; i0 += piece) {
        const std::int64_t i1 = std::min(mframes, i0 + piece);
        mbuf.resize(static_cast<std::size_t>(i1 - i0) * kBusChannels);
        master.read(static_cast<std::uint64_t>(i0), mbuf);
        const std::int64_t a = std::clamp<std::int64_t>(i0 + lmin, 0, cframes);
        const std::int64_t b = std::clamp<std::int64_t>(i1 + lmax, a, cframes);
        cbuf.resize(static_cast<std::size_t>(b - a) * kBusChannels);
        if (b > a) capture.read(static_cast<std::uint64_t>(a), cbuf);
        const auto one = [&](std::size_t ch) {
            const std::int64_t l = lags[ch];
            const std::int64_t lo = std::max({i0, -l, std::int64_t{0}});
            const std::int64_t hi = std::max(lo, std::min(i1, cframes - l));
            const float* m = mbuf.data() + ch;
            const float* c = cbuf.data() + ch;
            const auto m_at = [m, i0](std::int64_t i) { return m[static_cast<std::size_t>(i - i0) * kBusChannels]; };
            const auto c_at = [c, l, a](std::int64_t i) { return c[static_cast<std::size_t>(i + l - a) * kBusChannels]; };
            visit(ch, lo, hi, m_at, c_at);
        };
        if (concurrent) {
            std::vector<std::function<void()>> tasks;
            tasks.reserve(kBusChannels);
            for (std::size_t ch = 0; ch < kBusChannels; ++ch) tasks.emplace_back([&one, ch] { one(ch); });
            run_concurrently(tasks);
        } else {
            for (std::size_t ch = 0; ch < kBusChannels; ++ch) one(ch);
        }
        master.check_cancelled();
        capture.check_cancelled();
    }
}

}  // namespace tavik::encode
