/*
 * Judges the probe and the measurements of an ADM master rule by rule and words each verdict as a
 * row with expected value, actual value and note. The row functions share no state and can be
 * called in any order; the one that appends the stereo rows writes to the caller's list. Missing
 * input mostly yields Skip, while an empty optional leaves the row out. Faults found while reading
 * reach the rows as anomalies, filtered by the row that reports them, so the tests inside a
 * function run from the gravest fault down to the plain comparison.
 */
#include "qc/check_adm_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/text.hpp"
#include "measure/silent_objects.hpp"
#include "qc/anomaly_rows.hpp"
#include "qc/check_names.hpp"
#include "qc/check_text.hpp"

namespace tavik {

// Both file_size_row and file_size_advisory begin their note with this sentence, so the two
// wordings stay the same up to the advice that follows.
std::string orchard_size_note(std::uint64_t cap_bytes) {
    return fmt::format("The Orchard (Sony's distributor) rejects an ADM BWF of {} GB or more, whatever its length",
                       gigabytes_text(cap_bytes));
}
namespace {

using S = CheckStatus;

// Marks only the expected text. The status is chosen separately through broken_rule_status, so a
// row must pass the same flag to both or its text and its verdict disagree.
std::string advisory_if(bool advisory) { return advisory ? std::string(kAdvisoryMarker) : std::string(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    return fmt::format("{}", fmt::join(parts, sep));
}

// The levels entry of a 1-based track number, when the track has one.
std::optional<double> level_of(const std::vector<double>& list, std::uint32_t track) {
    // Track numbers start at 1 and 0 means no track. With three levels, track 3 reads index 2 and
    // track 4 has no entry; without the zero test the subtraction below would wrap.
    if (track == 0 || track > list.size()) return std::nullopt;
    return list[track - 1];
}

// ---- Binaural render modes -------------------------------------------------------------

constexpr std::string_view kSeg10Source =
        "source: dbmd segment 10 (Dolby-private, per-element mapping pinned 2026-09-04)";
// Opens or forms the note of the rows built from the dbmd chunk, which are reached only when the
// probe holds no mode counts.
constexpr std::string_view kNoAxmlAttribute = "no binauralRenderMode attribute in axml";

// Judges the distribution of modes over blocks. Only a master that is entirely Off or entirely Mid
// is flagged: 12 Off and nothing else warns, while 3 Off with 9 Near passes, and so does one that
// is all Near.
CheckItem binaural_from_counts(const FileProbe& probe, const BinauralModeCounts& c, std::string_view expected) {
    const auto name = rows::kBinauralMetadata;
    // Must come before the all-Off test, which checks just the other three counts and would
    // otherwise report "all Off (0 blocks)" for a master with no recognised value.
    if (c.off == 0 && c.near == 0 && c.mid == 0 && c.far == 0)
        return make_check_item(name, S::Skip, expected, "unrecognised values in axml",
                               "binauralRenderMode attribute present in axml but no value is off/near/mid/far; "
                               "dbmd segment 10 not consulted (axml takes precedence)");
    // Counts can come from axml or from dbmd segment 10. The second source is named in the note of
    // every row below, so a reader can tell which of the two the verdict rests on.
    const bool from_seg10 = probe.binaural_source == BinauralSource::DbmdSeg10;
    auto umg_note = [&](std::string_view umg) {
        return from_seg10 ? fmt::format("{}; {}", umg, kSeg10Source) : std::string(umg);
    };
    if (c.near == 0 && c.mid == 0 && c.far == 0)
        return make_check_item(name, S::Warn, expected, fmt::format("all Off ({} blocks)", c.off),
                               umg_note("UMG: prohibited, fails technical QC"));
    if (c.off == 0 && c.near == 0 && c.far == 0)
        return make_check_item(name, S::Warn, expected, fmt::format("all Mid ({} blocks)", c.mid),
                               umg_note("UMG: flagged for approval (default neglected)"));
    return make_check_item(name, S::Pass, expected,
                           fmt::format("off/near/mid/far = {}/{}/{}/{}", c.off, c.near, c.mid, c.far),
                           from_seg10 ? kSeg10Source : std::string_view());
}

// Whether a chunk could not be read: the whole file's container id for a chunk header the
// walk could not read, behind which every chunk is unknown.
bool chunk_unreadable(const FileProbe& probe, std::string_view id) {
    // Matches the anomaly by chunk id. Callers pass either one chunk's id or the id from
    // container_chunk_id, which asks whether the walk itself broke off.
    return first_read_by(anomalies_read_by(probe, AnomalyRow::ChunkReadable), AnomalyKind::ChunkUnreadable, id) !=
           nullptr;
}

// Without counts from the master, what the Dolby metadata holds decides; always Skip.
CheckItem binaural_from_dbmd(const FileProbe& probe, std::string_view expected) {
    const auto name = rows::kBinauralMetadata;
    // Tested first so that a chunk that is stored but cannot be parsed is reported as unreadable,
    // not as "not stored" by the next test.
    if (const ProbeAnomaly* unreadable =
                first_read_by(anomalies_read_by(probe, AnomalyRow::DolbyMetadata), AnomalyKind::DbmdUnreadable))
        return make_check_item(name, S::Skip, expected, fmt::format("dbmd unreadable: {}", unreadable->detail),
                               kNoAxmlAttribute);
    if (!probe.dbmd || !probe.dbmd->atmos_binaural)
        return make_check_item(name, S::Skip, expected, "not stored in ADM BWF",
                               fmt::format("{} and no per-element bytes in dbmd segment 10", kNoAxmlAttribute));
    const auto& elements = probe.dbmd->atmos_binaural->elements;
    // One unrecognised byte is enough to withhold the whole distribution, since a summary of the
    // remaining elements would pass for the full picture.
    std::vector<std::uint8_t> unknown = unknown_binaural_raw_bytes(
            elements, [](BinauralRenderMode m) { return m == BinauralRenderMode::Unknown; });
    if (!unknown.empty()) {
        // Taken before duplicates are dropped, because the note counts elements here and distinct
        // byte values in the brackets. Five elements that all hold the same unknown byte read as 5
        // unrecognised with one label.
        const std::size_t unknown_count = unknown.size();
        // Sorting puts equal bytes side by side before the duplicates are removed, and makes the
        // labels independent of the order of the elements.
        std::sort(unknown.begin(), unknown.end());
        dedup_bytes(unknown);
        std::string bytes = join(hex_byte_labels(unknown, 4), ", ");
        // The list now holds distinct values, so six different bytes give four labels and "+2
        // more".
        if (unknown.size() > 4) bytes += fmt::format(", +{} more", unknown.size() - 4);
        return make_check_item(name, S::Skip, expected, "unrecognised bytes in dbmd segment 10",
                               fmt::format("{}; dbmd segment 10 per-element bytes: {} of {} unrecognised ({}), so "
                                           "no distribution is reported",
                                           kNoAxmlAttribute, unknown_count, elements.size(), bytes));
    }
    // Unknown modes have already returned above. If none of the four real modes is found either,
    // every element is unset, which is why the last row can print the element count twice.
    const bool any_mode = std::any_of(elements.begin(), elements.end(), [](const BinauralElement& e) {
        return e.mode == BinauralRenderMode::Off || e.mode == BinauralRenderMode::Near ||
               e.mode == BinauralRenderMode::Mid || e.mode == BinauralRenderMode::Far;
    });
    if (any_mode)
        return make_check_item(
                name, S::Skip, expected, "not summarised",
                fmt::format("{}; dbmd segment 10 per-element bytes present but not summarised on this probe",
                            kNoAxmlAttribute));
    return make_check_item(name, S::Skip, expected, "not stored in ADM BWF",
                           fmt::format("{}; dbmd segment 10 per-element bytes: {} of {} unset (0x00)",
                                       kNoAxmlAttribute, elements.size(), elements.size()));
}

// ---- Stereo rows -------------------------------------------------------------------------

constexpr std::string_view kGaplessNote =
        "gapless album boundaries (half-frame) are a project-level check - align the full album in your DAW";
// Applies to the offset in both directions, and an offset of exactly this size still passes.
constexpr double kStereoAlignmentMs = 50.0;
// Used when the target states no duration tolerance of its own; the expected text then carries the
// advisory marker.
constexpr double kDefaultDurationToleranceMs = 41.7;

}  // namespace

// The facts that several rows share about how the ADM is carried. The chunks alone do not make a
// complete ADM here: the container must be WAV too, so an MP4 is never complete whatever its other
// flags say.
AdmFacts adm_facts(const FileProbe& probe) {
    AdmFacts f;
    f.mp4_carriage = probe.format.size() > 2 && probe.format.starts_with("MP4");
    f.has_chna = probe.has_chna;
    f.has_axml = probe.has_axml;
    f.complete_adm = probe.container == ContainerKind::Wav && probe.has_chna && probe.has_axml;
    return f;
}

// ---- Format and layout ------------------------------------------------------------------

std::optional<CheckItem> sample_rate_row(const DeliverySpec& spec, const FileProbe& probe) {
    // An empty list means the target has no rule on the rate, so there is no row, not even a Skip.
    // Without this test every rate would count as unlisted.
    if (spec.sample_rates_hz.empty()) return std::nullopt;
    std::string expected = join(rate_labels(spec.sample_rates_hz), " / ") + advisory_if(spec.sample_rate_advisory);
    // Zero stands for a rate that is not known. In a WAV it is the header's own statement and
    // fails below; in another container it only means the probe has no value, which skips.
    const auto rate = probe.sample_rate;
    // A WAV master states its rate; one that states 0 cannot be played at all.
    if (rate == 0 && probe.container == ContainerKind::Wav)
        return make_check_item(rows::kSampleRate, S::Fail, expected, "0 Hz",
                               "the file states no sample rate; it cannot be played");
    if (rate == 0) return make_check_item(rows::kSampleRate, S::Skip, expected, kUnknownValue);
    const bool listed = std::find(spec.sample_rates_hz.begin(), spec.sample_rates_hz.end(), rate) !=
                        spec.sample_rates_hz.end();
    return make_check_item(rows::kSampleRate, listed ? S::Pass : broken_rule_status(spec.sample_rate_advisory),
                           expected, fmt::format("{} Hz", rate));
}

// The same number serves as an exact value or as a minimum. With 24 in the target, a 32-bit file
// passes as a minimum and breaks the rule when the depth is exact; a 16-bit file breaks it both
// ways.
CheckItem bit_depth_row(const DeliverySpec& spec, const FileProbe& probe) {
    std::string expected = fmt::format("{}{}-bit{}", spec.bit_depth_exact ? "" : "≥ ", spec.bit_depth,
                                       advisory_if(spec.bit_depth_advisory));
    const auto bits = probe.bits_per_sample;
    // Must precede the comparison, or an unknown depth of 0 would be judged as a file with too few
    // bits.
    if (bits == 0) return make_check_item(rows::kBitDepth, S::Skip, expected, kUnknownValue);
    const bool ok = spec.bit_depth_exact ? bits == spec.bit_depth : bits >= spec.bit_depth;
    return make_check_item(rows::kBitDepth, ok ? S::Pass : broken_rule_status(spec.bit_depth_advisory), expected,
                           fmt::format("{}-bit", bits));
}

namespace {

// Whether the probe's ADM could not be made into a render plan: its beds and objects were
// never read, whatever lists it holds.
bool unrenderable_adm(const FileProbe& probe) {
    // Rows that count or judge beds and objects ask this first where an empty list could be
    // mistaken for a clean result.
    return first_read_by(anomalies_read_by(probe, AnomalyRow::AdmMetadata), AnomalyKind::UnusableAdm) != nullptr;
}
constexpr std::string_view kUnrenderableNote = "the ADM metadata cannot be rendered, so its objects were not read";

}  // namespace

// Works down a ladder in which the first match decides: MP4 carriage skips, a missing chunk fails,
// metadata that cannot be rendered fails, an unusable number fails, unheard sound fails, and any
// other damage warns. Pass is left for a master with both chunks and no anomaly assigned to this
// row.
CheckItem adm_metadata_row(const FileProbe& probe) {
    constexpr std::string_view expected = "chna + axml present";
    if (adm_facts(probe).mp4_carriage)
        return make_check_item(rows::kAdmMetadata, S::Skip, expected, "MP4/JOC carriage — ADM chunks N/A");
    // A chunk behind a header the walk could not read, or whose bytes could not be read, is
    // unreadable: it may well be there.
    const bool walk_failed = chunk_unreadable(probe, container_chunk_id(probe));
    // Tells an absent chunk from one that may exist but could not be reached. If the walk breaks
    // after chna, the text reads "chna=yes axml=unreadable"; with an intact walk and no axml it
    // reads "axml=no". The row fails in both cases, but the note differs.
    const auto presence = [&](bool has, std::string_view id) -> std::string_view {
        if (chunk_unreadable(probe, id) || (!has && walk_failed)) return "unreadable";
        return has ? "yes" : "no";
    };
    std::string actual = fmt::format("chna={} axml={}", presence(probe.has_chna, "chna"), presence(probe.has_axml, "axml"));
    if (!probe.has_chna || !probe.has_axml)
        return make_check_item(rows::kAdmMetadata, S::Fail, expected, actual,
                               walk_failed ? "the file could not be read as far as its ADM chunks"
                                           : "not a valid ADM BWF deliverable");
    // Present is not enough: a document that cannot be made into a render plan leaves the
    // beds, objects and loudness unchecked.
    const auto read = anomalies_read_by(probe, AnomalyRow::AdmMetadata);
    // Comes ahead of the number and damage tests because nothing else in the document counts once
    // no render plan can be made from it.
    if (const ProbeAnomaly* unusable = first_read_by(read, AnomalyKind::UnusableAdm))
        return make_check_item(rows::kAdmMetadata, S::Fail, expected,
                               fmt::format("{} — cannot be used: {}", actual, unusable->detail),
                               "the ADM metadata cannot be rendered, so its layout and loudness go unchecked");
    // Values the render reads that are no number it can use: what is measured from them,
    // and what a player makes of them, cannot be trusted.
    if (const ProbeAnomaly* unusable = first_read_by(read, AnomalyKind::AdmNumber))
        return make_check_item(rows::kAdmMetadata, S::Fail, expected,
                               fmt::format("{} — unusable value: {}", actual, unusable->detail),
                               "the ADM metadata holds values a renderer cannot use, so the render cannot be trusted");
    // A damaged chna table, a reference that leads nowhere, or a track given two formats is
    // read as far as it makes sense, but a reader that trusts it may not. Sound on a track no
    // entry maps, or whose every entry leads nowhere the programme's render reaches, is played
    // by no renderer: what the master carries is not what it delivers.
    const ProbeAnomaly* unmapped = first_read_by(read, AnomalyKind::UnmappedSound);
    const ProbeAnomaly* unplayed = first_read_by(read, AnomalyKind::UnplayedSound);
    // Collects every remaining detail into one note. The two sound faults go first since they
    // decide the failure, and the second loop skips those same two pointers so that they are not
    // listed twice; a further anomaly of the same kind is still added.
    std::vector<std::string_view> damage;
    for (const ProbeAnomaly* sound : {unmapped, unplayed})
        if (sound) damage.push_back(sound->detail);
    for (const ProbeAnomaly* a : read)
        if (a != unmapped && a != unplayed) damage.push_back(a->detail);
    // With both faults present the actual text names the unmapped sound, while the note carries
    // the details of both.
    if (unmapped || unplayed)
        return make_check_item(rows::kAdmMetadata, S::Fail, expected,
                               fmt::format("{} — {}", actual,
                                           unmapped ? "sound no entry maps" : "sound the programme does not play"),
                               fmt::format("{}", fmt::join(damage, "; ")));
    // Only faults that leave the sound mapped and played get this far, so they warn instead of
    // failing.
    if (!damage.empty())
        return make_check_item(rows::kAdmMetadata, S::Warn, expected, actual, fmt::format("{}", fmt::join(damage, "; ")));
    return make_check_item(rows::kAdmMetadata, S::Pass, expected, actual);
}

// A target with 0 bed channels has no bed rule and gets no row. The comparison is by number of
// channels alone: with 10 expected, any ten beds match whatever their labels are.
std::optional<CheckItem> bed_layout_row(const DeliverySpec& spec, const FileProbe& probe) {
    if (spec.bed_channels == 0) return std::nullopt;
    // "(7.1.2)" names the layout every bed-requiring target means, whatever the number.
    std::string expected = fmt::format("{} bed ch (7.1.2){}", spec.bed_channels, advisory_if(spec.bed_layout_advisory));
    // An empty list shows that no layout was read, not that the master has a bed of the wrong
    // size, so it skips before the sizes are compared.
    if (probe.beds.empty()) return make_check_item(rows::kBedLayout, S::Skip, expected, "no ADM layout parsed");
    const bool ok = probe.beds.size() == spec.bed_channels;
    return make_check_item(rows::kBedLayout, ok ? S::Pass : broken_rule_status(spec.bed_layout_advisory), expected,
                           fmt::format("{} bed ch", probe.beds.size()));
}

std::optional<CheckItem> lfe_channel_row(const FileProbe& probe) {
    // Without beds there is nothing to look for an LFE in, and the failure below would blame
    // routing for a layout that was never read.
    if (probe.beds.empty()) return std::nullopt;
    constexpr std::string_view expected = "exactly 1";
    // Counts the beds whose label marks them as LFE, so the verdict depends on the labels and not
    // on what the channel carries.
    const std::size_t n = lfe_bed_labels(probe.beds).size();
    if (n == 1) return make_check_item(rows::kLfeChannel, S::Pass, expected, "1 LFE channel");
    if (n > 1)
        return make_check_item(rows::kLfeChannel, S::Warn, expected, fmt::format("{} LFE channels", n),
                               "more than one LFE labelled in bed");
    return make_check_item(rows::kLfeChannel, S::Fail, expected, "no LFE in bed",
                           "bed has no LFE channel — LFE routing likely wrong");
}

CheckItem object_count_row(const DeliverySpec& spec, const FileProbe& probe) {
    std::string expected = fmt::format("≤ {}{}", spec.max_objects, advisory_if(spec.object_count_advisory));
    // No object of a document that cannot be rendered was read: none found is no count.
    if (probe.has_chna && unrenderable_adm(probe))
        return make_check_item(rows::kObjectCount, S::Skip, expected, "not analyzed", kUnrenderableNote);
    std::string actual = fmt::format("{} objects", probe.objects.size());
    // A missing chna outranks the limit: the row skips even if the probe lists objects, though the
    // actual text still shows their number. The limit itself is allowed, so with a maximum of 20
    // the twentieth object passes and the twenty-first breaks the rule.
    S status = !probe.has_chna                           ? S::Skip
               : probe.objects.size() > spec.max_objects ? broken_rule_status(spec.object_count_advisory)
                                                         : S::Pass;
    return make_check_item(rows::kObjectCount, status, expected, actual);
}

namespace {

// Shared by the two frame rows in chunk_complete_rows, the failure for no whole frame and the
// warning for a partial one.
constexpr std::string_view kWholeFrames = "whole frames of audio";

// Samples the meter cannot decode were measured by nothing, and a frame size that is not
// the one the samples were read with lets a player play another sound: both fail. A fmt
// whose other fields contradict it warns.
std::optional<CheckItem> sample_format_row(const FileProbe& probe) {
    // All faults of the format end up in a single row: their details are joined, and the gravest
    // of them sets status and note. A target's own bit depth rule plays no part here.
    const auto faults = anomalies_read_by(probe, AnomalyRow::SampleFormat);
    if (faults.empty()) return std::nullopt;
    std::vector<std::string> details;
    // Both flags gather over the whole list, so the order of the anomalies does not matter.
    // Undecodable samples win the note over a wrong frame size, because then there is no
    // measurement to compare a player's sound with.
    bool undecodable = false, framing = false;
    for (const ProbeAnomaly* a : faults) {
        details.push_back(a->detail);
        undecodable |= a->kind == AnomalyKind::SampleFormat;
        framing |= a->kind == AnomalyKind::FrameSize;
    }
    const std::string_view note =
            undecodable ? "the meter cannot decode these samples, so nothing of the sound was measured"
            : framing   ? "a player that frames the samples by the block align plays another sound than the one "
                          "measured"
                        : "the fmt contradicts itself; a player that trusts these fields may play the file otherwise";
    return make_check_item(rows::kSampleFormat, undecodable || framing ? S::Fail : S::Warn,
                           "PCM 16/24/32-bit or float 32/64-bit, its fmt consistent", join(details, "; "), note);
}

// The container's sizes against the file. What changes what is played fails: a sample
// count other readers take the length from, a RIFF size that ends inside the audio, an
// RF64 without the ds64 its data size is left to. The rest is told: bytes behind the RIFF
// (never a cut), a size other readers give the chunks behind the RIFF or a table entry.
std::optional<CheckItem> container_size_row(const FileProbe& probe) {
    // Like the format row, this merges the faults into one row, and one failing kind among them is
    // enough to fail it.
    const auto faults = anomalies_read_by(probe, AnomalyRow::ContainerSize);
    if (faults.empty()) return std::nullopt;
    std::vector<std::string> details;
    bool fails = false;
    for (const ProbeAnomaly* a : faults) {
        details.push_back(a->detail);
        fails |= a->kind == AnomalyKind::RiffShortOfAudio || a->kind == AnomalyKind::Ds64SampleCount ||
                 a->kind == AnomalyKind::NoDs64;
    }
    const std::string_view container = container_chunk_id(probe);
    // A missing ds64 also sets the failing flag, so it has to be tested first; otherwise its note
    // would give way to the general one about readers that trust the sizes.
    const std::string_view note =
            first_read_by(faults, AnomalyKind::NoDs64)
                    ? "the data chunk's size is left to a ds64 chunk the file does not have: where the audio ends is "
                      "unknown, and a player may play anything from nothing to the whole file"
            : fails ? "readers that take the length from these sizes play another sound than the one measured"
                    : "what other readers make of these bytes differs; the sound measured is the one the chunks hold";
    return make_check_item(rows::container_size(container), fails ? S::Fail : S::Warn,
                           fmt::format("the file and its {} sizes agree", container), join(details, "; "), note);
}

// A programme measured with nothing above the loudness gate: digital silence, sound too
// quiet to measure, or fewer frames than one 400 ms block. Whether a target's loudness
// limit is firm or advisory, such a bounce is an export accident, not a master: nothing
// of it would be heard.
std::optional<CheckItem> no_sound_row(const FileProbe& probe, const std::optional<LoudnessResult>& loudness) {
    // Returns nothing when there was no measurement or when a loudness exists. An unavailable
    // basis must not count as silence, since the absent loudness then comes from a render that
    // could not be measured.
    if (!loudness || loudness->basis == LoudnessBasis::Unavailable || loudness->integrated_lufs) return std::nullopt;
    // Duration times rate gives back the frame count, rounded so that a tiny error in the duration
    // does not lose a frame: 0.3 s at 48000 Hz is 14400 frames.
    const auto frames = static_cast<std::uint64_t>(std::llround(probe.duration_secs * probe.sample_rate));
    // Compares frames with 0.4 of the rate in whole numbers. At 48000 Hz the right side is 192000,
    // so 19199 frames are too short and 19200 fill a block. The rate is widened to 64 bits before
    // it is multiplied.
    const bool short_of_a_block = frames * 10 < std::uint64_t{probe.sample_rate} * 4;
    // Shortness is named first because it explains the missing loudness by itself, even when the
    // few frames are also silent. After that, a missing peak means silence and a present one means
    // sound that stayed under the gate.
    const std::string actual =
            short_of_a_block ? fmt::format("{} frame{}, shorter than one 400 ms block", frames, frames == 1 ? "" : "s")
            : !loudness->true_peak_dbtp ? std::string("digital silence")
                                        : std::string("nothing above the loudness gate");
    return make_check_item(rows::kDataChunkFrames, S::Fail, "sound above the loudness gate in a 400 ms block",
                           actual,
                           "the master holds no sound to measure or to play: a bounce of silence or of a few "
                           "frames is an export accident, whatever the target's loudness limits");
}

}  // namespace

// Rows about the file as a container, independent of any target, which is why the function takes
// none. Other containers get an empty list. A sound WAV also gets none: a row appears here only
// for a fault, so there is no Pass to look for.
std::vector<CheckItem> chunk_complete_rows(const FileProbe& probe, const std::optional<LoudnessResult>& loudness) {
    std::vector<CheckItem> out;
    if (probe.container != ContainerKind::Wav) return out;
    for (const ProbeAnomaly* cut : anomalies_read_by(probe, AnomalyRow::ChunkComplete)) {
        // Compares pointers, not contents: data_chunk_shortfall is asked about the same probe, so
        // a match means this very anomaly. The data chunk has its own row name and a note about
        // the audio.
        if (cut == data_chunk_shortfall(probe)) {
            out.push_back(make_check_item(
                    rows::kDataChunkComplete, S::Fail, "the whole data chunk the header declares", cut->detail,
                    "the file ends before its audio does: a cut or failed copy; deliver the whole file"));
            continue;
        }
        // Nothing is cut off in this case; the walk lost its place. It must leave the loop here,
        // or the general row below would tell the user that the file ends inside the chunk.
        if (cut->kind == AnomalyKind::LostStep) {
            out.push_back(make_check_item(
                    rows::chunk_complete(anomaly_name(*cut)), S::Fail, "a chunk header behind every chunk", cut->detail,
                    "the chunks cannot be walked from there (a fault of the writer): what follows was not read "
                    "as the file's chunks, and players may read the file otherwise"));
            continue;
        }
        out.push_back(make_check_item(
                rows::chunk_complete(anomaly_name(*cut)), S::Fail,
                fmt::format("the whole {} chunk the header declares", anomaly_name(*cut)), cut->detail,
                fmt::format("the file ends inside its {} chunk: a cut or failed copy; deliver the whole file",
                            anomaly_name(*cut))));
    }
    // What could not be read was not checked: no measurement stands in for it.
    for (const ProbeAnomaly* unreadable : anomalies_read_by(probe, AnomalyRow::ChunkReadable))
        out.push_back(make_check_item(
                rows::chunk_readable(anomaly_name(*unreadable)), S::Fail,
                fmt::format("every byte of the {} chunk read", anomaly_name(*unreadable)), unreadable->detail,
                "the file could not be read to its end (a failing disk or share, or a file changed while it was "
                "checked); what lies behind that byte went unchecked"));
    // At most one row each for the sizes and the sample format, placed after the rows on cut and
    // unreadable chunks and before those on doubled chunks.
    if (auto row = container_size_row(probe)) out.push_back(std::move(*row));
    if (auto row = sample_format_row(probe)) out.push_back(std::move(*row));
    // Readers disagree on which of two fmt or data chunks to play: the sound checked may
    // not be the one delivered. Of two ADM or Dolby chunks the first was read, which most
    // readers do too.
    for (const ProbeAnomaly* twice : anomalies_read_by(probe, AnomalyRow::SingleChunk)) {
        // Only these two chunks decide what is heard, so a second one of either fails while a
        // second chunk of another kind warns.
        const bool sound = anomaly_name(*twice) == "fmt" || anomaly_name(*twice) == "data";
        out.push_back(make_check_item(
                rows::single_chunk(anomaly_name(*twice)), sound ? S::Fail : S::Warn, fmt::format("one {} chunk", anomaly_name(*twice)),
                "given twice", fmt::format("{}; readers disagree on which one counts", twice->detail)));
    }
    // The chain yields at most one row on the frames, the gravest first. Silence stands before the
    // partial frame, so a silent master with a ragged end fails instead of merely warning about
    // the last bytes.
    const auto frames = anomalies_read_by(probe, AnomalyRow::DataChunkFrames);
    if (const ProbeAnomaly* none = first_read_by(frames, AnomalyKind::NoWholeFrame))
        out.push_back(make_check_item(rows::kDataChunkFrames, S::Fail, kWholeFrames, none->detail,
                                      "the master holds no sound: nothing was measured and nothing would play"));
    else if (auto silent = no_sound_row(probe, loudness))
        out.push_back(std::move(*silent));
    else if (const ProbeAnomaly* part = first_read_by(frames, AnomalyKind::PartialFrame))
        out.push_back(make_check_item(rows::kDataChunkFrames, S::Warn, kWholeFrames, part->detail,
                                      "a player drops a partial frame; a writer or a copy may have lost bytes, or the "
                                      "fmt may not describe these samples"));
    return out;
}

// Reports how many anomalies the automation has and shows one as an example. Without chna there
// are no object tracks to judge and no row.
std::optional<CheckItem> object_positions_row(const FileProbe& probe) {
    if (!probe.has_chna) return std::nullopt;
    constexpr std::string_view expected = "within ±1.0, finite";
    // Only the automation's anomalies: the file's structure (a cut data chunk) is not
    // about positions.
    const std::vector<const ProbeAnomaly*> found = anomalies_read_by(probe, AnomalyRow::ObjectPositions);
    // Asked only when no anomaly was found: an empty list from a document that was never rendered
    // proves nothing, whereas anomalies that were found are still reported.
    if (found.empty() && probe.has_axml && unrenderable_adm(probe))
        return make_check_item(rows::kObjectPositions, S::Skip, expected, "not analyzed", kUnrenderableNote);
    if (found.empty())
        return make_check_item(rows::kObjectPositions, probe.has_axml ? S::Pass : S::Skip, expected, "all in range");
    // A position that is not a number cannot be shown to be in range, nor rendered.
    const auto non_finite = std::find_if(found.begin(), found.end(),
                                         [](const ProbeAnomaly* a) { return a->kind == AnomalyKind::NonFinitePosition; });
    // A non-finite position is preferred as the example even when it is not the first anomaly, so
    // the text shows the one that causes the failure. The list cannot be empty here, which front()
    // requires.
    const auto& a = non_finite != found.end() ? **non_finite : *found.front();
    // Without axml the row stays at Skip whatever was found. Otherwise a single non-finite
    // position fails the row, and positions that are merely out of range warn.
    const S status = !probe.has_axml ? S::Skip : non_finite != found.end() ? S::Fail : S::Warn;
    return make_check_item(rows::kObjectPositions, status, expected, fmt::format("{} anomaly(ies)", found.size()),
                           fmt::format("e.g. #{} {}: {}", anomaly_track_index(a), anomaly_name(a), a.detail));
}

// Accepts exactly three colon-separated fields of zeros with an optional fraction, checked as text
// so that no number parsing is involved. "00:00:00.00000", "0:0:0" and "+0:00:00" are zero;
// "00:00", "00:00:00:00" and "-0:00:00" are not.
bool is_zero_programme_start(std::string_view text) {
    text = trim_unicode_space(text);
    std::string_view whole = text;
    std::string_view fraction;
    // Splits at the first dot. A second dot stays in the fraction, where it is not a zero digit
    // and makes the text fail at the end.
    if (auto dot = text.find('.'); dot != std::string_view::npos) {
        whole = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    }
    int fields = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = whole.find(':', start);
        // For the last field there is no colon, and passing npos as the length takes the rest of
        // the text.
        std::string_view field = whole.substr(start, colon == std::string_view::npos ? colon : colon - start);
        ++fields;
        // Gives up on a fourth field, so a timecode with a frames field is not taken for a zero
        // start even if all its digits are zeros.
        if (fields > 3) return false;
        if (field.starts_with('+')) field.remove_prefix(1);
        // At least one digit, and every digit a zero (the value is 0).
        if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c == '0'; })) return false;
        if (colon == std::string_view::npos) break;
        // After a trailing colon the start equals the length, and the next round reads an empty
        // field, which is refused: "00:00:" is not a zero start.
        start = colon + 1;
    }
    // An empty fraction passes because a test over no characters holds, so "00:00:00" and
    // "00:00:00." both count as zero.
    return fields == 3 && std::all_of(fraction.begin(), fraction.end(), [](char c) { return c == '0'; });
}

