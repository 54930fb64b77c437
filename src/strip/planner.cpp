#include "strip/planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/block_stream.hpp"
#include "core/io.hpp"
#include "core/number_text.hpp"
#include "measure/abs_sample.hpp"
#include "measure/silent_objects.hpp"
#include "readers/wav.hpp"
#include "strip/adm_graph.hpp"
#include "strip/peak_scan.hpp"
#include "strip/track_facts.hpp"

namespace tavik::strip {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The peak scan reads whole frames in blocks of up to 65,536 frames through a 1 MiB
// buffered reader. A hostile channel count could make one such block gigabytes large, so
// a block never holds more than this many bytes (fewer frames per block, same peaks).
constexpr std::size_t kScanBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kScanBlockFrames = 65536;
constexpr std::size_t kMaxScanBlockBytes = std::size_t{64} << 20;
// The plan's read of every channel: blocks of about this many bytes, a few in flight, each
// measured in up to kPlanParts parts side by side.
constexpr std::size_t kPlanBlockBytes = std::size_t{2} << 20;
constexpr std::uint64_t kPlanSlots = 3;
constexpr std::size_t kPlanParts = 4;
// A track whose exact peak passes this can never be flagged silent (its levels' peak is
// then far above kSilentPeakDbfs), so the plan stops measuring it and leaves it out of
// the peaks it hands on; should it be flagged all the same (a NaN sample, which the levels
// skip), the flagged tracks are scanned again.
constexpr double kPlanPeaksUpToDbfs = kSilentPeakDbfs + 10.0;

constexpr std::string_view kLinkedReason =
    "linked to other objects (parent or sub-object, complementary group, alternative values, or referenced outside a "
    "content)";
constexpr std::string_view kSpanningReason = "its object also plays tracks that stay";

// The level with gain is written with just enough decimals not to read as the limit.
std::string beside_limit(double dbfs) { return format_min_decimals(dbfs, kStripLimitDbfs); }
constexpr std::string_view kLimitText = "-100";

// The exact sample peak of each track (ascending, each within the channel count), in dBFS,
// read through a second handle on the source's open file.
Result<std::vector<double>> scan_peaks(const ReadFile& source, const WavInfo& info,
                                       std::span<const std::uint32_t> tracks, AbsSampleReader reader) {
    ExactPeakMeter meter(info.channels, info.bits_per_sample, reader, {tracks.begin(), tracks.end()});
    const std::size_t frame_bytes = meter.frame_bytes();
    const std::uint64_t frames = frame_bytes ? info.data_size / frame_bytes : 0;

    auto file = source.duplicate();
    if (!file) return fail(file.error());
    BufferedReader in(std::move(*file), kScanBufferBytes);
    if (auto s = in.seek(info.data_offset); !s) return fail(s.error());
    const std::size_t block_frames = static_cast<std::size_t>(std::min<std::uint64_t>(
        {kScanBlockFrames, std::max<std::size_t>(1, kMaxScanBlockBytes / std::max<std::size_t>(frame_bytes, 1)),
         frames}));
    std::vector<std::byte> block(block_frames * frame_bytes);
    for (std::uint64_t done = 0; done < frames;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, frames - done));
        const auto bytes = std::span(block).first(n * frame_bytes);
        if (auto s = in.read_exact(bytes); !s) return fail(s.error());
        meter.add_raw(bytes);
        done += n;
    }
    return meter.finish().peak_dbfs;
}

// What a plan reads of the samples: every channel's levels (as ChannelLevelsMeter
// gives them) and the exact peaks of the object tracks, from one stream of the data chunk
// through a second handle on the source's open file. No peaks when the sample coding has
// no exact reading (the planner refuses it in its own words, should it get that far).
struct SourceLevels {
    ChannelLevels levels;
    std::optional<ExactPeaks> peaks;
};

