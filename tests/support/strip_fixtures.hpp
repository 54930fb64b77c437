#pragma once
// Small ADM masters for the silent-object strip: a WAV of any format with a chna and an
// axml built from a list of objects, each object with its own pack, channel formats,
// stream and track formats and one audioTrackUID per track. Knobs per object put gains,
// diffuseness, attributes and children where a case needs them; `extra_elements` adds
// hand-written ADM elements.
//
// IDs: object i (0-based) is AO_{1001+i} with pack AP_0003{1001+i}; its k-th track over
// all objects (counter c, 0-based) has AC_0003{1001+c}, AS_0003{1001+c} and
// AT_0003{1001+c}_01; the track's UID is ATU_{track, 8 hex digits}. A track belongs to at
// most one object. The programme APR_1001 holds the content ACO_1001, which lists every
// object whose `in_content` is set. Hand-made chna tables come from `chna_entry` and
// `chna_payload` of the ADM builder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/adm_builder.hpp"
#include "support/wav_writer.hpp"

namespace tavik::test {

struct StripObject {
    std::string name;                    // audioObjectName
    std::vector<std::uint16_t> tracks;   // the 1-based tracks it plays
    std::string object_gain;             // text of a <gain> child of the audioObject; empty: none
    std::string block_gain;              // text of the block <gain> of its channel formats; empty: none
    std::string diffuse;                 // text of the block <diffuse>; empty: none
    std::string object_attributes;       // appended to the start tag, e.g. ` interact="1"`
    std::string object_children;         // appended inside the audioObject
    std::string block_children;          // appended inside each audioBlockFormat
    bool in_content = true;              // listed by the content ACO_1001
};

// An object named `name` that plays `tracks`, with no other knob set.
StripObject strip_object(std::string name, std::vector<std::uint16_t> tracks);

struct StripMaster {
    std::vector<StripObject> objects;
    std::string extra_elements;          // appended inside audioFormatExtended
};

// The axml text and the chna payload (one entry per object track, in object order).
std::string strip_axml(const StripMaster& master);
Bytes strip_chna(const StripMaster& master);

// Interleaved frames of raw sample bytes in the WavSpec's format, from a per-sample value:
// integer PCM rounds value x 2^(bits-1) half away from zero; 64-bit float keeps the double.
Bytes sample_frames(const WavSpec& spec, std::size_t frames,
                    const std::function<double(std::size_t channel, std::size_t frame)>& value);

// Write a master: `spec` with chna and axml added after the data chunk.
void write_strip_master(const std::filesystem::path& path, WavSpec spec, const StripMaster& master,
                        const Bytes& data);

}  // namespace tavik::test
