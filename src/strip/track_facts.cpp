#include "strip/track_facts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/text.hpp"
#include "readers/graph.hpp"
#include "strip/adm_graph.hpp"

namespace tavik::strip {
namespace {

// The reach walk of one audioProgramme gives up past these bounds; every object then counts
// as reached without limit, which makes every track complex. Many programmes could each
// stay within the per-programme bound and still add up to hours of work, so the walks of
// all programmes together are bounded too, with the same outcome.
constexpr std::uint64_t kMaxReachSteps = 1'000'000;
constexpr std::uint32_t kMaxReachDepth = 64;
constexpr std::uint64_t kMaxReachStepsTotal = 10'000'000;
constexpr std::uint64_t kReachOverflow = std::numeric_limits<std::uint64_t>::max();

double larger_of(double a, double b) { return std::fmax(a, b); }

// How often each audioObject is reached from the contents of one programme: the largest
// count over all programmes. An object reachable along two paths counts twice.
std::unordered_map<std::string, std::uint64_t> reach_counts(std::span<const AxmlElement> elements) {
    const IdMap by_id = element_id_map(elements);
    std::unordered_map<std::string, std::uint64_t> reach;
    std::uint64_t total_steps = 0;
    bool overflow = false;
    for (const auto& programme : elements) {
        if (overflow) break;
        if (programme.name != "audioProgramme") continue;
        std::unordered_map<std::string, std::uint64_t> counts;
        std::vector<std::pair<const std::string*, std::uint32_t>> stack;
        for (const auto& r : programme.references)
            if (r.name == "audioContentIDRef") stack.emplace_back(&r.target, 0);
        // Every pair on the stack is taken off and counted as a step unless the walk gives up
        // first, so a pair pushed beyond the depth bound, or more pairs than steps remain,
        // means the walk will give up: it does so at once, and its stack stays bounded.
        std::uint64_t steps = 0;
        overflow = stack.size() > kMaxReachSteps;
        while (!overflow && !stack.empty()) {
            const auto [id, depth] = stack.back();
            stack.pop_back();
            ++steps;
            if (depth > kMaxReachDepth || ++total_steps > kMaxReachStepsTotal) {
                overflow = true;
                break;
            }
            const auto it = by_id.find(*id);
            if (it == by_id.end()) continue;
            const AxmlElement& e = elements[it->second];
            if (e.name == "audioObject") ++counts[e.id];
            for (const auto& r : e.references) {
                if (r.name != "audioObjectIDRef") continue;
                stack.emplace_back(&r.target, depth + 1);
                if (depth + 1 > kMaxReachDepth || steps + stack.size() > kMaxReachSteps) {
                    overflow = true;
                    break;
                }
            }
        }
        for (const auto& [id, n] : counts) {
            auto [slot, fresh] = reach.try_emplace(id, 0);
            slot->second = std::max(slot->second, n);
        }
    }
    // An overflow anywhere gives every object the largest count, whatever the others found.
    if (overflow)
        for (const auto& e : elements)
            if (e.name == "audioObject") reach.insert_or_assign(e.id, kReachOverflow);
    return reach;
}

// The channel-format factor of one element: its largest block gain (1.0 without one), with
// the diffuse allowance; 0.0 for anything but an audioChannelFormat.
double channel_format_value(const AxmlElement& e, const std::unordered_map<std::string, double>& format_gains,
                            const std::unordered_set<std::string>& diffuse_formats) {
    if (e.name != "audioChannelFormat") return 0.0;
    const auto it = format_gains.find(e.id);
    double value = it == format_gains.end() ? 1.0 : it->second;
    if (diffuse_formats.contains(e.id)) value *= kDiffuseAllowance;
    return value;
}

// What the per-entry tests ask of a set of reachable elements. Each answer is an any, a
// largest-of or an all, so the answer for a set is the combination of its members'.
struct ReachFold {
    bool has_channel_format = false;
    double channel_format_gain = 0.0;  // as max_channel_format_gain
    bool diffuse = false;              // a channel format in diffuse_formats
    bool formats_plain = true;         // every pack and channel format is OBJECTS and not complex

