#include "commands/qc_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commands/batch_cache.hpp"
#include "commands/report_file.hpp"
#include "core/json_writer.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "pipeline/analysis.hpp"
#include "qc/check_items.hpp"
#include "qc/spec.hpp"
#include "report/qc_report.hpp"
#include "report/report_frame.hpp"

namespace tavik {

namespace {

namespace fs = std::filesystem;

// The target of an optional id; an id that names none fails before any file is read.
std::expected<const DeliverySpec*, std::string> lookup_spec(const std::optional<std::string>& id) {
    if (!id) return nullptr;
    const DeliverySpec* spec = find_spec(*id);
    if (!spec) return std::unexpected(unknown_spec_text(*id));
    return spec;
}

// Throttles a run's progress events: the pass reports every block, a page needs a few a
// second.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// The folder as a batch analyses it: measured, without the up-mix test, each file that
// the cache holds unchanged checked again from its analysis; `uncached` says what becomes
// of the others. Sends "batch-progress" {done, total, current, reading} once the files are
// listed and after each file (current: the name of the file just analysed), and while files
// are read: `reading` lists the files whose audio is being read, in batch order, each as
// {name, done_bytes, total_bytes} (the bytes of its audio read so far, of their size); the
// first such event at once, later ones at most every kProgressEvery. A stopped batch
// answers every file: those it did not finish fail with check_cancelled().
std::expected<std::vector<BatchFileResult>, std::string> batch_results(const std::string& dir,
                                                                       const std::optional<std::string>& spec_id,
                                                                       AnalysisCache& cache, Uncached uncached,
                                                                       const EventSink& events,
                                                                       const WarningSink& warn,
                                                                       const PassWatch& watch = {}) {
    auto spec = lookup_spec(spec_id);
    if (!spec) return std::unexpected(spec.error());
    const auto listing_error = [&](const Error& e) {
        return error_answer(Error(fmt::format("cannot list the folder {}", dir), e));
    };
    // Listed here for the count only; the batch lists the folder itself. The count is every
    // entry the batch answers, as the page's title and the report count them: an entry that
    // is no file is taken as soon as it is listed, so it is done from the start.
    auto files = list_batch_files(fs::path(dir));
    if (!files) return listing_error(files.error());
    struct Read {
        std::uint64_t done = 0, total = 0;
    };
    std::mutex progress_lock;
    std::uint64_t done = static_cast<std::uint64_t>(std::ranges::count_if(*files, [](const ListedFile& f) { return f.skipped.has_value(); }));
    std::uint64_t total = files->size();
    // The files whose audio is being read: several large ones, or many small ones, at once.
    std::map<fs::path, Read> reading_now;
    std::optional<std::chrono::steady_clock::time_point> told_reading;
    // Sends the state; the caller holds the lock.
    const auto send = [&](const fs::path& finished) {
        json::Writer w;
        {
            auto o = w.object();
            json::serialize_field_u64(o, "done", done);
            json::serialize_field_u64(o, "total", total);
            json::serialize_field_string(o, "current", utf8_lossy(finished.filename().string()));
            auto a = o.key("reading").array();
            for (const auto& [path, read] : reading_now) {
                auto f = a.next().object();
                json::serialize_field_string(f, "name", utf8_lossy(path.filename().string()));
                json::serialize_field_u64(f, "done_bytes", read.done);
                json::serialize_field_u64(f, "total_bytes", read.total);
            }
        }
        events("batch-progress", w.take());
    };
    // Once stopped, the files in hand end as cancelled: they are not counted as done.
    const auto telling = [&] { return events && !(watch.cancelled && watch.cancelled()); };
    const auto progress = [&](const fs::path& current) {
        if (!telling()) return;
        std::lock_guard lock(progress_lock);
        if (!current.empty()) ++done;
        total = std::max(total, done);  // a file added since the count
        reading_now.erase(current);
        send(current);
    };
    const auto reading = [&](const fs::path& path, std::uint64_t done_bytes, std::uint64_t total_bytes) {
        if (!telling()) return;
        std::lock_guard lock(progress_lock);
        // Blocks are handed out on several threads: a count may come after a larger one.
        Read& read = reading_now[path];
        read.done = std::max(read.done, done_bytes);
        read.total = total_bytes;
        const auto now = std::chrono::steady_clock::now();
        if (told_reading && now - *told_reading < kProgressEvery) return;
        told_reading = now;
        send({});
    };
    if (total > 0) progress({});
    // The folder's files share the process's cores out among them.
    auto results = batch_from_cache(cache, fs::path(dir), *spec, {.measure = true, .budget = WorkBudget::whole_process()},
                                    uncached, warn, progress, watch, reading);
    if (!results) return listing_error(results.error());
    return std::move(*results);
}

WarningSink warnings_of(const CommandContext& ctx) {
    if (ctx.warnings) return ctx.warnings;
    return warn_to_stderr;
}

// A file's check in a process that runs several at once (--stdio, the window: no sink of
// the front end's own) names its file in each warning, as a batch does.
WarningSink file_warnings_of(const CommandContext& ctx, const std::string& path) {
    if (ctx.warnings) return ctx.warnings;
    return [name = utf8_lossy(fs::path(path).filename().string())](std::string_view line) {
        warn_to_stderr(file_warning(name, line));
    };
}

// Throttles a run's "check-progress" {done_bytes, total_bytes} events (kProgressEvery).
std::function<void(std::uint64_t, std::uint64_t)> check_progress_events(const EventSink& events) {
    if (!events) return {};
    return [events, last = std::chrono::steady_clock::time_point()](std::uint64_t done, std::uint64_t total) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (done < total && last != std::chrono::steady_clock::time_point() && now - last < kProgressEvery) return;
        last = now;
        json::Writer w;
        {
            auto o = w.object();
            json::serialize_field_u64(o, "done_bytes", done);
            json::serialize_field_u64(o, "total_bytes", total);
        }
        events("check-progress", w.take());
    };
}

// The run a front end can stop: registered under its id when the command is accepted.
std::expected<std::optional<RunningChecks::Entry>, std::string> register_run(const nlohmann::json& args,
                                                                             std::string_view command,
                                                                             RunningChecks& checks) {
    auto id = CommandArgs(args, command).opt_text("runId");
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::optional<RunningChecks::Entry>();
    return std::optional<RunningChecks::Entry>(std::in_place, checks, std::move(**id));
}

// A file check measures everything, the up-mix test included.
constexpr AnalysisRequest kCheckFileRequest{.measure = true, .authenticity = true};

std::expected<CheckFileJob, std::string> read_check_args(const nlohmann::json& args, std::string_view command) {
    CommandArgs a(args, command);
    CheckFileJob job;
    auto path = a.text("path");
    if (!path) return std::unexpected(path.error());
    job.path = std::move(*path);
    auto spec = a.opt_text("spec");
    if (!spec) return std::unexpected(spec.error());
    job.spec = std::move(*spec);
    auto stereo = a.opt_text("stereoRef");
    if (!stereo) return std::unexpected(stereo.error());
    job.stereo_ref = std::move(*stereo);
    auto report = a.opt_text("rendererReport");
    if (!report) return std::unexpected(report.error());
    job.renderer_report = std::move(*report);
    return job;
}

struct FolderJob {
    std::string dir;
    std::optional<std::string> spec;
    bool partial = false;  // the report of a stopped batch: what it finished, nothing measured
};

std::expected<FolderJob, std::string> read_folder_args(const nlohmann::json& args, std::string_view command) {
    CommandArgs a(args, command);
    auto dir = a.text("dir");
    if (!dir) return std::unexpected(dir.error());
    auto spec = a.opt_text("spec");
    if (!spec) return std::unexpected(spec.error());
    return FolderJob{std::move(*dir), std::move(*spec)};
}

// What a file check gives: the analysis, and how it was measured.
struct CheckedFile {
    FileAnalysis analysis;
    std::shared_ptr<const CheckMeasurement> how;
};

// The check of one master: the target looked up first ("unknown spec '{}'" before any file
// is read), then the analysis, then the renderer report's loudness. With a cache that holds
// a file check's analysis of this very file (the same path text and stamp, aligned against
// the same unchanged stereo reference, or none), the analysis starts from that one and
// reads no samples but those the target's strip advice needs; its warning lines are given
// again as they were. Otherwise the file is measured.
Result<CheckedFile> check_file_from(const CheckFileJob& job, AnalysisCache* cache,
                                    const PassWatch& watch, const WarningSink& warn,
                                    const std::optional<FileStamp>& now) {
    auto spec = lookup_spec(job.spec);
    if (!spec) return fail(spec.error());
    // The path text names the file in the cache and the answers; a batch's text of a name
    // that is not UTF-8 opens the file it was listed from.
    const fs::path path = path_of_listed_text(job.path);
    const AtmosSiblingState sibling = atmos_sibling_state(path.native());
    const std::optional<fs::path> stereo_ref =
            job.stereo_ref ? std::optional<fs::path>(path_of_listed_text(*job.stereo_ref)) : std::nullopt;
    const auto ref_stamp = stereo_ref ? file_stamp(*stereo_ref) : std::nullopt;
    auto known = cache ? get_check_measurement(*cache, job.path, now) : nullptr;
    if (known && (known->stereo_ref != job.stereo_ref || (job.stereo_ref && (!ref_stamp || known->stereo_stamp != ref_stamp))))
        known = nullptr;
    // A file's check is a job of its own: it may keep every core the process has busy.
    AnalysisRequest request = kCheckFileRequest;
    request.budget = WorkBudget::whole_process();
    Result<FileAnalysis> analysis = fail(check_cancelled());
    ReadFile opened;  // the master as the check opened it, which a Renderer report's import reads
    if (known) {
        for (const std::string& line : known->warnings) warn(line);
        analysis = recheck_file(*known->measured, path, *spec, sibling, watch, request.budget, &opened);
    } else {
        auto measuring = std::make_shared<CheckMeasurement>();
        measuring->stereo_ref = job.stereo_ref;
        measuring->stereo_stamp = ref_stamp;
        analysis = run_file_qc(path, *spec, request, sibling, stereo_ref,
                               [&](std::string_view line) {
                                   measuring->warnings.emplace_back(line);
                                   warn(line);
                               },
                               watch, &opened);
        if (analysis) measuring->measured = std::make_shared<const FileAnalysis>(*analysis);
        known = std::move(measuring);
    }
    if (!analysis) return fail(analysis.error());
    if (job.renderer_report) {
        // A check answered from what an earlier one measured opened no master: the import
        // opens it, once. (A file that is no ADM master is refused before it is read.)
        const FileProbe& probe = analysis->probe;
        if (opened.fd() < 0 && probe.container == ContainerKind::Wav && probe.has_chna && probe.has_axml) {
            auto file = ReadFile::open(path);
            if (!file) return fail(file.error());
            opened = std::move(*file);
        }
        if (auto s = import_renderer_reference(path, opened, path_of_listed_text(*job.renderer_report), *analysis, *spec,
                                               sibling);
            !s)
            return fail(s.error());
    }
    return CheckedFile{std::move(*analysis), std::move(known)};
}
Result<CheckedFile> check_file_from(const CheckFileJob& job, AnalysisCache* cache,
                                    const PassWatch& watch, const WarningSink& warn) {
    return check_file_from(job, cache, watch, warn, cache ? file_stamp(path_of_listed_text(job.path)) : std::nullopt);
}

void serialize_batch_entries(json::Writer& w, const std::vector<BatchEntry>& entries) {
    auto a = w.array();
    for (const auto& e : entries) serialize_batch_entry(a.next(), e);
}

}  // namespace

