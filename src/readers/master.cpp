#include "readers/master.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <span>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/io.hpp"
#include "core/number_text.hpp"
#include "readers/chna.hpp"

namespace tavik {
namespace {

// No sample coding is wider than a 64-bit float.
constexpr std::uint16_t kMaxSampleBits = 64;

constexpr std::string_view kContainerStep = "parse WAV container";

// The payload of the first chunk with this id, as far as the file supplies it. A read that
// fails is kept in `unreadable` with its place.
Result<std::optional<HeldChunk>> hold_chunk(ReadFile& file, const WavInfo& info, std::uint64_t file_length,
                                            std::string_view id, std::optional<ReadFailure>& unreadable) {
    const WavChunk* chunk = find_chunk(info, id, ChunkIdMatch::trimmed);
    if (!chunk) return std::optional<HeldChunk>{};
    HeldChunk held{*chunk, {}};
    try {
        held.bytes.resize(static_cast<std::size_t>(held_bytes(*chunk, file_length)));
    } catch (const std::bad_alloc&) {
        return failf("out of memory reading the {} chunk ({} bytes)", id, chunk->size);
    }
    std::uint64_t failed_at = chunk->offset;
    if (!held.bytes.empty())
        if (auto s = file.pread_exact(chunk->offset, held.bytes, &failed_at); !s) {
            unreadable = ReadFailure{failed_at, s.error()};
            return fail(s.error());
        }
    return std::optional<HeldChunk>(std::move(held));
}

// The first chunk with this id.
std::optional<WavChunk> first_chunk(const WavInfo& info, std::string_view id) {
    const WavChunk* chunk = find_chunk(info, id, ChunkIdMatch::trimmed);
    return chunk ? std::optional(*chunk) : std::nullopt;
}

const std::vector<std::byte>* whole_bytes(const std::optional<HeldChunk>& c) { return c ? &c->bytes : nullptr; }

}  // namespace

bool reads_object_blocks(const WavInfo& info, const std::optional<DbmdReport>& dbmd) {
    return (info.sample_rate == 48000 || info.sample_rate == 96000) && dbmd;
}

namespace {

// The master's render plan with its axml read through `axml` (null when it has none).
Result<std::optional<RenderPlan>> read_render_plan(const Master& m, bool keep_blocks, AxmlPayload* axml) {
    if ((m.chna && !m.chna->whole()) || (m.axml && !m.holds_whole(*m.axml))) return fail(eof_error());
    return parse_adm_payloads(whole_bytes(m.chna), axml, m.info.channels, keep_blocks, m.budget);
}

// What open_master takes from the axml. The axml is read once: the plan's reader reads it,
// and the probe's scan of its first bytes (at most kAxmlReadLimit) and the timecode's scan
// take each piece as it goes by. Only a plan that fails with the objects' blocks is read
// again, without them, for the probe.
struct AxmlReading {
    // The plan the measurement will want; without both chunks nothing is read: no plan, or
    // the refusal of a cut chunk or of more channels than a plan is built for, as the
    // measurement would meet it.
    Result<std::optional<RenderPlan>> plan = std::optional<RenderPlan>{};
    // The plan read again without the blocks, when it was.
    Result<std::optional<RenderPlan>> plain = std::optional<RenderPlan>{};
    bool reread = false;
    AxmlHeadScan head;                   // the probe's scan; whole when the axml is
    std::optional<AxmlStartScan> start;  // the timecode's, unless a read it waited for failed
    std::optional<ReadFailure> failure;  // the first read of the axml that failed

