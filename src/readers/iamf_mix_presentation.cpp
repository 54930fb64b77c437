/*
 * Reads one mix presentation descriptor into a local record and appends that record to the probe
 * only once the whole body has been read. One cursor runs through the fields, so values nobody
 * keeps are still read to reach what follows. Problem lines are gathered locally and handed over
 * at the end, whereas cautions go straight to the probe and stay there even if a later field
 * fails.
 */
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/try.hpp"
#include "readers/iamf_names.hpp"
#include "readers/iamf_obu.hpp"

namespace tavik {
namespace {

// The cast to a signed type has to come before the division: 0xE900 is -5888 as a signed value and
// gives -23.0, where the unsigned value would give 233.0.
double q7_8(std::uint16_t raw) { return static_cast<double>(static_cast<std::int16_t>(raw)) / 256.0; }

}  // namespace

Status parse_iamf_mix_presentation(IamfBitReader& r, IamfProbe& probe, IamfParseState& state) {
    IamfMixPresentation mix;
    std::vector<std::string> problems;
    TRY_ASSIGN(id, read_leb128(r));
    mix.id = id;
    TRY_ASSIGN(count_label, read_leb128(r));
    // The languages all precede the texts, hence two loops. The same count also governs the labels
    // of every audio element further down, where it is not repeated.
    for (std::uint64_t i = 0; i < count_label; ++i) TRY(read_iamf_string(r));  // annotations_language
    for (std::uint64_t i = 0; i < count_label; ++i) {
        TRY_ASSIGN(text, read_iamf_string(r));
        mix.annotations.push_back(std::move(text));
    }
    TRY_ASSIGN(num_sub_mixes, read_leb128(r));
    if (num_sub_mixes == 0) problems.push_back(fmt::format("mix presentation {}: no sub-mix", id));
    for (std::uint64_t s = 0; s < num_sub_mixes; ++s) {
        IamfSubMix sub;
        TRY_ASSIGN(num_elements, read_leb128(r));
        if (num_elements == 0) problems.push_back(fmt::format("mix presentation {}: a sub-mix with no audio element", id));
        for (std::uint64_t e = 0; e < num_elements; ++e) {
            TRY_ASSIGN(element_id, read_leb128(r));
            sub.audio_element_ids.push_back(element_id);
            for (std::uint64_t i = 0; i < count_label; ++i) TRY(read_iamf_string(r));
            TRY_ASSIGN(mode, r.read_bits(2));
            // Fills up the byte begun by the two mode bits; skip_bytes below needs a byte
            // boundary.
            TRY(r.read_bits(6));
            sub.headphones_rendering_modes.push_back(static_cast<std::uint8_t>(mode));
            TRY_ASSIGN(ext_size, read_leb128(r));
            TRY(r.skip_bytes(ext_size));
            TRY(read_iamf_param_definition(r, 0, state));  // element_mix_gain
            TRY_ASSIGN(element_gain, r.read_u16());          // default_mix_gain
            if (static_cast<std::int16_t>(element_gain) == kIamfMutingGain)
                probe.cautions.push_back(fmt::format(
                        "mix presentation {}: audio element {} is muted by its default mix gain of -128 dB", id,
                        element_id));
        }
        // Sorting a copy keeps the ids in step with headphones_rendering_modes. Ids 7, 3, 7 sort
        // to 3, 7, 7, which puts the repeat side by side. The test covers one sub-mix, so an
        // element used in two sub-mixes is not reported.
        auto sorted = sub.audio_element_ids;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            problems.push_back(fmt::format("mix presentation {}: an audio element is referenced twice", id));
        TRY(read_iamf_param_definition(r, 0, state));  // output_mix_gain
        TRY_ASSIGN(output_gain, r.read_u16());
        if (static_cast<std::int16_t>(output_gain) == kIamfMutingGain)
            probe.cautions.push_back(
                    fmt::format("mix presentation {}: the mix is muted by its default output mix gain of -128 dB", id));
        TRY_ASSIGN(num_layouts, read_leb128(r));
        for (std::uint64_t l = 0; l < num_layouts; ++l) {
            IamfLayoutLoudness lay;
            TRY_ASSIGN(layout_type, r.read_bits(2));
            lay.layout_type = static_cast<std::uint8_t>(layout_type);
            if (layout_type == 2) {
                TRY_ASSIGN(sound_system, r.read_bits(4));
                // Both branches use up exactly one byte: 2 + 4 + 2 bits here, 2 + 6 bits for the
                // other types.
                TRY(r.read_bits(2));
                lay.sound_system = static_cast<std::uint8_t>(sound_system);
            } else {
                TRY(r.read_bits(6));
            }
            TRY_ASSIGN(info_type, r.read_u8());
            TRY_ASSIGN(integrated, r.read_u16());
            TRY_ASSIGN(digital_peak, r.read_u16());
            lay.info_type = info_type;
            lay.integrated_lkfs = q7_8(integrated);
            lay.digital_peak_dbfs = q7_8(digital_peak);
            // The low two bits each announce one optional part, and a value above 3 means some
            // higher bit is set, which brings a sized block. With info_type 5 the true peak is
            // read, the anchors are absent and the sized block is skipped.
            if (info_type & 1) {
                TRY_ASSIGN(true_peak, r.read_u16());
                lay.true_peak_dbtp = q7_8(true_peak);
            }
            if (info_type & 2) {
                TRY_ASSIGN(anchors, r.read_u8());
                for (unsigned a = 0; a < anchors; ++a) {
                    TRY(r.read_u8());
                    TRY(r.read_u16());
                }
            }
            if (info_type > 3) {
                TRY_ASSIGN(size, read_leb128(r));
                TRY(r.skip_bytes(size));
            }
            if (layout_type == 2) {
                lay.label = sound_system_name(*lay.sound_system);
            } else if (layout_type == 3) {
                lay.label = "Binaural";
            } else {
                lay.label = fmt::format("reserved layout type {}", layout_type);
                // A reserved type is reported but its layout is kept, since its loudness fields
                // were read like those of the other types.
                problems.push_back(fmt::format("mix presentation {}: reserved layout_type {}", id, layout_type));
            }
            sub.layouts.push_back(std::move(lay));
        }
        mix.sub_mixes.push_back(std::move(sub));
    }
    // Ids are unique here: the repeat rule turned away later descriptors with this id.
    for (auto& p : problems) add_iamf_problem(probe, state, std::move(p));
    probe.mix_presentations.push_back(std::move(mix));
    return {};
}

}  // namespace tavik