CheckItem programme_start_row(const FileProbe& probe) {
    constexpr std::string_view expected = "00:00:00.00000 (no export timeline offset)";
    if (!probe.programme_start)
        return make_check_item(rows::kProgrammeStart, S::Skip, expected, kNotAnalyzed, "no audioProgramme element");
    const std::string& start = *probe.programme_start;
    // The text is shown as the master gives it, not normalised, so "0:0:0" passes and appears in
    // that form.
    if (is_zero_programme_start(start)) return make_check_item(rows::kProgrammeStart, S::Pass, expected, start);
    return make_check_item(
            rows::kProgrammeStart, S::Warn, expected, start,
            "audioProgramme starts at a non-zero timecode - usually a leftover from exporting the master at its "
            "album-timeline position instead of 00:00:00. Re-export (or trim) so the track starts at zero, and "
            "verify alignment against the stereo master. Note this is not FFOA: FFOA lives in the DAMF (UMG "
            "prohibits it; Dolby requires it unassigned) and is absent from ADM BWF.");
}

CheckItem binaural_metadata_row(const DeliverySpec& spec, const FileProbe& probe) {
    // Film targets count as requiring the modes even when their own flag is not set.
    const bool required = spec.film != nullptr || spec.binaural_required;
    const std::string_view expected =
            required ? "Not all Off (UMG Required)" : "informational (this platform states no binaural rule)";
    // Mode counts take precedence over the raw dbmd elements. The second path gives no verdict, so
    // a master without counts skips here even for a target that requires the modes.
    CheckItem row = probe.binaural_modes ? binaural_from_counts(probe, *probe.binaural_modes, expected)
                                         : binaural_from_dbmd(probe, expected);
    // A target without the rule still shows the distribution, but "all Off" must not count against
    // the file. Status and note are reset and the actual text stays. A Skip is left alone, since
    // nothing was learned about the modes.
    if (!required && row.status == S::Warn) {
        row.status = S::Pass;
        row.note.clear();
    }
    return row;
}

