// The album records as the JSON the front end reads.
#include "qc/album.hpp"

#include "core/json_writer.hpp"

namespace tavik {

// Writes the album records field by field into the caller's json::Writer. Records nest by passing
// one serializer to the field helper of another: the measure response contains the table and the
// skipped files, and the table contains its rows, its reference and its worst status. The key
// names are literals of their own, so renaming a C++ member leaves the JSON unchanged, while
// changing a literal changes what the front end reads.
void serialize_album_reference(json::Writer& w, const AlbumReference& reference) {
    if (const auto* track = std::get_if<AlbumTrackReference>(&reference)) {
        auto o = w.object();
        // The index stays zero-based, so {"track":3} means the fourth track, although
        // compare_album's error text counts from one.
        json::serialize_field_u64(o, "track", track->index);
    } else {
        w.string("median");
    }
}

// The status travels as its word, so renumbering the enum does not alter the JSON.
void serialize_album_status(json::Writer& w, AlbumStatus status) { w.string(album_status_word(status)); }

void serialize_album_row(json::Writer& w, const AlbumRow& row) {
    auto o = w.object();
    json::serialize_field_u64(o, "index", row.index);
    json::serialize_field_string(o, "title", row.title);
    json::serialize_field_opt_u32(o, "track_number", row.track_number);
    json::serialize_field_opt_string(o, "atmos_file", row.atmos_file);
    json::serialize_field_opt_string(o, "stereo_file", row.stereo_file);
    json::serialize_field_opt_f64(o, "stereo_lufs", row.stereo_lufs);
    json::serialize_field_opt_f64(o, "atmos_lufs", row.atmos_lufs);
    json::serialize_field_string(o, "stereo_basis", row.stereo_basis);
    serialize_field_opt_loudness_basis(o, "atmos_basis", row.atmos_basis);
    // Both differences are absent in a skipped row, while the loudness fields above may still hold
    // values.
    json::serialize_field_opt_f64(o, "delta_db", row.delta_db);
    json::serialize_field_opt_f64(o, "deviation_db", row.deviation_db);
    json::serialize_field_record(o, "status", row.status, serialize_album_status);
    json::serialize_field_string(o, "note", row.note);
}

void serialize_album_table(json::Writer& w, const AlbumTable& table) {
    auto o = w.object();
    json::serialize_field_vec_record(o, "rows", table.rows, serialize_album_row);
    json::serialize_field_record(o, "reference", table.reference, serialize_album_reference);
    json::serialize_field_opt_f64(o, "reference_delta_db", table.reference_delta_db);
    json::serialize_field_f64(o, "tolerance_lu", table.tolerance_lu);
    json::serialize_field_bool(o, "tolerance_provisional", table.tolerance_provisional);
    // Absent for an album without tracks.
    json::serialize_field_opt_record(o, "worst", table.worst, serialize_album_status);
    json::serialize_field_string(o, "note", table.note);
}

// The reason is written as it stands; album_skipped_rows has to shorten the folder paths
// beforehand.
void serialize_album_skipped(json::Writer& w, const AlbumSkipped& skipped) {
    auto o = w.object();
    json::serialize_field_string(o, "name", skipped.name);
    json::serialize_field_string(o, "reason", skipped.reason);
}

void serialize_album_progress(json::Writer& w, const AlbumProgress& progress) {
    auto o = w.object();
    json::serialize_field_u64(o, "done", progress.done);
    json::serialize_field_u64(o, "total", progress.total);
    json::serialize_field_string(o, "current", progress.current);
}

// Takes AlbumSkipped rows rather than SkippedFile entries, so the path member of a skipped file
// has no key here.
void serialize_album_measure_response(json::Writer& w, const AlbumMeasureResponse& response) {
    auto o = w.object();
    json::serialize_field_record(o, "table", response.table, serialize_album_table);
    json::serialize_field_vec_record(o, "skipped", response.skipped, serialize_album_skipped);
}

}  // namespace tavik
