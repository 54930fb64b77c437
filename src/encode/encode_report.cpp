#include "encode/encode_report.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/number_text.hpp"

namespace tavik::encode {
namespace {

using Json = nlohmann::json;

// A NaN or infinity has no JSON form, so it becomes a real null in the tree, and code that
// inspects the tree sees null before it is ever written out as text.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The result has kBusChannels entries whatever the values are; a non-finite one leaves a null in
// its place, so the positions after it do not shift.
template <typename T>
Json array_of(const std::array<T, kBusChannels>& values) {
    Json a = Json::array();
    for (const auto& v : values) {
        // Only doubles take the null check. Passing the other types through it would convert them
        // to double: a lag of 48 would become 48.0 and true would become 1.0.
        if constexpr (std::is_same_v<T, double>) a.push_back(finite_or_null(v));
        else a.push_back(v);
    }
    return a;
}

// The per-channel arrays go in by plain assignment because array_of has already replaced their
// non-finite entries; the single numbers get the same treatment inside the field helpers.
Json alignment_value(const Alignment& a) {
    Json o = Json::object();
    serialize_value_field_i64(o, "lag_samples", a.lag_samples);
    serialize_value_field_f64(o, "lag_ms", a.lag_ms);
    serialize_value_field_i64(o, "lag_dispersion", a.lag_dispersion);
    serialize_value_field_bool(o, "per_channel_lag", a.per_channel_lag);
    o["per_channel_lag_samples"] = array_of(a.per_channel_lag_samples);
    o["lag_unreliable"] = array_of(a.lag_unreliable);
    serialize_value_field_f64(o, "gain_db", a.gain_db);
    o["per_channel_gain_db"] = array_of(a.per_channel_gain_db);
    serialize_value_field_f64(o, "coarse_corr", a.coarse_corr);
    o["fine_corr"] = array_of(a.fine_corr);
    serialize_value_field_opt_f64(o, "dialnorm_db", a.dialnorm_db);
    return o;
}

// The reason key is present even when there is no reason; it is then null.
Json probe_value(const LagConstancyProbe& p) {
    Json o = Json::object();
    serialize_value_field_string(o, "status", p.status);
    serialize_value_field_opt_string(o, "reason", p.reason);
    serialize_value_field_u64(o, "windows_checked", p.windows_checked);
    return o;
}

// One table row as an object. Levels and deltas that could not be measured stay as keys with null,
// so each row has the same set of keys.
Json metrics_value(const ChannelMetrics& m) {
    Json o = Json::object();
    serialize_value_field_u64(o, "index", m.index);
    serialize_value_field_string(o, "label", m.label);
    serialize_value_field_bool(o, "map_unverified", m.map_unverified);
    serialize_value_field_i64(o, "lag_samples", m.lag_samples);
    serialize_value_field_bool(o, "lag_unreliable", m.lag_unreliable);
    serialize_value_field_f64(o, "fine_corr", m.fine_corr);
    serialize_value_field_f64(o, "gain_db", m.gain_db);
    serialize_value_field_opt_f64(o, "master_lufs", m.master_lufs);
    serialize_value_field_opt_f64(o, "capture_lufs", m.capture_lufs);
    serialize_value_field_opt_f64(o, "lufs_delta", m.lufs_delta);
    serialize_value_field_opt_f64(o, "master_true_peak_dbtp", m.master_true_peak_dbtp);
    serialize_value_field_opt_f64(o, "capture_true_peak_dbtp", m.capture_true_peak_dbtp);
    serialize_value_field_opt_f64(o, "true_peak_delta_db", m.true_peak_delta_db);
    serialize_value_field_opt_f64(o, "master_rms_dbfs", m.master_rms_dbfs);
    serialize_value_field_opt_f64(o, "capture_rms_dbfs", m.capture_rms_dbfs);
    serialize_value_field_opt_f64(o, "rms_delta_db", m.rms_delta_db);
    serialize_value_field_bool(o, "master_silent", m.master_silent);
    serialize_value_field_opt_f64(o, "residual_db", m.residual_db);
    Json bands = Json::array();
    // A missing band and a non-finite band both give null instead of being skipped, since a reader
    // can tell the bands apart only by their position.
    for (const auto& b : m.residual_bands_db) bands.push_back(b && std::isfinite(*b) ? Json(*b) : Json(nullptr));
    o["residual_bands_db"] = std::move(bands);
    serialize_value_field_f64(o, "correlation", m.correlation);
    return o;
}

Json advisory_value(const Advisory& a) {
    Json o = Json::object();
    serialize_value_field_string(o, "level", advisory_level_name(a.level));
    serialize_value_field_string(o, "code", a.code);
    serialize_value_field_opt_string(o, "channel", a.channel);
    serialize_value_field_string(o, "message", a.message);
    return o;
}

// The kind string comes from the variant's index and the other fields from its type, so a reader
// must look at kind first to know which keys to expect.
Json block_value(const EncodeBlock& block) {
    Json o = Json::object();
    serialize_value_field_string(o, "kind", encode_block_kind(block));
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            // These two blocks have the same shape, a channel count, and differ only in their
            // kind.
            if constexpr (std::is_same_v<B, EndpointNotSpatialised> || std::is_same_v<B, UnsupportedLayout>) {
                serialize_value_field_u64(o, "channels", b.channels);
            } else if constexpr (std::is_same_v<B, CaptureDropout>) {
                serialize_value_field_u64(o, "sidecar_dropouts", b.sidecar_dropouts);
                serialize_value_field_opt_f64(o, "at_window_seconds", b.at_window_seconds);
                serialize_value_field_opt_i64(o, "window_lag_samples", b.window_lag_samples);
                serialize_value_field_opt_i64(o, "global_lag_samples", b.global_lag_samples);
            } else if constexpr (std::is_same_v<B, CaptureLengthNotFrameAligned>) {
                serialize_value_field_u64(o, "samples", b.samples);
                serialize_value_field_u64(o, "channels", b.channels);
            } else if constexpr (std::is_same_v<B, SampleRateMismatch>) {
                serialize_value_field_u64(o, "master", b.master);
                serialize_value_field_u64(o, "capture", b.capture);
            } else {
                // The last branch takes whatever type is left. A new block type without a
                // coarse_correlation member stops the build here, but one that has such a member
                // would be written as this kind of block without notice.
                serialize_value_field_f64(o, "coarse_correlation", b.coarse_correlation);
            }
        },
        block);
    return o;
}

