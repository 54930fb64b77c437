#pragma once
// The album report: one section with the comparison's facts, the table of tracks with
// their Atmos and stereo loudness, difference, deviation and status, the notes on the
// measurement bases in use and the files of the folder that took no part, inside the
// shared report frame.
//
//   std::string html = build_album_report_html(*table, measurement, report_generated_at());
#include <string>
#include <string_view>

#include "qc/album.hpp"

namespace tavik {

// The whole document for a table computed from `measurement`. Notes and skip reasons are
// shortened with redact_paths against the album folder, and every value is escaped.
// Cannot fail.
// `checked`: the line that names the album folder (render_report_document), none for none.
std::string build_album_report_html(const AlbumTable& table, const AlbumMeasurement& measurement,
                                    std::string_view timestamp, std::string_view checked = {});

}  // namespace tavik
