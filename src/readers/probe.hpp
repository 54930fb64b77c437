#pragma once
// The file probe: everything known about one deliverable without measuring it. What the
// file is (format, container, channels, rate, depth, duration, size), which ADM and Dolby
// chunks it carries, its beds and objects with their automation anomalies, motion and a
// sampled trajectory, the Dolby metadata report, the programme start as written, and the
// binaural render-mode counts with their source.
//
// Entry points:
//   build_file_probe(...)               Broadcast Wave masters, from what open_master read
//   probe_iamf_file(path)               IAMF streams, raw or in MP4
//   count_binaural_render_modes(axml)   binauralRenderMode attributes of an ADM XML text
//   serialize_file_probe(w, probe)      the JSON object of a probe
// Only a failure to read the WAV container (or the IAMF stream) fails the probe; every other part that cannot
// be read is left empty.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/parallel.hpp"
#include "readers/dbmd.hpp"
#include "readers/iamf.hpp"
#include "readers/wav.hpp"

namespace tavik {

struct RenderPlan;

enum class ContainerKind : std::uint8_t { Wav, Mp4, Iamf };
enum class BinauralSource : std::uint8_t { Axml, DbmdSeg10 };

struct ProbeBed {
    std::uint32_t track_index = 0;  // chna track index
    std::string label;              // speaker label
    bool operator==(const ProbeBed&) const = default;
};

struct ProbeObject {
    std::uint32_t track_index = 0;
    std::string name;
    std::array<float, 3> position{};  // x, y, z
    float gain = 1.0f;
    bool operator==(const ProbeObject&) const = default;
};

// What is wrong with a master, one kind to each fault a probe can find. The JSON names a
// kind in the words of anomaly_kind_text; a kind about one chunk takes that chunk's id from
// the anomaly's subject.
enum class AnomalyKind : std::uint8_t {
    // An object's automation: a position that is not a finite number (or no number at
    // all), and one outside the unit cube by more than rounding.
    NonFinitePosition,   // "non-finite position"
    PositionOutOfRange,  // "position out of range"
    // A chunk the file ends inside ("{id} chunk cut short"). Only the last chunk of a file
    // can be cut; nothing is read from it as if it were whole. A file that ends inside a
    // chunk's 8-byte header is cut in that chunk too: named by its id when the file holds
    // it, else as the "unnamed" chunk. The data chunk's ("data chunk cut short") gives the
    // size the header declares and the bytes the file holds; the container's ("RIFF",
    // "RF64") a RIFF that declares chunks the file no longer holds.
    ChunkCutShort,
    // A walk of the chunks that lost step inside the RIFF (a missing pad byte, a size that
    // lies), told once among the cut chunks and in their words, named by the bytes it met
    // in hex ("0x786d6c10"), its detail beginning "no chunk header after {id}", whether or
    // not what it then read as headers runs past the end of the file.
    LostStep,
    // A chunk the file holds whose bytes could not be read (a failing medium or share, or a
    // file cut while it was read): "{id} chunk unreadable", its detail the byte where
    // reading failed and the error. "data" for the samples; the container's id for a chunk
    // header the walk could not read, behind which every chunk is unknown.
    ChunkUnreadable,
    // A chunk given more than once ("fmt chunk given twice"): readers disagree on which one
    // counts (this one reads the last fmt and data, the first chna, axml and dbmd), so the
    // sound or layout checked may not be the one a player plays. Its detail gives where
    // they lie and which was read.
    ChunkGivenTwice,
    // A chna whose entry count is more than its payload holds: its detail gives both.
    ShortChnaTable,  // "chna table cut short"
    // A chna whose entries name tracks beyond the file's channels: its detail gives how
    // many. Such entries are no bed and no object.
    MissingTrackChna,  // "chna entries without a track"
    // A chna that repeats bed or object entries (see RenderPlan).
    RepeatedChna,  // "repeated chna entries"
    // An ADM document that is present but cannot be made into a render plan: its detail
    // is the reason.
    UnusableAdm,  // "ADM metadata unusable"
    // A chna entry or document reference that leads nowhere while the rest of the ADM
    // renders (RenderPlan::faults): its detail says which.
    AdmFault,  // "ADM reference leads nowhere"
    // ADM values the render uses that are no usable number (a NaN or absurd gain, a time
    // that is no time, a flag neither 0 nor 1; RenderPlan::number_faults): its detail
    // gives how many and the first.
    AdmNumber,  // "ADM value unusable"
    // Samples the meter cannot decode (a coding it does not read, no bits or no channels):
    // its detail is the decoder's reason. Nothing of such a master is measured.
    SampleFormat,  // "sample format unsupported"
    // A fmt whose block align is not the frame its channels and bits make: a reader that
    // frames the samples by it plays another sound than the one measured.
    FrameSize,  // "fmt frame size disagrees"
    // A fmt whose byte rate, valid bits or channel mask contradict its channels, rate and
    // bits: its detail says which.
    FmtFields,  // "fmt fields disagree"
    // A data chunk that holds no whole frame (no sound at all), and one that ends in a part
    // of a frame (bytes a player drops: a header or a copy that lost step): their details
    // give the bytes and the frame size.
    NoWholeFrame,  // "data chunk holds no whole frame"
    PartialFrame,  // "partial frame at the end of the data"
    // What the container says of its own length where it disagrees with the file, named by
    // the container's id ("RIFF", "RF64"), its detail saying what: bytes behind the RIFF's
    // declared end that hold no chunk (a tag, a tool's padding); a RIFF size (the header's,
    // or an RF64 file's ds64) short of the chunks the file holds, which readers that honour
    // it do not see, and short of the audio when the data chunk reaches behind it, so that
    // such a reader plays less than was measured; an RF64 ds64 whose sample count is not
    // the data chunk's frames (readers that take the length from it play another length);
    // a ds64 table that gives a chunk another size than its header; an RF64 data chunk
    // left to a ds64 the file does not have.
    BytesAfterRiff,     // "bytes after the RIFF end"
    RiffShortOfChunks,  // "RIFF size short of the chunks"
    RiffShortOfAudio,   // "RIFF size short of the audio"
    Ds64SampleCount,    // "ds64 sample count disagrees"
    Ds64Table,          // "ds64 table size disagrees"
    NoDs64,             // "no ds64 chunk"
    // A dbmd chunk that cannot be read as its segments: its detail is why. The probe then
    // holds no Dolby report.
    DbmdUnreadable,  // "dbmd unreadable"
    // A chna track that two entries give different track formats: its detail names the
    // track and the formats.
    TrackOfTwoFormats,  // "chna track given two formats"
    // Tracks that carry sound and that no chna entry maps (added once their levels are
    // measured): no renderer plays them. Its detail names the tracks.
    UnmappedSound,  // "sound no chna entry maps"
    // ADM references that lead back to where they started (an audioObject among its own
    // sub-objects, audioPackFormats that hold one another; RenderPlan::reference_loops): a
    // renderer that walks them from the programme never finishes. Its detail names the IDs.
    AdmReferenceLoop,  // "ADM references loop"
    // A track that more audioObjects name than any programme lays out
    // (RenderPlan::crowded_tracks): its detail names the track and the count.
    CrowdedTrack,  // "track named by too many audioObjects"
    // A RIFF size (the header's, or an RF64 file's ds64) up to 8 bytes beyond the file while
    // every chunk is whole: a writer that counted the header's own bytes, which loses
    // nothing. And a RIFF size of 0: a writer that never came back to fill it in. Both
    // named by the container's id, their details giving the sizes.
    RiffPastFile,  // "RIFF size past the end of the file"
    RiffSizeZero,  // "RIFF size of 0"
    // Tracks that carry sound and whose every chna entry leads nowhere the programme's
    // render reaches (a track format, channel or pack the document lacks, an audioTrackUID no
    // audioObject names or the document describes otherwise; added once their levels are
    // measured): no renderer plays them. Its detail names the tracks and the first reason.
    UnplayedSound,  // "sound the programme does not play"
    // An audioObject with sound that no audioContent names, or whose audioContent no
    // audioProgramme names (added once the levels are measured): a renderer that plays the
    // programme leaves it out. Named after the object, its detail says where it sits.
    ObjectOutsideProgramme,  // "audioObject outside the programme"
};

// What an anomaly is about. Its JSON gives a track index and a name: the object's, the
// track's with the chunk that maps it, 0 with the chunk's id (for a walk that lost step, the
// bytes it met in hex; "unnamed" for a header the file cuts before its id), or 0 with the
// container's id for what concerns the whole file.
struct ObjectSubject {
    std::uint32_t track_index = 0;  // its chna track, 1-based
    std::string name;
    bool operator==(const ObjectSubject&) const = default;
};
struct TrackSubject {
    std::uint32_t track_index = 0;  // 1-based; the first, for a fault of several tracks
    std::string chunk;              // "chna" or "axml": where the track is named
    bool operator==(const TrackSubject&) const = default;
};
struct ChunkSubject {
    std::string id;
    bool operator==(const ChunkSubject&) const = default;
};
struct FileSubject {
    std::string container;  // "RIFF" or "RF64"
    bool operator==(const FileSubject&) const = default;
};
using AnomalySubject = std::variant<ObjectSubject, TrackSubject, ChunkSubject, FileSubject>;

struct ProbeAnomaly {
    AnomalySubject subject = ChunkSubject{};
    AnomalyKind kind = AnomalyKind::NonFinitePosition;
    std::string detail;
    bool operator==(const ProbeAnomaly&) const = default;
};

// The track index and the name an anomaly's JSON gives of its subject (see AnomalySubject).
std::uint32_t anomaly_track_index(const ProbeAnomaly& a);
const std::string& anomaly_name(const ProbeAnomaly& a);
// Whether an anomaly is about this chunk, or this container's whole file.
bool anomaly_about_chunk(const ProbeAnomaly& a, std::string_view id);

// The words of a kind as the JSON gives them, with `chunk` for the kinds about one chunk
// ("axml chunk cut short"); empty for a value that names no kind.
std::string anomaly_kind_text(AnomalyKind kind, std::string_view chunk);
inline std::string anomaly_kind_text(const ProbeAnomaly& a) { return anomaly_kind_text(a.kind, anomaly_name(a)); }

// How far one object moves: the range of x, y and z over its automation, and its
// highest z.
struct ObjectMotion {
    std::uint32_t track_index = 0;
    float d_x = 0.0f;
    float d_y = 0.0f;
    float d_z = 0.0f;
    double max_z = 0.0;
    bool operator==(const ObjectMotion&) const = default;
};

// Object positions sampled at no more than 240 times.
struct ObjectTrajectory {
    std::vector<float> times;                        // seconds
    std::vector<std::uint32_t> object_track_indices;  // one per object, plan order
    std::vector<float> positions;                    // per time, per object: x, y, z
    bool operator==(const ObjectTrajectory&) const = default;
};

struct BinauralModeCounts {
    std::uint64_t off = 0;
    std::uint64_t near = 0;
    std::uint64_t mid = 0;
    std::uint64_t far = 0;
    bool operator==(const BinauralModeCounts&) const = default;
};

struct FileProbe {
    std::string path;  // the path as text for records (invalid UTF-8 shows as U+FFFD)
    std::string format;  // "PCM WAV 24-bit", "Float RF64 32-bit", "0x0002", "IAMF (Opus)"
    ContainerKind container = ContainerKind::Wav;
    bool is_rf64 = false;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    double duration_secs = 0.0;
    std::uint64_t file_bytes = 0;
    bool has_chna = false;
    bool has_axml = false;
    bool has_dbmd = false;
    std::vector<ProbeBed> beds;
    std::vector<ProbeObject> objects;
    std::optional<bool> is_dynamic;  // absent without a render plan
    std::vector<ProbeAnomaly> anomalies;
    std::optional<DbmdReport> dbmd;
    std::vector<ObjectMotion> motion;
    std::optional<ObjectTrajectory> trajectory;
    std::optional<std::string> programme_start;  // as written in the axml
    std::optional<BinauralModeCounts> binaural_modes;
    std::optional<BinauralSource> binaural_source;
    std::optional<IamfProbe> iamf;  // IAMF streams only; its JSON key is left out when absent
    bool operator==(const FileProbe&) const = default;
};

// The anomaly of a chunk whose bytes could not be read, as ChunkUnreadable tells it.
ProbeAnomaly unreadable_chunk(std::string_view id, const ReadFailure& failure);

// The probe's data-chunk shortfall, or null when the file holds its whole data chunk.
const ProbeAnomaly* data_chunk_shortfall(const FileProbe& probe);

// Every chunk the file cuts short, the data chunk and a walk that lost step included, in
// the probe's order.
std::vector<const ProbeAnomaly*> cut_chunks(const FileProbe& probe);
// Every chunk that could not be read, in the probe's order.
std::vector<const ProbeAnomaly*> unreadable_chunks(const FileProbe& probe);
// The first of them as the error of a job that cannot go on without it ("axml chunk
// unreadable: reading failed at byte …"); success when every chunk was read.
Status every_chunk_read(const FileProbe& probe);
// The container id under which a probe lists what concerns the whole file: "RIFF" or "RF64".
inline std::string_view container_chunk_id(const FileProbe& probe) { return probe.is_rf64 ? "RF64" : "RIFF"; }

// The first anomaly of this kind, or null.
const ProbeAnomaly* find_anomaly(const FileProbe& probe, AnomalyKind kind);

// An IAMF stream, raw or in MP4: format, channels, rate, depth and duration from the
// stream's description, the size from the file system, container "iamf" and the
// description itself in `iamf`; no chunk flags, beds, objects or Dolby fields. Errors
// are the IAMF reader's, unchanged.
Result<FileProbe> probe_iamf_file(const std::filesystem::path& path);

// Counts of the binauralRenderMode attribute values (any case) of an ADM XML text; none
// when the text has no such attribute with a closing quote.
std::optional<BinauralModeCounts> count_binaural_render_modes(std::span<const std::uint8_t> axml);

// The `start` attribute of the first `audioProgramme` tag that has one (names matched
// ignoring ASCII case), taken as written; none when no tag has a valid UTF-8 value.
std::optional<std::string> scan_programme_start(std::span<const std::uint8_t> axml);

// The same two readings of an axml handed over a piece at a time, the answers those of the
// whole text: tens of MB of automation are scanned without being held. Each reading keeps
// only the text from the first place that more text could still change.
class AxmlHeadScan {
public:
    void add(std::span<const std::uint8_t> piece);  // the text's next bytes
    const std::optional<std::string>& programme_start() const { return start_; }
    std::optional<BinauralModeCounts> binaural_modes() const;

private:
    void scan_start();
    void scan_modes();

