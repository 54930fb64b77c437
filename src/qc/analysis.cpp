#include "qc/analysis.hpp"

namespace tavik {

std::string_view authenticity_status_word(AuthenticityStatus s) {
    switch (s) {
        case AuthenticityStatus::NotRequested: return "not_requested";
        case AuthenticityStatus::Failed: return "failed";
        case AuthenticityStatus::NotMeasured: return "not_measured";
        case AuthenticityStatus::Measured: return "measured";
    }
    return "not_requested";
}

void serialize_field_authenticity_status(json::ObjectWriter& o, std::string_view key, AuthenticityStatus s) {
    json::serialize_field_static_str(o, key, authenticity_status_word(s));
}

void serialize_file_analysis(json::Writer& w, const FileAnalysis& a) {
    auto o = w.object();
    serialize_field_file_probe(o, "probe", a.probe);
    serialize_field_opt_channel_levels(o, "channel_stats", a.channel_stats);
    serialize_field_opt_loudness_result(o, "loudness", a.loudness);
    serialize_field_opt_authenticity_result(o, "authenticity", a.authenticity);
    serialize_field_authenticity_status(o, "authenticity_status", a.authenticity_status);
    if (a.authenticity_error) json::serialize_field_string(o, "authenticity_error", *a.authenticity_error);
    serialize_field_opt_lfe_band_stats(o, "lfe", a.lfe);
    serialize_field_opt_sync_result(o, "sync", a.sync);
    json::serialize_field_opt_record(o, "report", a.report, serialize_spec_report);
}

void serialize_field_opt_file_analysis(json::ObjectWriter& o, std::string_view key,
                                       const std::optional<FileAnalysis>& a) {
    json::serialize_field_opt_record(o, key, a, serialize_file_analysis);
}

}  // namespace tavik