// A delta, level or residual cell: the value, or the stand-in when it is missing.
std::string cell(const std::optional<double>& v, int decimals, std::string_view missing) {
    if (!v || !std::isfinite(*v)) return std::string(missing);
    return fixed_decimals(*v, decimals);
}

// Opens the section for both the blocked and the full form, so each of them has to write the
// closing tag itself.
constexpr std::string_view kSectionHead = "<section class=\"encode\">\n<h2>Encode</h2>\n";

}  // namespace

// The alignment for a report without a comparison: every channel's lag is flagged unreliable, so
// the default lags are not taken for measured ones. The other fields keep their defaults.
Alignment neutral_alignment() {
    Alignment a;
    a.lag_unreliable.fill(true);
    return a;
}

// Anything but Info reads as "notice", so a level added later needs its own case here. The name
// also serves as the CSS class of the advisory in the HTML.
std::string_view advisory_level_name(AdvisoryLevel level) {
    return level == AdvisoryLevel::Info ? "info" : "notice";
}

std::string_view encode_block_kind(const EncodeBlock& block) {
    // Looked up by the variant's index: index 2 gives "capture_dropout". The entries must stay in
    // the order of the variant's alternatives; swapping two there would give wrong kinds with no
    // compile error.
    static constexpr std::array<std::string_view, 6> kKinds{"endpoint_not_spatialised",         "unsupported_layout",
                                                            "capture_dropout",
                                                            "capture_length_not_frame_aligned", "sample_rate_mismatch",
                                                            "no_alignment"};
    return kKinds[block.index()];
}

