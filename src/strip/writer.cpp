/*
 * Builds the new master's bytes in one forward pass over the source's chunk table and then checks
 * the result. The sizes of all chunks are settled before the first byte goes out, because nothing
 * is patched afterwards: the RIFF header and ds64 already carry the final numbers. Small pieces go
 * through a write buffer, while the samples bypass it and are copied block by block, which also
 * yields the peaks of the removed tracks. Only after the partial file is closed are those peaks
 * judged, the source's identity compared and the read-back verification run; the first failure
 * ends the sequence.
 */
#include "strip/writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/block_stream.hpp"
#include "core/io.hpp"
#include "core/write_file.hpp"
#include "measure/abs_sample.hpp"
#include "strip/adm_graph.hpp"
#include "strip/channel_runs.hpp"
#include "strip/peak_scan.hpp"
#include "strip/verify.hpp"

namespace tavik::strip {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// The data chunk is copied in blocks of whole source frames of about this size, a few in
// flight, each gathered in up to kCopyParts parts side by side.
constexpr std::size_t kCopyBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kCopySlots = 3;
constexpr std::size_t kCopyParts = 4;
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// Writes the low n bytes of v, least significant first, and drops the rest: 0x1234 with n = 2
// gives 34 12. `at` must hold at least n bytes, as nothing is checked here.
void put_le(std::span<std::byte> at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

Status write_all_to(WriteFile& file, std::span<const std::byte> bytes) {
    if (auto r = file.write_all(bytes); !r) return fail(r.error().error());
    return {};
}

// A write buffer in front of the partial file.
struct BufferedWriter {
    WriteFile& file;
    std::vector<std::byte> buf;

    explicit BufferedWriter(WriteFile& f) : file(f) { buf.reserve(kBufferBytes); }

    Status write_all(std::span<const std::byte> bytes) { return write_all_to(file, bytes); }
    // The buffer is emptied even when the write failed, so those bytes are not tried again; a
    // caller has to stop at the error.
    Status flush() {
        auto r = write_all(buf);
        buf.clear();
        return r;
    }
    // Buffered bytes are flushed before anything larger goes straight to the file, which keeps the
    // output in call order. With 600 KiB buffered, a write of 500 KiB would pass 1 MiB, so the 600
    // go out and the 500 are buffered. The last bytes stay in memory until flush() is called.
    Status write(std::span<const std::byte> bytes) {
        if (buf.size() + bytes.size() > kBufferBytes) {
            if (auto r = flush(); !r) return r;
            if (bytes.size() >= kBufferBytes) return write_all(bytes);
        }
        buf.insert(buf.end(), bytes.begin(), bytes.end());
        return {};
    }
    Status write_text(std::string_view s) { return write({reinterpret_cast<const std::byte*>(s.data()), s.size()}); }
    Status write_u32(std::uint32_t v) {
        std::byte b[4];
        put_le(b, v, 4);
        return write(b);
    }
};

// A chunk as it will be written: `chunk.offset` and `chunk.size` still describe the source, `size`
// is the payload in the new file, without the 8-byte header and the pad byte.
struct NewChunk {
    WavChunk chunk;
    std::uint64_t size = 0;
};

bool is_eof(const Error& e) { return e.code == ErrorCode::Eof; }

// The data chunk's frames through the run's handle, in blocks of whole frames of about
// kCopyBlockBytes: each block read, its kept channels' samples gathered into the new
// frames and the removed tracks' exact peaks (dBFS, into `peaks`) measured in parts side
// by side, then written with one call, a few blocks in flight. Each written block is
// handed to the disk at once, so the sync at the end has little left. A data chunk of one
// block is copied on this thread alone.
Status copy_samples(const MasterInputs& in, WriteFile& file, std::uint64_t frames, std::vector<double>& peaks) {
    const int fd = file.fd();
    const WavInfo& info = in.layout.info;
    const std::size_t bps = info.bits_per_sample / 8;
    const std::size_t src_frame = bps * info.channels, new_frame = bps * in.channels_after;
    const auto layout = BlockLayout::for_bytes(info.data_offset, src_frame, frames, kCopyBlockBytes);
    const std::size_t parts = layout.parts(in.source->master.budget, kCopyParts);
    const auto runs = kept_byte_runs(in.kept_channels, bps);
    const AbsSampleReader reader = abs_sample_reader(info.format_tag, info.bits_per_sample);
    std::vector<std::uint32_t> removed(in.removed_tracks.begin(), in.removed_tracks.end());
    std::vector<PeakScan> meters;
    // One meter for each part, so that parts running side by side share no peak state; a meter
    // gathers its part's peaks over all blocks.
    for (std::size_t k = 0; k < parts; ++k) meters.emplace_back(info.channels, info.bits_per_sample, reader, removed);

    auto slots = source_and_kept_slots(layout.slots(kCopySlots), layout.block_frames, src_frame, new_frame);
    const ReadFile& source = in.source->master.file;
    BlockStream stream(layout, slots.size());
    const auto gathered = stream.add_parts(
            parts, [&](std::size_t s, const StreamBlock& b, std::size_t k, std::size_t first, std::size_t last) -> Status {
                SourceAndKept& slot = slots[s];
                const auto bytes = std::span(slot.source).subspan(first * src_frame, (last - first) * src_frame);
                // A positioned read leaves no shared file position to fight over, and each part
                // fills only its own frame range of the slot's two buffers.
                if (auto r = source.pread_exact(b.offset + first * src_frame, bytes); !r) return fail(r.error());
                gather_runs(bytes.data(), src_frame, slot.kept.data() + first * new_frame, new_frame, last - first, runs);
                meters[k].add_raw(bytes);
                return {};
            });
    // The file position is taken as the start of the samples, which holds only because the caller
    // flushed its write buffer first. It is needed for the absolute offsets of the write-back.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return fail(io_error(errno));
    std::uint64_t written = 0;
    stream.add_stage(
        [&](std::size_t s, const StreamBlock& b) {
            // Blocks are appended at the current file position, so nothing more is written once
            // any step has failed.
            if (stream.failed()) return;
            const auto bytes = std::span(slots[s].kept).first(b.frames * new_frame);
            if (auto r = write_all_to(file, bytes); !r) return stream.fail(b, parts, std::move(r));
            // Started now, the write-back of this block overlaps the copy of the next.
            file.start_writeback(static_cast<std::uint64_t>(start) + written, bytes.size());
            written += bytes.size();
        },
        gathered);
    if (auto r = stream.run(StreamSpread::for_parts(parts, in.source->master.budget)); !r) return r;
    // Starting from -INFINITY, a track without a non-zero sample stays there. The parts are merged
    // by maximum: -120 and -104.5 give -104.5. The order is that of `in.removed_tracks`, which the
    // later check relies on.
    peaks.assign(removed.size(), -INFINITY);
    for (const auto& m : meters) {
        const auto part = m.finish().peak_dbfs;
        for (std::size_t i = 0; i < peaks.size(); ++i) peaks[i] = std::max(peaks[i], part[i]);
    }
    return {};
}

// The writing half: the partial file complete, flushed, synced and closed.
Result<MasterOutcome> write_master(const MasterInputs& in, WriteFile& partial, std::vector<double>& peaks) {
    const WavInfo& info = in.layout.info;
    const std::uint64_t bps = info.bits_per_sample / 8;
    const std::uint64_t source_align = bps * info.channels;
    // The zero test has to come first, as it guards the remainder that follows.
    if (source_align == 0 || info.data_size % source_align != 0) return fail("data chunk is not a whole number of frames");
    const std::uint64_t frames = info.data_size / source_align;
    // Checked before the first byte is written; copy_samples fetches the same reader again and
    // uses it without a test.
    const AbsSampleReader reader = abs_sample_reader(info.format_tag, info.bits_per_sample);
    if (!reader) return fail(unsupported_pcm_format_message(info.format_tag, info.bits_per_sample));
    const std::uint64_t new_align = bps * in.channels_after;
    const std::uint64_t new_data_size = frames * new_align;

    MasterOutcome out;
    std::vector<NewChunk> chunks;
    // Starts at 4 for the "WAVE" text. Each chunk adds its 8-byte header, its payload and a pad
    // byte when the payload is odd: 1001 bytes of axml add 1010. Dropped chunks never enter the
    // sum.
    std::uint64_t riff_size = 4;
    for (const auto& c : drop_stale_chunks(info.chunks, out.dropped_chunks)) {
        std::uint64_t size = c.size;
        if (c.id == "data") size = new_data_size;
        else if (c.id == "chna") size = in.new_chna.size();
        else if (c.id == "axml") size = in.new_axml.size();
        else if (c.id == "dbmd" && in.new_dbmd) size = in.new_dbmd->size();
        chunks.push_back({c, size});
        riff_size += 8 + size + (size & 1);
    }
    // The new file keeps the source's form, so a plain RIFF is refused here rather than turned
    // into RF64.
    if (!info.is_rf64 && riff_size >= kU32Limit) return fail("output would exceed the 4 GiB RIFF limit");

    const ReadFile& source_handle = in.source->master.file;
    auto source_file = source_handle.duplicate();
    if (!source_file) return fail(source_file.error());
    BufferedReader source(std::move(*source_file), kBufferBytes);
    BufferedWriter w(partial);

    const auto header = [&]() -> Status {
        if (auto r = w.write_text(info.is_rf64 ? "RF64" : "RIFF"); !r) return r;
        if (auto r = w.write_u32(info.is_rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff_size)); !r) return r;
        return w.write_text("WAVE");
    };
    if (auto r = header(); !r) return fail(r.error());

    for (const auto& [c, size] : chunks) {
        if (auto r = w.write_text(c.id); !r) return fail(r.error());
        // In RF64 a 32-bit size of all ones means that the real size stands in ds64. The data
        // chunk is marked so whatever its size, other chunks only when theirs does not fit.
        const bool all_ones = info.is_rf64 && (c.id == "data" || size >= kU32Limit);
        if (auto r = w.write_u32(all_ones ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size)); !r) return fail(r.error());
        if (c.id == "fmt ") {
            auto fmt_payload = read_file_range(source_handle, c.offset, c.size);
            if (!fmt_payload) return fail(fmt_payload.error());
            auto& p = *fmt_payload;
            if (p.size() < 16) return fail("fmt chunk too short");
            // Channel count, byte rate and block align are the fields that follow from the channel
            // count; the rest of the payload is carried over. Going from 128 to 118 channels at 24
            // bits and 48 kHz gives a block align of 354 and a byte rate of 16,992,000.
            put_le(std::span(p).subspan(2), in.channels_after, 2);
            put_le(std::span(p).subspan(8), std::uint32_t(static_cast<std::uint16_t>(new_align) * info.sample_rate), 4);
            put_le(std::span(p).subspan(12), static_cast<std::uint16_t>(new_align), 2);
            // In the extensible format the set bits of the speaker mask belong to the first
            // channels in order. Removing one of those would shift the later positions onto wrong
            // channels, so the mask is then cleared. With six bits set, removing channel index 5
            // clears it and removing index 6 leaves it.
            if (p.size() >= 24 && little_endian(p, 2) == 0xFFFE) {
                const auto mask = static_cast<std::uint32_t>(little_endian(std::span(p).subspan(20), 4));
                const auto bits = static_cast<std::size_t>(std::popcount(mask));
                const bool hit = std::any_of(in.removed_channels.begin(), in.removed_channels.end(),
                                             [&](std::size_t ch) { return ch < bits; });
                if (bits > in.channels_after || hit) put_le(std::span(p).subspan(20), 0, 4);
            }
            if (auto r = w.write(p); !r) return fail(r.error());
        } else if (c.id == "ds64") {
            auto ds64 = read_file_range(source_handle, c.offset, c.size);
            if (!ds64) return fail(ds64.error());
            auto& p = *ds64;
            if (p.size() < 24) return fail("ds64 chunk too short");
            put_le(p, riff_size, 8);
            put_le(std::span(p).subspan(8), new_data_size, 8);
            put_le(std::span(p).subspan(16), frames, 8);
            if (auto r = w.write(p); !r) return fail(r.error());
        } else if (c.id == "data") {
            // copy_samples writes to the file directly, so bytes still buffered here would land
            // behind the samples and its start offset would be too low.
            if (auto r = w.flush(); !r) return fail(r.error());
            if (auto r = copy_samples(in, partial, frames, peaks); !r) return fail(r.error());
        } else if (c.id == "chna") {
            if (auto r = w.write(in.new_chna); !r) return fail(r.error());
        } else if (c.id == "axml") {
            if (auto r = w.write(in.new_axml); !r) return fail(r.error());
        } else if (c.id == "dbmd" && in.new_dbmd) {
            if (auto r = w.write(*in.new_dbmd); !r) return fail(r.error());
        } else {
            // Everything without a replacement is copied unchanged in pieces of at most 1 MiB,
            // including a dbmd for which no new one was given. An empty chunk skips the loop but
            // is still listed as copied.
            if (auto r = source.seek(c.offset); !r) return fail(r.error());
            std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBufferBytes)));
            for (std::uint64_t left = size; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
                if (auto r = source.read_exact(std::span(piece).first(n)); !r) {
                    if (is_eof(r.error())) return failf("chunk {} truncated in the source", c.id);
                    return fail(r.error());
                }
                if (auto r = w.write(std::span(piece).first(n)); !r) return fail(r.error());
                left -= n;
            }
            out.copied_chunks.push_back(c.id);
        }
        // RIFF chunks start on even offsets. The pad byte is not part of the chunk's own size, but
        // riff_size has counted it. After the data chunk it goes through the buffer again and
        // follows the last sample.
        if (size & 1) {
            const std::byte pad[1] = {std::byte{0}};
            if (auto r = w.write(pad); !r) return fail(r.error());
        }
    }
    if (auto r = w.flush(); !r) return fail(fmt::format("flush: {}", r.error().full()));
    if (auto r = partial.finish(); !r) return fail(r.error().error());
    return out;
}