// Blocks of about kPlanBlockBytes are read through the handle one after another, a few
// in flight, and each is decoded, measured and scanned in up to kPlanParts parts side by
// side: the decoding by frames, the levels by channels and the exact peaks by tracks.
// Every channel's figures and every track's peak still pass through one meter in file
// order, so they are what a single stream gives; a data chunk of one block is measured
// on this thread alone.
Result<SourceLevels> measure_source(const Master& master, const WavInfo& info) {
    auto file = master.file.duplicate();
    if (!file) return fail(file.error());
    const std::size_t frame_bytes = std::size_t{info.channels} * bytes_per_sample(info);
    const std::uint64_t frames = frame_bytes ? info.data_size / frame_bytes : 0;
    // Blocks the reader can hold: at most kBlockFrames frames.
    const auto layout = BlockLayout::for_bytes(info.data_offset, frame_bytes, frames,
                                               std::min(kPlanBlockBytes, kBlockFrames * std::max<std::size_t>(frame_bytes, 1)));
    auto reader = DataChunkReader::open(std::move(*file), info, layout.block_frames);
    if (!reader) return fail(reader.error());
    const std::size_t parts = layout.parts(master.budget, kPlanParts);
    const std::size_t channels = info.channels;

    ChannelLevelsMeter levels(channels);
    std::vector<PeakScan> exact;  // each part's share of the object tracks, in order
    if (const AbsSampleReader abs = abs_sample_reader(info.format_tag, info.bits_per_sample)) {
        const auto tracks = object_track_numbers(master.probe);
        for (std::size_t k = 0; k < parts; ++k)
            exact.emplace_back(info.channels, info.bits_per_sample, abs,
                               std::vector<std::uint32_t>(tracks.begin() + tracks.size() * k / parts,
                                                          tracks.begin() + tracks.size() * (k + 1) / parts),
                               kPlanPeaksUpToDbfs);
    }
    struct Slot {
        std::vector<std::byte> raw;
        std::vector<float> samples;
    };
    std::vector<Slot> slots(layout.slots(kPlanSlots));
    for (auto& slot : slots) {
        slot.raw.resize(reader->block_bytes());
        slot.samples.resize(reader->block_samples());
    }
    BlockStream stream(layout, slots.size());
    const auto decoded = stream.add_parts(
            parts, [&](std::size_t s, const StreamBlock& b, std::size_t, std::size_t first, std::size_t last) -> Status {
                Slot& slot = slots[s];
                const auto raw = std::span(slot.raw).subspan(first * frame_bytes, (last - first) * frame_bytes);
                if (Status r = reader->read_at(b.offset + first * frame_bytes, raw); !r) return r;
                return decode_samples(raw, info,
                                      std::span(slot.samples).subspan(first * channels, (last - first) * channels));
            });
    for (std::size_t k = 0; k < parts; ++k)
        stream.add_stage(
            [&, k](std::size_t s, const StreamBlock& b) {
                if (stream.failed()) return;
                const auto samples = std::span<const float>(slots[s].samples).first(b.frames * channels);
                levels.add_channels(samples, channels * k / parts, channels * (k + 1) / parts);
            },
            decoded);
    for (auto& meter : exact)
        stream.add_stage(
            [&](std::size_t s, const StreamBlock& b) {
                if (!stream.failed()) meter.add_raw(std::span<const std::byte>(slots[s].raw).first(b.bytes));
            },
            decoded);
    if (auto r = stream.run(StreamSpread::for_parts(parts, master.budget)); !r) return fail(r.error());

    SourceLevels out{levels.finish(), std::nullopt};
    if (!exact.empty()) {
        ExactPeaks all;
        for (const auto& meter : exact) {
            auto part = meter.finish();
            all.tracks.insert(all.tracks.end(), part.tracks.begin(), part.tracks.end());
            all.peak_dbfs.insert(all.peak_dbfs.end(), part.peak_dbfs.begin(), part.peak_dbfs.end());
        }
        out.peaks = std::move(all);
    }
    return out;
}

// The peaks of the tracks as the caller's read gathered them, when it gathered every one.
std::optional<std::vector<double>> known_peaks(const ExactPeaks* known, std::span<const std::uint32_t> tracks) {
    if (!known) return std::nullopt;
    std::vector<double> out;
    for (std::uint32_t t : tracks) {
        const auto it = std::find(known->tracks.begin(), known->tracks.end(), t);
        if (it == known->tracks.end()) return std::nullopt;
        out.push_back(known->peak_dbfs[static_cast<std::size_t>(it - known->tracks.begin())]);
    }
    return out;
}

struct QuietTrack {
    std::uint32_t track = 0;
    double worst_dbfs = 0.0;
};

