// Writes the seed inputs of every fuzz target: small valid (and slightly odd) files and
// payloads from the test fixture builders, plus inputs made from the third-party sample
// files when they are present. Usage: tavik_fuzz_seeds OUT_DIR [SAMPLES_DIR]
#include "seeds.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "readers/adm.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"
#include "support/adm_builder.hpp"
#include "support/atmos_master.hpp"
#include "support/dbmd_builder.hpp"
#include "support/renderer_report.hpp"
#include "support/signals.hpp"
#include "support/strip_fixtures.hpp"
#include "support/wav_writer.hpp"

namespace tavik::fuzz {

namespace fs = std::filesystem;
using test::Bytes;

// Makes the target's folder on first use. The path is built from target and name alone, so two
// seeds of one target need different names.
void write_seed(const fs::path& out, std::string_view target, std::string_view name, std::span<const std::byte> bytes) {
    const fs::path dir = out / std::string(target);
    fs::create_directories(dir);
    test::write_file(dir / std::string(name), bytes);
}

namespace {

// The targets that read a whole file as the WAV readers see it.
constexpr std::string_view kFileTargets[] = {"wav", "probe", "strip_layout"};
// The targets that read an axml text.
constexpr std::string_view kAxmlTargets[] = {"xml", "adm_xml", "strip_axml_index", "strip_object_gains"};
// The targets that take u16 channels, part chna, rest axml.
constexpr std::string_view kChnaAxmlTargets[] = {"render_plan", "strip_track_facts"};

// Writes the same bytes under the same name for each of these targets, as they take a complete
// file with no framing.
void file_seed(const fs::path& out, std::string_view name, std::span<const std::byte> bytes) {
    for (auto t : kFileTargets) write_seed(out, t, name, bytes);
}

// The text is the entire input for these targets, so it goes out without a length or any other
// prefix.
void axml_seed(const fs::path& out, std::string_view name, std::string_view axml) {
    for (auto t : kAxmlTargets) write_seed(out, t, name, std::as_bytes(std::span(axml)));
}

// Writes one ADM payload pair in the three forms its targets read: channels, chna and axml framed
// together; channels and chna; and the axml alone. The field order must match the reads in
// `write_adm_master_input`. One call leaves seven files: two, one and four.
void adm_seed(const fs::path& out, std::string_view name, std::uint16_t channels, std::span<const std::byte> chna,
              std::string_view axml) {
    InputWriter w;
    w.u16(channels).part(chna).rest(axml);
    for (auto t : kChnaAxmlTargets) write_seed(out, t, name, std::as_bytes(std::span(w.bytes)));
    // The chna is the last field here, so it goes in as the rest, with no length in front.
    InputWriter c;
    c.u16(channels).rest(chna);
    write_seed(out, "strip_chna", name, std::as_bytes(std::span(c.bytes)));
    axml_seed(out, name, axml);
}

// Puts one sine on all channels and encodes it with the same spec that builds the header, so the
// sample bytes agree with the format fields. The frame count stays with the caller, which keeps
// seeds small.
Bytes wav_bytes(const test::WavSpec& spec, std::size_t frames) {
    const auto samples = test::repeat_channels(test::sine(997.0, -6.0, spec.sample_rate, frames), spec.channels);
    return test::build_wav(spec, test::encode_samples(spec, samples));
}

// Describes a bed and three objects that between them use the optional block fields: moving, polar
// and still. `family` changes only the labels of the bed, so the two variants differ in nothing
// else.
test::AdmSpec moving_objects_spec(test::LabelFamily family) {
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::seven_one_two, family);
    // The three blocks of this object meet end to end: 0 to 0.5 s, 0.5 to 1 s, then 1 to 2 s.
    test::AdmBlockSpec first = test::cartesian_block(0.0, 0.5, {-1.0f, 1.0f, 0.0f});
    first.gain = 0.5f;
    test::AdmBlockSpec jump = test::cartesian_block(0.5, 0.5, {1.0f, 0.0f, 1.0f});
    jump.jump_position = true;
    jump.interpolation_length = 0.1;
    jump.divergence = 0.3f;
    jump.azimuth_range = 30.0f;
    test::AdmBlockSpec locked = test::cartesian_block(1.0, 1.0, {0.2f, -0.4f, 0.5f});
    locked.channel_lock = true;
    locked.max_distance = 0.5f;
    locked.zone_exclusion = {{-1.0f, 0.0f, -1.0f, 1.0f, 0.0f, 1.0f}};
    spec.objects.push_back({"Fly", {first, jump, locked}, "near"});
    test::AdmBlockSpec polar;
    // Times given as text use the fractional ADM form, where the digits before S count samples at
    // the rate after it: here 0 of 48000.
    polar.rtime_text = "00:00:00.00000S48000";
    polar.duration_text = "00:00:02.00000S48000";
    polar.polar = {{30.0f, 15.0f, 1.0f}};
    polar.gain = -3.0f;
    // Without this flag the gain would read as a linear factor, as in the first object's 0.5; with
    // it, -3 is a level in dB.
    polar.gain_in_db = true;
    spec.objects.push_back({"Polar", {polar}, "off"});
    // A block with start and duration both zero, for an object that does not move.
    spec.objects.push_back({"Still", {test::cartesian_block(0.0, 0.0, {0.0f, 1.0f, 0.0f})}, {}});
    // 59 minutes and 58 seconds is 3598 s, the offset that the "matching" timecode seed gives.
    // Change both together.
    spec.programme_start = "00:59:58.00000";
    spec.bed_binaural_render_mode = "mid";
    return spec;
}

// Builds the metadata payload shared by the ADM masters, the "rich" dbmd seed and the timecode
// seeds. Only the first trim entry is filled in here; the others stay as the builder sets them.
std::vector<std::uint8_t> rich_dbmd() {
    test::Seg10Spec s10;
    s10.trims[0].mode = 0;
    s10.trims[0].centre_db = -3.0f;
    s10.trims[0].height_db = -6.0f;
    s10.trims[0].overhead_balance = 0x83;
    s10.binaural = {0, 1, 2, 3, 4, 0xFF};
    s10.trim_bypass = {1, 0, 1};
    return test::build_dbmd(test::typical_dbmd({.dialnorm_code = 31, .centre_code = 2, .surround_code = 1, .size = 96},
                                               {.frame_rate_code = 3, .frame_rate_high_bits = 0x10,
                                                .downmix_byte = 0x41, .size = 248},
                                               s10));
}

// Describes three objects on tracks 1 to 4, each with a different gain or attribute layout.
// Callers pass a channel count of 4, which has to follow if a track is added.
test::StripMaster strip_master() {
    test::StripMaster m;
    // The object gain is a linear factor, while the block gain is in dB because of the `gainUnit`
    // child added below. Both come to about half amplitude, since 0.5 is about -6.02 dB.
    test::StripObject quiet{.name = "Quiet", .tracks = {1, 2}, .object_gain = "0.5", .block_gain = "-6"};
    quiet.block_children = "<gainUnit>dB</gainUnit>";
    test::StripObject wide{.name = "Wide", .tracks = {3}, .diffuse = "0.5", .object_attributes = " interact=\"0\""};
    // The name holds characters that XML text must escape, so it also exercises entity handling.
    test::StripObject alt{.name = "Alt & <Co>", .tracks = {4}};
    // Raw XML placed inside the object: a second gain nested in an alternative value set, which is
    // not the object's own gain, and a reference to another object.
    alt.object_children = "<alternativeValueSet alternativeValueSetID=\"AVS_1003_0001\"><gain>2</gain></alternativeValueSet>\n"
                          "<audioObjectIDRef>AO_1001</audioObjectIDRef>\n";
    alt.in_content = false;
    m.objects = {quiet, wide, alt};
    // A channel format written by hand, with a CDATA section beside the speaker label, so that
    // readers meet markup other than plain elements and text.
    m.extra_elements = "<audioChannelFormat audioChannelFormatID=\"AC_00010001\" audioChannelFormatName=\"M\" "
                       "typeDefinition=\"DirectSpeakers\"><audioBlockFormat audioBlockFormatID=\"AB_00010001_00000001\">"
                       "<speakerLabel>M+030</speakerLabel><![CDATA[x]]></audioBlockFormat></audioChannelFormat>\n";
    return m;
}

}  // namespace