// Judges each removed track by its peak plus its ADM gain, then all of them as if their peaks
// coincided. `peaks` must run parallel to `in.removed_tracks`; the levels are appended to
// `combined` in that order.
Status recheck_removed_peaks(const MasterInputs& in, std::span<const double> peaks, std::vector<double>& combined) {
    double sum = 0.0;
    for (std::size_t i = 0; i < in.removed_tracks.size(); ++i) {
        const std::uint32_t t = in.removed_tracks[i];
        const double p = peaks[i];
        const auto g_it = in.track_gains.find(t);
        // A track without a known gain counts as infinitely loud. If it has any signal, the -100
        // dBFS test refuses it; if it is all zeros, its level becomes NaN, passes that test and is
        // refused by the finiteness test on the sum.
        const double g = g_it == in.track_gains.end() ? INFINITY : g_it->second;
        // A peak of -110 dBFS with a gain of 2 gives about -104 and passes; a gain of 4 gives
        // about -98 and is refused. A gain of zero or below counts as silence.
        const double c = g > 0.0 ? p + 20.0 * std::log10(g) : -INFINITY;
        if (p != -INFINITY && in.complex_tracks.contains(t))
            return failf("track {} is not all zeros ({} dBFS) and its ADM metadata goes beyond a plain object gain; refusing to remove it",
                         t, one_decimal(p));
        if (c > -100.0)
            return failf("track {} is not silent: it peaks at {} dBFS ({} dBFS with its ADM gain); refusing to remove it", t,
                         one_decimal(p), one_decimal(c));
        combined.push_back(c);
        sum += c == -INFINITY ? 0.0 : std::pow(10.0, c / 20.0);
    }
    // The sum is in linear amplitude, where 1e-5 is -100 dBFS. Two tracks at -104 dBFS pass one by
    // one, but add up to about 1.26e-5, or -98 dBFS, and are refused.
    if (!in.removed_tracks.empty() && (!std::isfinite(sum) || sum > 1e-5))
        return failf("the removed tracks together could peak at {} dBFS (in phase, with ADM gain); refusing to remove them",
                     one_decimal(20.0 * std::log10(sum)));
    return {};
}

}  // namespace

