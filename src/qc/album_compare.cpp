// The album table: each track's Atmos-minus-stereo difference against the reference's.
#include "qc/album.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace tavik {

// Turns an album measurement into the table that judges each track. compare_album first reduces
// each track to one optional difference, kept in a list parallel to the tracks, then takes the
// reference from the chosen track or the median of those differences, and last builds one row per
// track, also for tracks without a usable pair. The small helpers hold the rules it relies on:
// what counts as a pair, how statuses rank and what a row's note says. Nothing is kept between
// calls, and the measurement is only read.
std::string_view album_status_word(AlbumStatus status) {
    switch (status) {
        case AlbumStatus::Pass: return "pass";
        case AlbumStatus::Warn: return "warn";
        case AlbumStatus::Skip: return "skip";
    }
    return "skip";
}

std::string album_row_note(const AlbumTrackMeasurement& track) {
    std::string note = track.note;
    // An absent basis compares unequal here, so a master that was never measured adds no basis
    // text.
    if (track.atmos_basis == LoudnessBasis::Unavailable) {
        if (!note.empty()) note += "; ";
        note += "Atmos measurement basis unavailable: ";
        note += track.atmos_basis_error.value_or("");
    }
    return note;
}

namespace {

// The Atmos-minus-stereo difference of a track measured on both sides on a usable basis.
std::optional<double> paired_difference(const AlbumTrackMeasurement& t) {
    // A loudness value alone is not enough: with the basis missing or unavailable the track counts
    // as unpaired, in the reference as well as in its own row.
    if (!t.stereo_lufs || !t.atmos_lufs || !t.atmos_basis || *t.atmos_basis == LoudnessBasis::Unavailable)
        return std::nullopt;
    return *t.atmos_lufs - *t.stereo_lufs;
}

// The rank is separate from the enum's numbers, where Skip is the highest; comparing those
// directly would let one skipped track hide a warning.
int status_rank(AlbumStatus s) {
    switch (s) {
        case AlbumStatus::Warn: return 2;
        case AlbumStatus::Pass: return 1;
        case AlbumStatus::Skip: return 0;
    }
    return 0;
}

// Needs at least one value, since n / 2 - 1 wraps for an empty list. Sorted -6, -5, -4, -3 gives
// (-5 + -4) / 2 = -4.5.
double median_of(std::vector<double> values) {
    // std::strong_order also gives NaN a fixed place; with a plain < a NaN would break the
    // ordering std::sort requires.
    std::sort(values.begin(), values.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A zero-based index counted from one, as text: the largest index has no 64-bit successor.
std::string one_based(std::uint64_t index) {
    if (index == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
    return std::to_string(index + 1);
}

}  // namespace

Result<AlbumTable> compare_album(const AlbumMeasurement& measurement, const AlbumReference& reference,
                                 double tolerance_lu) {
    const auto& tracks = measurement.tracks;
    std::vector<std::optional<double>> diffs;
    diffs.reserve(tracks.size());
    for (const auto& t : tracks) diffs.push_back(paired_difference(t));

    // The reference is checked before the pairs are counted, so a bad track reference fails even
    // on an album too small to compare.
    if (const auto* track = std::get_if<AlbumTrackReference>(&reference)) {
        if (track->index >= tracks.size())
            return failf("reference track {} is out of range (the album has {} tracks)", one_based(track->index),
                         tracks.size());
        if (!diffs[track->index]) return fail("reference track has no measured Atmos/stereo pair");
    }

    std::vector<double> paired;
    for (const auto& d : diffs)
        if (d) paired.push_back(*d);

    AlbumTable table;
    table.reference = reference;
    table.tolerance_lu = tolerance_lu;
    table.tolerance_provisional = true;
    std::optional<double> ref;
    // With ref left empty every row below stays Skip and shows no difference, not even the single
    // paired track.
    if (paired.size() < 2) {
        table.note = std::string(kNeedTwoPairs);
    } else {
        const auto* track = std::get_if<AlbumTrackReference>(&reference);
        // The dereference relies on the check above that the chosen track has a difference.
        // Differences of -4, -4.5 and -9 have the median -4.5, so the deviations are 0.5, 0 and
        // -4.5; at a tolerance of 2 only the last one warns.
        ref = track ? *diffs[track->index] : median_of(paired);
        table.reference_delta_db = ref;
    }

    std::vector<LoudnessBasis> bases;  // of the rows with a difference, first appearance first
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& t = tracks[i];
        AlbumRow row;
        row.index = t.index;
        row.title = t.title;
        row.track_number = t.track_number;
        row.atmos_file = t.atmos_file;
        row.stereo_file = t.stereo_file;
        row.stereo_lufs = t.stereo_lufs;
        row.atmos_lufs = t.atmos_lufs;
        row.stereo_basis = t.stereo_basis;
        row.atmos_basis = t.atmos_basis;
        row.status = AlbumStatus::Skip;
        if (ref && diffs[i]) {
            row.delta_db = diffs[i];
            row.deviation_db = *diffs[i] - *ref;
            // A deviation exactly at the tolerance passes.
            row.status = std::abs(*row.deviation_db) > tolerance_lu ? AlbumStatus::Warn : AlbumStatus::Pass;
            // The basis is present here because paired_difference yields a value only with one.
            if (std::find(bases.begin(), bases.end(), *t.atmos_basis) == bases.end()) bases.push_back(*t.atmos_basis);
        }
        row.note = album_row_note(t);
        if (!table.worst || status_rank(row.status) > status_rank(*table.worst)) table.worst = row.status;
        table.rows.push_back(std::move(row));
    }

    if (bases.size() >= 2) {
        std::vector<std::string> ids;
        for (const LoudnessBasis b : bases) ids.emplace_back(loudness_basis_id(b));
        // Sorting the ids makes the note's text independent of track order.
        std::sort(ids.begin(), ids.end());
        if (!table.note.empty()) table.note += "; ";
        table.note += fmt::format(
            "Atmos loudness was measured on different bases across tracks ({}); part of a difference can come "
            "from the measurement basis rather than the mix.",
            fmt::join(ids, ", "));
    }
    return table;
}

}  // namespace tavik