// The upper bound holds for every target and warns; the lower bound exists only where the target
// states one, and fails. With a minimum of 10, a file of 8 channels fails, 10 and 128 pass and 129
// warns.
CheckItem channel_count_row(const DeliverySpec& spec, const FileProbe& probe) {
    std::string expected =
            spec.min_channels
                    ? fmt::format("{}–128 (platform minimum; Dolby Atmos Music master MUST ≤ 128)", *spec.min_channels)
                    : std::string("<= 128 (Dolby Atmos Music master MUST)");
    const unsigned c = probe.channels;
    if (c > 128)
        return make_check_item(rows::kChannelCount, S::Warn, expected, fmt::format("{} channels (exceeds 128)", c));
    // The test for zero keeps an unknown channel count out of this failure, so that it reaches the
    // Skip below.
    if (spec.min_channels && c != 0 && c < *spec.min_channels)
        return make_check_item(rows::kChannelCount, S::Fail, expected,
                               fmt::format("{} channels (fewer than {})", c, *spec.min_channels));
    if (c == 0) return make_check_item(rows::kChannelCount, S::Skip, expected, kNotAnalyzed);
    return make_check_item(rows::kChannelCount, S::Pass, expected, fmt::format("{} channels", c));
}

// ---- LFE band, size, silence and height ---------------------------------------------------

