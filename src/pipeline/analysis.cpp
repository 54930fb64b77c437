#include "pipeline/analysis.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"
#include "measure/authenticity.hpp"
#include "measure/channel_stats.hpp"
#include "measure/lfe.hpp"
#include "measure/loudness.hpp"
#include "measure/sync.hpp"
#include "qc/check_names.hpp"
#include "readers/iamf.hpp"
#include "readers/probe.hpp"
#include "readers/wav.hpp"
#include "strip/planner.hpp"

namespace tavik {
namespace {

constexpr std::string_view kMp4Unsupported =
        "MP4 / M4A coded Atmos analysis is currently available on macOS only (Windows support is pending). "
        "ADM WAV / BWF and IAMF files are fully supported on Windows.";

// The rows a Renderer report import replaces; every other row stays as it was checked.
constexpr std::array<std::string_view, 5> kRendererReportRows = {
        rows::kTruePeak, rows::kLoudnessRange, rows::kDialogueLoudness, rows::kProgrammeLoudness,
        rows::kIntegratedLoudness};

// Whether the file name's extension, ASCII-lowercased, is "mp4" or "m4a". A name without
// an extension, or with one that is not valid UTF-8, is neither.
bool has_mp4_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    if (utf8_first_fault(ext)) return false;
    ext = ascii_lower(ext);
    return ext == "mp4" || ext == "m4a";
}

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

// Channel levels, the LFE band limit and loudness. Only a WAV header that cannot be
// opened ends the analysis; every measurement failure is a warning.
Status run_measurements(const std::filesystem::path& path, FileAnalysis& a, const WarningSink& warn) {
    if (has_adm(a.probe)) {
        auto info = open_wav(path);
        if (!info) return fail(info.error());
        if (auto levels = measure_channel_levels(path, *info)) a.channel_stats = std::move(*levels);
        else warn(fmt::format("warning: channel analysis failed: {}", levels.error().message));

        const auto lfe = lfe_beds(a.probe);
        if (lfe.size() > 1) {
            warn(fmt::format("warning: {} LFE channels in bed - skipping LFE band-limit (routing row will flag the "
                             "count)",
                             lfe.size()));
        } else if (lfe.size() == 1) {
            auto lfe_info = open_wav(path);
            if (!lfe_info) return fail(lfe_info.error());
            const std::uint64_t channel = lfe.front()->track_index == 0 ? 0 : lfe.front()->track_index - 1;
            if (auto stats = analyze_lfe_band_limit(path, *lfe_info, channel)) a.lfe = std::move(*stats);
            else warn(fmt::format("warning: LFE band-limit analysis failed: {}", stats.error().message));
        }
    }

    auto info = open_wav(path);
    if (!info) return fail(info.error());
    if (auto loudness = measure_loudness(path, *info)) {
        a.loudness = std::move(*loudness);
    } else {
        warn(fmt::format("warning: loudness measurement failed: {}", loudness.error().message));
        a.loudness = loudness_placeholder(loudness.error().message);
    }
    return {};
}

Status run_authenticity(const std::filesystem::path& path, FileAnalysis& a, const WarningSink& warn) {
    auto info = open_wav(path);
    if (!info) return fail(info.error());
    auto result = measure_authenticity(path, *info, a.probe);
    if (!result) {
        a.authenticity_status = AuthenticityStatus::Failed;
        a.authenticity_error = result.error().message;
        warn(fmt::format("warning: authenticity analysis failed: {}", result.error().message));
    } else if (!*result) {
        a.authenticity_status = AuthenticityStatus::NotMeasured;
    } else {
        a.authenticity_status = AuthenticityStatus::Measured;
        a.authenticity = std::move(**result);
    }
    return {};
}

// The check of a measured analysis with the given stereo outcome, with the strip advice.
SpecReport check_analysis(const std::filesystem::path& path, const DeliverySpec& spec, const FileAnalysis& a,
                          AtmosSiblingState sibling, const SyncOutcome& sync) {
    SpecReport report = check_spec(spec, a.probe, a.loudness, authenticity_outcome(a), a.lfe, a.channel_stats,
                                   file_name_of(path), sibling, sync);
    attach_strip_savings(path, spec, a.probe, a.channel_stats, report.items);
    return report;
}

}  // namespace

