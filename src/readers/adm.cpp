#include "readers/adm.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <ranges>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bytes.hpp"
#include "core/io.hpp"
#include "core/text.hpp"
#include "readers/adm_keyframes.hpp"
#include "readers/adm_xml.hpp"
#include "readers/chna.hpp"

namespace tavik {
namespace {

bool is_object_pack(const AdmDocument& doc, const std::string& pack_ref) {
    if (ascii_lower(pack_ref).find("ap_0003") != std::string::npos) return true;
    const auto it = doc.pack_names.find(pack_ref);
    if (it == doc.pack_names.end()) return false;
    const std::string name = ascii_lower(it->second);
    return name.find("object") != std::string::npos || name.find("atmos_obj") != std::string::npos;
}

struct BedRoute {
    std::string label;
    GainList routing;
};

// A speaker label that maps, else the channel name.
std::optional<BedRoute> route_bed(const AdmChannel& c) {
    for (const std::string& label : c.speaker_labels)
        if (auto r = map_speaker_label(label)) return BedRoute{label, *r};
    if (auto r = map_speaker_label(c.name)) return BedRoute{c.name, *r};
    return std::nullopt;
}

void add_gains(std::vector<float>& matrix, std::uint32_t track_index, const GainList& gains) {
    float* row = matrix.data() + static_cast<std::size_t>(track_index - 1) * kPlanOutputs;
    for (const auto& e : gains)
        if (e.output < kPlanOutputs) row[e.output] += e.gain;
}

// The encoding an XML declaration at the start of `text` names (`<?xml ... encoding="X"?>`),
// as written; none without one.
std::optional<std::string> declared_xml_encoding(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!text.starts_with("<?xml")) return std::nullopt;
    text = text.substr(0, text.find("?>"));
    const std::size_t key = text.find("encoding");
    if (key == std::string_view::npos) return std::nullopt;
    const std::size_t quote = text.find_first_of("\"'", key);
    if (quote == std::string_view::npos) return std::nullopt;
    const std::size_t end = text.find(text[quote], quote + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(quote + 1, end - quote - 1));
}

bool is_utf8_name(std::string_view name) {
    const std::string n = ascii_lower(name);
    return n == "utf-8" || n == "utf8";
}

// The ADM document of the axml payload at `place`, read a piece at a time and checked as
// UTF-8 as it comes, so that a document refused early costs what was read up to its fault.
Result<AdmDocument> read_axml_document(AxmlPayload& axml) {
    const WavChunk& place = axml.place();
    std::uint64_t read = 0;  // bytes of the payload read so far
    // The bytes at the end of `text` not yet known to be whole UTF-8 characters (a
    // character cut at the end of a piece); the reader drops what it has read events from
    // off the front of `text`, never these.
    std::size_t unchecked = 0;
    // The encoding the XML declaration names, read from the first piece: a document in
    // another one is refused saying so, as only UTF-8 is read.
    std::optional<std::string> declared;
    const auto source = [&](std::string& text, std::size_t want) -> Result<bool> {
        const std::size_t old = text.size();
        const bool first = read == 0;
        auto whole = axml.append(read, text, want);
        if (!whole) return whole;
        if (first) declared = declared_xml_encoding(text);
        const std::size_t from = old - std::min(unchecked, old);
        if (const auto fault = utf8_first_fault(std::string_view(text).substr(from))) {
            if (fault->length != 0 || *whole) {
                // Counted from the payload's first byte, as if it were held whole.
                const std::uint64_t text_start = read - text.size();
                const std::string where = utf8_fault_text(
                        Utf8Fault{static_cast<std::size_t>(text_start + from + fault->offset), fault->length});
                if (declared && !is_utf8_name(*declared))
                    return failf("ADM axml is not UTF-8: {}; it declares the encoding {}, which is not supported "
                                 "(only UTF-8 is read)",
                                 where, *declared);
                return failf("ADM axml is not UTF-8: {}", where);
            }
            unchecked = text.size() - (from + fault->offset);
        } else {
            unchecked = 0;
        }
        return whole;
    };
    // A channel of hours of automation is counted from the file before its vector grows
    // past a few MB (kCountBlocksAfter blocks): grown as read, the two-hour master's channel
    // held its blocks twice over at its last growth, 67 MB beside the 86 MB it keeps. The
    // count reads the channel's text once more, to its end, so a document refused inside
    // such a channel is read once to that channel's end; it is refused where it was.
    const auto count = [&](std::uint64_t from) -> std::optional<std::size_t> {
        AdmChannelBlockCount counted;
        if (from >= place.size) return std::nullopt;
        if (!axml.read_from(from, [&](std::string_view piece, bool last) { return counted.add(piece, last); }))
            return std::nullopt;
        return counted.blocks();
    };
    return read_adm_xml(source, count);
}

// What one chna entry is, judged from the entry, the document and the file's channel count
// alone: a bed with its routing, an object, or why it gives neither.
struct EntryKind {
    enum class Is { track_zero, beyond, no_channel, unrendered, bed, object };
    Is is = Is::no_channel;
    std::string unrendered;                    // the kind not rendered: "HOA", "type 0009", ...
    const std::string* channel_id = nullptr;   // the channel it names, when the document has it
    AdmChannel* channel = nullptr;
    std::optional<BedRoute> route;             // a bed's

