/*
 * Builds ADM test masters from an AdmSpec: XML text that describes a bed and objects, a binary
 * table that ties WAV tracks to that text, and the WAV file that carries both. adm_axml and
 * adm_chna run separately but must name the same things, so both take their IDs from bed_ids and
 * object_ids, by position in the spec. Times and modes given as text go in unescaped and
 * unchecked. write_adm_wav sets the channel count and sample rate, appends the two chunks and
 * hands over to write_wav.
 */
#include "support/adm_builder.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace tavik::test {
namespace {

// The IDs along one track's chain of references. All bed channels share one pack, while each
// object has a pack of its own.
struct Ids {
    std::string pack, channel, stream, track, uid;
};

// Bed channel i (0-based) or object k (0-based).
Ids bed_ids(std::size_t i) {
    // IDs count up in hex from 0x1001, so i = 0 gives AC_00011001 and i = 15 gives AC_00011010.
    // The UID is hex as well: the tenth channel, i = 9, is ATU_0000000a.
    const auto n = static_cast<unsigned>(0x1001 + i);
    return {"AP_00011001", fmt::format("AC_0001{:04x}", n), fmt::format("AS_0001{:04x}", n),
            fmt::format("AT_0001{:04x}_01", n), fmt::format("ATU_{:08x}", i + 1)};
}

// Objects start again at 0x1001, since the digits 0003 keep them apart from the bed's 0001. A UID
// has no such digits, so its count runs on after the bed: with a bed of 10, the first object gets
// AP_00031001 and ATU_0000000b.
Ids object_ids(std::size_t k, std::size_t bed_size) {
    const auto n = static_cast<unsigned>(0x1001 + k);
    return {fmt::format("AP_0003{:04x}", n), fmt::format("AC_0003{:04x}", n), fmt::format("AS_0003{:04x}", n),
            fmt::format("AT_0003{:04x}_01", n), fmt::format("ATU_{:08x}", bed_size + k + 1)};
}

// Gives the shortest text that reads back as the same double, so 0.01 is written as 0.01.
std::string num(double v) { return fmt::format("{}", v); }

// Text for an attribute value or element content.
std::string esc(std::string_view s) {
    // Each input character is replaced once and the output is not scanned again, so the ampersand
    // of a replacement is not itself escaped. Apostrophes can stay, because the attributes here
    // stand in double quotes.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Shared by bed and object blocks. The values are formatted as floats, not widened to double
// first, so 0.2f comes out as 0.2 without a tail of extra digits.
void cartesian_position(std::string& out, const std::array<float, 3>& p) {
    out += "<cartesian>1</cartesian>";
    out += fmt::format(R"(<position coordinate="X">{}</position>)", p[0]);
    out += fmt::format(R"(<position coordinate="Y">{}</position>)", p[1]);
    out += fmt::format(R"(<position coordinate="Z">{}</position>)", p[2]);
}

// Appends one block of an object's channel. Unset options leave no element or attribute behind, so
// a default AdmBlockSpec gives an empty block with only its ID.
void block_xml(std::string& out, const std::string& channel_id, std::size_t index, const AdmBlockSpec& b) {
    // Dropping the three characters "AC_" leaves the channel's digits, and blocks count from 1:
    // index 0 in AC_00031001 becomes AB_00031001_00000001.
    out += fmt::format(R"(<audioBlockFormat audioBlockFormatID="AB_{}_{:08x}")", channel_id.substr(3), index + 1);
    // The text form wins when both are set, so a test can replace the time of a block made by
    // cartesian_block without clearing rtime. The duration follows the same rule.
    if (b.rtime_text) out += fmt::format(R"( rtime="{}")", *b.rtime_text);
    else if (b.rtime) out += fmt::format(R"( rtime="{}")", adm_time(*b.rtime));
    if (b.duration_text) out += fmt::format(R"( duration="{}")", *b.duration_text);
    else if (b.duration) out += fmt::format(R"( duration="{}")", adm_time(*b.duration));
    out += ">";
    if (b.position) cartesian_position(out, *b.position);
    // Independent of the Cartesian position above: a block with both set gets both groups of
    // position elements.
    if (b.polar) {
        out += fmt::format(R"(<position coordinate="azimuth">{}</position>)", (*b.polar)[0]);
        out += fmt::format(R"(<position coordinate="elevation">{}</position>)", (*b.polar)[1]);
        out += fmt::format(R"(<position coordinate="distance">{}</position>)", (*b.polar)[2]);
    }
    if (b.gain) {
        if (b.gain_in_db) out += fmt::format(R"(<gain gainUnit="dB">{}</gain>)", *b.gain);
        else out += fmt::format("<gain>{}</gain>", *b.gain);
    }
    // The length is an attribute of this element, so interpolation_length without jump_position
    // writes nothing. The same holds below for azimuth_range without divergence and max_distance
    // without channel_lock.
    if (b.jump_position) {
        if (b.interpolation_length)
            out += fmt::format(R"(<jumpPosition interpolationLength="{}">1</jumpPosition>)", num(*b.interpolation_length));
        else out += "<jumpPosition>1</jumpPosition>";
    }
    if (b.divergence) {
        if (b.azimuth_range)
            out += fmt::format(R"(<objectDivergence azimuthRange="{}">{}</objectDivergence>)", *b.azimuth_range,
                               *b.divergence);
        else out += fmt::format("<objectDivergence>{}</objectDivergence>", *b.divergence);
    }
    if (b.channel_lock) {
        if (b.max_distance)
            out += fmt::format(R"(<channelLock maxDistance="{}">1</channelLock>)", *b.max_distance);
        else out += "<channelLock>1</channelLock>";
    }
    if (!b.zone_exclusion.empty()) {
        out += "<zoneExclusion>";
        for (const auto& z : b.zone_exclusion)
            out += fmt::format(R"(<zone minX="{}" maxX="{}" minY="{}" maxY="{}" minZ="{}" maxZ="{}"/>)", z[0], z[1],
                               z[2], z[3], z[4], z[5]);
        out += "</zoneExclusion>";
    }
    out += "</audioBlockFormat>";
}

// Writes the stream and track formats that link a channel to its track. They refer to each other,
// the stream to channel and track, the track back to the stream, so both must come from the same
// Ids.
void format_chain(std::string& out, const Ids& ids, bool track_ref_first) {
    out += fmt::format(R"(<audioStreamFormat audioStreamFormatID="{}" audioStreamFormatName="PCM" formatLabel="0001" formatDefinition="PCM">)",
                       ids.stream);
    const std::string channel_ref = fmt::format("<audioChannelFormatIDRef>{}</audioChannelFormatIDRef>", ids.channel);
    const std::string track_ref = fmt::format("<audioTrackFormatIDRef>{}</audioTrackFormatIDRef>", ids.track);
    // Only the order of the two references changes; the content is the same either way.
    out += track_ref_first ? track_ref + channel_ref : channel_ref + track_ref;
    out += "</audioStreamFormat>";
    out += fmt::format(R"(<audioTrackFormat audioTrackFormatID="{}" audioTrackFormatName="PCM" formatLabel="0001" formatDefinition="PCM">)"
                       "<audioStreamFormatIDRef>{}</audioStreamFormatIDRef></audioTrackFormat>",
                       ids.track, ids.stream);
}

// Writes exactly `width` bytes: longer text is cut, shorter text is filled with zeros. Text that
// fills the field gets no terminator, as with the 12 characters of ATU_00000001 in a field of 12.
void put_field(Bytes& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<std::byte>(text[i]) : std::byte{0});
}

}  // namespace

