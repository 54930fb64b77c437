#pragma once
// A small generated ADM master as its list of chunks, for tests that change one chunk of it
// (or one field of its fmt) and write it again as a whole RIFF file.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/adm_builder.hpp"
#include "support/signals.hpp"
#include "support/wav_writer.hpp"

namespace tavik::test {

inline constexpr std::uint32_t kRate = 48000;
// Half a second: enough for the loudness gate's blocks, small enough to sweep.
inline constexpr std::size_t kFrames = 24000;

struct Chunk {
    std::string id;
    Bytes payload;
};
using Chunks = std::vector<Chunk>;

// A 7.1.2 bed and one object.
inline AdmSpec master_adm() {
    AdmSpec adm;
    adm.bed = bed_channels(BedLayout::seven_one_two, LabelFamily::dolby);
    adm.objects.push_back({"Lead", {cartesian_block(0.0, 0.5, {-0.5f, 0.5f, 0.0f})}});
    return adm;
}

// The ADM's chna and axml before the audio: `frames` frames of a sine at -26 dBFS on each
// channel, coded as `format` says (its channels are the ADM's).
inline Chunks master_chunks(const WavSpec& format, std::size_t frames = kFrames, const AdmSpec& adm = master_adm()) {
    WavSpec spec = format;
    spec.channels = adm_channel_count(adm);
    std::vector<std::vector<float>> ch;
    for (std::uint16_t c = 0; c < spec.channels; ++c) ch.push_back(sine(220.0 + 55.0 * c, -26, kRate, frames));
    return {{"fmt ", fmt_payload(spec)},
            {"chna", adm_chna(adm)},
            {"axml", bytes_of(adm_axml(adm))},
            {"data", encode_samples(spec, interleave(ch))}};
}

inline Bytes riff_of(const Chunks& chunks) {
    ByteBuilder body;
    body.raw("WAVE");
    for (const Chunk& c : chunks) body.chunk(c.id, c.payload);
    ByteBuilder file;
    file.raw("RIFF").u32(static_cast<std::uint32_t>(body.size())).raw(body.bytes);
    return std::move(file.bytes);
}

template <typename C>  // Chunks, const or not
inline auto* chunk_of(C& chunks, std::string_view id) {
    for (auto& c : chunks)
        if (c.id == id) return &c;
    return static_cast<decltype(&chunks.front())>(nullptr);
}

}  // namespace tavik::test
