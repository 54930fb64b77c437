// Seeds of the IAMF and MP4 targets. Kept apart: the IAMF builders have their own byte type.
#include "fuzz_support.hpp"
#include "seeds.hpp"
#include "support/iamf_builder.hpp"
#include "support/mp4_builder.hpp"

namespace tavik::fuzz {

namespace {

// Views the builders' octets as std::byte without copying, so b has to stay alive until write_seed
// returns.
void seed(const std::filesystem::path& out, std::string_view target, std::string_view name, const test::Octets& b) {
    write_seed(out, target, name, std::as_bytes(std::span(b)));
}

}  // namespace

void write_iamf_seeds(const std::filesystem::path& out) {
    using namespace test;
    const Octets simple = simple_stream_descriptors();
    seed(out, "iamf", "simple", simple);

    // Works on a copy, because simple itself is used again below as the configuration of the MP4
    // seeds.
    Octets framed = simple;
    append(framed, audio_frame(0, 16, {.trim = std::pair<std::uint64_t, std::uint64_t>{0, 312}}));
    for (std::uint64_t s = 0; s < 4; ++s) append(framed, audio_frame(s, 16));
    append(framed, audio_frame(1, 16, {.redundant = false, .trim = {}, .extension = Octets{1, 2, 3}}));
    seed(out, "iamf", "frames", framed);

    // Elements 3 and 4 are the ids given to the channel element and the mono scene element below.
    // Element 6 is built too but stays out of the mix. The two layouts differ on purpose: one has
    // info_type 3 with a true peak and an anchor, the other info_type 0 with neither.
    MixSpec mix{.id = 9, .annotations = {"Stereo", "7.1.4"}, .sub_mixes = {}};
    mix.sub_mixes.push_back({.elements = {3, 4},
                             .headphones_modes = {1, 0},
                             .layouts = {{.layout_type = 2, .sound_system = 0, .info_type = 3, .integrated = -5888,
                                          .digital_peak = -256, .true_peak = -300, .anchors = {{1, -6000}},
                                          .extension = {}},
                                         {.layout_type = 3, .sound_system = 0, .info_type = 0, .integrated = -4096,
                                          .digital_peak = 0, .true_peak = 0, .anchors = {}, .extension = {}}}});
    // The numbers tie the units together, so change them in step: elements 3 and 4 name codec
    // configs 1 and 2, and the frames 10 and 20 are the first entries of those elements' lists. A
    // second sequence header follows the audio.
    const Octets rich = concat({sequence_header(1, 2),
                               obu(0, codec_config_flac(1, 1024)),
                               obu(0, codec_config_ipcm(2, 256, 24, 48000)),
                               obu(0, codec_config_mp4a(5, 1024, aac_decoder_config())),
                               obu(1, audio_element_channel(3, 1, {10, 11, 12}, {LayerSpec(1, 1, 1), LayerSpec(2, 2, 1, true),
                                                                                 LayerSpec(15, 0, 0, false, 2)},
                                                            {ParamSpec{0, {}}, ParamSpec{2, {}}, ParamSpec{7, {1, 2}}})),
                               obu(1, audio_element_scene_mono(4, 2, {20, 21, 22, 23}, 4, {0, 1, 2, 3})),
                               obu(1, audio_element_scene_projection(6, 2, {30, 31}, 4, 2, 1)),
                               obu(2, mix_presentation(mix)),
                               audio_frame(10, 4),
                               audio_frame(20, 4),
                               sequence_header(0, 0)});
    seed(out, "iamf", "rich", rich);

    Mp4Spec spec;
    spec.config_obus = simple;
    seed(out, "mp4", "iamf-track", iamf_mp4(spec));
    Mp4Spec v1 = spec;
    v1.mdhd = mdhd_v1(48000, 96000);
    seed(out, "mp4", "mdhd-v1", iamf_mp4(v1));
    // Here config_obus holds the whole rich sequence, its two frames and closing header included,
    // not descriptors alone.
    Mp4Spec rich_spec = spec;
    rich_spec.config_obus = rich;
    // The mdat box runs to the end of the file, so it has to be the last one.
    seed(out, "mp4", "rich", concat({ftyp("mp42", {"iso6"}), box64("free", {0, 0}),
                                     box("moov", concat({box("mvhd", Octets(100)), iamf_trak(rich_spec)})),
                                     box_to_end("mdat", {1, 2, 3})}));
}

}  // namespace tavik::fuzz
