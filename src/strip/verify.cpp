/*
 * Compares a newly written master with the source it was cut from and stops at the first check
 * that fails. The new file is opened once and paired with the source's open handle, and a fixed
 * table of checks then runs over that pair from cheap header comparisons to a bit-for-bit pass
 * over the samples. The ADM payloads of both sides are loaded just before the first check that
 * declares it needs them. Object track lists of the new side are translated back to the source's
 * 1-based track numbers so both sides compare directly. Flags record which optional comparisons
 * took place, and the source's identity is taken again at the end, so a source that changed
 * meanwhile voids the result.
 */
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
// Each slot buffers one block of source frames plus the matching kept frames, so one more slot
// costs about 4 MiB and the kept share of it.
constexpr std::uint64_t kCompareSlots = 3;
constexpr std::size_t kCompareParts = 4;

// An empty list prints as [], so a message shows a list even when an object has no tracks.
std::string bracketed(const std::vector<std::uint32_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// Ordinary float comparison, so 0.0 and -0.0 count as the same, while a NaN position or gain fails
// check_kept_objects even if both sides hold it.
bool same_f32(float a, float b) { return a == b; }  // NaN equals nothing

// The Dolby report of a master's dbmd chunk as the file holds it: at most its first
// kDbmdReadLimit bytes, as far as the file holds them.
Result<DbmdReport> dbmd_report_of(const Master& m) {
    const WavChunk* chunk = find_chunk(m.info, "dbmd", ChunkIdMatch::trimmed);
    if (!chunk) return fail("no dbmd chunk");
    // The headers list the chunk but its bytes are not held: this is worded as a failed read at
    // its place, apart from the missing chunk above.
    if (!m.dbmd) return failf("read {} bytes at {}", chunk->size, chunk->offset);
    const std::size_t n = std::min(m.dbmd->bytes.size(), kDbmdReadLimit);
    // The parser gets the capped bytes together with the chunk's own size, so it can still tell
    // how long the chunk is when only its start is passed.
    return parse_dbmd(std::span(reinterpret_cast<const std::uint8_t*>(m.dbmd->bytes.data()), n), m.dbmd->chunk.size);
}

// The kept samples of the new file against the source's, bit for bit: blocks of whole
// frames, each read through both handles and compared in parts side by side, a few blocks
// in flight. The first frame that differs names the first kept track in it that differs.
Status compare_kept_samples(const MasterInputs& in, const ReadFile& source, const ReadFile& fresh,
                            std::uint64_t fresh_offset, std::uint64_t frames, std::size_t bps) {
    const WavInfo& src = in.layout.info;
    // With 10 source channels of 3 bytes and 6 of them kept, a source frame is 30 bytes and a new
    // frame 18. The same frame number therefore lies at different byte offsets in the two files.
    const std::size_t src_frame = src.channels * bps, new_frame = in.kept_channels.size() * bps;
    const auto layout = BlockLayout::for_bytes(src.data_offset, src_frame, frames, kCompareBlockBytes);
    const std::size_t parts = layout.parts(in.source->master.budget, kCompareParts);
    const auto runs = kept_byte_runs(in.kept_channels, bps);
    auto slots = source_and_kept_slots(layout.slots(kCompareSlots), layout.block_frames, src_frame, new_frame);
    // A mismatch is kept as a failure at its block, so the first one in the file wins.
    BlockStream stream(layout, slots.size());
    // Runs once per part of a block: s picks the slot's buffers, and first to last (exclusive) are
    // frames counted from the start of the block. Parts of one block fill separate ranges of the
    // same buffers, so they can work side by side without a lock.
    stream.add_parts(parts, [&](std::size_t s, const StreamBlock& blk, std::size_t, std::size_t first,
                                std::size_t last) -> Status {
        SourceAndKept& slot = slots[s];
        const auto a = std::span(slot.source).subspan(first * src_frame, (last - first) * src_frame);
        const auto b = std::span(slot.kept).subspan(first * new_frame, (last - first) * new_frame);
        if (Status r = source.pread_exact(blk.offset + first * src_frame, a); !r) return r;
        // blk.offset is already a position in the source file, but the new file's position has to
        // be derived from the frame number, as its frames are narrower. With 18-byte frames, a
        // block starting at frame 1000 and a part starting at 50, the read begins 1050 * 18 =
        // 18900 bytes into the new data.
        if (Status r = fresh.pread_exact(fresh_offset + (blk.first_frame + first) * new_frame, b); !r) return r;
        const std::size_t at = first_mismatched_frame(a.data(), src_frame, b.data(), new_frame, last - first, runs);
        // The comparison returns the number of frames it was given when none of them differs.
        if (at == last - first) return {};
        // The track: the first kept sample of that frame that differs.
        const std::byte* x = a.data() + at * src_frame;
        const std::byte* y = b.data() + at * new_frame;
        // Zero means "not found yet", which works because reported tracks start at 1; the loop
        // stops as soon as a track is set.
        std::size_t track = 0;
        for (std::size_t j = 0; j < in.kept_channels.size() && track == 0; ++j)
            if (std::memcmp(x + in.kept_channels[j] * bps, y + j * bps, bps) != 0) track = in.kept_channels[j] + 1;
        // The frame is counted from 0 over the whole data chunk: block start 1000, part start 50
        // and mismatch 7 give frame 1057. The track is the source's number, not the new file's.
        return failf("PCM mismatch at frame {} track {}", blk.first_frame + first + at, track);
    });
    return stream.run(StreamSpread::for_parts(parts, in.source->master.budget));
}

// One side of the comparison: a master's ADM payloads, read once, with what the checks read
// of them.
struct AdmPayloads {
    std::vector<std::byte> axml;
    std::vector<ChnaEntry> entries;
    AxmlIndex index;
    IdSet ids;
    ObjectTrackMap object_tracks;  // each audioObject's tracks, in the source's numbering

    std::span<const AxmlElement> elements() const { return index.elements; }
};

// The source and the new master side by side: the new file is opened once, and its headers,
// metadata and samples are all read through that handle, the source's through the run's
// own. The ADM payloads of both are read before the first check that needs them.
struct VerifyPair {
    // Borrowed, not copied: the inputs, the source they point to and the opened master must all
    // outlive the pair.
    const MasterInputs& in;
    const Master& source;
    Master& fresh;
    std::vector<std::uint32_t> kept_tracks;  // the source track (1-based) of each new track
    TrackSet kept_set;
    // Both stay empty until read_payloads succeeds and are then set together, so testing one of
    // them answers for both.
    std::optional<AdmPayloads> src, now;

    VerifyPair(const MasterInputs& inputs, Master& opened) : in(inputs), source(inputs.source->master), fresh(opened) {
        // Kept channels count from 0 and tracks from 1: kept channels 0, 2, 5 become tracks 1, 3,
        // 6, and new track 2 stands for source track 3.
        for (std::size_t k : in.kept_channels) kept_tracks.push_back(static_cast<std::uint32_t>(k + 1));
        kept_set = TrackSet(kept_tracks.begin(), kept_tracks.end());
    }
    const WavInfo& src_info() const { return in.layout.info; }
    const WavInfo& new_info() const { return fresh.info; }
    // The source track of a new track number (0 for none).
    std::uint32_t to_source(std::uint16_t n) const { return n == 0 || n > kept_tracks.size() ? 0 : kept_tracks[n - 1]; }
    // Bytes of a sample, and the source's whole frames, which the new data chunk holds as many of.
    std::uint64_t sample_bytes() const { return new_info().bits_per_sample / 8; }
    // Uses the new file's sample size for the source's frames, which holds only once check_format
    // has found the bit depths equal. A trailing partial frame is dropped: 100 bytes of 30-byte
    // frames count as 3. A zero frame size gives 0 instead of dividing by it.
    std::uint64_t frames() const {
        const std::uint64_t src_frame = std::uint64_t{src_info().channels} * sample_bytes();
        return src_frame == 0 ? 0 : src_info().data_size / src_frame;
    }

    // Fills two local sides and moves them into the pair only at the end, so a failure anywhere
    // leaves src and now empty rather than half loaded. Both axml payloads are read before either
    // chna is parsed, and indexing comes last, which fixes which error is reported when several
    // would apply.
    Status read_payloads() {
        const WavInfo& s = src_info();
        const WavInfo& n = new_info();
        const WavChunk* src_axml_chunk = find_chunk(s.chunks, "axml", ChunkIdMatch::exact);
        if (!src_axml_chunk) return fail("no axml");
        AdmPayloads a, b;
        auto src_axml = read_file_range(source.file, src_axml_chunk->offset, src_axml_chunk->size);
        if (!src_axml) return fail(src_axml.error());
        auto new_axml = read_chunk_payload(fresh.file, n.chunks, "axml");
        if (!new_axml) return fail(new_axml.error());
        auto src_chna = read_chunk_payload(source.file, s.chunks, "chna");
        if (!src_chna) return fail(src_chna.error());
        auto src_entries = parse_chna_entries(*src_chna, s.channels);
        if (!src_entries) return fail(src_entries.error());
        auto new_chna = read_chunk_payload(fresh.file, n.chunks, "chna");
        if (!new_chna) return fail(new_chna.error());
        // Each chna is checked against the channel count of its own file, since the new one
        // numbers tracks within the kept channels.
        auto new_entries = parse_chna_entries(*new_chna, n.channels);
        if (!new_entries) return fail(new_entries.error());
        a.axml = std::move(*src_axml);
        b.axml = std::move(*new_axml);
        a.entries = std::move(*src_entries);
        b.entries = std::move(*new_entries);
        auto src_index = index_axml_elements(bytes_text(a.axml));
        if (!src_index) return fail(src_index.error());
        auto new_index = index_axml_elements(bytes_text(b.axml));
        if (!new_index) return fail(new_index.error());
        auto new_ids = parse_axml_references(bytes_text(b.axml));
        if (!new_ids) return fail(new_ids.error());
        auto src_ids = parse_axml_references(bytes_text(a.axml));
        if (!src_ids) return fail(src_ids.error());
        a.index = std::move(*src_index);
        b.index = std::move(*new_index);
        a.ids = std::move(*src_ids);
        b.ids = std::move(*new_ids);
        const auto identity = [](std::uint16_t t) -> std::uint32_t { return t; };
        // Both maps end up in source numbering. With kept tracks 1, 3, 6, an object on new track 3
        // is listed under 6; a new number past the kept count becomes 0, which is no kept track.
        a.object_tracks = object_track_lists(a.elements(), uid_track_map(a.entries), identity);
        b.object_tracks = object_track_lists(b.elements(), uid_track_map(b.entries),
                                             [this](std::uint16_t t) { return to_source(t); });
        src = std::move(a);
        now = std::move(b);
        return {};
    }
};

// Has to come first: the track mapping, frames() and sample_bytes() used by later checks rely on
// the channel count and sample format agreed here.
Status check_format(const VerifyPair& p, VerifiedFlags&) {
    const WavInfo& n = p.new_info();
    if (n.channels != p.in.kept_channels.size()) return failf("channel count {} != {}", n.channels, p.in.kept_channels.size());
    if (n.sample_rate != p.src_info().sample_rate || n.bits_per_sample != p.src_info().bits_per_sample)
        return fail("sample format changed");
    if (!p.fresh.probe.has_chna || !p.fresh.probe.has_axml) return fail("new file lost its ADM chunks");
    return {};
}

// Each source object either sits on a dropped track or must still be there, so the source count
// equals removed plus new. With 12 objects and 3 on dropped tracks, the new file must show 9. The
// count from the inputs appears only in the message.
Status check_object_count(const VerifyPair& p, VerifiedFlags&) {
    const auto& objects = p.in.source_probe.objects;
    const std::size_t s = objects.size();
    const std::size_t r = static_cast<std::size_t>(std::count_if(
            objects.begin(), objects.end(), [&](const ProbeObject& o) { return !p.kept_set.contains(o.track_index); }));
    const std::size_t n = p.fresh.probe.objects.size();
    if (s != r + n) return failf("object count {} after removing {} of {} ({} audioObject(s))", n, r, s, p.in.removed_object_count);
    return {};
}

// Every bed entry has to survive, in the same order, with its label and on the same source track.
// With tracks 1, 2, 3, 5 kept, a bed entry on new track 4 must have been on source track 5.
Status check_beds(const VerifyPair& p, VerifiedFlags&) {
    const auto& before = p.in.source_probe.beds;
    const auto& after = p.fresh.probe.beds;
    bool same = before.size() == after.size();
    for (std::size_t i = 0; same && i < before.size(); ++i)
        same = before[i].track_index == p.to_source(static_cast<std::uint16_t>(after[i].track_index)) &&
               before[i].label == after[i].label;
    if (!same) return fail("bed layout changed");
    return {};
}

// Source objects on kept tracks are paired with the new ones by their place in the probe lists, so
// a changed order fails just like a changed name, position or gain.
Status check_kept_objects(const VerifyPair& p, VerifiedFlags&) {
    std::vector<const ProbeObject*> kept;
    for (const auto& o : p.in.source_probe.objects)
        if (p.kept_set.contains(o.track_index)) kept.push_back(&o);
    const auto& after = p.fresh.probe.objects;
    bool same = kept.size() == after.size();
    for (std::size_t i = 0; same && i < kept.size(); ++i) {
        const auto& a = *kept[i];
        const auto& b = after[i];
        same = a.name == b.name && same_f32(a.position[0], b.position[0]) && same_f32(a.position[1], b.position[1]) &&
               same_f32(a.position[2], b.position[2]) && same_f32(a.gain, b.gain);
    }
    if (!same) return fail("kept object metadata changed");
    return {};
}

// Compares counts, not elements: formats the source already left unreachable are tolerated and
// only an increase fails. Going from 2 to 5 reports 3.
Status check_unreachable_formats(const VerifyPair& p, VerifiedFlags&) {
    const std::size_t a = count_unreachable_formats(p.src->elements(), p.src->entries);
    const std::size_t b = count_unreachable_formats(p.now->elements(), p.now->entries);
    if (b > a) return failf("edit left {} unreachable format element(s) behind", b - a);
    return {};
}

// Blames the edit only for what it caused. A target missing from the new axml is an error only if
// the source had it, so references that already led nowhere pass; likewise an empty programme
// fails only if it had content before.
Status check_references(const VerifyPair& p, VerifiedFlags&) {
    for (const auto& e : p.now->elements()) {
        for (const auto& ref : e.references)
            if (!p.now->ids.contains(ref.target) && p.src->ids.contains(ref.target))
                return failf("{} {} references removed {} {}", e.name, e.id, ref.name, ref.target);
        if (e.name == "audioProgramme" && !has_content_ref(e.references) && programme_had_content(p.src->elements(), e.id))
            return failf("audioProgramme {} lost all of its content", e.id);
    }
    return {};
}

// Walks the new side only, so removed objects are no error, while an object the source lacks is.
// Tracks are compared as lists, so their order counts too.
Status check_object_tracks(const VerifyPair& p, VerifiedFlags&) {
    for (const auto& [id, tracks] : p.now->object_tracks) {
        const auto it = p.src->object_tracks.find(id);
        if (it == p.src->object_tracks.end() || it->second != tracks)
            return failf("audioObject {} would play tracks {} instead of {}", id, bracketed(tracks),
                         it == p.src->object_tracks.end() ? std::string("None") : fmt::format("Some({})", bracketed(it->second)));
    }
    return {};
}

// Tests every programme and object pair of the source, skipping objects that are gone from the new
// axml. A programme that is itself gone counts as having lost each surviving object it reached.
// Extra reach in the new file is not reported.
Status check_programme_reach(const VerifyPair& p, VerifiedFlags&) {
    const auto src_reach = programme_reach_map(p.src->elements());
    const auto new_reach = programme_reach_map(p.now->elements());
    std::unordered_set<std::string> present;
    for (const auto& e : p.now->elements())
        if (e.name == "audioObject") present.insert(e.id);
    for (const auto& [programme, objects] : src_reach) {
        const auto it = new_reach.find(programme);
        for (const auto& object : objects)
            if (present.contains(object) && (it == new_reach.end() || !it->second.contains(object)))
                return failf("audioObject {} is no longer reachable from audioProgramme {}", object, programme);
    }
    return {};
}

// A kept track that no object played in the source is not asked for: with 1 and 3 kept but only 1
// played before, exactly track 1 must be played after. Being unequal fails either way, so a track
// that gains an object is caught as well.
Status check_kept_tracks_played(const VerifyPair& p, VerifiedFlags&) {
    TrackSet played_before, played_after;
    for (const auto& [id, tracks] : p.src->object_tracks)
        for (auto t : tracks)
            if (p.kept_set.contains(t)) played_before.insert(t);
    for (const auto& [id, tracks] : p.now->object_tracks) played_after.insert(tracks.begin(), tracks.end());
    if (played_before != played_after) return fail("a kept track lost its audioObject after the edit");
    return {};
}

// Compares the rows as sorted lists, so their order in the chunk is free but a lost or doubled row
// shows. Source rows are first moved to the new numbering: with tracks 1, 3, 6 kept, a row on
// track 6 is expected on 3, and a row that yields nothing is left out. UIDs take no part here;
// check_chna_uids looks them up.
Status check_chna_rows(const VerifyPair& p, VerifiedFlags&) {
    std::unordered_map<std::uint32_t, std::uint32_t> renumber;
    for (std::size_t i = 0; i < p.kept_tracks.size(); ++i) renumber[p.kept_tracks[i]] = static_cast<std::uint32_t>(i + 1);
    const auto key = [](const ChnaRow& row) { return std::tie(row.track_ref, row.track, row.pack_ref); };
    std::vector<ChnaRow> expected, written;
    for (const auto& e : p.src->entries)
        if (auto row = expected_chna_row(e, renumber)) expected.push_back(std::move(*row));
    for (const auto& e : p.now->entries) written.push_back({normalise_id(e.track_ref), e.track_index, normalise_id(e.pack_ref)});
    const auto less = [&](const ChnaRow& x, const ChnaRow& y) { return key(x) < key(y); };
    std::sort(expected.begin(), expected.end(), less);
    std::sort(written.begin(), written.end(), less);
    if (expected != written)
        return failf("chna entries of the kept tracks did not carry over ({} expected, {} written)", expected.size(), written.size());
    return {};
}

Status check_chna_uids(const VerifyPair& p, VerifiedFlags&) {
    // The lookup uses the normalised UID, as the references in the rows are, but the message
    // prints it as the entry holds it.
    for (const auto& e : p.now->entries)
        if (!p.now->ids.contains(normalise_id(e.uid))) return failf("chna UID {} has no audioTrackUID", e.uid);
    return {};
}

// Asks only that the new file still gives a render plan where the source gave one; the two plans
// are not compared with each other.
Status check_render_plan(const VerifyPair& p, VerifiedFlags& flags) {
    auto src_plan = master_render_plan(p.source, true);
    // A plan the source's ADM does not give is no check to make; one the medium failed to
    // give is a failed read.
    if (!src_plan && p.source.file.medium_failed()) return fail(src_plan.error());
    if (!src_plan || !*src_plan) return {};
    // Set before the new plan is tried, which does no harm: a failure below makes run_checks
    // return an error and the flags are dropped.
    flags.render_plan = true;
    auto new_plan = master_render_plan(p.fresh, true);
    if (!new_plan) return failf("render plan no longer parses: Some({})", quoted_text(new_plan.error().full()));
    if (!*new_plan) return fail("render plan no longer parses: None");
    return {};
}

// Does nothing unless the inputs carry a new dbmd. The validity flag must match and binaural
// metadata must be present on both sides or neither; the modes are then compared as raw values in
// kept-channel order.
Status check_dbmd(const VerifyPair& p, VerifiedFlags& flags) {
    if (!p.in.new_dbmd) return {};
    auto src_dbmd = dbmd_report_of(p.source);
    if (!src_dbmd) return fail(src_dbmd.error());
    auto new_dbmd = dbmd_report_of(p.fresh);
    if (!new_dbmd) return fail(new_dbmd.error());
    if (src_dbmd->measurement_metadata_valid != new_dbmd->measurement_metadata_valid) return fail("dbmd validity changed");
    const auto& sb = src_dbmd->atmos_binaural;
    const auto& nb = new_dbmd->atmos_binaural;
    if (sb.has_value() != nb.has_value()) return fail("binaural metadata lost");
    // Neither side has binaural metadata here, so there is nothing to line up and the binaural
    // flag stays unset.
    if (!sb) return {};
    std::vector<std::uint8_t> expected, written;
    // A kept channel past the end of the source's element list adds nothing. With 8 source
    // elements and channels 0, 2, 9 kept, the new file must hold exactly the modes of 0 and 2.
    for (std::size_t k : p.in.kept_channels)
        if (k < sb->elements.size()) expected.push_back(sb->elements[k].raw);
    for (const auto& e : nb->elements) written.push_back(e.raw);
    if (expected != written) return fail("binaural render modes do not line up after the edit");
    flags.binaural = true;
    return {};
}

// The length must match exactly: 48000 frames of 18 bytes need 864000. It is settled before the
// sample comparison, which reads that many frames from the new data chunk.
Status check_data_length(const VerifyPair& p, VerifiedFlags&) {
    const std::uint64_t new_frame = std::uint64_t{p.new_info().channels} * p.sample_bytes();
    if (p.new_info().data_size != p.frames() * new_frame) return failf("data length {} != {} frames", p.new_info().data_size, p.frames());
    return {};
}

Status check_kept_samples(const VerifyPair& p, VerifiedFlags&) {
    return compare_kept_samples(p.in, p.source.file, p.fresh.file, p.new_info().data_offset, p.frames(), p.sample_bytes());
}

// A check of the new master against its source; the first that fails ends the verification.
struct NamedCheck {
    std::string_view name;
    // Must be true for a check that uses src or now. Without it the check would find them empty
    // unless an earlier one had caused them to be loaded.
    bool reads_payloads = false;  // it reads both sides' ADM payloads
    Status (*run)(const VerifyPair&, VerifiedFlags&) = nullptr;
};

// In the order they run: the headers and the probes first, then the ADM payloads, the
// metadata the readers make of them, and last the samples.
constexpr NamedCheck kChecks[] = {
        {"format and ADM chunks", false, check_format},
        {"object count", false, check_object_count},
        {"bed layout", false, check_beds},
        {"kept object metadata", false, check_kept_objects},
        {"no unreachable formats left", true, check_unreachable_formats},
        {"no reference to a removed element", true, check_references},
        {"each object's tracks", true, check_object_tracks},
        {"programme reach", true, check_programme_reach},
        {"every kept track played", true, check_kept_tracks_played},
        {"chna rows carried over", true, check_chna_rows},
        {"chna UIDs declared", true, check_chna_uids},
        {"render plan", false, check_render_plan},
        {"dbmd binaural modes", false, check_dbmd},
        {"data length", false, check_data_length},
        {"kept samples bit for bit", false, check_kept_samples},
};

// The checks that run under the verification's context.
Result<VerifiedFlags> run_checks(const MasterInputs& in) {
    // Opens the partial file through its entry; the shown path serves for messages and as the
    // master's name. Any failure to open, read back, load or pass a check ends the run with that
    // error, and the flags are returned only when the whole table has passed.
    const fs::path shown = in.partial.shown();
    const auto entry = in.partial.entry();
    auto file = entry ? entry->open_read() : fail(entry.error().error());
    if (!file) return fail(fmt::format("open {}", shown.string()), file.error());
    auto opened = open_master(std::move(*file), shown, {.header_errors = HeaderErrors::bare, .budget = in.source->master.budget});
    if (!opened) return fail(opened.error());
    // A chunk the medium failed to give back is a failed read, not a chunk the file lacks.
    if (Status read = every_chunk_read(opened->probe); !read)
        return fail(fmt::format("read back {}", shown.string()), read.error());
    VerifyPair pair(in, *opened);
    VerifiedFlags flags;
    for (const NamedCheck& check : kChecks) {
        // Loaded at most once, on the first check that asks, so a failure in the header or probe
        // checks never costs the payload reads.
        if (check.reads_payloads && !pair.now)
            if (Status r = pair.read_payloads(); !r) return fail(r.error());
        if (Status r = check.run(pair, flags); !r) return fail(r.error());
    }
    return flags;
}

}  // namespace