    bool renders() const { return is == Is::bed || is == Is::object; }
};

// The one error is a DirectSpeakers channel that no label or name routes.
Result<EntryKind> classify_entry(const ChnaEntry& entry, AdmDocument& doc, std::uint32_t source_channels) {
    using Is = EntryKind::Is;
    EntryKind k;
    if (entry.track_index < 1) {
        k.is = Is::track_zero;
        return k;
    }
    if (names_missing_track(entry, source_channels)) {
        k.is = Is::beyond;
        return k;
    }
    const auto ref = doc.format_channel_refs.find(entry.track_ref);
    const auto found = ref == doc.format_channel_refs.end() ? doc.channels.end() : doc.channels.find(ref->second);
    if (found == doc.channels.end()) return k;
    k.channel_id = &found->first;
    k.channel = &found->second;
    const AdmChannel& c = found->second;
    const auto unrendered = [&k](std::string kind) {
        k.is = Is::unrendered;
        k.unrendered = std::move(kind);
        return k;
    };

    std::optional<std::string> code;
    if (c.type_definition) {
        if (c.type_definition->size() != 4) return unrendered("type " + *c.type_definition);
        code = *c.type_definition;
    } else {
        code = adm_id_type_code(entry.pack_ref, "AP_");
    }
    k.is = Is::object;
    if (code == "0001") {
        k.route = route_bed(c);
        if (!k.route)
            return failf("Unsupported ADM DirectSpeakers channel {} ({}); cannot determine bed routing", c.name,
                         found->first);
        k.is = Is::bed;
    } else if (code == "0003") {
    } else if (code) {
        // Matrix, HOA, Binaural and unknown types are not rendered
        return unrendered(*code == "0002"   ? "Matrix"
                          : *code == "0004" ? "HOA"
                          : *code == "0005" ? "Binaural"
                                            : "type " + *code);
    } else if ((k.route = route_bed(c))) {
        k.is = Is::bed;
    } else if (!is_object_pack(doc, entry.pack_ref) && !c.position) {
        return unrendered("channels of no known kind");
    }
    return k;
}

// What became of the entries that give nothing: the reasons of a plan that renders
// nothing, and the faults of one that renders the rest.
class EntryTally {
public:
    void count(const ChnaEntry& entry, const EntryKind& kind, const AdmDocument& doc) {
        using Is = EntryKind::Is;
        if (kind.is == Is::track_zero) {
            ++track_zero_;
            return;
        }
        if (kind.is == Is::beyond) {
            ++beyond_;
            return;
        }
        if (const auto [first, fresh] = uid_tracks_.try_emplace(entry.uid, entry.track_index);
            !fresh && first->second != entry.track_index && !shared_uids_++)
            first_shared_ = fmt::format("{} is on tracks {} and {}", entry.uid, first->second, entry.track_index);
        if (kind.is == Is::no_channel) {
            if (!unknown_++) first_unknown_ = fmt::format("{} of {}", entry.track_ref, entry.uid);
            return;
        }
        // The document describes the track the entry names: a chna of another document
        // would render tracks under descriptions that are not theirs.
        if (!doc.track_uids.contains(entry.uid) && !doc.uid_object_names.contains(entry.uid) && !unknown_uids_++)
            first_unknown_uid_ = entry.uid;
        if (kind.is == Is::unrendered) {
            ++unrendered_;
            unrendered_types_.insert(kind.unrendered);
        }
    }

    // Why a table that gave no bed and no object renders nothing.
    std::vector<std::string> reasons(const AdmDocument& doc, std::uint32_t source_channels) const {
        std::vector<std::string> out = nowhere();
        // (Entries beyond the file's channels are told on their own beside a usable plan.)
        if (beyond_ > 0)
            out.push_back(fmt::format("{} chna entries name tracks beyond the file's {} channels", beyond_,
                                      source_channels));
        if (unrendered_ > 0)
            out.push_back(fmt::format("{} chna entries are of a kind this tool does not render ({})", unrendered_,
                                      fmt::join(unrendered_types_, ", ")));
        if (other_programme_ > 0)
            out.push_back(fmt::format("{} chna entries belong only to audioProgrammes after the first, which is the "
                                      "one rendered",
                                      other_programme_));
        if (no_programme_ > 0)
            out.push_back(fmt::format("{} chna entries belong only to audioObjects no audioProgramme names, which a "
                                      "renderer of the programme leaves out",
                                      no_programme_));
        add_missing_refs(out, doc);
        return out;
    }

    // An entry whose audioTrackUID only audioObjects the first programme leaves out name:
    // those of other programmes (`elsewhere`), or of none.
    void left_out(bool elsewhere) { ++(elsewhere ? other_programme_ : no_programme_); }

    // What leads nowhere beside the beds and objects a plan renders. (Kinds this tool does
    // not render are no fault of the file.)
    std::vector<std::string> faults(const AdmDocument& doc) const {
        std::vector<std::string> out = nowhere();
        if (shared_uids_ > 0)
            out.push_back(shared_uids_ == 1 ? *first_shared_
                                            : fmt::format("{} chna entries put an audioTrackUID on a second track "
                                                          "(first: {})",
                                                          shared_uids_, *first_shared_));
        add_missing_refs(out, doc);
        return out;
    }

private:
    std::vector<std::string> nowhere() const {
        std::vector<std::string> out;
        if (track_zero_ > 0) out.push_back(fmt::format("{} chna entries name track 0 (tracks count from 1)", track_zero_));
        if (unknown_ > 0)
            out.push_back(fmt::format("{} chna entries name track formats the document lacks (first {})", unknown_,
                                      *first_unknown_));
        if (unknown_uids_ > 0)
            out.push_back(fmt::format("{} chna entries name audioTrackUIDs the document lacks (first {})",
                                      unknown_uids_, *first_unknown_uid_));
        return out;
    }
    static void add_missing_refs(std::vector<std::string>& out, const AdmDocument& doc) {
        for (const std::string& ref : doc.missing_refs)
            out.push_back(fmt::format("an audioObject refers to {}, which the document lacks", ref));
    }

    std::uint64_t track_zero_ = 0, beyond_ = 0, unknown_ = 0, unrendered_ = 0, shared_uids_ = 0, unknown_uids_ = 0,
                  other_programme_ = 0, no_programme_ = 0;
    std::optional<std::string> first_unknown_, first_shared_, first_unknown_uid_;
    std::set<std::string> unrendered_types_;
    std::unordered_map<std::string_view, std::uint32_t> uid_tracks_;
};

// The beds and objects of a plan as the entries that render are added, with what the
// keyframes are then worked out from.
class PlanAssembly {
public:
    PlanAssembly(const AdmDocument& doc, std::uint32_t source_channels) : doc_(doc) {
        plan_.source_channels = source_channels;
        plan_.static_matrix.assign(static_cast<std::size_t>(source_channels) * kPlanOutputs, 0.0f);
    }