// Returns plain text, not HTML; encode_blocked_html_section does the escaping when the text goes
// into a page.
std::string fmt_encode_block(const EncodeBlock& block) {
    return std::visit(
        [](const auto& b) -> std::string {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, EndpointNotSpatialised>) {
                return fmt::format(
                    "capture endpoint returned {} channels, not a spatialised 7.1.4 bus — pick a 7.1.4 output device "
                    "and capture again (this is an endpoint finding, not an encoder finding)",
                    b.channels);
            } else if constexpr (std::is_same_v<B, UnsupportedLayout>) {
                return fmt::format("capture layout has {} channels; Encode v0 compares 7.1.4 (12) only", b.channels);
            } else if constexpr (std::is_same_v<B, CaptureDropout>) {
                // A dropout block has two wordings. When a window time is present it wins and the
                // sidecar's count is left out of the sentence; the JSON form still carries both.
                if (b.at_window_seconds)
                    return fmt::format("capture is not continuous: alignment lag changes at {} s",
                                       fixed_decimals(*b.at_window_seconds, 1));
                return fmt::format("capture helper reported {} dropout(s); capture again", b.sidecar_dropouts);
            } else if constexpr (std::is_same_v<B, CaptureLengthNotFrameAligned>) {
                // For example, 25 samples at 12 channels are two whole frames and one sample over.
                return fmt::format(
                    "capture file holds {} samples, which is not a whole number of {}-channel frames; it is "
                    "truncated or the channel count is wrong",
                    b.samples, b.channels);
            } else if constexpr (std::is_same_v<B, SampleRateMismatch>) {
                return fmt::format("master is {} Hz and the capture is {} Hz; Encode v0 does no sample-rate conversion",
                                   b.master, b.capture);
            } else {
                return fmt::format(
                    "no alignment found (peak envelope correlation {}); these two files do not look like the same "
                    "programme",
                    fixed_decimals(b.coarse_correlation, 3));
            }
        },
        block);
}

// A report for a comparison that never ran: it carries exactly one block, while the channel rows
// and advisories are left as a new report has them. The thresholds are still recorded.
EncodeReport skipped_report(EncodeBlock block, std::string thresholds_version, bool thresholds_calibrated) {
    EncodeReport r;
    r.alignment = neutral_alignment();
    // A status other than "probed" must come with its reason, as the HTML prints that reason.
    r.lag_constancy_probe = LagConstancyProbe{"skipped", std::string("no comparison was made"), 0};
    r.blocks.push_back(std::move(block));
    r.thresholds_version = std::move(thresholds_version);
    r.thresholds_calibrated = thresholds_calibrated;
    return r;
}

// The field helpers assign by key, so writing a key twice keeps the later value. The key is copied
// into a string, and a view that is not null-terminated works too.
void serialize_value_field_string(Json& obj, std::string_view key, std::string_view v) {
    obj[std::string(key)] = std::string(v);
}
void serialize_value_field_opt_string(Json& obj, std::string_view key, const std::optional<std::string>& v) {
    // An empty optional writes null and does not drop the key.
    obj[std::string(key)] = v ? Json(*v) : Json(nullptr);
}
void serialize_value_field_bool(Json& obj, std::string_view key, bool v) { obj[std::string(key)] = v; }
// Whole numbers are stored as unsigned or signed 64-bit integers, not as doubles, so a count above
// 2^53 stays exact in the tree.
void serialize_value_field_u64(Json& obj, std::string_view key, std::uint64_t v) { obj[std::string(key)] = v; }
void serialize_value_field_i64(Json& obj, std::string_view key, std::int64_t v) { obj[std::string(key)] = v; }
void serialize_value_field_opt_i64(Json& obj, std::string_view key, std::optional<std::int64_t> v) {
    obj[std::string(key)] = v ? Json(*v) : Json(nullptr);
}
void serialize_value_field_f64(Json& obj, std::string_view key, double v) { obj[std::string(key)] = finite_or_null(v); }
// Two cases end in null: no value, and a value that is not finite.
void serialize_value_field_opt_f64(Json& obj, std::string_view key, std::optional<double> v) {
    obj[std::string(key)] = v ? finite_or_null(*v) : Json(nullptr);
}
void serialize_value_field_vec_string(Json& obj, std::string_view key, std::span<const std::string> v) {
    // Made an array explicitly, so an empty list is written as [] and not as null.
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    obj[std::string(key)] = std::move(a);
}

