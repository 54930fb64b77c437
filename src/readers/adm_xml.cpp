#include "readers/adm_xml.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/xml.hpp"
#include "readers/graph.hpp"

namespace tavik {
namespace {

constexpr float kAdmDegToRad = 0.017453292f;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The type code a channel declares, decided when it opens.
std::optional<std::string> channel_type(std::string_view attrs, const std::string& id) {
    if (auto label = xml_find_attribute(attrs, "typeLabel")) return label;
    if (auto def = xml_find_attribute(attrs, "typeDefinition")) {
        if (*def == "Objects") return "0003";
        if (*def == "DirectSpeakers") return "0001";
    }
    // AC_yyyyxxxx carries its type in yyyy.
    return adm_id_type_code(id, "AC_");
}

struct OpenChannel {
    std::string id;
    AdmChannel channel;
    std::unordered_set<std::string> labels;  // keeps the label check linear
    float azimuth = 0.0f;                    // polar coordinates of the last block so far
    float elevation = 0.0f;
};

struct OpenObject {
    std::string id;
    std::string name;
    std::vector<std::string> uids;     // texts inside it that begin with "ATU_"
    std::vector<std::string> objects;  // its audioObjectIDRefs
    std::vector<std::string> packs;    // its audioPackFormatIDRefs
};

// An audioTrackUID element and the references it gives.
struct OpenUid {
    std::string uid;
    AdmDocument::UidRefs refs;
};

// The IDs audioObjects refer to ("AP_", "AO_" texts inside them) and those the document
// defines, to tell the references that lead nowhere once the text has ended; and which
// audioObject names which in an audioObjectIDRef, and which audioPackFormat which in an
// audioPackFormatIDRef, to tell the references that lead back to where they started.
struct References {
    std::vector<std::string> referred;
    std::unordered_set<std::string> objects;
    std::vector<std::pair<std::string, std::string>> object_links;  // (from, to), document order
    std::vector<std::pair<std::string, std::string>> pack_links;
};

struct OpenFormat {
    std::string id;
    std::optional<std::string> first_text;
    std::optional<std::string> channel_ref;  // text of an audioChannelFormatIDRef inside it
    std::vector<std::string> track_refs;     // texts of the audioTrackFormatIDRefs inside it
};

struct State {
    AdmDocument doc;
    const AdmChannelBlockCounter* count = nullptr;
    std::uint64_t event_start = 0;    // document offset of the event being read
    std::uint64_t channel_start = 0;  // of the open channel's start tag
    std::optional<OpenChannel> channel;
    std::optional<OpenObject> object;
    std::optional<std::string> pack;  // the open audioPackFormat's ID
    std::optional<AdmDocument::Group> programme, content;
    std::optional<OpenUid> uid;
    std::optional<OpenFormat> track;
    std::optional<OpenFormat> stream;
    std::optional<std::string> coordinate;
    bool in_label = false, in_cartesian = false, in_gain = false, in_jump = false, in_lock = false,
         in_divergence = false, in_channel_ref = false, in_object_ref = false, in_pack_ref = false,
         in_content_ref = false, in_track_format_ref = false;
    bool gain_in_db = false;             // the open gain's gainUnit is "dB"
    bool value_seen = false;             // the open position, gain, flag or divergence has had its text
    std::optional<std::string> extent;   // the open width, depth or height element

    std::uint64_t depth = 0;  // elements open
    References refs;

