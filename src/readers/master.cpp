#include "readers/master.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "core/io.hpp"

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

// master_render_plan, with every piece of the axml it reads going by `watch`.
Result<std::optional<RenderPlan>> watched_render_plan(const Master& m, bool keep_blocks, AxmlWatch* watch) {
    if ((m.chna && !m.chna->whole()) || (m.axml && !m.holds_whole(*m.axml))) return fail(eof_error());
    return parse_adm_payloads(whole_bytes(m.chna), m.file, m.axml, m.info.channels, keep_blocks, watch, m.budget);
}

}  // namespace

Result<std::optional<RenderPlan>> master_render_plan(const Master& m, bool keep_blocks) {
    return watched_render_plan(m, keep_blocks, nullptr);
}

Result<Master> open_master(const std::filesystem::path& path, OpenMasterOptions options) {
    const auto header_failure = [&](const Error& e) {
        return options.header_errors == HeaderErrors::bare ? std::unexpected(e)
                                                                  : fail(std::string(kContainerStep), e);
    };
    auto file = ReadFile::open(path);
    if (!file) return header_failure(Error(fmt::format("open {}", path.string()), file.error()));
    auto info = read_wav_info(*file);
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
    if (auto n = file->size()) m.file_length = *n;
    if (auto s = file->read_exact_at(0, m.riff_head); !s) return header_failure(s.error());
    for (const auto& c : m.info.chunks) {
        if (c.id != "ds64") continue;
        if (c.offset <= m.file_length && m.file_length - c.offset >= 8) {
            std::array<std::byte, 8> head{};
            if (file->read_exact_at(c.offset, head)) m.ds64_head = head;
        }
        break;
    }
    // A metadata chunk that cannot be read is left out, as the probe leaves out every part
    // it cannot read; one that the medium failed to give is listed as unreadable.
    std::vector<ProbeAnomaly> unreadable;
    const auto hold = [&](std::string_view id) {
        std::optional<ReadFailure> failure;
        auto held = hold_chunk(*file, m.info, m.file_length, id, failure);
        if (failure) unreadable.push_back(unreadable_chunk(id, *failure));
        return held ? std::move(*held) : std::nullopt;
    };
    m.chna = hold("chna");
    m.axml = first_chunk(m.info, "axml");
    m.dbmd = hold("dbmd");
    m.file = std::move(*file);
    // The axml is read deep in the plan's reader, whose error does not say where: a read
    // that fails there is caught with its place, and the chunk is unreadable, not absent.
    std::optional<ReadFailure> metadata_failure;
    m.file.keep_first_failure(&metadata_failure);

    // A chunk the file cuts short is not read as if it were whole: its Dolby report, its
    // chna entries and its axml scan are left out, and the probe says it is cut.
    std::optional<DbmdReport> dbmd;
    if (m.dbmd && m.dbmd->whole()) {
        const std::size_t n = std::min(m.dbmd->bytes.size(), kDbmdReadLimit);
        dbmd = parse_dbmd(std::span(reinterpret_cast<const std::uint8_t*>(m.dbmd->bytes.data()), n), m.dbmd->chunk.size);
    }

    // The axml is read once: the plan's reader reads it, and the probe's scan of its first
    // bytes (at most kAxmlReadLimit) and the timecode's scan take each piece as it goes by.
    // The timecode wants the whole axml, and whole chna and dbmd chunks beside it.
    const bool axml_whole = m.axml && m.holds_whole(*m.axml);
    AxmlHeadScan head;
    std::uint64_t head_left = axml_whole ? std::min<std::uint64_t>(m.axml->size, kAxmlReadLimit) : 0;
    AxmlStartScan start;
    bool start_wants = axml_whole && (!m.chna || m.chna->whole()) && (!m.dbmd || m.dbmd->whole());
    const bool timecode = start_wants;
    const auto watchers = [&](std::string_view piece, bool last) {
        if (head_left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), head_left));
            head.add(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), n));
            head_left -= n;
        }
        if (start_wants) start_wants = start.add(piece, last);
        return head_left > 0 || start_wants;
    };
    std::optional<AxmlWatch> watch;
    if (axml_whole) watch.emplace(m.file, *m.axml, watchers);

    // The plan the measurement will want; the probe reads it without the blocks, which
    // only differs when the blocks alone fail it.
    const bool blocks = reads_object_blocks(m.info, dbmd);
    const bool adm = m.chna && m.axml;
    // Without both chunks this reads nothing: no plan, or the refusal of a cut chunk or
    // of more channels than a plan is built for, as the measurement would meet it.
    Result<std::optional<RenderPlan>> plan = watched_render_plan(m, blocks, watch ? &*watch : nullptr);
    // A read that failed leaves the scans that waited for it as if nothing was read.
    bool start_failed = false;
    if (watch && !watch->finish()) {
        if (head_left > 0) head = AxmlHeadScan{};
        start_failed = start_wants;
    }
    if (timecode) m.timecode = programme_start_timecode(path, start_failed ? nullptr : &start, whole_bytes(m.dbmd));
    if (timecode && !start_failed && start.utf8()) m.programme_start = start.start();
    const bool reread = adm && !plan && blocks;
    const Result<std::optional<RenderPlan>> plain =
            reread ? master_render_plan(m, false) : Result<std::optional<RenderPlan>>(std::nullopt);
    const Result<std::optional<RenderPlan>>* probed = !adm ? nullptr : reread ? &plain : &plan;
    m.probe = build_file_probe(path, m.info, m.file_length, m.chna && m.chna->whole() ? &m.chna->bytes : nullptr, probed,
                               std::move(dbmd), axml_whole ? &head : nullptr, m.budget);
    m.file.keep_first_failure(nullptr);
    // (A read that meets the file's end meets a cut the probe tells of already.)
    if (metadata_failure && metadata_failure->byte < m.file_length) {
        std::string_view id = "axml";
        for (const WavChunk& c : m.info.chunks)
            if (metadata_failure->byte >= c.offset && metadata_failure->byte - c.offset < c.size) id = c.id;
        unreadable.push_back(unreadable_chunk(id, *metadata_failure));
    }
    for (ProbeAnomaly& a : unreadable) {
        // Without its chna the document gives no plan: that is no ADM to pass.
        if (a.name == "chna" && m.probe.has_axml)
            m.probe.anomalies.push_back({0, "chna", std::string(kUnusableAdmKind), a.detail});
        m.probe.anomalies.push_back(std::move(a));
    }
    m.plan = std::move(plan);
    return m;
}

}  // namespace tavik