    void add(const ReachFold& o) {
        has_channel_format = has_channel_format || o.has_channel_format;
        channel_format_gain = larger_of(channel_format_gain, o.channel_format_gain);
        diffuse = diffuse || o.diffuse;
        formats_plain = formats_plain && o.formats_plain;
    }
};

ReachFold own_fold(const AxmlElement& e, const ObjectGainScan& scan) {
    ReachFold f;
    const bool channel = e.name == "audioChannelFormat";
    if (channel) {
        f.has_channel_format = true;
        f.channel_format_gain = channel_format_value(e, scan.format_gains, scan.diffuse_formats);
        f.diffuse = scan.diffuse_formats.contains(e.id);
    }
    if (channel || e.name == "audioPackFormat")
        f.formats_plain = e.type_definition == "OBJECTS" && !scan.complex_formats.contains(e.id);
    return f;
}

// The fold of everything reachable from each element (itself included) along references,
// as `reachable_elements` walks them. Computed once over the strongly connected components
// of the reference graph, so the work stays linear in the size of the graph however many
// chna entries start walks in it.
std::vector<ReachFold> reach_folds(std::span<const AxmlElement> elements, const IdMap& ids,
                                   const ObjectGainScan& scan) {
    const std::size_t n = elements.size();
    std::vector<std::vector<std::uint32_t>> edges(n);
    for (std::size_t p = 0; p < n; ++p)
        for (const auto& r : elements[p].references)
            if (const auto it = ids.find(r.target); it != ids.end())
                edges[p].push_back(static_cast<std::uint32_t>(it->second));
    const std::vector<std::uint32_t> component = strongly_connected_components(edges);
    std::vector<std::vector<std::uint32_t>> members(n);
    for (std::uint32_t p = 0; p < component.size(); ++p) members[component[p]].push_back(p);
    // A component reaches only components completed before it, whose folds are known.
    std::vector<ReachFold> component_fold(n);
    for (std::size_t c = 0; c < n && !members[c].empty(); ++c) {
        ReachFold fold;
        for (std::uint32_t m : members[c]) fold.add(own_fold(elements[m], scan));
        for (std::uint32_t m : members[c])
            for (std::uint32_t w : edges[m])
                if (component[w] != c) fold.add(component_fold[component[w]]);
        component_fold[c] = fold;
    }
    std::vector<ReachFold> out(n);
    for (std::size_t p = 0; p < n; ++p) out[p] = component_fold[component[p]];
    return out;
}

// What every chna entry with one audioTrackUID shares: the objects that list it (document
// order, each once), their largest effective gain, and the fold of what their packs reach.
struct UidFacts {
    std::vector<std::size_t> objects;
    double object_factor = 1.0;
    ReachFold packs;
};

std::unordered_map<std::string, UidFacts> uid_facts(std::span<const AxmlElement> elements, const IdMap& ids,
                                                    std::span<const ReachFold> folds, const GainMemo& memo) {
    std::unordered_map<std::string, UidFacts> out;
    for (std::size_t p = 0; p < elements.size(); ++p) {
        const AxmlElement& e = elements[p];
        if (e.name != "audioObject") continue;
        ReachFold packs;
        for (std::size_t pack : pack_formats_of_objects(std::span(&p, 1), elements, ids)) packs.add(folds[pack]);
        const auto gain = memo.find(e.id);
        const double effective = gain == memo.end() ? std::numeric_limits<double>::infinity() : gain->second;
        for (const auto& r : e.references) {
            if (r.name != "audioTrackUIDRef") continue;
            UidFacts& u = out[r.target];
            if (!u.objects.empty() && u.objects.back() == p) continue;  // this object already counted
            u.objects.push_back(p);
            u.object_factor = larger_of(u.object_factor, effective);
            u.packs.add(packs);
        }
    }
    return out;
}

}  // namespace

double max_channel_format_gain(std::span<const AxmlElement> elements, const PositionSet& positions,
                               const std::unordered_map<std::string, double>& format_gains,
                               const std::unordered_set<std::string>& diffuse_formats) {
    double result = 0.0;
    for (std::size_t p : positions) result = larger_of(result, channel_format_value(elements[p], format_gains, diffuse_formats));
    return result;
}

Result<ObjectTrackFacts> object_track_facts(std::string_view axml, std::span<const ChnaEntry> entries,
                                            std::span<const AxmlElement> elements, const ObjectGainScan& scan) {
    // Effective gains of every audioObject, through the objects that refer to it.
    ObjectReferrers referrers;
    for (const auto& e : elements)
        if (e.name == "audioObject")
            for (const auto& r : e.references)
                if (r.name == "audioObjectIDRef") referrers[r.target].push_back(e.id);
    GainMemo memo;
    for (const auto& e : elements) {
        if (e.name != "audioObject") continue;
        std::vector<std::string> path;
        if (auto g = effective_object_gain(e.id, referrers, scan.object_gains, memo, path); !g) return fail(g.error());
    }

    const auto reach = reach_counts(elements);
    std::unordered_map<std::uint32_t, std::size_t> entry_counts;
    for (const auto& entry : entries) ++entry_counts[entry.track_index];
    const IdSet sub_objects = child_object_ids(elements);
    const bool matrix_free =
        std::none_of(elements.begin(), elements.end(), [](const AxmlElement& e) { return e.type_definition == "MATRIX"; }) &&
        ascii_lower(axml).find("coefficient") == std::string::npos;

    const IdMap ids = element_position_map(elements, 0);
    const std::vector<ReachFold> folds = reach_folds(elements, ids, scan);
    const auto by_uid = uid_facts(elements, ids, folds, memo);
    const UidFacts no_object;
    ObjectTrackFacts facts;
    for (const auto& entry : entries) {
        const std::uint32_t t = entry.track_index;
        // What the entry's own track and pack formats reach.
        const std::vector<std::string> refs{normalise_id(entry.track_ref), normalise_id(entry.pack_ref)};
        ReachFold reached;
        for (std::size_t start : positions_of_ids(refs, ids)) reached.add(folds[start]);
        if (reached.diffuse) facts.diffuse_tracks.insert(t);
        const double format_factor = reached.has_channel_format ? reached.channel_format_gain : 1.0;

        const auto u = by_uid.find(normalise_id(entry.uid));
        const UidFacts& objects = u == by_uid.end() ? no_object : u->second;
        auto [gain, fresh] = facts.track_gains.try_emplace(t, 0.0);
        gain->second = larger_of(gain->second, format_factor * objects.object_factor);

        bool plain = reached.formats_plain && objects.packs.formats_plain && entry_counts[t] == 1 &&
                     objects.objects.size() == 1;
        if (plain) {
            const std::string& object = elements[objects.objects.front()].id;
            const auto r = reach.find(object);
            plain = r != reach.end() && r->second == 1 && matrix_free && !sub_objects.contains(object) &&
                    !scan.complex_objects.contains(object);
        }
        if (!plain) facts.complex_tracks.insert(t);
    }
    return facts;
}

namespace {

// A payload of the layout that the file cannot supply, as a short read says it.
Error short_read(const WavChunk& chunk) {
    return Error(fmt::format("read {} bytes at {}", chunk.size, chunk.offset), eof_error());
}

// The model of a source whose chna payload is held and whose axml lies at `axml` in `file`:
// the axml is read a piece at a time as its index asks for it, so that a payload refused
// early is read only up to about its fault.
Result<AdmModel> model_of(std::span<const std::byte> chna, std::uint16_t channels, const ReadFile& file,
                          const WavChunk& axml) {
    AdmModel model;
    auto entries = parse_chna_entries(chna, channels);
    if (!entries) return fail(entries.error());
    model.source.entries = std::move(*entries);
    auto index = index_axml_elements(model.source.axml, [&](std::string& text, std::size_t want) -> Result<bool> {
        auto whole = append_payload_piece(file, axml, text, want);
        if (!whole) return fail(fmt::format("read {} bytes at {}", axml.size, axml.offset), whole.error());
        return whole;
    });
    if (!index) return fail(index.error());
    model.index = std::move(*index);
    const std::string_view text = model.source.axml;
    auto scan = read_object_gains(text);
    if (!scan) return fail(scan.error());
    model.scan = std::move(*scan);
    auto facts = object_track_facts(text, model.source.entries, model.index.elements, model.scan);
    if (!facts) return fail(facts.error());
    model.facts = std::move(*facts);
    return model;
}

}  // namespace

Result<AdmModel> adm_model_of(const Master& master, const RiffLayout& layout) {
    // The master's payloads are the first chunk of each id, as the layout's are: the layout
    // refuses a metadata chunk after the RIFF end and one that runs past it.
    const auto& chunks = layout.info.chunks;
    const WavChunk* axml = find_chunk(chunks, "axml", ChunkIdMatch::exact);
    if (!axml || !master.axml) return fail("missing axml");
    if (!master.holds_whole(*master.axml)) return fail(short_read(*axml));
    const WavChunk* chna = find_chunk(chunks, "chna", ChunkIdMatch::exact);
    if (!chna || !master.chna) return fail("missing chna");
    if (!master.chna->whole()) return fail(short_read(*chna));
    return model_of(master.chna->bytes, layout.info.channels, master.file, *axml);
}

// Not a wrapper over open_master: opening a master reads the axml for its probe, and a
// payload the index refuses early must cost only what was read up to its fault.
Result<AdmModel> read_adm_model(const ReadFile& file, const RiffLayout& layout) {
    const auto& chunks = layout.info.chunks;
    const WavChunk* axml = find_chunk(chunks, "axml", ChunkIdMatch::exact);
    if (!axml) return fail("missing axml");
    auto length = file.size();
    if (!length) return fail(fmt::format("read {} bytes at {}", axml->size, axml->offset), length.error());
    if (axml->offset > *length || axml->size > *length - axml->offset) return fail(short_read(*axml));
    const WavChunk* chna = find_chunk(chunks, "chna", ChunkIdMatch::exact);
    if (!chna) return fail("missing chna");
    auto chna_bytes = read_file_range(file, chna->offset, chna->size);
    if (!chna_bytes) return fail(chna_bytes.error());
    return model_of(*chna_bytes, layout.info.channels, file, *axml);
}

Result<ObjectTrackFacts> collect_object_track_facts(const ReadFile& file, const RiffLayout& layout) {
    auto model = read_adm_model(file, layout);
    if (!model) return fail(model.error());
    return std::move(model->facts);
}

}  // namespace tavik::strip