    void mark() {
        if (channel) channel->channel.has_unsupported_metadata = true;
    }
    AdmBlock* last_block() {
        if (!channel || channel->channel.blocks.empty()) return nullptr;
        return &channel->channel.blocks.back();
    }
    // A value of the open channel a renderer cannot use: counted, and the first told.
    void bad_number(std::string_view what) {
        if (!channel) return;
        AdmChannel& c = channel->channel;
        if (c.number_faults++ == 0)
            c.first_number_fault = c.blocks.empty() ? std::string(what)
                                                    : fmt::format("block {}: {}", c.blocks.size(), what);
    }
};

// A number of the open channel's last block (an attribute or a text) that a renderer reads:
// nullopt, and the channel told, when it does not parse, is not finite or is negative
// where only lengths make sense.
std::optional<double> checked_number(State& st, std::string_view what, std::string_view text, bool length) {
    const auto v = parse_f64(text);
    if (!v) st.bad_number(fmt::format("{} {} is not a number", what, quoted_head(text, 24)));
    else if (!std::isfinite(*v)) st.bad_number(fmt::format("{} {} is not a finite number", what, quoted_head(text, 24)));
    else if (length && (*v < 0.0 || std::signbit(*v))) st.bad_number(fmt::format("{} {} is negative", what, quoted_head(text, 24)));
    else return v;
    return std::nullopt;
}

// An ADM time attribute of a block; one present that is no time is told.
CompactOptional<double> block_time(State& st, std::string_view attrs, std::string_view name) {
    const auto t = xml_find_attribute(attrs, name);
    if (!t) return {};
    const auto v = parse_adm_time(*t);
    if (!v) st.bad_number(fmt::format("{} {} is not a time", name, quoted_head(*t, 24)));
    return v;
}

// A flag's text: "1" or "0"; anything else is told.
void check_flag(State& st, std::string_view name, std::string_view text) {
    if (text != "1" && text != "0") st.bad_number(fmt::format("{} {} is neither 0 nor 1", name, quoted_head(text, 24)));
}

// The bounds a zone gives: each one given that is no finite number is told (one not given
// is the room's edge).
void check_zone_bounds(State& st, std::string_view attrs) {
    for (const AdmNumberSite& site : kAdmNumberSites)
        if (site.element == "zone")
            if (const auto v = xml_find_attribute(attrs, site.attribute))
                checked_number(st, fmt::format("zone {}", site.attribute), *v, false);
}

// The elements whose text the render reads as a flag or a number, given without one: a
// renderer cannot tell what was meant.
bool wants_value(std::string_view name) {
    return name == "cartesian" || name == "jumpPosition" || name == "channelLock" || name == "objectDivergence";
}

// The most blocks a channel is given room for at once: tags inside comments are counted
// too, and beyond this the vector grows as it fills.
constexpr std::size_t kMaxBlockRoom = std::size_t{1} << 22;

bool marks_always(std::string_view name) {
    return name == "width" || name == "depth" || name == "height" || name == "diffuse" ||
           name == "headLocked" || name == "screenRef" || name == "zoneExclusion" || name == "screenEdgeLock";
}

bool is_single_xyz(const std::optional<std::string>& c) {
    return c && c->size() == 1 && std::string_view("XYZxyz").find((*c)[0]) != std::string_view::npos;
}

void start_tag(State& st, std::string_view name, std::string_view attrs) {
    if (name == "audioChannelFormat") {
        OpenChannel ch;
        ch.id = xml_find_attribute(attrs, "audioChannelFormatID").value_or("");
        ch.channel.name = xml_find_attribute(attrs, "audioChannelFormatName").value_or(ch.id);
        ch.channel.type_definition = channel_type(attrs, ch.id);
        st.channel_start = st.event_start;
        st.channel = std::move(ch);
    } else if (name == "audioBlockFormat") {
        if (!st.channel) return;
        AdmBlock b;
        std::vector<AdmBlock>& blocks = st.channel->channel.blocks;
        if (blocks.size() == kCountBlocksAfter && st.count)
            if (const auto n = (*st.count)(st.channel_start); n && *n > blocks.size())
                blocks.reserve(std::min(*n, kMaxBlockRoom));
        blocks.push_back(std::move(b));
        blocks.back().rtime = block_time(st, attrs, "rtime");
        blocks.back().duration = block_time(st, attrs, "duration");
        st.channel->azimuth = 0.0f;
        st.channel->elevation = 0.0f;
    } else if (name == "speakerLabel") {
        st.in_label = true;
    } else if (name == "position") {
        if (xml_find_attribute(attrs, "screenEdgeLock")) st.mark();
        st.coordinate = xml_find_attribute(attrs, "coordinate");
        if (!st.coordinate) st.coordinate = xml_find_attribute(attrs, "name");
        if (!is_single_xyz(st.coordinate)) st.mark();
        st.value_seen = false;
    } else if (name == "cartesian") {
        st.in_cartesian = true;
        st.value_seen = false;
    } else if (name == "gain") {
        if (!st.channel) {
            st.doc.has_unhandled_gain = true;
        } else if (auto unit = xml_find_attribute(attrs, "gainUnit"); unit && *unit != "linear") {
            st.doc.has_unhandled_gain = true;
        }
        st.gain_in_db = xml_find_attribute(attrs, "gainUnit") == "dB";
        st.in_gain = true;
        st.value_seen = false;
    } else if (name == "jumpPosition") {
        st.in_jump = true;
        st.value_seen = false;
        if (AdmBlock* b = st.last_block())
            if (auto v = xml_find_attribute(attrs, "interpolationLength"))
                b->interpolation_length = checked_number(st, "interpolationLength", *v, true);
    } else if (name == "channelLock") {
        st.mark();
        st.in_lock = true;
        st.value_seen = false;
        if (AdmBlock* b = st.last_block())
            if (auto v = xml_find_attribute(attrs, "maxDistance"))
                if (checked_number(st, "maxDistance", *v, true)) b->max_distance = parse_f32(*v);
    } else if (name == "objectDivergence") {
        st.mark();
        st.in_divergence = true;
        st.value_seen = false;
        if (AdmBlock* b = st.last_block())
            if (auto v = xml_find_attribute(attrs, "azimuthRange"))
                if (checked_number(st, "azimuthRange", *v, false)) b->azimuth_range = parse_f32(*v);
    } else if (name == "zone") {
        check_zone_bounds(st, attrs);
        if (AdmBlock* b = st.last_block()) b->zones.push_back(parse_zone_bounds(attrs));
    } else if (marks_always(name)) {
        st.mark();
        if (name == "width" || name == "depth" || name == "height") st.extent = std::string(name);
    } else if (name == "audioPackFormat") {
        std::string id = xml_find_attribute(attrs, "audioPackFormatID").value_or("");
        std::string pack_name = xml_find_attribute(attrs, "audioPackFormatName").value_or(id);
        st.pack = id;
        if (!id.empty()) {
            st.doc.pack_channels.erase(id);
            st.doc.pack_packs.erase(id);
            st.doc.pack_names[std::move(id)] = std::move(pack_name);
        }
    } else if (name == "audioObject") {
        OpenObject o;
        auto id = xml_find_attribute(attrs, "audioObjectID");
        if (id) st.refs.objects.insert(*id);
        o.id = id.value_or("");
        if (auto n = xml_find_attribute(attrs, "audioObjectName")) o.name = std::move(*n);
        else o.name = id.value_or("");
        st.object = std::move(o);
    } else if (name == "audioFormatExtended") {
        st.doc.has_format_extended = true;
    } else if (name == "audioProgramme") {
        st.programme = AdmDocument::Group{xml_find_attribute(attrs, "audioProgrammeID").value_or(""), {},
                                          xml_find_attribute(attrs, "audioProgrammeName").value_or("")};
    } else if (name == "audioContent") {
        st.content = AdmDocument::Group{xml_find_attribute(attrs, "audioContentID").value_or(""), {}, {}};
    } else if (name == "audioContentIDRef") {
        st.in_content_ref = st.programme.has_value();
    } else if (name == "audioTrackFormatIDRef") {
        st.in_track_format_ref = st.uid.has_value() || st.stream.has_value();
    } else if (name == "audioTrackUID") {
        if (auto uid = xml_find_attribute(attrs, "UID")) {
            st.uid = OpenUid{*uid, {}};
            st.doc.track_uids.insert(std::move(*uid));
        }
    } else if (name == "audioTrackFormat") {
        st.track = OpenFormat{xml_find_attribute(attrs, "audioTrackFormatID").value_or(""), {}, {}, {}};
    } else if (name == "audioStreamFormat") {
        st.stream = OpenFormat{xml_find_attribute(attrs, "audioStreamFormatID").value_or(""), {}, {}, {}};
    } else if (name == "audioChannelFormatIDRef") {
        st.in_channel_ref = true;
    } else if (name == "audioObjectIDRef") {
        st.in_object_ref = st.object.has_value() || st.content.has_value();
    } else if (name == "audioPackFormatIDRef") {
        st.in_pack_ref = st.pack.has_value() || st.uid.has_value() || st.object.has_value();
    }
}

void position_text(State& st, AdmBlock& b, std::string_view coordinate, std::string_view text);

void empty_tag(State& st, std::string_view name, std::string_view attrs) {
    if (name == "audioFormatExtended") {
        st.doc.has_format_extended = true;
    } else if (name == "position") {
        if (xml_find_attribute(attrs, "screenEdgeLock")) st.mark();
        // A coordinate given no value is as unknown as one that is no number.
        if (auto c = xml_find_attribute(attrs, "coordinate"); c || (c = xml_find_attribute(attrs, "name"))) {
            if (!is_single_xyz(c)) st.mark();
            if (AdmBlock* b = st.last_block()) position_text(st, *b, *c, "");
        }
    } else if (name == "gain") {
        st.bad_number("gain is empty");
    } else if (wants_value(name)) {
        if (name != "jumpPosition") st.mark();
        st.bad_number(fmt::format("{} is empty", name));
    } else if (marks_always(name)) {
        st.mark();
    } else if (name == "zone") {
        check_zone_bounds(st, attrs);
        if (AdmBlock* b = st.last_block()) b->zones.push_back(parse_zone_bounds(attrs));
    }
}

void end_tag(State& st, std::string_view name) {
    if (wants_value(name) && !st.value_seen) st.bad_number(fmt::format("{} is empty", name));
    if (name == "audioChannelFormat") {
        if (!st.channel) return;
        OpenChannel ch = std::move(*st.channel);
        st.channel.reset();
        if (!ch.channel.blocks.empty()) {
            ch.channel.position = ch.channel.blocks.front().position;
            ch.channel.gain = ch.channel.blocks.front().gain;
        }
        if (!ch.id.empty()) st.doc.channels.insert_or_assign(std::move(ch.id), std::move(ch.channel));
    } else if (name == "speakerLabel") {
        st.in_label = false;
    } else if (name == "position") {
        if (st.coordinate && !st.value_seen)
            if (AdmBlock* b = st.last_block()) position_text(st, *b, *st.coordinate, "");
        st.coordinate.reset();
    } else if (name == "cartesian") {
        st.in_cartesian = false;
    } else if (name == "gain") {
        if (st.in_gain && !st.value_seen) st.bad_number("gain is empty");
        st.in_gain = false;
    } else if (name == "width" || name == "depth" || name == "height") {
        st.extent.reset();
    } else if (name == "jumpPosition") {
        st.in_jump = false;
    } else if (name == "channelLock") {
        st.in_lock = false;
    } else if (name == "objectDivergence") {
        st.in_divergence = false;
    } else if (name == "audioChannelFormatIDRef") {
        st.in_channel_ref = false;
    } else if (name == "audioObjectIDRef") {
        st.in_object_ref = false;
    } else if (name == "audioPackFormatIDRef") {
        st.in_pack_ref = false;
    } else if (name == "audioContentIDRef") {
        st.in_content_ref = false;
    } else if (name == "audioTrackFormatIDRef") {
        st.in_track_format_ref = false;
    } else if (name == "audioProgramme") {
        if (st.programme) st.doc.programmes.push_back(std::move(*st.programme));
        st.programme.reset();
    } else if (name == "audioContent") {
        if (st.content) st.doc.contents.push_back(std::move(*st.content));
        st.content.reset();
    } else if (name == "audioTrackUID") {
        if (st.uid) st.doc.uid_refs.insert_or_assign(std::move(st.uid->uid), std::move(st.uid->refs));
        st.uid.reset();
    } else if (name == "audioPackFormat") {
        st.pack.reset();
    } else if (name == "audioObject") {
        if (!st.object) return;
        // An object that names a track twice is still one object on it.
        std::vector<std::string>& uids = st.object->uids;
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        for (const auto& uid : uids) {
            ++st.doc.uid_object_counts[uid];
            st.doc.uid_object_names.insert_or_assign(uid, st.object->name);
        }
        st.doc.objects.push_back({std::move(st.object->id), std::move(st.object->name),
                                  std::move(st.object->objects), std::move(uids), std::move(st.object->packs)});
        st.object.reset();
    } else if (name == "audioTrackFormat") {
        if (!st.track) return;
        OpenFormat t = std::move(*st.track);
        st.track.reset();
        if (!t.first_text) return;
        st.doc.track_streams.insert_or_assign(t.id, *t.first_text);
        auto& refs = st.doc.format_channel_refs;
        auto it = refs.find(*t.first_text);
        std::string value = it != refs.end() ? it->second : *t.first_text;
        refs.insert_or_assign(std::move(t.id), std::move(value));
    } else if (name == "audioStreamFormat") {
        if (!st.stream) return;
        OpenFormat s = std::move(*st.stream);
        st.stream.reset();
        // BS.2076 allows the track-format reference before the channel-format one; the
        // channel format is what the chain must reach, so its reference wins.
        std::optional<std::string> ref = s.channel_ref ? std::move(s.channel_ref) : std::move(s.first_text);
        if (!s.id.empty()) st.doc.stream_tracks.insert_or_assign(s.id, std::move(s.track_refs));
        if (ref) st.doc.format_channel_refs.insert_or_assign(std::move(s.id), std::move(*ref));
    }
}

void position_text(State& st, AdmBlock& b, std::string_view coordinate, std::string_view text) {
    const auto parsed = parse_f32(text);
    const float v = parsed.value_or(0.0f);
    const bool valid = parsed && std::isfinite(v);
    const std::string c = ascii_lower(coordinate);
    const std::uint8_t bit = c == "x" ? 1 : c == "y" ? 2 : c == "z" ? 4 : 0;
    if (bit) {
        if (valid) b.coordinates_given |= bit;
        else b.coordinates_given &= static_cast<std::uint8_t>(~bit);
    }
    if (!valid) b.position_invalid = true;
    Vec3f p = b.position.value_or(Vec3f{0.0f, 1.0f, 0.0f});
    if (bit == 1) p[0] = v;
    else if (bit == 2) p[1] = v;
    else if (bit == 4) p[2] = v;
    else if (c == "azimuth" || c == "elevation") {
        (c == "azimuth" ? st.channel->azimuth : st.channel->elevation) = v;
        const float az = st.channel->azimuth * kAdmDegToRad;
        const float el = st.channel->elevation * kAdmDegToRad;
        p[0] = -std::sin(az) * std::cos(el);
        p[1] = std::cos(az) * std::cos(el);
        p[2] = std::sin(el);
    }
    b.position = p;
}

// A non-empty, trimmed text goes to the first rule whose condition holds, and to it only.
void text_rule(State& st, std::string text) {
    AdmBlock* b = st.last_block();
    if (st.in_label) {
        if (st.channel && st.channel->labels.insert(text).second)
            st.channel->channel.speaker_labels.push_back(std::move(text));
    } else if (st.in_cartesian) {
        st.value_seen = true;
        if (!st.channel) return;
        if (text == "1") {
            st.channel->channel.is_cartesian = true;
            if (b) b->cartesian = true;
        } else {
            st.mark();
            check_flag(st, "cartesian", text);
        }
    } else if (st.coordinate) {
        st.value_seen = true;
        if (b) position_text(st, *b, *st.coordinate, text);
    } else if (st.in_gain) {
        if (!st.channel) return;
        st.value_seen = true;
        const auto g = parse_f32(text);
        if (!g) {
            st.mark();
            st.bad_number(fmt::format("gain {} is not a number", quoted_head(text, 24)));
            return;
        }
        if (b) b->gain = *g;
        if (!std::isfinite(*g)) {
            st.mark();
            st.bad_number(fmt::format("gain {} is not a finite number", quoted_head(text, 24)));
        } else if (st.gain_in_db ? *g > kMaxAdmGainDb : std::fabs(*g) > kMaxAdmLinearGain) {
            st.bad_number(fmt::format("gain {} is beyond +{} dB", quoted_head(text, 24), kMaxAdmGainDb));
        }
    } else if (st.in_jump) {
        st.value_seen = true;
        if (b && text == "1") b->jump_position = true;
        check_flag(st, "jumpPosition", text);
    } else if (st.in_lock) {
        st.value_seen = true;
        if (b && text == "1") b->channel_lock = true;
        check_flag(st, "channelLock", text);
    } else if (st.in_divergence) {
        st.value_seen = true;
        if (!st.channel) return;
        if (const auto d = checked_number(st, "objectDivergence", text, false); d && b)
            b->divergence = std::clamp(static_cast<float>(*d), 0.0f, 1.0f);
    } else if (st.extent) {
        checked_number(st, *st.extent, text, true);
    } else if (st.track) {
        if (!st.track->first_text) st.track->first_text = std::move(text);
    } else if (st.stream) {
        if (st.in_channel_ref) {
            if (!st.stream->channel_ref) st.stream->channel_ref = text;
        }
        if (st.in_track_format_ref) st.stream->track_refs.push_back(text);
        if (!st.stream->first_text) st.stream->first_text = std::move(text);
    } else if (st.pack && st.in_pack_ref) {
        if (!st.pack->empty()) {
            st.doc.pack_packs[*st.pack].push_back(text);
            st.refs.pack_links.emplace_back(*st.pack, std::move(text));
        }
    } else if (st.pack && st.in_channel_ref) {
        if (!st.pack->empty()) st.doc.pack_channels[*st.pack].push_back(std::move(text));
    } else if (st.uid) {
        if (st.in_track_format_ref && st.uid->refs.track_format.empty()) st.uid->refs.track_format = std::move(text);
        else if (st.in_pack_ref && st.uid->refs.pack.empty()) st.uid->refs.pack = std::move(text);
    } else if (st.programme) {
        if (st.in_content_ref) st.programme->refs.push_back(std::move(text));
    } else if (st.content) {
        if (st.in_object_ref) st.content->refs.push_back(std::move(text));
    } else if (st.object) {
        if (st.in_object_ref) st.object->objects.push_back(text);
        if (st.in_object_ref && !st.object->id.empty()) st.refs.object_links.emplace_back(st.object->id, text);
        if (st.in_pack_ref) st.object->packs.push_back(text);
        if (text.starts_with("ATU_")) st.object->uids.push_back(std::move(text));
        else if (text.starts_with("AP_") || text.starts_with("AO_")) st.refs.referred.push_back(std::move(text));
    }
}

// A track format that closed before its stream format still reaches the channel format;
// one step only, computed from the map as it stood.
// The references of audioObjects that name no element of the document.
void find_missing_refs(State& st) {
    std::unordered_set<std::string> told;
    for (std::string& ref : st.refs.referred) {
        const bool defined = ref.starts_with("AP_") ? st.doc.pack_names.contains(ref) : st.refs.objects.contains(ref);
        if (!defined && told.insert(ref).second) st.doc.missing_refs.push_back(std::move(ref));
    }
}

// The loops among `links` (from, to): the groups of IDs each of which leads to every other
// one of its group and back to itself, an ID that names itself being a group of one. Each
// group in the order its IDs first name something, the groups in the order of their first
// ID.
std::vector<std::vector<std::string>> reference_loops(const std::vector<std::pair<std::string, std::string>>& links) {
    // Only an ID that names something can lie on a loop: those are the nodes.
    std::unordered_map<std::string_view, std::uint32_t> node;
    std::vector<std::string_view> ids;
    for (const auto& [from, to] : links)
        if (node.try_emplace(from, static_cast<std::uint32_t>(ids.size())).second) ids.push_back(from);
    std::vector<std::vector<std::uint32_t>> edges(ids.size());
    std::vector<bool> names_itself(ids.size(), false);
    for (const auto& [from, to] : links) {
        const auto t = node.find(to);
        if (t == node.end()) continue;
        const std::uint32_t f = node.at(from);
        edges[f].push_back(t->second);
        if (f == t->second) names_itself[f] = true;
    }
    const std::vector<std::uint32_t> component = strongly_connected_components(edges);
    std::vector<std::vector<std::uint32_t>> members(ids.size());
    for (std::uint32_t v = 0; v < component.size(); ++v) members[component[v]].push_back(v);
    // In the order of their first member: members are added in node order.
    std::vector<std::vector<std::uint32_t>*> groups;
    for (auto& m : members)
        if (m.size() > 1 || (m.size() == 1 && names_itself[m.front()])) groups.push_back(&m);
    std::sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) { return a->front() < b->front(); });
    std::vector<std::vector<std::string>> loops;
    for (const auto* g : groups) {
        std::vector<std::string>& loop = loops.emplace_back();
        for (std::uint32_t m : *g) loop.emplace_back(ids[m]);
    }
    return loops;
}