namespace {
// Highest ratio that still passes; a ratio equal to it passes too.
constexpr double kLfeHfRatioMaxDb = -12.0;
// Inclusive: a peak exactly at this level still counts as dither.
constexpr double kLfeDitherPeakDbfs = -60.0;
// Exclusive, unlike the level that makes an object active: a height bed at exactly this RMS does
// not count.
constexpr double kHeightBedActiveDbfs = -60.0;
// Height an object must exceed at some point of its motion to count as elevated.
constexpr double kElevatedZ = 0.1;
}  // namespace

// Judges how much of the LFE lies in the high band. Silence and dither pass before the ratio is
// looked at, and a ratio above the threshold warns at most; no path fails.
CheckItem lfe_band_limit_row(const FileProbe& probe, const std::optional<LfeBandStats>& lfe) {
    const std::string expected = fmt::format("HF ratio ≤ {} dB (advisory)", fixed_decimals(kLfeHfRatioMaxDb, 0));
    // Measurements for an MP4 carriage are ignored even when they are supplied.
    if (!lfe || adm_facts(probe).mp4_carriage)
        return make_check_item(rows::kLfeBandLimit, S::Skip, expected, kNotAnalyzed);
    // A missing ratio is read as no energy at all, not as a missing measurement; that case is the
    // absent lfe value handled above.
    if (!lfe->hf_ratio_db)
        return make_check_item(rows::kLfeBandLimit, S::Pass, expected, "LFE silent",
                               "zero energy on the LFE channel - silent LFE is legal (Atmos LFE is optional)");
    // A peak this low is dither, whatever its spectrum says; test it before the ratio.
    if (lfe->peak_dbfs && *lfe->peak_dbfs <= kLfeDitherPeakDbfs)
        return make_check_item(
                rows::kLfeBandLimit, S::Pass, expected,
                fmt::format("LFE dither only (peak {} dBFS)", fixed_decimals(*lfe->peak_dbfs, 1)),
                fmt::format("no programme on the LFE: a peak at or below {} dBFS is dither or noise floor, not "
                            "full-band content",
                            fixed_decimals(kLfeDitherPeakDbfs, 0)));
    // The more negative the ratio, the less high-band energy there is: -15.0 dB passes and -9.0 dB
    // warns. The comparison uses the unrounded value, while the text shows one decimal.
    const double ratio = *lfe->hf_ratio_db;
    std::string actual = fmt::format("HF ratio {} dB", fixed_decimals(ratio, 1));
    if (ratio <= kLfeHfRatioMaxDb) return make_check_item(rows::kLfeBandLimit, S::Pass, expected, actual);
    return make_check_item(rows::kLfeBandLimit, S::Warn, expected, actual,
                           fmt::format("above {} dB provisional threshold - Apple: full-frequency content must not "
                                       "be present in LFE; UMG: low-pass 100-150 Hz",
                                       fixed_decimals(kLfeHfRatioMaxDb, 0)));
}

