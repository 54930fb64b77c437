#pragma once
// The 5.1 measurement plan of an ADM master: whether the master can be measured on a
// 5.1 render made the way its own Dolby metadata says its 5.1 downmix is made, and if
// so the matrix that routes its beds and objects to the six 5.1 outputs with the gains
// of its downmix mode and 5.1 trims, plus the motion plan of its moving objects.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/loudness_motion51.hpp"
#include "readers/adm.hpp"
#include "readers/dbmd.hpp"
#include "readers/wav.hpp"

namespace tavik {

struct Bed51Plan {
    std::optional<Motion51Plan> motion;          // present when at least one object moves
    RenderPlan plan;                             // the input plan with the 5.1 matrix, not dynamic
    std::vector<std::uint64_t> unused_channels;  // 0-based source channels the matrix leaves out
    std::vector<std::uint64_t> object_channels;  // 0-based channels of the placed objects, object order
    bool fold_down = false;                      // the downmix mode is not "direct"
    bool pro_logic = false;                      // the downmix mode is "pro-logic-i-ix"
};

// The 5.1 plan of a master from its render plan, read with every object's blocks, and its
// Dolby metadata; none when the master is not eligible (another basis is then used),
// never an error. The caller decides by the rate first (48 or 96 kHz) before it reads
// the metadata.
std::optional<Bed51Plan> build_bed51_plan_with(const WavInfo& info, const RenderPlan& plan,
                                               const DbmdReport& dbmd);

// A bed label as the 5.1 table matches it: ASCII lower case without spaces,
// underscores and hyphens ("Room_Centric_Left" -> "roomcentricleft").
std::string normalise_bed51_label(std::string_view label);

}  // namespace tavik