    void add(const ChnaEntry& entry, const EntryKind& kind) {
        AdmChannel& c = *kind.channel;
        const bool is_bed = kind.is == EntryKind::Is::bed;
        // An entry that names a track and a channel an earlier entry named already is that
        // bed channel or object again, not one more.
        if (!named_entries_.emplace(entry.track_index, &c).second) {
            ++(is_bed ? plan_.repeated_bed_entries : plan_.repeated_object_entries);
            return;
        }
        if (c.number_faults > 0 && number_checked_.insert(&c).second) {
            if (plan_.number_faults == 0)
                plan_.first_number_fault = fmt::format("{} {}", *kind.channel_id, c.first_number_fault);
            plan_.number_faults += c.number_faults;
        }
        if (is_bed) {
            plan_.beds.push_back(PlanBed{kind.route->label, c.position, c.gain, c.blocks.size(), entry.track_index,
                                         doc_.has_unhandled_gain});
            add_gains(plan_.static_matrix, entry.track_index, kind.route->routing);
            bed_routings_.push_back(BedRouting{entry.track_index, kind.route->routing});
            return;
        }
        add_object(entry, c);
    }

    bool empty() const { return plan_.beds.empty() && plan_.objects.empty(); }
    // Copies of blocks beyond one per channel the objects would hold.
    std::uint64_t repeated_blocks() const { return repeated_blocks_; }

    // The plan with its keyframes, the objects' blocks taken over when `keep_blocks`.
    Result<RenderPlan> finish(std::vector<std::string> faults, bool keep_blocks, WorkBudget budget) && {
        plan_.faults = std::move(faults);
        auto keyframes = build_plan_keyframes(plan_.source_channels, bed_routings_, object_inputs_, budget);
        if (!keyframes) return std::unexpected(keyframes.error());
        if (keep_blocks) {
            // The keyframes are read from the blocks: the first object on a channel now takes
            // them from the document, the others a copy of them.
            std::unordered_map<const AdmChannel*, std::size_t> taken_by;
            for (std::size_t i = 0; i < plan_.objects.size(); ++i) {
                const auto [first, fresh] = taken_by.try_emplace(object_channels_[i], i);
                if (fresh) plan_.objects[i].blocks = std::move(object_channels_[i]->blocks);
                else plan_.objects[i].blocks = plan_.objects[first->second].blocks;
            }
        }
        plan_.keyframe_times = std::move(keyframes->times);
        plan_.motion = std::move(keyframes->motion);
        plan_.is_dynamic = keyframes->is_dynamic;
        for (const PlanBed& b : plan_.beds) plan_.bed_labels.push_back(b.label);
        return std::move(plan_);
    }

private:
    void add_object(const ChnaEntry& entry, AdmChannel& c) {
        PlanObject obj;
        if (auto it = doc_.uid_object_names.find(entry.uid); it != doc_.uid_object_names.end()) obj.name = it->second;
        else if (auto p = doc_.pack_names.find(entry.pack_ref); p != doc_.pack_names.end()) obj.name = p->second;
        else obj.name = c.name;
        obj.track_index = entry.track_index;
        obj.position = c.position.value_or(Vec3f{0.0f, 1.0f, 0.0f});
        obj.gain = c.gain.value_or(1.0f);
        obj.block_count = c.blocks.size();
        const PanParams params = c.blocks.empty() ? PanParams{} : block_pan_params(c.blocks.front());
        add_gains(plan_.static_matrix, entry.track_index, pan_object(obj.position, obj.gain, params));

        // Looked at once per channel: many chna rows may name one channel with many blocks.
        auto [seen, fresh] = invalid_positions_.try_emplace(&c, false);
        if (fresh)
            for (const AdmBlock& b : c.blocks) seen->second = seen->second || b.position_invalid;
        const bool invalid_position = seen->second;
        obj.position_unreadable = invalid_position;
        const bool late_start = !c.blocks.empty() && c.blocks.front().rtime && *c.blocks.front().rtime != 0.0;
        obj.is_approximate = doc_.has_unhandled_gain || c.has_unsupported_metadata || invalid_position ||
                             !c.is_cartesian || late_start;
        if (!c.blocks.empty()) obj.first_duration = c.blocks.front().duration;
        if (!fresh) repeated_blocks_ += c.blocks.size();
        plan_.object_tracks.push_back(PlanObjectTrack{obj.name, obj.track_index});
        object_inputs_.push_back(ObjectKeyframeInput{c.blocks, entry.track_index, obj.position, obj.gain});
        object_channels_.push_back(&c);
        plan_.objects.push_back(std::move(obj));
    }