// The tracks each audioObject plays (ascending, each once), in document order: those of the
// chna entries whose UID one of its audioTrackUIDRef references names.
std::vector<std::vector<std::uint32_t>> object_track_sets(std::span<const AxmlElement> elements,
                                                          std::span<const ChnaEntry> entries) {
    std::unordered_map<std::string, std::vector<std::uint32_t>> tracks_of_uid;
    for (const auto& entry : entries) tracks_of_uid[normalise_id(entry.uid)].push_back(entry.track_index);
    std::vector<std::vector<std::uint32_t>> sets;
    for (const auto& e : elements) {
        if (e.name != "audioObject") continue;
        std::vector<std::uint32_t> tracks;
        for (const auto& r : e.references) {
            if (r.name != "audioTrackUIDRef") continue;
            if (const auto it = tracks_of_uid.find(r.target); it != tracks_of_uid.end())
                tracks.insert(tracks.end(), it->second.begin(), it->second.end());
        }
        std::sort(tracks.begin(), tracks.end());
        tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
        sets.push_back(std::move(tracks));
    }
    return sets;
}

// Tracks whose audioTrackUID a linked object plays.
std::unordered_set<std::uint32_t> linked_tracks(std::span<const AxmlElement> elements,
                                                std::span<const ChnaEntry> entries, const IdSet& alternatives) {
    IdSet referenced;
    linked_object_ids(elements, referenced);
    IdSet uids;
    for (const auto& e : elements)
        if (is_linked_object(e, referenced, alternatives))
            for (const auto& r : e.references)
                if (r.name == "audioTrackUIDRef") uids.insert(r.target);
    std::unordered_set<std::uint32_t> tracks;
    for (const auto& entry : entries)
        if (uids.contains(normalise_id(entry.uid))) tracks.insert(entry.track_index);
    return tracks;
}

// Every candidate (removable or quiet) of an object that also plays a track that is no
// candidate moves to `kept` as spanning, until no object spans the two. Moving tracks can
// make further objects span, so objects are looked at again whenever one of their tracks
// stops being a candidate; the order of the moves does not change which tracks end up
// moved, and `kept` is sorted by track at the end.
void keep_whole_objects(const std::vector<std::vector<std::uint32_t>>& objects, std::vector<std::uint32_t>& removable,
                        std::vector<QuietTrack>& quiet, std::vector<KeptTrack>& kept) {
    TrackSet candidates(removable.begin(), removable.end());
    for (const auto& q : quiet) candidates.insert(q.track);
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> objects_of_track;
    std::vector<std::size_t> candidate_count(objects.size(), 0);
    std::vector<std::size_t> pending;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (std::uint32_t t : objects[o]) {
            objects_of_track[t].push_back(o);
            if (candidates.contains(t)) ++candidate_count[o];
        }
        pending.push_back(o);
    }
    TrackSet spanning;
    while (!pending.empty()) {
        const std::size_t o = pending.back();
        pending.pop_back();
        // The object plays at least one candidate and at least one other track.
        if (candidate_count[o] == 0 || candidate_count[o] == objects[o].size()) continue;
        for (std::uint32_t t : objects[o]) {
            if (!candidates.erase(t)) continue;
            spanning.insert(t);
            for (std::size_t other : objects_of_track[t]) {
                --candidate_count[other];
                pending.push_back(other);
            }
        }
    }
    if (spanning.empty()) return;
    std::erase_if(removable, [&](std::uint32_t t) { return spanning.contains(t); });
    std::erase_if(quiet, [&](const QuietTrack& q) { return spanning.contains(q.track); });
    for (std::uint32_t t : spanning) kept.push_back({t, KeptKind::spanning, std::string(kSpanningReason), {}, {}});
}

}  // namespace

std::string StripError::full() const {
    if (const auto* n = std::get_if<NothingToRemove>(&value)) return n->message;
    return std::get<Error>(value).full();
}

