#pragma once
// The true-peak meter's single-precision estimate filters, apart from the meter so that the
// forms of each processor tier (true_peak_forms.hpp) can take them without the meter's class.
#include <cstdint>

namespace tavik {

// The library's filters rounded to single precision for the cheap estimate, set up
// once: three phases of 12 taps (4x), one of 24 (2x), and for 4x, where the rounded
// outer phases mirror each other and the middle one is symmetric, the halved sums
// and differences of the outer ones and the middle one's first half.
struct TruePeakEstimateTaps {
    enum class Form : std::uint8_t { none, three, one } form = Form::none;
    bool mirrored = false;
    float three[3][12] = {};
    float one[1][24] = {};
    float sum[6] = {};
    float diff[6] = {};
    float middle[6] = {};
};

}  // namespace tavik