// Writes whole WAV files: first one per sample format and header variant, then files with unusual
// chunk layouts, then complete ADM masters.
void write_container_seeds(const fs::path& out) {
    using test::WavSpec;
    file_seed(out, "pcm16", wav_bytes({.channels = 2, .bits = 16}, 64));
    file_seed(out, "pcm24", wav_bytes({.channels = 6, .bits = 24}, 32));
    file_seed(out, "pcm32", wav_bytes({.channels = 1, .bits = 32}, 64));
    file_seed(out, "float32", wav_bytes({.channels = 2, .bits = 32, .format_tag = test::kFloat}, 64));
    file_seed(out, "float64", wav_bytes({.channels = 1, .bits = 64, .format_tag = test::kFloat}, 64));
    file_seed(out, "extensible", wav_bytes({.channels = 4, .bits = 24, .extensible = true}, 16));
    file_seed(out, "extensible-float",
              wav_bytes({.channels = 2, .bits = 32, .format_tag = test::kFloat, .extensible = true}, 16));
    file_seed(out, "rf64", wav_bytes({.channels = 2, .bits = 24, .rf64 = true}, 32));
    // RF64 keeps its 64-bit sizes in the ds64 chunk, so without it a reader has only the 32-bit
    // fields to go by.
    file_seed(out, "rf64-no-ds64", wav_bytes({.channels = 2, .bits = 24, .rf64 = true, .ds64 = false}, 32));
    WavSpec odd{.channels = 1, .bits = 16};
    // RIFF aligns chunks to even offsets, so payloads of 3 and 5 bytes test how a chunk walk
    // counts the pad byte.
    odd.before_fmt.push_back({"JUNK", Bytes(3)});
    odd.before_data.push_back({"bext", test::bext_payload(48000)});
    odd.after_data.push_back({"LIST", Bytes(5), std::nullopt, false});
    file_seed(out, "odd-chunks", wav_bytes(odd, 7));
    // The size field claims 2,147,483,632 bytes, while 8 frames of 2 channels at 16 bits are only
    // 32.
    WavSpec lying{.channels = 2, .bits = 16, .data_size_field = 0x7FFFFFF0u};
    file_seed(out, "lying-data", wav_bytes(lying, 8));

    // ADM masters: the render plan, the Dolby metadata and the strip's view of them.
    for (auto family : {test::LabelFamily::itu, test::LabelFamily::dolby}) {
        const auto spec = moving_objects_spec(family);
        // The channel count comes from the same spec as the chna and axml, so the track numbers in
        // them fit the file.
        WavSpec base{.channels = test::adm_channel_count(spec), .bits = 24};
        base.after_data.push_back({"chna", test::adm_chna(spec)});
        base.after_data.push_back({"axml", test::bytes_of(test::adm_axml(spec))});
        base.after_data.push_back({"dbmd", test::as_chunk_bytes(rich_dbmd())});
        file_seed(out, family == test::LabelFamily::itu ? "adm-itu" : "adm-dolby", wav_bytes(base, 8));
    }
    const auto strip = strip_master();
    // Four channels, because the highest track used by `strip_master` is 4.
    WavSpec strip_spec{.channels = 4, .bits = 24};
    strip_spec.after_data.push_back({"chna", test::strip_chna(strip)});
    strip_spec.after_data.push_back({"axml", test::bytes_of(test::strip_axml(strip))});
    file_seed(out, "strip-master", wav_bytes(strip_spec, 8));
}