// Row order matters: a channel's place in the returned vector decides its IDs and its track.
// Reordering a table therefore moves channels to other tracks in every test that uses the layout.
std::vector<BedChannel> bed_channels(BedLayout layout, LabelFamily family) {
    struct Row {
        const char* itu;
        const char* dolby;
        const char* dolby_name;
        const char* itu_name;
        std::array<float, 3> pos;
    };
    static const Row k51[] = {
        {"M+030", "RC_L", "RoomCentricLeft", "FrontLeft", {-1, 1, 0}},
        {"M-030", "RC_R", "RoomCentricRight", "FrontRight", {1, 1, 0}},
        {"M+000", "RC_C", "RoomCentricCenter", "FrontCentre", {0, 1, 0}},
        {"LFE1", "RC_LFE", "RoomCentricLFE", "LowFrequencyEffects", {-1, 1, -1}},
        {"M+110", "RC_Ls", "RoomCentricLeftSurround", "SurroundLeft", {-1, -0.5f, 0}},
        {"M-110", "RC_Rs", "RoomCentricRightSurround", "SurroundRight", {1, -0.5f, 0}},
    };
    static const Row k71[] = {
        {"M+030", "RC_L", "RoomCentricLeft", "FrontLeft", {-1, 1, 0}},
        {"M-030", "RC_R", "RoomCentricRight", "FrontRight", {1, 1, 0}},
        {"M+000", "RC_C", "RoomCentricCenter", "FrontCentre", {0, 1, 0}},
        {"LFE1", "RC_LFE", "RoomCentricLFE", "LowFrequencyEffects", {-1, 1, -1}},
        {"M+090", "RC_Lss", "RoomCentricLeftSideSurround", "SideLeft", {-1, 0, 0}},
        {"M-090", "RC_Rss", "RoomCentricRightSideSurround", "SideRight", {1, 0, 0}},
        {"M+135", "RC_Lrs", "RoomCentricLeftRearSurround", "BackLeft", {-1, -1, 0}},
        {"M-135", "RC_Rrs", "RoomCentricRightRearSurround", "BackRight", {1, -1, 0}},
    };
    static const Row k2[] = {
        {"U+090", "RC_Lts", "RoomCentricLeftTopSurround", "TopSideLeft", {-1, 0, 1}},
        {"U-090", "RC_Rts", "RoomCentricRightTopSurround", "TopSideRight", {1, 0, 1}},
    };
    static const Row k4[] = {
        {"U+045", "RC_Ltf", "RoomCentricLeftTopFront", "TopFrontLeft", {-1, 1, 1}},
        {"U-045", "RC_Rtf", "RoomCentricRightTopFront", "TopFrontRight", {1, 1, 1}},
        {"U+135", "RC_Ltr", "RoomCentricLeftTopRear", "TopBackLeft", {-1, -1, 1}},
        {"U-135", "RC_Rtr", "RoomCentricRightTopRear", "TopBackRight", {1, -1, 1}},
    };
    // Both larger layouts start with the eight rows of k71 and add their height rows at the end: 8
    // + 2 = 10 channels for 7.1.2, 8 + 4 = 12 for 7.1.4.
    std::vector<Row> rows;
    if (layout == BedLayout::five_one) {
        rows.assign(std::begin(k51), std::end(k51));
    } else {
        rows.assign(std::begin(k71), std::end(k71));
        if (layout == BedLayout::seven_one_two) rows.insert(rows.end(), std::begin(k2), std::end(k2));
        else rows.insert(rows.end(), std::begin(k4), std::end(k4));
    }
    std::vector<BedChannel> out;
    for (const Row& r : rows) {
        if (family == LabelFamily::itu) out.push_back({r.itu, r.itu_name, r.pos});
        else out.push_back({r.dolby, r.dolby_name, r.pos});
    }
    return out;
}

