#pragma once
// From the front end's packaging form to the planner's request: the naming fields
// normalised for the chosen profile, the folders and numbers, and the stereo reference
// (the one sent, else the one the cached analysis was aligned against).
//
//   normalise_ship_args(args)                       every naming field, or the unknown-id text
//   build_plan_request(args, fields, analysis, ack)  the planner's input
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qc/analysis.hpp"
#include "ship/ship_plan.hpp"

namespace tavik::ship {

// The `args` record of ship_plan and ship_execute, values exactly as received.
struct ShipArgs {
    std::string path;
    std::string profile;
    std::string artist;
    std::string product_title;
    std::optional<std::string> product_number;
    std::uint32_t track_no = 0;
    std::string track_title;
    std::optional<std::string> damf_dir;
    std::optional<std::string> stereo_ref;
    std::optional<std::string> mixer_initials;
    std::optional<std::string> studio_location;
    std::optional<std::string> delivery_date;
    std::optional<std::uint32_t> resubmission;
    bool operator==(const ShipArgs&) const = default;
};

// The `args` record of ship_normalise.
struct NormaliseArgs {
    std::string profile;
    std::string field;  // carried for the front end; the result does not depend on it
    std::string value;
    bool operator==(const NormaliseArgs&) const = default;
};

struct NormalisedShipFields {
    NormalisedValue artist;
    NormalisedValue product_title;
    std::optional<NormalisedValue> product_number;  // present when sent, even empty
    NormalisedValue track_title;
    std::optional<NormalisedValue> mixer_initials;   // absent when not sent or blank
    std::optional<NormalisedValue> studio_location;
    std::optional<NormalisedValue> delivery_date;
};

// The unknown-profile-id text on failure.
std::expected<ProfileId, std::string> parse_ship_profile(const ShipArgs& args);

// Nothing for an absent or blank value; otherwise the value as sent, normalised.
std::optional<NormalisedValue> normalise_optional_field(ProfileId profile, const std::optional<std::string>& value);

std::expected<NormalisedShipFields, std::string> normalise_ship_args(const ShipArgs& args);

// The sent stereo reference (even blank), else the reference of the analysis's alignment.
std::optional<std::string> request_stereo_ref(const ShipArgs& args, const FileAnalysis& analysis);

PlanRequest build_plan_request(const ShipArgs& args, ProfileId profile, const NormalisedShipFields& fields,
                               const FileAnalysis& analysis, bool no_stereo_evidence_ack);

}  // namespace tavik::ship
