/*
 * Builds the ADM description first, with a single block for the moving object, then swaps that
 * block for the generated run of short ones. The WAV goes out with its full data size declared and
 * the metadata chunks behind it, and is then opened again so that the tones can be written over
 * the start of the data. The length of the automation and the length of the audio are set apart,
 * so the timeline may outlast the sound.
 */
#include "support/long_automation.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "readers/wav.hpp"
#include "support/adm_builder.hpp"
#include "support/dbmd_builder.hpp"
#include "support/signals.hpp"
#include "support/wav_writer.hpp"

namespace tavik::test {
namespace {

constexpr std::uint32_t kRate = 48000;

// The hopper's blocks, written as short as the reader takes them (times in samples), so
// that two hours of them stay near 100 MB of XML.
std::string hop_blocks_xml(std::uint64_t blocks, bool dolby) {
    std::string out;
    out.reserve(blocks * (dolby ? 240 : 160));
    for (std::uint64_t b = 0; b < blocks; ++b) {
        // The seconds field takes the whole start with no carry into minutes or hours, and the
        // fraction counts samples: block 94 starts at sample 48128, written as 0:0:1.128S48000.
        const std::uint64_t start = b * kHopBlockFrames;
        fmt::format_to(std::back_inserter(out),
                       R"(<audioBlockFormat rtime="0:0:{}.{}S48000" duration="0:0:0.{}S48000"><cartesian>1</cartesian>)",
                       start / kRate, start % kRate, kHopBlockFrames);
        // 1/192 s, in the six decimals a renderer writes.
        if (dolby)
            fmt::format_to(std::back_inserter(out), R"(<jumpPosition interpolationLength="{}">1</jumpPosition>)",
                           b == 0 ? "0.000000" : "0.005208");
        fmt::format_to(std::back_inserter(out),
                       R"(<position coordinate="X">{}</position><position coordinate="Y">1</position>{}</audioBlockFormat>)",
                       b % 2 ? "1" : "-1", dolby ? R"(<position coordinate="Z">0</position>)" : "");
    }
    return out;
}

}  // namespace

void write_long_automation_master(const std::filesystem::path& path, std::uint64_t adm_seconds,
                                  std::uint64_t data_frames, std::uint64_t sound_frames, bool dolby) {
    AdmSpec adm;
    adm.bed = bed_channels(BedLayout::seven_one_two, LabelFamily::dolby);
    adm.objects.push_back({"Hopper", {cartesian_block(0.0, 1.0, {-1.0f, 1.0f, 0.0f})}});
    const std::array<float, 3> places[] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0.5f}, {0, 0, 1}};
    for (int i = 0; i < 5; ++i)
        adm.objects.push_back(
            {"Still " + std::to_string(i + 1), {cartesian_block(0.0, static_cast<double>(adm_seconds), places[i])}});
    // The chunk sizes, the frame stride and the hopper's channel index below all rest on 16
    // channels, so a bed or object added above must stop here.
    if (adm_channel_count(adm) != kLongMasterChannels) throw std::runtime_error("long master: channel count");

    // The builder writes the hopper's one block; its place takes the whole automation.
    std::string axml = adm_axml(adm);
    const std::string first = R"(<audioBlockFormat audioBlockFormatID="AB_00031001_00000001")";
    const auto from = axml.find(first);
    // When the first search finds nothing, this one starts at npos and finds nothing either, so
    // one check can follow both.
    const auto to = axml.find("</audioBlockFormat>", from);
    if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("long master: no hopper block");
    // The block count rounds down: one second gives 93 blocks, which end at sample 47616 of 48000.
    axml.replace(from, to + std::string_view("</audioBlockFormat>").size() - from, hop_blocks_xml(hop_blocks(adm_seconds), dolby));

    WavSpec spec{.sample_rate = kRate, .channels = kLongMasterChannels, .bits = 24, .format_tag = kPcm};
    // A frame takes 48 bytes, so two hours of audio come to 16,588,800,000 bytes, far beyond a
    // 32-bit RIFF size.
    spec.rf64 = true;
    spec.after_data = {{"chna", adm_chna(adm)}, {"axml", bytes_of(axml)}};
    if (dolby) {
        // A direct downmix, a manual trim and no channel bypassing the trims: a master the
        // 5.1 measurement takes.
        Seg9Spec s9;
        s9.downmix_byte = 0x80;
        Seg10Spec s10;
        s10.trims[1].mode = 0;
        s10.trim_bypass.assign(kLongMasterChannels, 0);
        s10.binaural.assign(kLongMasterChannels, 0);
        const auto dbmd = build_dbmd(typical_dbmd({}, s9, s10));
        Bytes payload(dbmd.size());
        std::ranges::transform(dbmd, payload.begin(), [](std::uint8_t v) { return std::byte{v}; });
        spec.after_data.push_back({"dbmd", std::move(payload)});
    }
    // The chunk list has the XML as bytes by now, so the text need not stay in memory through the
    // write.
    axml.clear();
    axml.shrink_to_fit();
    write_sparse_wav(path, spec, data_frames * kLongMasterChannels * 3);

    // The sound at the start of the hole.
    const auto info = open_wav(path);
    if (!info) throw std::runtime_error("long master: " + info.error().full());
    // Never more than the data chunk holds, or the tones would run over the ADM chunks behind it.
    const std::uint64_t n = std::min(sound_frames, data_frames);
    const auto left = sine(440.0, -20, kRate, n);
    const auto hop = sine(1000.0, -18, kRate, n);
    std::vector<float> frames(n * kLongMasterChannels, 0.0f);
    for (std::uint64_t f = 0; f < n; ++f) {
        frames[f * kLongMasterChannels] = left[f];
        // The bed takes channels 0 to 9, so the first object is channel 10.
        frames[f * kLongMasterChannels + 10] = hop[f];
    }
    const Bytes bytes = encode_samples(spec, frames);
    // Opening for both input and output keeps the contents; output alone would truncate the file
    // just written.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(info->data_offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("long master: cannot write the sound");
}

}  // namespace tavik::test