// Writes the ADM payloads without a WAV file around them, then the dbmd payloads. The same specs
// also go into the container seeds, so a target that takes payloads starts from the same material
// as one that takes files.
void write_adm_seeds(const fs::path& out) {
    for (auto family : {test::LabelFamily::itu, test::LabelFamily::dolby}) {
        const auto spec = moving_objects_spec(family);
        adm_seed(out, family == test::LabelFamily::itu ? "moving-itu" : "moving-dolby", test::adm_channel_count(spec),
                 test::adm_chna(spec), test::adm_axml(spec));
    }
    // A bed with no objects. Its axml is used again for "hand-chna" below, so a change here alters
    // both seeds.
    test::AdmSpec bed;
    bed.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    bed.stream_track_ref_first = true;
    adm_seed(out, "bed-5.1", test::adm_channel_count(bed), test::adm_chna(bed), test::adm_axml(bed));
    const auto strip = strip_master();
    adm_seed(out, "strip", 4, test::strip_chna(strip), test::strip_axml(strip));

    // One object gliding for 1,000 s in a file of the largest channel count: the keyframe
    // grid and its matrices at their largest.
    test::AdmSpec glide;
    // The object holds its first position for 1 s, then crosses from x = -1 to x = 1 between 1 s
    // and 1001 s.
    glide.objects.push_back({"Glide",
                             {test::cartesian_block(0.0, 1.0, {-1.0f, 1.0f, 0.0f}),
                              test::cartesian_block(1.0, 1000.0, {1.0f, 1.0f, 0.0f})},
                             {}});
    // 1024 is below the modulo of 1100 in `write_adm_master_input`, so it comes through unchanged.
    // The chna still describes just the one object.
    adm_seed(out, "glide-1024", 1024, test::adm_chna(glide), test::adm_axml(glide));

    // A hand-made chna with an unused entry, a zero-padded UID and a count that lies.
    const Bytes entries[] = {test::chna_entry(1, "ATU_00000001", "AT_00010001_01", "AP_00010002"),
                             test::chna_entry(0, "ATU_00000002", "AT_00010002_01", "AP_00010002"),
                             test::chna_entry(2, "ATU_0000003", "AT_00031001_01", "AP_00031001")};
    // The header claims 5 entries but 3 follow, so a reader must bound its loop by the payload
    // size as well as by the count.
    adm_seed(out, "hand-chna", 2, test::chna_payload(entries, 5), test::adm_axml(bed));

    const auto typical = test::build_dbmd(test::typical_dbmd());
    write_seed(out, "dbmd", "typical", std::as_bytes(std::span(typical)));
    const auto rich = rich_dbmd();
    write_seed(out, "dbmd", "rich", std::as_bytes(std::span(rich)));
    // Puts segments in the order 7, 10, 9, each with a different checksum state, and leaves off
    // the terminator. The frame rate is read from segment 9, so a reader has to get past the other
    // two to find it. The 300-byte payload has a length that does not fit in one byte.
    test::DbmdSpec odd{.version = 0x01000006,
                       .segments = {{.id = 7, .payload = test::dbmd_seg7_payload({.size = 40}),
                                     .checksum = test::DbmdChecksum::Bad},
                                    {.id = 10, .payload = std::vector<std::uint8_t>(300, 0xBD),
                                     .checksum = test::DbmdChecksum::GoodLowByte},
                                    {.id = 9, .payload = test::dbmd_seg9_payload({.frame_rate_code = 6}),
                                     .checksum = test::DbmdChecksum::Good}},
                       .terminate = false};
    const auto odd_bytes = test::build_dbmd(odd);
    write_seed(out, "dbmd", "odd", std::as_bytes(std::span(odd_bytes)));
}

