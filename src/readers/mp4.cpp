/*
 * Finds the first track in an MP4 that carries an IAMF configuration and turns that configuration
 * into a probe. A box header reader, bounded by the enclosing box, drives both the search for moov
 * and its traks and the recursive walk inside each trak, which gathers the iacb payload and the
 * media duration. The probe then checks the file type brands and reads the iacb's OBUs in order
 * into one shared parse state, which the reference checks and the final problem pass need
 * complete. Damage that stops the search is an error, while faults among the OBUs are recorded in
 * the probe.
 */
#include "readers/mp4.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "readers/iamf_obu.hpp"

namespace tavik {
namespace {

// Read up to buf.size() bytes, stopping early only at the end of the file.
Result<std::size_t> read_up_to(ReadFile& file, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = file.read_some(std::as_writable_bytes(buf.subspan(got)));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// The duration an 'mdhd' payload gives, when it gives a usable one.
std::optional<double> mdhd_duration(std::span<const std::uint8_t> p) {
    std::uint64_t timescale = 0;
    std::uint64_t duration = 0;
    // Version 1 has 64-bit creation and modification times, which puts the timescale at 20 and the
    // duration at 24; version 0 has 32-bit ones, so they sit at 12 and 16. The size tests cover
    // the last byte read, 24 + 8 = 32 and 16 + 4 = 20.
    if (!p.empty() && p[0] == 1 && p.size() >= 32) {
        timescale = be32(&p[20]);
        duration = be64(&p[24]);
    } else if (!p.empty() && p[0] == 0 && p.size() >= 20) {
        timescale = be32(&p[12]);
        duration = be32(&p[16]);
    } else {
        return std::nullopt;
    }
    // All-ones is how writers say "unknown".
    if (timescale == 0 || duration == 0 || duration == 0xFFFF'FFFFu) return std::nullopt;
    // A timescale of 48000 with a duration of 96000 gives 2.0 seconds.
    return static_cast<double>(duration) / static_cast<double>(timescale);
}

// A read that fails is the error: a brand check that was not made does not pass.
Result<bool> ftyp_lists_iamf(ReadFile& file) {
    auto len = file.size();
    if (!len) return fail(len.error());
    auto first = read_mp4_box_header(file, 0, *len);
    if (!first) return fail(first.error());
    if (!*first || !(*first)->is("ftyp")) return false;
    const auto& box = **first;
    const std::uint64_t payload = box.end - box.start - box.header_length;
    auto bytes = read_exact_at(file, box.start + box.header_length, std::min<std::uint64_t>(payload, 4096));
    if (!bytes) return fail(bytes.error());
    const auto& b = *bytes;
    if (b.size() >= 4 && std::memcmp(b.data(), "iamf", 4) == 0) return true;
    // The major brand fills bytes 0 to 3 and the minor version bytes 4 to 7, which is skipped so
    // that a number is not taken for a brand. A 16-byte payload has compatible brands at 8 and 12.
    for (std::size_t at = 8; at + 4 <= b.size(); at += 4)
        if (std::memcmp(&b[at], "iamf", 4) == 0) return true;
    return false;
}

}  // namespace

// The array parameter admits only a literal of four characters and its terminator, so the
// comparison stays within both sides.
bool Mp4BoxHeader::is(const char (&fourcc)[5]) const { return std::memcmp(type.data(), fourcc, 4) == 0; }

// An empty result means no further box header fits, which ends the callers' loops; a declared size
// that cannot be right is an error instead. A returned box ends at least 8 bytes after `pos` and
// no later than `parent_end`, so stepping to its end makes progress.
Result<std::optional<Mp4BoxHeader>> read_mp4_box_header(ReadFile& file, std::uint64_t pos, std::uint64_t parent_end) {
    if (pos > parent_end || parent_end - pos < 8) return std::optional<Mp4BoxHeader>{};
    if (auto s = file.seek(pos); !s) return fail(s.error());
    std::array<std::uint8_t, 16> b{};
    auto got = read_up_to(file, b);
    if (!got) return fail(got.error());
    if (*got < 8) return std::optional<Mp4BoxHeader>{};

    Mp4BoxHeader h;
    h.start = pos;
    std::copy_n(b.begin() + 4, 4, h.type.begin());
    const std::uint32_t size32 = be32(b.data());
    std::uint64_t size = size32;
    std::uint64_t minimum = 8;
    // Size 0 stretches the box to its parent's end; size 1 says that the real size is the 64-bit
    // number after the type, which makes the header 16 bytes long.
    if (size32 == 0) {
        size = parent_end - pos;
    } else if (size32 == 1) {
        if (*got < 16) return std::optional<Mp4BoxHeader>{};
        size = be64(b.data() + 8);
        h.header_length = 16;
        minimum = 16;
    }
    // Comparing with the room left avoids the overflow that `pos + size` could meet with a huge
    // 64-bit size. With `pos` 80 and `parent_end` 100, a size of 24 exceeds the 20 left and is
    // refused.
    if (size < minimum || size > parent_end - pos)
        return failf("MP4 box '{}' at byte {} runs past its parent", utf8_lossy(h.type), pos);
    h.end = pos + size;
    return std::optional<Mp4BoxHeader>{h};
}

// Recursion enters only the containers on the way to the sample entry: a trak is walked at depth
// 0, then mdia 1, minf 2, stbl 3, stsd 4 and iamf 5. The walk goes on after an iacb, so an mdhd is
// picked up whichever comes first.
Status walk_mp4_boxes(ReadFile& file, const Mp4BoxHeader& box, unsigned depth, Mp4IamfTrack& found) {
    if (depth > kMaxMp4Depth) return fail("MP4 boxes nest deeper than any IAMF sample entry");
    std::uint64_t pos = box.start + box.header_length;
    // Child boxes start after these fixed fields. If the skip passes the end of a short box, the
    // header reader returns nothing and the walk ends.
    if (box.is("stsd")) pos += 8;        // version, flags, entry_count
    else if (box.is("iamf")) pos += 28;  // SampleEntry and AudioSampleEntry fields
    for (;;) {
        auto next = read_mp4_box_header(file, pos, box.end);
        if (!next) return fail(next.error());
        if (!*next) return {};
        const auto& child = **next;
        const std::uint64_t payload_at = child.start + child.header_length;
        const std::uint64_t payload = child.end - payload_at;
        if (child.is("iacb")) {
            if (box.is("iamf")) {
                // The size comes from the file, so it is bounded before that many bytes are asked
                // for.
                if (payload > kMaxIacbBytes) return failf("iacb box is implausibly large ({} bytes)", payload);
                auto bytes = read_exact_at(file, payload_at, payload);
                if (!bytes) return fail(bytes.error());
                found.iacb = std::move(*bytes);
            }
        } else if (child.is("mdhd")) {
            // 32 bytes reach the end of the duration in either version of the box.
            auto bytes = read_exact_at(file, payload_at, std::min<std::uint64_t>(payload, 32));
            if (!bytes) return fail(bytes.error());
            if (auto d = mdhd_duration(*bytes)) found.duration_secs = d;
        } else if (child.is("mdia") || child.is("minf") || child.is("stbl") || child.is("stsd") || child.is("iamf")) {
            if (auto s = walk_mp4_boxes(file, child, depth + 1, found); !s) return s;
        }
        pos = child.end;
    }
}

Result<std::variant<Mp4IamfEntry, Mp4NotFound>> find_iamf_sample_entry(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    auto len = file->size();
    if (!len) return fail(len.error());

    std::optional<Mp4BoxHeader> moov;
    for (std::uint64_t pos = 0;;) {
        auto h = read_mp4_box_header(*file, pos, *len);
        if (!h) return fail(h.error());
        if (!*h) break;
        if ((*h)->is("moov")) {
            moov = **h;
            break;
        }
        pos = (*h)->end;
    }
    if (!moov) return Mp4NotFound{};

    for (std::uint64_t pos = moov->start + moov->header_length;;) {
        auto h = read_mp4_box_header(*file, pos, moov->end);
        if (!h) return fail(h.error());
        if (!*h) break;
        if ((*h)->is("trak")) {
            // A fresh record for each trak keeps one track's duration from being paired with
            // another's iacb.
            Mp4IamfTrack track;
            if (auto s = walk_mp4_boxes(*file, **h, 0, track); !s) return fail(s.error());
            if (track.iacb) return Mp4IamfEntry{std::move(*track.iacb), track.duration_secs};
        }
        pos = (*h)->end;
    }
    return Mp4NotFound{};
}

Result<IamfProbe> parse_iamf_mp4(const std::filesystem::path& path) {
    auto found = find_iamf_sample_entry(path);
    if (!found) return fail(found.error());
    auto* entry = std::get_if<Mp4IamfEntry>(&*found);
    // An iacb that was found is the proof of the sample entry, so an iamf entry without one ends
    // here too.
    if (!entry) return fail("no IAMF track: the MP4 has no 'iamf' sample entry");

    IamfProbe probe;
    probe.container = IamfContainer::Mp4;
    probe.duration_secs = entry->duration_secs;
    IamfParseState state;

    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    const auto lists_iamf = ftyp_lists_iamf(*file);
    if (!lists_iamf) return fail(lists_iamf.error());
    if (!*lists_iamf)
        add_iamf_problem(probe, state,
                         "MP4 'ftyp' does not list the 'iamf' brand (IAMF \u00A76 requires it among the compatible brands)");

    IamfBitReader r(entry->iacb);
    auto version = r.read_u8();
    if (!version) return fail(version.error());
    if (*version != 1) add_iamf_problem(probe, state, fmt::format("iacb configurationVersion is {}, expected 1", *version));
    auto obus_size = read_leb128(r);
    if (!obus_size) return fail(obus_size.error());
    const auto rest = r.rest();
    // Compared before the narrowing cast below, so an oversized value cannot be cut down to one
    // that fits. Bytes after the declared size are not read.
    if (*obus_size > rest.size()) return fail("iacb configOBUs_size runs past the box");
    const auto obus = rest.first(static_cast<std::size_t>(*obus_size));

    for (std::uint64_t pos = 0; pos < obus.size();) {
        auto h = parse_obu_header(obus.subspan(static_cast<std::size_t>(pos)));
        if (!h) {
            add_iamf_problem(probe, state, fmt::format("truncated OBU header at byte {}", pos));
            break;
        }
        const std::uint64_t left = obus.size() - pos;
        // The header is tested first so that `left - h->header_length` cannot wrap below zero.
        // With 10 bytes left and a 2-byte header, a payload of up to 8 passes.
        if (h->header_length > left || h->obu_size > left - h->header_length) {
            add_iamf_problem(probe, state, fmt::format("OBU type {} at byte {} runs past the end of the data", h->obu_type, pos));
            break;
        }
        // Both parts fit in `left` by now, so the sum cannot overflow.
        const std::uint64_t total = h->header_length + h->obu_size;
        if (total > kIamfMaxObuBytes) {
            add_iamf_problem(probe, state,
                             fmt::format("OBU type {} at byte {} is {} bytes (IAMF caps an OBU at 2 MB)", h->obu_type, pos, total));
            break;
        }
        read_obu(*h, obus.subspan(static_cast<std::size_t>(pos + h->header_length), static_cast<std::size_t>(h->obu_size)),
                 probe, state);
        pos += total;
    }
    // These run after an early break as well, so the OBUs read before a fault are still checked
    // against each other.
    check_iamf_references(probe, state);
    finish_iamf_problems(probe, state);
    return probe;
}

}  // namespace tavik
