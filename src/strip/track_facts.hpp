#pragma once
// Per-track facts of an ADM master, condensed from its chna and axml chunks (no samples
// are read): the worst-case linear gain the metadata can apply to each track, which
// tracks are more than a plain once-reached Objects-type object, and which reach a diffuse
// channel format. The strip planner turns them into kept kinds and worst levels; the strip
// run computes them again for the source it rewrites.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "strip/axml_index.hpp"
#include "strip/chna.hpp"
#include "strip/layout.hpp"
#include "strip/object_gains.hpp"

namespace tavik::strip {

struct ObjectTrackFacts {
    std::unordered_map<std::uint32_t, double> track_gains;  // every track with a chna entry; >= 0, may be +inf
    std::unordered_set<std::uint32_t> complex_tracks;       // a chna entry fails the plain-object test
    std::unordered_set<std::uint32_t> diffuse_tracks;       // a chna entry reaches a diffuse channel format
};

// A diffuse object may be decorrelated by a renderer; its gain is allowed this much headroom
// (about +30.1 dB).
inline constexpr double kDiffuseAllowance = 32.0;

// The facts of the source open as `file`, from the axml and chna chunks of its layout.
// Errors: "missing axml", "missing chna", the errors of reading, parsing and indexing the
// two payloads, of the gain scan, and "audioObject reference cycle through {}".
Result<ObjectTrackFacts> collect_object_track_facts(const ReadFile& file, const RiffLayout& layout);

// The ADM metadata of a source as the strip reads it: the axml payload and the chna entries.
struct AdmSource {
    std::string axml;
    std::vector<ChnaEntry> entries;
};

// Everything the strip reads of a source's ADM metadata, each payload read once: the
// payloads, the element index, the gain scan and the per-track facts. The first "axml"
// chunk ("missing axml") and the first "chna" chunk ("missing chna"), both within the
// file, are read; the chna is parsed against the layout's channel count, then the axml is
// indexed as it is read, a piece at a time, so that a payload the index refuses early is
// read only up to about its fault. Errors then come in the order of
// `collect_object_track_facts`.
struct AdmModel {
    AdmSource source;
    AxmlIndex index;
    ObjectGainScan scan;
    ObjectTrackFacts facts;
};
Result<AdmModel> read_adm_model(const ReadFile& file, const RiffLayout& layout);
// The same through an opened master (its layout from riff_layout_of).
Result<AdmModel> adm_model_of(const Master& master, const RiffLayout& layout);

// The facts from what `read_adm_model` read, `index_axml_elements` and `read_object_gains` gave
// for one file; fails only on an audioObject reference cycle.
Result<ObjectTrackFacts> object_track_facts(std::string_view axml, std::span<const ChnaEntry> entries,
                                            std::span<const AxmlElement> elements, const ObjectGainScan& scan);

// The largest channel-format gain among the audioChannelFormat elements at `positions`: its
// `format_gains` entry (1.0 without one), times 32 when it is diffuse; 0.0 when there is none.
double max_channel_format_gain(std::span<const AxmlElement> elements, const PositionSet& positions,
                               const std::unordered_map<std::string, double>& format_gains,
                               const std::unordered_set<std::string>& diffuse_formats);

}  // namespace tavik::strip