// Json is the library's default type, which keeps object keys sorted; the order of the calls below
// does not set the order of the keys in the output. Lists without entries come out as [].
Json serialize_encode_report(const EncodeReport& report) {
    Json o = Json::object();
    serialize_value_field_string(o, "schema", report.schema);
    o["alignment"] = alignment_value(report.alignment);
    o["lag_constancy_probe"] = probe_value(report.lag_constancy_probe);
    Json rows = Json::array();
    for (const auto& m : report.channels) rows.push_back(metrics_value(m));
    o["channels"] = std::move(rows);
    Json blocks = Json::array();
    for (const auto& b : report.blocks) blocks.push_back(block_value(b));
    o["blocks"] = std::move(blocks);
    Json advisories = Json::array();
    for (const auto& a : report.advisories) advisories.push_back(advisory_value(a));
    o["advisories"] = std::move(advisories);
    serialize_value_field_string(o, "thresholds_version", report.thresholds_version);
    serialize_value_field_bool(o, "thresholds_calibrated", report.thresholds_calibrated);
    serialize_value_field_vec_string(o, "unverified_channel_map", report.unverified_channel_map);
    return o;
}

std::string no_render_plan_message(std::string_view master_path) {
    return fmt::format(
        "{} carries no ADM render plan (axml/chna missing or unusable), so there is no master render to compare "
        "against; Encode does not fall back to a bed comparison (ENC-R008)",
        master_path);
}

// Built by hand because this case has no EncodeReport and its kind is not one of the EncodeBlock
// kinds. Unlike a full report it has no alignment or lag_constancy_probe key, and its block
// carries a ready message.
Json no_render_plan_result(std::string_view master_path, std::string_view thresholds_version,
                           bool thresholds_calibrated) {
    Json o = Json::object();
    serialize_value_field_string(o, "schema", kEncodeSchema);
    o["channels"] = Json::array();
    Json block = Json::object();
    serialize_value_field_string(block, "kind", "no_render_plan");
    serialize_value_field_string(block, "message", no_render_plan_message(master_path));
    o["blocks"] = Json::array({std::move(block)});
    o["advisories"] = Json::array();
    serialize_value_field_string(o, "thresholds_version", thresholds_version);
    serialize_value_field_bool(o, "thresholds_calibrated", thresholds_calibrated);
    o["unverified_channel_map"] = Json::array();
    return o;
}

// Replaces in one pass, so the ampersand of an inserted entity is not escaped again; for the same
// reason text must be passed through only once. Quotes stay as they are, which suits text between
// tags but not attribute values. Bytes of multi-byte UTF-8 characters never match and pass through
// unchanged.
std::string escape_encode_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Takes the reasons as plain text and escapes them here; text escaped beforehand would show its
// entities to the reader.
std::string encode_blocked_html_section(std::span<const std::string> reasons) {
    std::string out(kSectionHead);
    out += "<p class=\"block\">No comparison was made:</p>\n<ul class=\"blocks\">\n";
    for (const auto& r : reasons) out += fmt::format("<li>{}</li>\n", escape_encode_html(r));
    out += "</ul>\n</section>\n";
    return out;
}