AdmBlockSpec cartesian_block(double rtime, double duration, std::array<float, 3> position) {
    AdmBlockSpec b;
    b.rtime = rtime;
    // A duration of 0 stays unset, so block_xml writes no duration attribute at all instead of one
    // of zero length.
    if (duration > 0.0) b.duration = duration;
    b.position = position;
    return b;
}

std::string adm_time(double seconds) {
    // Rounding comes before the split into fields, so a carry reaches the seconds and minutes:
    // 59.999999 becomes 6000000 units, which is 00:01:00.00000. The count is unsigned, so
    // `seconds` must not be negative.
    const auto hundred_thousandths = static_cast<std::uint64_t>(std::llround(seconds * 100000.0));
    const std::uint64_t whole = hundred_thousandths / 100000;
    // For 3661.5 s, `whole` is 3661, giving 01:01:01 and the fraction 50000. Hours do not wrap at
    // 24.
    return fmt::format("{:02}:{:02}:{:02}.{:05}", whole / 3600, (whole / 60) % 60, whole % 60,
                       hundred_thousandths % 100000);
}

// One track per bed channel and one per object. The sum must fit in 16 bits.
std::uint16_t adm_channel_count(const AdmSpec& spec) {
    return static_cast<std::uint16_t>(spec.bed.size() + spec.objects.size());
}