    const AdmDocument& doc_;
    RenderPlan plan_;
    std::vector<BedRouting> bed_routings_;
    std::vector<ObjectKeyframeInput> object_inputs_;
    std::vector<AdmChannel*> object_channels_;
    std::uint64_t repeated_blocks_ = 0;
    std::unordered_map<const AdmChannel*, bool> invalid_positions_;
    std::set<std::pair<std::uint32_t, const AdmChannel*>> named_entries_;
    std::unordered_set<const AdmChannel*> number_checked_;
};

// One text for the loops of one kind of element ("audioObject"): the loop itself when
// there is one, else how many and the first; a loop of thousands names its first IDs.
std::string loops_text(std::string_view kind, const std::vector<std::vector<std::string>>& loops) {
    constexpr std::size_t kNamed = 8;
    const auto loop_text = [&](const std::vector<std::string>& loop) {
        if (loop.size() == 1) return fmt::format("{} {} refers to itself", kind, loop.front());
        const std::span<const std::string> named(loop.data(), std::min(loop.size(), kNamed));
        const std::string more = loop.size() > kNamed ? fmt::format(" and {} more", loop.size() - kNamed) : "";
        return fmt::format("{}s {}{} refer to one another in a loop", kind, fmt::join(named, ", "), more);
    };
    if (loops.size() == 1) return loop_text(loops.front());
    return fmt::format("{} loops of {} references (first: {})", loops.size(), kind, loop_text(loops.front()));
}

// The tracks of the table that more than kMaxAdmObjectsPerTrack audioObjects name, through
// the audioTrackUIDs its entries put on them (a UID given twice on one track counts once).
std::vector<TrackObjectCount> crowded_tracks(const std::vector<ChnaEntry>& table, const AdmDocument& doc,
                                             std::uint32_t source_channels) {
    std::vector<std::uint64_t> objects(source_channels + 1, 0);
    std::set<std::pair<std::uint32_t, std::string_view>> counted;
    for (const ChnaEntry& e : table) {
        if (e.track_index < 1 || names_missing_track(e, source_channels)) continue;
        const auto it = doc.uid_object_counts.find(e.uid);
        if (it == doc.uid_object_counts.end() || !counted.emplace(e.track_index, e.uid).second) continue;
        objects[e.track_index] += it->second;
    }
    std::vector<TrackObjectCount> out;
    for (std::uint32_t t = 1; t <= source_channels; ++t)
        if (objects[t] > kMaxAdmObjectsPerTrack) out.push_back({t, objects[t]});
    return out;
}

// Why a chna entry that names a track of the file leads nowhere the programme's render
// reaches, worded to follow "track N: "; none when it reaches its channel through a pack
// the document has and an audioTrackUID an audioObject names (of a document with
// audioObjects), as the document's own audioTrackUID describes it.
std::optional<std::string> unplayed_reason(const ChnaEntry& entry, const EntryKind& kind, const AdmDocument& doc) {
    if (kind.is == EntryKind::Is::no_channel) {
        if (doc.format_channel_refs.contains(entry.track_ref))
            return fmt::format("its track format {} leads to no audioChannelFormat of the document", entry.track_ref);
        return fmt::format("its chna entry names the track format {}, which the document lacks", entry.track_ref);
    }
    if (!entry.pack_ref.empty() && !doc.pack_names.contains(entry.pack_ref))
        return fmt::format("its chna entry names the pack {}, which the document lacks", entry.pack_ref);
    if (!doc.uid_object_counts.empty() && !doc.uid_object_counts.contains(entry.uid))
        return fmt::format("no audioObject names its audioTrackUID {}", entry.uid);
    if (const auto it = doc.uid_refs.find(entry.uid); it != doc.uid_refs.end()) {
        const AdmDocument::UidRefs& said = it->second;
        if (!said.track_format.empty() && said.track_format != entry.track_ref)
            return fmt::format("the document gives its audioTrackUID {} the track format {}, its chna entry {}",
                               entry.uid, said.track_format, entry.track_ref);
        if (!said.pack.empty() && !entry.pack_ref.empty() && said.pack != entry.pack_ref)
            return fmt::format("the document gives its audioTrackUID {} the pack {}, its chna entry {}", entry.uid,
                               said.pack, entry.pack_ref);
    }
    return std::nullopt;
}

// The tracks whose every chna entry leads nowhere, told as the entries are met.
class TrackReach {
public:
    explicit TrackReach(std::uint32_t channels) : why_(std::size_t{channels} + 1) {}

