#pragma once
// Album mode: the Atmos masters and stereo versions of an album folder, paired track by
// track, measured on a few worker threads and compared: how far each track's Atmos-minus-
// stereo loudness difference strays from the album's reference difference.
//
//   Result<AlbumScan> scan = measure_album("/music/Album");              // headers only
//   Result<AlbumMeasurement> m = measure_album_tracks(*scan, on_progress, budget);  // the audio
//   Result<AlbumTable> t = compare_album(*m, AlbumMedian{}, kAlbumToleranceLu);
//   std::string json = json::to_json(*t, serialize_album_table);
//
// Every problem of a single file or track is text in that track's note or a skipped
// entry; only the album folder itself, a broken worker or an unusable reference fail.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/parallel.hpp"
#include "core/json_writer.hpp"
#include "measure/loudness.hpp"
#include "qc/stereo.hpp"

namespace tavik {

// ---- Scan and pairing --------------------------------------------------------------------

// One usable file of the album.
struct AlbumFile {
    std::filesystem::path path;  // as listed
    std::string name;            // last component (distinct_name_text when it is not valid UTF-8)
    // The name less its last extension, its invalid bytes kept apart as private-use
    // characters (U+F700 + the byte): what the track keys are made from.
    std::string stem;

    bool operator==(const AlbumFile&) const = default;
};

// One track: a master and its stereo file, or one of them with the reason it stands alone.
struct AlbumTrack {
    std::string title;   // the master's stem, else the stereo file's
    std::string reason;  // empty exactly for a pair
    std::optional<AlbumFile> atmos;
    std::optional<AlbumFile> stereo;
    std::optional<std::uint32_t> track_number;  // set for every track of a track-number group

    bool operator==(const AlbumTrack&) const = default;
};

// A file or sub-folder that takes no part, and why.
struct SkippedFile {
    std::filesystem::path path;
    std::string name;
    std::string reason;

    bool operator==(const SkippedFile&) const = default;
};

struct AlbumScan {
    std::string folder;  // exactly as the caller passed it
    std::vector<AlbumTrack> tracks;
    std::vector<SkippedFile> skipped;  // unreadable sub-folders first, then files in list order

    bool operator==(const AlbumScan&) const = default;
};

// A skipped file as the album screen shows it.
struct AlbumSkipped {
    std::string name;
    std::string reason;

    bool operator==(const AlbumSkipped&) const = default;
};

// Pair reasons.
inline constexpr std::string_view kNoStereoCounterpart = "no stereo counterpart found";
inline constexpr std::string_view kNoAtmosCounterpart = "no Atmos counterpart found";
inline constexpr std::string_view kAmbiguousTrack = "ambiguous: more than one Atmos (or stereo) file for this track";
// Skip reasons (an unreadable header is skipped with the reader's own error).
inline constexpr std::string_view kNotWavFile = "not a WAV, BWF or W64 file";
inline constexpr std::string_view kNotMasterOrStereo = "not an ADM master or a 2-channel file";
inline constexpr std::string_view kFolderUnreadable = "folder could not be read: ";
// Whether a skip reason says the file is no track of the album (not a WAV file, neither a
// master nor a stereo file), rather than that it could not be read.
bool is_no_track_reason(std::string_view reason);
// The head of a track's note when one of its files could not be measured.
inline constexpr std::string_view kStereoMeasurementFailed = "stereo measurement failed: ";
inline constexpr std::string_view kAtmosMeasurementFailed = "Atmos measurement failed: ";

// Lists the album folder and its direct sub-folders (except those whose name starts with
// "."), sorts each file into masters (an axml or chna chunk) and 2-channel files, pairs
// them by leading track number, else by normalised name, and records every file that takes
// no part. Reads headers only. Fails only when the album folder itself cannot be listed,
// with the system's error for it.
Result<AlbumScan> measure_album(std::string_view folder);

// The name key of a stem: lower-cased (full Unicode), the layout tags "7.1.4", "7.1.2" and
// "2.0" and the characters "-", "." and "_" turned into spaces, split at Unicode white
// space, the words st, lr, 2ch, adm, bwf, 714, 712, atmos and stereo dropped, the rest joined
// by single spaces. "01 - My Song_Atmos 7.1.4" -> "01 my song".
std::string normalise_track_name(std::string_view stem);

// The value of 1 to 3 ASCII digits at the start of the stem ("000" is 0); none for 4 or
// more digits or no digit.
std::optional<std::uint32_t> leading_track_number(std::string_view stem);

// The skipped files as rows, reasons made relative to the album folder.
std::vector<AlbumSkipped> album_skipped_rows(const std::vector<SkippedFile>& skipped, std::string_view folder);

// The reason with "{folder}/" and "{folder}\" removed and the bare folder replaced by its
// name where it does not begin a longer name ("D:/Music/Album2" stays).
std::string relative_to_album_folder(std::string_view reason, std::string_view folder);

// The folder's last component as text: what follows its last "/" or "\" once trailing
// separators are dropped; none for a path without a name ("/", "..", ""). Invalid UTF-8
// reads as U+FFFD.
std::optional<std::string> album_folder_name(std::string_view folder);

// ---- Track measurement -------------------------------------------------------------------

struct AlbumTrackMeasurement {
    std::size_t index = 0;  // position in the scan's track list
    std::string title;
    std::optional<std::uint32_t> track_number;
    std::optional<std::string> atmos_file;   // the master's file name
    std::optional<std::string> stereo_file;  // the stereo file's name
    std::optional<double> stereo_lufs;
    std::optional<double> atmos_lufs;
    std::optional<LoudnessBasis> atmos_basis;  // absent when the master was not measured
    std::optional<std::string> atmos_basis_error;
    std::string stereo_basis = std::string(kStereoBasis);
    std::string note;  // the track's reason, then the problems met, joined by "; "

