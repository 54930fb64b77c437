#pragma once
// The ADM render plan of a Broadcast Wave master: which source channel is a bed channel
// feeding which speaker, which is an object, where it sits and how loud it is, and how
// that changes over time, all expressed on the twelve outputs of 7.1.4.
//
// The master reader (readers/master.hpp) builds the plan from the chunks it holds, through
// parse_adm_payloads; map_speaker_label gives the bed routing of one speaker label.
//
// A file without ADM chunks, or whose ADM metadata yields no bed and no object, has no
// plan: that is a normal outcome, not an error. Errors carry the bare message; callers
// wrap them with their own step ("parse_render_plan: {}").
//
// Gain matrices are flat lists of 32-bit float gains, `source_channels` x 12, row-major by
// source channel (row = chna trackIndex - 1) with the columns in the output order below.
//
// A dynamic plan keeps its keyframe times and the objects' motion as their blocks give it,
// not a matrix or a position per keyframe: those are computed from the motion where they
// are needed (`MotionCursor`, `keyframe_matrix`, `trajectory_positions`), so a long master
// with fine automation costs no more than its blocks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/io.hpp"
#include "core/parallel.hpp"
#include "readers/adm_keyframes.hpp"
#include "readers/adm_pan.hpp"
#include "readers/chunk.hpp"

namespace tavik {

// The largest source channel count a plan is built for.
inline constexpr std::uint32_t kMaxAdmSourceChannels = 1024;

// ---------------------------------------------------------------------------------------
// Render plan
// ---------------------------------------------------------------------------------------

// One bed chna entry.
struct PlanBed {
    std::string label;                 // the speakerLabel (or channel name) that routed it, as written
    std::optional<Vec3f> position;     // the channel's first block position
    std::optional<float> gain;         // the channel's first block gain
    std::uint64_t block_count = 0;     // blocks of the channel
    std::uint32_t track_index = 0;     // chna trackIndex, 1-based
    bool has_unhandled_gain = false;   // the document-level flag, same for every bed of a file

    bool operator==(const PlanBed&) const = default;
};

// One object chna entry.
struct PlanObject {
    std::string name;
    std::uint32_t track_index = 0;               // chna trackIndex, 1-based
    Vec3f position{0.0f, 1.0f, 0.0f};            // first block position, (0, 1, 0) when none
    float gain = 1.0f;                           // first block gain, 1.0 when none
    std::uint64_t block_count = 0;
    std::optional<double> first_duration;        // duration of the first block in document order
    // The channel's blocks as read, filled only when the plan is asked to keep them: handed
    // over from the document rather than copied, as hours of automation make them tens of MB.
    std::vector<AdmBlock> blocks;
    bool is_approximate = false;                 // metadata this plan does not render faithfully
    bool position_unreadable = false;            // a coordinate of a block is not a finite number

    bool operator==(const PlanObject&) const = default;
};

struct PlanObjectTrack {
    std::string name;
    std::uint32_t track_index = 0;

    bool operator==(const PlanObjectTrack&) const = default;
};

// More audioObjects naming one track than any programme lays out: a few share a track in
// the versions of a programme (languages, complementary groups); thousands are an export
// gone wrong, and a renderer that walks the programme plays the track once for each.
inline constexpr std::uint64_t kMaxAdmObjectsPerTrack = 64;

// A track and how many audioObjects name it.
struct TrackObjectCount {
    std::uint32_t track_index = 0;  // chna trackIndex, 1-based
    std::uint64_t objects = 0;

    bool operator==(const TrackObjectCount&) const = default;
};

// A track whose every chna entry leads nowhere the programme's render reaches: a track
// format, channel or pack the document lacks, an audioTrackUID no audioObject names, or one
// the document gives another track format or pack than the entry does; or whose references
// contradict one another, so that a renderer walking down from the programme's packs meets
// another track than the chain from the track up leads to (a track format naming a stream
// that names another track format, a channel its pack or its audioObjects' packs do not
// hold, a channel another track of its audioObject reaches too). `why` is the first entry's
// reason, worded to follow "track N: ".
struct UnplayedTrack {
    std::uint32_t track_index = 0;  // 1-based
    std::string why;