void warn_to_stderr(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---------------------------------------------------------------------------------------
// analyze_file

Result<FileAnalysis> analyze_file(const std::filesystem::path& path, const DeliverySpec* spec, bool measure,
                                  bool authenticity, AtmosSiblingState sibling) {
    return analyze_file(path, spec, measure, authenticity, sibling, warn_to_stderr);
}

Result<FileAnalysis> analyze_file(const std::filesystem::path& path, const DeliverySpec* spec, bool measure,
                                  bool authenticity, AtmosSiblingState sibling, const WarningSink& warn) {
    const bool mp4 = has_mp4_extension(path);

    // IAMF streams are described and checked; nothing of them is measured.
    if (is_iamf_file(path)) {
        auto probe = probe_iamf_file(path);
        if (!probe) return fail(probe.error());
        FileAnalysis a;
        a.probe = std::move(*probe);
        if (spec)
            a.report = check_spec(*spec, a.probe, std::nullopt, AuthenticityNotRequested{}, std::nullopt, std::nullopt,
                                  file_name_of(path), sibling, SyncNotRequested{});
        return a;
    }
    if (mp4) return fail(std::string(kMp4Unsupported));

    auto probe = probe_file(path);
    if (!probe) return fail(probe.error());
    FileAnalysis a;
    a.probe = std::move(*probe);

    if (measure) {
        if (auto s = run_measurements(path, a, warn); !s) return fail(s.error());
    }
    if (authenticity) {
        if (auto s = run_authenticity(path, a, warn); !s) return fail(s.error());
    }
    if (spec) a.report = check_analysis(path, *spec, a, sibling, SyncNotRequested{});
    return a;
}

// A folder, one file after another.
Result<std::vector<BatchFileResult>> analyze_folder(const std::filesystem::path& folder, const DeliverySpec* spec,
                                                    bool measure, bool authenticity, const WarningSink& warn) {
    return analyze_folder(folder, spec, measure, authenticity,
                          [&warn](const std::filesystem::path& path, const DeliverySpec* target, bool m, bool a,
                                  AtmosSiblingState sibling) { return analyze_file(path, target, m, a, sibling, warn); });
}

// ---------------------------------------------------------------------------------------
// run_file_qc

Result<FileAnalysis> run_file_qc(const std::filesystem::path& path, const DeliverySpec* spec, bool measure,
                                 bool authenticity, AtmosSiblingState sibling,
                                 const std::optional<std::filesystem::path>& stereo_ref) {
    return run_file_qc(path, spec, measure, authenticity, sibling, stereo_ref, warn_to_stderr);
}

Result<FileAnalysis> run_file_qc(const std::filesystem::path& path, const DeliverySpec* spec, bool measure,
                                 bool authenticity, AtmosSiblingState sibling,
                                 const std::optional<std::filesystem::path>& stereo_ref, const WarningSink& warn) {
    auto analysis = analyze_file(path, spec, measure, authenticity, sibling, warn);
    if (!analysis || !stereo_ref) return analysis;
    FileAnalysis& a = *analysis;
    if (a.probe.container == ContainerKind::Iamf) {
        warn("warning: --stereo-ref is not supported for IAMF (no PCM pass)");
        return analysis;
    }

    SyncOutcome outcome = SyncFailed{};
    if (auto info = open_wav(path); !info) {
        warn(fmt::format("warning: stereo comparison failed (open adm): {}", info.error().full()));
    } else if (auto sync = measure_sync(path, *info, *stereo_ref); !sync) {
        warn(fmt::format("warning: stereo comparison failed: {}", sync.error().full()));
    } else if (!*sync) {
        outcome = SyncNoResult{};
    } else {
        a.sync = **sync;
        outcome = std::move(**sync);
    }

    if (spec) a.report = check_analysis(path, *spec, a, sibling, outcome);
    return analysis;
}

// ---------------------------------------------------------------------------------------
// Strip advice and the up-mix outcome

void attach_strip_savings(const std::filesystem::path& path, const DeliverySpec& spec, const FileProbe& probe,
                          const std::optional<ChannelLevels>& levels, std::vector<CheckItem>& items) {
    if (!levels || !spec.max_file_bytes || probe.file_bytes < *spec.max_file_bytes) return;
    if (find_silent_objects(probe, *levels).tracks.empty()) return;
    const auto plan = strip::plan_strip_with(path, probe, *levels);
    if (!plan) return;
    const auto row = std::find_if(items.begin(), items.end(), [](const CheckItem& i) { return i.name == rows::kFileSize; });
    const auto note = file_size_advisory(spec, probe, plan->removable.size(), plan->kept.size());
    if (row != items.end() && note) row->note = *note;
}

AuthenticityOutcome authenticity_outcome(const FileAnalysis& a) {
    switch (a.authenticity_status) {
        case AuthenticityStatus::NotRequested: return AuthenticityNotRequested{};
        case AuthenticityStatus::Failed: return AuthenticityFailed{a.authenticity_error.value_or("")};
        case AuthenticityStatus::NotMeasured: break;
        case AuthenticityStatus::Measured:
            if (a.authenticity) return *a.authenticity;
            break;
    }
    return AuthenticityNotMeasured{};
}

// ---------------------------------------------------------------------------------------
// Renderer report import

Status import_renderer_reference(const std::filesystem::path& master, const std::filesystem::path& report,
                                 FileAnalysis& analysis, const DeliverySpec* spec, AtmosSiblingState sibling) {
    return import_renderer_reference(master, report, analysis, spec, sibling,
                                     [] { return std::chrono::system_clock::now(); });
}

Status import_renderer_reference(const std::filesystem::path& master, const std::filesystem::path& report,
                                 FileAnalysis& analysis, const DeliverySpec* spec, AtmosSiblingState sibling,
                                 const WallClock& now) {
    auto adopted = adopt_renderer_report(master, report, analysis.probe, analysis.loudness, now);
    if (!adopted) return fail(adopted.error());
    analysis.loudness = std::move(*adopted);
    if (!spec) return {};

    const SyncOutcome sync = analysis.sync ? SyncOutcome(*analysis.sync) : SyncOutcome(SyncNotRequested{});
    SpecReport fresh = check_spec(*spec, analysis.probe, analysis.loudness, authenticity_outcome(analysis),
                                  analysis.lfe, analysis.channel_stats, file_name_of(master), sibling, sync);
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