std::expected<FileAnalysis, std::string> check_file_task(const CheckFileJob& job, const PassWatch& watch,
                                                         const WarningSink& warn) {
    auto checked = check_file_from(job, nullptr, watch, warn);
    if (!checked) return error_answer(checked.error());
    return std::move(checked->analysis);
}

std::vector<BatchEntry> collect_batch_entries(std::vector<BatchFileResult> results) {
    std::vector<BatchEntry> entries;
    entries.reserve(results.size());
    for (auto& r : results) entries.push_back(make_batch_entry(std::move(r)));
    return entries;
}

std::expected<CommandJob, std::string> check_file_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto job = read_check_args(args, "check_file");
    if (!job) return std::unexpected(job.error());
    auto run = register_run(args, "check_file", ctx.state->checks);
    if (!run) return std::unexpected(run.error());
    WarningSink warn = file_warnings_of(ctx, job->path);
    return CommandJob([job = std::move(*job), state = ctx.state, events = ctx.events, warn = std::move(warn),
                       run = std::move(*run)]() -> CommandAnswer {
        const PassWatch watch{.progress = check_progress_events(events), .cancelled = run ? run->test() : nullptr};
        // Taken before the file is read, so that an edit during the measurement also makes
        // the stored verdict stale.
        const auto measured = file_stamp(path_of_listed_text(job.path));
        auto checked = check_file_from(job, &state->cache, watch, warn, measured);
        if (!checked) return run_failure_answer(checked.error());
        auto cached = std::make_shared<const FileAnalysis>(std::move(checked->analysis));
        cache_check_analysis(state->cache, job.path, cached, measured, std::move(checked->how));
        return json_answer(*cached, serialize_file_analysis);
    });
}