    void add(std::uint32_t track, std::optional<std::string> why) {
        Track& t = why_.at(track);
        if (!why) t.played = true;
        else if (!t.why) t.why = std::move(why);
    }
    std::vector<UnplayedTrack> unplayed() const {
        std::vector<UnplayedTrack> out;
        for (std::uint32_t t = 1; t < why_.size(); ++t)
            if (!why_[t].played && why_[t].why) out.push_back({t, *why_[t].why});
        return out;
    }

private:
    struct Track {
        bool played = false;
        std::optional<std::string> why;
    };
    std::vector<Track> why_;
};

using ObjectIndex = std::unordered_map<std::string_view, const AdmDocument::Object*>;

ObjectIndex objects_by_id(const AdmDocument& doc) {
    ObjectIndex by_id;
    for (const auto& o : doc.objects)
        if (!o.id.empty()) by_id.try_emplace(o.id, &o);
    return by_id;
}

// The objects reached from each content in turn, sub-objects included, each with the first
// content that reaches it; references that loop are followed once.
std::unordered_map<std::string_view, std::string_view> reached_objects(
        const std::vector<const AdmDocument::Group*>& contents, const ObjectIndex& by_id) {
    std::unordered_map<std::string_view, std::string_view> reached;
    std::vector<std::string_view> todo;
    for (const AdmDocument::Group* content : contents) {
        for (const std::string& ref : content->refs) todo.push_back(ref);
        while (!todo.empty()) {
            const std::string_view id = todo.back();
            todo.pop_back();
            if (!reached.try_emplace(id, content->id).second) continue;
            if (const auto o = by_id.find(id); o != by_id.end())
                for (const std::string& sub : o->second->objects) todo.push_back(sub);
        }
    }
    return reached;
}

// The contents the given programmes name, each once, in order, with the first programme
// naming it.
struct NamedContents {
    std::vector<const AdmDocument::Group*> contents;
    std::unordered_map<std::string_view, std::string_view> programme_of;  // content ID -> programme ID
};
NamedContents contents_of(std::span<const AdmDocument::Group> programmes, const AdmDocument& doc) {
    std::unordered_map<std::string_view, const AdmDocument::Group*> content_by_id;
    for (const auto& c : doc.contents) content_by_id.try_emplace(c.id, &c);
    NamedContents out;
    for (const auto& p : programmes)
        for (const std::string& ref : p.refs)
            if (const auto c = content_by_id.find(ref);
                c != content_by_id.end() && out.programme_of.try_emplace(c->second->id, p.id).second)
                out.contents.push_back(c->second);
    return out;
}

// The tracks of the table each audioTrackUID is on (entries naming a track of the file).
std::unordered_map<std::string_view, std::vector<std::uint32_t>> uid_tracks(const std::vector<ChnaEntry>& table,
                                                                           std::uint32_t source_channels) {
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> out;
    for (const ChnaEntry& e : table)
        if (e.track_index >= 1 && !names_missing_track(e, source_channels)) out[e.uid].push_back(e.track_index);
    return out;
}

// The tracks of `uids`, in track order, each once.
template <typename Keep>
std::vector<std::uint32_t> tracks_of(const std::vector<std::string>& uids,
                                     const std::unordered_map<std::string_view, std::vector<std::uint32_t>>& on,
                                     Keep keep) {
    std::vector<std::uint32_t> tracks;
    for (const std::string& uid : uids)
        if (const auto t = on.find(uid); t != on.end() && keep(uid))
            tracks.insert(tracks.end(), t->second.begin(), t->second.end());
    std::sort(tracks.begin(), tracks.end());
    tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
    return tracks;
}

std::string programme_text(const AdmDocument::Group& p) {
    return p.name.empty() || p.name == p.id ? p.id : fmt::format("{} ({})", p.id, p.name);
}

// What the plan renders of the document's audioObjects: what a renderer that plays the
// programme plays. Of a document whose audioProgrammes name audioObjects, that is the first
// programme (where the programme start is read too): the audioObjects it does not reach
// through its contents and their sub-objects are left out, whether another programme names
// them (ProgrammeChoice), an audioContent no programme names or nothing at all
// (OutsideObject), and so are the audioTrackUIDs only they name, with their tracks. A
// document without audioProgrammes leaves nothing out (a renderer then plays every
// content); one whose audioProgrammes name no audioObject leaves nothing out either, and
// says so once.
struct ProgrammeReach {
    std::optional<ProgrammeChoice> choice;  // of several programmes
    std::vector<OutsideObject> outside;     // audioObjects outside every programme or content
    // The left-out audioTrackUIDs: true for those only other programmes name.
    std::unordered_map<std::string_view, bool> left_out_uids;
    std::optional<std::string> names_nothing;
};
ProgrammeReach programme_reach(const std::vector<ChnaEntry>& table, const AdmDocument& doc,
                               std::uint32_t source_channels) {
    ProgrammeReach reach;
    if (doc.programmes.empty() && doc.contents.empty()) return reach;
    const ObjectIndex by_id = objects_by_id(doc);
    std::vector<const AdmDocument::Group*> every_content;
    for (const auto& c : doc.contents) every_content.push_back(&c);
    const auto in_content = reached_objects(every_content, by_id);
    const auto on = uid_tracks(table, source_channels);
    const auto all_tracks = [&](const AdmDocument::Object& o) {
        return tracks_of(o.uids, on, [](std::string_view) { return true; });
    };
    const auto where = [&](const AdmDocument::Object& o) {
        const auto content = in_content.find(o.id);
        if (content == in_content.end()) return std::string("no audioContent names it");
        return fmt::format("its audioContent {} is in no audioProgramme", content->second);
    };

    if (doc.programmes.empty()) {
        // Every content is played: an audioObject in none of them is not.
        for (const auto& o : doc.objects)
            if (auto tracks = all_tracks(o); !tracks.empty() && !in_content.contains(o.id))
                reach.outside.push_back({o.id, o.name, std::move(tracks), where(o), true});
        return reach;
    }
    const std::span<const AdmDocument::Group> all(doc.programmes);
    const auto in_programmes = reached_objects(contents_of(all, doc).contents, by_id);
    if (std::ranges::none_of(doc.objects, [&](const auto& o) { return in_programmes.contains(o.id); })) {
        if (std::ranges::any_of(doc.objects, [&](const auto& o) { return !all_tracks(o).empty(); }))
            reach.names_nothing =
                    all.size() == 1
                            ? fmt::format("the audioProgramme {} names no audioObject, so nothing says what a renderer "
                                          "plays: every track is measured as the chna maps it",
                                          programme_text(all.front()))
                            : fmt::format("none of the {} audioProgrammes ({}) names an audioObject, so nothing says "
                                          "what a renderer plays: every track is measured as the chna maps it",
                                          all.size(), fmt::join(all | std::views::transform(programme_text), ", "));
        return reach;
    }

    const auto in_first = reached_objects(contents_of(all.first(1), doc).contents, by_id);
    const NamedContents others = contents_of(all.subspan(1), doc);
    const auto in_others = reached_objects(others.contents, by_id);
    // A UID the first programme's objects name is played, whoever else names it.
    std::unordered_set<std::string_view> kept;
    for (const auto& o : doc.objects)
        if (in_first.contains(o.id)) kept.insert(o.uids.begin(), o.uids.end());
    for (const auto& o : doc.objects)
        if (!in_first.contains(o.id))
            for (const std::string& uid : o.uids)
                if (!kept.contains(uid)) reach.left_out_uids.try_emplace(uid, true).first->second &= in_others.contains(o.id);

    if (all.size() > 1) {
        ProgrammeChoice& choice = reach.choice.emplace();
        choice.measured = programme_text(all.front());
        for (const auto& p : all.subspan(1)) choice.others.push_back(programme_text(p));
    }
    for (const auto& o : doc.objects) {
        if (in_first.contains(o.id)) continue;
        if (in_others.contains(o.id)) {
            std::vector<std::uint32_t> tracks =
                    tracks_of(o.uids, on, [&](std::string_view uid) { return reach.left_out_uids.contains(uid); });
            const std::string_view content = in_others.at(o.id);
            reach.choice->left_out.push_back(
                    {o.id, o.name, std::move(tracks), std::string(others.programme_of.at(content)), false});
            continue;
        }
        std::vector<std::uint32_t> tracks = all_tracks(o);
        if (tracks.empty()) continue;
        // Its sound is left out unless an audioObject of the programme names a track of it too.
        const bool measured = std::ranges::any_of(o.uids, [&](const std::string& uid) { return kept.contains(uid); });
        reach.outside.push_back({o.id, o.name, std::move(tracks), where(o), measured});
    }
    return reach;
}

// References of the document that contradict the chain a render follows from a chna entry
// up to its channel: a renderer that walks down from the programme's packs to their
// channels and on to the tracks meets another track there, or none.
class Contradictions {
public:
    Contradictions(const std::vector<ChnaEntry>& table, const AdmDocument& doc, std::uint32_t source_channels)
        : doc_(doc) {
        for (const auto& o : doc.objects)
            for (const std::string& uid : o.uids) uid_objects_[uid].push_back(&o);
        // Two tracks of one audioObject that lead to one channel: one of its pack's
        // channels is left without a track. (A UID on several tracks is told on its own.)
        std::unordered_map<std::string_view, std::pair<std::uint32_t, std::string_view>> uid_channel;
        std::unordered_set<std::string_view> on_several;
        for (const ChnaEntry& e : table) {
            if (e.track_index < 1 || names_missing_track(e, source_channels)) continue;
            const auto ref = doc.format_channel_refs.find(e.track_ref);
            if (ref == doc.format_channel_refs.end() || !doc.channels.contains(ref->second)) continue;
            const auto [at, fresh] = uid_channel.try_emplace(e.uid, e.track_index, ref->second);
            if (!fresh && at->second.first != e.track_index) on_several.insert(e.uid);
        }
        for (const auto& o : doc.objects) {
            std::unordered_map<std::string_view, std::pair<std::uint32_t, std::string_view>> by_channel;
            for (const std::string& uid : o.uids) {
                const auto it = uid_channel.find(uid);
                if (it == uid_channel.end() || on_several.contains(uid)) continue;
                const auto [track, channel] = it->second;
                const auto [first, fresh] = by_channel.try_emplace(channel, track, uid);
                if (fresh || first->second.first == track) continue;
                const std::string why = fmt::format("it and track {} of its audioObject {} ({}) both lead to the "
                                                    "channel {}",
                                                    first->second.first, o.name, o.id, channel);
                shared_channel_.try_emplace(uid, why);
                shared_channel_.try_emplace(first->second.second,
                                            fmt::format("it and track {} of its audioObject {} ({}) both lead to the "
                                                        "channel {}",
                                                        track, o.name, o.id, channel));
            }
        }
    }