// An absolute limit on the spectrum, beside the relative ratio of lfe_band_limit_row. Dither has
// no exemption here: an LFE that passes there for its low peak is still held against this target's
// limit.
std::optional<CheckItem> lfe_above_400hz_row(const DeliverySpec& spec, const FileProbe& probe,
                                             const std::optional<LfeBandStats>& lfe) {
    if (!spec.lfe_above_400hz_max_dbfs) return std::nullopt;
    const double limit = *spec.lfe_above_400hz_max_dbfs;
    const std::string expected = fmt::format("≤ {} dBFS at ≥ 400 Hz (Sony QC)", fixed_decimals(limit, 0));
    if (!lfe || adm_facts(probe).mp4_carriage)
        return make_check_item(rows::kLfeAbove400Hz, S::Skip, expected, kNotAnalyzed);
    if (!lfe->peak_dbfs) return make_check_item(rows::kLfeAbove400Hz, S::Pass, expected, "LFE silent");
    // Level and frequency are needed together, as the text prints both. If either is missing the
    // row asks for a new measurement and does not take the gap for silence.
    if (!lfe->above_400hz_peak_dbfs || !lfe->above_400hz_peak_hz)
        return make_check_item(rows::kLfeAbove400Hz, S::Skip, expected, kNotAnalyzed,
                               "this report predates the 400 Hz spectrum; check the file again");
    const double peak = *lfe->above_400hz_peak_dbfs;
    std::string actual = fmt::format("{} dBFS @ {} Hz", format_min_decimals(peak, limit),
                                     fixed_decimals(*lfe->above_400hz_peak_hz, 0));
    constexpr std::string_view method =
            "peak-hold spectrum, 4096-point Hann at 48 kHz, sine-calibrated, from the analysis bin that contains "
            "400 Hz (provisional: not calibrated against Sony's analyser)";
    // A peak equal to the limit passes. The measuring method goes into the note on both outcomes,
    // because the figure only means something together with it.
    if (peak > limit)
        return make_check_item(
                rows::kLfeAbove400Hz, S::Warn, expected, actual,
                fmt::format("Sony QC rejects an active LFE with content louder than {} dBFS at 400 Hz and above: "
                            "steepen or lower the LFE low-pass (an LFE that starts or stops mid-waveform at the file "
                            "edge also reads here: that edge is a click); {}",
                            fixed_decimals(limit, 0), method));
    return make_check_item(rows::kLfeAbove400Hz, S::Pass, expected, actual, method);
}

