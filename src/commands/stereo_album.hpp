#pragma once
// The commands of the stereo and album screens: measure a stereo file and write its
// report; measure an album folder, compare it against another reference and write its
// report. The last successful album measurement is kept in the album state, and one that
// a newer measurement has overtaken is neither stored nor answered.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "qc/album.hpp"

namespace tavik {

// {path} -> StereoMeasurement
std::expected<CommandJob, std::string> stereo_measure_command(const nlohmann::json& args, const CommandContext& ctx);
// {path} -> path of "tavik-qc-stereo-{stem}.html"
std::expected<CommandJob, std::string> export_stereo_report_command(const nlohmann::json& args,
                                                                    const CommandContext& ctx);

// {dir} -> AlbumMeasureResponse; stores the measurement unless a newer one has started.
// Emits "album-progress" after each track.
std::expected<CommandJob, std::string> album_measure_command(const nlohmann::json& args, const CommandContext& ctx);
// {referenceIndex?} -> AlbumTable of the stored album
std::expected<CommandJob, std::string> album_table_command(const nlohmann::json& args, const CommandContext& ctx);
// {referenceIndex?} -> path of "tavik-qc-album-{folder}.html"
std::expected<CommandJob, std::string> export_album_report_command(const nlohmann::json& args,
                                                                   const CommandContext& ctx);

// The skipped files as the album screen lists them: sorted by the bytes of their names,
// equal names keeping their order.
void sort_album_skipped(std::vector<AlbumSkipped>& rows);

}  // namespace tavik
