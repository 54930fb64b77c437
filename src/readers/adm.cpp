#include "readers/adm.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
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
Result<AdmDocument> read_axml_document(const ReadFile& file, const WavChunk& place, AxmlWatch* watch) {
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
        auto whole = append_payload_piece(file, place, read, text, want);
        if (!whole) return whole;
        if (first) declared = declared_xml_encoding(text);
        if (watch) watch->seen(read - (text.size() - old), std::string_view(text).substr(old));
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
        const WavChunk rest{place.id, place.offset + from, place.size - std::min(from, place.size)};
        if (rest.size == 0) return std::nullopt;
        if (!read_axml_pieces(file, rest, [&](std::string_view piece, bool last) { return counted.add(piece, last); }))
            return std::nullopt;
        return counted.blocks();
    };
    return read_adm_xml(source, count);
}

Result<std::optional<RenderPlan>> build_plan(const std::vector<std::byte>* chna, const ReadFile& file,
                                             const std::optional<WavChunk>& axml, std::uint32_t source_channels,
                                             bool keep_blocks, AxmlWatch* watch, WorkBudget budget) {
    if (!chna || !axml) return std::optional<RenderPlan>{};

    auto table = read_chna_table(*chna);
    if (!table) return std::unexpected(table.error());

    if (axml->size == 0) return fail("the axml chunk is empty");
    auto doc = read_axml_document(file, *axml, watch);
    if (!doc) return std::unexpected(doc.error());
    // A document cut short may have lost what it was to describe.
    if (!doc->closed) return fail("the axml ends before its root element closes");

    RenderPlan plan;
    plan.source_channels = source_channels;
    plan.static_matrix.assign(static_cast<std::size_t>(source_channels) * kPlanOutputs, 0.0f);
    std::vector<BedRouting> bed_routings;
    std::vector<ObjectKeyframeInput> object_inputs;
    std::vector<AdmChannel*> object_channels;
    std::uint64_t repeated_blocks = 0;
    std::unordered_map<const AdmChannel*, bool> invalid_positions;
    std::set<std::pair<std::uint32_t, const AdmChannel*>> named_entries;

    // What became of the entries that give nothing: the reasons of a plan that renders
    // nothing, and the faults of one that renders the rest.
    std::uint64_t track_zero = 0, beyond = 0, unknown = 0, unrendered = 0;
    std::optional<std::string> first_unknown;
    std::set<std::string> unrendered_types;
    std::unordered_map<std::string_view, std::uint32_t> uid_tracks;
    std::uint64_t shared_uids = 0;
    std::optional<std::string> first_shared;
    std::uint64_t unknown_uids = 0;
    std::optional<std::string> first_unknown_uid;
    std::unordered_set<const AdmChannel*> number_checked;

    for (const ChnaEntry& entry : *table) {
        if (entry.track_index < 1) {
            ++track_zero;
            continue;
        }
        if (names_missing_track(entry, source_channels)) {
            ++beyond;
            continue;
        }
        if (const auto [first, fresh] = uid_tracks.try_emplace(entry.uid, entry.track_index);
            !fresh && first->second != entry.track_index && !shared_uids++)
            first_shared = fmt::format("{} is on tracks {} and {}", entry.uid, first->second, entry.track_index);
        const auto ref = doc->format_channel_refs.find(entry.track_ref);
        const auto found = ref == doc->format_channel_refs.end() ? doc->channels.end() : doc->channels.find(ref->second);
        if (found == doc->channels.end()) {
            if (!unknown++) first_unknown = fmt::format("{} of {}", entry.track_ref, entry.uid);
            continue;
        }
        const std::string& channel_id = found->first;
        AdmChannel& c = found->second;
        // The document describes the track the entry names: a chna of another document
        // would render tracks under descriptions that are not theirs.
        if (!doc->track_uids.contains(entry.uid) && !doc->uid_object_names.contains(entry.uid) && !unknown_uids++)
            first_unknown_uid = entry.uid;

        std::optional<std::string> code;
        if (c.type_definition) {
            if (c.type_definition->size() != 4) {
                ++unrendered;
                unrendered_types.insert("type " + *c.type_definition);
                continue;
            }
            code = *c.type_definition;
        } else {
            code = adm_id_type_code(entry.pack_ref, "AP_");
        }

        bool is_bed = false;
        std::optional<BedRoute> route;
        if (code == "0001") {
            route = route_bed(c);
            if (!route)
                return failf("Unsupported ADM DirectSpeakers channel {} ({}); cannot determine bed routing", c.name,
                             channel_id);
            is_bed = true;
        } else if (code == "0003") {
            is_bed = false;
        } else if (code) {
            // Matrix, HOA, Binaural and unknown types are not rendered
            ++unrendered;
            unrendered_types.insert(*code == "0002"   ? "Matrix"
                                    : *code == "0004" ? "HOA"
                                    : *code == "0005" ? "Binaural"
                                                      : "type " + *code);
            continue;
        } else if ((route = route_bed(c))) {
            is_bed = true;
        } else if (!is_object_pack(*doc, entry.pack_ref) && !c.position) {
            ++unrendered;
            unrendered_types.insert("channels of no known kind");
            continue;
        }

        // An entry that names a track and a channel an earlier entry named already is that
        // bed channel or object again, not one more.
        if (!named_entries.emplace(entry.track_index, &c).second) {
            ++(is_bed ? plan.repeated_bed_entries : plan.repeated_object_entries);
            continue;
        }
        if (c.number_faults > 0 && number_checked.insert(&c).second) {
            if (plan.number_faults == 0) plan.first_number_fault = fmt::format("{} {}", channel_id, c.first_number_fault);
            plan.number_faults += c.number_faults;
        }
        if (is_bed) {
            plan.beds.push_back(PlanBed{route->label, c.position, c.gain, c.blocks.size(), entry.track_index,
                                        doc->has_unhandled_gain});
            add_gains(plan.static_matrix, entry.track_index, route->routing);
            bed_routings.push_back(BedRouting{entry.track_index, route->routing});
            continue;
        }

        PlanObject obj;
        if (auto it = doc->uid_object_names.find(entry.uid); it != doc->uid_object_names.end()) obj.name = it->second;
        else if (auto p = doc->pack_names.find(entry.pack_ref); p != doc->pack_names.end()) obj.name = p->second;
        else obj.name = c.name;
        obj.track_index = entry.track_index;
        obj.position = c.position.value_or(Vec3f{0.0f, 1.0f, 0.0f});
        obj.gain = c.gain.value_or(1.0f);
        obj.block_count = c.blocks.size();
        const PanParams params = c.blocks.empty() ? PanParams{} : block_pan_params(c.blocks.front());
        add_gains(plan.static_matrix, entry.track_index, pan_object(obj.position, obj.gain, params));

        // Looked at once per channel: many chna rows may name one channel with many blocks.
        auto [seen, fresh] = invalid_positions.try_emplace(&c, false);
        if (fresh)
            for (const AdmBlock& b : c.blocks) seen->second = seen->second || b.position_invalid;
        const bool invalid_position = seen->second;
        obj.position_unreadable = invalid_position;
        const bool late_start = !c.blocks.empty() && c.blocks.front().rtime && *c.blocks.front().rtime != 0.0;
        obj.is_approximate = doc->has_unhandled_gain || c.has_unsupported_metadata || invalid_position ||
                             !c.is_cartesian || late_start;
        if (!c.blocks.empty()) obj.first_duration = c.blocks.front().duration;
        if (!fresh) repeated_blocks += c.blocks.size();
        plan.object_tracks.push_back(PlanObjectTrack{obj.name, obj.track_index});
        object_inputs.push_back(ObjectKeyframeInput{c.blocks, entry.track_index, obj.position, obj.gain});
        object_channels.push_back(&c);
        plan.objects.push_back(std::move(obj));
    }

    std::vector<std::string> unused;
    if (track_zero > 0) unused.push_back(fmt::format("{} chna entries name track 0 (tracks count from 1)", track_zero));
    if (unknown > 0)
        unused.push_back(fmt::format("{} chna entries name track formats the document lacks (first {})", unknown,
                                     *first_unknown));
    if (unknown_uids > 0)
        unused.push_back(fmt::format("{} chna entries name audioTrackUIDs the document lacks (first {})", unknown_uids,
                                     *first_unknown_uid));
    if (plan.beds.empty() && plan.objects.empty()) {
        // (Entries beyond the file's channels are told on their own beside a usable plan.)
        if (beyond > 0)
            unused.push_back(
                    fmt::format("{} chna entries name tracks beyond the file's {} channels", beyond, source_channels));
        if (table->empty()) return fail("the chna has no entries");
        if (!doc->has_format_extended) return fail("the axml has no ADM root (no audioFormatExtended)");
        if (doc->channels.empty() && doc->format_channel_refs.empty()) return fail("nothing in audioFormatExtended");
        if (unrendered > 0)
            unused.push_back(fmt::format("{} chna entries are of a kind this tool does not render ({})", unrendered,
                                         fmt::join(unrendered_types, ", ")));
        for (const std::string& ref : doc->missing_refs)
            unused.push_back(fmt::format("an audioObject refers to {}, which the document lacks", ref));
        return fail(fmt::format("no renderable content: {}", fmt::join(unused, "; ")));
    }
    // Beds or objects to render: what leads nowhere is told beside them. (Kinds this tool
    // does not render are no fault of the file.)
    plan.faults = std::move(unused);
    if (shared_uids > 0)
        plan.faults.push_back(shared_uids == 1 ? *first_shared
                                               : fmt::format("{} chna entries put an audioTrackUID on a second track "
                                                             "(first: {})",
                                                             shared_uids, *first_shared));
    for (const std::string& ref : doc->missing_refs)
        plan.faults.push_back(fmt::format("an audioObject refers to {}, which the document lacks", ref));

    // Many chna entries may name one channel, each with its own copy of the blocks: the
    // copies beyond one per channel are checked before any is copied. One copy of every
    // channel's blocks is what the document holds, whatever its length.
    if (keep_blocks && repeated_blocks > kMaxRepeatedBlockBytes / sizeof(AdmBlock))
        return failf("ADM render plan object blocks exceed the supported maximum of {} MiB",
                     kMaxRepeatedBlockBytes >> 20);

    auto keyframes = build_plan_keyframes(source_channels, bed_routings, object_inputs, budget);
    if (!keyframes) return std::unexpected(keyframes.error());
    if (keep_blocks) {
        // The keyframes are read from the blocks: the first object on a channel now takes
        // them from the document, the others a copy of them.
        std::unordered_map<const AdmChannel*, std::size_t> taken_by;
        for (std::size_t i = 0; i < plan.objects.size(); ++i) {
            const auto [first, fresh] = taken_by.try_emplace(object_channels[i], i);
            if (fresh) plan.objects[i].blocks = std::move(object_channels[i]->blocks);
            else plan.objects[i].blocks = plan.objects[first->second].blocks;
        }
    }
    plan.keyframe_times = std::move(keyframes->times);
    plan.motion = std::move(keyframes->motion);
    plan.is_dynamic = keyframes->is_dynamic;
    for (const PlanBed& b : plan.beds) plan.bed_labels.push_back(b.label);
    return std::optional<RenderPlan>{std::move(plan)};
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

Result<std::optional<RenderPlan>> parse_adm_payloads(const std::vector<std::byte>* chna, const ReadFile& file,
                                                     const std::optional<WavChunk>& axml,
                                                     std::uint32_t source_channels, bool keep_blocks, AxmlWatch* watch,
                                                     WorkBudget budget) {
    if (source_channels > kMaxAdmSourceChannels)
        return failf("ADM source channel count {} exceeds the supported maximum of {}", source_channels,
                     kMaxAdmSourceChannels);
    try {
        return build_plan(chna, file, axml, source_channels, keep_blocks, watch, budget);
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

Result<bool> append_payload_piece(const ReadFile& file, const WavChunk& place, std::string& text,
                                  std::size_t want) {
    std::uint64_t read = text.size();
    return append_payload_piece(file, place, read, text, want);
}

Result<bool> append_payload_piece(const ReadFile& file, const WavChunk& place, std::uint64_t& read,
                                  std::string& text, std::size_t want) {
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
    if (auto s = file.pread_exact(at, std::as_writable_bytes(std::span(text.data() + old, n))); !s) {
        text.resize(old);
        return std::unexpected(s.error());
    }
    read += n;
    return read == place.size;
}

bool read_axml_pieces(const ReadFile& file, const WavChunk& axml, AxmlPieceSink pieces) {
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(axml.size, kAdmXmlPiece)));
    std::uint64_t done = 0;
    std::size_t n = 0;
    do {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), axml.size - done));
        if (!file.pread_exact(axml.offset + done, std::as_writable_bytes(std::span(piece.data(), n)))) return false;
        done += n;
    } while (pieces(std::string_view(piece.data(), n), done == axml.size) && done < axml.size);
    return true;
}

void AxmlWatch::seen(std::uint64_t at, std::string_view bytes) {
    if (!wants_ || at != fed_ || bytes.empty()) return;
    fed_ += bytes.size();
    wants_ = pieces_(bytes, fed_ == axml_.size);
}

bool AxmlWatch::finish() {
    if (!wants_ || (fed_ == axml_.size && fed_ > 0)) return true;
    return read_axml_pieces(file_, WavChunk{axml_.id, axml_.offset + fed_, axml_.size - fed_},
                            [&](std::string_view piece, bool last) { return wants_ = pieces_(piece, last); });
}

}  // namespace tavik
