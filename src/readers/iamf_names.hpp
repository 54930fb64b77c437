#pragma once
// The names of IAMF codes (profiles, sound systems, loudspeaker layouts) and the short
// texts made of a stream's description. The descriptor readers label what they read with
// them; the report and the album view show them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "readers/iamf_types.hpp"

namespace tavik {

// 0 "Simple", 1 "Base", 2 "Base-Enhanced", else "profile {n} (unknown)".
std::string iamf_profile_name(std::uint8_t profile);
// The sound systems of layout_type 2; 14 and 15 are "reserved sound system {n}".
std::string sound_system_name(std::uint8_t sound_system);

struct IamfLayoutName {
    std::string label;
    std::optional<std::uint16_t> channels;
};
// loudspeaker_layout codes 0..15 (10..14 reserved; 15 is "Expanded" with no count).
IamfLayoutName loudspeaker_layout_name(std::uint8_t code);
// expanded_loudspeaker_layout codes (13..19 v2.0-only, 20..255 reserved).
IamfLayoutName expanded_layout_name(std::uint8_t code);

// One label per element: its last layer's label, else "ambisonics order {n}", else its kind.
std::vector<std::string> audio_element_labels(std::span<const IamfAudioElement> elements);
// "{profile} profile · {elements} · {n} mix presentation(s)".
std::string describe_iamf(const IamfProbe& probe);

}  // namespace tavik
