#pragma once
// The ADM XML document of an `axml` chunk (ITU-R BS.2076), read leniently in one pass:
// audioChannelFormats with their blocks, pack names, the track-format chain to channel
// formats and the audioTrackUIDs of objects. Everything else is ignored; bad values become
// absent fields or a mark on their channel. Only malformed markup ("ADM XML parse error:
// {}") and text that cannot be decoded ("ADM XML text decode error: {}") end a read.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/compact_optional.hpp"
#include "core/error.hpp"
#include "core/function_ref.hpp"

namespace tavik {

using Vec3f = std::array<float, 3>;  // x, y, z in the ADM normalised Cartesian space

struct AdmZone {
    float min_x = -1.0f, max_x = 1.0f;
    float min_y = -1.0f, max_y = 1.0f;
    float min_z = -1.0f, max_z = 1.0f;

    bool operator==(const AdmZone&) const = default;
};

// A block's zoneExclusion zones, document order: almost every block has none, so they
// cost a pointer until there are some.
class AdmZones {
public:
    AdmZones() = default;
    AdmZones(const AdmZones& other)
        : zones_(other.zones_ ? std::make_unique<std::vector<AdmZone>>(*other.zones_) : nullptr) {}
    AdmZones(AdmZones&&) noexcept = default;
    AdmZones& operator=(const AdmZones& other) {
        if (this != &other) *this = AdmZones(other);
        return *this;
    }
    AdmZones& operator=(AdmZones&&) noexcept = default;

    void push_back(const AdmZone& zone) {
        if (!zones_) zones_ = std::make_unique<std::vector<AdmZone>>();
        zones_->push_back(zone);
    }
    std::size_t size() const { return zones_ ? zones_->size() : 0; }
    bool empty() const { return size() == 0; }
    const AdmZone& operator[](std::size_t i) const { return (*zones_)[i]; }
    const AdmZone* begin() const { return zones_ ? zones_->data() : nullptr; }
    const AdmZone* end() const { return zones_ ? zones_->data() + zones_->size() : nullptr; }

    friend bool operator==(const AdmZones& a, const AdmZones& b) { return std::ranges::equal(a, b); }

private:
    std::unique_ptr<std::vector<AdmZone>> zones_;
};

// One audioBlockFormat. Hours of automation are millions of blocks, so a block is kept to
// 64 bytes: its optional numbers hold "absent" in their own bytes and its flags are bits.
struct AdmBlock {
    CompactOptional<double> rtime;                 // seconds
    CompactOptional<double> duration;              // seconds
    CompactOptional<double> interpolation_length;  // jumpPosition interpolationLength, seconds
    AdmZones zones;                                // zoneExclusion zones, document order
    CompactOptional<Vec3f> position;
    CompactOptional<float> gain;                   // linear as written
    CompactOptional<float> max_distance;           // channelLock maxDistance
    CompactOptional<float> divergence;             // objectDivergence, clamped to [0, 1]
    CompactOptional<float> azimuth_range;          // objectDivergence azimuthRange, degrees
    bool jump_position : 1 = false;
    bool cartesian : 1 = false;
    bool position_invalid : 1 = false;
    bool channel_lock : 1 = false;
    std::uint8_t coordinates_given : 3 = 0;        // valid Cartesian coordinates given: X 1, Y 2, Z 4

    bool operator==(const AdmBlock&) const = default;
};
static_assert(sizeof(AdmBlock) <= 64);

// One audioChannelFormat.
struct AdmChannel {
    std::string name;                            // audioChannelFormatName, else the ID
    std::vector<std::string> speaker_labels;     // distinct, document order
    std::vector<AdmBlock> blocks;                // document order
    std::optional<std::string> type_definition;  // "0001" DirectSpeakers, "0003" Objects, ...
    std::optional<Vec3f> position;               // first block's
    std::optional<float> gain;                   // first block's
    bool has_unsupported_metadata = false;
    bool is_cartesian = false;
    // Values a renderer reads that are no usable number (a NaN or an absurd gain, a time that
    // does not parse, a flag that is neither 0 nor 1, an empty gain, ...): how many, and the
    // first, such as "block 2: gain \"NaN\" is not a finite number". A coordinate that is
    // no number is kept on its block instead (AdmBlock::position_invalid).
    std::uint32_t number_faults = 0;
    std::string first_number_fault;

