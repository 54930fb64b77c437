#include "strip/peak_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <limits>

namespace tavik::strip {
namespace {

// Every frame's bytes OR-ed together, byte for byte: a track's bytes there are all zero
// exactly when its samples in the frames are. The block is read as rows of whole words
// that are also whole frames (lcm(frame, 8) bytes), so the one pass over it goes a word at
// a time however wide the frames, and the row's bytes are folded onto one frame at the end.
void or_frames(const std::byte* p, std::size_t frames, std::size_t frame_bytes, std::vector<std::uint8_t>& out) {
    const std::size_t row = std::lcm(frame_bytes, sizeof(std::uint64_t)), words = row / sizeof(std::uint64_t);
    const std::size_t total = frames * frame_bytes, rows = total / row;
    std::vector<std::uint64_t> acc(words, 0);
    std::uint64_t* __restrict a = acc.data();
    for (std::size_t r = 0; r < rows; ++r, p += row)
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t v;
            std::memcpy(&v, p + w * sizeof v, sizeof v);
            a[w] |= v;
        }
    std::vector<std::uint8_t> bytes(row);
    std::memcpy(bytes.data(), acc.data(), row);
    for (std::size_t i = 0; i < total - rows * row; ++i) bytes[i] |= static_cast<std::uint8_t>(p[i]);
    out.assign(frame_bytes, 0);
    for (std::size_t i = 0; i < row; ++i) out[i % frame_bytes] |= bytes[i];
}

}  // namespace

PeakScan::PeakScan(std::uint16_t channels, std::uint16_t bits_per_sample, AbsSampleReader reader,
                   std::vector<std::uint32_t> tracks, std::optional<double> retire_above_dbfs)
    : channels_(channels), bits_(bits_per_sample), reader_(reader), tracks_(std::move(tracks)),
      retire_above_(retire_above_dbfs), peak_dbfs_(tracks_.size(), -std::numeric_limits<double>::infinity()),
      retired_(tracks_.size(), false) {}

void PeakScan::add_raw(std::span<const std::byte> frames) {
    const std::size_t sample_bytes = bits_ / 8u, frame_bytes = std::size_t{channels_} * sample_bytes;
    if (frame_bytes == 0) return;
    const std::size_t n = frames.size() / frame_bytes;
    if (std::all_of(retired_.begin(), retired_.end(), [](bool r) { return r; })) return;
    std::vector<std::uint8_t> acc;
    or_frames(frames.data(), n, frame_bytes, acc);
    std::vector<std::uint32_t> live;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        const auto sample = std::span(acc).subspan((tracks_[i] - 1) * sample_bytes, sample_bytes);
        if (retired_[i] || std::all_of(sample.begin(), sample.end(), [](std::uint8_t b) { return b == 0; })) continue;
        live.push_back(tracks_[i]);
        at.push_back(i);
    }
    if (live.empty()) return;
    ExactPeakMeter meter(channels_, bits_, reader_, std::move(live));
    meter.add_raw(frames);
    const ExactPeaks part = meter.finish();
    for (std::size_t j = 0; j < at.size(); ++j) {
        double& peak = peak_dbfs_[at[j]];
        // The peak in dBFS of the larger sample is the larger peak: the same figure as one
        // meter over every block.
        peak = std::max(peak, part.peak_dbfs[j]);
        if (retire_above_ && peak > *retire_above_) retired_[at[j]] = true;
    }
}

ExactPeaks PeakScan::finish() const {
    ExactPeaks out;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (retired_[i]) continue;
        out.tracks.push_back(tracks_[i]);
        out.peak_dbfs.push_back(peak_dbfs_[i]);
    }
    return out;
}

}  // namespace tavik::strip
