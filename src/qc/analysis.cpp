/*
 * Turns a finished analysis into the two forms that others take from it: the input the checks read
 * and a JSON object. Both take their values from the analysis passed in and leave it unchanged.
 * The field form for an optional analysis hands the object writer on, so a nested analysis looks
 * the same as one on its own.
 */
#include "qc/analysis.hpp"

namespace tavik {
namespace {

template <typename T>
std::optional<T> as_optional(const T* value) {
    // Copies the result, so the optional does not depend on the outcome it came from; null becomes
    // an empty optional.
    return value ? std::optional<T>(*value) : std::nullopt;
}

}  // namespace

CheckInput check_input(const FileAnalysis& a, std::optional<std::string> file_name, AtmosSiblingState atmos_sibling) {
    return CheckInput{.probe = a.probe,
                      .loudness = a.loudness,
                      .authenticity = a.authenticity,
                      .lfe = a.lfe,
                      .levels = a.channel_stats,
                      .file_name = std::move(file_name),
                      .atmos_sibling = atmos_sibling,
                      .sync = a.sync,
                      .timecode = a.timecode};
}

void serialize_file_analysis(json::Writer& w, const FileAnalysis& a) {
    auto o = w.object();
    serialize_field_file_probe(o, "probe", a.probe);
    serialize_field_opt_channel_levels(o, "channel_stats", a.channel_stats);
    serialize_field_opt_loudness_result(o, "loudness", a.loudness);
    serialize_field_opt_authenticity_result(o, "authenticity", as_optional(measured_authenticity(a.authenticity)));
    json::serialize_field_static_str(o, "authenticity_status", authenticity_status_word(a.authenticity));
    // The key itself is left out unless the outcome is AuthenticityFailed.
    if (const auto* failed = std::get_if<AuthenticityFailed>(&a.authenticity))
        json::serialize_field_string(o, "authenticity_error", failed->error);
    serialize_field_opt_lfe_band_stats(o, "lfe", a.lfe);
    serialize_field_opt_sync_result(o, "sync", as_optional(measured_sync(a.sync)));
    json::serialize_field_opt_record(o, "report", a.report, serialize_spec_report);
}

void serialize_field_opt_file_analysis(json::ObjectWriter& o, std::string_view key,
                                       const std::optional<FileAnalysis>& a) {
    json::serialize_field_opt_record(o, key, a, serialize_file_analysis);
}

}  // namespace tavik
