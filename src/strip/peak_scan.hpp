#pragma once
// The exact sample peaks of some tracks over a stream of raw blocks of whole frames, as
// ExactPeakMeter gives them, without decoding what cannot change them: a track whose
// bytes in a block are all zero is not decoded there (a zero sample raises no peak), and a
// track whose peak has passed `retire_above_dbfs` (when given) is measured no further and
// left out of the result, for the plan, which needs no exact peak of a track far too loud
// to be silent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "measure/abs_sample.hpp"

namespace tavik::strip {

class PeakScan {
public:
    PeakScan(std::uint16_t channels, std::uint16_t bits_per_sample, AbsSampleReader reader,
             std::vector<std::uint32_t> tracks, std::optional<double> retire_above_dbfs = std::nullopt);
    // Whole frames; a trailing partial frame is ignored.
    void add_raw(std::span<const std::byte> frames);
    // The peaks of the tracks still measured, in the order given.
    ExactPeaks finish() const;

private:
    std::uint16_t channels_;
    std::uint16_t bits_;
    AbsSampleReader reader_;
    std::vector<std::uint32_t> tracks_;
    std::optional<double> retire_above_;
    std::vector<double> peak_dbfs_;
    std::vector<bool> retired_;
};

}  // namespace tavik::strip
