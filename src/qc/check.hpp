#pragma once
// The per-file check: one analysed deliverable against one delivery target, as named rows
// with Pass, Warn, Fail or Skip.
//
//   SpecReport r = check_spec(spec, CheckInput{.probe = probe, .loudness = loudness, .lfe = lfe,
//                                             .levels = levels, .file_name = check_file_name(probe.path)});
//
// IAMF targets judge IAMF files only, and every other target ADM masters only; a file of
// the other family gets the single "Deliverable format" row. On the ADM path the rows come
// in a fixed order (format and layout, LFE band, objects and channels, size, silence and
// height, loudness and sync, naming and package, film pass, distributor format row).
// The check never fails and reads no file: the programme-start timecode comes in the input,
// as the master was read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qc/check_input.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"
#include "readers/probe.hpp"

namespace tavik {

// The check of one file against one target. Never fails.
SpecReport check_spec(const DeliverySpec& spec, const CheckInput& in);

// The last component of a path as text; none when there is none or it is not valid UTF-8.
std::optional<std::string> check_file_name(std::string_view path);

// ---- Silent objects and the file-size advice ------------------------------------------

// The "File size" note once the strip planner has said how many flagged objects it can
// remove and how many stay; none when the target caps no file size.
std::optional<std::string> file_size_advisory(const DeliverySpec& spec, const FileProbe& probe,
                                              std::uint64_t removable, std::uint64_t kept);

}  // namespace tavik
