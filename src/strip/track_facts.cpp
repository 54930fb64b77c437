#include "strip/track_facts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/text.hpp"
#include "strip/adm_graph.hpp"

namespace tavik::strip {
namespace {

// The reach walk of one audioProgramme gives up past these bounds; every object then counts
// as reached without limit, which makes every track complex.
constexpr std::uint64_t kMaxReachSteps = 1'000'000;
constexpr std::uint32_t kMaxReachDepth = 64;
constexpr std::uint64_t kReachOverflow = std::numeric_limits<std::uint64_t>::max();

double larger(double a, double b) { return std::fmax(a, b); }

// How often each audioObject is reached from the contents of one programme: the largest
// count over all programmes. An object reachable along two paths counts twice.
std::unordered_map<std::string, std::uint64_t> reach_counts(std::span<const AxmlElement> elements) {
    const IdMap by_id = element_id_map(elements);
    std::unordered_map<std::string, std::uint64_t> reach;
    for (const auto& programme : elements) {
        if (programme.name != "audioProgramme") continue;
        std::unordered_map<std::string, std::uint64_t> counts;
        std::vector<std::pair<const std::string*, std::uint32_t>> stack;
        for (const auto& r : programme.references)
            if (r.name == "audioContentIDRef") stack.emplace_back(&r.target, 0);
        // Every pair on the stack is taken off and counted as a step unless the walk gives up
        // first, so a pair pushed beyond the depth bound, or more pairs than steps remain,
        // means the walk will give up: it does so at once, and its stack stays bounded.
        std::uint64_t steps = 0;
        bool overflow = stack.size() > kMaxReachSteps;
        while (!overflow && !stack.empty()) {
            const auto [id, depth] = stack.back();
            stack.pop_back();
            ++steps;
            if (depth > kMaxReachDepth) {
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
        if (overflow)
            for (const auto& e : elements)
                if (e.name == "audioObject") counts.insert_or_assign(e.id, kReachOverflow);
        for (const auto& [id, n] : counts) {
            auto [slot, fresh] = reach.try_emplace(id, 0);
            slot->second = std::max(slot->second, n);
        }
    }
    return reach;
}

}  // namespace

double max_channel_format_gain(std::span<const AxmlElement> elements, const PositionSet& positions,
                               const std::unordered_map<std::string, double>& format_gains,
                               const std::unordered_set<std::string>& diffuse_formats) {
    double result = 0.0;
    for (std::size_t p : positions) {
        const AxmlElement& e = elements[p];
        if (e.name != "audioChannelFormat") continue;
        const auto it = format_gains.find(e.id);
        double value = it == format_gains.end() ? 1.0 : it->second;
        if (diffuse_formats.contains(e.id)) value *= kDiffuseAllowance;
        result = larger(result, value);
    }
    return result;
}

Result<AdmSource> read_adm_source(const std::filesystem::path& path, const RiffLayout& layout) {
    const auto& chunks = layout.info.chunks;
    const WavChunk* axml = first_chunk_with_id(chunks, "axml");
    if (!axml) return fail("missing axml");
    AdmSource out;
    auto axml_bytes = read_file_range(path, axml->offset, axml->size);
    if (!axml_bytes) return fail(axml_bytes.error());
    out.axml = std::move(*axml_bytes);
    const WavChunk* chna = first_chunk_with_id(chunks, "chna");
    if (!chna) return fail("missing chna");
    auto chna_bytes = read_file_range(path, chna->offset, chna->size);
    if (!chna_bytes) return fail(chna_bytes.error());
    auto entries = parse_chna_entries(*chna_bytes, layout.info.channels);
    if (!entries) return fail(entries.error());
    out.entries = std::move(*entries);
    return out;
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
    const PositionSet none;
    ObjectTrackFacts facts;
    for (const auto& entry : entries) {
        const std::uint32_t t = entry.track_index;
        const std::vector<std::string> refs{normalise_id(entry.track_ref), normalise_id(entry.pack_ref)};
        const PositionSet reached = reachable_elements(elements, ids, positions_of_ids(refs, ids), none);

        bool has_channel_format = false;
        for (std::size_t p : reached) {
            if (elements[p].name != "audioChannelFormat") continue;
            has_channel_format = true;
            if (scan.diffuse_formats.contains(elements[p].id)) facts.diffuse_tracks.insert(t);
        }
        const double format_factor =
            has_channel_format ? max_channel_format_gain(elements, reached, scan.format_gains, scan.diffuse_formats)
                               : 1.0;

        const std::vector<std::size_t> objects = objects_with_track_uid(elements, normalise_id(entry.uid));
        double object_factor = 1.0;
        for (std::size_t o : objects) {
            const auto it = memo.find(elements[o].id);
            object_factor = larger(object_factor, it == memo.end() ? std::numeric_limits<double>::infinity() : it->second);
        }
        auto [gain, fresh] = facts.track_gains.try_emplace(t, 0.0);
        gain->second = larger(gain->second, format_factor * object_factor);

        const PositionSet pack_reached =
            reachable_elements(elements, ids, pack_formats_of_objects(objects, elements, ids), none);
        const auto formats = pack_and_channel_formats(elements, pack_reached, &reached);
        bool plain = std::all_of(formats.begin(), formats.end(), [&](std::size_t p) {
            return elements[p].type_definition == "OBJECTS" && !scan.complex_formats.contains(elements[p].id);
        });
        plain = plain && entry_counts[t] == 1 && objects.size() == 1;
        if (plain) {
            const std::string& object = elements[objects.front()].id;
            const auto r = reach.find(object);
            plain = r != reach.end() && r->second == 1 && matrix_free && !sub_objects.contains(object) &&
                    !scan.complex_objects.contains(object);
        }
        if (!plain) facts.complex_tracks.insert(t);
    }
    return facts;
}

Result<AdmModel> read_adm_model(const std::filesystem::path& path, const RiffLayout& layout) {
    AdmModel model;
    auto source = read_adm_source(path, layout);
    if (!source) return fail(source.error());
    model.source = std::move(*source);
    const std::string_view axml = bytes_text(model.source.axml);
    auto index = index_axml_elements(axml);
    if (!index) return fail(index.error());
    model.index = std::move(*index);
    auto scan = read_object_gains(axml);
    if (!scan) return fail(scan.error());
    model.scan = std::move(*scan);
    auto facts = object_track_facts(axml, model.source.entries, model.index.elements, model.scan);
    if (!facts) return fail(facts.error());
    model.facts = std::move(*facts);
    return model;
}

Result<ObjectTrackFacts> collect_object_track_facts(const std::filesystem::path& path, const RiffLayout& layout) {
    auto model = read_adm_model(path, layout);
    if (!model) return fail(model.error());
    return std::move(model->facts);
}

}  // namespace tavik::strip
