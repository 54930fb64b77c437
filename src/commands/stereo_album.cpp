#include "commands/stereo_album.hpp"

#include <utility>

#include "commands/report_file.hpp"
#include "core/text.hpp"
#include "qc/stereo.hpp"
#include "report/report_frame.hpp"
#include "report/stereo_report.hpp"

namespace tavik {

namespace {

std::unexpected<std::string> full_error(const Error& e) { return std::unexpected(e.full()); }

}  // namespace

std::expected<CommandJob, std::string> stereo_measure_command(const nlohmann::json& args, const CommandContext&) {
    auto path = CommandArgs(args, "stereo_measure").text("path");
    if (!path) return std::unexpected(path.error());
    return CommandJob([path = std::move(*path)]() -> CommandAnswer {
        auto m = measure_stereo_file(path);
        if (!m) return full_error(m.error());
        return json_answer(*m, serialize_stereo_measurement);
    });
}

std::expected<CommandJob, std::string> export_stereo_report_command(const nlohmann::json& args,
                                                                    const CommandContext& ctx) {
    auto path = CommandArgs(args, "export_stereo_report").text("path");
    if (!path) return std::unexpected(path.error());
    return CommandJob([path = std::move(*path), temp = ctx.temp_dir]() -> CommandAnswer {
        auto m = measure_stereo_file(path);
        if (!m) return full_error(m.error());
        const std::string name = report_file_name_for_file("tavik-qc-stereo-", path, "stereo");
        const std::string html = build_stereo_report_html(*m, report_generated_at());
        auto written = write_report(temp, name, html);
        if (!written) return full_error(written.error());
        return json_text_answer(utf8_lossy(written->string()));
    });
}

}  // namespace tavik
