/*
 * Reads one audio element descriptor: its ids, substream list and parameter definitions, then
 * channel layers or an ambisonics layout depending on the element type. Fields come strictly in
 * stream order from one shared bit reader, so a field has to be consumed even when its value is
 * not kept. Rule breaches that leave the bytes readable are gathered in a local list, while a
 * failed read ends the parse with an error. Parameter definitions go into the shared parse state,
 * where the recon gain layer count is added once the layers are known.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/try.hpp"
#include "readers/iamf_names.hpp"
#include "readers/iamf_obu.hpp"

namespace tavik {
namespace {

// Needs el.id and el.num_substreams set by the caller, for the messages and the closing check. A
// bad num_layers is only reported: the field has 3 bits, so the loop runs at most 7 times.
Status parse_channel_layers(IamfBitReader& r, IamfAudioElement& el, std::vector<std::string>& problems) {
    TRY_ASSIGN(num_layers, r.read_bits(3));
    TRY(r.read_bits(5));
    if (num_layers == 0 || num_layers > 6)
        problems.push_back(fmt::format("audio element {}: num_layers is {} (IAMF allows 1 to 6)", el.id, num_layers));
    for (std::uint64_t i = 0; i < num_layers; ++i) {
        IamfChannelLayer layer;
        TRY_ASSIGN(layout, r.read_bits(4));
        TRY_ASSIGN(gain_present, r.read_bits(1));
        TRY_ASSIGN(recon_gain, r.read_bits(1));
        layer.recon_gain = recon_gain != 0;
        TRY(r.read_bits(2));
        TRY_ASSIGN(sc, r.read_u8());
        TRY_ASSIGN(csc, r.read_u8());
        // The gain takes three further bytes when present. Leaving them unread would shift
        // everything that follows.
        if (gain_present) {
            TRY(r.read_u8());   // output_gain_flag and reserved bits
            TRY(r.read_u16());  // output_gain
        }
        layer.loudspeaker_layout = static_cast<std::uint8_t>(layout);
        layer.substream_count = sc;
        layer.coupled_substream_count = csc;
        auto name = loudspeaker_layout_name(layer.loudspeaker_layout);
        // Layout 15 is an escape: one more byte follows, and the label and channel count are taken
        // from that byte instead.
        if (layout == 15) {
            TRY_ASSIGN(expanded, r.read_u8());
            layer.expanded_layout = expanded;
            if (num_layers > 1)
                problems.push_back(fmt::format(
                    "audio element {}: expanded loudspeaker layout used with {} layers (IAMF allows it only when num_layers = 1)",
                    el.id, num_layers));
            name = expanded_layout_name(expanded);
        }
        layer.label = std::move(name.label);
        layer.channels = name.channels;
        // A layout without a channel count is reported with its label as the problem text, and the
        // channel comparison below passes over it.
        if (!layer.channels) problems.push_back(fmt::format("audio element {}: {}", el.id, layer.label));
        if (csc > sc)
            problems.push_back(
                fmt::format("audio element {}: layer coupled_substream_count {} > substream_count {}", el.id, csc, sc));
        if (sc == 0) problems.push_back(fmt::format("audio element {}: a layer adds no substream", el.id));
        el.layers.push_back(std::move(layer));
    }
    if (!el.layers.empty()) {
        // Layers are cumulative. A coupled substream carries two channels, so it counts once in
        // each of the two fields. Stereo with 1 substream, 1 of them coupled, gives 2; a 5.1 layer
        // adding 3 substreams, 1 coupled, brings the total to 2 + 4 = 6.
        std::uint64_t carried = 0;
        for (const auto& layer : el.layers) {
            carried += layer.substream_count + layer.coupled_substream_count;
            if (layer.channels && *layer.channels != carried) {
                problems.push_back(fmt::format("audio element {}: substreams carry {} channels but the {} layer has {}",
                                               el.id, carried, layer.label, *layer.channels));
                // The total runs on into the later layers, so one wrong count could be reported
                // again for each of them.
                break;
            }
        }
        std::uint64_t substreams = 0;
        for (const auto& layer : el.layers) substreams += layer.substream_count;
        if (substreams != el.num_substreams)
            problems.push_back(fmt::format("audio element {}: layers carry {} substreams but num_substreams is {}", el.id,
                                           substreams, el.num_substreams));
    }
    return {};
}

Status parse_ambisonics(IamfBitReader& r, IamfAudioElement& el, std::vector<std::string>& problems) {
    TRY_ASSIGN(mode, read_leb128(r));
    el.ambisonics_mode = mode;
    TRY_ASSIGN(out_channels, r.read_u8());
    TRY_ASSIGN(sc, r.read_u8());
    if (mode == 1) {
        TRY_ASSIGN(csc, r.read_u8());
        if (csc > sc)
            problems.push_back(fmt::format("audio element {}: coupled_substream_count {} > substream_count {}", el.id, csc, sc));
        // The demixing matrix is stepped over, two bytes per entry: 3 substreams, 1 coupled and 4
        // output channels make 2 * (3 + 1) * 4 = 32 bytes.
        TRY(r.skip_bytes(std::uint64_t{2} * (std::uint64_t{sc} + csc) * out_channels));
    } else if (mode == 0) {
        for (unsigned i = 0; i < out_channels; ++i) {
            TRY_ASSIGN(mapping, r.read_u8());
            // 255 marks a channel that no substream feeds, so it is exempt from the range check.
            if (mapping != 255 && mapping >= sc) {
                problems.push_back(
                    fmt::format("audio element {}: ambisonics channel_mapping {} >= substream_count {}", el.id, mapping, sc));
                break;
            }
        }
    } else {
        problems.push_back(fmt::format("audio element {}: reserved ambisonics_mode {}", el.id, mode));
        // The layout of what follows a reserved mode is unknown, so the order and channel count
        // stay unset.
        return {};
    }
    if (sc != el.num_substreams)
        problems.push_back(
            fmt::format("audio element {}: ambisonics substream_count {} != num_substreams {}", el.id, sc, el.num_substreams));
    // 16 channels give root 4 and order 3; 5 channels round to root 2, and 2 * 2 is not 5. Root 0
    // is excluded because root - 1 would wrap.
    const auto root = static_cast<unsigned>(std::lround(std::sqrt(static_cast<double>(out_channels))));
    if (root > 0 && root * root == out_channels) {
        el.ambisonics_channels = out_channels;
        el.ambisonics_order = root - 1;
    } else {
        problems.push_back(fmt::format("audio element {}: {} ambisonics channels is not (N+1)^2", el.id, out_channels));
    }
    return {};
}

}  // namespace

// The element and its problems reach the probe only at the end, so an error midway adds neither.
// Parameter definitions read before the error remain in the state.
Status parse_iamf_audio_element(IamfBitReader& r, IamfProbe& probe, IamfParseState& state) {
    IamfAudioElement el;
    std::vector<std::string> problems;
    TRY_ASSIGN(id, read_leb128(r));
    TRY_ASSIGN(type, r.read_bits(3));
    TRY(r.read_bits(5));
    TRY_ASSIGN(codec_config_id, read_leb128(r));
    TRY_ASSIGN(num_substreams, read_leb128(r));
    el.id = id;
    el.codec_config_id = codec_config_id;
    el.num_substreams = num_substreams;
    // Each id takes at least one byte, so a lying count ends at the descriptor's end.
    for (std::uint64_t i = 0; i < num_substreams; ++i) {
        TRY_ASSIGN(sid, read_leb128(r));
        el.substream_ids.push_back(sid);
    }
    TRY_ASSIGN(num_parameters, read_leb128(r));
    std::vector<std::uint64_t> recon_params;
    for (std::uint64_t i = 0; i < num_parameters; ++i) {
        TRY_ASSIGN(param_type, read_leb128(r));
        if (param_type == 1) {
            TRY(read_iamf_param_definition(r, 1, state));
            TRY(r.read_u8());  // dmixp_mode
            TRY(r.read_u8());  // default_w
        } else if (param_type == 2) {
            TRY_ASSIGN(param_id, read_iamf_param_definition(r, 2, state));
            // The layers come after the parameters in the stream, so the ids are kept until the
            // layer count is known.
            recon_params.push_back(param_id);
        } else if (param_type == 0) {
            return failf("audio element {} carries a mix-gain parameter (not allowed)", id);
        } else {
            // Other parameter types carry their own size, which lets them be skipped unread.
            TRY_ASSIGN(size, read_leb128(r));
            TRY(r.skip_bytes(size));
        }
    }
    if (type == 0) {
        el.kind = "channel";
        TRY(parse_channel_layers(r, el, problems));
        // A recon gain block carries one entry per layer that says it has one.
        const auto layers = static_cast<std::uint64_t>(
                std::count_if(el.layers.begin(), el.layers.end(), [](const IamfChannelLayer& l) { return l.recon_gain; }));
        // The entry already exists, since read_iamf_param_definition stored it under this id.
        for (std::uint64_t param_id : recon_params) state.params[param_id].recon_layers = layers;
    } else if (type == 1) {
        el.kind = "scene";
        TRY(parse_ambisonics(r, el, problems));
    } else {
        el.kind = fmt::format("type {}", type);
    }
    // Ids are unique here: the repeat rule turned away later descriptors with this id.
    for (auto& p : problems) add_iamf_problem(probe, state, std::move(p));
    probe.audio_elements.push_back(std::move(el));
    return {};
}

}  // namespace tavik
