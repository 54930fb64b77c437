/*
 * Turns a StripMaster into the axml text and chna table of one WAV file, and raw sample values
 * into that file's data bytes. strip_axml and strip_chna build their IDs from the same helpers and
 * walk objects and tracks in the same order with their own running counter, which is what makes
 * the table's references resolve in the XML. write_strip_master calls both and adds the results to
 * the WavSpec; the sample bytes come from the caller, for instance out of sample_frames.
 */
#include "support/strip_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace tavik::test {
namespace {

// IDs count in upper-case hex: object 0 is AO_1001, object 9 is AO_100A.
std::string object_id(std::size_t i) { return fmt::format("AO_{:04X}", 0x1001 + i); }
std::string pack_id(std::size_t i) { return fmt::format("AP_0003{:04X}", 0x1001 + i); }
// Carries no prefix, so that the AC_, AS_ and AT_ IDs of one track share the same digits.
std::string channel_suffix(std::size_t c) { return fmt::format("0003{:04X}", 0x1001 + c); }
// Also hex: track 10 is ATU_0000000A.
std::string uid_of(std::uint16_t track) { return fmt::format("ATU_{:08X}", track); }

}  // namespace

StripObject strip_object(std::string name, std::vector<std::uint16_t> tracks) {
    StripObject o;
    o.name = std::move(name);
    o.tracks = std::move(tracks);
    return o;
}

// Nothing is escaped: names and gain texts must already be valid XML, and the children and
// attribute knobs go in as raw markup.
std::string strip_axml(const StripMaster& master) {
    // Leaves audioContent open, so the loop can append its object references; the end tag follows
    // after the loop.
    std::string programme =
        "<audioProgramme audioProgrammeID=\"APR_1001\" audioProgrammeName=\"Fixture\">\n"
        "<audioContentIDRef>ACO_1001</audioContentIDRef>\n</audioProgramme>\n"
        "<audioContent audioContentID=\"ACO_1001\" audioContentName=\"Objects\">\n";
    std::string objects;
    std::string formats;
    // Runs on across objects: if object 0 plays two tracks, the first track of object 1 gets
    // suffix 00031003.
    std::size_t c = 0;
    for (std::size_t i = 0; i < master.objects.size(); ++i) {
        const StripObject& o = master.objects[i];
        // An object left out here is still defined below, just not referenced by the content.
        if (o.in_content) programme += fmt::format("<audioObjectIDRef>{}</audioObjectIDRef>\n", object_id(i));
        objects += fmt::format("<audioObject audioObjectID=\"{}\" audioObjectName=\"{}\"{}>\n", object_id(i), o.name,
                               o.object_attributes);
        objects += fmt::format("<audioPackFormatIDRef>{}</audioPackFormatIDRef>\n", pack_id(i));
        for (auto t : o.tracks) objects += fmt::format("<audioTrackUIDRef>{}</audioTrackUIDRef>\n", uid_of(t));
        if (!o.object_gain.empty()) objects += fmt::format("<gain>{}</gain>\n", o.object_gain);
        objects += o.object_children;
        objects += "</audioObject>\n";

        // Collects the channel, stream and track elements, which belong beside the pack and not
        // inside it, while the pack is still open for references.
        std::string own;
        std::string pack = fmt::format(
            "<audioPackFormat audioPackFormatID=\"{}\" audioPackFormatName=\"{}\" typeLabel=\"0003\" "
            "typeDefinition=\"Objects\">\n",
            pack_id(i), o.name);
        // An object with no tracks still gets a pack, but an empty one.
        for (auto t : o.tracks) {
            // Advance the counter once per track; every element of this track reuses `s`.
            const std::string s = channel_suffix(c++);
            pack += fmt::format("<audioChannelFormatIDRef>AC_{}</audioChannelFormatIDRef>\n", s);
            own += fmt::format(
                "<audioChannelFormat audioChannelFormatID=\"AC_{0}\" audioChannelFormatName=\"{1}\" typeLabel=\"0003\" "
                "typeDefinition=\"Objects\">\n"
                "<audioBlockFormat audioBlockFormatID=\"AB_{0}_00000001\">\n"
                "<cartesian>1</cartesian>\n<position coordinate=\"X\">0.0</position>\n"
                "<position coordinate=\"Y\">1.0</position>\n<position coordinate=\"Z\">0.0</position>\n",
                s, o.name);
            if (!o.block_gain.empty()) own += fmt::format("<gain>{}</gain>\n", o.block_gain);
            if (!o.diffuse.empty()) own += fmt::format("<diffuse>{}</diffuse>\n", o.diffuse);
            own += o.block_children;
            own += "</audioBlockFormat>\n</audioChannelFormat>\n";
            // Closes the reference chain: the UID names the track format and pack, the track
            // format names the stream, and the stream names the channel. The UID's 48000 and 24
            // are fixed text, whatever the WavSpec says.
            own += fmt::format(
                "<audioStreamFormat audioStreamFormatID=\"AS_{0}\" audioStreamFormatName=\"PCM_{1}\" "
                "formatLabel=\"0001\" formatDefinition=\"PCM\">\n"
                "<audioChannelFormatIDRef>AC_{0}</audioChannelFormatIDRef>\n"
                "<audioTrackFormatIDRef>AT_{0}_01</audioTrackFormatIDRef>\n</audioStreamFormat>\n"
                "<audioTrackFormat audioTrackFormatID=\"AT_{0}_01\" audioTrackFormatName=\"PCM_{1}\" "
                "formatLabel=\"0001\" formatDefinition=\"PCM\">\n"
                "<audioStreamFormatIDRef>AS_{0}</audioStreamFormatIDRef>\n</audioTrackFormat>\n"
                "<audioTrackUID UID=\"{2}\" sampleRate=\"48000\" bitDepth=\"24\">\n"
                "<audioTrackFormatIDRef>AT_{0}_01</audioTrackFormatIDRef>\n"
                "<audioPackFormatIDRef>{3}</audioPackFormatIDRef>\n</audioTrackUID>\n",
                s, o.name, uid_of(t), pack_id(i));
        }
        pack += "</audioPackFormat>\n";
        formats += pack + own;
    }
    programme += "</audioContent>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ebuCoreMain xmlns=\"urn:ebu:metadata-schema:ebuCore_2014\">\n<coreMetadata>\n<format>\n"
           "<audioFormatExtended>\n" +
           programme + objects + formats + master.extra_elements +
           "</audioFormatExtended>\n</format>\n</coreMetadata>\n</ebuCoreMain>\n";
}