std::string one_decimal(double v) {
    // Tested apart because fmt would print it in lower case.
    if (std::isnan(v)) return "NaN";
    return fmt::format("{:.1f}", v);
}

std::vector<WavChunk> drop_stale_chunks(std::span<const WavChunk> chunks, std::vector<std::string>& dropped) {
    std::vector<WavChunk> out;
    for (const auto& c : chunks)
        if (keep_chunk_id(c.id, dropped)) out.push_back(c);
    return out;
}

Result<MasterOutcome> write_and_verify_master(const MasterInputs& in, WriteFile& partial_file) {
    std::vector<double> peaks;
    auto out = write_master(in, partial_file, peaks);
    // Comes before the result is looked at, since write_master can return early without having
    // finished the file.
    partial_file.close();  // closed on every path
    if (!out) return out;
    if (auto r = recheck_removed_peaks(in, peaks, out->removed_peaks_dbfs); !r) return fail(r.error());
    // Read afresh from the path after the copy's last read, so that a change made at any point of
    // the copy is compared against the identity taken at the start.
    auto now = source_identity(in.source->path());
    if (!now) return fail(now.error());
    if (*now != in.identity) return fail("the source master changed while it was being read; no new master was saved");
    auto flags = verify_new_master(in);
    if (!flags) return fail(flags.error());
    out->verified_render_plan = flags->render_plan;
    out->verified_binaural = flags->binaural;
    return out;
}

}  // namespace tavik::strip