// Walks from each programme through its contents and nested objects, collecting object ids. Sets
// are enough here, as only reachability matters and not how many paths lead there. A programme
// that reaches nothing still gets an entry, with an empty set.
std::unordered_map<std::string, std::unordered_set<std::string>> programme_reach_map(std::span<const AxmlElement> elements) {
    const IdMap ids = element_id_map(elements);
    std::unordered_map<std::string, std::unordered_set<std::string>> out;
    for (const auto& e : elements) {
        if (e.name != "audioProgramme") continue;
        std::unordered_set<std::string> reached;
        std::unordered_set<std::size_t> expanded;  // each element's references followed once per programme
        std::vector<std::string> stack = content_refs_of(e);
        // The stack is popped from the back, so reversing it visits the contents in the order they
        // were collected.
        std::reverse(stack.begin(), stack.end());
        while (!stack.empty()) {
            // Taken out before the pop, since a reference into the stack would dangle once its
            // element is removed.
            const std::string target = std::move(stack.back());
            stack.pop_back();
            const auto it = ids.find(target);
            if (it == ids.end()) continue;
            const auto& found = elements[it->second];
            // An object seen before has already had its references pushed. This also ends cycles:
            // with A referring to B and B back to A, the second visit to A stops here.
            if (found.name == "audioObject" && !reached.insert(found.id).second) continue;
            // Covers elements that are not objects, such as a content referenced twice, which the
            // test above lets through.
            if (!expanded.insert(it->second).second) continue;
            for (const auto& r : found.references)
                if (r.name == "audioObjectIDRef") stack.push_back(r.target);
        }
        out[e.id] = std::move(reached);
    }
    return out;
}

// A path that is not valid UTF-8 is refused before anything is opened. A failed check is wrapped
// in a message saying that no new master was saved, with the check's own error as its cause.
Result<VerifiedFlags> verify_new_master(const MasterInputs& in) {
    if (utf8_first_fault(in.partial.shown().native())) return fail("verification of the new file failed; no new master was saved", Error("non UTF-8 output path"));
    auto flags = run_checks(in);
    if (!flags) return fail("verification of the new file failed; no new master was saved", flags.error());
    // Taken after all the checks, so a source replaced or altered while they ran is noticed; a
    // match with the identity in the inputs ties the result to the source the run started from.
    auto now = source_identity(in.source->path());
    if (!now) return fail(now.error());
    if (*now != in.identity) return fail("the source master changed during verification; no new master was saved");
    return flags;
}

}  // namespace tavik::strip