// Any change to the order or counting in strip_axml must be made here too, or the rows will name
// another track's format.
Bytes strip_chna(const StripMaster& master) {
    std::vector<Bytes> rows;
    std::size_t c = 0;
    for (std::size_t i = 0; i < master.objects.size(); ++i)
        for (auto t : master.objects[i].tracks)
            rows.push_back(chna_entry(t, uid_of(t), "AT_" + channel_suffix(c++) + "_01", pack_id(i)));
    return chna_payload(rows);
}

Bytes sample_frames(const WavSpec& spec, std::size_t frames,
                    const std::function<double(std::size_t, std::size_t)>& value) {
    ByteBuilder b;
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t ch = 0; ch < spec.channels; ++ch) {
            // Called in file order, all channels of frame 0 first, which matters to a callback
            // that keeps state.
            const double v = value(ch, f);
            if (spec.format_tag == kFloat) {
                // With the float tag, any depth other than 64 is written as 32-bit.
                if (spec.bits == 64) b.f64(v);
                else b.f32(static_cast<float>(v));
                continue;
            }
            const double full = std::ldexp(1.0, spec.bits - 1);
            // Full scale is 2^(bits-1), one step more than the largest positive code. At 16 bits,
            // 1.0 rounds to 32768 and is clamped to 32767, -1.0 stays at -32768, and 0.5 gives
            // 16384.
            const double q = std::clamp(std::round(v * full), -full, full - 1);
            const auto x = static_cast<std::int64_t>(q);
            // The cast to unsigned wraps, which keeps the two's complement bits: -1 becomes
            // 0xFFFF.
            if (spec.bits == 16) b.u16(static_cast<std::uint16_t>(x));
            else if (spec.bits == 24) b.u24(static_cast<std::uint32_t>(x));
            else if (spec.bits == 32) b.u32(static_cast<std::uint32_t>(x));
            else throw std::runtime_error("sample_frames: unsupported bits");
        }
    return b.bytes;
}

// `spec` is a copy, so the caller's chunk list stays as it was. chna and axml go behind any chunks
// already in `after_data`, and `data` must already be in the spec's sample format.
void write_strip_master(const std::filesystem::path& path, WavSpec spec, const StripMaster& master,
                        const Bytes& data) {
    spec.after_data.push_back({"chna", strip_chna(master)});
    spec.after_data.push_back({"axml", bytes_of(strip_axml(master))});
    write_wav_bytes(path, spec, data);
}

}  // namespace tavik::test
