#pragma once
// The rows about the delivery around the audio: the file name against a label's naming
// rules, the `.atmos` package that 96 kHz deliveries need, the timecode frame rate, and
// the distributors' "Deliverable format" row for files that are no complete ADM BWF.
#include <optional>
#include <string>
#include <string_view>

#include "qc/check_input.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"

namespace tavik {

CheckItem file_naming_row(const DeliverySpec& spec, const std::optional<std::string>& file_name);
CheckItem damf_package_row(const DeliverySpec& spec, const FileProbe& probe, AtmosSiblingState atmos_sibling);
// Only for targets with a frame rate: the master's programme timecode against the target's.
std::optional<CheckItem> timecode_frame_rate_row(const DeliverySpec& spec, const ProgrammeTimecode& timecode);
// The distributors' row for a WAV without ADM or a coded MP4.
CheckItem distributor_format_row(const FileProbe& probe);

// A character as a naming violation shows it: between single quotes, a quote or backslash
// behind a backslash, controls and noncharacters as \u{hex}.
std::string quoted_name_char(char32_t c);

// The frame-rate row of a master whose .atmos master could not be read: a Fail naming it and
// the error, for the user to mend the share or the file (what was not read was not checked).
CheckItem atmos_master_unreadable_row(std::string_view expected, const FrameRateUnknown& unknown);

// "24 fps" for a whole rate, else three decimals ("23.976 fps").
std::string frame_rate_text(double fps);

}  // namespace tavik