namespace {

// The planner after the flagging step, on the opened source: its ADM model as the master
// holds it, and its samples (for a flagged track `known` lacks) through its handle.
PlanResult choose_among(const Master& master, const RiffLayout& layout, std::vector<std::uint32_t> flagged,
                        const ExactPeaks* known) {
    std::sort(flagged.begin(), flagged.end());
    flagged.erase(std::unique(flagged.begin(), flagged.end()), flagged.end());
    const WavInfo& info = layout.info;
    // Levels measured on another file than this layout could name channels it lacks.
    const auto beyond = std::count_if(flagged.begin(), flagged.end(),
                                      [&](std::uint32_t t) { return t == 0 || t > info.channels; });
    if (beyond > 0) return failf("{} object channel(s) could not be evaluated; refusing to remove objects", beyond);

    // The ADM facts: both payloads are read once and serve every step below.
    auto model = adm_model_of(master, layout);
    if (!model) return fail(model.error());
    const auto& elements = model->index.elements;
    const auto& entries = model->source.entries;
    const ObjectTrackFacts& facts = model->facts;
    const auto linked = linked_tracks(elements, entries, model->scan.alternative_objects);

    const AbsSampleReader reader = abs_sample_reader(info.format_tag, info.bits_per_sample);
    if (!reader) return fail(unsupported_pcm_format_message(info.format_tag, info.bits_per_sample));
    Result<std::vector<double>> peaks = std::vector<double>{};
    if (auto k = known_peaks(known, flagged)) peaks = std::move(*k);
    else peaks = scan_peaks(master.file, info, flagged, reader);
    if (!peaks) return fail(peaks.error());

    std::vector<std::uint32_t> removable;
    std::vector<QuietTrack> quiet;
    std::vector<KeptTrack> kept;
    for (std::size_t i = 0; i < flagged.size(); ++i) {
        const std::uint32_t t = flagged[i];
        const double p = (*peaks)[i];
        const bool all_zero = p == -kInf;
        if (linked.contains(t)) {
            kept.push_back({t, KeptKind::linked, std::string(kLinkedReason),
                            all_zero ? std::nullopt : std::optional(p), {}});
        } else if (all_zero) {
            removable.push_back(t);
        } else if (facts.complex_tracks.contains(t)) {
            kept.push_back({t, KeptKind::complex,
                            fmt::format("not all zeros ({} dBFS) and its ADM metadata goes beyond a plain object gain",
                                        fixed_decimals(p, 1)),
                            p, {}});
        } else {
            const auto g = facts.track_gains.find(t);
            double w = kInf;  // no gain entry: unbounded
            if (g != facts.track_gains.end()) w = g->second <= 0.0 ? -kInf : p + 20.0 * std::log10(g->second);
            if (w > kStripLimitDbfs) {
                const bool diffuse = facts.diffuse_tracks.contains(t);
                const std::string reason =
                    diffuse ? fmt::format("peaks at {} dBFS; as a diffuse object a renderer's decorrelation could "
                                          "raise it to {} dBFS (ADM gain included), above {} dBFS",
                                          fixed_decimals(p, 1), beside_limit(w), kLimitText)
                            : fmt::format("peaks at {} dBFS, {} dBFS with its ADM gain, above {} dBFS",
                                          fixed_decimals(p, 1), beside_limit(w), kLimitText);
                kept.push_back({t, diffuse ? KeptKind::diffuse : KeptKind::level, reason, p, w});
            } else {
                quiet.push_back({t, w});
            }
        }
    }

    const auto objects = object_track_sets(elements, entries);
    keep_whole_objects(objects, removable, quiet, kept);
    if (!quiet.empty()) {
        double sum = 0.0;
        for (const auto& q : quiet) sum += std::pow(10.0, q.worst_dbfs / 20.0);
        if (!(sum <= kStripLimitLinear)) {
            const double worst = 20.0 * std::log10(sum);
            const std::string reason =
                fmt::format("the quiet non-zero tracks together could peak at {} dBFS in phase, above {} dBFS",
                            fixed_decimals(worst, 1), kLimitText);
            for (const auto& q : quiet) kept.push_back({q.track, KeptKind::sum, reason, {}, worst});
            quiet.clear();
            keep_whole_objects(objects, removable, quiet, kept);
        }
    }
    for (const auto& q : quiet) removable.push_back(q.track);

    std::sort(removable.begin(), removable.end());
    std::stable_sort(kept.begin(), kept.end(), [](const KeptTrack& a, const KeptTrack& b) { return a.track < b.track; });
    return StripPlan{std::move(removable), std::move(kept)};
}

// The silent object tracks of the probe, or why none can be planned with.
std::expected<std::vector<std::uint32_t>, StripError> flagged_tracks(const FileProbe& probe,
                                                                     const ChannelLevels& levels) {
    const SilentObjects silent = find_silent_objects(probe, levels);
    if (silent.without_levels != 0)
        return failf("{} object channel(s) could not be evaluated; refusing to remove objects", silent.without_levels);
    if (silent.tracks.empty()) return std::unexpected(StripError(NothingToRemove{"no silent objects to remove"}));
    return silent.tracks;
}

}  // namespace