    // The plan the probe reads: it differs from `plan` only when the blocks alone fail it.
    const Result<std::optional<RenderPlan>>& probed() const { return reread ? plain : plan; }
};

// The axml of `m` read once; the timecode's scan when `timecode`, which wants the whole
// axml (and whole chna and dbmd chunks beside it).
AxmlReading read_axml_once(const Master& m, bool blocks, bool timecode) {
    AxmlReading r;
    const bool whole = m.axml && m.holds_whole(*m.axml);
    std::uint64_t head_left = whole ? std::min<std::uint64_t>(m.axml->size, kAxmlReadLimit) : 0;
    AxmlStartScan start;
    bool start_wants = whole && timecode;
    const auto watchers = [&](std::string_view piece, bool last) {
        if (head_left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), head_left));
            r.head.add(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), n));
            head_left -= n;
        }
        if (start_wants) start_wants = start.add(piece, last);
        return head_left > 0 || start_wants;
    };
    std::optional<AxmlPayload> axml;
    if (m.axml) axml.emplace(m.file, *m.axml, whole ? std::optional<AxmlPieceSink>(watchers) : std::nullopt);
    r.plan = read_render_plan(m, blocks, axml ? &*axml : nullptr);
    // A read that failed leaves the scans that waited for it as if nothing was read.
    bool start_failed = false;
    if (axml && !axml->finish()) {
        if (head_left > 0) r.head = AxmlHeadScan{};
        start_failed = start_wants;
    }
    if (timecode && !start_failed) r.start = std::move(start);
    r.failure = axml ? axml->failure() : std::nullopt;
    r.reread = m.chna && m.axml && !r.plan && blocks;
    if (r.reread) {
        AxmlPayload again(m.file, *m.axml);
        r.plain = read_render_plan(m, false, &again);
        if (!r.failure) r.failure = again.failure();
    }
    return r;
}

}  // namespace

Result<std::optional<RenderPlan>> master_render_plan(const Master& m, bool keep_blocks) {
    std::optional<AxmlPayload> axml;
    if (m.axml) axml.emplace(m.file, *m.axml);
    return read_render_plan(m, keep_blocks, axml ? &*axml : nullptr);
}

namespace {

// A failure to open or read the header, worded as `options` asks.
Error worded_header_failure(const OpenMasterOptions& options, const Error& e) {
    return options.header_errors == HeaderErrors::bare ? e : Error(std::string(kContainerStep), e);
}

}  // namespace

Result<Master> open_master(const std::filesystem::path& path, OpenMasterOptions options) {
    auto file = ReadFile::open(path);
    if (!file) return fail(worded_header_failure(options, Error(fmt::format("open {}", path.string()), file.error())));
    return open_master(std::move(*file), path, options);
}