    bool operator==(const UnplayedTrack&) const = default;
};

// An audioObject that names tracks but that no audioContent names (of a document that has
// audioContents), or whose audioContents no audioProgramme names (of one that has
// audioProgrammes): a renderer that plays the programme leaves it out. `where` says which,
// worded to follow the object's name. The plan leaves its sound out too, unless the
// document has no audioProgramme to follow or an audioObject the programme plays names
// one of its tracks as well (`measured`).
struct OutsideObject {
    std::string id;
    std::string name;
    std::vector<std::uint32_t> tracks;  // 1-based, in track order
    std::string where;
    bool measured = false;

    bool operator==(const OutsideObject&) const = default;
};

// A document of several audioProgrammes: a renderer plays one of them, by default the
// first, which is also where the programme start is read; the plan renders that one. The
// others are named, and the audioObjects that only they name (with the tracks the plan
// therefore leaves out), `where` naming the programmes that hold them.
struct ProgrammeChoice {
    std::string measured;                // the first audioProgramme: "APR_1001 (Main)"
    std::vector<std::string> others;     // the others, in document order, the same way
    std::vector<OutsideObject> left_out;  // in document order

    bool operator==(const ProgrammeChoice&) const = default;
};

struct RenderPlan {
    std::vector<PlanBed> beds;                   // chna order
    std::vector<PlanObject> objects;             // chna order
    std::vector<float> static_matrix;            // source_channels x 12: beds + objects at their first state
    std::vector<double> keyframe_times;          // strictly increasing, first 0.0, at least one
    PlanMotion motion;                           // gives the matrix at each keyframe time
    std::vector<PlanObjectTrack> object_tracks;  // one per object
    std::vector<std::string> bed_labels;         // one per bed
    bool is_dynamic = false;                     // more than one keyframe time
    std::uint32_t source_channels = 0;
    // Object entries of the chna that name a track and a channel an earlier object entry
    // named already: the same object again, so no new one (a table that repeats one entry
    // thousands of times must not cost an object, its automation and its trajectory each).
    std::uint64_t repeated_object_entries = 0;
    // The same for bed entries: a bed channel named again is no second speaker feed (a
    // table repeating the LFE entry thousands of times has one LFE, not thousands summed).
    std::uint64_t repeated_bed_entries = 0;
    // What of the chna and the document leads nowhere while the rest still renders (an
    // entry naming track 0 or a track format the document lacks, one audioTrackUID on two
    // tracks, an audioObject referring to a pack or object the document does not define),
    // one text each.
    std::vector<std::string> faults;
    // Values of the channels the plan renders that no renderer can use (a NaN or absurd gain,
    // a time that is no time, a flag neither 0 nor 1; AdmChannel::number_faults): how many,
    // and the first with its channel. The plan renders them as best it can; a check that
    // trusts it does not pass.
    std::uint64_t number_faults = 0;
    std::string first_number_fault;
    // References of the document that lead back to where they started (AdmDocument's
    // object_loops, then pack_loops): one text for each kind of element that has them. The
    // plan renders the chna's tracks whatever the loops; a renderer walking the references
    // does not finish.
    std::vector<std::string> reference_loops;
    // The tracks more than kMaxAdmObjectsPerTrack audioObjects name, in track order.
    std::vector<TrackObjectCount> crowded_tracks;
    // The tracks of the file that chna entries name but whose every entry leads nowhere a
    // render of the programme reaches, in track order (see UnplayedTrack), and the
    // audioObjects that sit outside every audioProgramme or audioContent (see
    // OutsideObject). Whether either matters depends on the sound of the tracks, which the
    // plan does not know.
    std::vector<UnplayedTrack> unplayed_tracks;
    std::vector<OutsideObject> outside_objects;
    // Set when the document holds more than one audioProgramme.
    std::optional<ProgrammeChoice> programme_choice;
    // Set when the document's audioProgrammes name no audioObject while its audioObjects
    // name tracks: nothing says what a renderer plays, so every track is rendered as the
    // chna maps it. Says so, naming the programmes.
    std::optional<std::string> programmes_name_nothing;

