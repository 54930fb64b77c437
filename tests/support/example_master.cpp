/*
 * Writes a demonstration master in one pass: it describes the bed and four objects, makes one
 * audio channel for each bed channel and object, builds the `dbmd` chunk and hands everything to
 * write_adm_wav. The parts are matched by position, so objects, audio channels and binaural
 * entries must stay in the same order.
 */
#include "support/example_master.hpp"

#include <cmath>
#include <vector>

#include "support/adm_builder.hpp"
#include "support/dbmd_builder.hpp"
#include "support/signals.hpp"

namespace tavik::test {

void write_example_master(const std::filesystem::path& path, const ExampleMasterSpec& spec) {
    constexpr std::uint32_t rate = 48000;
    // The cast drops a fractional frame; 12 seconds gives 576000.
    const auto frames = static_cast<std::size_t>(spec.seconds * rate);

    AdmSpec adm;
    adm.bed = bed_channels(BedLayout::seven_one_two, LabelFamily::dolby);
    adm.objects.push_back({spec.vocal_name, {cartesian_block(0.0, spec.seconds, {0.0f, 1.0f, 0.0f})}, "near"});
    // Three equal blocks meet end to end: at 12 seconds they start at 0, 4 and 8.
    adm.objects.push_back({"Swirl",
                           {cartesian_block(0.0, spec.seconds / 3, {-1.0f, 1.0f, 0.0f}),
                            cartesian_block(spec.seconds / 3, spec.seconds / 3, {1.0f, 0.0f, 0.5f}),
                            cartesian_block(2 * spec.seconds / 3, spec.seconds / 3, {-1.0f, -1.0f, 1.0f})},
                           "mid"});
    adm.objects.push_back({"Spare FX 1", {cartesian_block(0.0, spec.seconds, {1.0f, -1.0f, 0.0f})}, "far"});
    adm.objects.push_back({"Spare FX 2", {cartesian_block(0.0, spec.seconds, {-1.0f, -1.0f, 0.0f})}, "far"});

    const std::size_t bed = adm.bed.size();
    std::vector<std::vector<float>> channels;
    for (std::size_t c = 0; c < bed; ++c) {
        // Index 3 is the LFE in the bed's order; it gets a low tone 6 dB below the bed level, -32
        // by default.
        const bool lfe = c == 3;
        channels.push_back(lfe ? sine(50.0, spec.level_dbfs - 6.0, rate, frames)
                               : pink_noise(frames, spec.level_dbfs, 1000 + c));
    }
    channels.push_back(sine(440.0, spec.level_dbfs + 4.0, rate, frames));  // Vocal
    channels.push_back(pink_noise(frames, spec.level_dbfs, 77));           // Swirl
    channels.push_back(silence(frames));                                   // Spare FX 1
    channels.push_back(silence(frames));                                   // Spare FX 2

    Seg10Spec s10;
    s10.binaural = {0x81, 0x80, 0x81, 0x82, 0x82};  // bed, then one byte per object
    // The per-channel form repeats the bed's 0x81 for each bed channel, then adds the four object
    // bytes: ten bed channels give 14 entries instead of 5.
    if (spec.binaural_per_channel) {
        s10.binaural.assign(bed, 0x81);
        s10.binaural.insert(s10.binaural.end(), {0x80, 0x81, 0x82, 0x82});
    }
    WavSpec base;
    base.sample_rate = rate;
    // Dialnorm -24 dB, and 24 fps in segment 9 so the timecode rows have a rate to check.
    const auto dbmd = build_dbmd(typical_dbmd({.dialnorm_code = 24}, {.frame_rate_code = 2}, s10));
    base.after_data.push_back({"dbmd", as_chunk_bytes(dbmd)});
    write_adm_wav(path, adm, interleave(channels), base);
}

}  // namespace tavik::test
