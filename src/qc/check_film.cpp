/*
 * Turns a finished list of ADM rows into a film and TV verdict. The entry point at the end edits
 * the list in place: it first softens or rewords existing rows, then applies the format rule, adds
 * container rows, drops skipped sync rows and lastly appends the timecode and loudness rows. Rows
 * are found by their name, so the ADM rows must be in the list before the pass runs. A recurring
 * rule is that a loudness figure not measured on a 5.1 render is shown but not judged.
 */
#include "qc/check_film.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "qc/check_adm_rows.hpp"
#include "qc/check_delivery_rows.hpp"
#include "qc/check_names.hpp"
#include "qc/check_text.hpp"

namespace tavik {
namespace {

using S = CheckStatus;

// Step 1: rows of the ADM path that film platforms read differently.
void rewrite_rows(std::vector<CheckItem>& items, const FilmRules& film, const FileProbe& probe,
                  const std::optional<LoudnessResult>& loudness) {
    // False also when there is no loudness result, so a true-peak row that is not yet skipped
    // becomes a Skip in that case too.
    const bool five_one = loudness && measured_on_five_one(loudness->basis);
    for (CheckItem& row : items) {
        if (row.name == rows::kTruePeak) {
            // Without a ceiling the verdict is dropped whatever it was. With one, a verdict
            // survives only if the value came from a 5.1 render; otherwise the old note is kept
            // behind the new explanation.
            if (!film.true_peak_max_dbtp) {
                row.status = S::Skip;
                row.expected = "no published film true-peak ceiling";
                row.note = "informational: this platform's film Atmos spec sets no true-peak limit";
            } else if (row.status != S::Skip && !five_one) {
                row.status = S::Skip;
                row.note = fmt::format(
                        "informational: the platform measures true peak on a 5.1 render and this value is not on "
                        "one. {}",
                        row.note);
            }
        } else if (row.name == rows::kBitDepth) {
            // Only ever tightens the status: a depth of 16 turns into a Fail, while 0 or 24 leaves
            // the status as it came. Platforms without format requirements lose their bit-depth
            // rows in apply_format_rule.
            if (film.format_requirements) {
                row.expected = "24-bit";
                if (probe.bits_per_sample != 0 && probe.bits_per_sample != 24) row.status = S::Fail;
            }
        } else if (row.name == rows::kLfeChannel) {
            // Depends on the exact text the earlier row put in actual. If that wording changes,
            // LFE-less beds fail again; a Fail with any other text is kept on purpose.
            if (row.status == S::Fail && row.actual == "no LFE in bed") {
                row.status = S::Skip;
                row.expected = "0 or 1";
                row.note = "informational: an LFE-less bed (5.0, 7.0 ...) is valid for film; confirm it is intended";
            }
        } else if (row.name == rows::kChannelCount) {
            // Only the wording changes; the status from the ADM path stands.
            row.expected = "<= 128 (Dolby Atmos master)";
        } else if (row.name == rows::kSilentObjects) {
            // Only a Warn is turned into information here, so a Pass or a Skip keeps its own note.
            if (row.status == S::Warn) {
                row.status = S::Skip;
                row.note = "informational: no film/TV platform rule on empty objects; listed for cleanup";
            }
        } else if (row.name == rows::kHeightContent) {
            if (row.status == S::Warn) {
                row.status = S::Skip;
                row.note = "informational: no film/TV platform rule on height content";
            }
        } else if (row.name == rows::kProgrammeStart) {
            // A late or early start is not held against a film master, since it may follow the
            // picture timecode; the user is told what to compare instead.
            if (row.status == S::Warn) {
                row.status = S::Skip;
                row.expected = "starts on the first frame of picture (informational)";
                row.note =
                        "informational: film masters often start at their picture timecode. Netflix and Apple want "
                        "one long-play file aligned to the first frame of picture with leader and sync pop removed; "
                        "check it against the picture.";
            }
        } else if (row.name == rows::kBinauralMetadata) {
            row.expected = "optional for film/TV (headphone and AC-4 immersive stereo renders)";
            // Becomes a Pass rather than a Skip, because metadata that is optional cannot be
            // missing.
            if (row.status == S::Warn) {
                row.status = S::Pass;
                row.note = "no film/TV platform requires binaural render modes";
            }
        }
    }
}

// Step 2: what the platform asks of the file's format.
void apply_format_rule(std::vector<CheckItem>& items, const FilmRules& film, const FileProbe& probe) {
    // The two kinds of platform part here: one with requirements gets a Fail in front of the list
    // if the ADM is incomplete, and returns before any row is relaxed.
    if (film.format_requirements) {
        if (!adm_facts(probe).complete_adm)
            items.insert(items.begin(),
                         make_check_item(rows::kDeliverableFormat, S::Fail, "ADM BWF (Dolby Atmos home master)",
                                         probe.container == ContainerKind::Wav ? "WAV without ADM (chna/axml)"
                                                                               : "coded MP4 (not a master)",
                                         "film/TV platforms take the ADM BWF print master (Netflix also IAB in "
                                         "IMF, which QC does not read)"));
        return;
    }
    drop_bit_depth_rows(items);
    // A platform without format requirements takes a file without ADM chunks; ADM chunks
    // that are there and say what is not played (sound no entry maps, a document or values
    // no renderer can use) fail whatever the platform asks of the format.
    if (adm_facts(probe).complete_adm) return;
    for (CheckItem& row : items)
        if (row.name == rows::kAdmMetadata && row.status == S::Fail) {
            // Reached only when the ADM is incomplete, so failures about ADM that is present but
            // unusable have already been left alone by the return above.
            row.status = S::Skip;
            row.note = "informational: this platform publishes no format requirement";
        }
}

// Step 3: container and bed rows that only some platforms have.
void append_container_rows(std::vector<CheckItem>& items, const FilmRules& film, const FileProbe& probe) {
    // The IAB and RF64 rows make sense only for a WAV that carries an axml chunk; the bed row
    // below asks for the chunk alone.
    const bool wav_with_axml = probe.container == ContainerKind::Wav && probe.has_axml;
    // The note doubles as the switch: a platform that sets container_note gets this Warn for each
    // such WAV.
    if (film.container_note && wav_with_axml)
        items.push_back(make_check_item(rows::kDeliveryContainer, S::Warn, "IAB in IMF (SMPTE ST 2067-201 Level 0)",
                                        "ADM BWF", *film.container_note));
    // The limit itself is still permitted: with a limit of 10, ten bed channels pass and eleven
    // fail.
    if (film.bed_channels && probe.has_axml)
        items.push_back(make_check_item(rows::kBedChannels, probe.beds.size() > *film.bed_channels ? S::Fail : S::Pass,
                                        fmt::format("≤ {}", *film.bed_channels),
                                        fmt::format("{} bed ch", probe.beds.size())));
    // Plain RIFF is a Skip and not a Fail, because small masters are normally written that way.
    if (film.rf64_container_row && wav_with_axml) {
        if (probe.is_rf64)
            items.push_back(make_check_item(rows::kRf64Container, S::Pass, "BWF-RF64 (.wav)", "RF64"));
        else
            items.push_back(make_check_item(
                    rows::kRf64Container, S::Skip, "BWF-RF64 (.wav)", "plain RIFF WAVE",
                    "informational: Prime Video's page names RF64, but the Dolby Atmos Renderer writes files under "
                    "4 GB as plain RIFF; confirm with Prime if a delivery is bounced"));
    }
}

// Wraps the single rate in an array so that it gets the same label as the rates in the expected
// list; front() relies on one label coming back for one rate.
std::string film_frame_rate_text(double fps) {
    const double one[] = {fps};
    return frame_rate_labels(one).front();
}

CheckItem film_timecode_row(const FilmRules& film, const ProgrammeTimecode& timecode) {
    std::string expected = fmt::format("{} fps, matching picture{}", fmt::join(frame_rate_labels(film.frame_rates_fps), " / "),
                                       film.frame_rate_advisory ? kAdvisoryMarker : std::string_view());
    if (const auto* known = std::get_if<FrameRateKnown>(&timecode)) {
        const double f = known->frame_rate;
        // The tolerance lets 24000/1001 match a listed 23.976 (about 0.000024 apart) yet keeps
        // 23.976 and 24 distinct (0.024 apart). It is wider than the one in
        // timecode_frame_rate_row.
        const bool allowed = std::any_of(film.frame_rates_fps.begin(), film.frame_rates_fps.end(),
                                         [&](double r) { return std::abs(r - f) < 0.001; });
        return make_check_item(
                rows::kTimecodeFrameRate, allowed ? S::Pass : broken_rule_status(film.frame_rate_advisory), expected,
                fmt::format("{} fps", film_frame_rate_text(f)),
                fmt::format("source: {}; QC cannot see the picture, so confirm it matches",
                            frame_rate_source_name(known->source)));
    }
    // An unreadable master is a Fail as on the label side, but any other gap is a Skip here, where
    // timecode_frame_rate_row gives a Warn or a Fail.
    if (const auto* unknown = std::get_if<FrameRateUnknown>(&timecode)) {
        if (unknown->reason == FrameRateGap::AtmosMasterUnreadable)
            return atmos_master_unreadable_row(expected, *unknown);
        return make_check_item(
                rows::kTimecodeFrameRate, S::Skip, expected, "unreadable",
                "no frame rate in dbmd and no matching .atmos master alongside; confirm it matches the picture");
    }
    return make_check_item(rows::kTimecodeFrameRate, S::Skip, expected, "not an ADM BWF");
}

// The status is a Skip in each case; only the actual text varies. An unavailable basis is tested
// first so that no figure is quoted for it.
CheckItem dialogue_loudness_row(const FilmRules& film, const std::optional<LoudnessResult>& loudness) {
    std::string actual(kNotMeasured);
    if (loudness && loudness->basis == LoudnessBasis::Unavailable)
        actual = kBasisUnavailable;
    else if (loudness && loudness->integrated_lufs)
        actual = fmt::format("not measured (full programme {} LUFS)", fixed_decimals(*loudness->integrated_lufs, 1));
    return make_check_item(rows::kDialogueLoudness, S::Skip, film.dialogue_loudness_text, actual,
                           "QC has no speech gate, so it cannot measure dialogue-gated loudness. Measure with Dolby "
                           "Media Meter (Dialogue Intelligence) or another speech-gated meter on the 5.1 render. The "
                           "full-programme figure is shown for orientation only.");
}

// Needs spec.film to be set. The order of the returns matters: each one rules out a state in which
// the later lines would dereference a missing value or judge a figure that cannot be compared.
std::optional<CheckItem> programme_loudness_row(const DeliverySpec& spec, const std::optional<LoudnessResult>& loudness) {
    const FilmRules& film = *spec.film;
    if (!film.programme_loudness_lufs) return std::nullopt;
    const auto [minimum, maximum] = *film.programme_loudness_lufs;
    const std::string_view expected = film.programme_loudness_text;
    const auto name = rows::kProgrammeLoudness;
    if (loudness && loudness->basis == LoudnessBasis::Unavailable)
        return make_check_item(name, S::Skip, expected, kBasisUnavailable, loudness->basis_error.value_or(""));
    if (!loudness) return make_check_item(name, S::Skip, expected, kNotMeasured);
    if (!loudness->integrated_lufs) return silent_programme_row(name, spec, expected, loudness->basis);
    const double i = *loudness->integrated_lufs;
    const std::string actual = fmt::format("{} LUFS", fixed_decimals(i, 1));
    const std::string_view basis_note = measurement_basis_note(loudness->basis);
    if (!measured_on_five_one(loudness->basis))
        return make_check_item(
                name, S::Skip, expected, actual,
                fmt::format("informational: the platform measures on a 5.1 render and this value is not on one. {}",
                            basis_note));
    // Both ends of the window pass, and the unrounded value is compared, not the one-decimal text
    // shown.
    if (i >= minimum && i <= maximum) return make_check_item(name, S::Pass, expected, actual, basis_note);
    // Outside the window a Warn is fair only where programme loudness is the sole route. Elsewhere
    // the dialogue-gated route may still accept the file, so the row is a Skip.
    if (film.programme_loudness_only) return make_check_item(name, S::Warn, expected, actual, basis_note);
    return make_check_item(name, S::Skip, expected, actual,
                           fmt::format("outside this window, but the platform's dialogue-gated route can still decide "
                                       "(QC cannot measure it), so this is not judged. {}",
                                       basis_note));
}

// Gives no row at all for a platform without a limit, and a Skip when the limit exists but the
// range is unknown.
std::optional<CheckItem> loudness_range_row(const FilmRules& film, const std::optional<LoudnessResult>& loudness) {
    if (!film.loudness_range_max_lu) return std::nullopt;
    const double limit = *film.loudness_range_max_lu;
    const std::string expected = fmt::format("≤ {} LU", fixed_decimals(limit, 0));
    if (!loudness || !loudness->loudness_range_lu)
        return make_check_item(rows::kLoudnessRange, S::Skip, expected, kNotMeasured);
    const double range = *loudness->loudness_range_lu;
    const std::string actual = fmt::format("{} LU", fixed_decimals(range, 1));
    if (!measured_on_five_one(loudness->basis))
        return make_check_item(rows::kLoudnessRange, S::Skip, expected, actual,
                               "informational: not measured on a 5.1 render");
    // A range equal to the limit passes; going over is a Warn, not a Fail.
    return make_check_item(rows::kLoudnessRange, range > limit ? S::Warn : S::Pass, expected, actual);
}

}  // namespace

// The caller must pass a spec whose film rules are set, as they are dereferenced unchecked.
// Rewriting has to come before the film rows are appended, so that it touches ADM rows only. The
// two optional loudness rows come last and are left out when the platform publishes no such limit.
void apply_film_pass(std::vector<CheckItem>& items, const DeliverySpec& spec, const FileProbe& probe,
                     const std::optional<LoudnessResult>& loudness, const ProgrammeTimecode& timecode) {
    const FilmRules& film = *spec.film;
    rewrite_rows(items, film, probe, loudness);
    apply_format_rule(items, film, probe);
    append_container_rows(items, film, probe);
    drop_skipped_sync_rows(items);
    items.push_back(film_timecode_row(film, timecode));
    items.push_back(dialogue_loudness_row(film, loudness));
    if (auto row = programme_loudness_row(spec, loudness)) items.push_back(std::move(*row));
    if (auto row = loudness_range_row(film, loudness)) items.push_back(std::move(*row));
}

}  // namespace tavik
