/*
 * Turns one analysed file and one delivery target into an ordered list of result rows. The
 * target's kind and the file's container together choose one of three sources for the body: the
 * ADM rows, the IAMF rows or the format mismatch. Rows about a cut or unreadable file then go in
 * front of that body. The remaining functions are stateless text helpers that feed this check: one
 * extracts the file name it judges, the other words the size note once a removal plan is known.
 */
#include "qc/check.hpp"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "qc/check_adm_rows.hpp"
#include "qc/check_delivery_rows.hpp"
#include "qc/check_film.hpp"
#include "qc/check_iamf_rows.hpp"
#include "qc/check_text.hpp"

namespace tavik {
namespace {

// An empty optional means the target has no such rule or the file gives it nothing to judge, so
// the list gets no entry at all. That differs from a Skip row, which stays visible in the report.
template <typename T>
void push(std::vector<CheckItem>& items, std::optional<T> row) {
    if (row) items.push_back(std::move(*row));
}

std::vector<CheckItem> adm_rows(const DeliverySpec& spec, const CheckInput& in) {
    const FileProbe& probe = in.probe;
    const auto& loudness = in.loudness;
    const auto& levels = in.levels;
    const auto& lfe = in.lfe;
    std::vector<CheckItem> items;
    // Format and bed layout.
    push(items, sample_rate_row(spec, probe));
    items.push_back(bit_depth_row(spec, probe));
    items.push_back(adm_metadata_row(probe));
    push(items, bed_layout_row(spec, probe));
    push(items, lfe_channel_row(probe));
    // LFE band.
    items.push_back(lfe_band_limit_row(probe, lfe));
    push(items, lfe_above_400hz_row(spec, probe, lfe));
    // Objects, programme start, binaural modes and channels.
    items.push_back(object_count_row(spec, probe));
    push(items, object_positions_row(probe));
    items.push_back(programme_start_row(probe));
    items.push_back(binaural_metadata_row(spec, probe));
    items.push_back(channel_count_row(spec, probe));
    // Size, silence and height.
    push(items, file_size_row(spec, probe, levels));
    items.push_back(silent_objects_row(probe, levels));
    items.push_back(height_content_row(probe, levels));
    // Loudness, stereo reference, dialnorm and up-mix test.
    items.push_back(true_peak_row(spec, loudness));
    push(items, integrated_loudness_row(spec, loudness));
    append_stereo_rows(items, spec, in.sync);
    items.push_back(dialnorm_row(probe));
    items.push_back(authenticity_row(in.authenticity));
    // The delivery around the audio.
    items.push_back(file_naming_row(spec, in.file_name));
    items.push_back(damf_package_row(spec, probe, in.atmos_sibling));
    push(items, timecode_frame_rate_row(spec, in.timecode));

    // Runs after the general rows because it is handed the list built so far. The distributor row
    // below is inserted later still, so it ends up ahead of whatever the film pass leaves.
    if (spec.film) apply_film_pass(items, spec, probe, loudness, in.timecode);
    if (spec.deliverable_format_row && !adm_facts(probe).complete_adm)
        items.insert(items.begin(), distributor_format_row(probe));
    return items;
}

}  // namespace

SpecReport check_spec(const DeliverySpec& spec, const CheckInput& in) {
    const FileProbe& probe = in.probe;
    SpecReport report{std::string(spec.id), std::string(spec.name), {}};
    const bool iamf_file = probe.container == ContainerKind::Iamf;
    if (spec.eclipsa) {
        report.items = iamf_file ? check_iamf_rows(spec, *spec.eclipsa, probe)
                                 : deliverable_format_mismatch_row(spec, probe);
    } else if (iamf_file) {
        report.items = deliverable_format_mismatch_row(spec, probe);
    } else {
        report.items = adm_rows(spec, in);
    }
    // Whatever the target, a master that is not all there fails, and says so first.
    auto cut = chunk_complete_rows(probe, in.loudness);
    // Inserting the range at the front keeps the rows in their own order. For a container other
    // than WAV the range is empty and the report stays as built.
    report.items.insert(report.items.begin(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
    return report;
}

std::optional<std::string> check_file_name(std::string_view path) {
    // A trailing separator does not hide the last component ("/a/b/" names "b").
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::filesystem::path p{std::string(path)};
    // The size test above keeps a lone "/" intact, and it is turned down here because a root has
    // no last component. A path ending in ".." names a parent rather than a file.
    if (!p.has_filename() || p.filename() == "..") return std::nullopt;
    std::string name = p.filename().string();
    if (utf8_first_fault(name)) return std::nullopt;
    return name;
}

std::optional<std::string> file_size_advisory(const DeliverySpec& spec, const FileProbe& probe,
                                              std::uint64_t removable, std::uint64_t kept) {
    if (!spec.max_file_bytes) return std::nullopt;
    const std::uint64_t cap = *spec.max_file_bytes;
    std::string note = orchard_size_note(cap);
    // The caller has already split the flagged objects: with removable 3 and kept 2 the note reads
    // "3 of the 5" and adds that 2 stay. The reduced size counts as still over when it equals the
    // cap, since the rule asks for less than the cap.
    if (removable > 0) {
        const std::uint64_t reduced = size_without_tracks(probe, removable);
        note += fmt::format(
                "; Remove silent objects can take out {} of the {} flagged objects, which brings it to about {} GB{}",
                removable, removable + kept, gigabytes_text(reduced), reduced >= cap ? " (still over)" : "");
        if (kept > 0) note += fmt::format("; {} stay (it says why)", kept);
    } else {
        note += fmt::format(
                "; none of the {} flagged silent objects can be removed safely, so removing them does not help here",
                kept);
    }
    return note;
}

}  // namespace tavik
