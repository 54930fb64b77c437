#pragma once
// The analysis of one deliverable: its probe, every measurement that was asked for and
// could be made, what became of the up-mix test, and its check rows against the delivery
// target. The check command answers it, the analysis cache holds it per path, and the
// folder batch, the reports and delivery packaging read it. It lives with the checks
// because it carries their report and the analysis ends by running them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "measure/authenticity.hpp"
#include "measure/channel_stats.hpp"
#include "measure/lfe.hpp"
#include "measure/loudness.hpp"
#include "measure/sync.hpp"
#include "qc/check_items.hpp"
#include "readers/probe.hpp"

namespace tavik {

// What became of the up-mix (authenticity) test. JSON: "not_requested", "failed",
// "not_measured", "measured".
enum class AuthenticityStatus : std::uint8_t { NotRequested = 0, Failed = 1, NotMeasured = 2, Measured = 3 };

std::string_view authenticity_status_word(AuthenticityStatus s);

struct FileAnalysis {
    FileProbe probe;
    std::optional<ChannelLevels> channel_stats;
    std::optional<LoudnessResult> loudness;        // present whenever a non-IAMF file was measured
    std::optional<AuthenticityResult> authenticity;  // only with status Measured
    AuthenticityStatus authenticity_status = AuthenticityStatus::NotRequested;
    std::optional<std::string> authenticity_error;  // exactly with status Failed
    std::optional<LfeBandStats> lfe;
    std::optional<SyncResult> sync;     // only after a stereo-reference comparison
    std::optional<SpecReport> report;   // exactly when a delivery target was given
};

// JSON form: the nine fields in declaration order; authenticity_error is left out when
// absent, every other absent value is null.
void serialize_file_analysis(json::Writer& w, const FileAnalysis& a);
void serialize_field_authenticity_status(json::ObjectWriter& o, std::string_view key, AuthenticityStatus s);
void serialize_field_opt_file_analysis(json::ObjectWriter& o, std::string_view key,
                                       const std::optional<FileAnalysis>& a);

}  // namespace tavik
