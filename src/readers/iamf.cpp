/*
 * Reads an IAMF file into an IamfProbe and condenses a probe into a short summary. The file's
 * first bytes choose between the MP4 parser and the raw walk here, which steps from OBU to OBU by
 * header length and declared size. Each payload goes to read_obu with the same probe and
 * IamfParseState, whose totals give duration and frame count at the end. Damage in the stream is
 * noted as a problem and ends the walk with what was read so far, while a failed read fails the
 * whole call.
 */
#include "readers/iamf.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/names.hpp"
#include "core/text.hpp"
#include "readers/iamf_obu.hpp"
#include "readers/mp4.hpp"

namespace tavik {

// The buffer is allocated before anything is read, so callers must bound len first.
Result<std::vector<std::uint8_t>> read_exact_at(ReadFile& file, std::uint64_t offset, std::uint64_t len) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
    auto s = file.read_exact_at(offset, std::as_writable_bytes(std::span(buf)));
    if (!s) return fail(s.error());
    return buf;
}

namespace {

// How much of an OBU the raw walk reads: audio frames and temporal delimiters need only
// their first fields; descriptors and parameter blocks are read whole.
Result<std::vector<std::uint8_t>> read_obu_payload(ReadFile& file, const ObuHeader& h, std::uint64_t at) {
    if (h.obu_type < 4 || h.obu_type > 23) return read_exact_at(file, at, h.obu_size);
    const std::uint64_t prefix = std::min<std::uint64_t>(h.obu_size, 32);
    auto bytes = read_exact_at(file, at, prefix);
    if (!bytes || !h.extension) return bytes;
    IamfBitReader r(*bytes);
    // The two trimming fields precede the extension size and have to be skipped to reach it. If
    // any of them cannot be read, the prefix alone is returned.
    if (h.trimming && (!read_leb128(r) || !read_leb128(r))) return bytes;
    auto ext = read_leb128(r);
    if (!ext) return bytes;
    // A long extension can push the first fields beyond the prefix, so the read is repeated with
    // 16 bytes behind the extension. With 3 bytes of fields and an extension of 40, that is 59
    // bytes, or the whole OBU if smaller.
    const std::uint64_t want = std::min(h.obu_size, r.bit_pos / 8 + *ext + 16);
    return read_exact_at(file, at, want);
}

}  // namespace

Result<IamfProbe> parse_iamf_raw(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(fmt::format("open {}", path.string()), file.error());
    auto len = file->size();
    if (!len) return fail(len.error());

    IamfProbe probe;
    probe.container = IamfContainer::Raw;
    IamfParseState state;
    std::uint64_t pos = 0;
    while (pos < *len) {
        auto head = read_exact_at(*file, pos, std::min<std::uint64_t>(9, *len - pos));
        if (!head) return fail(head.error());
        auto h = parse_obu_header(*head);
        if (!h) {
            add_iamf_problem(probe, state, fmt::format("truncated OBU header at byte {}", pos));
            break;
        }
        const std::uint64_t payload_at = pos + h->header_length;
        // The first comparison keeps the subtraction in the second from wrapping, and no sum with
        // the declared size is formed that could overflow.
        if (payload_at > *len || h->obu_size > *len - payload_at) {
            add_iamf_problem(probe, state,
                             fmt::format("OBU type {} at byte {} runs past the end of the file", h->obu_type, pos));
            break;
        }
        if (pos == 0 && h->obu_type != 31) return fail("not an IAMF stream: the first OBU is not an IA Sequence Header");
        // Tested before the payload is read, so a huge declared size never turns into a huge
        // allocation.
        if (h->header_length + h->obu_size > kIamfMaxObuBytes) {
            add_iamf_problem(probe, state,
                             fmt::format("OBU type {} at byte {} is {} bytes (IAMF caps an OBU at 2 MB); the rest of the "
                                         "stream was not read",
                                         h->obu_type, pos, h->obu_size));
            break;
        }
        auto payload = read_obu_payload(*file, *h, payload_at);
        if (!payload) return fail(payload.error());
        read_obu(*h, *payload, probe, state);
        // Advances by the declared size, since the payload may have been read only in part.
        pos = payload_at + h->obu_size;
    }

    if (!probe.codec_configs.empty()) {
        const auto& first = probe.codec_configs.front();
        const std::uint64_t spf = first.samples_per_frame.value_or(0);
        const std::uint32_t rate = first.sample_rate.value_or(0);
        // spf > 0 must come before the division, which in turn ensures that frames * spf fits in
        // 64 bits.
        if (rate > 0 && spf > 0 && state.frames > 0 && probe.later_sequences == 0 &&
            state.frames <= std::numeric_limits<std::uint64_t>::max() / spf) {
            const std::uint64_t total = state.frames * spf;
            // 100 frames of 960 samples with 480 trimmed leave 95520, or 1.99 s at 48000 Hz.
            // Trimming more than the total gives 0 instead of wrapping.
            const std::uint64_t net = total > state.trimmed_samples ? total - state.trimmed_samples : 0;
            probe.duration_secs = static_cast<double>(net) / static_cast<double>(rate);
        }
    }
    // Frames after a new sequence header are not counted: the count stands for the first.
    if (probe.later_sequences == 0 || state.frames > 0) probe.audio_frames = state.frames;
    check_iamf_references(probe, state);
    // Comes last, after every other step that is given the probe and state.
    finish_iamf_problems(probe, state);
    return probe;
}

Result<IamfProbe> parse_iamf_file(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(fmt::format("open {}", path.string()), file.error());
    std::array<std::uint8_t, 8> head{};
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for; 0 means the end of the file. A file under
    // eight bytes goes to the raw parser.
    while (got < head.size()) {
        auto n = file->read_some(std::as_writable_bytes(std::span(head).subspan(got)));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    if (got == 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) return parse_iamf_mp4(path);
    return parse_iamf_raw(path);
}

// The .iamf extension is enough without opening the file. An MP4 must contain an IAMF sample
// entry, and a failed lookup counts as no.
bool is_iamf_file(const std::filesystem::path& path) {
    if (has_extension(path, {".iamf"})) return true;
    if (!has_extension(path, {".mp4", ".m4a"})) return false;
    auto found = find_iamf_sample_entry(path);
    return found && std::holds_alternative<Mp4IamfEntry>(*found);
}

IamfFileSummary iamf_file_summary(const IamfProbe& probe) {
    IamfFileSummary s;
    const std::string_view base = probe.container == IamfContainer::Mp4 ? "MP4 IAMF" : "IAMF";
    s.format = std::string(base);
    if (!probe.codec_configs.empty()) {
        const auto& first = probe.codec_configs.front();
        const auto codec = trim_unicode_space(first.codec);
        if (!codec.empty()) s.format = fmt::format("{} ({})", base, codec);
        s.sample_rate = first.sample_rate.value_or(0);
        s.bits_per_sample = first.bit_depth.value_or(0);
    }
    std::uint64_t channels = 0;
    bool known = !probe.audio_elements.empty();
    for (const auto& e : probe.audio_elements) {
        // An element with layers counts by its last layer alone, not by their sum; one without
        // layers uses its ambisonics count.
        const auto count = e.layers.empty() ? e.ambisonics_channels : e.layers.back().channels;
        if (!count) {
            // One unknown count makes the whole total unknown, reported as 0 rather than as a
            // partial sum.
            known = false;
            break;
        }
        channels += *count;
    }
    s.channels = known ? static_cast<std::uint16_t>(std::min<std::uint64_t>(channels, 65535)) : 0;
    s.duration_secs = probe.duration_secs.value_or(0.0);
    return s;
}

}  // namespace tavik
