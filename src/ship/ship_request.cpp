/*
 * Turns the form's raw values into the planner's request in two steps. The profile id is resolved
 * first, because each field is cleaned by that profile's rules and an unknown id ends the work
 * with its message. The caller then passes the cleaned fields back with the same arguments, the
 * profile and the analysis to be assembled.
 */
#include "ship/ship_request.hpp"

#include "core/text.hpp"

namespace tavik::ship {

std::expected<ProfileId, std::string> parse_ship_profile(const ShipArgs& args) {
    auto id = parse_profile_id(args.profile);
    if (!id) return std::unexpected(id.error().message());
    return *id;
}

std::optional<NormalisedValue> normalise_optional_field(ProfileId profile, const std::optional<std::string>& value) {
    // Trimming only decides blankness: "   " gives nothing, while " AB " goes on with its outer
    // spaces.
    if (!value || trim_unicode_space(*value).empty()) return std::nullopt;
    return normalise_field(profile, *value);
}

std::expected<NormalisedShipFields, std::string> normalise_ship_args(const ShipArgs& args) {
    auto profile = parse_ship_profile(args);
    if (!profile) return std::unexpected(profile.error());
    NormalisedShipFields f;
    f.artist = normalise_field(*profile, args.artist);
    f.product_title = normalise_field(*profile, args.product_title);
    // Tested only for presence, so a blank number stays a value, unlike the three optional fields
    // below.
    if (args.product_number) f.product_number = normalise_field(*profile, *args.product_number);
    f.track_title = normalise_field(*profile, args.track_title);
    f.mixer_initials = normalise_optional_field(*profile, args.mixer_initials);
    f.studio_location = normalise_optional_field(*profile, args.studio_location);
    f.delivery_date = normalise_optional_field(*profile, args.delivery_date);
    return f;
}

std::optional<std::string> request_stereo_ref(const ShipArgs& args, const FileAnalysis& analysis) {
    // An empty string sent here still wins over the analysis.
    if (args.stereo_ref) return args.stereo_ref;
    if (const SyncResult* sync = measured_sync(analysis.sync)) return sync->ref_path;
    return std::nullopt;
}

// Nothing here checks that the fields were normalised for this same profile; the caller must keep
// the two matched.
PlanRequest build_plan_request(const ShipArgs& args, ProfileId profile, const NormalisedShipFields& fields,
                               const FileAnalysis& analysis, bool no_stereo_evidence_ack) {
    PlanRequest r;
    r.artist = fields.artist;
    r.product_title = fields.product_title;
    r.product_number = fields.product_number;
    r.track_title = fields.track_title;
    r.mixer_initials = fields.mixer_initials;
    r.studio_location = fields.studio_location;
    r.delivery_date = fields.delivery_date;
    r.path = args.path;
    if (args.damf_dir) r.damf_dir = std::filesystem::path(*args.damf_dir);
    if (auto ref = request_stereo_ref(args, analysis)) r.stereo_ref = std::filesystem::path(*ref);
    r.resubmission = args.resubmission;
    r.track_no = args.track_no;
    r.no_stereo_evidence_ack = no_stereo_evidence_ack;
    r.profile = profile;
    return r;
}

}  // namespace tavik::ship