    bool operator==(const AlbumTrackMeasurement&) const = default;
};

// The payload of one "album-progress" event: tracks finished (this one included), the
// album's track count and the title of the track just finished.
struct AlbumProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string current;

    bool operator==(const AlbumProgress&) const = default;
};

struct AlbumMeasurement {
    std::string folder;
    std::vector<AlbumTrackMeasurement> tracks;  // one per scan track, in scan order
    std::vector<SkippedFile> skipped;

    bool operator==(const AlbumMeasurement&) const = default;
};

// Receives each track's progress; called from several workers at once, with no lock held.
using AlbumProgressSink = FunctionRef<void(const AlbumProgress&)>;

// At most this many tracks are measured at once.
inline constexpr unsigned kMaxAlbumWorkers = 4;

// min(parallelism, 4) workers; 1 when the parallelism is unknown (or reported as 0).
unsigned album_worker_count(std::optional<unsigned> parallelism);

// Measures every track of the scan on album_worker_count(budget.cores) threads that pull
// tracks from a shared counter, calling `progress` after each one. A track's problems go
// into its note; the call fails only when a worker cannot be started or ends abnormally
// (an exception out of a measurement or the sink), after the other workers have finished.
// Each worker's measurements take its share of the budget (its command's).
Result<AlbumMeasurement> measure_album_tracks(const AlbumScan& scan, AlbumProgressSink progress, WorkBudget budget);

// One track: the stereo file measured directly, then the master on the basis its metadata
// allows, on the cores of `budget`. Never fails.
AlbumTrackMeasurement measure_album_track(const AlbumTrack& track, std::size_t index, WorkBudget budget = {});

// ---- Comparison --------------------------------------------------------------------------

// The album commands compare with this tolerance.
inline constexpr double kAlbumToleranceLu = 2.0;

struct AlbumMedian {
    bool operator==(const AlbumMedian&) const = default;
};
struct AlbumTrackReference {
    std::uint64_t index = 0;  // row index, counted from 0
    bool operator==(const AlbumTrackReference&) const = default;
};
using AlbumReference = std::variant<AlbumMedian, AlbumTrackReference>;

enum class AlbumStatus : std::uint8_t { Pass = 0, Warn = 1, Skip = 2 };

// "pass", "warn", "skip".
std::string_view album_status_word(AlbumStatus status);

struct AlbumRow {
    std::uint64_t index = 0;
    std::string title;
    std::optional<std::uint32_t> track_number;
    std::optional<std::string> atmos_file;
    std::optional<std::string> stereo_file;
    std::optional<double> stereo_lufs;
    std::optional<double> atmos_lufs;
    std::string stereo_basis;
    std::optional<LoudnessBasis> atmos_basis;
    std::optional<double> delta_db;      // Atmos minus stereo, for a paired track
    std::optional<double> deviation_db;  // delta minus the reference, with two or more pairs
    AlbumStatus status = AlbumStatus::Skip;
    std::string note;

    bool operator==(const AlbumRow&) const = default;
};

struct AlbumTable {
    std::vector<AlbumRow> rows;
    AlbumReference reference;
    std::optional<double> reference_delta_db;  // absent with fewer than two pairs
    double tolerance_lu = 0.0;
    bool tolerance_provisional = true;
    std::optional<AlbumStatus> worst;  // warn above pass above skip; absent without rows
    std::string note;

    bool operator==(const AlbumTable&) const = default;
};

inline constexpr std::string_view kNeedTwoPairs = "need at least two paired tracks to compare";

// The table against a chosen track or the median difference. Fails only for a track
// reference that is out of range or has no measured pair.
Result<AlbumTable> compare_album(const AlbumMeasurement& measurement, const AlbumReference& reference,
                                 double tolerance_lu);

// The track's note, with the unavailable-basis text added when its master's basis is
// unavailable.
std::string album_row_note(const AlbumTrackMeasurement& track);

// ---- JSON --------------------------------------------------------------------------------

// The answer of a new album measurement: the median table and the skipped files.
struct AlbumMeasureResponse {
    AlbumTable table;
    std::vector<AlbumSkipped> skipped;

    bool operator==(const AlbumMeasureResponse&) const = default;
};

// "median" or {"track":3}.
void serialize_album_reference(json::Writer& w, const AlbumReference& reference);
void serialize_album_status(json::Writer& w, AlbumStatus status);
// The 13 keys of a row and the 7 of a table, in field order.
void serialize_album_row(json::Writer& w, const AlbumRow& row);
void serialize_album_table(json::Writer& w, const AlbumTable& table);
void serialize_album_skipped(json::Writer& w, const AlbumSkipped& skipped);
void serialize_album_progress(json::Writer& w, const AlbumProgress& progress);
void serialize_album_measure_response(json::Writer& w, const AlbumMeasureResponse& response);

}  // namespace tavik