// Writes the inputs that end in free text: first the timecode seeds, framed as part axml, part
// dbmd, rest .atmos text, then the renderer reports, framed as part programme start, rest report
// text.
void write_text_seeds(const fs::path& out) {
    // .atmos masters beside a master with a programme start, with and without dbmd.
    const auto spec = moving_objects_spec(test::LabelFamily::itu);
    const auto axml = test::adm_axml(spec);
    const auto dbmd = rich_dbmd();
    struct Case {
        const char* name;
        test::AtmosMasterSpec atmos;
        bool with_dbmd;
    };
    // The axml starts at 3598 s, so the first case agrees with it and the second, at 12.5 s, does
    // not. The third has no fps line, which leaves the dbmd as the place to find a rate. The
    // fourth writes its offset with an exponent, 1e3 for 1000.
    const Case cases[] = {
        {"matching", {.offset = "3598.0", .fps = "25"}, false},
        {"mismatch-crlf", {.offset = "12.5", .fps = "23.976", .offset_key = "offset", .crlf = true}, false},
        {"no-fps-dbmd", {.offset = "3598", .fps = std::nullopt}, true},
        {"exact-case", {.offset = "1e3", .fps = "30", .offset_key = "Offset"}, true},
    };
    for (const auto& c : cases) {
        InputWriter w;
        // A case without dbmd still writes an empty part, four zero bytes of length. Leaving it
        // out would make the reader take the start of the text as a length.
        w.part(axml).part(c.with_dbmd ? std::as_bytes(std::span(dbmd)) : std::span<const std::byte>{});
        w.rest(test::atmos_master_text(c.atmos));
        write_seed(out, "timecode", c.name, std::as_bytes(std::span(w.bytes)));
    }

    // Renderer reports of the fuzz target's one-second master (In 0, Out 1 s).
    auto report = [&](const char* name, std::string_view start, const test::RendererReportSpec& r) {
        InputWriter w;
        // An empty `start` becomes a zero length, on which the target keeps the programme start of
        // its own master.
        w.part(start).rest(test::renderer_report_text(r));
        write_seed(out, "renderer_report", name, std::as_bytes(std::span(w.bytes)));
    };
    test::RendererReportSpec r;
    // The target swaps this token for the real path at run time, because its master lies in a
    // scratch folder made anew for each process. The variants below are copies of `r` and so keep
    // it.
    r.master = "@MASTER@";
    report("adopted", "", r);
    test::RendererReportSpec dashes = r;
    // Dashes stand where a number and a time range would be, so the value and range parsers meet
    // text they cannot convert.
    dashes.true_peak = "---";
    dashes.range = "---";
    dashes.crlf = true;
    report("dashes-crlf", "", dashes);
    test::RendererReportSpec hour = r;
    // In equals the programme start passed below, 01:00:00.000, and Out is one second later, so
    // the range still spans the whole one-second master.
    hour.in = "01:00:00:00";
    hour.out = "01:00:01:00";
    // No space between number and unit, so a parser cannot rely on splitting at blanks.
    hour.integrated = "-23LKFS";
    report("hour-start", "01:00:00.000", hour);
    test::RendererReportSpec drop = r;
    // A semicolon before the frame number is the usual mark of drop-frame timecode. The range is
    // given as one line of text here, in place of separate in and out values.
    drop.range_line = "00:00:00;00 Out: 00:00:01;00";
    // Two calendar edges: 29 February, which exists in 2024, and second 60, which is valid only as
    // a leap second.
    drop.analyzed_at = "Fri Feb 29 23:59:60 2024";
    report("drop-frame", "", drop);
}

