/*
 * Turns numeric codes into display text and condenses a probe into one line. Each table is indexed
 * by the code itself behind a bound check, and a code outside it yields text containing the
 * number, so no lookup fails. describe_iamf builds on the profile names and on the element labels.
 */
#include "readers/iamf_names.hpp"

#include <fmt/format.h>

namespace tavik {

std::string iamf_profile_name(std::uint8_t profile) {
    switch (profile) {
        case 0: return "Simple";
        case 1: return "Base";
        case 2: return "Base-Enhanced";
        default: return fmt::format("profile {} (unknown)", profile);
    }
}

std::string sound_system_name(std::uint8_t ss) {
    // The position is the code, so entries must keep their places: 9 gives "7.1.4 (J, 4+7+0)" and
    // 12 gives "Mono (0+1+0)". The bound below must match the array's length.
    static constexpr const char* kNames[14] = {
        "Stereo (A, 0+2+0)", "5.1 (B, 0+5+0)", "5.1.2 (C, 2+5+0)", "5.1.4 (D, 4+5+0)", "E (4+5+1)",
        "F (3+7+0)",         "G (4+9+0)",      "H (9+10+3)",       "7.1 (I, 0+7+0)",   "7.1.4 (J, 4+7+0)",
        "7.1.2",             "3.1.2",          "Mono (0+1+0)",     "9.1.6"};
    if (ss < 14) return kNames[ss];
    return fmt::format("reserved sound system {}", ss);
}

IamfLayoutName loudspeaker_layout_name(std::uint8_t code) {
    struct Entry {
        const char* label;
        std::uint16_t channels;
    };
    static constexpr Entry kLayouts[10] = {{"Mono", 1},  {"Stereo", 2}, {"5.1", 6},   {"5.1.2", 8}, {"5.1.4", 10},
                                           {"7.1", 8},   {"7.1.2", 10}, {"7.1.4", 12}, {"3.1.2", 6}, {"Binaural", 2}};
    if (code < 10) return {kLayouts[code].label, kLayouts[code].channels};
    // The actual layout is named by a second code, looked up in expanded_layout_name, so no
    // channel count can be given from this one.
    if (code == 15) return {"Expanded", std::nullopt};
    return {fmt::format("reserved layout {}", code), std::nullopt};
}

IamfLayoutName expanded_layout_name(std::uint8_t code) {
    struct Entry {
        const char* label;
        std::uint16_t channels;
    };
    static constexpr Entry kLayouts[13] = {{"LFE", 1},       {"Stereo-S", 2},  {"Stereo-SS", 2}, {"Stereo-RS", 2},
                                           {"Stereo-TF", 2}, {"Stereo-TB", 2}, {"Top-4ch", 4},   {"3.0", 3},
                                           {"9.1.6", 16},    {"Stereo-F", 2},  {"Stereo-Si", 2}, {"Stereo-TpSi", 2},
                                           {"Top-6ch", 6}};
    if (code < 13) return {kLayouts[code].label, kLayouts[code].channels};
    if (code < 20) return {fmt::format("IAMF v2.0-only expanded layout {}", code), std::nullopt};
    return {fmt::format("reserved expanded layout {}", code), std::nullopt};
}

std::vector<std::string> audio_element_labels(std::span<const IamfAudioElement> elements) {
    std::vector<std::string> labels;
    labels.reserve(elements.size());
    for (const auto& e : elements) {
        // An element with the layers Stereo and 5.1 is labelled "5.1". The kind is left for
        // elements that have neither layers nor an ambisonics order.
        if (!e.layers.empty()) labels.push_back(e.layers.back().label);
        else if (e.ambisonics_order) labels.push_back(fmt::format("ambisonics order {}", *e.ambisonics_order));
        else labels.push_back(e.kind);
    }
    return labels;
}

std::string describe_iamf(const IamfProbe& probe) {
    const std::string profile = probe.primary_profile ? iamf_profile_name(*probe.primary_profile) : "?";
    const auto labels = audio_element_labels(probe.audio_elements);
    // Labels keep the order of the elements, as in "5.1 + Stereo". Joining an empty list would
    // leave a gap between the separators, hence the substitute text.
    const std::string elements = labels.empty() ? "no audio element" : fmt::format("{}", fmt::join(labels, " + "));
    return fmt::format("{} profile \u00B7 {} \u00B7 {} mix presentation(s)", profile, elements,
                       probe.mix_presentations.size());
}

}  // namespace tavik