// Estimates the file size after removing whole tracks of samples; headers and metadata are taken
// as unchanged. At 48000 Hz, 24 bits and 200 s a track holds 9600000 frames of 3 bytes, or
// 28800000 bytes, so ten tracks take a file of 4000000000 bytes to 3712000000.
std::uint64_t size_without_tracks(const FileProbe& probe, std::uint64_t tracks) {
    const double frames_real = std::round(static_cast<double>(probe.sample_rate) * probe.duration_secs);
    const std::uint64_t frames = saturating_u64(frames_real);
    const std::uint64_t bytes_per_sample = probe.bits_per_sample / 8u;
    // Saturate rather than wrap: a product beyond 64 bits removes everything.
    std::uint64_t removed = 0;
    // The second product runs only if the first one fitted, so it never starts from a wrapped
    // value. Either overflow ends in 0.
    if (__builtin_mul_overflow(tracks, bytes_per_sample, &removed) || __builtin_mul_overflow(removed, frames, &removed))
        return 0;
    // The subtraction is unsigned. An estimate as large as the file or larger gives 0 instead of
    // wrapping round to a huge size.
    return removed >= probe.file_bytes ? 0 : probe.file_bytes - removed;
}

// A file of exactly the cap is already too large, since the rule is strictly less. Over the cap
// the row warns, and with channel levels at hand the note adds what removing silent objects could
// gain.
std::optional<CheckItem> file_size_row(const DeliverySpec& spec, const FileProbe& probe,
                                       const std::optional<ChannelLevels>& levels) {
    if (!spec.max_file_bytes) return std::nullopt;
    const std::uint64_t cap = *spec.max_file_bytes;
    const std::string expected = fmt::format("< {} GB (The Orchard)", gigabytes_text(cap));
    // Zero bytes stands for a size that is not known; without this test such a file would pass as
    // smaller than the cap.
    if (probe.file_bytes == 0) return make_check_item(rows::kFileSize, S::Skip, expected, kNotAnalyzed);
    std::string actual = fmt::format("{} GB", gigabytes_text(probe.file_bytes));
    if (probe.file_bytes < cap) return make_check_item(rows::kFileSize, S::Pass, expected, actual);
    std::string note = orchard_size_note(cap);
    if (levels) {
        // Splits the flagged tracks into all-zero ones and merely quiet ones, as only the first
        // kind enters the size estimate. With 7 flagged and 5 all zero, the note estimates the
        // size without 5 and says that 2 others are quiet. The subtraction relies on the zero
        // count being drawn from the same list.
        const SilentObjects silent = find_silent_objects(probe, *levels);
        const std::uint64_t zero = count_all_zero_tracks(silent.tracks, *levels);
        const std::uint64_t quiet = silent.tracks.size() - zero;
        if (zero > 0) {
            const std::uint64_t reduced = size_without_tracks(probe, zero);
            note += fmt::format("; removing the {} all-zero silent objects brings it to about {} GB at best{}", zero,
                                gigabytes_text(reduced), reduced >= cap ? " (still over)" : "");
        }
        if (quiet > 0)
            note += fmt::format(
                    "; {} other flagged objects are quiet, not all zeros, and stay unless removing them is provably "
                    "inaudible",
                    quiet);
    }
    return make_check_item(rows::kFileSize, S::Warn, expected, actual, note);
}

// Flags objects without audible signal and lists their track numbers. An empty object list skips,
// because a result of zero silent objects would suggest that some had been checked.
CheckItem silent_objects_row(const FileProbe& probe, const std::optional<ChannelLevels>& levels) {
    const std::string expected = fmt::format("RMS ≥ {} or peak ≥ {} dBFS (advisory)", fixed_decimals(kSilentRmsDbfs, 0),
                                             fixed_decimals(kSilentPeakDbfs, 0));
    if (!levels) return make_check_item(rows::kSilentObjects, S::Skip, expected, kNotAnalyzed);
    if (probe.objects.empty()) return make_check_item(rows::kSilentObjects, S::Skip, expected, "no objects");
    const SilentObjects silent = find_silent_objects(probe, *levels);
    // One silent object is enough to warn even if other channels lack levels; their number is then
    // added to the note.
    if (!silent.tracks.empty()) {
        // Lists at most eight numbers: ten silent objects show the first eight followed by dots,
        // while the text in front still counts all ten.
        std::string indexes = join(first_number_labels(silent.tracks, 8), ", ");
        if (silent.tracks.size() > 8) indexes += ", ...";
        std::string note = "UMG flags for approval; Sony: no silent objects";
        if (silent.without_levels > 0)
            note += fmt::format("; {} object channel(s) unavailable", silent.without_levels);
        return make_check_item(rows::kSilentObjects, S::Warn, expected,
                               fmt::format("{} silent objects (indexes {})", silent.tracks.size(), indexes), note);
    }
    // None found silent, but some could not be judged, so a Pass with zero silent objects would
    // claim more than was measured.
    if (silent.without_levels > 0)
        return make_check_item(rows::kSilentObjects, S::Skip, expected,
                               fmt::format("{} object channel(s) unavailable", silent.without_levels),
                               "could not evaluate every object channel");
    return make_check_item(rows::kSilentObjects, S::Pass, expected, "0 silent objects");
}

// Matches marks anywhere in the label after case, spaces, hyphens and underscores are removed, so
// "L-TF" becomes "ltf" and "Top Front Left" contains "top". The marks must therefore be lower case
// and free of separators themselves.
bool is_height_label(std::string_view label) {
    std::string folded = ascii_lower(label);
    std::erase_if(folded, [](char c) { return c == ' ' || c == '-' || c == '_'; });
    static constexpr std::array<std::string_view, 8> kMarks = {"top", "height", "ltf", "rtf",
                                                               "lts", "rts",    "ltr", "rtr"};
    return std::any_of(kMarks.begin(), kMarks.end(),
                       [&](std::string_view m) { return folded.find(m) != std::string::npos; });
}