    // Why the entry of a rendered track is not the one a walk down from its packs meets;
    // none when the references agree. A contradiction that leaves the track reached all the
    // same (one of several audioObjects naming it holds its channel) is kept as a fault.
    std::optional<std::string> unplayed(const ChnaEntry& entry, const std::string& channel) {
        auto why = find(entry, channel);
        if (why.first) note(entry.track_index, *why.first);
        else if (why.second) note(entry.track_index, *why.second);
        return why.first;
    }

    // One text for every track the document contradicts itself about, when there are any.
    std::optional<std::string> fault() const {
        if (tracks_.empty()) return std::nullopt;
        if (tracks_.size() == 1)
            return fmt::format("the ADM references contradict one another about track {}: {}", first_track_, first_why_);
        return fmt::format("the ADM references contradict one another about {} tracks (first, track {}: {})",
                           tracks_.size(), first_track_, first_why_);
    }

private:
    // (Why a walk down misses the track, why one audioObject's pack does not hold it.)
    std::pair<std::optional<std::string>, std::optional<std::string>> find(const ChnaEntry& entry,
                                                                          const std::string& channel) {
        if (const auto stream = doc_.track_streams.find(entry.track_ref); stream != doc_.track_streams.end())
            if (const auto back = doc_.stream_tracks.find(stream->second);
                back != doc_.stream_tracks.end() && !back->second.empty() &&
                std::ranges::find(back->second, entry.track_ref) == back->second.end())
                return {fmt::format("its track format {} names the stream {}, which names the track format {}",
                                    entry.track_ref, stream->second, back->second.front()),
                        std::nullopt};
        if (!entry.pack_ref.empty() && channels_of(entry.pack_ref).empty())
            return {fmt::format("its pack {} names no audioChannelFormat, itself or through its sub-packs, so a "
                                "renderer has nowhere to play it",
                                entry.pack_ref),
                    std::nullopt};
        if (!entry.pack_ref.empty() && !holds(entry.pack_ref, channel))
            return {fmt::format("its track format {} leads to the channel {}, which its pack {} does not hold",
                                entry.track_ref, channel, entry.pack_ref),
                    std::nullopt};
        const auto [verdict, fresh] = object_verdicts_.try_emplace(entry.uid + '\n' + channel);
        if (fresh) verdict->second = object_verdict(entry, channel);
        const auto& [missed, held] = verdict->second;
        if (missed && !held) return {missed, std::nullopt};
        if (const auto shared = shared_channel_.find(entry.uid); shared != shared_channel_.end())
            return {shared->second, std::nullopt};
        return {std::nullopt, missed};
    }

    // Whether the audioObjects naming the entry's audioTrackUID hold its channel in their
    // packs: the first that does not, and whether any does. A track named by more objects
    // than any programme lays out is told as crowded; the first of them are looked at.
    std::pair<std::optional<std::string>, bool> object_verdict(const ChnaEntry& entry, const std::string& channel) {
        std::optional<std::string> missed;
        bool held = false;
        if (const auto objects = uid_objects_.find(entry.uid); objects != uid_objects_.end()) {
            const std::size_t looked = std::min<std::size_t>(objects->second.size(), kMaxAdmObjectsPerTrack + 1);
            for (const AdmDocument::Object* o : std::span(objects->second).first(looked)) {
                bool judged = false, holds_it = false;
                for (const std::string& pack : o->packs) {
                    if (!doc_.pack_names.contains(pack)) continue;
                    judged = true;
                    holds_it = holds_it || holds(pack, channel);
                }
                if (!judged) continue;
                held = held || holds_it;
                if (!holds_it && !missed)
                    missed = fmt::format("its audioObject {} ({}) names the pack{} {}, which do{} not hold the "
                                         "channel {} its track format {} leads to",
                                         o->name, o->id, o->packs.size() == 1 ? "" : "s", fmt::join(o->packs, ", "),
                                         o->packs.size() == 1 ? "es" : "", channel, entry.track_ref);
            }
        }
        return {std::move(missed), held};
    }

    // Whether a pack holds a channel, itself or through its sub-packs. A pack that names no
    // channel at all holds none: a renderer that walks from the object to the pack's
    // channels finds nowhere to put the track.
    bool holds(const std::string& pack, const std::string& channel) { return channels_of(pack).contains(channel); }
    const std::unordered_set<std::string_view>& channels_of(const std::string& pack) {
        if (const auto it = pack_channels_.find(pack); it != pack_channels_.end()) return it->second;
        std::unordered_set<std::string_view> out;
        std::unordered_set<std::string_view> seen{pack};
        std::vector<std::string_view> todo{pack};
        while (!todo.empty()) {
            const std::string key(todo.back());
            todo.pop_back();
            if (const auto c = doc_.pack_channels.find(key); c != doc_.pack_channels.end())
                out.insert(c->second.begin(), c->second.end());
            if (const auto sub = doc_.pack_packs.find(key); sub != doc_.pack_packs.end())
                for (const std::string& p : sub->second)
                    if (seen.insert(p).second) todo.push_back(p);
        }
        return pack_channels_.emplace(pack, std::move(out)).first->second;
    }

