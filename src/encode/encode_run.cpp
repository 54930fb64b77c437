/*
 * Drives one encode check through files on disk: the master render, the recording and its sidecar
 * all share names derived from the run id. The render comes first, then the capture, then the
 * comparison of the two, and the finished HTML section is stored last. A run can also end early
 * with a blocked answer, which is a normal result and not an error. Ownership of the run is
 * checked again after the long steps, and the cancel flag in the run's capture state is shared by
 * the render, the tool and the comparison.
 */
#include "encode/encode_run.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/io.hpp"
#include "core/write_file.hpp"
#include "core/json_writer.hpp"
#include "core/parallel.hpp"
#include "encode/capture.hpp"
#include "encode/capture_run.hpp"
#include "encode/syscap.hpp"
#include "encode/thresholds.hpp"
#include "readers/adm.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"

namespace tavik::encode {

namespace fs = std::filesystem;

// The cast to unsigned char matters where char is signed: bytes of a UTF-8 name from 0x80 up would
// otherwise compare as negative and be replaced. Run id "a/b" gives "tavik-encode-a_b.f32".
fs::path capture_temp_path(std::string_view run_id, const fs::path& temp_dir) {
    std::string safe(run_id);
    for (char& c : safe)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return temp_dir / fmt::format("tavik-encode-{}.f32", safe);
}

CaptureTempFiles::CaptureTempFiles(fs::path capture_path) : path_(std::move(capture_path)) { remove_all(); }

CaptureTempFiles::~CaptureTempFiles() { remove_all(); }

fs::path master_render_path(const fs::path& capture_path) {
    fs::path p = capture_path;
    // replace_extension swaps the last extension and supplies the dot: "tavik-encode-r1.f32"
    // becomes "tavik-encode-r1.master.f32". A dot inside the run id survives, because the capture
    // name ends in ".f32".
    p.replace_extension("master.f32");
    return p;
}

// Derives the render and sidecar names from path_ with the same functions that name them
// elsewhere, so a renamed file stays covered. Results are dropped, since on a first run there is
// nothing to remove.
void CaptureTempFiles::remove_all() const {
    for (const fs::path& p : {path_, master_render_path(path_), appended_sidecar_path(path_), replaced_sidecar_path(path_)})
        (void)remove_path(p);
}

namespace {

struct MasterPlan {
    WavInfo info;
    RenderPlan plan;
    ReadFile file;  // the master, open: the render streams its samples through it
};

// The master's header and render plan from one open of it: its chunk table is the one
// walk of the file, the plan is read from the chunks that walk found, and the handle is
// kept for the render.
Result<std::optional<MasterPlan>> master_plan(const std::string& adm) {
    // The encode check is a job of its own: the reading of the automation may take every core.
    auto master = open_master(fs::path(adm), {.header_errors = HeaderErrors::bare, .budget = WorkBudget::whole_process()});
    if (!master) return fail(fmt::format("open master {}", adm), master.error());
    auto plan = master_render_plan(*master, false);
    // The plan's error keeps the step name the encode check has always given it.
    if (!plan) return failf("parse_render_plan({}): {}", adm, plan.error().full());
    // A master without a render plan is a success holding an empty optional, which callers must
    // tell apart from an error.
    if (!*plan) return std::optional<MasterPlan>();
    return std::optional<MasterPlan>(MasterPlan{std::move(master->info), std::move(**plan), std::move(master->file)});
}

}  // namespace

// Streams the render to disk through a sink, closes the file, then reopens it for reading. The
// sink cannot return an error, so a failed write is parked in write_error, which the stop test
// sees and the code after the pass reports.
Result<std::optional<BusFrames>> render_master_to_file(const std::string& adm, const fs::path& out,
                                                       const CancelTest& cancelled) {
    auto planned = master_plan(adm);
    if (!planned) return fail(planned.error());
    if (!*planned) return std::optional<BusFrames>();
    auto file = WriteFile::create(out, Create::Truncate, 0600);
    if (!file) return fail(fmt::format("render master {}", adm), file.error().error());
    std::optional<Error> write_error;
    std::vector<std::byte> bytes;  // reused for every span
    const RenderSink sink = [&](std::uint64_t, std::span<const float> rendered, std::span<const float>) {
        // Keeps the first write error and drops later spans, so the file gets no data after a gap.
        if (write_error) return;
        bytes.resize(rendered.size() * sizeof(float));
        for (std::size_t k = 0; k < rendered.size(); ++k) {
            std::uint32_t bits;
            std::memcpy(&bits, &rendered[k], sizeof bits);
            // Writes the low byte first whatever the host's byte order: 1.0f has the bits
            // 0x3F800000 and is stored as 00 00 80 3F. One 12-channel frame takes 48 bytes.
            for (std::size_t b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
        }
        if (auto w = file->write_all(std::span<const std::byte>(bytes)); !w) write_error = w.error().error();
    };
    // An hour of master takes minutes to render: a cancel is seen before the next block
    // is read, and a failed write ends the pass as well.
    bool stopped = false;
    const auto stop = [&] {
        // Latches the cancel, so that after the pass a cancelled render can be told from one ended
        // by a write error.
        if (!stopped && cancelled && cancelled()) stopped = true;
        return stopped || write_error.has_value();
    };
    auto rendered = render_pass(std::move((*planned)->file), (*planned)->info, (*planned)->plan, std::nullopt, sink, stop);
    // finish() can report a failure of its own; it counts if no earlier write failed. The checks
    // below then rank the causes: render error, write error, cancel.
    if (auto s = file->finish(); !s && !write_error) write_error = s.error().error();
    if (!rendered) return fail(fmt::format("render master {}", adm), rendered.error());
    if (write_error) return fail(fmt::format("render master {}", adm), *write_error);
    if (stopped) return fail(capture_cancelled());
    auto frames = BusFrames::open_file(out, (*planned)->info.sample_rate, std::nullopt, cancelled);
    if (!frames) return fail(fmt::format("render master {}", adm), frames.error());
    return std::optional<BusFrames>(std::move(*frames));
}

// Turns the exceptions of the piecewise reading into error results. A block found while opening
// the capture or while comparing is returned as an outcome, because the run still completes with a
// skipped report.
Result<CompareOutcome> compare_capture(const BusFrames& master, const fs::path& capture_path,
                                       const fs::path& sidecar_path, const CancelTest& cancelled) {
    const std::string step = fmt::format("read capture {}", capture_path.string());
    auto opened = open_capture_frames(capture_path, sidecar_path, cancelled);
    if (!opened) return fail(step, opened.error());
    if (auto* block = std::get_if<EncodeBlock>(&*opened)) return CompareOutcome(std::move(*block));
    try {
        auto compared = compare_encode(master, std::get<CaptureFrames>(*opened));
        if (auto* block = std::get_if<EncodeBlock>(&compared)) return CompareOutcome(std::move(*block));
        return CompareOutcome(std::move(std::get<EncodeReport>(compared)));
    } catch (const FrameReadFailure& e) {
        return fail(step, e.error);
    } catch (const ComparisonCancelled&) {
        return fail(capture_cancelled());
    } catch (const std::bad_alloc&) {
        return fail(step, Error("out of memory"));
    }
}

EncodeReport skipped_encode_report(EncodeBlock block) {
    const Thresholds t = load_thresholds();
    return skipped_report(std::move(block), t.version, t.calibrated);
}

nlohmann::json no_render_plan_result(std::string_view adm) {
    const Thresholds t = load_thresholds();
    // Picks the three-argument overload declared with the report types; this one just supplies the
    // current thresholds.
    return no_render_plan_result(adm, t.version, t.calibrated);
}

std::string no_render_plan_html(std::string_view adm) {
    const std::string reasons[] = {no_render_plan_message(adm)};
    return encode_blocked_html_section(reasons);
}

void encode_progress_sink(const EncodeEventSink& events, std::string_view run_id, std::string_view line) {
    // Calling an empty std::function would throw, so a run without a listener leaves here before
    // any JSON is built.
    if (!events) return;
    json::Writer w;
    std::string_view event;
    {
        // The inner scope ends the object writer before w.out() is read below.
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

// Shared ending of compared and blocked runs. The section is stored first, and if that fails the
// caller gets the error in place of the report.
std::expected<EncodeRunAnswer, Error> finish_with(EncodeRunGuard& guard, const std::string& adm,
                                                        nlohmann::json report, bool blocked, std::string section) {
    if (auto done = finish_encode_run(guard.session(), guard.run(), adm, std::move(section)); !done)
        return std::unexpected(done.error());
    return EncodeRunAnswer{std::move(report), blocked};
}

}  // namespace

std::expected<EncodeRunAnswer, Error> encode_run_blocking(EncodeRunGuard guard, const std::string& run_id,
                                                          const std::string& adm, const std::string& encoded,
                                                          const std::string& device, const EncodeRunEnv& env) {
    EncodeSession& session = guard.session();
    EncodeRun& run = guard.run();
    if (auto owned = ensure_run_current(session, run); !owned) return std::unexpected(owned.error());

    // Declared before the rendered frames and after the guard parameter, so on every return the
    // frames are released first, then the files are removed, and the guard goes last.
    const CaptureTempFiles temp(capture_temp_path(run_id, env.temp_dir));
    // The master render and the capture stay in files beside each other and are read a
    // piece at a time: an hour-long programme is 8 GB a side.
    const CancelTest cancelled = [&run] { return is_cancelled(run.capture); };
    auto rendered = render_master_to_file(adm, master_render_path(temp.path()), cancelled);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    // Without a render plan the run ends here, before the capture tool is looked up or anything is
    // played.
    if (!*rendered)
        return finish_with(guard, adm, no_render_plan_result(adm), true, no_render_plan_html(adm));
    const BusFrames& master = **rendered;

    if (auto owned = ensure_run_current(session, run); !owned) return std::unexpected(owned.error());
    const ProgressSink sink = [&env, id = run_id](std::string_view line) { encode_progress_sink(env.events, id, line); };

    auto tool = locate_syscap(env.syscap_lookup ? *env.syscap_lookup : syscap_lookup_of_process());
    if (!tool) return fail(std::move(tool.error()));

    auto sidecar = run_capture(*tool, encoded, device, temp.path(), env.silence_timeout_s, run.capture, sink);
    // Errors of the capture and of the comparison pass through abort_encode_run, and its result is
    // what the caller receives.
    if (!sidecar) return std::unexpected(abort_encode_run(session, run, sidecar.error()));

    if (auto owned = ensure_run_current(session, run); !owned) return std::unexpected(owned.error());
    auto compared = compare_capture(master, temp.path(), *sidecar, cancelled);
    if (!compared) return std::unexpected(abort_encode_run(session, run, compared.error()));
    // A block becomes a skipped report with that one entry in blocks, so blocked() below is true
    // for it and false for a full comparison.
    EncodeReport report = std::holds_alternative<EncodeBlock>(*compared)
                              ? skipped_encode_report(std::move(std::get<EncodeBlock>(*compared)))
                              : std::move(std::get<EncodeReport>(*compared));
    const bool blocked = report.blocked();

    nlohmann::json value;
    // An exception while building the JSON becomes an error result, and since the section is
    // stored later, nothing has been stored by then.
    try {
        value = serialize_encode_report(report);
    } catch (const std::exception& e) {
        return failf("serialize report: {}", e.what());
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