    bool operator==(const AdmChannel&) const = default;
};

struct AdmDocument {
    std::unordered_map<std::string, AdmChannel> channels;         // by audioChannelFormatID
    std::unordered_map<std::string, std::string> pack_names;       // audioPackFormatID -> name
    std::unordered_map<std::string, std::string> format_channel_refs;  // track/stream format -> channel format
    std::unordered_map<std::string, std::string> uid_object_names; // audioTrackUID -> object name
    bool has_unhandled_gain = false;
    // What tells a document that describes something from one that does not: whether it
    // has an audioFormatExtended element, whether every element it opened was closed
    // before the text ended, and the audioPackFormat and audioObject IDs its audioObjects
    // refer to that it does not define (document order, each once).
    bool has_format_extended = false;
    bool closed = true;
    std::vector<std::string> missing_refs;
    // The UIDs of its audioTrackUID elements, to tell a chna entry the document does not
    // describe.
    std::unordered_set<std::string> track_uids;
    // audioTrackUID -> how many audioObjects name it (an object naming it twice counts once).
    std::unordered_map<std::string, std::uint64_t> uid_object_counts;
    // The audioObjects whose audioObjectIDRef references lead back to themselves, and the
    // audioPackFormats whose audioPackFormatIDRef references do: one list of IDs per loop
    // (an ID naming itself is a loop of one), in document order. A renderer that walks
    // them from the programme down never reaches the end.
    std::vector<std::vector<std::string>> object_loops;
    std::vector<std::vector<std::string>> pack_loops;
    // The references a renderer follows from the programme down to the tracks, in document
    // order: each audioProgramme's audioContentIDRefs, each audioContent's audioObjectIDRefs,
    // each audioObject's sub-objects and audioTrackUIDs; and the track format and pack each
    // audioTrackUID element names (empty where it names none).
    struct Group {
        std::string id;
        std::vector<std::string> refs;
        std::string name;  // an audioProgramme's audioProgrammeName (empty when it has none)
    };
    struct Object {
        std::string id;
        std::string name;
        std::vector<std::string> objects;  // audioObjectIDRefs
        std::vector<std::string> uids;     // audioTrackUIDRefs, each once
        std::vector<std::string> packs;    // audioPackFormatIDRefs
    };
    struct UidRefs {
        std::string track_format;
        std::string pack;
    };
    std::vector<Group> programmes;
    std::vector<Group> contents;
    std::vector<Object> objects;
    std::unordered_map<std::string, UidRefs> uid_refs;
    // What the format elements say of one another, to tell references that contradict the
    // chain a render follows: the audioStreamFormat each audioTrackFormat names, the
    // audioTrackFormats each audioStreamFormat names back, and the audioChannelFormats and
    // sub-packs each audioPackFormat holds (a later element of an ID replaces an earlier one).
    std::unordered_map<std::string, std::string> track_streams;
    std::unordered_map<std::string, std::vector<std::string>> stream_tracks;
    std::unordered_map<std::string, std::vector<std::string>> pack_channels;
    std::unordered_map<std::string, std::vector<std::string>> pack_packs;
};

// Reads an `axml` payload that is already known to be UTF-8.
Result<AdmDocument> read_adm_xml(std::string_view text);

// Bytes asked of a source at a time, at the least.
inline constexpr std::size_t kAdmXmlPiece = std::size_t{1} << 20;
// Where a document read a piece at a time comes from: appends the next bytes, `want` of
// them or fewer at the document's end, to `text` and says whether the document is whole
// now. Its error ends the read as it is.
using AdmXmlSource = FunctionRef<Result<bool>(std::string& text, std::size_t want)>;
// The same document read a piece at a time: more is asked for only where the next event
// runs past what was read, so a document refused early is read only up to about its
// fault. The result is read_adm_xml's for the whole text. Between calls it drops from
// the front of `text` the bytes it has read events from, so that `text` holds the
// document from the unfinished event on, never the whole document.
Result<AdmDocument> read_adm_xml(AdmXmlSource source);
// Counts the blocks of the audioChannelFormat whose start tag is the first at or after
// byte `from` of the document (AdmChannelBlockCount over the document from there); none
// when the text cannot be read.
using AdmChannelBlockCounter = FunctionRef<std::optional<std::size_t>(std::uint64_t from)>;
// The same, with a channel that reaches kCountBlocksAfter blocks given room for all of its
// blocks as `count` finds them: a channel of hours of automation then never holds its
// blocks twice over while its vector grows. The count is only room: the document is
// the same for any count.
Result<AdmDocument> read_adm_xml(AdmXmlSource source, AdmChannelBlockCounter count);
inline constexpr std::size_t kCountBlocksAfter = std::size_t{1} << 16;

// The audioBlockFormat start tags of one audioChannelFormat, from the text alone: from the
// first audioChannelFormat start tag in the text to its end tag or the next channel's
// start tag, prefixed names too, over pieces cut anywhere. Far cheaper than reading the
// text; tags inside comments or CDATA count too, so it measures room, not blocks.
class AdmChannelBlockCount {
public:
    // The text's next bytes (`last` on its final piece); false once the channel has ended.
    bool add(std::string_view piece, bool last);
    std::size_t blocks() const { return blocks_; }
    bool ended() const { return ended_; }

private:
    void count_tag(std::string_view name);

