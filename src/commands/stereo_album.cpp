/*
 * Turns the JSON arguments of the stereo and album commands into jobs. Arguments are read during
 * the call, so a bad one is refused before a job exists; measuring, comparing and report writing
 * wait until the job runs, on values the job has captured for itself. Measuring an album leaves
 * its result in the shared album state, and the table and report commands start from a copy of it,
 * so they answer an error until one measurement has been stored.
 */
#include "commands/stereo_album.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "commands/report_file.hpp"
#include "core/parallel.hpp"
#include "qc/stereo.hpp"
#include "report/album_report.hpp"
#include "report/report_frame.hpp"
#include "report/stereo_report.hpp"

namespace tavik {

namespace {

// Presence decides, not the value: index 0 names a track, and just a missing index selects the
// median.
AlbumReference reference_of(const std::optional<std::uint64_t>& index) {
    if (index) return AlbumTrackReference{*index};
    return AlbumMedian{};
}

// An error refuses the call; an empty optional inside a good result means no reference was given
// and becomes the median in reference_of.
std::expected<std::optional<std::uint64_t>, std::string> read_reference(const nlohmann::json& args,
                                                                        std::string_view command) {
    return CommandArgs(args, command).opt_whole("referenceIndex");
}

}  // namespace

std::expected<CommandJob, std::string> stereo_measure_command(const nlohmann::json& args, const CommandContext&) {
    auto path = CommandArgs(args, "stereo_measure").text("path");
    if (!path) return std::unexpected(path.error());
    return CommandJob([path = std::move(*path)]() -> CommandAnswer {
        auto m = measure_stereo_file(path);
        if (!m) return error_answer(m.error());
        return json_answer(*m, serialize_stereo_measurement);
    });
}

std::expected<CommandJob, std::string> export_stereo_report_command(const nlohmann::json& args,
                                                                    const CommandContext& ctx) {
    auto path = CommandArgs(args, "export_stereo_report").text("path");
    if (!path) return std::unexpected(path.error());
    return CommandJob([path = std::move(*path), temp = ctx.temp_dir]() -> CommandAnswer {
        // The file is measured afresh for the report; no result of an earlier stereo_measure is
        // used.
        auto m = measure_stereo_file(path);
        if (!m) return error_answer(m.error());
        const std::string name = report_file_name_for_file("tavik-qc-stereo-", path, "stereo");
        const std::string html =
                build_stereo_report_html(*m, report_generated_at(), report_checked_line("File", checked_path_text(path)));
        return report_answer(write_report(temp, name, html));
    });
}

void sort_album_skipped(std::vector<AlbumSkipped>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const AlbumSkipped& a, const AlbumSkipped& b) {
        // Bytes compare as unsigned values: "Z.wav" (0x5A) comes before "a.wav" (0x61), and
        // non-ASCII UTF-8 names follow the ASCII ones.
        return std::string_view(a.name) < std::string_view(b.name);  // bytes, a prefix first
    });
}

std::expected<CommandJob, std::string> album_measure_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto dir = CommandArgs(args, "album_measure").text("dir");
    if (!dir) return std::unexpected(dir.error());
    // The ticket is taken as the call starts, so every later call overtakes this one.
    const std::uint64_t ticket = take_album_ticket(ctx.state->album);
    return CommandJob([dir = std::move(*dir), ticket, state = ctx.state, events = ctx.events]() -> CommandAnswer {
        auto scan = measure_album(dir);
        if (!scan) return error_answer(scan.error());
        auto progress = [&events](const AlbumProgress& p) {
            if (events) events("album-progress", json::to_json(p, serialize_album_progress));
        };
        // The album's tracks share the process's cores out among them.
        auto measurement = measure_album_tracks(*scan, progress, WorkBudget::whole_process());
        if (!measurement) return error_answer(measurement.error());
        // Table and skipped rows are made before the store, which moves the measurement away. A
        // failed comparison returns here and leaves the previously stored album in place.
        auto table = compare_album(*measurement, AlbumMedian{}, kAlbumToleranceLu);
        if (!table) return error_answer(table.error());
        AlbumMeasureResponse response{std::move(*table), album_skipped_rows(measurement->skipped, dir)};
        sort_album_skipped(response.skipped);
        auto stored = store_album_measurement(state->album, ticket, dir, std::move(*measurement));
        if (!stored) return std::unexpected(stored.error());
        // A measurement that was overtaken answers this error although it succeeded, so the caller
        // is not handed a table that differs from what the album state holds.
        if (!*stored) return std::unexpected(album_superseded_error());
        return json_answer(response, serialize_album_measure_response);
    });
}

std::expected<CommandJob, std::string> album_table_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto index = read_reference(args, "album_table");
    if (!index) return std::unexpected(index.error());
    return CommandJob([index = *index, state = ctx.state]() -> CommandAnswer {
        // Comparing works on the copy, outside the lock, so a measurement stored meanwhile neither
        // waits for this table nor changes it.
        auto album = copy_stored_album(state->album);
        if (!album) return std::unexpected(album.error());
        auto table = compare_album(album->measurement, reference_of(index), kAlbumToleranceLu);
        if (!table) return error_answer(table.error());
        return json_answer(*table, serialize_album_table);
    });
}

std::expected<CommandJob, std::string> export_album_report_command(const nlohmann::json& args,
                                                                   const CommandContext& ctx) {
    auto index = read_reference(args, "export_album_report");
    if (!index) return std::unexpected(index.error());
    return CommandJob([index = *index, state = ctx.state, temp = ctx.temp_dir]() -> CommandAnswer {
        // Folder and measurement come from one copy, so the report's name, heading and figures
        // belong to the same album even if another is stored meanwhile.
        auto album = copy_stored_album(state->album);
        if (!album) return std::unexpected(album.error());
        // The table is computed again from this call's index; the reference last used by
        // album_table is not remembered, so the same index must be passed to get the same
        // comparison.
        auto table = compare_album(album->measurement, reference_of(index), kAlbumToleranceLu);
        if (!table) return error_answer(table.error());
        // The folder's last component, by the rule the batch report uses.
        const std::string name = report_file_name_for_folder("tavik-qc-album-", album->folder, "album");
        const std::string html = build_album_report_html(*table, album->measurement, report_generated_at(),
                                                         report_checked_line("Album folder", checked_path_text(album->folder)));
        return report_answer(write_report(temp, name, html));
    });
}

}  // namespace tavik