    void note(std::uint32_t track, const std::string& why) {
        if (!tracks_.insert(track).second) return;
        if (tracks_.size() == 1) {
            first_track_ = track;
            first_why_ = why;
        }
    }

    const AdmDocument& doc_;
    std::unordered_map<std::string_view, std::vector<const AdmDocument::Object*>> uid_objects_;
    std::unordered_map<std::string_view, std::string> shared_channel_;
    std::unordered_map<std::string, std::pair<std::optional<std::string>, bool>> object_verdicts_;  // by UID, channel
    std::unordered_map<std::string, std::unordered_set<std::string_view>> pack_channels_;
    std::set<std::uint32_t> tracks_;
    std::uint32_t first_track_ = 0;
    std::string first_why_;
};

Result<std::optional<RenderPlan>> build_plan(const std::vector<std::byte>* chna, AxmlPayload* axml,
                                             std::uint32_t source_channels, bool keep_blocks, WorkBudget budget) {
    if (!chna || !axml) return std::optional<RenderPlan>{};

    auto table = read_chna_table(*chna);
    if (!table) return std::unexpected(table.error());

    if (axml->place().size == 0) return fail("the axml chunk is empty");
    auto doc = read_axml_document(*axml);
    if (!doc) return std::unexpected(doc.error());
    // A document cut short may have lost what it was to describe.
    if (!doc->closed) return fail("the axml ends before its root element closes");

    PlanAssembly assembly(*doc, source_channels);
    EntryTally tally;
    TrackReach reach(source_channels);
    const ProgrammeReach programmes = programme_reach(*table, *doc, source_channels);
    Contradictions contradictions(*table, *doc, source_channels);
    for (const ChnaEntry& entry : *table) {
        if (const auto left_out = programmes.left_out_uids.find(entry.uid);
            left_out != programmes.left_out_uids.end() && entry.track_index >= 1 &&
            !names_missing_track(entry, source_channels)) {
            tally.left_out(left_out->second);
            continue;
        }
        auto kind = classify_entry(entry, *doc, source_channels);
        if (!kind) return std::unexpected(kind.error());
        tally.count(entry, *kind, *doc);
        if (kind->is != EntryKind::Is::track_zero && kind->is != EntryKind::Is::beyond) {
            auto why = unplayed_reason(entry, *kind, *doc);
            if (!why && kind->renders()) why = contradictions.unplayed(entry, *kind->channel_id);
            reach.add(entry.track_index, std::move(why));
        }
        if (kind->renders()) assembly.add(entry, *kind);
    }

    if (assembly.empty()) {
        if (table->empty()) return fail("the chna has no entries");
        if (!doc->has_format_extended) return fail("the axml has no ADM root (no audioFormatExtended)");
        if (doc->channels.empty() && doc->format_channel_refs.empty()) return fail("nothing in audioFormatExtended");
        return fail(fmt::format("no renderable content: {}", fmt::join(tally.reasons(*doc, source_channels), "; ")));
    }
    // Many chna entries may name one channel, each with its own copy of the blocks: the
    // copies beyond one per channel are checked before any is copied. One copy of every
    // channel's blocks is what the document holds, whatever its length.
    if (keep_blocks && assembly.repeated_blocks() > kMaxRepeatedBlockBytes / sizeof(AdmBlock))
        return failf("ADM render plan object blocks exceed the supported maximum of {} MiB",
                     kMaxRepeatedBlockBytes >> 20);
    std::vector<std::string> faults = tally.faults(*doc);
    if (auto contradicted = contradictions.fault()) faults.push_back(std::move(*contradicted));
    auto plan = std::move(assembly).finish(std::move(faults), keep_blocks, budget);
    if (!plan) return std::unexpected(plan.error());
    if (!doc->object_loops.empty()) plan->reference_loops.push_back(loops_text("audioObject", doc->object_loops));
    if (!doc->pack_loops.empty()) plan->reference_loops.push_back(loops_text("audioPackFormat", doc->pack_loops));
    plan->crowded_tracks = crowded_tracks(*table, *doc, source_channels);
    plan->unplayed_tracks = reach.unplayed();
    plan->outside_objects = programmes.outside;
    plan->programme_choice = programmes.choice;
    plan->programmes_name_nothing = programmes.names_nothing;
    return std::optional<RenderPlan>{std::move(*plan)};
}

}  // namespace

std::vector<float> keyframe_matrix(const RenderPlan& plan, std::size_t k) {
    if (k >= plan.keyframe_times.size()) return {};
    MotionCursor cursor(plan.motion);
    const auto m = cursor.matrix_at(plan.keyframe_times[k]);
    return {m.begin(), m.end()};
}

std::span<const double> trajectory_times(const RenderPlan& plan) {
    static constexpr double kStart[] = {0.0};
    if (plan.is_dynamic) return plan.keyframe_times;
    return kStart;
}

std::vector<float> trajectory_positions(const RenderPlan& plan, std::size_t j) {
    const auto times = trajectory_times(plan);
    if (j >= times.size()) return {};
    MotionCursor cursor(plan.motion);
    const auto p = cursor.positions_at(times[j]);
    return {p.begin(), p.end()};
}

Result<std::optional<RenderPlan>> parse_adm_payloads(const std::vector<std::byte>* chna, AxmlPayload* axml,
                                                     std::uint32_t source_channels, bool keep_blocks,
                                                     WorkBudget budget) {
    if (source_channels > kMaxAdmSourceChannels)
        return failf("ADM source channel count {} exceeds the supported maximum of {}", source_channels,
                     kMaxAdmSourceChannels);
    try {
        return build_plan(chna, axml, source_channels, keep_blocks, budget);
    } catch (const std::bad_alloc&) {
        return fail("out of memory while building the ADM render plan");
    }
}