// Writes the document from the top of the reference chain down: programme, content, objects,
// packs, channels, streams with tracks, then UIDs. Within each group the bed comes before the
// objects, an order that every_number_axml relies on when it searches for the first channel.
std::string adm_axml(const AdmSpec& spec) {
    const std::size_t nb = spec.bed.size();
    std::string x = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    "\n"
                    R"(<ebuCoreMain xmlns="urn:ebu:metadata-schema:ebuCore_2016" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xml:lang="en">)"
                    "<coreMetadata><format><audioFormatExtended>\n";
    x += R"(<audioProgramme audioProgrammeID="APR_1001" audioProgrammeName="Programme")";
    if (spec.programme_start) x += fmt::format(R"( start="{}")", *spec.programme_start);
    x += "><audioContentIDRef>ACO_1001</audioContentIDRef></audioProgramme>\n";
    x += R"(<audioContent audioContentID="ACO_1001" audioContentName="Content">)";
    // Without a bed, this reference, the bed's audioObject and its pack are all left out together,
    // so no reference points at a missing element.
    if (nb) x += "<audioObjectIDRef>AO_1001</audioObjectIDRef>";
    // AO_1001 stays reserved for the bed even when there is none, so the first object is AO_1002
    // in both cases. The same sum is used again for the audioObject elements below.
    for (std::size_t k = 0; k < spec.objects.size(); ++k)
        x += fmt::format("<audioObjectIDRef>AO_{:04x}</audioObjectIDRef>", 0x1002 + k);
    x += "</audioContent>\n";

    // Objects: the bed as one, then one per object.
    if (nb) {
        x += R"(<audioObject audioObjectID="AO_1001" audioObjectName="Bed")";
        if (spec.bed_binaural_render_mode) x += fmt::format(R"( binauralRenderMode="{}")", *spec.bed_binaural_render_mode);
        x += "><audioPackFormatIDRef>AP_00011001</audioPackFormatIDRef>";
        // The one bed object lists the UIDs of all its channels, in track order.
        for (std::size_t i = 0; i < nb; ++i) x += fmt::format("<audioTrackUIDRef>{}</audioTrackUIDRef>", bed_ids(i).uid);
        x += "</audioObject>\n";
    }
    for (std::size_t k = 0; k < spec.objects.size(); ++k) {
        const Ids ids = object_ids(k, nb);
        const AdmObjectSpec& o = spec.objects[k];
        x += fmt::format(R"(<audioObject audioObjectID="AO_{:04x}" audioObjectName="{}")", 0x1002 + k, esc(o.name));
        if (o.binaural_render_mode) x += fmt::format(R"( binauralRenderMode="{}")", *o.binaural_render_mode);
        x += fmt::format("><audioPackFormatIDRef>{}</audioPackFormatIDRef><audioTrackUIDRef>{}</audioTrackUIDRef></audioObject>\n",
                         ids.pack, ids.uid);
    }

    // Pack formats.
    if (nb) {
        x += R"(<audioPackFormat audioPackFormatID="AP_00011001" audioPackFormatName="Bed" typeDefinition="DirectSpeakers" typeLabel="0001">)";
        for (std::size_t i = 0; i < nb; ++i)
            x += fmt::format("<audioChannelFormatIDRef>{}</audioChannelFormatIDRef>", bed_ids(i).channel);
        x += "</audioPackFormat>\n";
    }
    for (std::size_t k = 0; k < spec.objects.size(); ++k) {
        const Ids ids = object_ids(k, nb);
        x += fmt::format(R"(<audioPackFormat audioPackFormatID="{}" audioPackFormatName="{}" typeDefinition="Objects" typeLabel="0003">)"
                         "<audioChannelFormatIDRef>{}</audioChannelFormatIDRef></audioPackFormat>\n",
                         ids.pack, esc(spec.objects[k].name), ids.channel);
    }

    // Channel formats.
    for (std::size_t i = 0; i < nb; ++i) {
        const Ids ids = bed_ids(i);
        const BedChannel& c = spec.bed[i];
        x += fmt::format(R"(<audioChannelFormat audioChannelFormatID="{}" audioChannelFormatName="{}" typeDefinition="DirectSpeakers" typeLabel="0001">)",
                         ids.channel, esc(c.name));
        // A bed channel has a single block without rtime or duration, hence the fixed block number
        // 1.
        x += fmt::format(R"(<audioBlockFormat audioBlockFormatID="AB_{}_00000001">)", ids.channel.substr(3));
        if (!c.label.empty()) x += fmt::format("<speakerLabel>{}</speakerLabel>", esc(c.label));
        cartesian_position(x, c.position);
        x += "</audioBlockFormat></audioChannelFormat>\n";
    }
    for (std::size_t k = 0; k < spec.objects.size(); ++k) {
        const Ids ids = object_ids(k, nb);
        x += fmt::format(R"(<audioChannelFormat audioChannelFormatID="{}" audioChannelFormatName="{}" typeDefinition="Objects" typeLabel="0003">)",
                         ids.channel, esc(spec.objects[k].name));
        for (std::size_t b = 0; b < spec.objects[k].blocks.size(); ++b)
            block_xml(x, ids.channel, b, spec.objects[k].blocks[b]);
        x += "</audioChannelFormat>\n";
    }

    // Stream and track formats, then the track UIDs.
    for (std::size_t i = 0; i < nb; ++i) format_chain(x, bed_ids(i), spec.stream_track_ref_first);
    for (std::size_t k = 0; k < spec.objects.size(); ++k) format_chain(x, object_ids(k, nb), spec.stream_track_ref_first);
    x += "\n";
    // Closes the chain: each UID names its track format and its pack. The UIDs are the ones
    // adm_chna puts in the table.
    auto uid_xml = [&](const Ids& ids) {
        x += fmt::format(R"(<audioTrackUID UID="{}" sampleRate="{}" bitDepth="24">)"
                         "<audioTrackFormatIDRef>{}</audioTrackFormatIDRef><audioPackFormatIDRef>{}</audioPackFormatIDRef></audioTrackUID>\n",
                         ids.uid, spec.sample_rate, ids.track, ids.pack);
    };
    for (std::size_t i = 0; i < nb; ++i) uid_xml(bed_ids(i));
    for (std::size_t k = 0; k < spec.objects.size(); ++k) uid_xml(object_ids(k, nb));
    x += "</audioFormatExtended></format></coreMetadata></ebuCoreMain>\n";
    return x;
}