Result<Master> open_master(ReadFile file, const std::filesystem::path& path, OpenMasterOptions options) {
    const auto header_failure = [&](const Error& e) { return fail(worded_header_failure(options, e)); };
    auto info = read_wav_info(file);
    if (!info) return header_failure(info.error());
    // A sample wider than any coding has, or of no bits at all, makes a file nobody can
    // play: refuse it here rather than let a "Bit depth" row pass or skip a width that is
    // not real.
    if (info->bits_per_sample == 0 || info->bits_per_sample > kMaxSampleBits)
        return fail(std::string(kContainerStep), Error(fmt::format("unsupported bits_per_sample = {}", info->bits_per_sample)));

    Master m;
    m.path = path;
    m.budget = options.budget;
    m.info = std::move(*info);
    if (auto n = file.size()) m.file_length = *n;
    if (auto s = file.read_exact_at(0, m.riff_head); !s) return header_failure(s.error());
    for (const auto& c : m.info.chunks) {
        if (c.id != "ds64") continue;
        if (c.offset <= m.file_length && m.file_length - c.offset >= 8) {
            // The file holds these bytes: a read that fails is the medium's, not a short ds64.
            std::array<std::byte, 8> head{};
            if (auto s = file.read_exact_at(c.offset, head); !s) return header_failure(s.error());
            m.ds64_head = head;
        }
        break;
    }
    // A metadata chunk that cannot be read is left out, as the probe leaves out every part
    // it cannot read; one that the medium failed to give is listed as unreadable.
    std::vector<ProbeAnomaly> unreadable;
    const auto hold = [&](std::string_view id) {
        std::optional<ReadFailure> failure;
        auto held = hold_chunk(file, m.info, m.file_length, id, failure);
        if (failure) unreadable.push_back(unreadable_chunk(id, *failure));
        return held ? std::move(*held) : std::nullopt;
    };
    m.chna = hold("chna");
    m.axml = first_chunk(m.info, "axml");
    m.dbmd = hold("dbmd");
    m.file = std::move(file);

    // A chunk the file cuts short is not read as if it were whole: its Dolby report, its
    // chna entries and its axml scan are left out, and the probe says it is cut.
    // One that does not read as its segments gives no report: the rows that need it say why.
    std::optional<DbmdReport> dbmd;
    std::optional<std::string> dbmd_fault;
    if (m.dbmd && m.dbmd->whole()) {
        const std::size_t n = std::min(m.dbmd->bytes.size(), kDbmdReadLimit);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(m.dbmd->bytes.data()), n);
        dbmd_fault = dbmd_unreadable(bytes, m.dbmd->chunk.size);
        if (!dbmd_fault) dbmd = parse_dbmd(bytes, m.dbmd->chunk.size);
    }

    // The plan the measurement will want; the probe reads it without the blocks, which
    // only differs when the blocks alone fail it.
    const bool axml_whole = m.axml && m.holds_whole(*m.axml);
    const bool timecode = axml_whole && (!m.chna || m.chna->whole()) && (!m.dbmd || m.dbmd->whole());
    AxmlReading axml = read_axml_once(m, reads_object_blocks(m.info, dbmd), timecode);
    if (timecode) m.timecode = programme_start_timecode(path, axml.start ? &*axml.start : nullptr, whole_bytes(m.dbmd));
    if (axml.start && axml.start->utf8()) m.programme_start = axml.start->start();
    m.probe = build_file_probe(path, m.info, m.file_length, m.chna && m.chna->whole() ? &m.chna->bytes : nullptr,
                               m.chna && m.axml ? &axml.probed() : nullptr, std::move(dbmd),
                               axml_whole ? &axml.head : nullptr, m.budget);
    // The axml is read deep in the plan's reader, whose error does not say where: a read
    // that failed there is unreadable, not absent. (A read that meets the file's end meets
    // a cut the probe tells of already.)
    if (const auto& failure = axml.failure; failure && failure->byte < m.file_length) {
        std::string_view id = "axml";
        for (const WavChunk& c : m.info.chunks)
            if (failure->byte >= c.offset && failure->byte - c.offset < c.size) id = c.id;
        unreadable.push_back(unreadable_chunk(id, *failure));
    }
    for (ProbeAnomaly& a : unreadable) {
        // Without its chna the document gives no plan: that is no ADM to pass.
        if (anomaly_about_chunk(a, "chna") && m.probe.has_axml)
            m.probe.anomalies.push_back({ChunkSubject{"chna"}, AnomalyKind::UnusableAdm, a.detail});
        m.probe.anomalies.push_back(std::move(a));
    }
    if (dbmd_fault) m.probe.anomalies.push_back({ChunkSubject{"dbmd"}, AnomalyKind::DbmdUnreadable, std::move(*dbmd_fault)});
    if (const auto& probed = axml.probed(); probed && *probed) {
        m.unplayed_tracks = (*probed)->unplayed_tracks;
        m.outside_objects = (*probed)->outside_objects;
    }
    m.plan = std::move(axml.plan);
    return m;
}