std::expected<CommandJob, std::string> batch_dir_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto job = read_folder_args(args, "batch_dir");
    if (!job) return std::unexpected(job.error());
    auto run = register_run(args, "batch_dir", ctx.state->checks);
    if (!run) return std::unexpected(run.error());
    return CommandJob([job = std::move(*job), state = ctx.state, events = ctx.events, warn = warnings_of(ctx),
                       run = std::move(*run)]() -> CommandAnswer {
        const PassWatch watch{.cancelled = run ? run->test() : nullptr};
        auto results = batch_results(job.dir, job.spec, state->cache, Uncached::MeasureAndKeep, events, warn, watch);
        // A stopped batch answers every file (those it left stand as stopped): what fails the
        // whole command is the target or the folder, never a stop.
        if (!results) return std::unexpected(std::move(results.error()));
        return json_answer(collect_batch_entries(std::move(*results)), serialize_batch_entries);
    });
}

std::expected<CommandJob, std::string> check_cancel_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto id = CommandArgs(args, "check_cancel").text("runId");
    if (!id) return std::unexpected(id.error());
    return CommandJob([id = std::move(*id), state = ctx.state]() -> CommandAnswer {
        return std::string(state->checks.cancel(id) ? "true" : "false");
    });
}

std::expected<CommandJob, std::string> export_report_command(const nlohmann::json& args, const CommandContext& ctx) {
    auto job = read_check_args(args, "export_report");
    if (!job) return std::unexpected(job.error());
    // The encode section is read once, before the work starts, for exactly this path text.
    std::optional<std::string> encode = ctx.encode_section ? ctx.encode_section(job->path)
                                        : encode::encode_section_for(*ctx.state->encode, job->path);
    WarningSink warn = file_warnings_of(ctx, job->path);
    return CommandJob(
        [job = std::move(*job), encode = std::move(encode), temp = ctx.temp_dir, state = ctx.state,
         warn = std::move(warn)]() -> CommandAnswer {
            // The file on screen is exported from the analysis its check made, when unchanged.
            auto checked = check_file_from(job, &state->cache, {}, warn);
            if (!checked) return error_answer(checked.error());
            const std::string name =
                    report_file_name_for_file("tavik-qc-", path_of_listed_text(job.path).native(), "report");
            const QcReportEntry entry{job.path, std::make_shared<const FileAnalysis>(std::move(checked->analysis))};
            std::string html = build_qc_report_html({&entry, 1}, report_generated_at(),
                                                    report_checked_line("Master", checked_path_text(job.path)));
            if (encode) html = insert_before_body_end(html, *encode);
            return report_answer(write_report(temp, name, html));
        });
}