    bool operator==(const RenderPlan&) const = default;
};

// The gains of keyframe `k` (source_channels x 12), computed from the motion. A walk over
// many keyframes uses one MotionCursor instead.
std::vector<float> keyframe_matrix(const RenderPlan& plan, std::size_t k);
// The times the objects' trajectory is given at: the keyframe times of a plan that moves,
// else the start alone. A view of the plan's own times, not a copy of millions of them.
std::span<const double> trajectory_times(const RenderPlan& plan);
// Every object's x, y, z at trajectory time `j`, in object order.
std::vector<float> trajectory_positions(const RenderPlan& plan, std::size_t j);

// Bed routing of a speaker label (ITU-R BS.2051 code, or a speaker name such as "Left
// Surround" or "RoomCentricLeft"); nullopt when it names no speaker of 7.1.4.
std::optional<GainList> map_speaker_label(std::string_view label);

// ---------------------------------------------------------------------------------------
// ADM chunk extraction
// ---------------------------------------------------------------------------------------

// The next `want` bytes (fewer at the payload's end) of the payload of `chunk` in `file`,
// appended to `text`, which holds the payload's bytes before them; says whether the payload
// is whole now. With it a payload is read as a piece-wise reader asks for it (an
// AdmXmlSource of readers/adm_xml.hpp). Errors: the read's, and "out of memory reading the
// axml chunk ({} bytes)".
Result<bool> append_payload_piece(const ReadFile& file, const WavChunk& chunk, std::string& text,
                                  std::size_t want);

// The consumer of an axml payload read a piece at a time: each piece in order, `last` on
// the final one; false stops the reading.
using AxmlPieceSink = FunctionRef<bool(std::string_view piece, bool last)>;
// The payload of the `axml` chunk in an open file, handed to `pieces` 1 MiB at a time until
// they say false; false when a read fails.
bool read_axml_pieces(const ReadFile& file, const WavChunk& axml, AxmlPieceSink pieces);

// The payload of an `axml` chunk in an open file, read once for every reader that wants it:
// the render plan's reader reads it as it asks, and the watchers (the probe's head scan, the
// timecode's scan) take each piece as it goes by; `finish` reads them the rest, until they
// say they want no more. Every read of the payload goes through it, so the first one that
// fails is kept with the byte it could not supply, which the plan's error does not say.
// The watchers are referred to, not copied: they outlive the payload's reading.
//
//   AxmlPayload axml(file, chunk, watchers);
//   auto plan = parse_adm_payloads(&chna, &axml, channels, false);
//   axml.finish();
//   if (axml.failure()) ...   // unreadable from axml.failure()->byte
class AxmlPayload {
public:
    AxmlPayload(const ReadFile& file, const WavChunk& place, std::optional<AxmlPieceSink> watchers = std::nullopt)
        : file_(file), place_(place), watchers_(watchers), wants_(watchers.has_value()) {}
    AxmlPayload(const AxmlPayload&) = delete;
    AxmlPayload& operator=(const AxmlPayload&) = delete;

    const WavChunk& place() const { return place_; }
    // append_payload_piece for the payload's reader, `read` counting the payload's bytes
    // read so far (those appended included), for a reader that drops what it is done with
    // from the front of `text`. The bytes appended go by the watchers.
    Result<bool> append(std::uint64_t& read, std::string& text, std::size_t want);
    // The payload from byte `from` on, to `pieces` as read_axml_pieces hands them; the
    // watchers do not see them. False when a read fails.
    bool read_from(std::uint64_t from, AxmlPieceSink pieces);
    // The rest of the payload to the watchers; false when a read they waited for failed.
    // A piece the reader could not read is read again here, so the watchers meet the
    // failure their own reading would.
    bool finish();
    // The first read of the payload that failed, and the first byte it could not supply.
    const std::optional<ReadFailure>& failure() const { return failure_; }

private:
    const ReadFile& file_;
    WavChunk place_;
    std::optional<AxmlPieceSink> watchers_;
    std::uint64_t fed_ = 0;  // bytes of the payload the watchers have had
    bool wants_ = false;
    std::optional<ReadFailure> failure_;
};

// The render plan from a chna payload and an axml payload, read a piece at a time, for
// `source_channels` source channels (at most 1024), with every object's `blocks` when
// `keep_blocks`. A null payload is an absent chunk: no plan (nullopt), as when no chna
// entry becomes a bed or an object. The automation's keyframes are worked out on at most
// `budget`'s cores.
Result<std::optional<RenderPlan>> parse_adm_payloads(const std::vector<std::byte>* chna, AxmlPayload* axml,
                                                     std::uint32_t source_channels, bool keep_blocks,
                                                     WorkBudget budget = {});

}  // namespace tavik