namespace {

// Tracks named in one text: the first 16, and how many more.
constexpr std::size_t kNamedTracks = 16;
std::string track_list(std::span<const std::uint32_t> tracks) {
    std::string named = fmt::format("{}", fmt::join(tracks.first(std::min(tracks.size(), kNamedTracks)), ", "));
    if (tracks.size() > kNamedTracks) named += fmt::format(" and {} more", tracks.size() - kNamedTracks);
    return named;
}

// "track 12 carries sound (peak -26.0 dBFS)", "tracks 11, 12 carry sound (loudest peak ...)".
std::string sounding_text(std::span<const std::uint32_t> tracks, double peak) {
    const bool one = tracks.size() == 1;
    return fmt::format("{} {} {} sound ({}peak {} dBFS)", one ? "track" : "tracks", track_list(tracks),
                       one ? "carries" : "carry", one ? "" : "loudest ", fixed_decimals(peak, 1));
}

// The sounding tracks among `tracks`, and their loudest peak.
struct Sounding {
    std::vector<std::uint32_t> tracks;
    double peak = -std::numeric_limits<double>::infinity();
};
template <typename Tracks>
Sounding sounding(const Tracks& tracks, TrackSound sound) {
    Sounding out;
    for (std::uint32_t t : tracks)
        if (const auto peak = sound(t)) {
            out.tracks.push_back(t);
            out.peak = std::max(out.peak, *peak);
        }
    return out;
}

// More audioObjects than this outside the programme are told in the last one's detail.
constexpr std::size_t kNamedObjects = 4;

}  // namespace

std::vector<ProbeAnomaly> unplayed_sound(const Master& master, TrackSound sound) {
    std::vector<ProbeAnomaly> out;
    if (!master.chna || !master.chna->whole()) return out;
    auto entries = read_chna_table(master.chna->bytes);
    if (!entries) return out;
    // Tracks no entry names at all.
    std::vector<bool> mapped(std::size_t{master.info.channels} + 1, false);
    for (const ChnaEntry& e : *entries)
        if (e.track_index <= master.info.channels) mapped[e.track_index] = true;
    std::vector<std::uint32_t> unmapped;
    for (std::uint32_t t = 1; t <= master.info.channels; ++t)
        if (!mapped[t]) unmapped.push_back(t);
    if (const Sounding s = sounding(unmapped, sound); !s.tracks.empty()) {
        const bool one = s.tracks.size() == 1;
        out.push_back({TrackSubject{s.tracks.front(), "chna"}, AnomalyKind::UnmappedSound,
                       fmt::format("{} that no chna entry maps: no renderer plays {}", sounding_text(s.tracks, s.peak),
                                   one ? "it" : "them")});
    }
    // Tracks whose every entry leads nowhere the programme's render reaches.
    std::vector<std::uint32_t> unplayed;
    for (const UnplayedTrack& t : master.unplayed_tracks) unplayed.push_back(t.track_index);
    if (const Sounding s = sounding(unplayed, sound); !s.tracks.empty()) {
        const auto first = std::ranges::find(master.unplayed_tracks, s.tracks.front(), &UnplayedTrack::track_index);
        out.push_back({TrackSubject{s.tracks.front(), "chna"}, AnomalyKind::UnplayedSound,
                       s.tracks.size() == 1
                               ? fmt::format("{} that the programme does not play: {}", sounding_text(s.tracks, s.peak),
                                             first->why)
                               : fmt::format("{} that the programme does not play (first, track {}: {})",
                                             sounding_text(s.tracks, s.peak), first->track_index, first->why)});
    }
    // audioObjects outside the programme, by their sound.
    std::size_t told = 0, more = 0;
    for (const OutsideObject& o : master.outside_objects) {
        const Sounding s = sounding(o.tracks, sound);
        if (s.tracks.empty()) continue;
        if (told == kNamedObjects) {
            ++more;
            continue;
        }
        ++told;
        const bool one = s.tracks.size() == 1;
        // Sound the measurement leaves out is sound the master carries and does not deliver.
        out.push_back({ObjectSubject{s.tracks.front(), o.name},
                       o.measured ? AnomalyKind::ObjectOutsideProgramme : AnomalyKind::UnplayedSound,
                       fmt::format("audioObject {} ({}) carries sound on {} {} ({}peak {} dBFS), but {}: a renderer "
                                   "that plays the programme leaves it out{}",
                                   o.name, o.id, one ? "track" : "tracks", track_list(s.tracks), one ? "" : "loudest ",
                                   fixed_decimals(s.peak, 1), o.where,
                                   o.measured ? "" : ", and so does the measurement")});
    }
    if (more > 0) out.back().detail += fmt::format(" ({} more audioObjects with sound sit outside it)", more);
    return out;
}

}  // namespace tavik
