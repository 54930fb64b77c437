#pragma once
// Absolute values of stored samples on a full-scale-1.0 scale, read straight from the data
// chunk's bytes, so that the strip's peaks are exact for every supported format (a float32
// conversion would round 24- and 32-bit integers and 64-bit floats).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavik {

// Each takes at least the sample's width in bytes (little-endian). Integers are sign-extended
// and scaled in double, so the most negative value reads exactly 1.0; floats keep NaN as NaN
// and an infinity as +inf.
double abs_sample_i16(std::span<const std::byte> b);
double abs_sample_i24(std::span<const std::byte> b);
double abs_sample_i32(std::span<const std::byte> b);
double abs_sample_f32(std::span<const std::byte> b);
double abs_sample_f64(std::span<const std::byte> b);

using AbsSampleReader = double (*)(std::span<const std::byte>);

// The reader for a format tag (extensible already resolved) and bit depth: integer PCM 16,
// 24, 32 and IEEE float 32, 64; nullptr for anything else.
AbsSampleReader abs_sample_reader(std::uint16_t format_tag, std::uint16_t bits_per_sample);

// "unsupported PCM format for object removal (tag 0x0001, 8 bits)"
std::string unsupported_pcm_format_message(std::uint16_t format_tag, std::uint16_t bits_per_sample);

// The exact sample peaks of chosen tracks, in dBFS, one per track in the order asked for:
// -inf for a track of zeros, +inf for one holding a NaN (it cannot be shown to be quiet).
struct ExactPeaks {
    std::vector<std::uint32_t> tracks;
    std::vector<double> peak_dbfs;
    bool operator==(const ExactPeaks&) const = default;
};

// Gathers ExactPeaks from raw blocks of whole frames as the data chunk holds them (the
// strip's peak scan and the one read of a check both feed it). Tracks are 1-based and
// within the channel count.
class ExactPeakMeter {
public:
    ExactPeakMeter(std::uint16_t channels, std::uint16_t bits_per_sample, AbsSampleReader reader,
                   std::vector<std::uint32_t> tracks);
    // Whole frames; a trailing partial frame is ignored.
    void add_raw(std::span<const std::byte> frames);
    std::size_t frame_bytes() const { return frame_bytes_; }
    ExactPeaks finish() const;

private:
    using Updater = void (*)(std::span<const std::byte>, std::size_t, std::size_t, std::span<const std::size_t>,
                             std::span<double>);
    std::size_t frame_bytes_;
    Updater update_;
    std::vector<std::uint32_t> tracks_;
    std::vector<std::size_t> offsets_;
    std::vector<double> peaks_;
};

}  // namespace tavik
