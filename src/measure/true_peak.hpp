#pragma once
// Sample and true peaks of any number of channels, read the way the platform loudness
// meter reads them, but vectorised across channels so that a 128-channel master costs
// seconds instead of minutes.
//
//   TruePeakMeter m(channels, 48000);   // declared rate: 4x oversampling below 96 kHz
//   m.add_frames(block);                // interleaved frames of `channels` samples
//   m.flush_tail();                     // 12 silent frames release the filter's tail
//   m.peak(c);                          // linear: the larger of true and sample peak
//
// The oversampling is the loudness library's own polyphase interpolator: a 49-tap
// Hann-windowed sinc split into one sub-filter per phase, coefficients computed with the
// same expressions, each output summed in double precision tap by tap in the same order
// and rounded to single precision with denormal results flushed to zero, as the library
// does. So every reading is the library's, bit for bit; a test keeps the library as the
// reference. Integrated loudness and range stay with the library.
//
// Only an output above what its channel already reads can change the reading, so spans
// of 64 frames are interpolated that way only where they might raise it: a span whose
// largest input times the filter's gain stays at or below the reading is left out, and
// so is one whose single-precision estimate plus its error bound does. Programme that
// stays below its loudest moments costs a fraction of the full interpolation.
//
// One meter may also read a range of channels out of wider frames (`add_frames` with a
// stride), so that several threads can share one interleaved block, each with its own
// meter over its own channels.
//
// The interpolation is built plain and for AVX2 and AVX-512, each tier's form in a file of its
// own (true_peak_forms.hpp); the meter runs the process's tier (core/cpu.hpp), every one
// giving the same reading.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cpu.hpp"
#include "measure/true_peak_taps.hpp"

namespace tavik {

class TruePeakMeter {
public:
    // A meter for `channels` channels at the declared rate: 4x oversampling below
    // 96 kHz, 2x below 192 kHz, none from 192 kHz on (true peak = sample peak). `tier`: the
    // interpolation's form; the process's tier but in the tests.
    TruePeakMeter(std::size_t channels, std::uint32_t declared_rate, CpuTier tier = cpu_tier());

    std::size_t channels() const { return channels_; }
    // The oversampling factor (4, 2 or 1).
    unsigned factor() const { return factor_; }

    // Whole frames of `channels()` interleaved samples (a trailing partial frame is
    // ignored).
    void add_frames(std::span<const float> frames) { add_frames(frames, channels_, 0); }
    // Whole frames of `stride` interleaved samples, of which this meter reads channels
    // first .. first + channels() - 1 (which must lie inside the stride).
    void add_frames(std::span<const float> frames, std::size_t stride, std::size_t first);
    // Twelve frames of silence, so that the interpolator releases the last samples.
    void flush_tail();

    // Largest absolute sample of channel c (NaN ignored), linear.
    double sample_peak(std::size_t c) const;
    // The larger of the channel's oversampled peak and its sample peak, linear.
    double peak(std::size_t c) const;

    // The sub-filter coefficients (phase by phase, in summing order) and their delays
    // in input frames; for tests.
    struct Phase {
        std::vector<double> coeff;
        std::vector<unsigned> delay;
    };
    const std::vector<Phase>& phases() const { return phases_; }

    // The cheap estimate's filters (measure/true_peak_taps.hpp).
    using EstimateTaps = TruePeakEstimateTaps;

private:
    CpuTier tier_;
    std::size_t channels_;
    std::size_t padded_;  // channels rounded up to whole vector groups of eight
    unsigned factor_;
    std::vector<Phase> phases_;
    std::vector<std::size_t> computed_;  // the phases that are not the plain input
    std::size_t history_ = 0;           // input frames the interpolator looks back
    double bound_gain_ = 0.0;           // no interpolated sample exceeds this times its largest input
    EstimateTaps estimate_;
    std::vector<float> past_;           // history_ past inputs of each band in turn, oldest first
    std::vector<float> sample_peak_;    // padded_
    std::vector<float> true_peak_;      // padded_
    std::vector<float> work_;           // (history_ + chunk) x band inputs, reused
    std::vector<double> exact_;         // a span's inputs in double precision, reused
};

}  // namespace tavik