namespace {

// Reads a file into memory, or gives nothing if its size cannot be had or the read fails. An empty
// file is not a failure: it comes back as an empty buffer.
std::optional<Bytes> whole_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The error_code overload reports a missing file here instead of throwing, so one bad sample
    // does not end the run.
    if (ec) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    Bytes all(size);
    f.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size()));
    // A read that stops short sets the fail bit, so a partly filled buffer is not returned.
    if (!f) return std::nullopt;
    return all;
}

// A WAV sample as a seed: small files whole; larger RIFF files rebuilt with the same chunks
// in the same order but at most 4 KiB of audio, so that the metadata after it is kept.
std::optional<Bytes> small_wav(const fs::path& path) {
    constexpr std::size_t kWhole = 256 * 1024;
    const auto read = whole_file(path);
    if (!read) return std::nullopt;
    const Bytes& all = *read;
    if (all.size() <= kWhole) return all;
    const auto info = open_wav(path);
    // The rebuilt header below is plain RIFF with a 32-bit size, so large RF64 files are left out,
    // as are files that `open_wav` rejects.
    if (!info || info->is_rf64) return std::nullopt;
    test::ByteBuilder b;
    // The size is not known yet; zero holds its place until the chunks are in.
    b.raw("RIFF").u32(0).raw("WAVE");
    for (const auto& chunk : info->chunks) {
        if (chunk.offset > all.size()) break;
        // A 10 MB data chunk shrinks to 4096 bytes while an axml chunk after it keeps its full
        // size. The bounds test below uses the shortened length, so a data chunk cut off in the
        // file still counts if its first 4096 bytes are there.
        const std::uint64_t keep = chunk.id == "data" ? std::min<std::uint64_t>(chunk.size, 4096) : chunk.size;
        // Stops at the first chunk that runs past the end of the file; the chunks copied before it
        // are kept.
        if (chunk.offset + keep > all.size()) break;
        const std::span<const std::byte> payload(all.data() + chunk.offset, static_cast<std::size_t>(keep));
        b.chunk(chunk.id, payload);
    }
    // The RIFF size leaves out the 8 bytes of the id and the size field itself. A result of 5000
    // bytes stores 4992, written from offset 4 as 80 13 00 00.
    const auto riff_size = static_cast<std::uint32_t>(b.bytes.size() - 8);
    for (int i = 0; i < 4; ++i) b.bytes[4 + i] = static_cast<std::byte>(riff_size >> (8 * i));
    return b.bytes;
}