    std::vector<std::uint8_t> start_text_;
    std::optional<std::string> start_;
    std::vector<std::uint8_t> mode_text_;
    BinauralModeCounts modes_;
    bool modes_found_ = false;
};

// The probe reads at most this much of the axml for the programme start and the binaural
// render modes.
inline constexpr std::size_t kAxmlReadLimit = std::size_t{64} << 20;

// The probe of a Broadcast Wave master from what the master reader read: the header and chunk table, the
// file's length, the chna payload as far as the file holds it (null when absent), the
// render plan without blocks (null when the file lacks chna or axml; a failed plan is a
// warning on standard error), the Dolby report (when the dbmd chunk reads) and the scan of
// the axml's first bytes (at most kAxmlReadLimit are scanned; null when there is no axml).
// The objects' positions are walked on at most `budget`'s cores.
FileProbe build_file_probe(const std::filesystem::path& path, const WavInfo& info, std::uint64_t file_bytes,
                           const std::vector<std::byte>* chna, const Result<std::optional<RenderPlan>>* plan,
                           std::optional<DbmdReport> dbmd, const AxmlHeadScan* axml, WorkBudget budget = {});

// The parts of a probe that come from the render plan: beds, objects, is_dynamic,
// anomalies, motion and trajectory. The objects' positions are walked in stretches at once,
// as many as the walk is worth and at most one per core of `budget`.
void fill_from_render_plan(FileProbe& probe, const RenderPlan& plan, WorkBudget budget = {});
// The same in exactly `walk_parts` stretches: every figure is the same for any count.
void fill_from_render_plan(FileProbe& probe, const RenderPlan& plan, std::size_t walk_parts);

// The format text of a WAV file: "PCM WAV 24-bit", "Float RF64 32-bit", or "0x" and the
// format tag in four lower-case hexadecimal digits for anything else.
std::string wav_format_text(std::uint16_t format_tag, bool is_rf64, std::uint16_t bits_per_sample);

std::string_view container_kind_word(ContainerKind k);
std::string_view binaural_source_word(BinauralSource s);

// ---- JSON ----

void serialize_file_probe(json::Writer& w, const FileProbe& p);
void serialize_probe_bed(json::Writer& w, const ProbeBed& b);
void serialize_probe_object(json::Writer& w, const ProbeObject& o);
void serialize_object_motion(json::Writer& w, const ObjectMotion& m);
void serialize_probe_anomaly(json::Writer& w, const ProbeAnomaly& a);
void serialize_object_trajectory(json::Writer& w, const ObjectTrajectory& t);
void serialize_binaural_mode_counts(json::Writer& w, const BinauralModeCounts& c);
void serialize_field_file_probe(json::ObjectWriter& o, std::string_view key, const FileProbe& p);

}  // namespace tavik