std::expected<CommandJob, std::string> export_batch_report_command(const nlohmann::json& args,
                                                                   const CommandContext& ctx) {
    auto job = read_folder_args(args, "export_batch_report");
    if (!job) return std::unexpected(job.error());
    auto partial = CommandArgs(args, "export_batch_report").opt_flag("partial");
    if (!partial) return std::unexpected(partial.error());
    job->partial = *partial;
    return CommandJob(
            [job = std::move(*job), temp = ctx.temp_dir, state = ctx.state, events = ctx.events,
             warn = warnings_of(ctx), verdict = ctx.report_verdict]() -> CommandAnswer {
        auto results = batch_results(job.dir, job.spec, state->cache, job.partial ? Uncached::Skip : Uncached::Measure,
                                     events, warn);
        if (!results) return std::unexpected(results.error());
        // Every file of the folder: one that was not checked stands in the report with why,
        // never left out as if the folder had not held it; a stopped batch's report names
        // the files the stop left.
        std::vector<QcReportEntry> entries;
        bool failed = false;
        std::size_t taken = 0;  // every entry the stop did not leave, as the page's title counts them
        for (auto& r : *results) {
            std::string label = distinct_name_text(r.path.filename().string());
            const BatchStanding standing = batch_standing(r);
            // An incomplete check (overall Skip) delivers no more than a failed one.
            failed = failed || standing == BatchStanding::Fail || standing == BatchStanding::Incomplete ||
                     standing == BatchStanding::Unreadable || standing == BatchStanding::NotAnalysed ||
                     standing == BatchStanding::NotAFile;
            if (standing != BatchStanding::Stopped) ++taken;
            if (!r.outcome) {
                entries.push_back({std::move(label), nullptr, r.outcome.error().full(), standing});
                continue;
            }
            entries.push_back({std::move(label), std::make_shared<const FileAnalysis>(std::move(*r.outcome))});
        }
        if (entries.empty()) return std::unexpected(std::string("no analyzable files in folder"));
        const std::string name = report_file_name_for_folder("tavik-qc-batch-", job.dir, "batch");
        const std::string note =
                job.partial ? fmt::format("Batch · {} of {} {} · stopped", taken, results->size(),
                                          results->size() == 1 ? "file" : "files")
                            : std::string();
        auto written = report_answer(
                write_report(temp, name,
                             build_batch_report_html(entries, report_generated_at(), note,
                                                     report_checked_line("Folder", checked_path_text(job.dir)))));
        if (written && verdict) verdict(failed);
        return written;
    });
}

}  // namespace tavik
