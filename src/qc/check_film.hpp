#pragma once
// The film pass: film and TV platforms take the same ADM BWF master as music labels but
// judge it differently (loudness and true peak on a 5.1 render, dialogue-gated loudness,
// LFE-less beds legal, silent objects and missing height no reason to reject, frame rate
// matching the picture). It rewrites rows of the ADM path by name, drops some, may put a
// "Deliverable format" row in front and appends the film rows.
#include <optional>
#include <vector>

#include "qc/check_input.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"

namespace tavik {

void apply_film_pass(std::vector<CheckItem>& items, const DeliverySpec& spec, const FileProbe& probe,
                     const std::optional<LoudnessResult>& loudness, const ProgrammeTimecode& timecode);

}  // namespace tavik