PlanResult choose_among_flagged(const std::filesystem::path& path, const RiffLayout& layout,
                                std::vector<std::uint32_t> flagged, const ExactPeaks* known) {
    auto master = open_master(path, {.header_errors = HeaderErrors::bare});
    if (!master) return fail(master.error());
    return choose_among(*master, layout, std::move(flagged), known);
}

PlanResult choose_removable_objects(const std::filesystem::path& path, const RiffLayout& layout,
                                    const FileProbe& probe, const ChannelLevels& levels, const ExactPeaks* known) {
    auto flagged = flagged_tracks(probe, levels);
    if (!flagged) return std::unexpected(flagged.error());
    return choose_among_flagged(path, layout, std::move(*flagged), known);
}

PlanResult plan_strip_with(const Master& master, const ChannelLevels& levels, const ExactPeaks* known) {
    auto layout = riff_layout_of(master);
    if (!layout) return fail(layout.error());
    auto flagged = flagged_tracks(master.probe, levels);
    if (!flagged) return std::unexpected(flagged.error());
    return choose_among(master, *layout, std::move(*flagged), known);
}

PlanResult plan_strip(const Master& master) {
    auto layout = riff_layout_of(master);
    if (!layout) return fail(layout.error());
    auto measured = measure_source(master, layout->info);
    if (!measured) return fail(measured.error());
    auto flagged = flagged_tracks(master.probe, measured->levels);
    if (!flagged) return std::unexpected(flagged.error());
    return choose_among(master, *layout, std::move(*flagged), measured->peaks ? &*measured->peaks : nullptr);
}

PlanResult plan_strip(const std::filesystem::path& path, WorkBudget budget) {
    auto master = open_master(path, {.header_errors = HeaderErrors::bare, .budget = budget});
    if (!master) return fail(master.error());
    return plan_strip(*master);
}

std::vector<std::uint32_t> object_track_numbers(const FileProbe& probe) {
    std::vector<std::uint32_t> out;
    for (const auto& o : probe.objects)
        if (o.track_index != 0 && o.track_index <= probe.channels) out.push_back(o.track_index);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> format_kept_reason(std::span<const KeptTrack> kept) {
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const auto& k : kept) out.push_back(fmt::format("track {}: {}", k.track, k.reason));
    return out;
}

std::string_view kept_kind_word(KeptKind kind) {
    switch (kind) {
        case KeptKind::linked: return "linked";
        case KeptKind::spanning: return "spanning";
        case KeptKind::complex: return "complex";
        case KeptKind::level: return "level";
        case KeptKind::diffuse: return "diffuse";
        case KeptKind::sum: return "sum";
    }
    return "linked";
}

void serialize_kept_kind(json::Writer& w, KeptKind kind) { w.string(kept_kind_word(kind)); }

void serialize_field_kept_kind(json::ObjectWriter& o, std::string_view key, KeptKind kind) {
    serialize_kept_kind(o.key(key), kind);
}

void serialize_kept_track(json::Writer& w, const KeptTrack& kept) {
    auto o = w.object();
    json::serialize_field_u32(o, "track", kept.track);
    serialize_field_kept_kind(o, "kind", kept.kind);
    json::serialize_field_string(o, "reason", kept.reason);
    json::serialize_field_opt_f64(o, "peak_dbfs", kept.peak_dbfs);
    json::serialize_field_opt_f64(o, "worst_dbfs", kept.worst_dbfs);
}

void serialize_field_vec_kept_track(json::ObjectWriter& o, std::string_view key, std::span<const KeptTrack> kept) {
    json::serialize_field_vec_record(o, key, kept, serialize_kept_track);
}

void serialize_strip_plan(json::Writer& w, const StripPlan& plan) {
    auto o = w.object();
    json::serialize_field_vec_u32(o, "removable", plan.removable);
    serialize_field_vec_kept_track(o, "kept", plan.kept);
}

}  // namespace tavik::strip
