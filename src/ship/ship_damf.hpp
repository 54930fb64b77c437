#pragma once
// DAMF pairing: find the `.atmos` master sets in the folder the user named, keep the one
// whose offset matches the master's programme start, and plan its files under the
// delivery's own names (root/DAMF/<track>_<title>/<track>_<title>.atmos...), with the
// pointer-rename record the executor rewrites the `.atmos` text by. Never fails: every
// problem is a block reason or a warning.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ship/ship_plan.hpp"

namespace tavik::ship {

struct DamfPairing {
    std::vector<PlanEntry> entries;      // per set: audio, metadata, dbmd, .atmos
    std::vector<PlanWarning> warnings;   // kind Rule, name "DAMF package"
};

// Adds its block reasons to `blocked` (under the request's profile). `adm_start` is the
// master's programme start as its check read it (none when it could not be read).
DamfPairing pair_damf_masters(const DeliveryProfile& profile, const PlanRequest& req, std::uint32_t sample_rate,
                              std::optional<double> adm_start,
                              const std::filesystem::path& root, std::string_view track_no_text,
                              std::string_view title, std::vector<ProfileBlock>& blocked);

// Adds one found `.atmos` path (canonicalised when possible) unless already listed.
void load_damf_candidate(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& found);

}  // namespace tavik::ship
