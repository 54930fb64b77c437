#pragma once
// The faults a probe finds in a master, each with what it is about: the readers of the
// chunks report their own (the container's walk and its fmt, the chna table, the ADM render
// plan, the master reader), and the probe gathers them (readers/probe.hpp), which the check
// rows read through one table (qc/anomaly_rows.hpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/io.hpp"

namespace tavik {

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
    // An audioObject with sound outside the programme, whose sound the measurement leaves
    // out, is told so too, named after the object.
    UnplayedSound,  // "sound the programme does not play"
    // An audioObject with sound that no audioContent names, or whose audioContent no
    // audioProgramme names (added once the levels are measured), that the measurement
    // still plays: the document has no programme to follow, or an object of the programme
    // names its track too. Named after the object, its detail says where it sits. (One whose
    // sound is left out is told as UnplayedSound, named after the object likewise.)
    ObjectOutsideProgramme,  // "audioObject outside the programme"
    // An ADM document of several audioProgrammes, of which the first is measured: its detail
    // names it, the others, and the audioObjects only the others name, whose tracks are not
    // part of the measured sound (RenderPlan::programme_choice).
    OtherProgrammes,  // "audioProgrammes besides the one measured"
    // An ADM document whose audioProgrammes name no audioObject while its audioObjects name
    // tracks (RenderPlan::programmes_name_nothing): nothing says what a renderer plays, so
    // the tracks are measured as the chna maps them. Said once, naming the programmes.
    ProgrammesNameNothing,  // "audioProgrammes that name no audioObject"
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

// The anomaly of a chunk whose bytes could not be read, as ChunkUnreadable tells it.
ProbeAnomaly unreadable_chunk(std::string_view id, const ReadFailure& failure);

}  // namespace tavik
