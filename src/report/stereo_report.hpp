#pragma once
// The stereo report: one section with the facts of a two-channel file, its four loudness
// measurements on the stereo-direct basis, and the platform preview (one row per
// streaming platform, in table order), inside the shared report frame.
//
//   std::string html = build_stereo_report_html(*measurement, report_generated_at());
#include <string>
#include <string_view>

#include "qc/stereo.hpp"

namespace tavik {

// The whole document. Every value taken from the measurement is escaped; cannot fail.
// `checked`: the line that names the file (render_report_document), none for none.
std::string build_stereo_report_html(const StereoMeasurement& m, std::string_view timestamp,
                                     std::string_view checked = {});

}  // namespace tavik
