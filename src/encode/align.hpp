#pragma once
// Where the captured rendition sits in time against the master render and how much
// louder it is: a coarse lag from 5 ms RMS envelopes, a sample-exact lag per channel by
// FFT cross-correlation around it, their median, and least-squares gains. Also the
// lag-constancy probe, which measures the left channel's lag again in five windows
// spread over the programme to catch a capture that dropped or repeated frames.
//
// Lags are signed sample counts: lag L means capture frame t carries master frame
// t - L (positive: the capture is late).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "encode/capture.hpp"
#include "encode/encode_report.hpp"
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

struct FineLag {
    std::int64_t lag_samples = 0;
    double corr = 0.0;
};

// The best lag of one channel within coarse_lag ± one envelope block, for the master
// window [start, start + length).
std::optional<FineLag> fine_channel_lag(const RenderedPcm& master, const MappedCapture& capture, std::size_t channel,
                                        std::uint64_t start, std::uint64_t length, std::int64_t coarse_lag);

// The element at n / 2 of the sorted lags (the upper median for an even count).
std::optional<std::int64_t> median_lag(std::vector<std::int64_t> lags);
// The lags, in channel order, of the listed channels that have one.
std::vector<std::int64_t> collect_reliable_lags(const std::array<std::optional<std::int64_t>, kBusChannels>& lags,
                                                std::span<const std::size_t> channels);

// The least-squares factor that brings the capture onto the master over the listed
// channels, each at its own lag; absent when it cannot be formed.
std::optional<double> channel_gain(const RenderedPcm& master, const MappedCapture& capture,
                                   std::span<const std::size_t> channels,
                                   const std::array<std::int64_t, kBusChannels>& lags);

using AlignResult = std::variant<Alignment, EncodeBlock>;
// The alignment, or the no_alignment block with the coarse peak.
AlignResult align_capture(const RenderedPcm& master, const MappedCapture& capture);

using ProbeResult = std::variant<LagConstancyProbe, EncodeBlock>;
// The probe record, or the capture_dropout block at the first window whose lag differs
// from the global lag.
ProbeResult probe_lag_constancy(const RenderedPcm& master, const MappedCapture& capture, const Alignment& alignment);

}  // namespace tavik::encode