std::string encode_html_section(const EncodeReport& report) {
    // A blocked report ends here, before any alignment or channel value is read, because those may
    // be mere defaults.
    if (report.blocked()) {
        std::vector<std::string> reasons;
        for (const auto& b : report.blocks) reasons.push_back(fmt_encode_block(b));
        return encode_blocked_html_section(reasons);
    }
    const Alignment& a = report.alignment;
    std::string out(kSectionHead);
    out += fmt::format(
        "<p class=\"alignment\">Decode lag <strong>{} samples</strong> ({} ms), capture level <strong>{} dB</strong> "
        "relative to the master. Lag spread {} samples{}. Coarse correlation {}. Measured before compensation; the "
        "table below is compensated.</p>\n",
        a.lag_samples, fixed_decimals(a.lag_ms, 2), signed_fixed_decimals(a.gain_db, 2), a.lag_dispersion,
        a.per_channel_lag ? " — the encoder rebuilt the surround/height channels, so each channel carries its own lag "
                            "(LFE follows the global lag)"
                          : "",
        fixed_decimals(a.coarse_corr, 3));
    if (!report.thresholds_calibrated)
        out += fmt::format(
            "<p class=\"provisional\">Thresholds v{} are provisional (not calibrated against real material). Encode "
            "measures and advises; it gives no grade.</p>\n",
            escape_encode_html(report.thresholds_version));
    const auto& probe = report.lag_constancy_probe;
    // Any status but "probed" prints the warning, with a stock sentence when no reason was given.
    if (probe.status != "probed")
        out += fmt::format("<p class=\"probe\">Continuity not verified: {}</p>\n",
                           escape_encode_html(probe.reason.value_or("the lag-constancy probe did not run")));
    // The labels are joined first and the whole string is escaped once.
    if (!report.unverified_channel_map.empty())
        out += fmt::format("<p class=\"unverified\">Channel mapping unverified for: {}.</p>\n",
                           escape_encode_html(fmt::format("{}", fmt::join(report.unverified_channel_map, ", "))));
    out += "<table class=\"encode-channels\">\n<thead><tr><th>Channel</th><th>Lag</th><th>Gain dB</th><th>LUFS "
           "Δ</th><th>True peak Δ</th><th>RMS Δ</th><th>Residual dB</th>";
    // The header has seven fixed columns, one per band label and a last one for the correlation.
    // Each row below must yield as many cells, so residual_bands_db and kBandLabels have to agree
    // in length and order.
    for (auto band : kBandLabels) out += fmt::format("<th>{}</th>", band);
    out += "<th>r</th></tr></thead>\n<tbody>\n";
    for (const auto& m : report.channels) {
        // A star marks a channel whose mapping is unverified, and "(global)" a lag flagged as
        // unreliable. A delta without a value shows a dash, a residual without one shows "master
        // silent".
        out += fmt::format("<tr><td>{}{}</td><td>{}{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>",
                           m.label, m.map_unverified ? " *" : "", m.lag_samples, m.lag_unreliable ? " (global)" : "",
                           signed_fixed_decimals(m.gain_db, 2), cell(m.lufs_delta, 2, "—"),
                           cell(m.true_peak_delta_db, 2, "—"), cell(m.rms_delta_db, 2, "—"),
                           cell(m.residual_db, 1, "master silent"));
        for (const auto& b : m.residual_bands_db) out += fmt::format("<td>{}</td>", cell(b, 1, "master silent"));
        out += fmt::format("<td>{}</td></tr>\n", fixed_decimals(m.correlation, 3));
    }
    out += "</tbody>\n</table>\n";
    // Left out altogether when there are no advisories, so the page gets no empty list.
    if (!report.advisories.empty()) {
        out += "<ul class=\"advisories\">\n";
        for (const auto& f : report.advisories)
            out += fmt::format("<li class=\"{}\">{}</li>\n", advisory_level_name(f.level), escape_encode_html(f.message));
        out += "</ul>\n";
    }
    out += "</section>\n";
    return out;
}

}  // namespace tavik::encode
