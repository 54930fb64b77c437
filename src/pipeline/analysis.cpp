#include "pipeline/analysis.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/heap.hpp"
#include "core/names.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"
#include "measure/authenticity.hpp"
#include "measure/channel_stats.hpp"
#include "measure/lfe.hpp"
#include "measure/loudness.hpp"
#include "measure/master_pass.hpp"
#include "measure/silent_objects.hpp"
#include "measure/sync.hpp"
#include "qc/check_names.hpp"
#include "readers/iamf.hpp"
#include "readers/probe.hpp"
#include "readers/wav.hpp"
#include "strip/planner.hpp"

namespace tavik {
namespace {

// The rows a Renderer report import replaces; every other row stays as it was checked.
constexpr std::array<std::string_view, 5> kRendererReportRows = {
        rows::kTruePeak, rows::kLoudnessRange, rows::kDialogueLoudness, rows::kProgrammeLoudness,
        rows::kIntegratedLoudness};

bool has_mp4_extension(const std::filesystem::path& path) { return has_extension(path, {".mp4", ".m4a"}); }

std::optional<std::string> file_name_of(const std::filesystem::path& path) { return check_file_name(path.string()); }

bool has_adm(const FileProbe& probe) { return probe.has_chna && probe.has_axml; }

// What a failed loudness measurement leaves: no figures, basis "unavailable" and why.
LoudnessResult loudness_placeholder(const std::string& why) {
    LoudnessResult r;
    r.basis = LoudnessBasis::Unavailable;
    r.basis_error = fmt::format("loudness measurement failed: {}", why);
    return r;
}

// The bed channels whose speaker label holds "LFE" in any letter case.
std::vector<const ProbeBed*> lfe_beds(const FileProbe& probe) {
    std::vector<const ProbeBed*> out;
    for (const auto& bed : probe.beds)
        if (ascii_upper(bed.label).find("LFE") != std::string::npos) out.push_back(&bed);
    return out;
}

// Whether the "File size" row may carry the strip advice: the target caps the size and
// the file reaches the cap.
bool may_advise_strip(const DeliverySpec& spec, const FileProbe& probe) {
    return spec.max_file_bytes && probe.file_bytes >= *spec.max_file_bytes;
}

// Sound the programme's render does not play, once the tracks' levels are known: the master
// carries sound no renderer plays, or plays only outside the programme.
void add_unplayed_sound(const Master& master, const ChannelLevels& levels, FileProbe& probe) {
    for (ProbeAnomaly& a : unplayed_sound(master, [&](std::uint32_t t) { return sounding_peak(levels, t); }))
        probe.anomalies.push_back(std::move(a));
}

// Large files of a folder measured at once, each on its share of the cores: while one
// starts its pass or finishes its last blocks, the other keeps the cores busy.
constexpr std::size_t kLargeAtOnce = 2;

// Everything measured of a WAV master in one read of its samples: channel levels, the
// LFE band limit and loudness (`measure`), the up-mix test (`authenticity`) and the
// alignment against a stereo reference. Only a WAV header that cannot be opened for the
// measurements ends the analysis; every measurement failure is a warning, given in the
// order the measurements are listed above, the alignment last.
Status run_measurements(Master& master, FileAnalysis& a, AnalysisRequest what,
                        const std::filesystem::path* stereo_ref, std::optional<ExactPeaks>& object_peaks,
                        const DeliverySpec* spec, const WarningSink& warn, const PassWatch& watch) {
    const bool measure = what.measure;
    const bool authenticity = what.authenticity;
    if (!measure && !authenticity && !stereo_ref) return {};
    // Samples the meter cannot decode are not read at all: the check fails on them in a
    // row of their own, and every measurement says why it is missing.
    if (const ProbeAnomaly* undecodable = find_anomaly(a.probe, AnomalyKind::SampleFormat)) {
        const std::string why = fmt::format("the samples cannot be decoded: {}", undecodable->detail);
        if (measure) a.loudness = loudness_placeholder(why);
        if (authenticity) a.authenticity = AuthenticityFailed{why};
        if (stereo_ref) a.sync = SyncFailed{why};
        return {};
    }

    MasterPassRequest request;
    std::size_t lfe_count = 0;
    if (measure) {
        request.loudness = true;
        if (has_adm(a.probe)) {
            request.channel_levels = true;
            const auto lfe = lfe_beds(a.probe);
            lfe_count = lfe.size();
            if (lfe.size() == 1)
                request.lfe_channel = lfe.front()->track_index == 0 ? 0 : lfe.front()->track_index - 1;
            if (spec && may_advise_strip(*spec, a.probe)) request.exact_peak_tracks = strip::object_track_numbers(a.probe);
        }
    }
    if (authenticity) {
        request.authenticity = true;
        request.object_static_ratio = object_static_ratio(a.probe);
    }
    if (stereo_ref) request.stereo_reference = *stereo_ref;
    request.watch = watch;

    MasterPassResult r = measure_master(master, request);
    // A stopped pass is no failed measurement: nothing to warn of, nothing to check.
    if (r.cancelled) return fail(check_cancelled());
    // A reference the user named that cannot be opened or read ends the check, as a
    // master that cannot be opened does: the comparison asked for cannot be left out.
    if (const auto* failed = std::get_if<SyncFailed>(&r.sync); failed && failed->reference_unreadable)
        return fail(failed->error);
    // A read of the samples that failed is no measurement that could not be made: what
    // lies behind the byte went unchecked, and the check fails on it. The end of a file the
    // probe found cut is told about by the cut already.
    if (r.read_failure) {
        if (r.read_failure->byte < master.file_length || !data_chunk_shortfall(a.probe)) {
            a.probe.anomalies.push_back(unreadable_chunk("data", *r.read_failure));
            warn(fmt::format("warning: reading the samples failed at byte {}: {}", r.read_failure->byte,
                             r.read_failure->error.full()));
        }
    }

    if (r.channel_levels) {
        if (*r.channel_levels) a.channel_stats = std::move(**r.channel_levels);
        else warn(fmt::format("warning: channel analysis failed: {}", r.channel_levels->error().message));
    }
    if (a.channel_stats) add_unplayed_sound(master, *a.channel_stats, a.probe);
    if (r.exact_peaks && *r.exact_peaks) object_peaks = std::move(**r.exact_peaks);
    if (lfe_count > 1) {
        warn(fmt::format("warning: {} LFE channels in bed - skipping LFE band-limit (routing row will flag the count)",
                         lfe_count));
    } else if (r.lfe) {
        if (*r.lfe) a.lfe = std::move(**r.lfe);
        else warn(fmt::format("warning: LFE band-limit analysis failed: {}", r.lfe->error().message));
    }
    if (measure) {
        if (r.loudness && *r.loudness) {
            a.loudness = std::move(**r.loudness);
        } else {
            const std::string why = r.loudness ? r.loudness->error().message : "no loudness result";
            warn(fmt::format("warning: loudness measurement failed: {}", why));
            a.loudness = loudness_placeholder(why);
        }
    }
    if (const auto* failed = std::get_if<AuthenticityFailed>(&r.authenticity))
        warn(fmt::format("warning: authenticity analysis failed: {}", failed->error));
    a.authenticity = std::move(r.authenticity);
    if (const auto* failed = std::get_if<SyncFailed>(&r.sync))
        warn(fmt::format("warning: stereo comparison failed: {}", failed->error));
    a.sync = std::move(r.sync);
    return {};
}

// The check of a measured analysis, with the strip advice; the timecode rows take the
// programme start the master was read with.
SpecReport check_analysis(const Master& master, const DeliverySpec& spec, const FileAnalysis& a,
                          AtmosSiblingState sibling, const std::optional<ExactPeaks>& peaks) {
    SpecReport report = check_spec(spec, check_input(a, file_name_of(master.path), sibling));
    attach_strip_savings(master, spec, a.channel_stats, report.items, peaks ? &*peaks : nullptr);
    return report;
}

// The analysis of one file, with the alignment when a stereo reference is given.
Result<FileAnalysis> analyze(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                             AtmosSiblingState sibling, const std::filesystem::path* stereo_ref,
                             const WarningSink& warn, const PassWatch& watch, ReadFile* opened = nullptr) {
    // A batch that was stopped starts no further file.
    if (watch.cancelled && watch.cancelled()) return fail(check_cancelled());
    // An empty file is a failed copy whatever its name says: one refusal for every kind
    // (an empty IAMF stream would otherwise describe itself as a stream with nothing in it).
    if (std::error_code ec; std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 &&
                            !ec)
        return fail(std::string(kEmptyFile));
    // IAMF streams are described and checked; nothing of them is measured.
    if (is_iamf_file(path)) {
        auto probe = probe_iamf_file(path);
        if (!probe) return fail(probe.error());
        FileAnalysis a;
        a.probe = std::move(*probe);
        if (spec) a.report = check_spec(*spec, check_input(a, file_name_of(path), sibling));
        if (stereo_ref) warn("warning: --stereo-ref is not supported for IAMF (no PCM pass)");
        return a;
    }
    if (has_mp4_extension(path)) return fail(std::string(kMp4NotAnalysed));

    // The one read of the headers and metadata; the measurements read the samples once more.
    auto master = open_master(path, {.budget = request.budget});
    if (!master) return fail(master.error());
    FileAnalysis a;
    a.probe = master->probe;
    a.timecode = master->timecode;
    a.programme_start = master->programme_start;
    a.timing = master_timing(master->info);
    // Told through the sink, not by the reader, so that a batch names the file it belongs to
    // and a progress line is never written into.
    for (const auto& anomaly : a.probe.anomalies)
        if (anomaly.kind == AnomalyKind::UnusableAdm) warn(fmt::format("warning: ADM parse failed: {}", anomaly.detail));

    std::optional<ExactPeaks> object_peaks;
    if (auto s = run_measurements(*master, a, request, stereo_ref, object_peaks, spec, warn, watch); !s)
        return fail(s.error());
    if (spec) a.report = check_analysis(*master, *spec, a, sibling, object_peaks);
    if (opened) *opened = std::move(master->file);
    return a;
}

}  // namespace

std::string file_warning(std::string_view file_name, std::string_view line) {
    constexpr std::string_view kWarning = "warning: ";
    if (line.starts_with(kWarning)) return fmt::format("{}{}: {}", kWarning, file_name, line.substr(kWarning.size()));
    return fmt::format("{}: {}", file_name, line);
}

void warn_to_stderr(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---------------------------------------------------------------------------------------
// analyze_file

Result<FileAnalysis> analyze_file(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                  AtmosSiblingState sibling) {
    return analyze_file(path, spec, request, sibling, warn_to_stderr);
}

Result<FileAnalysis> analyze_file(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                  AtmosSiblingState sibling, const WarningSink& warn, const PassWatch& watch) {
    return analyze(path, spec, request, sibling, nullptr, warn, watch);
}

Result<std::vector<BatchFileResult>> analyze_folder(const std::filesystem::path& folder, const DeliverySpec* spec,
                                                    AnalysisRequest request, const WarningSink& warn) {
    return analyze_folder(
            folder, spec, request,
            [](const std::filesystem::path& path, const DeliverySpec* target, AnalysisRequest what,
               AtmosSiblingState sibling, const WarningSink& sink) { return analyze_file(path, target, what, sibling, sink); },
            warn);
}

Result<std::vector<BatchFileResult>> analyze_folder(const std::filesystem::path& folder, const DeliverySpec* spec,
                                                    AnalysisRequest request, const SinkedFileAnalyzer& analyze,
                                                    const WarningSink& warn) {
    auto listed = list_batch_files(folder);
    if (!listed) return fail(listed.error());
    const std::size_t n = listed->size();
    std::vector<std::optional<BatchFileResult>> done(n);
    // What is not checked has its answer already, in its place.
    std::vector<std::size_t> checked;
    for (std::size_t i = 0; i < n; ++i) {
        if ((*listed)[i].skipped) done[i].emplace(not_checked_result((*listed)[i]));
        else checked.push_back(i);
    }
    std::vector<std::vector<std::string>> lines(n);
    // Each file's warnings wait until every file before it has given its own.
    std::mutex flush_lock;
    std::size_t flushed = 0;
    const auto run_one = [&](std::size_t i, WorkBudget budget) {
        const std::filesystem::path& p = (*listed)[i].path;
        AnalysisRequest what = request;
        what.budget = budget;
        // A warning names its file: several files are analysed at once.
        auto outcome = analyze(p, spec, what, atmos_sibling_state(p.string()),
                               [&lines, i, name = utf8_lossy(p.filename().string())](std::string_view line) {
                                   lines[i].push_back(file_warning(name, line));
                               });
        std::lock_guard lock(flush_lock);
        done[i].emplace(BatchFileResult{p, std::move(outcome)});
        for (; flushed < n && done[flushed]; ++flushed)
            for (const std::string& line : lines[flushed]) warn(line);
    };
    // Small files side by side, each on one core of the budget; then the large ones, two at
    // a time, each on half of it.
    std::vector<std::size_t> small, large;
    for (const std::size_t i : checked) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size((*listed)[i].path, ec);
        (!ec && bytes <= kSmallPassBytes ? small : large).push_back(i);
    }
    // The files of `list` on `at_once` threads, each taking the next file not yet taken.
    const auto spread = [&run_one](const std::vector<std::size_t>& list, std::size_t at_once, WorkBudget each) {
        std::atomic<std::size_t> next{0};
        std::vector<std::function<void()>> workers(std::min(list.size(), at_once), [&] {
            for (std::size_t k; (k = next.fetch_add(1)) < list.size();) run_one(list[k], each);
        });
        run_concurrently(workers);
    };
    {
        // Each small file's meters take again what the last one's freed on the same thread.
        KeepFreedMemory keep;
        spread(small, request.budget.cores, WorkBudget{});
    }
    {
        // Each large file's pass frees what the next one takes again: tens of MB of buffers
        // that would otherwise come back as fresh pages for every file.
        KeepFreedMemory keep;
        const std::size_t at_once = std::min<std::size_t>(kLargeAtOnce, request.budget.cores);
        spread(large, at_once, request.budget.share(at_once));
    }
    std::vector<BatchFileResult> results;
    results.reserve(n);
    for (auto& r : done) results.push_back(std::move(*r));
    return results;
}

std::optional<FileAnalysis> recheck_analysis(const FileAnalysis& measured, const std::filesystem::path& path,
                                             const DeliverySpec* spec, AtmosSiblingState sibling) {
    FileAnalysis a = measured;
    a.report.reset();
    if (!spec) return a;
    // The advice plans the strip from the object tracks' exact peaks, read with the samples.
    if (may_advise_strip(*spec, a.probe) && a.channel_stats &&
        !find_silent_objects(a.probe, *a.channel_stats).tracks.empty())
        return std::nullopt;
    a.report = check_spec(*spec, check_input(a, file_name_of(path), sibling));
    return a;
}

Result<FileAnalysis> recheck_file(const FileAnalysis& measured, const std::filesystem::path& path,
                                  const DeliverySpec* spec, AtmosSiblingState sibling, const PassWatch& watch,
                                  WorkBudget budget, ReadFile* opened) {
    if (auto again = recheck_analysis(measured, path, spec, sibling)) return std::move(*again);
    auto master = open_master(path, {.budget = budget});
    if (!master) return fail(master.error());
    MasterPassRequest request;
    request.exact_peak_tracks = strip::object_track_numbers(master->probe);
    request.watch = watch;
    MasterPassResult r = measure_master(*master, request);
    if (r.cancelled) return fail(check_cancelled());
    std::optional<ExactPeaks> peaks;
    if (r.exact_peaks && *r.exact_peaks) peaks = std::move(**r.exact_peaks);
    FileAnalysis a = measured;
    a.report = check_analysis(*master, *spec, a, sibling, peaks);
    if (opened) *opened = std::move(master->file);
    return a;
}

// ---------------------------------------------------------------------------------------
// run_file_qc

Result<FileAnalysis> run_file_qc(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                 AtmosSiblingState sibling, const std::optional<std::filesystem::path>& stereo_ref) {
    return run_file_qc(path, spec, request, sibling, stereo_ref, warn_to_stderr);
}

Result<FileAnalysis> run_file_qc(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                 AtmosSiblingState sibling, const std::optional<std::filesystem::path>& stereo_ref,
                                 const WarningSink& warn, const PassWatch& watch, ReadFile* opened) {
    return analyze(path, spec, request, sibling, stereo_ref ? &*stereo_ref : nullptr, warn, watch, opened);
}

// ---------------------------------------------------------------------------------------
// Strip advice

namespace {

// The advice once the plan is made (or failed): the note of the "File size" row.
void attach_plan(const DeliverySpec& spec, const FileProbe& probe, const strip::PlanResult& plan,
                 std::vector<CheckItem>& items) {
    if (!plan) return;
    const auto row = std::find_if(items.begin(), items.end(), [](const CheckItem& i) { return i.name == rows::kFileSize; });
    const auto note = file_size_advisory(spec, probe, plan->removable.size(), plan->kept.size());
    if (row != items.end() && note) row->note = *note;
}

}  // namespace

void attach_strip_savings(const Master& master, const DeliverySpec& spec, const std::optional<ChannelLevels>& levels,
                          std::vector<CheckItem>& items, const ExactPeaks* object_peaks) {
    if (!levels || !may_advise_strip(spec, master.probe)) return;
    if (find_silent_objects(master.probe, *levels).tracks.empty()) return;
    attach_plan(spec, master.probe, strip::plan_strip_with(master, *levels, object_peaks), items);
}

// ---------------------------------------------------------------------------------------
// Renderer report import

Status import_renderer_reference(const std::filesystem::path& master, const ReadFile& opened,
                                 const std::filesystem::path& report, FileAnalysis& analysis, const DeliverySpec* spec,
                                 AtmosSiblingState sibling) {
    return import_renderer_reference(master, opened, report, analysis, spec, sibling,
                                     [] { return std::chrono::system_clock::now(); });
}

Status import_renderer_reference(const std::filesystem::path& master, const ReadFile& opened,
                                 const std::filesystem::path& report, FileAnalysis& analysis, const DeliverySpec* spec,
                                 AtmosSiblingState sibling, const WallClock& now) {
    auto adopted =
            adopt_renderer_report({master, opened, analysis.timing}, report, analysis.probe, analysis.loudness, now);
    if (!adopted) return fail(adopted.error());
    analysis.loudness = std::move(*adopted);
    if (!spec) return {};

    SpecReport fresh = check_spec(*spec, check_input(analysis, file_name_of(master), sibling));
    if (!analysis.report) {
        analysis.report = std::move(fresh);
        return {};
    }
    for (CheckItem& row : analysis.report->items) {
        if (std::find(kRendererReportRows.begin(), kRendererReportRows.end(), row.name) == kRendererReportRows.end())
            continue;
        const auto replacement = std::find_if(fresh.items.begin(), fresh.items.end(),
                                              [&row](const CheckItem& i) { return i.name == row.name; });
        if (replacement != fresh.items.end()) row = *replacement;
    }
    return {};
}

}  // namespace tavik