// Lists the regular files directly in `dir`, not in its subfolders. The extension is compared
// exactly, so ".WAV" does not match ".wav". If the folder cannot be opened, the error goes to `ec`
// and the list is empty, which makes each sample folder optional.
std::vector<fs::path> files_in(const fs::path& dir, std::string_view extension) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == extension) out.push_back(e.path());
    // Directory order is unspecified; sorting makes each run handle the samples in the same order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Takes each sample apart for the targets that can use it: WAV files as whole files and as ADM
// payloads, the other kinds as they are. A sample that cannot be read is skipped.
void write_sample_seeds(const fs::path& out, const fs::path& samples) {
    for (const char* sub : {"wav-container", "adm-bwf", "loudness"}) {
        for (const auto& path : files_in(samples / sub, ".wav")) {
            // The prefix keeps samples apart from the built seeds. The subfolder is not part of
            // the name, so file names should differ across the three folders.
            const auto name = "sample-" + path.filename().string();
            if (const auto bytes = small_wav(path)) file_seed(out, name, *bytes);
            // The ADM payloads of the masters as the master reader holds them, for the
            // targets that take them apart.
            const auto master = open_master(path);
            // A file that does not open as a master has nothing to take apart, but its file seed
            // above is already written.
            if (!master) continue;
            // Gives null for a chunk that is absent or held only in part, so a cut payload does
            // not become a seed. The pointer leads into `master` and is valid only while that
            // lives.
            const auto whole = [](const std::optional<HeldChunk>& c) { return c && c->whole() ? &c->bytes : nullptr; };
            const std::vector<std::byte>* chna = whole(master->chna);
            const std::vector<std::byte>* dbmd = whole(master->dbmd);
            std::string axml;
            // The tests run left to right: the chunk exists, it is held whole, then its text is
            // collected piece by piece. If reading fails midway, `axml` may hold a partial text,
            // but `has_axml` is false and it goes unused.
            const bool has_axml = master->axml && master->holds_whole(*master->axml) &&
                                  read_axml_pieces(master->file, *master->axml, [&](std::string_view piece, bool) {
                                      axml += piece;
                                      return true;
                                  });
            if (has_axml) {
                // Without a chna the framed targets have nothing to pair the text with, so only
                // the plain axml targets get it.
                if (chna) adm_seed(out, name, master->info.channels, *chna, axml);
                else axml_seed(out, name, axml);
                InputWriter w;
                w.part(axml).part(dbmd ? std::span<const std::byte>(*dbmd) : std::span<const std::byte>{});
                // A fixed .atmos text completes the input, as the sample supplies only the axml
                // and dbmd parts.
                w.rest("offset: 0.0\nfps: 25\n");
                write_seed(out, "timecode", name, std::as_bytes(std::span(w.bytes)));
            }
            // Outside the axml branch, so a master with dbmd but no usable axml still gives a
            // seed.
            if (dbmd) write_seed(out, "dbmd", name, *dbmd);
        }
    }
    for (const auto& path : files_in(samples / "adm-xml", ".xml"))
        if (const auto bytes = whole_file(path))
            axml_seed(out, "sample-" + path.filename().string(),
                      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Raw streams and MP4 files share one sample folder; the extension decides which target gets
    // them.
    for (const auto& path : files_in(samples / "iamf", ".iamf"))
        if (const auto bytes = whole_file(path)) write_seed(out, "iamf", "sample-" + path.filename().string(), *bytes);
    for (const auto& path : files_in(samples / "iamf", ".mp4"))
        if (const auto bytes = whole_file(path)) write_seed(out, "mp4", "sample-" + path.filename().string(), *bytes);
}

}  // namespace tavik::fuzz

// Returns 2 for a wrong argument count, 1 if a writer throws, and 0 otherwise. Seeds written
// before an exception stay on disk.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT_DIR [SAMPLES_DIR]\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path out = argv[1];
        tavik::fuzz::write_container_seeds(out);
        tavik::fuzz::write_adm_seeds(out);
        tavik::fuzz::write_text_seeds(out);
        tavik::fuzz::write_iamf_seeds(out);
        tavik::fuzz::write_ship_seeds(out);
        tavik::fuzz::write_capture_seeds(out);
        // A samples path that is not a directory is passed over without a message, and the run
        // still succeeds with the built seeds alone.
        if (argc == 3 && std::filesystem::is_directory(argv[2])) tavik::fuzz::write_sample_seeds(out, argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavik_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
