/*
 * Compares PeakScan, fed in blocks, with ExactPeakMeter, fed in one go, for five sample formats.
 * frames_of builds the same four-track signal for each format. One scan keeps all tracks, while
 * the other has a limit of -60 dBFS and must drop the tracks that pass it without disturbing the
 * rest.
 */
#include "strip/peak_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

// Frames of 4 channels: track 1 all zeros, track 2 zero but for one quiet sample in the
// last block, track 3 loud from the first frame, track 4 a NaN (float) or the most
// negative value (integer) in the middle.
std::vector<std::byte> frames_of(std::uint16_t bits, bool is_float, std::size_t frames) {
    const std::size_t bps = bits / 8;
    std::vector<std::byte> out(frames * 4 * bps);
    const auto put = [&](std::size_t f, std::size_t ch, double v) {
        std::byte* p = out.data() + (f * 4 + ch) * bps;
        if (is_float && bits == 32) {
            const float x = static_cast<float>(v);
            std::memcpy(p, &x, 4);
        } else if (is_float) {
            std::memcpy(p, &v, 8);
        } else {
            const auto x = static_cast<std::int64_t>(std::llround(std::clamp(v, -1.0, 1.0 - 1e-9) * std::ldexp(1.0, bits - 1)));
            // Written low byte first, one at a time, as 24-bit samples have no integer type of
            // their own.
            for (std::size_t b = 0; b < bps; ++b) p[b] = static_cast<std::byte>((x >> (8 * b)) & 0xFF);
        }
    };
    for (std::size_t f = 0; f < frames; ++f) put(f, 2, 0.5 * std::sin(0.01 * double(f)) + 0.25);
    // At 16 bits this rounds to 0 (3e-6 * 32768 is about 0.1), at 24 bits to 25. The last check
    // therefore asks only for a peak below -100 dBFS, which minus infinity also meets.
    put(frames - 1, 1, 3e-6);
    // Frame 500 falls into the second block, so track 4 is still silent when the first one ends.
    put(frames / 2, 3, is_float ? std::numeric_limits<double>::quiet_NaN() : -1.0);
    return out;
}

TEST(PeakScan, GivesTheMeterPeaksAndLeavesOutRetiredTracks) {
    const struct {
        std::uint16_t bits;
        bool is_float;
        AbsSampleReader reader;
    } formats[] = {{16, false, abs_sample_i16}, {24, false, abs_sample_i24}, {32, false, abs_sample_i32},
                   {32, true, abs_sample_f32}, {64, true, abs_sample_f64}};
    const std::vector<std::uint32_t> tracks = {1, 2, 3, 4};
    for (const auto& fmt : formats) {
        SCOPED_TRACE(testing::Message() << fmt.bits << (fmt.is_float ? " float" : " int"));
        const std::size_t frames = 1000, frame_bytes = 4 * (fmt.bits / 8u);
        const auto bytes = frames_of(fmt.bits, fmt.is_float, frames);
        ExactPeakMeter meter(4, fmt.bits, fmt.reader, tracks);
        meter.add_raw(bytes);
        const ExactPeaks expected = meter.finish();
        PeakScan all(4, fmt.bits, fmt.reader, tracks), retiring(4, fmt.bits, fmt.reader, tracks, -60.0);
        // 301 does not divide 1000, so the last block is a short one of 97 frames. Blocks are cut
        // between frames, never inside one.
        for (std::size_t f = 0; f < frames; f += 301) {
            const auto block = std::span(bytes).subspan(f * frame_bytes, std::min<std::size_t>(301, frames - f) * frame_bytes);
            all.add_raw(block);
            retiring.add_raw(block);
        }
        EXPECT_EQ(all.finish(), expected);
        // Tracks 3 and 4 pass -60 dBFS and are left out; 1 and 2 keep their exact peaks.
        EXPECT_EQ(retiring.finish(), (ExactPeaks{{1, 2}, {expected.peak_dbfs[0], expected.peak_dbfs[1]}}));
        EXPECT_EQ(expected.peak_dbfs[0], -std::numeric_limits<double>::infinity());
        EXPECT_LT(expected.peak_dbfs[1], -100.0);
    }
}

}  // namespace
}  // namespace tavik::strip
