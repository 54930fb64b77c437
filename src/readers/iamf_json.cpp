/*
 * Turns a finished probe into JSON by walking its records from the top down. Each record writer
 * opens an object and writes its keys in a fixed order, handing nested lists to the field helpers
 * at the end, which call back into the writer of the element type. The writers only read the
 * records and check nothing, so a probe with problems is written the same way as one without.
 */
#include "readers/iamf.hpp"

namespace tavik {

// The call order here is the key order in the output, so moving a line changes the JSON. The
// problems go out as plain text lines beside the records, not attached to the one they concern.
void serialize_iamf_probe(json::Writer& w, const IamfProbe& p) {
    auto o = w.object();
    serialize_field_iamf_container(o, "container", p.container);
    json::serialize_field_bool(o, "has_sequence_header", p.has_sequence_header);
    json::serialize_field_opt_u8(o, "primary_profile", p.primary_profile);
    json::serialize_field_opt_u8(o, "additional_profile", p.additional_profile);
    serialize_field_vec_iamf_codec_config(o, "codec_configs", p.codec_configs);
    serialize_field_vec_iamf_audio_element(o, "audio_elements", p.audio_elements);
    serialize_field_vec_iamf_mix_presentation(o, "mix_presentations", p.mix_presentations);
    json::serialize_field_opt_f64(o, "duration_secs", p.duration_secs);
    json::serialize_field_vec_string(o, "problems", p.problems);
    json::serialize_field_u32(o, "later_sequences", p.later_sequences);
}

void serialize_iamf_codec_config(json::Writer& w, const IamfCodecConfig& c) {
    auto o = w.object();
    json::serialize_field_u64(o, "id", c.id);
    json::serialize_field_string(o, "codec", c.codec);
    json::serialize_field_opt_u64(o, "samples_per_frame", c.samples_per_frame);
    json::serialize_field_opt_u32(o, "sample_rate", c.sample_rate);
    // The codec config parser sets the depth only for FLAC and LPCM, and the byte order only for
    // LPCM. For Opus and AAC both are therefore absent values, not zeros.
    json::serialize_field_opt_u16(o, "bit_depth", c.bit_depth);
    json::serialize_field_opt_bool(o, "lpcm_little_endian", c.lpcm_little_endian);
}

// One shape serves all element kinds: a scene element has an empty layers list, and a channel
// element has no ambisonics values. The substream ids held in the record are not part of the
// output, only their count.
void serialize_iamf_audio_element(json::Writer& w, const IamfAudioElement& e) {
    auto o = w.object();
    json::serialize_field_u64(o, "id", e.id);
    json::serialize_field_string(o, "kind", e.kind);
    json::serialize_field_u64(o, "codec_config_id", e.codec_config_id);
    json::serialize_field_u64(o, "num_substreams", e.num_substreams);
    serialize_field_vec_iamf_channel_layer(o, "layers", e.layers);
    json::serialize_field_opt_u32(o, "ambisonics_order", e.ambisonics_order);
    json::serialize_field_opt_u16(o, "ambisonics_channels", e.ambisonics_channels);
    // The value is tested before it is dereferenced. A reserved mode is also written, so an
    // element can show a mode without an order or a channel count.
    if (e.ambisonics_mode) json::serialize_field_u64(o, "ambisonics_mode", *e.ambisonics_mode);
}

// The recon_gain flag of the layer is not written; the parser uses it to count layers for recon
// gain parameters.
void serialize_iamf_channel_layer(json::Writer& w, const IamfChannelLayer& l) {
    auto o = w.object();
    json::serialize_field_u8(o, "loudspeaker_layout", l.loudspeaker_layout);
    json::serialize_field_opt_u8(o, "expanded_layout", l.expanded_layout);
    json::serialize_field_string(o, "label", l.label);
    json::serialize_field_opt_u16(o, "channels", l.channels);
    // These are the counts the layer itself adds, while channels is the size of the whole layout
    // up to this layer. A 5.1 layer on top of stereo can show 3 substreams, 1 coupled and 6
    // channels.
    json::serialize_field_u8(o, "substream_count", l.substream_count);
    json::serialize_field_u8(o, "coupled_substream_count", l.coupled_substream_count);
}

// Starts the deepest nesting: a presentation holds sub-mixes, and each sub-mix holds its layouts
// with their loudness.
void serialize_iamf_mix_presentation(json::Writer& w, const IamfMixPresentation& m) {
    auto o = w.object();
    json::serialize_field_u64(o, "id", m.id);
    json::serialize_field_vec_string(o, "annotations", m.annotations);
    serialize_field_vec_iamf_sub_mix(o, "sub_mixes", m.sub_mixes);
}

void serialize_iamf_sub_mix(json::Writer& w, const IamfSubMix& s) {
    auto o = w.object();
    json::serialize_field_vec_u64(o, "audio_element_ids", s.audio_element_ids);
    json::serialize_field_bytes(o, "headphones_rendering_modes", s.headphones_rendering_modes);
    serialize_field_vec_iamf_layout_loudness(o, "layouts", s.layouts);
}

void serialize_iamf_layout_loudness(json::Writer& w, const IamfLayoutLoudness& l) {
    auto o = w.object();
    json::serialize_field_u8(o, "layout_type", l.layout_type);
    json::serialize_field_opt_u8(o, "sound_system", l.sound_system);
    json::serialize_field_string(o, "label", l.label);
    json::serialize_field_u8(o, "info_type", l.info_type);
    json::serialize_field_f64(o, "integrated_lkfs", l.integrated_lkfs);
    json::serialize_field_f64(o, "digital_peak_dbfs", l.digital_peak_dbfs);
    json::serialize_field_opt_f64(o, "true_peak_dbtp", l.true_peak_dbtp);
}

void serialize_field_iamf_container(json::ObjectWriter& o, std::string_view key, IamfContainer c) {
    // Everything other than Mp4 is written as "raw", so a further container value would need its
    // own case here.
    json::serialize_field_static_str(o, key, c == IamfContainer::Mp4 ? "mp4" : "raw");
}
void serialize_field_vec_iamf_codec_config(json::ObjectWriter& o, std::string_view key, std::span<const IamfCodecConfig> v) {
    // The record writer is passed as a function, so a change to the keys of a record belongs in
    // that writer and not in this helper.
    json::serialize_field_vec_record(o, key, v, serialize_iamf_codec_config);
}
void serialize_field_vec_iamf_audio_element(json::ObjectWriter& o, std::string_view key, std::span<const IamfAudioElement> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_audio_element);
}
void serialize_field_vec_iamf_channel_layer(json::ObjectWriter& o, std::string_view key, std::span<const IamfChannelLayer> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_channel_layer);
}
void serialize_field_vec_iamf_mix_presentation(json::ObjectWriter& o, std::string_view key,
                                               std::span<const IamfMixPresentation> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_mix_presentation);
}
void serialize_field_vec_iamf_sub_mix(json::ObjectWriter& o, std::string_view key, std::span<const IamfSubMix> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_sub_mix);
}
void serialize_field_vec_iamf_layout_loudness(json::ObjectWriter& o, std::string_view key,
                                              std::span<const IamfLayoutLoudness> v) {
    json::serialize_field_vec_record(o, key, v, serialize_iamf_layout_loudness);
}
void serialize_field_opt_iamf_probe(json::ObjectWriter& o, std::string_view key, const std::optional<IamfProbe>& v) {
    // The key is requested only when there is a value to follow it, so an absent probe leaves no
    // key without a value.
    if (v) serialize_iamf_probe(o.key(key), *v);
}

}  // namespace tavik