// Looks for one active height bed or one active elevated object; either is enough to pass. A
// channel without a level counts as inactive, so an incomplete measurement can lead to the
// warning.
CheckItem height_content_row(const FileProbe& probe, const std::optional<ChannelLevels>& levels) {
    const std::string expected = fmt::format("active height bed above {} dBFS or object Z > {} (advisory)",
                                             fixed_decimals(kHeightBedActiveDbfs, 0), fixed_decimals(kElevatedZ, 1));
    if (!levels) return make_check_item(rows::kHeightContent, S::Skip, expected, kNotAnalyzed);
    const bool height_bed = std::any_of(probe.beds.begin(), probe.beds.end(), [&](const ProbeBed& b) {
        if (!is_height_label(b.label)) return false;
        auto rms = level_of(levels->rms_db, b.track_index);
        return rms && *rms > kHeightBedActiveDbfs;
    });
    // Sound and height are both needed: an object that rises to 0.5 but stays below the silent RMS
    // level does not count, nor does a loud one that never exceeds 0.1.
    const bool elevated = std::any_of(probe.objects.begin(), probe.objects.end(), [&](const ProbeObject& o) {
        auto rms = level_of(levels->rms_db, o.track_index);
        const bool active = rms && *rms >= kSilentRmsDbfs;
        // Only the first motion entry of a track speaks for it.
        auto m = std::find_if(probe.motion.begin(), probe.motion.end(),
                              [&](const ObjectMotion& e) { return e.track_index == o.track_index; });
        return active && m != probe.motion.end() && m->max_z > kElevatedZ;
    });
    // Elevated objects are asked about first, and the bed result only changes the wording to
    // "both". The verdict is the same in each combination that has height.
    if (elevated)
        return make_check_item(rows::kHeightContent, S::Pass, expected, height_bed ? "both" : "elevated objects");
    if (height_bed) return make_check_item(rows::kHeightContent, S::Pass, expected, "height beds");
    return make_check_item(rows::kHeightContent, S::Warn, expected, "no height content",
                           "Sony: not eligible as Dolby Atmos, deliver as Multi-channel Audio");
}

// ---- Loudness, sync, dialnorm and authenticity --------------------------------------------

bool measured_on_five_one(LoudnessBasis basis) {
    // Groups the renderer report with the 5.1 measurements. true_peak_row uses this to choose how
    // many decimals it shows.
    return is_five_one_basis(basis) || basis == LoudnessBasis::DolbyRendererReport;
}

// A programme with no loudness fails if the target's true peak rule is firm and warns if that rule
// is advisory. This is stricter than integrated_loudness_row is about a loudness outside its
// window, which only warns.
CheckItem silent_programme_row(std::string_view name, const DeliverySpec& spec, std::string_view expected,
                               LoudnessBasis basis) {
    return make_check_item(name, spec.true_peak_advisory ? S::Warn : S::Fail, expected, "silent",
                           fmt::format("no 400 ms block rises above the loudness gate: the programme is silent (or "
                                       "shorter than 400 ms) and has no loudness to deliver. {}",
                                       measurement_basis_note(basis)));
}

// Sorts out the cases without a number first: no measurement skips, digital silence passes, an
// unavailable basis skips or fails. Only then is the peak compared with the ceiling.
CheckItem true_peak_row(const DeliverySpec& spec, const std::optional<LoudnessResult>& loudness) {
    const double ceiling = spec.true_peak_max_dbtp;
    const std::string plain_expected = fmt::format("≤ {} dBTP", fixed_decimals(ceiling, 1));
    if (!loudness) return make_check_item(rows::kTruePeak, S::Skip, plain_expected, kNotMeasured);
    // Measured, and not one sample above zero: the peak of digital silence, minus infinity.
    if (loudness->basis != LoudnessBasis::Unavailable && !loudness->true_peak_dbtp)
        return make_check_item(rows::kTruePeak, S::Pass, plain_expected + advisory_if(spec.true_peak_advisory),
                               "-inf dBTP (digital silence)", measurement_basis_note(loudness->basis));
    if (loudness->basis == LoudnessBasis::Unavailable) {
        // A master whose render fails cannot be played as it is meant to sound: that is no
        // peak left unchecked but a fault, whatever the target's rule for a peak over it.
        const std::string why = loudness->basis_error.value_or("");
        // Recognises the failed render by the end of its error text, so kNonFiniteRender has to
        // remain the last part of that message. Any other error leaves the peak unmeasured and the
        // row skips.
        if (why.ends_with(kNonFiniteRender))
            return make_check_item(rows::kTruePeak, S::Fail, plain_expected,
                                   fmt::format("{}: the render failed", kBasisUnavailable), why);
        return make_check_item(rows::kTruePeak, S::Skip, plain_expected, kBasisUnavailable, why);
    }
    // Cannot be empty here: a measured basis without a peak has returned as digital silence, and
    // an unavailable basis has returned as well.
    const double tp = *loudness->true_peak_dbtp;
    const bool five_one = measured_on_five_one(loudness->basis);
    const int decimals = five_one ? 1 : 2;
    // A peak that is not a number cannot be shown to be under the ceiling.
    const bool over = std::isnan(tp) || tp > ceiling;
    std::string actual = std::isnan(tp) ? std::string(kUnknownValue)
                                        : fmt::format("{} dBTP", fixed_decimals(tp, decimals));
    std::string note(measurement_basis_note(loudness->basis));
    // At one decimal a peak just over the ceiling can look equal to it. With a ceiling of -1.0, a
    // peak of -0.96 is shown as -1.0 and yet breaks the rule, so the note adds -0.9600. A peak of
    // -0.9 already shows the difference and needs no addition.
    if (five_one && !std::isnan(tp) && tp > ceiling && fixed_decimals(tp, 1) == fixed_decimals(ceiling, 1))
        note = fmt::format("{} Unrounded true peak: {} dBTP; exceeds the threshold before display rounding.", note,
                           fixed_decimals(tp, 4));
    // Two flags can soften the verdict: true_peak_over_warns is passed on for the broken rule, and
    // true_peak_advisory turns a remaining Fail into Warn. Only the second one also marks the
    // expected text.
    S status = over ? broken_rule_status(spec.true_peak_over_warns) : S::Pass;
    if (status == S::Fail && spec.true_peak_advisory) status = S::Warn;
    return make_check_item(rows::kTruePeak, status, plain_expected + advisory_if(spec.true_peak_advisory), actual,
                           note);
}

std::optional<CheckItem> integrated_loudness_row(const DeliverySpec& spec,
                                                 const std::optional<LoudnessResult>& loudness) {
    // Targets without a loudness window get no row at all, so such a target says nothing here even
    // about a silent programme.
    if (!spec.loudness_window_lufs) return std::nullopt;
    const auto [minimum, maximum] = *spec.loudness_window_lufs;
    const double tol = spec.loudness_tolerance_lu;
    const std::string window = loudness_window_text(tol, minimum, maximum);
    const std::string expected = fmt::format("{}{}", window, kAdvisoryMarker);
    if (!loudness) return make_check_item(rows::kIntegratedLoudness, S::Skip, window, kNotMeasured);
    // A known basis without a loudness means that the programme was measured and nothing passed
    // the gate, which is a finding and not a gap. The unavailable basis below is the gap, and
    // skips with its error.
    if (loudness->basis != LoudnessBasis::Unavailable && !loudness->integrated_lufs)
        return silent_programme_row(rows::kIntegratedLoudness, spec, expected, loudness->basis);
    if (loudness->basis == LoudnessBasis::Unavailable)
        return make_check_item(rows::kIntegratedLoudness, S::Skip, expected, kBasisUnavailable,
                               loudness->basis_error.value_or(""));
    const double i = *loudness->integrated_lufs;
    // A target with a tolerance gets two decimals, so that a value near the widened edge can be
    // told apart from it.
    std::string actual = fmt::format("{} LUFS", fixed_decimals(i, tol > 0 ? 2 : 1));
    // The tolerance widens the window at both ends, and the ends belong to it. For -20 to -18 with
    // 0.5, the limits are -20.5 and -17.5: -17.6 passes and -17.4 warns.
    const bool inside = i >= minimum - tol && i <= maximum + tol;  // NaN is outside
    return make_check_item(rows::kIntegratedLoudness, inside ? S::Pass : S::Warn, expected, actual,
                           measurement_basis_note(loudness->basis));
}