Bytes chna_entry(std::uint16_t track_index, std::string_view uid, std::string_view track_ref, std::string_view pack_ref) {
    Bytes out;
    // Low byte first, as RIFF data is little-endian: track 258 (0x0102) is written as 02 01.
    out.push_back(static_cast<std::byte>(track_index & 0xFF));
    out.push_back(static_cast<std::byte>(track_index >> 8));
    // The widths fit the IDs made here exactly: 12 for ATU_00000001, 14 for AT_00011001_01, 11 for
    // AP_00011001. With the 2 index bytes and the closing pad byte that makes 40.
    put_field(out, uid, 12);
    put_field(out, track_ref, 14);
    put_field(out, pack_ref, 11);
    out.push_back(std::byte{0});
    return out;
}

Bytes chna_payload(std::span<const Bytes> entries, std::optional<std::uint16_t> num_uids) {
    ByteBuilder b;
    b.u16(static_cast<std::uint16_t>(entries.size()));
    // `num_uids` replaces only this second count, so a test can make it disagree with the entries
    // that follow. The first count stays the number of entries.
    b.u16(num_uids.value_or(static_cast<std::uint16_t>(entries.size())));
    for (const Bytes& e : entries) b.raw(e);
    return b.bytes;
}

Bytes adm_chna(const AdmSpec& spec) {
    std::vector<Bytes> entries;
    const std::size_t nb = spec.bed.size();
    for (std::size_t i = 0; i < nb; ++i) {
        const Ids ids = bed_ids(i);
        // Track numbers in the table count from 1, and the objects below continue at nb + 1: with
        // a bed of 10, the first object is track 11.
        entries.push_back(chna_entry(static_cast<std::uint16_t>(i + 1), ids.uid, ids.track, ids.pack));
    }
    for (std::size_t k = 0; k < spec.objects.size(); ++k) {
        const Ids ids = object_ids(k, nb);
        entries.push_back(chna_entry(static_cast<std::uint16_t>(nb + k + 1), ids.uid, ids.track, ids.pack));
    }
    return chna_payload(entries);
}

void write_adm_wav(const std::filesystem::path& path, const AdmSpec& spec, std::span<const float> interleaved,
                   WavSpec base) {
    // `base` is a copy, so these changes do not reach the caller. The sample rate also comes from
    // the spec, which keeps the WAV header in step with the sampleRate written in the axml.
    base.channels = adm_channel_count(spec);
    base.sample_rate = spec.sample_rate;
    if (base.channels == 0) throw std::runtime_error("an ADM master needs at least one channel");
    // Appended after any chunks the caller already put in before_data, with chna ahead of axml.
    base.before_data.push_back(ExtraChunk{"chna", adm_chna(spec)});
    base.before_data.push_back(ExtraChunk{"axml", bytes_of(adm_axml(spec))});
    write_wav(path, base, interleaved);
}

void write_adm_wav(const std::filesystem::path& path, const AdmSpec& spec, std::size_t frames, WavSpec base) {
    // One zero per channel and frame: 4,800 frames of a 10-channel bed and one object make 52,800
    // samples. With no channels the vector is empty and the call below throws.
    const std::vector<float> silence(frames * adm_channel_count(spec), 0.0f);
    write_adm_wav(path, spec, silence, base);
}

}  // namespace tavik::test
