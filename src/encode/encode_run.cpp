#include "encode/encode_run.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "encode/capture.hpp"
#include "encode/capture_run.hpp"
#include "encode/syscap.hpp"
#include "encode/thresholds.hpp"
#include "readers/adm.hpp"
#include "readers/wav.hpp"

namespace tavik::encode {

namespace fs = std::filesystem;

fs::path capture_temp_path(std::string_view run_id, const fs::path& temp_dir) {
    std::string safe(run_id);
    for (char& c : safe)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return temp_dir / fmt::format("tavik-encode-{}.f32", safe);
}

CaptureTempFiles::CaptureTempFiles(fs::path capture_path) : path_(std::move(capture_path)) { remove_all(); }

CaptureTempFiles::~CaptureTempFiles() { remove_all(); }

void CaptureTempFiles::remove_all() const {
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(appended_sidecar_path(path_), ec);
    fs::remove(replaced_sidecar_path(path_), ec);
}

Result<std::optional<RenderedPcm>> render_master(const std::string& adm) {
    const fs::path path(adm);
    auto info = open_wav(path);
    if (!info) return fail(fmt::format("open master {}", adm), info.error());
    auto plan = parse_render_plan(path, info->channels);
    if (!plan) return failf("parse_render_plan({}): {}", adm, plan.error().full());
    if (!*plan) return std::optional<RenderedPcm>();
    auto pcm = render_to_pcm(path, *info, **plan);
    if (!pcm) return fail(fmt::format("render master {}", adm), pcm.error());
    return std::optional<RenderedPcm>(std::move(*pcm));
}

Result<CompareOutcome> compare_capture(const RenderedPcm& master, const fs::path& capture_path,
                                       const fs::path& sidecar_path) {
    auto loaded = load_capture(capture_path, sidecar_path);
    if (!loaded) return fail(fmt::format("read capture {}", capture_path.string()), loaded.error());
    auto mapped = map_capture_channels(std::move(*loaded));
    if (auto* block = std::get_if<EncodeBlock>(&mapped)) return CompareOutcome(std::move(*block));
    auto compared = compare_encode(master, std::get<MappedCapture>(mapped));
    if (auto* block = std::get_if<EncodeBlock>(&compared)) return CompareOutcome(std::move(*block));
    return CompareOutcome(std::move(std::get<EncodeReport>(compared)));
}

EncodeReport skipped_encode_report(EncodeBlock block) {
    const Thresholds t = load_thresholds();
    return skipped_report(std::move(block), t.version, t.calibrated);
}

nlohmann::json no_render_plan_result(std::string_view adm) {
    const Thresholds t = load_thresholds();
    return no_render_plan_result(adm, t.version, t.calibrated);
}

std::string no_render_plan_html(std::string_view adm) {
    const std::string reasons[] = {no_render_plan_message(adm)};
    return encode_blocked_html_section(reasons);
}

void encode_progress_sink(const EncodeEventSink& events, std::string_view run_id, std::string_view line) {
    if (!events) return;
    json::Writer w;
    std::string_view event;
    {
        auto o = w.object();
        json::serialize_field_string(o, "run_id", run_id);
        if (auto progress = parse_progress_line(line)) {
            event = "encode-progress";
            json::serialize_field_f64(o, "done_seconds", progress->first);
            json::serialize_field_f64(o, "total_seconds", progress->second);
        } else {
            event = "encode-log";
            json::serialize_field_string(o, "line", line);
        }
    }
    try {
        events(event, w.out());
    } catch (...) {
        // The capture goes on when an event cannot be delivered.
    }
}

namespace {

std::unexpected<std::string> answer_text(std::string_view text) { return std::unexpected(std::string(text)); }

std::expected<EncodeRunAnswer, std::string> finish_with(EncodeRunGuard& guard, const std::string& adm,
                                                        nlohmann::json report, bool blocked, std::string section) {
    if (auto done = finish_encode_run(guard.session(), guard.run(), adm, std::move(section)); !done)
        return std::unexpected(done.error());
    return EncodeRunAnswer{std::move(report), blocked};
}

}  // namespace

std::expected<EncodeRunAnswer, std::string> encode_run_blocking(EncodeRunGuard guard, const std::string& run_id,
                                                                const std::string& adm, const std::string& encoded,
                                                                const std::string& device, const EncodeRunEnv& env) {
    EncodeSession& session = guard.session();
    EncodeRun& run = guard.run();
    if (auto owned = ensure_run_current(session, run); !owned) return std::unexpected(owned.error());

    const CaptureTempFiles temp(capture_temp_path(run_id, env.temp_dir));
    auto rendered = render_master(adm);
    if (!rendered) return answer_text(rendered.error().full());
    if (!*rendered)
        return finish_with(guard, adm, no_render_plan_result(adm), true, no_render_plan_html(adm));
    const RenderedPcm& master = **rendered;

    if (auto owned = ensure_run_current(session, run); !owned) return std::unexpected(owned.error());
    const ProgressSink sink = [&env, id = run_id](std::string_view line) { encode_progress_sink(env.events, id, line); };

    auto tool = locate_syscap(env.syscap_lookup ? *env.syscap_lookup : syscap_lookup_of_process());
    if (!tool) return std::unexpected(tool.error());

    auto sidecar = run_capture(*tool, encoded, device, temp.path(), env.silence_timeout_s, run.capture, sink);
    if (!sidecar) return std::unexpected(abort_encode_run(session, run, sidecar.error()));

    if (auto owned = ensure_run_current(session, run); !owned) return std::unexpected(owned.error());
    auto compared = compare_capture(master, temp.path(), *sidecar);
    if (!compared) return std::unexpected(abort_encode_run(session, run, compared.error()));
    EncodeReport report = std::holds_alternative<EncodeBlock>(*compared)
                              ? skipped_encode_report(std::move(std::get<EncodeBlock>(*compared)))
                              : std::move(std::get<EncodeReport>(*compared));
    const bool blocked = report.blocked();

    nlohmann::json value;
    try {
        value = serialize_encode_report(report);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("serialize report: {}", e.what()));
    }
    std::string section = encode_html_section(report);
    return finish_with(guard, adm, std::move(value), blocked, std::move(section));
}

std::string serialize_encode_run_answer(const EncodeRunAnswer& answer) {
    json::Writer w;
    {
        auto o = w.object();
        json::serialize_field_json_value(o, "report", answer.report);
        json::serialize_field_bool(o, "blocked", answer.blocked);
    }
    return w.take();
}

}  // namespace tavik::encode