    std::string carry_;  // a tag whose name the last piece cut, from its '<'
    std::size_t blocks_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

// The four type characters of an ADM ID such as AC_00031001 or AP_00010002 (after a
// three-byte prefix like "AC_"), when the ID is long enough and they are whole characters.
std::optional<std::string> adm_id_type_code(std::string_view id, std::string_view prefix);

// Where a block holds a value the render reads as a number or a flag: the text of an
// element (`attribute` empty), or an attribute of it. A value at one of them that is no
// usable number is told (AdmChannel::number_faults; a coordinate on its block,
// AdmBlock::position_invalid).
struct AdmNumberSite {
    std::string_view element;
    std::string_view attribute;
};
inline constexpr std::array<AdmNumberSite, 20> kAdmNumberSites{{
        {"audioBlockFormat", "rtime"},
        {"audioBlockFormat", "duration"},
        {"position", ""},
        {"gain", ""},
        {"width", ""},
        {"depth", ""},
        {"height", ""},
        {"cartesian", ""},
        {"jumpPosition", ""},
        {"jumpPosition", "interpolationLength"},
        {"channelLock", ""},
        {"channelLock", "maxDistance"},
        {"objectDivergence", ""},
        {"objectDivergence", "azimuthRange"},
        {"zone", "minX"},
        {"zone", "maxX"},
        {"zone", "minY"},
        {"zone", "maxY"},
        {"zone", "minZ"},
        {"zone", "maxZ"},
}};

// The bounds of a `zone` element from its attribute bytes (XmlEvent::content); a missing
// or unreadable bound is -1 for a minimum and 1 for a maximum.
AdmZone parse_zone_bounds(std::string_view attributes);

// The largest linear gain, and the largest gain in dB, a channel's gain is taken at
// (+40 dB): beyond it the value is damage, not a mix decision.
inline constexpr float kMaxAdmLinearGain = 100.0f;
inline constexpr float kMaxAdmGainDb = 40.0f;

// A BS.2076 time ("hh:mm:ss.fffff" or "hh:mm:ss.samplesSrate") in seconds; nullopt when it
// is malformed, negative (a minus sign on any part) or beyond 100 hours.
std::optional<double> parse_adm_time(std::string_view text);

}  // namespace tavik