std::optional<GainList> map_speaker_label(std::string_view label) {
    const std::size_t colon = label.rfind(':');
    const std::string_view tail = colon == std::string_view::npos ? label : label.substr(colon + 1);

    std::string name;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kCodes{{
        {"LFE1", "lfe"}, {"M+030", "l"}, {"M-030", "r"}, {"M+000", "c"}, {"M+090", "ls"}, {"M+110", "ls"},
        {"M-090", "rs"}, {"M-110", "rs"}, {"M+135", "lrs"}, {"M-135", "rrs"}, {"", ""},
    }};
    const std::string upper = ascii_upper(tail);
    for (const auto& [code, short_name] : kCodes)
        if (!code.empty() && upper == code) name = short_name;
    if (name.empty()) {
        for (char c : ascii_lower(tail))
            if (c != ' ' && c != '-' && c != '_') name.push_back(c);
    }

    struct Route {
        std::string_view names[6];
        std::uint8_t outputs[2];
        std::uint8_t count;
        float gain;
    };
    constexpr float kHalfPower = 0.70710677f;
    static constexpr std::array<Route, 10> kRoutes{{
        {{"l", "left", "roomcentricleft"}, {0}, 1, 1.0f},
        {{"r", "right", "roomcentricright"}, {1}, 1, 1.0f},
        {{"c", "centre", "center", "roomcentriccenter"}, {2}, 1, 1.0f},
        {{"lfe", "roomcentriclfe"}, {3}, 1, 1.0f},
        {{"ls", "lss", "leftsurround", "leftsidesurround", "roomcentricleftsurround", "roomcentricleftsidesurround"},
         {4},
         1,
         1.0f},
        {{"rs", "rss", "rightsurround", "rightsidesurround", "roomcentricrightsurround",
          "roomcentricrightsidesurround"},
         {5},
         1,
         1.0f},
        {{"lrs", "leftrearsurround", "roomcentricleftrearsurround"}, {6}, 1, 1.0f},
        {{"rrs", "rightrearsurround", "roomcentricrightrearsurround"}, {7}, 1, 1.0f},
        // The top surround pair feeds the front and rear height speakers of its side at -3 dB.
        {{"lts", "lefttopsurround", "roomcentriclefttopsurround"}, {8, 10}, 2, kHalfPower},
        {{"rts", "righttopsurround", "roomcentricrighttopsurround"}, {9, 11}, 2, kHalfPower},
    }};
    for (const Route& r : kRoutes) {
        for (std::string_view n : r.names) {
            if (n.empty() || n != name) continue;
            GainList out;
            for (std::uint8_t i = 0; i < r.count; ++i) out.push(r.outputs[i], r.gain);
            return out;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Payloads read a piece at a time
// ---------------------------------------------------------------------------------------

namespace {

// A positioned read of a payload's bytes; the first one that fails is kept in `*first`,
// when given, with the first byte it could not supply.
Status read_at(const ReadFile& file, std::uint64_t at, std::span<char> out, std::optional<ReadFailure>* first) {
    std::uint64_t failed_at = at;
    auto s = file.pread_exact(at, std::as_writable_bytes(out), &failed_at);
    if (!s && first && !*first) *first = ReadFailure{failed_at, s.error()};
    return s;
}

// append_payload_piece, `read` counting the payload's bytes read so far; a failed read is
// kept in `*first` (read_at).
Result<bool> append_piece(const ReadFile& file, const WavChunk& place, std::uint64_t& read, std::string& text,
                          std::size_t want, std::optional<ReadFailure>* first) {
    const std::size_t old = text.size();
    const std::uint64_t at = place.offset + read;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, place.size - std::min<std::uint64_t>(read, place.size)));
    try {
        // Doubling, but never beyond the payload: what is held is what was read, or the
        // payload's own size at the most.
        if (text.capacity() < old + n)
            text.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>(place.size, std::max<std::uint64_t>(2 * text.capacity(), old + n))));
        text.resize(old + n);
    } catch (const std::bad_alloc&) {
        return failf("out of memory reading the axml chunk ({} bytes)", place.size);
    }
    if (auto s = read_at(file, at, std::span(text.data() + old, n), first); !s) {
        text.resize(old);
        return std::unexpected(s.error());
    }
    read += n;
    return read == place.size;
}

// read_axml_pieces; a failed read is kept in `*first` (read_at).
bool read_pieces(const ReadFile& file, const WavChunk& axml, AxmlPieceSink pieces, std::optional<ReadFailure>* first) {
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(axml.size, kAdmXmlPiece)));
    std::uint64_t done = 0;
    std::size_t n = 0;
    do {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), axml.size - done));
        if (!read_at(file, axml.offset + done, std::span(piece.data(), n), first)) return false;
        done += n;
    } while (pieces(std::string_view(piece.data(), n), done == axml.size) && done < axml.size);
    return true;
}

}  // namespace

Result<bool> append_payload_piece(const ReadFile& file, const WavChunk& place, std::string& text,
                                  std::size_t want) {
    std::uint64_t read = text.size();
    return append_piece(file, place, read, text, want, nullptr);
}

bool read_axml_pieces(const ReadFile& file, const WavChunk& axml, AxmlPieceSink pieces) {
    return read_pieces(file, axml, pieces, nullptr);
}

Result<bool> AxmlPayload::append(std::uint64_t& read, std::string& text, std::size_t want) {
    const std::uint64_t at = read;
    const std::size_t old = text.size();
    auto whole = append_piece(file_, place_, read, text, want, &failure_);
    if (whole && wants_ && at == fed_ && read > at) {
        fed_ = read;
        wants_ = (*watchers_)(std::string_view(text).substr(old), fed_ == place_.size);
    }
    return whole;
}

bool AxmlPayload::read_from(std::uint64_t from, AxmlPieceSink pieces) {
    const WavChunk rest{place_.id, place_.offset + from, place_.size - std::min(from, place_.size)};
    return read_pieces(file_, rest, pieces, &failure_);
}

bool AxmlPayload::finish() {
    if (!wants_ || (fed_ == place_.size && fed_ > 0)) return true;
    return read_from(fed_, [&](std::string_view piece, bool last) { return wants_ = (*watchers_)(piece, last); });
}

}  // namespace tavik