void resolve_chain(AdmDocument& doc) {
    std::vector<std::pair<const std::string*, std::string>> updates;
    for (const auto& [key, value] : doc.format_channel_refs) {
        auto it = doc.format_channel_refs.find(value);
        if (it != doc.format_channel_refs.end()) updates.emplace_back(&key, it->second);
    }
    for (auto& [key, value] : updates) doc.format_channel_refs[*key] = std::move(value);
}

}  // namespace

std::optional<std::string> adm_id_type_code(std::string_view id, std::string_view prefix) {
    if (id.size() >= 7 && id.starts_with(prefix) && !is_continuation(id[3]) &&
        (id.size() == 7 || !is_continuation(id[7])))
        return std::string(id.substr(3, 4));
    return std::nullopt;
}

AdmZone parse_zone_bounds(std::string_view attrs) {
    auto bound = [&](std::string_view name, float fallback) {
        auto v = xml_find_attribute(attrs, name);
        if (!v) return fallback;
        return parse_f32(*v).value_or(fallback);
    };
    return AdmZone{bound("minX", -1.0f), bound("maxX", 1.0f), bound("minY", -1.0f),
                   bound("maxY", 1.0f),  bound("minZ", -1.0f), bound("maxZ", 1.0f)};
}

std::optional<double> parse_adm_time(std::string_view text) {
    const std::string_view t = trim_unicode_space(text);
    const std::size_t c1 = t.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    const std::size_t c2 = t.find(':', c1 + 1);
    if (c2 == std::string_view::npos || t.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view hh = t.substr(0, c1), mm = t.substr(c1 + 1, c2 - c1 - 1), ss = t.substr(c2 + 1);

    auto non_negative = [](std::string_view s) -> std::optional<double> {
        auto v = parse_f64(s);
        // "-00" is a negative time too, though it reads as zero.
        if (!v || !std::isfinite(*v) || *v < 0.0 || std::signbit(*v)) return std::nullopt;
        return v;
    };
    const auto hours = non_negative(hh);
    const auto minutes = non_negative(mm);
    if (!hours || !minutes || ss.empty()) return std::nullopt;

    double seconds;
    if (const std::size_t s_pos = ss.find('S'); s_pos != std::string_view::npos) {
        const std::string_view before = ss.substr(0, s_pos);
        const std::size_t dot = before.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        const auto whole = non_negative(before.substr(0, dot));
        const auto samples = non_negative(before.substr(dot + 1));
        const auto rate = parse_f64(ss.substr(s_pos + 1));
        if (!whole || !samples || !rate || !std::isfinite(*rate) || !(*rate > 0.0)) return std::nullopt;
        seconds = *whole + *samples / *rate;
    } else {
        const auto s = non_negative(ss);
        if (!s) return std::nullopt;
        seconds = *s;
    }
    const double total = *minutes * 60.0 + *hours * 3600.0 + seconds;
    if (!(total >= 0.0) || total > 360000.0) return std::nullopt;
    return total;
}

namespace {

// The one event loop: over the whole text when there is no source, else over what the
// source has handed over so far.
Result<AdmDocument> read_events(std::string_view whole, const AdmXmlSource* source,
                                const AdmChannelBlockCounter* count) {
    XmlOptions opt;
    opt.trim_text = true;
    std::string read;
    XmlReader reader(whole, opt, source == nullptr);
    State st;
    st.count = count;
    for (;;) {
        st.event_start = reader.position();
        auto ev = reader.next();
        if (!ev) return failf("ADM XML parse error: {} at byte {}", ev.error().full(), reader.position());
        switch (ev->kind) {
            case XmlEventKind::start:
            case XmlEventKind::empty:
                // No XML text holds a NUL; a reader in C would see the value end there.
                if (ev->content.find('\0') != std::string_view::npos)
                    return failf("ADM XML parse error: a NUL character in an attribute at byte {}", st.event_start);
                if (ev->kind == XmlEventKind::empty) {
                    empty_tag(st, xml_local_name(ev->name), ev->content);
                    break;
                }
                ++st.depth;
                start_tag(st, xml_local_name(ev->name), ev->content);
                break;
            case XmlEventKind::end:
                if (st.depth > 0) --st.depth;
                end_tag(st, xml_local_name(ev->name));
                break;
            case XmlEventKind::text: {
                auto unescaped = xml_unescape(ev->content);
                if (!unescaped) return failf("ADM XML text decode error: {}", unescaped.error().full());
                const std::string_view trimmed = trim_unicode_space(*unescaped);
                if (!trimmed.empty()) text_rule(st, std::string(trimmed));
                break;
            }
            case XmlEventKind::eof:
                resolve_chain(st.doc);
                find_missing_refs(st);
                st.doc.object_loops = reference_loops(st.refs.object_links);
                st.doc.pack_loops = reference_loops(st.refs.pack_links);
                st.doc.closed = st.depth == 0;
                return std::move(st.doc);
            case XmlEventKind::more: {
                // What was read before the unfinished event is done with: a document of
                // hundreds of MB is held a piece at a time, never whole.
                const std::size_t done = reader.consumed();
                read.erase(0, done);
                // As much again as the unfinished event holds, at the least: one event
                // spread over many pieces is still searched in linear time.
                auto whole_now = (*source)(read, std::max(kAdmXmlPiece, read.size()));
                if (!whole_now) return fail(whole_now.error());
                reader.extend_after(done, read, *whole_now);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

Result<AdmDocument> read_adm_xml(std::string_view text) { return read_events(text, nullptr, nullptr); }

Result<AdmDocument> read_adm_xml(AdmXmlSource source) { return read_events({}, &source, nullptr); }

Result<AdmDocument> read_adm_xml(AdmXmlSource source, AdmChannelBlockCounter count) {
    return read_events({}, &source, &count);
}

namespace {

// A tag name longer than this is neither of the counted ones, whatever its prefix.
constexpr std::size_t kLongestCountedName = 256;

bool ends_tag_name(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '<';
}

// Where the name of the tag whose '<' is at `open` ends (an end tag's '/' is part of it):
// at a character that ends a name, at the text's end, or past the longest counted name.
std::size_t tag_name_end(std::string_view text, std::size_t open) {
    std::size_t end = open + 1 < text.size() && text[open + 1] == '/' ? open + 2 : open + 1;
    while (end < text.size() && end - open <= kLongestCountedName && !ends_tag_name(text[end])) ++end;
    return end;
}

}  // namespace

bool AdmChannelBlockCount::add(std::string_view piece, bool last) {
    std::size_t from = 0;
    if (!carry_.empty() && !ended_) {
        // Only the carried name is finished from this piece; the rest is scanned in place.
        std::string joined;
        joined.swap(carry_);
        const std::size_t carried = joined.size();
        joined.append(piece.substr(0, kLongestCountedName + 1));
        const std::size_t end = tag_name_end(joined, 0);
        if (end == joined.size() && !last && end <= kLongestCountedName) {
            carry_.swap(joined);  // a piece shorter than a name: still unfinished
            return true;
        }
        count_tag(std::string_view(joined).substr(1, end - 1));
        from = end - carried;
    }
    while (from < piece.size() && !ended_) {
        const void* lt = std::memchr(piece.data() + from, '<', piece.size() - from);
        if (!lt) break;
        const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(lt) - piece.data());
        const std::size_t end = tag_name_end(piece, open);
        if (end == piece.size() && !last && end - open <= kLongestCountedName) {
            carry_.assign(piece.substr(open));  // the name may go on in the next piece
            return true;
        }
        count_tag(piece.substr(open + 1, end - open - 1));
        from = end;
    }
    if (last) ended_ = true;
    return !ended_;
}

void AdmChannelBlockCount::count_tag(std::string_view name) {
    const bool closing = name.starts_with('/');
    const std::string_view local = xml_local_name(closing ? name.substr(1) : name);
    if (local == "audioChannelFormat") {
        if (started_) ended_ = true;  // its end tag, or the next channel's start
        else if (!closing) started_ = true;
    } else if (local == "audioBlockFormat" && started_ && !closing) {
        ++blocks_;
    }
}

}  // namespace tavik
