#include "strip/verify.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/block_stream.hpp"
#include "core/io.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "readers/adm.hpp"
#include "readers/dbmd.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"
#include "strip/adm_graph.hpp"
#include "strip/channel_runs.hpp"
#include "strip/chna.hpp"

namespace tavik::strip {
namespace {

// The samples are compared in blocks of whole source frames of about this size, a few
// in flight, each in up to kCompareParts parts side by side.
constexpr std::size_t kCompareBlockBytes = std::size_t{4} << 20;
constexpr std::uint64_t kCompareSlots = 3;
constexpr std::size_t kCompareParts = 4;

std::string bracketed(const std::vector<std::uint32_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

bool same_f32(float a, float b) { return a == b; }  // NaN equals nothing

// The Dolby report of a master's dbmd chunk as the file holds it: at most its first
// kDbmdReadLimit bytes, as far as the file holds them.
Result<DbmdReport> dbmd_report_of(const Master& m) {
    const WavChunk* chunk = find_chunk(m.info, "dbmd", ChunkIdMatch::trimmed);
    if (!chunk) return fail("no dbmd chunk");
    if (!m.dbmd) return failf("read {} bytes at {}", chunk->size, chunk->offset);
    const std::size_t n = std::min(m.dbmd->bytes.size(), kDbmdReadLimit);
    return parse_dbmd(std::span(reinterpret_cast<const std::uint8_t*>(m.dbmd->bytes.data()), n), m.dbmd->chunk.size);
}

// The kept samples of the new file against the source's, bit for bit: blocks of whole
// frames, each read through both handles and compared in parts side by side, a few blocks
// in flight. The first frame that differs names the first kept track in it that differs.
Status compare_kept_samples(const MasterInputs& in, const ReadFile& source, const ReadFile& fresh,
                            std::uint64_t fresh_offset, std::uint64_t frames, std::size_t bps) {
    const WavInfo& src = in.layout.info;
    const std::size_t src_frame = src.channels * bps, new_frame = in.kept_channels.size() * bps;
    const auto layout = BlockLayout::for_bytes(src.data_offset, src_frame, frames, kCompareBlockBytes);
    const std::size_t parts = layout.parts(in.source->master.budget, kCompareParts);
    const auto runs = kept_byte_runs(in.kept_channels, bps);
    auto slots = source_and_kept_slots(layout.slots(kCompareSlots), layout.block_frames, src_frame, new_frame);
    // A mismatch is kept as a failure at its block, so the first one in the file wins.
    BlockStream stream(layout, slots.size());
    stream.add_parts(parts, [&](std::size_t s, const StreamBlock& blk, std::size_t, std::size_t first,
                                std::size_t last) -> Status {
        SourceAndKept& slot = slots[s];
        const auto a = std::span(slot.source).subspan(first * src_frame, (last - first) * src_frame);
        const auto b = std::span(slot.kept).subspan(first * new_frame, (last - first) * new_frame);
        if (Status r = source.pread_exact(blk.offset + first * src_frame, a); !r) return r;
        if (Status r = fresh.pread_exact(fresh_offset + (blk.first_frame + first) * new_frame, b); !r) return r;
        const std::size_t at = first_mismatched_frame(a.data(), src_frame, b.data(), new_frame, last - first, runs);
        if (at == last - first) return {};
        // The track: the first kept sample of that frame that differs.
        const std::byte* x = a.data() + at * src_frame;
        const std::byte* y = b.data() + at * new_frame;
        std::size_t track = 0;
        for (std::size_t j = 0; j < in.kept_channels.size() && track == 0; ++j)
            if (std::memcmp(x + in.kept_channels[j] * bps, y + j * bps, bps) != 0) track = in.kept_channels[j] + 1;
        return failf("PCM mismatch at frame {} track {}", blk.first_frame + first + at, track);
    });
    return stream.run(StreamSpread::for_parts(parts, in.source->master.budget));
}

// The checks that run under the verification's context.
Result<VerifiedFlags> run_checks(const MasterInputs& in) {
    const WavInfo& src = in.layout.info;
    const auto& path = in.partial_path;
    std::vector<std::uint32_t> kept_tracks;
    for (std::size_t k : in.kept_channels) kept_tracks.push_back(static_cast<std::uint32_t>(k + 1));
    const TrackSet kept_set(kept_tracks.begin(), kept_tracks.end());
    const auto to_source = [&](std::uint16_t n) -> std::uint32_t {
        return n == 0 || n > kept_tracks.size() ? 0 : kept_tracks[n - 1];
    };

    // The new file is opened once; its headers, metadata and samples are all read through
    // that handle, and the source's through the run's own.
    const Master& source = in.source->master;
    auto opened = open_master(path, {.header_errors = HeaderErrors::bare, .budget = source.budget});
    if (!opened) return fail(opened.error());
    Master& fresh = *opened;
    const WavInfo* info = &fresh.info;
    if (info->channels != in.kept_channels.size()) return failf("channel count {} != {}", info->channels, in.kept_channels.size());
    if (info->sample_rate != src.sample_rate || info->bits_per_sample != src.bits_per_sample) return fail("sample format changed");
    const FileProbe* probe = &fresh.probe;
    if (!probe->has_chna || !probe->has_axml) return fail("new file lost its ADM chunks");

    const auto& sp = in.source_probe;
    const std::size_t s = sp.objects.size();
    const std::size_t r = static_cast<std::size_t>(std::count_if(sp.objects.begin(), sp.objects.end(),
                                                                 [&](const ProbeObject& o) { return !kept_set.contains(o.track_index); }));
    const std::size_t n = probe->objects.size();
    if (s != r + n) return failf("object count {} after removing {} of {} ({} audioObject(s))", n, r, s, in.removed_object_count);

    {
        bool same = sp.beds.size() == probe->beds.size();
        for (std::size_t i = 0; same && i < sp.beds.size(); ++i)
            same = sp.beds[i].track_index == to_source(static_cast<std::uint16_t>(probe->beds[i].track_index)) &&
                   sp.beds[i].label == probe->beds[i].label;
        if (!same) return fail("bed layout changed");
    }
    {
        std::vector<const ProbeObject*> kept;
        for (const auto& o : sp.objects)
            if (kept_set.contains(o.track_index)) kept.push_back(&o);
        bool same = kept.size() == probe->objects.size();
        for (std::size_t i = 0; same && i < kept.size(); ++i) {
            const auto& a = *kept[i];
            const auto& b = probe->objects[i];
            same = a.name == b.name && same_f32(a.position[0], b.position[0]) && same_f32(a.position[1], b.position[1]) &&
                   same_f32(a.position[2], b.position[2]) && same_f32(a.gain, b.gain);
        }
        if (!same) return fail("kept object metadata changed");
    }

    const WavChunk* src_axml_chunk = find_chunk(src.chunks, "axml", ChunkIdMatch::exact);
    if (!src_axml_chunk) return fail("no axml");
    auto src_axml = read_file_range(source.file, src_axml_chunk->offset, src_axml_chunk->size);
    if (!src_axml) return fail(src_axml.error());
    auto new_axml = read_chunk_payload(fresh.file, info->chunks, "axml");
    if (!new_axml) return fail(new_axml.error());
    auto src_chna = read_chunk_payload(source.file, src.chunks, "chna");
    if (!src_chna) return fail(src_chna.error());
    auto src_entries = parse_chna_entries(*src_chna, src.channels);
    if (!src_entries) return fail(src_entries.error());
    auto new_chna = read_chunk_payload(fresh.file, info->chunks, "chna");
    if (!new_chna) return fail(new_chna.error());
    auto new_entries = parse_chna_entries(*new_chna, info->channels);
    if (!new_entries) return fail(new_entries.error());
    const std::string_view src_text = bytes_text(*src_axml), new_text = bytes_text(*new_axml);

    auto a = count_unreachable_formats(src_text, *src_entries);
    if (!a) return fail(a.error());
    auto b = count_unreachable_formats(new_text, *new_entries);
    if (!b) return fail(b.error());
    if (*b > *a) return failf("edit left {} unreachable format element(s) behind", *b - *a);

    auto new_index = index_axml_elements(new_text);
    if (!new_index) return fail(new_index.error());
    auto src_index = index_axml_elements(src_text);
    if (!src_index) return fail(src_index.error());
    auto new_ids = parse_axml_references(new_text);
    if (!new_ids) return fail(new_ids.error());
    auto src_ids = parse_axml_references(src_text);
    if (!src_ids) return fail(src_ids.error());
    const auto& new_el = new_index->elements;
    const auto& src_el = src_index->elements;

    for (const auto& e : new_el) {
        for (const auto& ref : e.references)
            if (!new_ids->contains(ref.target) && src_ids->contains(ref.target))
                return failf("{} {} references removed {} {}", e.name, e.id, ref.name, ref.target);
        if (e.name == "audioProgramme" && !has_content_ref(e.references) && programme_had_content(src_el, e.id))
            return failf("audioProgramme {} lost all of its content", e.id);
    }

    const auto identity = [](std::uint16_t t) -> std::uint32_t { return t; };
    const ObjectTrackMap src_map = object_track_lists(src_el, uid_track_map(*src_entries), identity);
    const ObjectTrackMap new_map = object_track_lists(new_el, uid_track_map(*new_entries), to_source);
    for (const auto& [id, tracks] : new_map) {
        const auto it = src_map.find(id);
        if (it == src_map.end() || it->second != tracks)
            return failf("audioObject {} would play tracks {} instead of {}", id, bracketed(tracks),
                         it == src_map.end() ? std::string("None") : fmt::format("Some({})", bracketed(it->second)));
    }

    const auto src_reach = programme_reach_map(src_el);
    const auto new_reach = programme_reach_map(new_el);
    std::unordered_set<std::string> present;
    for (const auto& e : new_el)
        if (e.name == "audioObject") present.insert(e.id);
    for (const auto& [programme, objects] : src_reach) {
        const auto it = new_reach.find(programme);
        for (const auto& object : objects)
            if (present.contains(object) && (it == new_reach.end() || !it->second.contains(object)))
                return failf("audioObject {} is no longer reachable from audioProgramme {}", object, programme);
    }

    {
        TrackSet played_before, played_after;
        for (const auto& [id, tracks] : src_map)
            for (auto t : tracks)
                if (kept_set.contains(t)) played_before.insert(t);
        for (const auto& [id, tracks] : new_map) played_after.insert(tracks.begin(), tracks.end());
        if (played_before != played_after) return fail("a kept track lost its audioObject after the edit");
    }

    {
        std::unordered_map<std::uint32_t, std::uint32_t> renumber;
        for (std::size_t i = 0; i < kept_tracks.size(); ++i) renumber[kept_tracks[i]] = static_cast<std::uint32_t>(i + 1);
        const auto key = [](const ChnaRow& row) { return std::tie(row.track_ref, row.track, row.pack_ref); };
        std::vector<ChnaRow> expected, written;
        for (const auto& e : *src_entries)
            if (auto row = expected_chna_row(e, renumber)) expected.push_back(std::move(*row));
        for (const auto& e : *new_entries) written.push_back({normalise_id(e.track_ref), e.track_index, normalise_id(e.pack_ref)});
        const auto less = [&](const ChnaRow& x, const ChnaRow& y) { return key(x) < key(y); };
        std::sort(expected.begin(), expected.end(), less);
        std::sort(written.begin(), written.end(), less);
        if (expected != written)
            return failf("chna entries of the kept tracks did not carry over ({} expected, {} written)", expected.size(), written.size());
    }
    for (const auto& e : *new_entries)
        if (!new_ids->contains(normalise_id(e.uid))) return failf("chna UID {} has no audioTrackUID", e.uid);

    VerifiedFlags flags;
    {
        auto src_plan = master_render_plan(source, true);
        if (src_plan && *src_plan) {
            flags.render_plan = true;
            auto new_plan = master_render_plan(fresh, true);
            if (!new_plan) return failf("render plan no longer parses: Some({})", quoted_text(new_plan.error().full()));
            if (!*new_plan) return fail("render plan no longer parses: None");
        }
    }

    if (in.new_dbmd) {
        auto src_dbmd = dbmd_report_of(source);
        if (!src_dbmd) return fail(src_dbmd.error());
        auto new_dbmd = dbmd_report_of(fresh);
        if (!new_dbmd) return fail(new_dbmd.error());
        if (src_dbmd->measurement_metadata_valid != new_dbmd->measurement_metadata_valid) return fail("dbmd validity changed");
        const auto& sb = src_dbmd->atmos_binaural;
        const auto& nb = new_dbmd->atmos_binaural;
        if (sb.has_value() != nb.has_value()) return fail("binaural metadata lost");
        if (sb) {
            std::vector<std::uint8_t> expected, written;
            for (std::size_t k : in.kept_channels)
                if (k < sb->elements.size()) expected.push_back(sb->elements[k].raw);
            for (const auto& e : nb->elements) written.push_back(e.raw);
            if (expected != written) return fail("binaural render modes do not line up after the edit");
            flags.binaural = true;
        }
    }

    const std::uint64_t bps = info->bits_per_sample / 8;
    const std::uint64_t src_frame = std::uint64_t{src.channels} * bps;
    const std::uint64_t new_frame = std::uint64_t{info->channels} * bps;
    const std::uint64_t frames = src_frame == 0 ? 0 : src.data_size / src_frame;
    if (info->data_size != frames * new_frame) return failf("data length {} != {} frames", info->data_size, frames);

    if (auto r = compare_kept_samples(in, source.file, fresh.file, info->data_offset, frames, bps); !r)
        return fail(r.error());
    return flags;
}

}  // namespace

std::unordered_map<std::string, std::unordered_set<std::string>> programme_reach_map(std::span<const AxmlElement> elements) {
    const IdMap ids = element_id_map(elements);
    std::unordered_map<std::string, std::unordered_set<std::string>> out;
    for (const auto& e : elements) {
        if (e.name != "audioProgramme") continue;
        std::unordered_set<std::string> reached;
        std::unordered_set<std::size_t> expanded;  // each element's references followed once per programme
        std::vector<std::string> stack = content_refs_of(e);
        std::reverse(stack.begin(), stack.end());
        while (!stack.empty()) {
            const std::string target = std::move(stack.back());
            stack.pop_back();
            const auto it = ids.find(target);
            if (it == ids.end()) continue;
            const auto& found = elements[it->second];
            if (found.name == "audioObject" && !reached.insert(found.id).second) continue;
            if (!expanded.insert(it->second).second) continue;
            for (const auto& r : found.references)
                if (r.name == "audioObjectIDRef") stack.push_back(r.target);
        }
        out[e.id] = std::move(reached);
    }
    return out;
}

Result<VerifiedFlags> verify_new_master(const MasterInputs& in) {
    if (utf8_first_fault(in.partial_path.native())) return fail("verification of the new file failed; no new master was saved", Error("non UTF-8 output path"));
    auto flags = run_checks(in);
    if (!flags) return fail("verification of the new file failed; no new master was saved", flags.error());
    auto now = source_identity(in.source->path());
    if (!now) return fail(now.error());
    if (*now != in.identity) return fail("the source master changed during verification; no new master was saved");
    return flags;
}

}  // namespace tavik::strip