// Appends exactly two rows, alignment then duration, whatever came of the comparison. A breach
// warns in both, also where the target states its own duration tolerance.
void append_stereo_rows(std::vector<CheckItem>& items, const DeliverySpec& spec, const SyncOutcome& sync) {
    double tolerance = kDefaultDurationToleranceMs;
    std::string duration_expected;
    if (spec.duration_tolerance_ms) {
        tolerance = *spec.duration_tolerance_ms;
        // Compares doubles for equality on purpose of wording alone: it matches when the target
        // holds this very constant. Another value is printed in milliseconds, and the comparison
        // further down is not affected.
        duration_expected = tolerance == kOneSampleAt44k1Ms ? std::string("same duration (within one sample)")
                                                            : fmt::format("within {} ms", plain_number(tolerance));
    } else {
        duration_expected = fmt::format("within {} ms{}", plain_number(tolerance), kAdvisoryMarker);
    }
    const std::string alignment_expected =
            fmt::format("within {} ms{}", plain_number(kStereoAlignmentMs), kAdvisoryMarker);

    const auto* measured = std::get_if<SyncResult>(&sync);
    // No result to compare, for one of three reasons. Both rows then share status, actual text and
    // note, and the function returns before the numbers are read.
    if (!measured) {
        std::string_view reason = std::holds_alternative<SyncNotRequested>(sync)
                                          ? "no stereo reference (pass --stereo-ref)"
                                  : std::holds_alternative<SyncNoResult>(sync)
                                          ? "correlation too weak - is this the right stereo master?"
                                          : "stereo comparison failed - see warning";
        std::string actual(std::holds_alternative<SyncNotRequested>(sync) ? kNotAnalyzed : kNotMeasured);
        // A comparison that was asked for and could not be made is a rule not shown to
        // hold: both rows break as their rule breaks (they warn), with the reason.
        S status = S::Skip;
        // The failure brings its own error text into the actual value, whereas a correlation that
        // was too weak keeps the plain text and is explained by the note. A comparison nobody
        // asked for stays at Skip.
        if (const auto* failed = std::get_if<SyncFailed>(&sync)) {
            status = S::Warn;
            actual = fmt::format("{}: {}", kNotMeasured, failed->error);
        } else if (std::holds_alternative<SyncNoResult>(sync)) {
            status = S::Warn;
        }
        const std::string note = fmt::format("{}; {}", reason, kGaplessNote);
        items.push_back(make_check_item(rows::kStereoAlignment, status, alignment_expected, actual, note));
        items.push_back(make_check_item(rows::kDurationMatch, status, duration_expected, actual, note));
        return;
    }
    std::string alignment_actual = fmt::format("{} ms, correlation {}", signed_fixed_decimals(measured->offset_ms, 1),
                                               fixed_decimals(measured->peak_correlation, 3));
    // The sign tells the direction of the offset and is kept in the text; the limit applies to its
    // size, so -50.0 and 50.0 ms both pass.
    if (std::abs(measured->offset_ms) <= kStereoAlignmentMs)
        items.push_back(make_check_item(rows::kStereoAlignment, S::Pass, alignment_expected, alignment_actual,
                                        kGaplessNote));
    else
        items.push_back(make_check_item(
                rows::kStereoAlignment, S::Warn, alignment_expected, alignment_actual,
                fmt::format("Sony: 50ms phase alignment tolerance, may be subject to rejection; {}", kGaplessNote)));

    // Shown in seconds but judged in unrounded milliseconds. Under the default tolerance a
    // difference of 41.7 ms passes and one of 42.0 ms warns, though both appear as 0.042 s.
    std::string duration_actual = fmt::format("{} s", signed_fixed_decimals(measured->duration_delta_ms / 1000.0, 3));
    if (std::abs(measured->duration_delta_ms) <= tolerance)
        items.push_back(
                make_check_item(rows::kDurationMatch, S::Pass, duration_expected, duration_actual, kGaplessNote));
    else
        items.push_back(make_check_item(
                rows::kDurationMatch, S::Warn, duration_expected, duration_actual,
                fmt::format("Dolby: duration MUST match stereo deliverable (end silence < 1 frame); {}", kGaplessNote)));
}

// Reports whether a dialnorm is stored; its value is shown but not compared with anything. Only
// metadata that is known to be unreadable warns, and an absent or incomplete chunk skips.
CheckItem dialnorm_row(const FileProbe& probe) {
    constexpr std::string_view expected = "present & consistent";
    // Behind a chunk header that could not be read, a dbmd may well be.
    const bool unknown = chunk_unreadable(probe, container_chunk_id(probe));
    // Present and unreadable: the metadata is stored, and cannot be read.
    if (const ProbeAnomaly* unreadable =
                first_read_by(anomalies_read_by(probe, AnomalyRow::DolbyMetadata), AnomalyKind::DbmdUnreadable))
        return make_check_item(rows::kDialnorm, S::Warn, expected,
                               fmt::format("dbmd unreadable: {}", unreadable->detail),
                               "the dbmd chunk does not read as Dolby metadata segments; a player that needs its "
                               "dialnorm or downmix finds none");
    // With nothing parsed, the text still tells a chunk that was seen, or may lie behind a broken
    // header, from one that is not there. The status is Skip either way.
    if (!probe.dbmd)
        return make_check_item(rows::kDialnorm, S::Skip, expected,
                               probe.has_dbmd || unknown ? "dbmd unreadable" : "no dbmd chunk");
    if (probe.dbmd->dialnorm_db)
        return make_check_item(rows::kDialnorm, S::Pass, expected, fmt::format("{} dB", *probe.dbmd->dialnorm_db));
    // The metadata was read but holds no dialnorm, so the reader's own note is passed on as the
    // reason.
    return make_check_item(rows::kDialnorm, S::Skip, expected, "dbmd present", probe.dbmd->note);
}

// Maps the outcome of the up-mix analysis to a row. Each outcome without a result skips, a failed
// analysis included, and a result passes or warns; no path fails.
CheckItem authenticity_row(const AuthenticityOutcome& authenticity) {
    constexpr std::string_view expected = "discrete height bed";
    const auto name = rows::kSpatializationAuthenticity;
    if (std::holds_alternative<AuthenticityNotRequested>(authenticity))
        return make_check_item(name, S::Skip, expected, "not requested");
    if (const auto* failed = std::get_if<AuthenticityFailed>(&authenticity))
        return make_check_item(name, S::Skip, expected, fmt::format("analysis failed — {}", failed->error));
    if (std::holds_alternative<AuthenticityNotMeasured>(authenticity))
        return make_check_item(name, S::Skip, expected, kNotMeasured);
    // The three other outcomes have returned above, so the result is what remains. std::get throws
    // on a different alternative, so a new kind of outcome needs its own branch before this line.
    const auto& r = std::get<AuthenticityResult>(authenticity);
    // The discrete wording and Pass are the starting point, and the two verdicts below replace
    // them. A verdict added later would therefore pass unless it gets a branch here.
    std::string_view word = "Likely discrete";
    std::string_view note;
    S status = S::Pass;
    if (r.verdict == AuthenticityVerdict::Inconclusive) {
        word = "Inconclusive";
        note = "inconclusive (provisional thresholds)";
        status = S::Warn;
    } else if (r.verdict == AuthenticityVerdict::LikelySynthetic) {
        word = "Likely synthetic";
        note = "likely synthetic (provisional thresholds - not auto-Fail)";
        status = S::Warn;
    }
    return make_check_item(name, status, expected,
                           fmt::format("{}/100 · {} · coh {}", r.score, word,
                                       fixed_decimals(static_cast<double>(r.height_coherence), 2)),
                           note);
}

}  // namespace tavik
