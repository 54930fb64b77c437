#pragma once
// The delivery planner: for one analysed ADM BWF master and one profile, what a delivery
// would consist of and whether it may ship. Reads file metadata, and for DAMF pairing
// folder listings and `.atmos` texts; writes nothing and never fails: every problem is a
// block reason of the plan.
//
//   plan_delivery(analyses, request)     the complete plan (or an early, blocked one)
//   root_folder_name(profile, request)   the delivery root, a relative path
#include <filesystem>
#include <span>
#include <string_view>

#include "qc/analysis.hpp"
#include "ship/ship_paths.hpp"
#include "ship/ship_plan.hpp"

namespace tavik::ship {

DeliveryPlan plan_delivery(std::span<const FileAnalysis> analyses, const PlanRequest& req);

std::filesystem::path root_folder_name(ProfileId profile, const PlanRequest& req);

// The request's track number as at least two digits (7 -> "07", 123 -> "123").
std::string track_number_text(std::uint32_t track_no);

}  // namespace tavik::ship
