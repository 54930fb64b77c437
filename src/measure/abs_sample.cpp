/*
 * Reads absolute sample values from raw PCM bytes and gathers the peaks of chosen tracks. A caller
 * gets a reader from abs_sample_reader, handles nullptr, and passes the reader to ExactPeakMeter,
 * which selects a loop compiled for it. add_raw raises linear peaks block by block; finish
 * converts a copy to dBFS, so more blocks may follow.
 */
#include "measure/abs_sample.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/bytes.hpp"

namespace tavik {
double abs_sample_i16(std::span<const std::byte> b) {
    // Going through uint16_t keeps the bit pattern: bytes 00 80 give 0x8000, then -32768, and
    // finally 1.0.
    const auto x = static_cast<std::int16_t>(static_cast<std::uint16_t>(little_endian(b, 2)));
    return std::fabs(static_cast<double>(x)) * 0x1p-15;
}

double abs_sample_i24(std::span<const std::byte> b) {
    std::int32_t x = static_cast<std::int32_t>(little_endian(b, 3));
    // Bit 23 is the sign. 0xFFFFFF less 0x1000000 is -1, which scales to 2^-23.
    if (x & 0x800000) x -= 0x1000000;
    return std::fabs(static_cast<double>(x)) * 0x1p-23;
}

double abs_sample_i32(std::span<const std::byte> b) {
    const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(b, 4)));
    // The sign is dropped in double because 2147483648 does not fit in int32_t.
    return std::fabs(static_cast<double>(x)) * 0x1p-31;
}

double abs_sample_f32(std::span<const std::byte> b) {
    // Clearing the top bit drops the sign: 0xBF000000 (-0.5) becomes 0x3F000000 (0.5).
    const auto bits = static_cast<std::uint32_t>(little_endian(b, 4)) & 0x7FFFFFFFu;
    return static_cast<double>(std::bit_cast<float>(bits));
}

double abs_sample_f64(std::span<const std::byte> b) {
    return std::bit_cast<double>(little_endian(b, 8) & 0x7FFFFFFFFFFFFFFFull);
}

AbsSampleReader abs_sample_reader(std::uint16_t format_tag, std::uint16_t bits_per_sample) {
    if (format_tag == 1) {
        if (bits_per_sample == 16) return abs_sample_i16;
        if (bits_per_sample == 24) return abs_sample_i24;
        if (bits_per_sample == 32) return abs_sample_i32;
    } else if (format_tag == 3) {
        if (bits_per_sample == 32) return abs_sample_f32;
        if (bits_per_sample == 64) return abs_sample_f64;
    }
    return nullptr;
}

std::string unsupported_pcm_format_message(std::uint16_t format_tag, std::uint16_t bits_per_sample) {
    return fmt::format("unsupported PCM format for object removal (tag {:#06x}, {} bits)", format_tag,
                       bits_per_sample);
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// With the reader as a template argument, the call per sample is fixed at compile time.
template <AbsSampleReader Read>
void update_peaks(std::span<const std::byte> block, std::size_t frames, std::size_t frame_bytes,
                  std::span<const std::size_t> offsets, std::span<double> peaks) {
    for (std::size_t f = 0; f < frames; ++f) {
        const auto frame = block.subspan(f * frame_bytes, frame_bytes);
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            const double v = Read(frame.subspan(offsets[k]));
            // A NaN fails every > test and would go unnoticed, so it is stored as infinity, which
            // no later sample can exceed.
            if (std::isnan(v)) peaks[k] = kInf;
            else if (v > peaks[k]) peaks[k] = v;
        }
    }
}

}  // namespace

// The reader must be non-null and match bits_per_sample. peaks_ takes its size from tracks_, so
// tracks_ must stay declared before it.
ExactPeakMeter::ExactPeakMeter(std::uint16_t channels, std::uint16_t bits_per_sample, AbsSampleReader reader,
                               std::vector<std::uint32_t> tracks)
    : frame_bytes_(std::size_t{channels} * (bits_per_sample / 8u)), tracks_(std::move(tracks)),
      peaks_(tracks_.size(), 0.0) {
    if (reader == abs_sample_i16) update_ = update_peaks<abs_sample_i16>;
    else if (reader == abs_sample_i24) update_ = update_peaks<abs_sample_i24>;
    else if (reader == abs_sample_i32) update_ = update_peaks<abs_sample_i32>;
    else if (reader == abs_sample_f32) update_ = update_peaks<abs_sample_f32>;
    else update_ = update_peaks<abs_sample_f64>;
    const std::size_t sample_bytes = bits_per_sample / 8u;
    // Track 3 at 24 bits starts at byte (3 - 1) * 3 = 6 of the frame.
    for (std::uint32_t t : tracks_) offsets_.push_back((t - 1) * sample_bytes);
}

void ExactPeakMeter::add_raw(std::span<const std::byte> frames) {
    // Zero channels or fewer than 8 bits give a frame of 0 bytes, which would divide by zero
    // below.
    if (frame_bytes_ == 0) return;
    update_(frames, frames.size() / frame_bytes_, frame_bytes_, offsets_, peaks_);
}

ExactPeaks ExactPeakMeter::finish() const {
    ExactPeaks out{tracks_, peaks_};
    // A peak of 0.5 gives about -6.02 dBFS, and infinity stays infinite.
    for (double& p : out.peak_dbfs) p = p > 0.0 ? 20.0 * std::log10(p) : -kInf;
    return out;
}

}  // namespace tavik
