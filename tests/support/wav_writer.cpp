/*
 * Lays a WAV or RF64 file out in three pieces: a head up to the data chunk's header, the sample
 * data, and a tail with the pad byte and trailing chunks. The total length is worked out first,
 * because size fields near the front of the head depend on it. build_wav joins the pieces in
 * memory, while the sparse and streamed writers place them at their offsets through OutFile.
 * ByteBuilder supplies the little-endian fields and chunks, and encode_samples turns floats into
 * the spec's sample format.
 */
#include "support/wav_writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace tavik::test {

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Call it straight after the failed system call, since the reason in the message comes from errno.
[[noreturn]] void fail_io(const std::string& what, const std::filesystem::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

template <typename T>
void put_le(Bytes& out, T v) {
    // The value's bytes are copied in memory order, which is the file's order only on a
    // little-endian host.
    static_assert(std::endian::native == std::endian::little);
    // A byte at a time: GCC 12 at -O3 takes a range insert (or a resize) of a few bytes into a
    // new vector for an overflow (-Wstringop-overflow) that cannot happen.
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    for (std::size_t i = 0; i < sizeof v; ++i) out.push_back(p[i]);
}

// Counts whole bytes: 2 channels of 24 bits give 6. Fewer than 8 bits give 0, which build_head
// checks for before it divides.
std::uint32_t frame_bytes(const WavSpec& spec) { return spec.channels * (spec.bits / 8u); }

void append_chunks(ByteBuilder& b, const std::vector<ExtraChunk>& chunks) {
    for (const auto& c : chunks) b.chunk(c.id, c.payload, c.declared_size, c.pad);
}

// Everything up to and including the data chunk's header.
Bytes build_head(const WavSpec& spec, std::uint64_t data_len, std::uint64_t total_len) {
    ByteBuilder b;
    b.raw(spec.rf64 ? "RF64" : "RIFF");
    // The size field leaves out the first eight bytes, so a 1044-byte file stores 1036. A larger
    // total is capped at kMax32 rather than wrapped, and total_len must be at least 8 or the
    // subtraction wraps.
    b.u32(spec.rf64 ? kMax32 : static_cast<std::uint32_t>(std::min<std::uint64_t>(total_len - 8, kMax32)));
    b.raw("WAVE");
    if (spec.rf64 && spec.ds64) {
        ByteBuilder ds;
        // The payload is three 64-bit fields, then a 32-bit zero for an empty table: 28 bytes.
        // Only the data size can be made to lie; the frame count still comes from the real
        // data_len.
        ds.u64(total_len - 8).u64(spec.ds64_data_size.value_or(data_len));
        ds.u64(frame_bytes(spec) ? data_len / frame_bytes(spec) : 0).u32(0);
        b.chunk("ds64", ds.bytes);
    }
    append_chunks(b, spec.before_fmt);
    if (spec.write_fmt) b.chunk("fmt ", fmt_payload(spec));
    append_chunks(b, spec.before_data);
    if (spec.write_data) {
        std::uint32_t field;
        if (spec.data_size_field) {
            // An explicit field wins over every other case, so it also gets past the 4 GiB refusal
            // below.
            field = *spec.data_size_field;
        } else if (spec.rf64 && spec.ds64) {
            field = kMax32;
        } else if (data_len < kMax32) {
            // The comparison is strict because 0xFFFFFFFF itself is the RF64 marker for a size
            // kept in ds64.
            field = static_cast<std::uint32_t>(data_len);
        } else if (spec.rf64) {
            field = kMax32;
        } else {
            throw std::runtime_error("a RIFF data chunk cannot hold 4 GiB; set rf64");
        }
        b.raw("data").u32(field);
    }
    // A plain return of a member would copy it; the move hands the buffer over.
    return std::move(b.bytes);
}

// The data chunk's pad byte and everything behind the data.
Bytes build_tail(const WavSpec& spec, std::uint64_t data_len) {
    ByteBuilder b;
    // Padding follows the real length, whatever size the header declares: 3 data bytes get one
    // zero byte, so that the next chunk starts at an even offset.
    if (spec.write_data && data_len % 2 == 1) b.u8(0);
    append_chunks(b, spec.after_data);
    return std::move(b.bytes);
}

// Builds a throwaway head and the real tail to measure them. A data length of 0 keeps the 4 GiB
// check from throwing here, and a total of 8 keeps the RIFF size from wrapping.
std::uint64_t total_length(const WavSpec& spec, std::uint64_t data_len) {
    // The head's length does not depend on the sizes written into it.
    return build_head(spec, 0, 8).size() + data_len + build_tail(spec, data_len).size();
}

// Owns one descriptor for the length of a scope. Copying is deleted because two owners would close
// the same descriptor twice.
struct OutFile {
    explicit OutFile(const std::filesystem::path& p) : path(p) {
        // Truncating matters for sparse files: without it, bytes of an older file at this path
        // would show through where the hole should read as zeros.
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail_io("create", p);
    }
    ~OutFile() {
        if (fd >= 0) ::close(fd);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void write_at(std::uint64_t offset, std::span<const std::byte> data) {
        std::size_t done = 0;
        while (done < data.size()) {
            // Each write names its own offset, so pieces may come in any order and skipped ranges
            // stay holes. A partial write goes on from `done`.
            const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // A return of 0 counts as a failure too, otherwise the loop could spin without
            // progress.
            if (n <= 0) fail_io("write", path);
            done += static_cast<std::size_t>(n);
        }
    }
    void truncate(std::uint64_t len) {
        if (::ftruncate(fd, static_cast<off_t>(len)) != 0) fail_io("ftruncate", path);
    }

    std::filesystem::path path;
    int fd = -1;
};

}  // namespace

Bytes bytes_of(std::string_view text) {
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return Bytes(p, p + text.size());
}

ByteBuilder& ByteBuilder::raw(std::string_view text) { return raw(bytes_of(text)); }
ByteBuilder& ByteBuilder::raw(std::span<const std::byte> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}
// put_le returns nothing, so the comma operator supplies *this for chaining.
ByteBuilder& ByteBuilder::u8(std::uint8_t v) { return put_le(bytes, v), *this; }
ByteBuilder& ByteBuilder::u16(std::uint16_t v) { return put_le(bytes, v), *this; }
ByteBuilder& ByteBuilder::u24(std::uint32_t v) {
    // The lowest byte goes first and the top byte is dropped: 0x123456 is stored as 56 34 12.
    for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
    return *this;
}
ByteBuilder& ByteBuilder::u32(std::uint32_t v) { return put_le(bytes, v), *this; }
ByteBuilder& ByteBuilder::u64(std::uint64_t v) { return put_le(bytes, v), *this; }
ByteBuilder& ByteBuilder::f32(float v) { return put_le(bytes, v), *this; }
ByteBuilder& ByteBuilder::f64(double v) { return put_le(bytes, v), *this; }
ByteBuilder& ByteBuilder::zeros(std::size_t n) {
    bytes.insert(bytes.end(), n, std::byte{0});
    return *this;
}
// Only the size field follows `declared`; payload and padding go by the real length. A 3-byte
// payload declared as 100 still takes 4 + 4 + 3 + 1 = 12 bytes.
ByteBuilder& ByteBuilder::chunk(std::string_view id, std::span<const std::byte> payload,
                                std::optional<std::uint32_t> declared, bool pad) {
    if (id.size() != 4) throw std::runtime_error("chunk id must be four bytes: " + std::string(id));
    raw(id);
    u32(declared.value_or(static_cast<std::uint32_t>(payload.size())));
    raw(payload);
    if (pad && payload.size() % 2 == 1) u8(0);
    return *this;
}

Bytes fmt_payload(const WavSpec& spec) {
    const std::uint16_t block_align = static_cast<std::uint16_t>(frame_bytes(spec));
    ByteBuilder b;
    b.u16(spec.extensible ? kExtensible : spec.format_tag).u16(spec.channels).u32(spec.sample_rate);
    // Byte rate, block size and sample width: at 48000 Hz with 2 channels of 24 bits these are
    // 288000, 6 and 24.
    b.u32(spec.sample_rate * block_align).u16(block_align).u16(spec.bits);
    if (spec.extensible) {
        // The 22 bytes announced are 2 for valid bits, 4 for the mask and 16 for the GUID, which
        // brings the payload to 40.
        b.u16(22).u16(spec.bits).u32(0);  // cbSize, valid bits, channel mask
        // The sub-format GUID is the format tag followed by 14 fixed bytes. The explicit length is
        // needed because the literal holds zero bytes, at which a plain C string would end.
        b.u16(spec.format_tag).raw(bytes_of(std::string_view("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14)));
    } else if (spec.format_tag != kPcm) {
        b.u16(0);  // cbSize
    }
    // Comes last, so the chunk header built from this payload states the changed size. With 14, a
    // PCM payload loses its bits field.
    if (spec.fmt_size) b.bytes.resize(*spec.fmt_size);
    return std::move(b.bytes);
}

Bytes encode_samples(const WavSpec& spec, std::span<const float> interleaved) {
    // At 16 bits, 0.5 becomes 16384, -1.0 becomes -32768, and 1.0 scales to 32768 and is clamped
    // to 32767. NaN is replaced by 0 first, since clamp would let it through and casting it to an
    // integer is undefined.
    const auto quantise = [](float x, int bits) {
        const double scale = std::ldexp(1.0, bits - 1);
        const double q = std::round(static_cast<double>(x) * scale);  // halves away from zero
        return static_cast<std::int64_t>(std::clamp(std::isnan(q) ? 0.0 : q, -scale, scale - 1));
    };
    const bool is_float = spec.format_tag == kFloat && (spec.bits == 32 || spec.bits == 64);
    const bool is_pcm = spec.format_tag == kPcm && (spec.bits == 8 || spec.bits == 16 || spec.bits == 24 || spec.bits == 32);
    // Empty input passes for any format, so a file without samples can still carry an unusual fmt
    // chunk.
    if (!interleaved.empty() && !is_float && !is_pcm)
        throw std::runtime_error("encode_samples: no encoding for this format; use write_wav_bytes");
    // Written in place into a buffer sized once: long fixtures stay quick in debug builds.
    const std::size_t width = spec.bits / 8u;
    Bytes out(interleaved.size() * width);
    std::byte* p = out.data();
    // Copies the low n bytes of v, so a 24-bit -1 is stored as FF FF FF. Each branch below must
    // pass an n equal to `width`, or the buffer is not filled exactly.
    const auto put = [&p](auto v, std::size_t n) {
        static_assert(std::endian::native == std::endian::little);
        std::memcpy(p, &v, n);
        p += n;
    };
    for (float x : interleaved) {
        if (spec.format_tag == kFloat && spec.bits == 32) put(x, 4);
        else if (spec.format_tag == kFloat) put(static_cast<double>(x), 8);
        else if (spec.bits == 8) put(static_cast<std::uint8_t>(quantise(x, 8) + 128), 1);
        else if (spec.bits == 16) put(static_cast<std::uint16_t>(quantise(x, 16)), 2);
        else if (spec.bits == 24) put(static_cast<std::uint32_t>(quantise(x, 24)), 3);
        else put(static_cast<std::uint32_t>(quantise(x, 32)), 4);
    }
    return out;
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    OutFile out(path);
    out.write_at(0, bytes);
}

Bytes build_wav(const WavSpec& spec, std::span<const std::byte> data) {
    const std::uint64_t total = total_length(spec, data.size());
    Bytes out = build_head(spec, data.size(), total);
    // With write_data off the samples are left out, yet chunks meant to follow them are still
    // appended.
    if (spec.write_data) out.insert(out.end(), data.begin(), data.end());
    const Bytes tail = build_tail(spec, data.size());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

void write_wav_bytes(const std::filesystem::path& path, const WavSpec& spec, std::span<const std::byte> data) {
    write_file(path, build_wav(spec, data));
}

void write_wav(const std::filesystem::path& path, const WavSpec& spec, std::span<const float> interleaved) {
    write_wav_bytes(path, spec, encode_samples(spec, interleaved));
}

void write_sparse_wav(const std::filesystem::path& path, const WavSpec& spec, std::uint64_t data_bytes) {
    const std::uint64_t total = total_length(spec, data_bytes);
    const Bytes head = build_head(spec, data_bytes, total);
    const Bytes tail = build_tail(spec, data_bytes);
    OutFile out(path);
    out.write_at(0, head);
    // Nothing is written between head and tail, which leaves the data range as a hole that reads
    // as zeros.
    out.write_at(head.size() + data_bytes, tail);
    // An empty tail writes nothing, so this call is what extends the file over the hole: a 44-byte
    // head with 1000 data bytes would otherwise stay 44 bytes long.
    out.truncate(total);
}

void write_wav_streamed(const std::filesystem::path& path, const WavSpec& spec, std::uint64_t frames,
                        const std::function<void(std::uint64_t, std::span<float>)>& fill) {
    const std::uint64_t data_bytes = frames * frame_bytes(spec);
    const std::uint64_t total = total_length(spec, data_bytes);
    const Bytes head = build_head(spec, data_bytes, total);
    OutFile out(path);
    out.write_at(0, head);
    std::vector<float> block;
    constexpr std::uint64_t kFramesPerBlock = 65536;
    for (std::uint64_t done = 0; done < frames; done += kFramesPerBlock) {
        // The last block may be shorter: 100000 frames come as 65536 and then 34464.
        const std::uint64_t n = std::min(kFramesPerBlock, frames - done);
        // Zeroed for each block, so samples that `fill` leaves alone are silence and not leftovers
        // of the previous block.
        block.assign(n * spec.channels, 0.0f);
        fill(done, block);
        out.write_at(head.size() + done * frame_bytes(spec), encode_samples(spec, block));
    }
    out.write_at(head.size() + data_bytes, build_tail(spec, data_bytes));
    out.truncate(total);
}

void write_pcm_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                   std::span<const float> interleaved, std::uint16_t bits) {
    write_wav(path, WavSpec{.sample_rate = rate, .channels = channels, .bits = bits, .format_tag = kPcm},
              interleaved);
}

void write_float_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                     std::span<const float> interleaved, std::uint16_t bits) {
    write_wav(path, WavSpec{.sample_rate = rate, .channels = channels, .bits = bits, .format_tag = kFloat},
              interleaved);
}

}  // namespace tavik::test
